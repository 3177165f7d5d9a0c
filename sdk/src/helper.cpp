/*
 * Turns attribute values, flags and ranges into text and reads them back, so that what is written
 * reads back as the same number. Value texts go through one classifying reader, which returns a
 * value, a fault or both; the plain converter runs it leniently and throws only when no value came
 * back. Range texts take a separate path whose readers store nothing on failure, so the zeros set
 * beforehand stand for what the text lacks. Numbers are parsed with the C conversions, which
 * report overflow through errno; the functions that test it clear it just before the call.
 */
#include "helper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace {

// The unnamed second parameter only selects the overload. A float has to be read at float
// precision: "0.1" read as a double differs from 0.1f, and the comparison in floatingToString
// would fail.
float readBack(const std::string &text, float) {
    return std::strtof(text.c_str(), nullptr);
}

double readBack(const std::string &text, double) {
    return std::strtod(text.c_str(), nullptr);
}

// "{:g}" reads best but keeps only six significant digits; a saved and reloaded configuration must
// hold the same numbers, so fall back to the shortest text that reads back exactly.
template <typename F>
std::string floatingToString(F value) {
    // For 0.1234567 this gives "0.123457", which reads back as another number, so the shortest
    // exact form "0.1234567" is returned instead. 0.5 stays "0.5".
    std::string text = fmt::format("{:g}", value);
    // NaN equals nothing, itself included, so it is let through before the comparison.
    if (std::isnan(value) || readBack(text, value) == value) {
        return text;
    }
    return fmt::format("{}", value);
}

// The integer readings of a range text follow the "%i" conversion (sign, then decimal, octal with a
// leading 0 or hexadecimal with 0x), but a number that does not fit the member ends the reading
// instead of being stored truncated.
struct Int32Reader {
    // Base 0 gives the "%i" rules: "010" is 8 and "0x10" is 16. `out` is written only on success,
    // which readRangePair relies on to leave a bound untouched.
    static bool read(const char *text, char **end, int32_t &out) {
        errno = 0;
        const long value = std::strtol(text, end, 0);
        // Where long has 64 bits, 3000000000 raises no ERANGE, so the 32-bit limits are compared
        // as well.
        if (*end == text || errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
            value > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        out = static_cast<int32_t>(value);
        return true;
    }
};

struct Int64Reader {
    static bool read(const char *text, char **end, int64_t &out) {
        errno = 0;
        const long long value = std::strtoll(text, end, 0);
        if (*end == text || errno == ERANGE) {
            return false;
        }
        out = static_cast<int64_t>(value);
        return true;
    }
};

// Floating-point bounds keep what "%g" would store, infinities and subnormals included.
struct FloatReader {
    // errno is not looked at: "1e999" stores infinity and a tiny number stores whatever strtof
    // gives. Only a text with no number at its start fails.
    static bool read(const char *text, char **end, float &out) {
        const float value = std::strtof(text, end);
        if (*end == text) {
            return false;
        }
        out = value;
        return true;
    }
};

struct DoubleReader {
    static bool read(const char *text, char **end, double &out) {
        const double value = std::strtod(text, end);
        if (*end == text) {
            return false;
        }
        out = value;
        return true;
    }
};

// Reads "<min>|<max>" as sscanf with "<conv>|<conv>" would; members not read are left untouched.
template <typename Reader, typename T>
void readRangePair(const std::string &text, T &min, T &max) {
    // "5|9" gives 5 and 9. "5", "5 |9" and "5|x" set only the minimum, because the separator must
    // follow the first number directly and the second must be readable. Text after the second
    // number is ignored.
    const char *pos = text.c_str();
    char *end = nullptr;

    if (!Reader::read(pos, &end, min)) {
        return;
    }
    if (*end != '|') {
        return;
    }
    // Stepping past `end` stays inside the text, since the character there was just found to be
    // '|' and not the terminator.
    pos = end + 1;
    Reader::read(pos, &end, max);
}

} // namespace

std::string ekConfigHelperCppValueToStringConverter(const ek_value &value) {
    switch (value.getType()) {
    case EK_CONFIG_BOOL:
        return fmt::format("{}", value.get<bool>());
    case EK_CONFIG_INT:
        return fmt::format("{:d}", value.get<int32_t>());
    case EK_CONFIG_LONG:
        return fmt::format("{:d}", value.get<int64_t>());
    case EK_CONFIG_FLOAT:
        return floatingToString(value.get<float>());
    case EK_CONFIG_DOUBLE:
        return floatingToString(value.get<double>());
    case EK_CONFIG_STRING:
        return value.get<std::string>();
    default:
        throw std::runtime_error("ekConfigHelperCppValueToStringConverter(): value has invalid type.");
    }
}

