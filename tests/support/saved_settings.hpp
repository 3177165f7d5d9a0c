#pragma once

// Test support for the runtime's save of the configuration: gives every setting below a module's node a value other
// than the one it holds (every writable attribute that a save writes, found in the node itself, so that an option
// added later, or one a camera declares once it is open, is covered without a test naming it), saves the tree as the
// runtime's button does, loads the file into a tree of its own and compares it with the module's node. What the tree
// holds, the save holds, whatever the state of the module: stopped, running, failed, or a camera module without its
// camera.

#include "config_init.hpp"

#include "ek-sdk/c_memory.hpp"
#include "ek-sdk/config.hpp"
#include "ek-sdk/config_helper.h"
#include "ek-sdk/config_option.hpp"
#include "ek-sdk/config_xml.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ek::test {

// What a save writes of one attribute: its type and its value as text.
struct SavedValue {
    ekConfigAttributeType type = EK_CONFIG_UNKNOWN;
    std::string text;

    bool operator==(const SavedValue &) const = default;
};

// By the attribute's path relative to the module's node and its key ("events/cropWidth").
using SavedValues = std::map<std::string, SavedValue>;

inline std::string attributeText(const Config::Node &node, const std::string &key, const ekConfigAttributeType type) {
    union ekConfigAttributeValue value = ekConfigNodeGetAttribute(node, key.c_str(), type);
    const MallocPointer<char> text(ekConfigHelperValueToStringConverter(type, value));
    if (type == EK_CONFIG_STRING) {
        std::free(value.stringValue);
    }
    return (text != nullptr) ? std::string(text.get()) : std::string();
}

// Every attribute at or below `node` that a save writes (all but those declared NO_EXPORT).
inline SavedValues savedValues(const Config::Node &node, const std::string &prefix = "") {
    SavedValues values;
    for (const std::string &key : node.getAttributeKeys()) {
        const ekConfigAttributeType type = ekConfigNodeGetAttributeType(node, key.c_str());
        if (type == EK_CONFIG_UNKNOWN || (ekConfigNodeGetAttributeFlags(node, key.c_str(), type) & Config::NO_EXPORT)) {
            continue;
        }
        values[prefix + key] = {type, attributeText(node, key, type)};
    }
    for (const std::string &child : node.getChildNames()) {
        values.merge(savedValues(node.getRelativeNode(child + "/"), prefix + child + "/"));
    }
    return values;
}

// The choices of a list option, from its hint; empty for any other attribute.
inline std::vector<std::string> listChoices(const Config::Node &node, const std::string &key) {
    for (const char *kind : {"ListOptions", "ListOptionsMulti"}) {
        const std::string hint = "_" + key + kind;
        if (node.exists<Config::STRING>(hint)) {
            std::vector<std::string> choices;
            const std::string joined = node.get<Config::STRING>(hint);
            for (size_t start = 0; start <= joined.size();) {
                const size_t comma = std::min(joined.find(',', start), joined.size());
                choices.push_back(joined.substr(start, comma - start));
                start = comma + 1;
            }
            return choices;
        }
    }
    return {};
}

// A value text of the attribute other than the one it holds, inside its range.
inline std::string otherValue(const Config::Node &node, const std::string &key, const ekConfigAttributeType type) {
    using namespace Config;
    const auto number = [&]<AttributeType T>() {
        const auto now = node.get<T>(key);
        const AttributeRanges<T> ranges = node.getRanges<T>(key);
        if constexpr (T == INT || T == LONG) {
            return std::to_string((now < ranges.max) ? now + 1 : now - 1);
        } else {
            using Value = decltype(now);
            const Value next = (now + 1 <= ranges.max) ? now + 1
                               : (now < ranges.max)    ? now + (ranges.max - now) / 2
                                                       : now - (now - ranges.min) / 2;
            return fmt::format("{}", next);
        }
    };
    switch (type) {
    case EK_CONFIG_BOOL:
        return node.get<BOOL>(key) ? "false" : "true";
    case EK_CONFIG_INT:
        return number.template operator()<INT>();
    case EK_CONFIG_LONG:
        return number.template operator()<LONG>();
    case EK_CONFIG_FLOAT:
        return number.template operator()<FLOAT>();
    case EK_CONFIG_DOUBLE:
        return number.template operator()<DOUBLE>();
    default: {
        const std::string now = node.get<STRING>(key);
        const std::vector<std::string> choices = listChoices(node, key);
        const auto other =
            std::find_if(choices.rbegin(), choices.rend(), [&now](const std::string &choice) { return choice != now; });
        if (other != choices.rend()) {
            return *other;
        }
        return now.empty() ? std::string("1") : now + "1";
    }
    }
}

