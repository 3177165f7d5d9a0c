#pragma once

// A module's option table: every option is an attribute of the module's node (or of a node
// relative to it) with a cached copy of its value, so that module code reads options from memory
// and writes them back through the tree, while the glue refreshes the cache when clients change
// the node.
//
// Lock order (docs/locking.md): set() holds the table's exclusive side across its tree write and
// the listeners it fires, so there the table's lock comes before the node's. add() and update()
// work on the tree with no table lock held and take the exclusive side only to store, so a
// listener that holds its node's lock may call update() (and getCopy()). The lookups of a list
// choice for a given text (choiceIndex(), choice() and strictChoice() with a text) take only the
// table's innermost lock, so they may be called under any other lock.

#include "ek-sdk/choice_text.hpp"
#include "ek-sdk/config.hpp"
#include "ek-sdk/config_option.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/sort_unique.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace ek {

class RuntimeConfig {
public:
    template <Config::AttributeType T>
    using Value = typename Config::AttributeTypeGenerator<T>::type;

    // `log` takes the warnings of the choice lookups; without one they go to the runtime's log.
    explicit RuntimeConfig(Config::Node moduleNode, std::optional<SharedLog> log = std::nullopt)
        : node(moduleNode), choiceLog(std::move(log)) {}

    RuntimeConfig(const RuntimeConfig &) = delete;
    RuntimeConfig &operator=(const RuntimeConfig &) = delete;

    Config::Node getNode() const noexcept { return node; }

    // Creates the option's attribute, loads the attribute's current value into its cache (so a
    // value already in the tree wins over the default), then stores the option under the key,
    // replacing an option stored there before, whose payload is freed. A key may start with a
    // node path relative to the module's node ("statistics/count"). When the attribute cannot be
    // created, the exception leaves and the table is unchanged.
    //
    // The table's lock is held only to store: declaring the attribute locks its node and fires
    // the node's listeners, which may refresh this table.
    void add(const std::string &key, ConfigOption option) {
        option.createAttribute(node, key);
        refresh(option, false);
        if (option.isList()) {
            ChoiceList list{option.getConfigOption<Config::STRING>().attributes.listOptions,
                            option.fallbackChoiceIndex(), option.defaultChoiceIndex(), std::nullopt};
            MutexLock guard(choicesLock);
            choiceLists.insert_or_assign(key, std::move(list));
        }

        WriteLock guard(lock);
        auto found = configOptions.find(key);
        if (found == configOptions.end()) {
            configOptions.emplace(key, std::move(option));
        } else {
            // A refresh that read before this add() must not overwrite the value it just loaded.
            option.tableChanges = found->second.tableChanges + 1;
            option.refreshStamp = found->second.refreshStamp;
            found->second = std::move(option);
        }
    }

    // The cached value, for the module's own thread: the reference stays valid until an add()
    // with the same key replaces the option, but its contents change with set() and update().
    // A module whose attribute listeners refresh the table on other threads reads with getCopy()
    // instead. Throws std::out_of_range for a key not in the table.
    template <Config::AttributeType T>
    const Value<T> &get(std::string_view key) const {
        ReadLock guard(lock);
        return typedOption<T>(key, "get").currentValue;
    }