namespace {

// White space as strtol and strtod skip it in the C locale.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What follows the number, once leading white space (which the lenient reading skips) is judged.
ekValueTextFault restFault(const std::string &text, const char *end, ekValueTextMode mode) {
    // The end is taken from the string's size, not from its terminator, so a NUL inside the text
    // followed by more characters counts as extra text in both modes.
    const char *const textEnd = text.data() + text.size();
    if (mode == ekValueTextMode::EXACT) {
        // strtoll and strtod skip leading white space silently, so the first character is checked
        // here: " 12" and "12 " are both refused in EXACT mode and both clean in LENIENT mode.
        // front() needs a non-empty text, which holds because callers come here only after a
        // number was read.
        return (end == textEnd && !isBlank(text.front())) ? ekValueTextFault::NONE : ekValueTextFault::EXTRA_TEXT;
    }
    return std::all_of(static_cast<const char *>(end), textEnd, isBlank) ? ekValueTextFault::NONE
                                                                         : ekValueTextFault::EXTRA_TEXT;
}

// A number followed by other text is taken by the lenient reading only.
ekValueTextReading numberReading(ek_value value, ekValueTextFault fault, ekValueTextMode mode) {
    // "12abc" gives 12 together with EXTRA_TEXT when lenient, so the caller can use the value and
    // still report the text; in EXACT mode it gives the fault alone.
    if (fault == ekValueTextFault::NONE ||
        (fault == ekValueTextFault::EXTRA_TEXT && mode == ekValueTextMode::LENIENT)) {
        return {std::move(value), fault};
    }
    return {std::nullopt, fault};
}

// Base 10, as strtol reads it; a number the type cannot hold is never truncated.
template <typename T>
ekValueTextReading readInteger(const std::string &text, ekValueTextMode mode) {
    // Unlike range texts, a leading 0 or 0x has no special meaning: "010" is 10, and "0x10" is 0
    // followed by extra text.
    const char *const begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    const long long number = std::strtoll(begin, &end, 10);
    if (end == begin) {
        return {std::nullopt, ekValueTextFault::NOT_A_VALUE};
    }
    // The reading is done in long long for both types, so 5000000000 parses well but is
    // BEYOND_TYPE for an int32_t. This comes before the check of the rest: "5000000000abc" is
    // reported as too large, not as extra text.
    if (errno == ERANGE || number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
        return {std::nullopt, ekValueTextFault::BEYOND_TYPE};
    }
    return numberReading(ek_value(static_cast<T>(number)), restFault(text, end, mode), mode);
}

// As strtof and strtod read it, except that subnormal numbers are kept: the writer produces them for tiny values,
// and a saved configuration must read back identically.
template <typename T>
ekValueTextReading readFloating(const std::string &text, ekValueTextMode mode) {
    const char *const begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    // Both branches share the type double, so a float result is widened and narrowed back without
    // loss. Using strtof for floats rounds the text once, directly to float.
    const T number = std::is_same_v<T, float> ? std::strtof(begin, &end) : std::strtod(begin, &end);
    if (end == begin) {
        return {std::nullopt, ekValueTextFault::NOT_A_VALUE};
    }
    // Infinity counts as overflow only along with ERANGE: "1e999" is refused, while a written
    // "inf" is a value.
    if (errno == ERANGE && std::isinf(number)) {
        return {std::nullopt, ekValueTextFault::BEYOND_TYPE};
    }
    // ERANGE may also be set for a subnormal result, which is kept because it is not zero.
    // "1e-400" as a double collapses to zero and is refused; a plain "0" sets no ERANGE and
    // passes.
    if (errno == ERANGE && number == T{0}) {
        return {std::nullopt, ekValueTextFault::CLOSE_TO_ZERO};
    }
    return numberReading(ek_value(number), restFault(text, end, mode), mode);
}

ekValueTextReading readBool(const std::string &text, ekValueTextMode mode) {
    if (text == "true") {
        return {ek_value(true), ekValueTextFault::NONE};
    }
    if (text == "false") {
        return {ek_value(false), ekValueTextFault::NONE};
    }
    // The lenient reading gives both a value and a fault: anything but the exact words, "TRUE" or
    // "1" for instance, becomes false and is still marked NOT_A_VALUE.
    if (mode == ekValueTextMode::LENIENT) {
        return {ek_value(false), ekValueTextFault::NOT_A_VALUE};
    }
    return {std::nullopt, ekValueTextFault::NOT_A_VALUE};
}

// Floating bounds use the same writer as values, so a reported limit has the same spelling as a
// saved one.
std::string boundText(const ek_range_bound &bound) {
    return std::visit(
        [](auto value) -> std::string {
            if constexpr (std::is_floating_point_v<decltype(value)>) {
                return floatingToString(value);
            } else {
                return fmt::format("{:d}", value);
            }
        },
        bound);
}

} // namespace