// What decides the value of some settings: a value text for each setting that takes no value but one the test knows
// (a path the module writes to, a serial number, a list of the module's names), by its path relative to the module's
// node; the settings left as they are.
struct SettingValues {
    std::map<std::string, std::string> texts;
    std::set<std::string> kept;
};

// Whether the attribute `key` of `node` (`setting` by its path relative to the module's node) is a setting: one a
// client can write and a save writes. The module's `running` is its state, which the tests drive; a button's press is
// an action; a hint (a key starting with '_') is for clients to show.
inline bool isSetting(const Config::Node &node, const std::string &key, const std::string &setting) {
    const ekConfigAttributeType type = ekConfigNodeGetAttributeType(node, key.c_str());
    const int flags = ekConfigNodeGetAttributeFlags(node, key.c_str(), type);
    return type != EK_CONFIG_UNKNOWN && (flags & (Config::READ_ONLY | Config::NO_EXPORT)) == 0 &&
           !key.starts_with('_') && setting != "running" && !node.exists<Config::STRING>("_" + key + "Button");
}

// The nodes at or below the module's node that hold its settings, with their paths relative to it: all but the
// inputs' and outputs' nodes, which the runtime's connections own.
inline std::vector<std::pair<Config::Node, std::string>> settingNodes(const Config::Node &node,
                                                                      const std::string &prefix = "") {
    std::vector<std::pair<Config::Node, std::string>> nodes{{node, prefix}};
    for (const std::string &child : node.getChildNames()) {
        if (!prefix.empty() || (child != "inputs" && child != "outputs")) {
            const auto below = settingNodes(node.getRelativeNode(child + "/"), prefix + child + "/");
            nodes.insert(nodes.end(), below.begin(), below.end());
        }
    }
    return nodes;
}

// The settings of the module now, by their paths relative to its node.
inline std::set<std::string> settingsOf(const Config::Node &moduleNode) {
    std::set<std::string> settings;
    for (const auto &[node, prefix] : settingNodes(moduleNode)) {
        for (const std::string &key : node.getAttributeKeys()) {
            if (isSetting(node, key, prefix + key)) {
                settings.insert(prefix + key);
            }
        }
    }
    return settings;
}

// Gives every setting a value other than the one it holds (or the one `values` names), as a client's put does, in the
// order of the nodes and keys (a setting that an earlier one makes writable, such as an exposure once automatic
// exposure is off, is changed too), and returns them.
inline std::vector<std::string> changeEverySetting(const Config::Node &moduleNode, const SettingValues &values) {
    std::vector<std::string> changed;
    for (const auto &[node, prefix] : settingNodes(moduleNode)) {
        for (const std::string &key : node.getAttributeKeys()) {
            const std::string setting = prefix + key;
            if (!isSetting(node, key, setting) || values.kept.contains(setting)) {
                continue;
            }
            const ekConfigAttributeType type = ekConfigNodeGetAttributeType(node, key.c_str());
            const auto given = values.texts.find(setting);
            const std::string text = (given != values.texts.end()) ? given->second : otherValue(node, key, type);
            char *problem = nullptr;
            try {
                const bool written =
                    ekConfigNodeTextToAttribute(node, key.c_str(), ekConfigHelperTypeToStringConverter(type),
                                                text.c_str(), false, EK_CONFIG_TEXT_EXACT, &problem);
                const MallocPointer<char> said(problem);
                EXPECT_TRUE(written) << setting << " = '" << text << "': " << (said ? said.get() : "");
            } catch (const std::exception &error) {
                ADD_FAILURE() << setting << " = '" << text << "' refused: " << error.what();
            }
            changed.push_back(setting);
        }
    }
    return changed;
}

