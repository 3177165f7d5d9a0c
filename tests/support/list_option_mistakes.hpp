#pragma once

// Test support for the list options of any module: finds them in the module's node (every option whose attribute
// carries a list of choices, so an option added later is found without a test naming it), makes the texts a user
// gives by mistake (one outside the choices, the empty one, a choice in another letter case, a choice with blanks
// around it), and plays each on a module harness from a configuration file (imported before the module exists) and
// at run time (put while it runs, then a restart). Every such text gets one answer per reading of the option: a
// WARNING "Option 'key': 'text' is not one of its choices (a, b); using 'a' instead.", or, for an option whose start
// fails on a text that stands for no choice, a line that names the text and the choices the same way. A slip of case
// or blanks is always taken as the choice it differs from; any other text taken stands for the option's default, or
// for another choice whose WARNING names the default beside it ("...; using 'b' instead, the choice this option takes
// for any other text (its default is 'a').").

#include "module_harness.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ek::test {

struct ListOption {
    // As the module declares it: a path below the module node and the attribute key ("imu/accelRange").
    std::string key;
    std::vector<std::string> choices;
    // What the attribute holds in a module nobody has configured.
    std::string defaultChoice;
};

// The list options of the module whose node is given, found by the choices their attributes carry, with the value
// each holds now as its default. The module's `logLevel` is the runtime's attribute, not one of its options, and is
// left out.
inline std::vector<ListOption> listOptionsOf(const Config::Node &moduleNode, const std::string &prefix = "") {
    std::vector<ListOption> found;
    for (const std::string &hint : moduleNode.getAttributeKeys()) {
        const std::string suffix = "ListOptions";
        if (!hint.starts_with('_') || !hint.ends_with(suffix)) {
            continue;
        }
        const std::string key = hint.substr(1, hint.size() - 1 - suffix.size());
        if ((prefix.empty() && key == "logLevel") || !moduleNode.exists<Config::STRING>(key)) {
            continue;
        }
        ListOption option{prefix + key, {}, moduleNode.get<Config::STRING>(key)};
        const std::string joined = moduleNode.get<Config::STRING>(hint);
        size_t start = 0;
        while (start <= joined.size()) {
            const size_t comma = std::min(joined.find(',', start), joined.size());
            option.choices.push_back(joined.substr(start, comma - start));
            start = comma + 1;
        }
        found.push_back(std::move(option));
    }
    for (const std::string &child : moduleNode.getChildNames()) {
        if (child == "inputs" || child == "outputs") {
            continue;
        }
        const std::vector<ListOption> below =
            listOptionsOf(moduleNode.getRelativeNode(child + "/"), prefix + child + "/");
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

struct MistakenText {
    const char *kind;
    std::string text;
    // The choice it is a slip of; none for a text that stands for no choice.
    std::optional<std::string> meant;
};

inline std::string swappedCase(std::string text) {
    for (char &character : text) {
        const auto byte = static_cast<unsigned char>(character);
        character = static_cast<char>(std::islower(byte) != 0 ? std::toupper(byte) : std::tolower(byte));
    }
    return text;
}

// `preferred`: the choice the slips are made of; empty: the last choice whose case can be swapped (not the default,
// mostly, so that taking the slip is told apart from falling back).
inline std::vector<MistakenText> mistakenTexts(const ListOption &option, const std::string &preferred = "") {
    std::vector<MistakenText> texts{{"outside", "no such choice", std::nullopt}};
    if (std::find(option.choices.begin(), option.choices.end(), "") == option.choices.end()) {
        texts.push_back({"empty", "", std::nullopt});
    }
    std::string base = preferred;
    if (base.empty()) {
        for (const std::string &choice : option.choices) {
            if (swappedCase(choice) != choice) {
                base = choice;
            }
        }
    }
    if (!base.empty() && swappedCase(base) != base) {
        texts.push_back({"case", swappedCase(base), base});
    }
    if (!base.empty()) {
        texts.push_back({"blanks", "  " + base + " ", base});
    }
    return texts;
}

inline std::string joinedChoices(const std::vector<std::string> &choices) {
    std::string joined;
    for (const std::string &choice : choices) {
        joined += (joined.empty() ? "" : ", ") + choice;
    }
    return joined;
}

// One WARNING that took a text as a choice.
struct UsedChoice {
    std::string choice;
    // The default the line names beside a choice used for any other text; none where the line names no default.
    std::optional<std::string> namedDefault;
    // The line ends as neither form does.
    bool malformed = false;
};

// What the module said about one text since a point of its log.
struct ListAnswer {
    // One per WARNING that took the text as a choice.
    std::vector<UsedChoice> used;
    // Lines that name the text and the choices and use none (a failed start, a warning that the next one fails).
    size_t refusals = 0;
};

inline ListAnswer listAnswer(const std::vector<HarnessLogEntry> &entries, size_t from, const ListOption &option,
                             const std::string &text) {
    const std::string named =
        "Option '" + option.key + "': '" + text + "' is not one of its choices (" + joinedChoices(option.choices) + ")";
    const std::string using_ = "; using '";
    ListAnswer answer;
    for (size_t i = from; i < entries.size(); i++) {
        const HarnessLogEntry &entry = entries[i];
        if (entry.level > logLevel::WARNING) {
            continue;
        }
        const size_t at = entry.message.find(named);
        if (at == std::string::npos) {
            continue;
        }
        const std::string rest = entry.message.substr(at + named.size());
        const size_t instead = rest.rfind("' instead");
        if (entry.level == logLevel::WARNING && rest.starts_with(using_) && instead != std::string::npos &&
            instead >= using_.size()) {
            UsedChoice used{rest.substr(using_.size(), instead - using_.size()), std::nullopt, false};
            const std::string ending = rest.substr(instead + 9);
            const std::string otherText = ", the choice this option takes for any other text (its default is '";
            if (ending.starts_with(otherText) && ending.ends_with("').")) {
                used.namedDefault = ending.substr(otherText.size(), ending.size() - otherText.size() - 3);
            } else if (ending != ".") {
                used.malformed = true;
            }
            answer.used.push_back(std::move(used));
        } else if (rest.starts_with(".")) {
            answer.refusals++;
        }
    }
    return answer;
}

// One option given one mistaken text.
struct Given {
    ListOption option;
    MistakenText mistake;
};

// Every mistaken text of every option, option by option (an option's slips after its other texts).
inline std::vector<Given> mistakesOf(const std::vector<ListOption> &options,
                                     const std::function<std::string(const std::string &)> &preferredChoice) {
    std::vector<Given> all;
    for (const ListOption &option : options) {
        for (const MistakenText &mistake : mistakenTexts(option, preferredChoice(option.key))) {
            all.push_back({option, mistake});
        }
    }
    return all;
}

inline std::map<std::string, std::vector<Given>> byKind(const std::vector<Given> &texts) {
    std::map<std::string, std::vector<Given>> kinds;
    for (const Given &given : texts) {
        kinds[given.mistake.kind].push_back(given);
    }
    return kinds;
}

// The XML of a configuration file that gives the module `moduleName` the texts.
inline std::string configurationFile(const std::string &moduleName, const std::vector<Given> &texts) {
    const std::string modulePath = "/mainloop/" + moduleName + "/";
    // Imported into the root, as the runtime imports its configuration file.
    std::string xml = "<ek version=\"2.0\"><node name=\"\" path=\"/\"><node name=\"mainloop\" path=\"/mainloop/\">";
    for (const Given &given : texts) {
        std::string escaped;
        for (const char character : given.mistake.text) {
            escaped += (character == '&') ? "&amp;" : (character == '<') ? "&lt;" : std::string(1, character);
        }
        // Each text in a module element of its own: the import adds to what the nodes hold.
        std::string path = modulePath;
        std::string opening = "<node name=\"" + moduleName + "\" path=\"" + path + "\">";
        std::string closing = "</node>";
        std::string key = given.option.key;
        for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/')) {
            const std::string child = key.substr(0, slash);
            path += child + "/";
            opening += "<node name=\"" + child + "\" path=\"" + path + "\">";
            closing += "</node>";
            key = key.substr(slash + 1);
        }
        xml += opening + "<attr key=\"" + key + "\" type=\"string\">" + escaped + "</attr>" + closing;
    }
    return xml + "</node></node></ek>";
}

// The node that holds the option's attribute, and the attribute's key there.
inline std::pair<Config::Node, std::string> attributeOf(const ModuleHarness &module, const ListOption &option) {
    const size_t slash = option.key.rfind('/');
    if (slash == std::string::npos) {
        return {module.node(), option.key};
    }
    return {module.node().getRelativeNode(option.key.substr(0, slash + 1)), option.key.substr(slash + 1)};
}

// How a module is made ready to start in a harness: its inputs fed, its files pointed somewhere.
using HarnessSetup = std::function<void(ModuleHarness &)>;
// Makes a harness of the module under a name.
using HarnessMaker = std::function<std::unique_ptr<ModuleHarness>(const std::string &name)>;

// A line that took a text: a slip is the choice meant, and its line names no default; any other text stands for the
// default, or for another choice whose line names the default, so that the choice used is never taken for it.
inline void expectUsed(const UsedChoice &used, const Given &given) {
    EXPECT_FALSE(used.malformed) << "the line ends with \"instead.\" or names the default";
    if (given.mistake.meant) {
        EXPECT_EQ(used.choice, *given.mistake.meant);
        EXPECT_FALSE(used.namedDefault) << "a slip is the choice meant: " << *used.namedDefault;
        return;
    }
    EXPECT_NE(std::find(given.option.choices.begin(), given.option.choices.end(), used.choice),
              given.option.choices.end());
    if (used.choice == given.option.defaultChoice) {
        EXPECT_FALSE(used.namedDefault) << "the default is used: " << *used.namedDefault;
    } else {
        EXPECT_EQ(used.namedDefault, given.option.defaultChoice)
            << "'" << used.choice << "' is used in place of the default: the line says so";
    }
}

// The answer of a module that runs to a text it took: one WARNING naming the text, the choices and the choice used.
inline void expectTaken(const ListAnswer &answer, const Given &given) {
    SCOPED_TRACE(given.option.key + ", " + given.mistake.kind + " '" + given.mistake.text + "'");
    ASSERT_EQ(answer.used.size(), 1U) << "one WARNING naming the text, the choices and the choice used";
    EXPECT_EQ(answer.refusals, 0U);
    expectUsed(answer.used.front(), given);
}

// The texts given from a configuration file, imported before the module exists: each gets one line at the start,
// and the module runs with the choices meant (slips) or said (fallbacks), or does not start and says why. Texts that
// keep the module from starting are given one at a time, so that each is seen on its own.
inline void checkFromConfigurationFile(const HarnessMaker &make, const HarnessSetup &setup,
                                       const std::vector<Given> &texts) {
    const std::string name = "listedFromFile";
    ASSERT_TRUE(Config::GLOBAL.getNode("/").importSubTreeFromXMLString(configurationFile(name, texts), false));
    std::unique_ptr<ModuleHarness> module = make(name);
    ASSERT_TRUE(module->staticInitSucceeded());
    for (const Given &given : texts) {
        const auto [node, key] = attributeOf(*module, given.option);
        ASSERT_EQ(node.get<Config::STRING>(key), given.mistake.text) << "the declaration keeps the imported text";
    }
    setup(*module);
    const bool started = module->start();
    module->runCycles(3);
    if (started) {
        for (const Given &given : texts) {
            expectTaken(listAnswer(module->logs(), 0, given.option, given.mistake.text), given);
        }
    } else if (texts.size() > 1) {
        // Its node, with the texts, goes with it.
        module.reset();
        for (const Given &given : texts) {
            checkFromConfigurationFile(make, setup, {given});
        }
        return;
    } else {
        const Given &given = texts.front();
        SCOPED_TRACE(given.option.key + ", " + given.mistake.kind + " '" + given.mistake.text + "'");
        const ListAnswer answer = listAnswer(module->logs(), 0, given.option, given.mistake.text);
        EXPECT_FALSE(given.mistake.meant)
            << "a slip of case or blanks is taken, never refused: " << module->lastProblem();
        EXPECT_EQ(answer.refusals, 1U) << "the failed start names the text and the choices: " << module->lastProblem();
        EXPECT_TRUE(answer.used.empty());
    }
    module->stop();
}

// The texts put one after the other while the module runs: at most one line for each, however many cycles run
// (none where the module reads the option only when it starts). The texts left at the end are slips, which the next
// start takes; a module says a text once across its restarts, so the start adds a line only for a slip not said since
// the module's configuration last changed.
inline void checkAtRunTime(const HarnessMaker &make, const HarnessSetup &setup, const std::vector<Given> &texts) {
    const std::unique_ptr<ModuleHarness> module = make("listedAtRunTime");
    ASSERT_TRUE(module->staticInitSucceeded());
    setup(*module);
    ASSERT_TRUE(module->start()) << module->lastProblem();
    module->runCycles(2);
    std::vector<const Given *> last;
    for (const Given &given : texts) {
        SCOPED_TRACE(given.option.key + ", " + given.mistake.kind + " '" + given.mistake.text + "'");
        const size_t mark = module->logs().size();
        const auto [node, key] = attributeOf(*module, given.option);
        node.put<Config::STRING>(key, given.mistake.text);
        module->runCycles(2);
        ASSERT_TRUE(module->isRunning()) << module->lastProblem();
        const ListAnswer running = listAnswer(module->logs(), mark, given.option, given.mistake.text);
        EXPECT_LE(running.used.size() + running.refusals, 1U) << "one line per change, however many cycles run";
        if (!running.used.empty()) {
            expectUsed(running.used.front(), given);
        }
        std::erase_if(last, [&given](const Given *other) { return other->option.key == given.option.key; });
        last.push_back(&given);
    }

    module->stop();
    const size_t mark = module->logs().size();
    ASSERT_TRUE(module->start()) << "every option holds a slip now: " << module->lastProblem();
    module->runCycles(3);
    for (const Given *given : last) {
        SCOPED_TRACE(given->option.key + ", " + given->mistake.kind + " '" + given->mistake.text + "'");
        ASSERT_TRUE(given->mistake.meant) << "the slips come last";
        EXPECT_LE(listAnswer(module->logs(), mark, given->option, given->mistake.text).used.size(), 1U);
        const ListAnswer said = listAnswer(module->logs(), 0, given->option, given->mistake.text);
        ASSERT_FALSE(said.used.empty()) << "the slip is said at least once";
        EXPECT_EQ(said.refusals, 0U);
        for (const UsedChoice &used : said.used) {
            expectUsed(used, *given);
        }
    }
    module->stop();
}

// Every list option of the module, every mistaken text, both ways: from a configuration file one kind of mistake at
// a time for all options together, and at run time all of them in turn. `preferredChoice` names, by option key, the
// choice to make the slips of where not every choice would start on this machine.
inline void checkEveryListOption(const HarnessMaker &make, const HarnessSetup &setup,
                                 const std::function<std::string(const std::string &)> &preferredChoice) {
    std::vector<ListOption> options;
    {
        const std::unique_ptr<ModuleHarness> probe = make("listedProbe");
        ASSERT_TRUE(probe->staticInitSucceeded());
        options = listOptionsOf(probe->node());
        setup(*probe);
        // Some options exist only once the module runs (a camera's, once it is open).
        if (probe->start()) {
            options = listOptionsOf(probe->node());
            probe->stop();
        } else {
            ASSERT_TRUE(options.empty()) << "a module with list options starts with its defaults (give it a setup): "
                                         << probe->lastProblem();
        }
    }
    if (options.empty()) {
        return;
    }
    const std::vector<Given> all = mistakesOf(options, preferredChoice);
    for (const auto &[kind, texts] : byKind(all)) {
        SCOPED_TRACE(std::string("from a configuration file: ") + kind);
        checkFromConfigurationFile(make, setup, texts);
    }
    SCOPED_TRACE("at run time");
    checkAtRunTime(make, setup, all);
}

// Every list option that a module which cannot start here (a camera module with no camera to open) declares before
// it starts, every mistaken text: the start fails, yet each text, from a configuration file or put before the start,
// gets its one WARNING naming the text, the choices and the choice used, as it would on a module that runs.
inline void
checkEveryListOptionWithoutStarting(const HarnessMaker &make, const HarnessSetup &setup,
                                    const std::function<std::string(const std::string &)> &preferredChoice) {
    std::vector<ListOption> options;
    {
        const std::unique_ptr<ModuleHarness> probe = make("listedProbe");
        ASSERT_TRUE(probe->staticInitSucceeded());
        options = listOptionsOf(probe->node());
        setup(*probe);
        ASSERT_FALSE(probe->start()) << "the module starts here: play its list options with checkEveryListOption";
    }
    ASSERT_FALSE(options.empty());
    const std::map<std::string, std::vector<Given>> kinds = byKind(mistakesOf(options, preferredChoice));
    const auto expectEachTaken = [](const ModuleHarness &module, const size_t from, const std::vector<Given> &texts) {
        for (const Given &given : texts) {
            expectTaken(listAnswer(module.logs(), from, given.option, given.mistake.text), given);
        }
    };
    for (const auto &[kind, texts] : kinds) {
        SCOPED_TRACE(std::string("from a configuration file: ") + kind);
        const std::string name = "listedFromFile";
        ASSERT_TRUE(Config::GLOBAL.getNode("/").importSubTreeFromXMLString(configurationFile(name, texts), false));
        const std::unique_ptr<ModuleHarness> module = make(name);
        ASSERT_TRUE(module->staticInitSucceeded());
        setup(*module);
        EXPECT_FALSE(module->start());
        expectEachTaken(*module, 0, texts);
    }
    const std::unique_ptr<ModuleHarness> module = make("listedByPut");
    ASSERT_TRUE(module->staticInitSucceeded());
    setup(*module);
    for (const auto &[kind, texts] : kinds) {
        SCOPED_TRACE(std::string("put before the start: ") + kind);
        const size_t mark = module->logs().size();
        for (const Given &given : texts) {
            const auto [node, key] = attributeOf(*module, given.option);
            node.put<Config::STRING>(key, given.mistake.text);
        }
        EXPECT_FALSE(module->start());
        expectEachTaken(*module, mark, texts);
    }
}

} // namespace ek::test
