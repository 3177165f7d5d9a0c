#include "attribute_text.hpp"

#include "ek-sdk/config_xml.h"
#include "error.hpp"
#include "names.hpp"
#include "node.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

namespace {

template <typename T>
ek_ranges fullRanges() {
    return ek_ranges{std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max()};
}

// The whole range of the type: what a placeholder accepts until its owner declares it.
ek_ranges placeholderRanges(enum ekConfigAttributeType type) {
    switch (type) {
    case EK_CONFIG_INT:
        return fullRanges<int32_t>();
    case EK_CONFIG_LONG:
        return fullRanges<int64_t>();
    case EK_CONFIG_FLOAT:
        return fullRanges<float>();
    case EK_CONFIG_DOUBLE:
        return fullRanges<double>();
    case EK_CONFIG_STRING:
        return ek_ranges{int32_t{0}, std::numeric_limits<int32_t>::max()};
    default:
        return ek_ranges{int32_t{0}, int32_t{0}};
    }
}

} // namespace

std::string ekConfigQuotedText(std::string_view text) {
    constexpr size_t SHOWN = 64;
    if (text.size() <= SHOWN) {
        return fmt::format("'{:s}'", text);
    }
    size_t keep = SHOWN;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    return fmt::format("'{:s}...' ({:d} bytes)", text.substr(0, keep), text.size());
}

namespace {

std::string shown(const ek_value &value) {
    const std::string text = ekConfigHelperCppValueToStringConverter(value);
    return value.holds<std::string>() ? ekConfigQuotedText(text) : text;
}

std::string takesProblem(const ek_config_node &node, std::string_view key, enum ekConfigAttributeType type,
                         const ek_ranges &ranges, const std::string &text, ekValueTextFault fault) {
    const std::string &typeName = ekConfigHelperCppTypeToStringConverter(type);
    std::string problem = fmt::format("attribute '{:s}' of '{:s}' ({:s}) takes {:s}, not ", key, node.path, typeName,
                                      ekConfigHelperCppValuesTakenText(type, ranges));
    if (const size_t nul = text.find('\0'); nul != std::string::npos) {
        problem += fmt::format("a text of {:d} bytes holding a NUL character (byte {:d})", text.size(), nul + 1);
        return problem;
    }
    if (type == EK_CONFIG_STRING && !utf8_validate(text)) {
        // Neither bytes that are not UTF-8 nor control characters are repeated into a log line or a reply; a
        // control character in an otherwise good text is named by its code, as a user finds it in a table.
        if (const std::optional<Utf8Control> control = utf8_refused_control(text)) {
            problem += fmt::format("a text of {:d} bytes with the control character U+{:04X} at byte {:d}", text.size(),
                                   control->code, control->offset);
        } else {
            problem += fmt::format("a text of {:d} bytes that is not valid UTF-8", text.size());
        }
        return problem;
    }
    problem += ekConfigQuotedText(text);
    if (fault == ekValueTextFault::CLOSE_TO_ZERO) {
        problem += fmt::format(" (closer to 0 than a {:s} holds)", typeName);
    }
    return problem;
}

// "attribute 'k' of '/n/' has type int, not string ('http')".
std::string typeProblem(const ek_config_node &node, std::string_view key, enum ekConfigAttributeType attributeType,
                        enum ekConfigAttributeType givenType, std::string_view text) {
    return fmt::format("attribute '{:s}' of '{:s}' has type {:s}, not {:s} ({:s})", key, node.path,
                       ekConfigHelperCppTypeToStringConverter(attributeType),
                       ekConfigHelperCppTypeToStringConverter(givenType), ekConfigQuotedText(text));
}

// Why a write of the import's placeholder `stored` is refused: its owner's declarations passed it by (as the import
// said), or nothing has declared it yet.
std::string undeclaredProblem(const ek_config_node &node, std::string_view key, const ek_node_attribute &stored) {
    const std::string undeclared =
        stored.unclaimedTold
            ? ekConfigNoOptionText(node, key)
            : fmt::format(
                  "attribute '{:s}' of '{:s}' holds a value of a configuration import that nothing has declared "
                  "yet",
                  key, node.path);
    return undeclared + ekConfigMeantOptionText(node, key);
}

ekAttributeTextWrite refused(int error, std::string problem = {}, std::string outcome = {}) {
    ekAttributeTextWrite result;
    result.error = error;
    result.problem = std::move(problem);
    result.outcome = std::move(outcome);
    return result;
}

} // namespace

