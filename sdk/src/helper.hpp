#pragma once

// Text forms of attribute types, values, flags and ranges as the library uses them
// internally; the exported flat converters of ek-sdk/config_helper.h wrap these.

#include "ek-sdk/config_types.h"
#include "type_names.hpp"
#include "value.hpp"

#include <optional>
#include <string>

// Floating-point values are written so that reading the text back gives the same number.
std::string ekConfigHelperCppValueToStringConverter(const ek_value &value);

// How a value text is read. EXACT: the whole text must be one value of the type, as a client's text is taken (BOOL
// "true" or "false", a decimal number without blanks or other text around it). LENIENT: as configuration files are
// read: leading white space is skipped, a number ends where its characters end and the rest is ignored, and every
// BOOL text but "true" is false.
enum class ekValueTextMode { EXACT, LENIENT };

// What keeps a value text from being exactly one value of its type.
enum class ekValueTextFault {
    NONE,
    NOT_A_VALUE,   // no number at all; a BOOL text that is neither "true" nor "false"
    EXTRA_TEXT,    // other text after the number (read exactly: also white space before or after it)
    BEYOND_TYPE,   // a number larger in magnitude than the type holds
    CLOSE_TO_ZERO, // a floating-point number, not zero, closer to zero than the type holds
};

// The one reading of value texts. Without a value the text was refused; with a fault the value is what the lenient
// reading took from a text that is not exactly one (12 of "12abc", false of "yes"). STRING takes any text.
struct ekValueTextReading {
    std::optional<ek_value> value;
    ekValueTextFault fault = ekValueTextFault::NONE;
};

// Throws std::runtime_error for an invalid type.
ekValueTextReading ekConfigHelperCppReadValueText(enum ekConfigAttributeType type, const std::string &text,
                                                  ekValueTextMode mode);

// The lenient reading. Throws std::invalid_argument or std::out_of_range ("stol", "stoll", "stof", "stod") for
// numbers that cannot be read, std::runtime_error for an invalid type.
ek_value ekConfigHelperCppStringToValueConverter(enum ekConfigAttributeType type, const std::string &valueString);

// What an attribute of the type with these ranges takes, to complete "takes ...": "only 'true' or 'false'",
// "a whole number from 1 to 1000", "a number from 0 to 0.5", "a text of 1 to 64 bytes".
std::string ekConfigHelperCppValuesTakenText(enum ekConfigAttributeType type, const ek_ranges &ranges);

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
