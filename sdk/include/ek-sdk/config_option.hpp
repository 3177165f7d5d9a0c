#pragma once

// One declared module option: its typed declaration (default, range, flags, description and
// what user interfaces show it as), its cached value and an optional write rate limiter. The
// factories are the vocabulary of every module's initConfigOptions; an option becomes an
// attribute of the module's node when the option table adds it.

#include "ek-sdk/config.hpp"
#include "ek-sdk/rate_limiter.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ek {

// Owner of a type-erased record; the deleter knows the record's type.
using unique_ptr_void = std::unique_ptr<void, void (*)(const void *)>;

template <typename T>
unique_ptr_void make_unique_void(T *record) {
    return unique_ptr_void(record, [](const void *data) { delete static_cast<const T *>(data); });
}

// The declaration of an option by attribute type: numbers have a range and a unit.
template <Config::AttributeType T>
struct ConfigAttributes {
    Config::AttributeRanges<T> range;
    // Empty for none.
    std::string unit;
};

template <>
struct ConfigAttributes<Config::BOOL> {
    static constexpr int32_t PLAIN = 0;
    static constexpr int32_t BUTTON = 1;

    int32_t type = PLAIN;
    std::string buttonLabel;
};

template <>
struct ConfigAttributes<Config::STRING> {
    // Kinds of text.
    static constexpr int32_t PLAIN = 0;
    static constexpr int32_t LIST = 1;
    static constexpr int32_t FILE_CHOOSER = 2;
    // File chooser modes; any other mode is a directory chooser.
    static constexpr int32_t OPEN = 0;
    static constexpr int32_t SAVE = 1;
    static constexpr int32_t DIRECTORY = 2;

    // Text length.
    Config::AttributeRanges<Config::STRING> range;
    int32_t type = PLAIN;
    std::vector<std::string> listOptions;
    bool listAllowMultipleSelections = false;
    int32_t fileChooserType = OPEN;
    // Comma-separated, without dots; empty for any.
    std::string fileAllowedExtensions;
};

// The typed payload of an option.
template <Config::AttributeType T>
struct TypedConfigOption {
    using Value = typename Config::AttributeTypeGenerator<T>::type;

    std::string description;
    Value initValue;
    ConfigAttributes<T> attributes;
    Config::AttributeFlags flags = Config::NORMAL;
    // Module writes go through the read-only update, which may change READ_ONLY attributes.
    bool updateReadOnly = false;
    // What get returns.
    Value currentValue;
    // The value the attribute holds as far as this option knows: the last one written or read.
    // A rate-limited option compares with it, so a value held back for want of a token still
    // reaches the tree later, even when the module keeps setting that same value.
    Value treeValue;
};

class RuntimeConfig;

class ConfigOption {
public:
    // Largest length of a path option: the platform's path limit.
    static constexpr int32_t PATH_LENGTH_MAX = PATH_MAX;
    static constexpr int32_t STRING_LENGTH_MAX = std::numeric_limits<int32_t>::max();

    ConfigOption(ConfigOption &&) noexcept = default;
    ConfigOption &operator=(ConfigOption &&) noexcept = default;
    ConfigOption(const ConfigOption &) = delete;
    ConfigOption &operator=(const ConfigOption &) = delete;
    ~ConfigOption() = default;

    Config::AttributeType getType() const noexcept { return type; }

    // The node holding the attribute and the attribute's key there; empty until bound.
    Config::Node getNode() const noexcept { return node; }
    const std::string &getKey() const noexcept { return key; }

    // The payload, which must be of type T.
    template <Config::AttributeType T>
    TypedConfigOption<T> &getConfigOption() noexcept {
        return *static_cast<TypedConfigOption<T> *>(configOption.get());
    }

    template <Config::AttributeType T>
    const TypedConfigOption<T> &getConfigOption() const noexcept {
        return *static_cast<const TypedConfigOption<T> *>(configOption.get());
    }

    // At most `capacity` tree writes in a burst, refilled at `tokensPerMillisecond`; replaces any
    // limiter the option had. Called on a factory's result before it is added.
    void setRateLimit(float tokensPerMillisecond, float capacity,
                      RateLimiter::Clock clock = &RateLimiter::steadyNanoseconds) {
        rateLimiter = std::make_unique<RateLimiter>(tokensPerMillisecond, capacity, clock);
    }