// A STRING is taken whole and never has a fault here; its length and encoding are not judged. A
// type outside BOOL to STRING throws.
ekValueTextReading ekConfigHelperCppReadValueText(enum ekConfigAttributeType type, const std::string &text,
                                                  ekValueTextMode mode) {
    switch (type) {
    case EK_CONFIG_BOOL:
        return readBool(text, mode);
    case EK_CONFIG_INT:
        return readInteger<int32_t>(text, mode);
    case EK_CONFIG_LONG:
        return readInteger<int64_t>(text, mode);
    case EK_CONFIG_FLOAT:
        return readFloating<float>(text, mode);
    case EK_CONFIG_DOUBLE:
        return readFloating<double>(text, mode);
    case EK_CONFIG_STRING:
        return {ek_value(text), ekValueTextFault::NONE};
    default:
        throw std::runtime_error("ekConfigHelperCppStringToValueConverter(): invalid type given.");
    }
}

ek_value ekConfigHelperCppStringToValueConverter(enum ekConfigAttributeType type, const std::string &valueString) {
    ekValueTextReading reading = ekConfigHelperCppReadValueText(type, valueString, ekValueTextMode::LENIENT);
    // The value decides, not the fault: "12abc" as INT returns 12 and an unknown BOOL word returns
    // false, without an exception. BOOL and STRING always have a value in this mode, so only
    // numeric types get past this point.
    if (reading.value) {
        return std::move(*reading.value);
    }
    // The names of the standard conversions whose errors these readings have always given.
    const char *const name = (type == EK_CONFIG_INT)     ? "stol"
                             : (type == EK_CONFIG_LONG)  ? "stoll"
                             : (type == EK_CONFIG_FLOAT) ? "stof"
                                                         : "stod";
    if (reading.fault == ekValueTextFault::NOT_A_VALUE) {
        throw std::invalid_argument(name);
    }
    // What remains is BEYOND_TYPE or CLOSE_TO_ZERO, so both "1e999" and "1e-400" as DOUBLE throw
    // out_of_range("stod").
    throw std::out_of_range(name);
}

// Gives the phrase that follows "takes" in a report, such as "a whole number from 1 to 1000". For
// a STRING the bounds are lengths in bytes, not characters. An unknown type gives an empty text.
std::string ekConfigHelperCppValuesTakenText(enum ekConfigAttributeType type, const ek_ranges &ranges) {
    switch (type) {
    case EK_CONFIG_BOOL:
        return "only 'true' or 'false'";
    case EK_CONFIG_INT:
    case EK_CONFIG_LONG:
        return fmt::format("a whole number from {:s} to {:s}", boundText(ranges.min), boundText(ranges.max));
    case EK_CONFIG_FLOAT:
    case EK_CONFIG_DOUBLE:
        return fmt::format("a number from {:s} to {:s}", boundText(ranges.min), boundText(ranges.max));
    case EK_CONFIG_STRING:
        if (ranges.min == ranges.max) {
            return fmt::format("a text of exactly {:s} bytes", boundText(ranges.max));
        }
        // Variants are equal only when they hold the same alternative, so the zero must be an
        // int32_t to match a STRING's minimum length.
        if (ranges.min == ek_range_bound{int32_t{0}}) {
            return fmt::format("a text of at most {:s} bytes", boundText(ranges.max));
        }
        return fmt::format("a text of {:s} to {:s} bytes", boundText(ranges.min), boundText(ranges.max));
    default:
        return std::string();
    }
}