ekAttributeTextWrite ekConfigNodeWriteValueText(ek_config_node *node, std::string_view key,
                                                enum ekConfigAttributeType type, const std::string &text,
                                                bool overrideReadOnly, ekValueTextMode mode, ekImportSerial placedBy) {
    if (type < EK_CONFIG_BOOL || type > EK_CONFIG_STRING) {
        return refused(EINVAL);
    }

    std::lock_guard lock(node->attributeLock);

    if (node->isDead()) {
        return refused(ENOENT);
    }

    const auto it = node->attributes.find(key);
    const ek_node_attribute *stored = (it != node->attributes.end()) ? &it->second : nullptr;
    // What a refusal leaves. A refused write changes nothing and tells no listener, so the record is still there.
    auto notTaken = [&] { return (stored != nullptr) ? "kept " + shown(stored->value) : std::string("not created"); };

    // Re-typing a declared attribute is a programming error for the tree; as text from outside it is bad input.
    if (stored != nullptr && stored->value.getType() != type && (stored->flags & EK_CONFIG_FLAGS_IMPORTED) == 0) {
        return refused(EINVAL, typeProblem(*node, key, stored->value.getType(), type, text), notTaken());
    }
    const bool sameType = stored != nullptr && stored->value.getType() == type;
    // Not an option made read-only but a value an import placed that nothing has declared, which is why it takes no
    // write, whatever the text.
    if (sameType && !overrideReadOnly && stored->placedBy != MADE_BY_SYSTEM &&
        (stored->flags & EK_CONFIG_FLAGS_READ_ONLY) != 0) {
        return refused(EPERM, undeclaredProblem(*node, key, *stored), notTaken());
    }
    const ek_ranges ranges = sameType ? stored->ranges : placeholderRanges(type);
    auto problem = [&](ekValueTextFault fault) { return takesProblem(*node, key, type, ranges, text, fault); };

    // Every reader of a value (the flat interface, listeners, the XML writer's callers) takes it as a C text, which
    // would end at a NUL: such a text is refused whatever the type, from a file as from a client.
    if (text.find('\0') != std::string::npos) {
        return refused(EILSEQ, problem(ekValueTextFault::NONE), notTaken());
    }

    const ekValueTextReading reading = ekConfigHelperCppReadValueText(type, text, mode);
    if (!reading.value) {
        return refused(EINVAL, problem(reading.fault), notTaken());
    }
    const ek_value &value = *reading.value;
    // The tree treats invalid UTF-8 as a programming error; here the text comes from outside.
    if (value.holds<std::string>() && !utf8_validate(value.get<std::string>())) {
        return refused(EINVAL, problem(reading.fault), notTaken());
    }

    if (sameType) {
        const bool readOnly = (stored->flags & EK_CONFIG_FLAGS_READ_ONLY) != 0;
        if (!node->putAttribute(key, value, overrideReadOnly && readOnly)) {
            const int error = errno;
            return (error == ERANGE) ? refused(error, problem(reading.fault), notTaken()) : refused(error);
        }
    } else {
        // Outside input creates no attribute that the tree's own creation would refuse.
        if (!ekIsValidKey(key) && !ekIsValidModifierKey(key)) {
            return refused(EINVAL);
        }
        // A placeholder must hold its own default: NaN and infinities fit no range.
        if (!value.inRange(ranges)) {
            return refused(ERANGE, problem(reading.fault), notTaken());
        }
        node->createAttributeInternal(key, value, ranges, EK_CONFIG_FLAGS_READ_ONLY | EK_CONFIG_FLAGS_IMPORTED,
                                      "XML loaded value.", placedBy);
        if (!node->attributeExists(key, type)) {
            return refused(errno);
        }
    }

    ekAttributeTextWrite result;
    result.written = true;
    if (reading.fault != ekValueTextFault::NONE) {
        result.problem = problem(reading.fault);
        result.outcome = "took " + shown(value);
    }
    return result;
}

std::string ekConfigImportedValueNotKept(const ek_config_node &node, std::string_view key, const ek_value &imported,
                                         const ek_value &declaredDefault, const ek_ranges &ranges) {
    const enum ekConfigAttributeType type = declaredDefault.getType();
    const std::string text = ekConfigHelperCppValueToStringConverter(imported);
    const std::string problem = (imported.getType() == type)
                                    ? takesProblem(node, key, type, ranges, text, ekValueTextFault::NONE)
                                    : typeProblem(node, key, type, imported.getType(), text);
    return fmt::format("{:s}; took the default {:s}", problem, shown(declaredDefault));
}

extern "C" {

EK_SDK_EXPORT bool ekConfigNodeSizedTextToAttribute(ekConfigNode node, const char *key, const char *type,
                                                    const char *value, size_t valueSize, bool overrideReadOnly,
                                                    enum ekConfigValueTextReading reading, char **problem) {
    if (problem != nullptr) {
        *problem = nullptr;
    }
    const enum ekConfigAttributeType attributeType = ekConfigHelperCppStringToTypeConverter(type);
    if (attributeType == EK_CONFIG_UNKNOWN || (value == nullptr && attributeType != EK_CONFIG_STRING)) {
        errno = EINVAL;
        return false;
    }

    const ekAttributeTextWrite result = ekConfigNodeWriteValueText(
        node, key, attributeType, (value != nullptr) ? std::string(value, valueSize) : std::string(), overrideReadOnly,
        (reading == EK_CONFIG_TEXT_EXACT) ? ekValueTextMode::EXACT : ekValueTextMode::LENIENT, CLIENT_IMPORT);

    if (problem != nullptr && !result.problem.empty()) {
        *problem = strdup(result.problem.c_str());
        ekConfigMemoryCheck(*problem, "ekConfigNodeTextToAttribute");
    }
    if (!result.written) {
        errno = result.error;
    }
    return result.written;
}

EK_SDK_EXPORT bool ekConfigNodeTextToAttribute(ekConfigNode node, const char *key, const char *type, const char *value,
                                               bool overrideReadOnly, enum ekConfigValueTextReading reading,
                                               char **problem) {
    return ekConfigNodeSizedTextToAttribute(node, key, type, value, (value != nullptr) ? std::strlen(value) : 0,
                                            overrideReadOnly, reading, problem);
}

EK_SDK_EXPORT bool ekConfigNodeStringToAttributeConverter(ekConfigNode node, const char *key, const char *type,
                                                          const char *value, bool overrideReadOnly) {
    return ekConfigNodeTextToAttribute(node, key, type, value, overrideReadOnly, EK_CONFIG_TEXT_LENIENT, nullptr);
}

} // extern "C"