// Expects every one of `settings` (the module's before its first start) to be a setting of the module still: what the
// module made of one while it ran (read only, kept out of a save) ends with its run.
inline void expectSettingsKept(const Config::Node &moduleNode, const std::set<std::string> &settings,
                               const std::string_view state) {
    const std::set<std::string> now = settingsOf(moduleNode);
    for (const std::string &setting : settings) {
        EXPECT_TRUE(now.contains(setting)) << moduleNode.getPath() << setting << " is no setting " << state;
    }
}

// The tree of a saved file, loaded as the configuration file is at a start; null (with a failure) when it does not
// load.
inline std::unique_ptr<ek_config_tree, decltype(&ekConfigTreeDelete)> loadedFile(const std::filesystem::path &file) {
    std::unique_ptr<ek_config_tree, decltype(&ekConfigTreeDelete)> loaded(ekConfigTreeNew(), &ekConfigTreeDelete);
    if (!ekConfigNodeImportSubTreeFromXML(ekConfigTreeGetNode(loaded.get(), "/"), file.c_str(), true)) {
        ADD_FAILURE() << file << " does not load";
        loaded.reset();
    }
    return loaded;
}

// Expects the module's node to hold each of `settings` with the value that the saved `file` gives it.
inline void expectFileValuesHeld(const Config::Node &moduleNode, const std::filesystem::path &file,
                                 const std::vector<std::string> &settings) {
    const auto loaded = loadedFile(file);
    ASSERT_NE(loaded, nullptr);
    const SavedValues given = savedValues(Config::Tree(loaded.get()).getNode(moduleNode.getPath()));
    const SavedValues held = savedValues(moduleNode);
    for (const std::string &setting : settings) {
        const auto wanted = given.find(setting);
        ASSERT_NE(wanted, given.end()) << setting << " is not in " << file;
        const auto found = held.find(setting);
        EXPECT_TRUE(found != held.end() && found->second == wanted->second)
            << moduleNode.getPath() << setting << " does not hold the file's " << wanted->second.text;
    }
}

// Saves the whole tree to `file` as a press of the runtime's save button does, loads the file into a tree of its own
// and expects below the module's node what the process's tree holds there now, every setting in `settings` among it.
// `state` names the module's state in the failures.
inline void expectSaveHolds(const Config::Node &moduleNode, const std::filesystem::path &file,
                            const std::vector<std::string> &settings, const std::string_view state) {
    SCOPED_TRACE(std::string("saved ") + std::string(state));
    const Config::Node config = Config::GLOBAL.getNode("/system/config/");
    if (!config.exists<Config::STRING>("saveFile")) {
        config.create<Config::STRING>("saveFile", "", {0, ConfigOption::PATH_LENGTH_MAX}, Config::NORMAL,
                                      "File path to save the current configuration to.");
    }
    ASSERT_TRUE(config.put<Config::STRING>("saveFile", file.string()));
    ASSERT_TRUE(ConfigWriteSaveFile());

    const auto loaded = loadedFile(file);
    ASSERT_NE(loaded, nullptr);
    const Config::Tree reloaded(loaded.get());
    const std::string path = moduleNode.getPath();
    ASSERT_TRUE(reloaded.existsNode(path));

    const SavedValues held = savedValues(moduleNode);
    const SavedValues saved = savedValues(reloaded.getNode(path));
    for (const auto &[key, value] : held) {
        const auto found = saved.find(key);
        if (found == saved.end()) {
            ADD_FAILURE() << path << key << " (" << value.text << ") is not saved";
        } else if (found->second != value) {
            ADD_FAILURE() << path << key << " is saved as " << found->second.text << ", not " << value.text;
        }
    }
    for (const auto &[key, value] : saved) {
        if (!held.contains(key)) {
            ADD_FAILURE() << path << key << " (" << value.text << ") is saved but not in the tree";
        }
    }
    for (const std::string &setting : settings) {
        EXPECT_TRUE(held.contains(setting)) << path << setting << ", set by a client, is no longer saved";
    }
}

} // namespace ek::test