    // A copy of the cached value, taken under the lock: for threads other than the module's own
    // (listeners, helper threads), whose reads would otherwise race with update().
    template <Config::AttributeType T>
    Value<T> getCopy(std::string_view key) const {
        ReadLock guard(lock);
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
        WriteLock guard(lock);
        ConfigOption &option = findOption(key, "set");
        TypedConfigOption<T> &payload = typedPayload<T>(option, key, "set");

        if (option.rateLimiter == nullptr) {
            if (payload.currentValue == value) {
                return;
            }
            payload.currentValue = value;
        } else {
            payload.currentValue = value;
        }
        // A refresh that read the tree before this write must not take the value back.
        option.tableChanges++;
        if (option.rateLimiter != nullptr) {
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

    // The position among the choices of list option `key` of the choice that `text` stands for. A text that is one of
    // the choices stands for itself. A text that differs from exactly one choice only in letter case or in blanks
    // around it (" lz4") stands for that choice: a slip a user makes, not another meaning. Any other text (the empty
    // one included) stands for the option's fallback: its default, unless the declaration named another with
    // ConfigOption::setFallbackChoice. The cached value is not looked at: the text may come from the tree or a
    // snapshot of it. Where the text is not itself a choice, the first lookup logs one WARNING that names the
    // option, the text, the choices and the choice used (and the default, where a fallback is another); the same text
    // looked up again (every cycle, every application of an option group) logs nothing more, until a choice or another
    // text is looked up. Throws std::out_of_range for a key that names no list option of the table.
    size_t choiceIndex(std::string_view key, std::string_view text) const {
        return lookUpChoice(key, text, true)->index;
    }

    // The same, as the choice's text: a module that tells choices apart by their texts never sees another one.
    std::string choice(std::string_view key, std::string_view text) const {
        return std::move(lookUpChoice(key, text, true)->text);
    }

    // The choice that the cached value of list option `key` stands for (read as getCopy() does).
    std::string choice(std::string_view key) const { return choice(key, getCopy<Config::STRING>(key)); }

    // For an option that has no fallback, where a text that stands for no choice makes the module fail: the choice
    // `text` stands for as above (with the same WARNING for a slip of case or blanks), or, for any other text, the
    // line that says why it stands for none: "Option 'key': 'text' is not one of its choices (a, b, c).". Nothing
    // is logged for such a text; the caller reports it.
    std::expected<std::string, std::string> strictChoice(std::string_view key, std::string_view text) const {
        std::optional<Choice> chosen = lookUpChoice(key, text, false);
        if (!chosen) {
            return std::unexpected(refusal(key, text));
        }
        return std::move(chosen->text);
    }

    // The choice that the cached value of list option `key` stands for, or, when it stands for none, a
    // std::runtime_error whose text is `failure` followed by the refusal strictChoice() gives: for an option whose
    // start fails on a text outside its choices ("Unknown slice method selected. Option 'sliceMethod': 'x' is not
    // one of its choices (TIME, NUMBER).").
    std::string requiredChoice(std::string_view key, std::string_view failure) const {
        std::expected<std::string, std::string> chosen = strictChoice(key, getCopy<Config::STRING>(key));
        if (!chosen) {
            throw std::runtime_error(std::string(failure) + " " + chosen.error());
        }
        return std::move(*chosen);
    }

    // Looks up the cached value of every list option as choice() does, in the order of their keys: for a module that
    // may fail before it reads its options (a camera module with no camera to open), so that each text outside its
    // option's choices is named all the same, and named only once when the module reads it later. Only for modules
    // whose list options all have a fallback: an option read with strictChoice() would be warned about here as taken.
    void lookUpChoices() const {
        std::vector<std::string> keys;
        {
            MutexLock guard(choicesLock);
            for (const auto &entry : choiceLists) {
                keys.push_back(entry.first);
            }
        }
        std::sort(keys.begin(), keys.end());
        for (const std::string &key : keys) {
            (void)lookUpChoice(key, getCopy<Config::STRING>(key), true);
        }
    }

    // Makes every cached value equal to its attribute's value, except where a rate-limited option
    // holds a value its limiter kept from the tree while the tree still shows what the table last
    // wrote or read: that value is newer, and taking the tree's would move the option back. An
    // exception while reading ends the refresh at that option: the values read before it are
    // stored, the rest keep theirs.
    //
    // Two phases: the attributes are read with no table lock held (reading takes node locks, and
    // listeners that call update() hold one), then the exclusive side is held only to store them.
    // Of refreshes that run side by side, the one started last decides an option's value (it read
    // after every change the others read), and none overwrites a set() or add() made while it read.
    void update() {
        std::vector<PendingValue> pending;
        uint64_t stamp = 0;
        {
            ReadLock guard(lock);
            stamp = refreshCounter.fetch_add(1) + 1;
            pending.reserve(configOptions.size());
            for (auto &entry : configOptions) {
                const ConfigOption &option = entry.second;
                if (option.node != nullptr) {
                    pending.push_back(
                        PendingValue{&entry.second, option.node, option.key, option.type, option.tableChanges, {}});
                }
            }
        }

        size_t read = 0;
        std::exception_ptr failure;
        try {
            for (; read < pending.size(); read++) {
                pending[read].value = readValue(pending[read].node, pending[read].key, pending[read].type);
            }
        } catch (...) {
            failure = std::current_exception();
        }

        {
            WriteLock guard(lock);
            for (size_t i = 0; i < read; i++) {
                PendingValue &value = pending[i];
                ConfigOption &option = *value.option;
                if (option.tableChanges != value.tableChanges || option.refreshStamp > stamp) {
                    continue;
                }
                option.refreshStamp = stamp;
                store(option, std::move(value.value), true);
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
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

    ConfigOption &findOption(std::string_view key, const char *operation) EK_REQUIRES(lock) {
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
    const TypedConfigOption<T> &typedOption(std::string_view key, const char *operation) const
        EK_REQUIRES_SHARED(lock) {
        const auto found = configOptions.find(key);
        if (found == configOptions.end()) {
            throwMissing(key, operation);
        }
        if (found->second.type != T) {
            throwMismatch(key, operation);
        }
        return found->second.getConfigOption<T>();
    }

    // One attribute value of any type, as update() carries it from the tree to the cache.
    using AnyValue = std::variant<Value<Config::BOOL>, Value<Config::INT>, Value<Config::LONG>, Value<Config::FLOAT>,
                                  Value<Config::DOUBLE>, Value<Config::STRING>>;

    struct PendingValue {
        // Options are never erased and the map keeps its elements in place, so the pointer stays valid.
        ConfigOption *option;
        Config::Node node;
        std::string key;
        Config::AttributeType type;
        uint64_t tableChanges;
        AnyValue value;
    };

    static AnyValue readValue(const Config::Node &node, const std::string &key, Config::AttributeType type) {
        switch (type) {
        case Config::BOOL:
            return AnyValue(std::in_place_index<0>, node.get<Config::BOOL>(key));
        case Config::INT:
            return AnyValue(std::in_place_index<1>, node.get<Config::INT>(key));
        case Config::LONG:
            return AnyValue(std::in_place_index<2>, node.get<Config::LONG>(key));
        case Config::FLOAT:
            return AnyValue(std::in_place_index<3>, node.get<Config::FLOAT>(key));
        case Config::DOUBLE:
            return AnyValue(std::in_place_index<4>, node.get<Config::DOUBLE>(key));
        case Config::STRING:
            return AnyValue(std::in_place_index<5>, node.get<Config::STRING>(key));
        }
        throw std::invalid_argument("RuntimeConfig: unknown attribute type.");
    }

    // `keepHeldBack`: a rate-limited option keeps a value its limiter held back from a tree that
    // nobody else changed since.
    template <Config::AttributeType T>
    static void storeTyped(ConfigOption &option, Value<T> value, bool keepHeldBack) {
        TypedConfigOption<T> &payload = option.getConfigOption<T>();
        if (keepHeldBack && option.rateLimiter != nullptr && value == payload.treeValue) {
            return;
        }
        // Inequality also catches a not-a-number on either side.
        if (payload.currentValue != value) {
            payload.currentValue = value;
        }
        payload.treeValue = std::move(value);
    }

    static void store(ConfigOption &option, AnyValue value, bool keepHeldBack) {
        switch (option.type) {
        case Config::BOOL:
            storeTyped<Config::BOOL>(option, std::get<0>(value), keepHeldBack);
            break;
        case Config::INT:
            storeTyped<Config::INT>(option, std::get<1>(value), keepHeldBack);
            break;
        case Config::LONG:
            storeTyped<Config::LONG>(option, std::get<2>(value), keepHeldBack);
            break;
        case Config::FLOAT:
            storeTyped<Config::FLOAT>(option, std::get<3>(value), keepHeldBack);
            break;
        case Config::DOUBLE:
            storeTyped<Config::DOUBLE>(option, std::get<4>(value), keepHeldBack);
            break;
        case Config::STRING:
            storeTyped<Config::STRING>(option, std::move(std::get<5>(value)), keepHeldBack);
            break;
        }
    }

    // For an option that is not in the table yet.
    static void refresh(ConfigOption &option, bool keepHeldBack) {
        if (option.node == nullptr) {
            return;
        }
        store(option, readValue(option.node, option.key, option.type), keepHeldBack);
    }

    // The choices of a list option, its fallback and default, and the text outside them that was warned about last.
    struct ChoiceList {
        std::vector<std::string> choices;
        size_t fallback;
        size_t defaultChoice;
        std::optional<std::string> warnedText;
    };

    struct Choice {
        size_t index = 0;
        std::string text;
    };

    static bool isBlank(const char character) noexcept {
        return character == ' ' || character == '\t' || character == '\n' || character == '\r' || character == '\f' ||
               character == '\v';
    }

    static char lowerCase(const char character) noexcept {
        return (character >= 'A' && character <= 'Z') ? static_cast<char>(character - 'A' + 'a') : character;
    }

    // The choice that `text` is a slip of: without the blanks around it, exactly one choice, or else one choice
    // and no other but for the letter case (ASCII letters only: the choices are ASCII names, and a byte of a UTF-8
    // sequence is compared as it is).
    static std::optional<size_t> slipOf(std::string_view text, const std::vector<std::string> &choices) {
        while (!text.empty() && isBlank(text.front())) {
            text.remove_prefix(1);
        }
        while (!text.empty() && isBlank(text.back())) {
            text.remove_suffix(1);
        }
        const auto exact = std::find(choices.begin(), choices.end(), text);
        if (exact != choices.end()) {
            return static_cast<size_t>(exact - choices.begin());
        }
        std::optional<size_t> found;
        for (size_t index = 0; index < choices.size(); index++) {
            const std::string &choice = choices[index];
            if (text.size() == choice.size() &&
                std::equal(text.begin(), text.end(), choice.begin(),
                           [](char a, char b) { return lowerCase(a) == lowerCase(b); })) {
                if (found) {
                    return std::nullopt;
                }
                found = index;
            }
        }
        return found;
    }

    std::string refusal(std::string_view key, std::string_view text) const {
        MutexLock guard(choicesLock);
        return choiceRefusal(key, text, findChoiceList(key).choices);
    }

    ChoiceList &findChoiceList(std::string_view key) const EK_REQUIRES(choicesLock) {
        const auto found = choiceLists.find(key);
        if (found == choiceLists.end()) {
            throw std::out_of_range("RuntimeConfig.choice(\"" + std::string(key) + "\"): key is no list option.");
        }
        return found->second;
    }

    // The choice `text` stands for; without `fallback`, nothing for a text that stands for no choice (and no
    // warning about it).
    std::optional<Choice> lookUpChoice(std::string_view key, std::string_view text, const bool fallback) const {
        std::string warning;
        Choice chosen;
        {
            MutexLock guard(choicesLock);
            ChoiceList &list = findChoiceList(key);
            const auto listed = std::find(list.choices.begin(), list.choices.end(), text);
            if (listed != list.choices.end()) {
                list.warnedText.reset();
                return Choice{static_cast<size_t>(listed - list.choices.begin()), *listed};
            }
            // Named beside a fallback that is not the default, which a user would otherwise take it for; a slip is the
            // choice meant, and its line names no default.
            std::string_view defaultChoice;
            // A slip that fits two choices (they differ only in case) stands for neither.
            if (const std::optional<size_t> slip = slipOf(text, list.choices)) {
                chosen = Choice{*slip, list.choices[*slip]};
                defaultChoice = chosen.text;
            } else if (fallback) {
                chosen = Choice{list.fallback, list.choices.at(list.fallback)};
                defaultChoice = list.choices.at(list.defaultChoice);
            } else {
                return std::nullopt;
            }
            if (list.warnedText == text) {
                return chosen;
            }
            list.warnedText = std::string(text);
            warning = choiceWarning(key, text, list.choices, chosen.text, defaultChoice);
        }
        // Logged with no lock held: the log writes into the tree.
        if (choiceLog) {
            choiceLog->write(logLevel::WARNING, warning);
        } else {
            Log(logLevel::WARNING, "{:s}", warning);
        }
        return chosen;
    }

    mutable SharedMutex lock;
    // Options are added, never erased; the values inside them change under the lock too.
    std::unordered_map<std::string, ConfigOption, KeyHash, std::equal_to<>> configOptions EK_GUARDED_BY(lock);
    Config::Node node;
    // Numbers the refreshes in the order they start.
    std::atomic<uint64_t> refreshCounter{0};
    // Innermost: nothing else is taken while it is held.
    mutable Mutex choicesLock;
    // By option key; an add() with the same key replaces the list.
    mutable std::unordered_map<std::string, ChoiceList, KeyHash, std::equal_to<>>
        choiceLists EK_GUARDED_BY(choicesLock);
    std::optional<SharedLog> choiceLog;
};

} // namespace ek
