// The exported flat converters: NUL-terminated texts and the flat value and ranges records
// on top of the library's string forms.

#include "ek-sdk/config_helper.h"

#include "error.hpp"
#include "helper.hpp"
#include "node.hpp"

#include <cstring>
#include <string>

namespace {

// A fatal report does not return with the library's own callbacks; should an installed one
// return, the caller gets null.
char *duplicateOrReport(const std::string &text, const char *functionName) {
    char *copy = strdup(text.c_str());
    ekConfigMemoryCheck(copy, functionName);
    return copy;
}

// Null texts are taken as empty ones rather than crashing the caller's process.
const char *textOrEmpty(const char *text) {
    return (text != nullptr) ? text : "";
}

} // namespace

const char *ekConfigHelperTypeToStringConverter(enum ekConfigAttributeType type) {
    return ekConfigHelperCppTypeToStringConverter(type).c_str();
}

enum ekConfigAttributeType ekConfigHelperStringToTypeConverter(const char *typeString) {
    return ekConfigHelperCppStringToTypeConverter(textOrEmpty(typeString));
}

char *ekConfigHelperValueToStringConverter(enum ekConfigAttributeType type, union ekConfigAttributeValue value) {
    if (type == EK_CONFIG_STRING) {
        value.stringValue = const_cast<char *>(textOrEmpty(value.stringValue));
    }
    return duplicateOrReport(ekConfigHelperCppValueToStringConverter(ekConfigValueFromCUnion(type, value)),
                             "ekConfigHelperValueToStringConverter");
}

union ekConfigAttributeValue ekConfigHelperStringToValueConverter(enum ekConfigAttributeType type,
                                                                  const char *valueString) {
    // A STRING result is copied with malloc for the caller; toCUnion reports a failed copy.
    return ekConfigHelperCppStringToValueConverter(type, textOrEmpty(valueString)).toCUnion(true);
}

char *ekConfigHelperFlagsToStringConverter(int flags) {
    return duplicateOrReport(ekConfigHelperCppFlagsToStringConverter(flags), "ekConfigHelperFlagsToStringConverter");
}

int ekConfigHelperStringToFlagsConverter(const char *flagsString) {
    return ekConfigHelperCppStringToFlagsConverter(textOrEmpty(flagsString));
}

char *ekConfigHelperRangesToStringConverter(enum ekConfigAttributeType type, struct ekConfigAttributeRanges ranges) {
    return duplicateOrReport(ekConfigHelperCppRangesToStringConverter(type, ranges),
                             "ekConfigHelperRangesToStringConverter");
}

struct ekConfigAttributeRanges ekConfigHelperStringToRangesConverter(enum ekConfigAttributeType type,
                                                                     const char *rangesString) {
    return ekConfigHelperCppStringToRangesConverter(type, textOrEmpty(rangesString));
}
