#pragma once

// Text forms of attribute types, values, flags and ranges as the library uses them
// internally; the exported flat converters of ek-sdk/config_helper.h wrap these.

#include "ek-sdk/config_types.h"
#include "type_names.hpp"
#include "value.hpp"

#include <string>

// Floating-point values are written so that reading the text back gives the same number.
std::string ekConfigHelperCppValueToStringConverter(const ek_value &value);

// Throws std::invalid_argument or std::out_of_range ("stol", "stoll", "stof", "stod") for
// numbers that cannot be read, std::runtime_error for an invalid type.
ek_value ekConfigHelperCppStringToValueConverter(enum ekConfigAttributeType type, const std::string &valueString);

// "READ_ONLY" or "NORMAL", then "|NO_EXPORT" and "|IMPORTED" as set; other bits ignored.
std::string ekConfigHelperCppFlagsToStringConverter(int flags);

// Words other than READ_ONLY, NO_EXPORT and IMPORTED are ignored.
int ekConfigHelperCppStringToFlagsConverter(const std::string &flagsString);

// "min|max" of the flat ranges record, read by the member that belongs to the type; BOOL and
// EK_CONFIG_UNKNOWN always give "0|1", any other type the empty text.
std::string ekConfigHelperCppRangesToStringConverter(enum ekConfigAttributeType type,
                                                     const struct ekConfigAttributeRanges &ranges);

// Members the text does not supply (and every member for a type outside -1..5) stay zero.
struct ekConfigAttributeRanges ekConfigHelperCppStringToRangesConverter(enum ekConfigAttributeType type,
                                                                        const std::string &rangesString);