    bool hasRateLimit() const noexcept { return rateLimiter != nullptr; }

    // Whether this is a list option (listOption).
    bool isList() const noexcept {
        return type == Config::STRING &&
               getConfigOption<Config::STRING>().attributes.type == ConfigAttributes<Config::STRING>::LIST;
    }

    // The choice that a list option's text outside its choices stands for (RuntimeConfig::choiceIndex), where the
    // module gives such a text another meaning than its default; the warning about such a text then names the default
    // beside the choice used. Called on a factory's result before it is added. Throws std::invalid_argument for an
    // option that is no list, and std::out_of_range "List config option fallback choice not in list of choices.".
    void setFallbackChoice(const std::string &choice) {
        if (!isList()) {
            throw std::invalid_argument("Only a list config option has a fallback choice.");
        }
        const std::vector<std::string> &choices = getConfigOption<Config::STRING>().attributes.listOptions;
        const auto found = std::find(choices.begin(), choices.end(), choice);
        if (found == choices.end()) {
            throw std::out_of_range("List config option fallback choice not in list of choices.");
        }
        fallbackChoice = static_cast<size_t>(found - choices.begin());
    }

    // The position of a list option's fallback choice: the one set, else its default.
    size_t fallbackChoiceIndex() const { return fallbackChoice ? *fallbackChoice : defaultChoiceIndex(); }

    // The position of a list option's default among its choices.
    size_t defaultChoiceIndex() const {
        const TypedConfigOption<Config::STRING> &list = getConfigOption<Config::STRING>();
        const std::vector<std::string> &choices = list.attributes.listOptions;
        const auto found = std::find(choices.begin(), choices.end(), list.initValue);
        return (found == choices.end()) ? 0 : static_cast<size_t>(found - choices.begin());
    }

    // Binds the option to `moduleNode`, or to the node that a key's part up to its last '/'
    // names relative to it (created when missing), and creates the attribute with its modifiers.
    // An attribute that exists with the same type keeps its value when that fits the range.
    // Throws std::out_of_range "Invalid relative node path." before creating anything.
    void createAttribute(Config::Node moduleNode, const std::string &optionKey) {
        const size_t slash = optionKey.rfind('/');
        if (slash == std::string::npos) {
            node = moduleNode;
            key = optionKey;
        } else {
            const Config::Node optionNode = moduleNode.getRelativeNode(optionKey.substr(0, slash + 1));
            node = optionNode;
            key = optionKey.substr(slash + 1);
        }

        switch (type) {
        case Config::BOOL:
            createTypedAttribute<Config::BOOL>();
            break;
        case Config::INT:
            createTypedAttribute<Config::INT>();
            break;
        case Config::LONG:
            createTypedAttribute<Config::LONG>();
            break;
        case Config::FLOAT:
            createTypedAttribute<Config::FLOAT>();
            break;
        case Config::DOUBLE:
            createTypedAttribute<Config::DOUBLE>();
            break;
        case Config::STRING:
            createTypedAttribute<Config::STRING>();
            break;
        }
    }

    // The general factory; every other one is this with a fixed declaration.
    template <Config::AttributeType T>
    static ConfigOption
    getOption(const std::string &description, const typename Config::AttributeTypeGenerator<T>::type &defaultValue,
              const ConfigAttributes<T> &attributes, Config::AttributeFlags flags, bool updateReadOnly = false) {
        auto payload = std::make_unique<TypedConfigOption<T>>(TypedConfigOption<T>{
            description, defaultValue, attributes, flags, updateReadOnly, defaultValue, defaultValue});
        return ConfigOption(T, make_unique_void(payload.release()));
    }

    // Read-only options are statuses the module publishes: not exported, written through the
    // read-only update.
    static ConfigOption boolOption(const std::string &description, bool defaultValue = false, bool readOnly = false) {
        return getOption<Config::BOOL>(description, defaultValue, {},
                                       readOnly ? (Config::READ_ONLY | Config::NO_EXPORT) : Config::NORMAL, readOnly);
    }

    // Pressing the button only sets the attribute to true; setting it back is the module's task.
    static ConfigOption buttonOption(const std::string &description, const std::string &buttonLabel) {
        return getOption<Config::BOOL>(description, false, {ConfigAttributes<Config::BOOL>::BUTTON, buttonLabel},
                                       Config::NORMAL);
    }