std::string ekConfigHelperCppFlagsToStringConverter(int flags) {
    // The first word is READ_ONLY or NORMAL, so the text is never empty: NO_EXPORT alone gives
    // "NORMAL|NO_EXPORT". Bits other than the three tested leave no trace in the text.
    std::string text = (flags & EK_CONFIG_FLAGS_READ_ONLY) ? "READ_ONLY" : "NORMAL";
    if (flags & EK_CONFIG_FLAGS_NO_EXPORT) {
        text += "|NO_EXPORT";
    }
    if (flags & EK_CONFIG_FLAGS_IMPORTED) {
        text += "|IMPORTED";
    }
    return text;
}

// Words may come in any order and repeat, but must match exactly, without blanks or other case.
// "NORMAL", empty and unknown words add nothing, so an empty text gives the NORMAL flags.
int ekConfigHelperCppStringToFlagsConverter(const std::string &flagsString) {
    int flags = EK_CONFIG_FLAGS_NORMAL;

    std::string_view rest = flagsString;
    while (true) {
        const size_t sep = rest.find('|');
        // Without a further separator `sep` is npos and substr takes the whole rest, so the last
        // word is handled before the loop ends.
        const std::string_view word = rest.substr(0, sep);

        if (word == "READ_ONLY") {
            flags |= EK_CONFIG_FLAGS_READ_ONLY;
        } else if (word == "NO_EXPORT") {
            flags |= EK_CONFIG_FLAGS_NO_EXPORT;
        } else if (word == "IMPORTED") {
            flags |= EK_CONFIG_FLAGS_IMPORTED;
        }

        if (sep == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(sep + 1);
    }

    return flags;
}

std::string ekConfigHelperCppRangesToStringConverter(enum ekConfigAttributeType type,
                                                     const struct ekConfigAttributeRanges &ranges) {
    // The type selects which union member is read, and it must be the one the bounds were stored
    // in. STRING lengths are kept in the int member, and BOOL ignores the record.
    switch (type) {
    case EK_CONFIG_UNKNOWN:
    case EK_CONFIG_BOOL:
        return "0|1";
    case EK_CONFIG_INT:
    case EK_CONFIG_STRING:
        return fmt::format("{:d}|{:d}", ranges.min.intValue, ranges.max.intValue);
    case EK_CONFIG_LONG:
        return fmt::format("{:d}|{:d}", ranges.min.longValue, ranges.max.longValue);
    case EK_CONFIG_FLOAT:
        return fmt::format("{}|{}", floatingToString(ranges.min.floatValue), floatingToString(ranges.max.floatValue));
    case EK_CONFIG_DOUBLE:
        return fmt::format("{}|{}", floatingToString(ranges.min.doubleValue), floatingToString(ranges.max.doubleValue));
    default:
        return std::string();
    }
}

struct ekConfigAttributeRanges ekConfigHelperCppStringToRangesConverter(enum ekConfigAttributeType type,
                                                                        const std::string &rangesString) {
    // Whatever the text does not supply reads as zero, never as stack garbage.
    struct ekConfigAttributeRanges ranges;
    std::memset(&ranges, 0, sizeof(ranges));

    // The members filled here match those the range writer reads for the same type, so "-inf|inf"
    // or "1|1000" survives the trip through text. BOOL and UNKNOWN get 0 and 1 whatever the text
    // says; a type outside the list keeps all zeros.
    switch (type) {
    case EK_CONFIG_UNKNOWN:
    case EK_CONFIG_BOOL:
        ranges.min.intValue = 0;
        ranges.max.intValue = 1;
        break;
    case EK_CONFIG_INT:
    case EK_CONFIG_STRING:
        readRangePair<Int32Reader>(rangesString, ranges.min.intValue, ranges.max.intValue);
        break;
    case EK_CONFIG_LONG:
        readRangePair<Int64Reader>(rangesString, ranges.min.longValue, ranges.max.longValue);
        break;
    case EK_CONFIG_FLOAT:
        readRangePair<FloatReader>(rangesString, ranges.min.floatValue, ranges.max.floatValue);
        break;
    case EK_CONFIG_DOUBLE:
        readRangePair<DoubleReader>(rangesString, ranges.min.doubleValue, ranges.max.doubleValue);
        break;
    default:
        break;
    }

    return ranges;
}
