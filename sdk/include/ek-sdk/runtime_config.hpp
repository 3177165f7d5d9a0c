#pragma once

// A module's option table: every option is an attribute of the module's node (or of a node
// relative to it) with a cached copy of its value, so that module code reads options from memory
// and writes them back through the tree, while the glue refreshes the cache when clients change
// the node.
//
// Locks and their order: docs/locking.md.

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_option.hpp"
#include "ek-sdk/sort_unique.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ek {

class RuntimeConfig {
public:
    template <Config::AttributeType T>
    using Value = typename Config::AttributeTypeGenerator<T>::type;

    explicit RuntimeConfig(Config::Node moduleNode) : node(moduleNode) {}

    RuntimeConfig(const RuntimeConfig &) = delete;
    RuntimeConfig &operator=(const RuntimeConfig &) = delete;

    Config::Node getNode() const noexcept { return node; }

    // Stores the option under the key (replacing an option stored there before, whose payload is
    // freed), creates its attribute and loads the attribute's current value into the cache, so
    // a value already in the tree wins over the default. A key may start with a node path
    // relative to the module's node ("statistics/count").
    void add(const std::string &key, ConfigOption option) {
        std::unique_lock guard(lock);
        auto found = configOptions.find(key);
        if (found == configOptions.end()) {
            found = configOptions.emplace(key, std::move(option)).first;
        } else {
            found->second = std::move(option);
        }
        ConfigOption &stored = found->second;
        stored.createAttribute(node, key);
        refresh(stored, false);
    }

    // The cached value, for the module's own thread: the reference stays valid until an add()
    // with the same key replaces the option, but its contents change with set() and update().
    // Throws std::out_of_range for a key not in the table.
    template <Config::AttributeType T>
    const Value<T> &get(std::string_view key) const {
        std::shared_lock guard(lock);
        return typedOption<T>(key, "get").currentValue;
    }

    // A copy of the cached value, taken under the lock: for threads other than the module's own
    // (listeners, helper threads), whose reads would otherwise race with update().
    template <Config::AttributeType T>
    Value<T> getCopy(std::string_view key) const {
        std::shared_lock guard(lock);
        return typedOption<T>(key, "get").currentValue;
    }

    // Changes the cached value and writes it into the tree (through the read-only update for
    // options declared so). Setting the cached value again changes nothing. A rate-limited option
    // writes only when its limiter grants a token or `force` is set; otherwise the tree catches up
    // at a later set() that gets a token. Nor does it overwrite a value that someone else wrote
    // into the tree since the table last saw it: the next update() takes that value. The tree may
    // refuse the value (out of range, READ_ONLY through the ordinary write): the cache keeps it
    // until the next update().
    template <Config::AttributeType T>
    void set(std::string_view key, const Value<T> &value, bool force = false) {
        std::unique_lock guard(lock);
        ConfigOption &option = findOption(key, "set");
        TypedConfigOption<T> &payload = typedPayload<T>(option, key, "set");

        if (option.rateLimiter == nullptr) {
            if (payload.currentValue == value) {
                return;
            }
            payload.currentValue = value;
        } else {
            payload.currentValue = value;
            if (payload.treeValue == value) {
                return;
            }
            if (!option.rateLimiter->take() && !force) {
                return;
            }
            if (option.node != nullptr && option.node.get<T>(option.key) != payload.treeValue) {
                return;
            }
        }

        if (option.node == nullptr) {
            // Its attribute could not be created; the glue never runs such a table.
            return;
        }
        const bool written = payload.updateReadOnly ? option.node.updateReadOnly<T>(option.key, value)
                                                    : option.node.put<T>(option.key, value);
        if (written) {
            payload.treeValue = value;
        }
    }

    // Makes every cached value equal to its attribute's value, except where a rate-limited option
    // holds a value its limiter kept from the tree while the tree still shows what the table last
    // wrote or read: that value is newer, and taking the tree's would move the option back. An
    // exception while reading ends the refresh at that option.
    void update() {
        std::unique_lock guard(lock);
        for (auto &entry : configOptions) {
            refresh(entry.second, true);
        }
    }