    static ConfigOption intOption(const std::string &description, int32_t defaultValue, int32_t minValue,
                                  int32_t maxValue) {
        return getOption<Config::INT>(description, defaultValue, {{minValue, maxValue}, {}}, Config::NORMAL);
    }

    static ConfigOption longOption(const std::string &description, int64_t defaultValue, int64_t minValue,
                                   int64_t maxValue) {
        return getOption<Config::LONG>(description, defaultValue, {{minValue, maxValue}, {}}, Config::NORMAL);
    }

    static ConfigOption floatOption(const std::string &description, float defaultValue, float minValue,
                                    float maxValue) {
        return getOption<Config::FLOAT>(description, defaultValue, {{minValue, maxValue}, {}}, Config::NORMAL);
    }

    static ConfigOption doubleOption(const std::string &description, double defaultValue, double minValue,
                                     double maxValue) {
        return getOption<Config::DOUBLE>(description, defaultValue, {{minValue, maxValue}, {}}, Config::NORMAL);
    }

    static ConfigOption stringOption(const std::string &description, const std::string &defaultValue) {
        return stringOption(description, defaultValue, 0, STRING_LENGTH_MAX);
    }

    static ConfigOption stringOption(const std::string &description, const std::string &defaultValue, int32_t minLength,
                                     int32_t maxLength) {
        ConfigAttributes<Config::STRING> attributes;
        attributes.range = {minLength, maxLength};
        return getOption<Config::STRING>(description, defaultValue, attributes, Config::NORMAL);
    }

    // The default is compared as one whole choice, also when several may be selected. Throws
    // std::out_of_range "List config option default choice not in list of choices.".
    static ConfigOption listOption(const std::string &description, const std::string &defaultChoice,
                                   const std::vector<std::string> &choices, bool allowMultipleSelections = false) {
        if (std::find(choices.begin(), choices.end(), defaultChoice) == choices.end()) {
            throw std::out_of_range("List config option default choice not in list of choices.");
        }
        return makeListOption(description, defaultChoice, choices, allowMultipleSelections);
    }

    // Throws std::out_of_range for an index past the choices.
    static ConfigOption listOption(const std::string &description, size_t defaultChoiceIndex,
                                   const std::vector<std::string> &choices, bool allowMultipleSelections = false) {
        return makeListOption(description, choices.at(defaultChoiceIndex), choices, allowMultipleSelections);
    }

    // Extensions: comma-separated, without dots ("aedat4"); empty for any file.
    static ConfigOption fileOpenOption(const std::string &description, const std::string &allowedExtensions = "") {
        return fileOpenOption(description, "", allowedExtensions);
    }

    static ConfigOption fileOpenOption(const std::string &description, const std::string &defaultFile,
                                       const std::string &allowedExtensions) {
        return makePathOption(description, defaultFile, ConfigAttributes<Config::STRING>::OPEN, allowedExtensions);
    }

    static ConfigOption fileSaveOption(const std::string &description, const std::string &allowedExtensions = "") {
        return fileSaveOption(description, "", allowedExtensions);
    }

    static ConfigOption fileSaveOption(const std::string &description, const std::string &defaultFile,
                                       const std::string &allowedExtensions) {
        return makePathOption(description, defaultFile, ConfigAttributes<Config::STRING>::SAVE, allowedExtensions);
    }

    static ConfigOption directoryOption(const std::string &description, const std::string &defaultDirectory = "") {
        return makePathOption(description, defaultDirectory, ConfigAttributes<Config::STRING>::DIRECTORY, "");
    }

    // A counter the module publishes: read-only for clients, not exported, and written into the
    // tree about once per second at most unless the write is forced.
    static ConfigOption statisticOption(const std::string &description) {
        ConfigOption option = getOption<Config::LONG>(description, 0, {{0, std::numeric_limits<int64_t>::max()}, {}},
                                                      Config::READ_ONLY | Config::NO_EXPORT, true);
        option.setRateLimit(0.001F, 1.0F);
        return option;
    }

private:
    friend class RuntimeConfig;

    ConfigOption(Config::AttributeType optionType, unique_ptr_void payload) noexcept
        : configOption(std::move(payload)), type(optionType) {}