    // Names the options user interfaces show first. Keys are grouped by their node part (the
    // module node for keys without '/'); each node's list is sorted, without repetitions or empty
    // keys. An empty list empties the module node's list only; nodes not named keep theirs.
    // Throws std::out_of_range "Invalid relative node path." for a node part the tree refuses,
    // after the groups before it were written.
    void setPriorityOptions(const std::vector<std::string> &keys) const {
        if (keys.empty()) {
            setPriorityList(node, "");
            return;
        }

        std::map<std::string, std::vector<std::string>> groups;
        for (const std::string &key : keys) {
            const size_t slash = key.rfind('/');
            if (slash == std::string::npos) {
                groups["./"].push_back(key);
            } else {
                groups[key.substr(0, slash + 1)].push_back(key.substr(slash + 1));
            }
        }

        for (auto &[group, attributeKeys] : groups) {
            vectorSortUnique(attributeKeys);

            std::string list;
            for (const std::string &attributeKey : attributeKeys) {
                if (attributeKey.empty()) {
                    continue;
                }
                if (!list.empty()) {
                    list += ',';
                }
                list += attributeKey;
            }

            setPriorityList((group == "./") ? node : node.getRelativeNode(group), list);
        }
    }

private:
    // The tree keeps the first list when the hint is declared again (a saved configuration holds
    // one, for example): the list is written when it differs.
    static void setPriorityList(const Config::Node &listNode, const std::string &list) {
        listNode.attributeModifierPriorityAttributes(list);
        if (listNode.get<Config::STRING>("_priorityAttributes") != list) {
            listNode.put<Config::STRING>("_priorityAttributes", list);
        }
    }

    // Heterogeneous, so that looking a key up never builds a string.
    struct KeyHash {
        using is_transparent = void;

        size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };

    [[noreturn]] static void throwMissing(std::string_view key, const char *operation) {
        throw std::out_of_range("RuntimeConfig." + std::string(operation) + "(\"" + std::string(key) +
                                "\"): key doesn't exist.");
    }

    // Reading a payload as the wrong type would read foreign memory.
    [[noreturn]] static void throwMismatch(std::string_view key, const char *operation) {
        throw std::invalid_argument("RuntimeConfig." + std::string(operation) + "(\"" + std::string(key) +
                                    "\"): option has another type.");
    }

    ConfigOption &findOption(std::string_view key, const char *operation) {
        const auto found = configOptions.find(key);
        if (found == configOptions.end()) {
            throwMissing(key, operation);
        }
        return found->second;
    }

    template <Config::AttributeType T>
    static TypedConfigOption<T> &typedPayload(ConfigOption &option, std::string_view key, const char *operation) {
        if (option.type != T) {
            throwMismatch(key, operation);
        }
        return option.getConfigOption<T>();
    }

    template <Config::AttributeType T>
    const TypedConfigOption<T> &typedOption(std::string_view key, const char *operation) const {
        const auto found = configOptions.find(key);
        if (found == configOptions.end()) {
            throwMissing(key, operation);
        }
        if (found->second.type != T) {
            throwMismatch(key, operation);
        }
        return found->second.getConfigOption<T>();
    }

    // `keepHeldBack`: a rate-limited option keeps a value its limiter held back from a tree that
    // nobody else changed since.
    template <Config::AttributeType T>
    static void refreshTyped(ConfigOption &option, bool keepHeldBack) {
        TypedConfigOption<T> &payload = option.getConfigOption<T>();
        Value<T> value = option.node.get<T>(option.key);
        if (keepHeldBack && option.rateLimiter != nullptr && value == payload.treeValue) {
            return;
        }
        // Inequality also catches a not-a-number on either side.
        if (payload.currentValue != value) {
            payload.currentValue = value;
        }
        payload.treeValue = std::move(value);
    }

    static void refresh(ConfigOption &option, bool keepHeldBack) {
        if (option.node == nullptr) {
            return;
        }
        switch (option.type) {
        case Config::BOOL:
            refreshTyped<Config::BOOL>(option, keepHeldBack);
            break;
        case Config::INT:
            refreshTyped<Config::INT>(option, keepHeldBack);
            break;
        case Config::LONG:
            refreshTyped<Config::LONG>(option, keepHeldBack);
            break;
        case Config::FLOAT:
            refreshTyped<Config::FLOAT>(option, keepHeldBack);
            break;
        case Config::DOUBLE:
            refreshTyped<Config::DOUBLE>(option, keepHeldBack);
            break;
        case Config::STRING:
            refreshTyped<Config::STRING>(option, keepHeldBack);
            break;
        }
    }

    std::unordered_map<std::string, ConfigOption, KeyHash, std::equal_to<>> configOptions;
    Config::Node node;
    mutable std::shared_mutex lock;
};

} // namespace ek