    static ConfigOption makeListOption(const std::string &description, const std::string &defaultChoice,
                                       const std::vector<std::string> &choices, bool allowMultipleSelections) {
        ConfigAttributes<Config::STRING> attributes;
        attributes.range = {0, STRING_LENGTH_MAX};
        attributes.type = ConfigAttributes<Config::STRING>::LIST;
        attributes.listOptions = choices;
        attributes.listAllowMultipleSelections = allowMultipleSelections;
        return getOption<Config::STRING>(description, defaultChoice, attributes, Config::NORMAL);
    }

    static ConfigOption makePathOption(const std::string &description, const std::string &defaultPath, int32_t mode,
                                       const std::string &allowedExtensions) {
        ConfigAttributes<Config::STRING> attributes;
        attributes.range = {0, PATH_LENGTH_MAX};
        attributes.type = ConfigAttributes<Config::STRING>::FILE_CHOOSER;
        attributes.fileChooserType = mode;
        attributes.fileAllowedExtensions = allowedExtensions;
        return getOption<Config::STRING>(description, defaultPath, attributes, Config::NORMAL);
    }

    static std::string joinChoices(const std::vector<std::string> &choices) {
        std::string text;
        for (const std::string &choice : choices) {
            if (!text.empty()) {
                text += ',';
            }
            text += choice;
        }
        return text;
    }

    // The tree keeps the first text of a hint when it is declared again; a module's declaration
    // is meant to hold whatever its attributes had before (an older version's choices, a saved
    // configuration), so the hint is rewritten when it differs.
    static void syncHint(const Config::Node &hintNode, const std::string &hiddenKey, const std::string &text,
                         bool readOnly) {
        if (hintNode.get<Config::STRING>(hiddenKey) == text) {
            return;
        }
        if (readOnly) {
            hintNode.updateReadOnly<Config::STRING>(hiddenKey, text);
        } else {
            hintNode.put<Config::STRING>(hiddenKey, text);
        }
    }

    template <Config::AttributeType T>
    void createTypedAttribute() const {
        const TypedConfigOption<T> &option = getConfigOption<T>();
        if constexpr (T == Config::BOOL) {
            node.create<T>(key, option.initValue, {0, 1}, option.flags, option.description);
            if (option.attributes.type == ConfigAttributes<T>::BUTTON) {
                node.attributeModifierButton(key, option.attributes.buttonLabel);
                syncHint(node, "_" + key + "Button", option.attributes.buttonLabel, true);
            }
        } else if constexpr (T == Config::STRING) {
            const ConfigAttributes<T> &attributes = option.attributes;
            node.create<T>(key, option.initValue, attributes.range, option.flags, option.description);
            if (attributes.type == ConfigAttributes<T>::LIST) {
                const std::string choices = joinChoices(attributes.listOptions);
                node.attributeModifierListOptions(key, choices, attributes.listAllowMultipleSelections);
                syncHint(node,
                         "_" + key + (attributes.listAllowMultipleSelections ? "ListOptionsMulti" : "ListOptions"),
                         choices, true);
            } else if (attributes.type == ConfigAttributes<T>::FILE_CHOOSER) {
                std::string chooser = (attributes.fileChooserType == ConfigAttributes<T>::OPEN)   ? "OPEN"
                                      : (attributes.fileChooserType == ConfigAttributes<T>::SAVE) ? "SAVE"
                                                                                                  : "DIRECTORY";
                if (!attributes.fileAllowedExtensions.empty()) {
                    chooser += ':';
                    chooser += attributes.fileAllowedExtensions;
                }
                node.attributeModifierFileChooser(key, chooser);
                syncHint(node, "_" + key + "FileChooser", chooser, true);
            }
        } else {
            node.create<T>(key, option.initValue, option.attributes.range, option.flags, option.description);
            if (!option.attributes.unit.empty()) {
                node.attributeModifierUnit(key, option.attributes.unit);
                syncHint(node, "_" + key + "Unit", option.attributes.unit, true);
            }
        }
    }

    unique_ptr_void configOption;
    Config::AttributeType type;
    Config::Node node;
    std::string key;
    std::unique_ptr<RateLimiter> rateLimiter;
    // A list option's choice for texts outside its choices; none: its default.
    std::optional<size_t> fallbackChoice;
    // Kept by RuntimeConfig: the refresh whose value the cache holds, and a count of the table's own changes of the
    // option (set, a replacing add), so that refreshes running side by side leave the latest value.
    uint64_t refreshStamp = 0;
    uint64_t tableChanges = 0;
};

} // namespace ek
