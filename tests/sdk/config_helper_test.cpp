// Text forms of attribute types, values, flags and ranges, in their string and flat forms.

#include "helper.hpp"

#include "ek-sdk/config_helper.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Compares the conversions between configuration values and their texts with tables of literal
// cases, so a new case is usually one more row. The C++ forms work on std::string and ek_value,
// the flat forms on C strings and unions; many rows go through both to show that they agree. Text
// that a flat call hands over is held in a CText, which releases it even when an expectation
// fails. Errors are compared by exception type and exact text through expectThrowWithText, so a
// reworded message breaks these tests.
template <typename Exception, typename Function>
void expectThrowWithText(Function &&function, const std::string &text) {
    // An exception that is not an Exception or derived from it is not caught here; it leaves the
    // helper and fails the calling test.
    try {
        function();
        // Reached only when the function returned normally; without this line a call that no
        // longer throws would pass unnoticed.
        ADD_FAILURE() << "expected an exception with text '" << text << "'";
    } catch (const Exception &e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// The flat texts have to be released with std::free; the default deleter of unique_ptr would call
// delete on them, which is undefined for memory that did not come from new.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

} // namespace

// Each type goes to its name and back in both forms, so a name changed on one side only shows up
// here.
TEST(ConfigHelperTypes, NamesConvertBothWays) {
    const std::vector<std::pair<ekConfigAttributeType, std::string>> names{
        {EK_CONFIG_BOOL, "bool"},   {EK_CONFIG_INT, "int"},       {EK_CONFIG_LONG, "long"},
        {EK_CONFIG_FLOAT, "float"}, {EK_CONFIG_DOUBLE, "double"}, {EK_CONFIG_STRING, "string"}};
    for (const auto &[type, name] : names) {
        EXPECT_EQ(ekConfigHelperCppTypeToStringConverter(type), name);
        EXPECT_EQ(ekConfigHelperCppStringToTypeConverter(name), type);
        // EXPECT_STREQ compares characters, whereas the EXPECT_EQ at the end of this loop compares
        // the two returned pointers, which match only when no new text is made per call.
        EXPECT_STREQ(ekConfigHelperTypeToStringConverter(type), name.c_str());
        EXPECT_EQ(ekConfigHelperStringToTypeConverter(name.c_str()), type);
        // The flat form hands out the library's own text, never a fresh copy.
        EXPECT_EQ(ekConfigHelperTypeToStringConverter(type), ekConfigHelperTypeToStringConverter(type));
    }

    // Names are matched whole and with their case: a capital, a blank on either side or a longer
    // word such as "strings" is not a type. An unknown name does not throw, unlike an invalid type
    // in the other direction, so a caller has to compare the result with EK_CONFIG_UNKNOWN.
    for (const char *notAName : {"Bool", "INT", " int", "int ", "", "strings", "unknown"}) {
        EXPECT_EQ(ekConfigHelperCppStringToTypeConverter(notAName), EK_CONFIG_UNKNOWN) << notAName;
        EXPECT_EQ(ekConfigHelperStringToTypeConverter(notAName), EK_CONFIG_UNKNOWN) << notAName;
    }
}

// These numbers are none of the six named types; the casts are needed because the functions take
// the enumeration.
TEST(ConfigHelperTypes, InvalidTypeHasNoName) {
    for (int type : {-8, -1, 6, 7}) {
        const auto invalid = static_cast<ekConfigAttributeType>(type);
        expectThrowWithText<std::runtime_error>([&] { ekConfigHelperCppTypeToStringConverter(invalid); },
                                                "ekConfigHelperCppTypeToStringConverter(): invalid type given.");
        // The expected text names the C++ function although the flat one is called, so both forms
        // report an invalid type with the same message.
        expectThrowWithText<std::runtime_error>([&] { ekConfigHelperTypeToStringConverter(invalid); },
                                                "ekConfigHelperCppTypeToStringConverter(): invalid type given.");
    }
}

TEST(ConfigHelperValues, ValueTexts) {
    const std::vector<std::pair<ek_value, std::string>> cases{
        {ek_value(true), "true"},
        {ek_value(false), "false"},
        {ek_value(int32_t{-5}), "-5"},
        {ek_value(std::numeric_limits<int32_t>::min()), "-2147483648"},
        {ek_value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {ek_value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {ek_value(0.5F), "0.5"},
        {ek_value(0.1F), "0.1"},
        {ek_value(-0.0F), "-0"},
        // Six significant digits would not read back as the same number.
        {ek_value(1234567.0F), "1234567"},
        {ek_value(1234567.5F), "1234567.5"},
        {ek_value(0.001), "0.001"},
        {ek_value(1e-5), "1e-05"},
        {ek_value(100000.0), "100000"},
        {ek_value(1000000.0), "1e+06"},
        {ek_value(0.1 + 0.2), "0.30000000000000004"},
        {ek_value(std::numeric_limits<double>::infinity()), "inf"},
        {ek_value(std::string(" any text|with \"marks\" ")), " any text|with \"marks\" "},
        {ek_value(std::string()), ""},
    };
    for (const auto &[value, text] : cases) {
        EXPECT_EQ(ekConfigHelperCppValueToStringConverter(value), text);
    }
    // Comparing texts works for NaN, where comparing the numbers would fail, since NaN is unequal
    // to itself.
    EXPECT_EQ(ekConfigHelperCppValueToStringConverter(ek_value(std::numeric_limits<float>::quiet_NaN())), "nan");
}

// Saved configurations must load back unchanged: every finite number survives text and back.
TEST(ConfigHelperValues, FloatingPointRoundTripIsExact) {
    // The fixed seed makes the sequence repeatable, so a number that fails once fails again in the
    // next run.
    std::mt19937_64 random(20240611);
    int checked = 0;
    // One pass adds 0, 1 or 2 to the count, so the loop ends at 20000 or 20001. Draws that are not
    // finite do not count.
    while (checked < 20000) {
        const auto bits = random();
        // Random bit patterns, unlike numbers drawn evenly from a range, reach very small, very
        // large and subnormal values of both signs. The float takes the low 32 bits of the draw
        // that the double uses whole.
        const float f = std::bit_cast<float>(static_cast<uint32_t>(bits));
        const double d = std::bit_cast<double>(bits);
        // NaN would fail the equality below even after a correct conversion. The check drops about
        // one float pattern in 256 and one double pattern in 2048, those whose exponent bits are
        // all set.
        if (std::isfinite(f)) {
            const ek_value back =
                ekConfigHelperCppStringToValueConverter(EK_CONFIG_FLOAT, ekConfigHelperCppValueToStringConverter(f));
            // ASSERT ends the test at the first mismatch; EXPECT could print thousands of them.
            ASSERT_EQ(back.get<float>(), f) << ekConfigHelperCppValueToStringConverter(f);
            checked++;
        }
        if (std::isfinite(d)) {
            const ek_value back =
                ekConfigHelperCppStringToValueConverter(EK_CONFIG_DOUBLE, ekConfigHelperCppValueToStringConverter(d));
            ASSERT_EQ(back.get<double>(), d) << ekConfigHelperCppValueToStringConverter(d);
            checked++;
        }
    }
}

// Reading follows the manner of std::stol and its relatives: leading blanks and a plus sign are
// accepted, and reading stops at the first character that does not fit, dropping the rest. The
// base is ten, so "010" is 10 and "0x10" is the 0 before the x. A BOOL is true for the exact text
// "true"; the other texts tried give false without an error. Range texts follow other rules, see
// RangeTextsRead.
TEST(ConfigHelperValues, TextsRead) {
    const std::vector<std::tuple<ekConfigAttributeType, std::string, ek_value>> cases{
        {EK_CONFIG_BOOL, "true", ek_value(true)},
        {EK_CONFIG_BOOL, "True", ek_value(false)},
        {EK_CONFIG_BOOL, "1", ek_value(false)},
        {EK_CONFIG_BOOL, "yes", ek_value(false)},
        {EK_CONFIG_BOOL, "true ", ek_value(false)},
        {EK_CONFIG_BOOL, "", ek_value(false)},
        {EK_CONFIG_INT, "12abc", ek_value(int32_t{12})},
        {EK_CONFIG_INT, " 7", ek_value(int32_t{7})},
        {EK_CONFIG_INT, "+7", ek_value(int32_t{7})},
        {EK_CONFIG_INT, "010", ek_value(int32_t{10})},
        {EK_CONFIG_INT, "0x10", ek_value(int32_t{0})},
        {EK_CONFIG_INT, "2147483647", ek_value(std::numeric_limits<int32_t>::max())},
        {EK_CONFIG_INT, "-2147483648", ek_value(std::numeric_limits<int32_t>::min())},
        {EK_CONFIG_LONG, "2147483648", ek_value(int64_t{2147483648})},
        {EK_CONFIG_LONG, "-9223372036854775808", ek_value(std::numeric_limits<int64_t>::min())},
        {EK_CONFIG_FLOAT, "0.1", ek_value(0.1F)},
        {EK_CONFIG_FLOAT, "1.5e3xyz", ek_value(1500.0F)},
        {EK_CONFIG_DOUBLE, "1e-05", ek_value(1e-5)},
        {EK_CONFIG_DOUBLE, " -2.5", ek_value(-2.5)},
        {EK_CONFIG_STRING, " kept as is ", ek_value(std::string(" kept as is "))},
    };
    for (const auto &[type, text, expected] : cases) {
        EXPECT_EQ(ekConfigHelperCppStringToValueConverter(type, text), expected) << text;
    }
}

// The expected texts are those of libstdc++, whose conversion functions put just their own name
// into what(). An INT reports "stol": where long has 64 bits, 2147483648 fits a long, so the limit
// of int32_t needs a check of its own, reported under the same text.
TEST(ConfigHelperValues, UnreadableNumbersThrow) {
    using Case = std::tuple<ekConfigAttributeType, std::string, bool, std::string>; // out of range?
    const std::vector<Case> cases{
        {EK_CONFIG_INT, "abc", false, "stol"},
        {EK_CONFIG_INT, "", false, "stol"},
        {EK_CONFIG_INT, "2147483648", true, "stol"},
        {EK_CONFIG_INT, "-2147483649", true, "stol"},
        {EK_CONFIG_INT, "99999999999999999999", true, "stol"},
        {EK_CONFIG_LONG, "x1", false, "stoll"},
        {EK_CONFIG_LONG, "9223372036854775808", true, "stoll"},
        {EK_CONFIG_FLOAT, "abc", false, "stof"},
        {EK_CONFIG_FLOAT, "1e39", true, "stof"},
        {EK_CONFIG_DOUBLE, "", false, "stod"},
        {EK_CONFIG_DOUBLE, "1e400", true, "stod"},
        {EK_CONFIG_DOUBLE, "1e-400", true, "stod"},
    };
    for (const auto &[type, text, outOfRange, what] : cases) {
        // Failures inside the helper point at the helper's lines, so the trace adds which text was
        // being read.
        SCOPED_TRACE(text);
        // out_of_range and invalid_argument do not derive from each other, so a case that throws
        // the other kind is not caught and fails. Too small counts as out of range too: 1e-400
        // lies below the smallest double above zero, about 4.9e-324.
        if (outOfRange) {
            expectThrowWithText<std::out_of_range>([&] { ekConfigHelperCppStringToValueConverter(type, text); }, what);
        } else {
            expectThrowWithText<std::invalid_argument>([&] { ekConfigHelperCppStringToValueConverter(type, text); },
                                                       what);
        }
    }

    // An invalid type is a runtime_error, not one of the two kinds above, so a caller can tell a
    // wrong type from an unreadable text.
    expectThrowWithText<std::runtime_error>(
        [] { ekConfigHelperCppStringToValueConverter(static_cast<ekConfigAttributeType>(6), "1"); },
        "ekConfigHelperCppStringToValueConverter(): invalid type given.");
}

// One reading, two modes: exactly, a text is taken only when the whole of it is one value of the type; leniently,
// what the file reading takes, and whether it saw that the text was not exactly one value.
TEST(ConfigHelperValues, ExactAndLenientReadingsOfOneText) {
    using Fault = ekValueTextFault;
    // The fault and the exact flag are separate because one does not follow from the other: " 5"
    // has no fault leniently and is still refused exactly.
    struct Case {
        ekConfigAttributeType type;
        std::string text;
        std::optional<ek_value> lenient; // nothing: refused
        Fault fault;                     // of the lenient reading
        bool exact;                      // taken exactly (then as the lenient value)
    };
    // Text after a number keeps the number and reports EXTRA_TEXT: "1e3" as INT is 1. A number too
    // large for its type has no value, and that outranks trailing text, so "2147483648abc" is
    // BEYOND_TYPE. An unreadable number has no value either, whereas an unreadable BOOL is false
    // with NOT_A_VALUE. The text with a NUL in it is built from single characters because a string
    // made from a literal would end at the NUL; the reader has to see all three characters to
    // report EXTRA_TEXT.
    const std::vector<Case> cases{
        {EK_CONFIG_BOOL, "true", ek_value(true), Fault::NONE, true},
        {EK_CONFIG_BOOL, "false", ek_value(false), Fault::NONE, true},
        {EK_CONFIG_BOOL, "yes", ek_value(false), Fault::NOT_A_VALUE, false},
        {EK_CONFIG_BOOL, "TRUE", ek_value(false), Fault::NOT_A_VALUE, false},
        {EK_CONFIG_BOOL, " true", ek_value(false), Fault::NOT_A_VALUE, false},
        {EK_CONFIG_BOOL, "", ek_value(false), Fault::NOT_A_VALUE, false},
        {EK_CONFIG_INT, "007", ek_value(int32_t{7}), Fault::NONE, true},
        {EK_CONFIG_INT, "+2147483647", ek_value(std::numeric_limits<int32_t>::max()), Fault::NONE, true},
        {EK_CONFIG_INT, "-2147483648", ek_value(std::numeric_limits<int32_t>::min()), Fault::NONE, true},
        {EK_CONFIG_INT, " 5", ek_value(int32_t{5}), Fault::NONE, false},
        {EK_CONFIG_INT, "5 \r\n", ek_value(int32_t{5}), Fault::NONE, false},
        {EK_CONFIG_INT, "12abc", ek_value(int32_t{12}), Fault::EXTRA_TEXT, false},
        {EK_CONFIG_INT, "1e3", ek_value(int32_t{1}), Fault::EXTRA_TEXT, false},
        {EK_CONFIG_INT, "1.5", ek_value(int32_t{1}), Fault::EXTRA_TEXT, false},
        {EK_CONFIG_INT, "0x10", ek_value(int32_t{0}), Fault::EXTRA_TEXT, false},
        {EK_CONFIG_INT, std::string{'4', '\0', '2'}, ek_value(int32_t{4}), Fault::EXTRA_TEXT, false},
        {EK_CONFIG_INT, "2147483648", std::nullopt, Fault::BEYOND_TYPE, false},
        {EK_CONFIG_INT, "-99999999999999999999", std::nullopt, Fault::BEYOND_TYPE, false},
        {EK_CONFIG_INT, "2147483648abc", std::nullopt, Fault::BEYOND_TYPE, false},
        {EK_CONFIG_INT, "abc", std::nullopt, Fault::NOT_A_VALUE, false},
        {EK_CONFIG_INT, "-", std::nullopt, Fault::NOT_A_VALUE, false},
        {EK_CONFIG_INT, " ", std::nullopt, Fault::NOT_A_VALUE, false},
        {EK_CONFIG_LONG, "-9223372036854775808", ek_value(std::numeric_limits<int64_t>::min()), Fault::NONE, true},
        {EK_CONFIG_LONG, "9223372036854775808", std::nullopt, Fault::BEYOND_TYPE, false},
        {EK_CONFIG_LONG, "5x", ek_value(int64_t{5}), Fault::EXTRA_TEXT, false},
        {EK_CONFIG_FLOAT, "0.5", ek_value(0.5F), Fault::NONE, true},
        {EK_CONFIG_FLOAT, "1e-40", ek_value(std::strtof("1e-40", nullptr)), Fault::NONE, true},
        {EK_CONFIG_FLOAT, "1,5", ek_value(1.0F), Fault::EXTRA_TEXT, false},
        {EK_CONFIG_FLOAT, "1e39", std::nullopt, Fault::BEYOND_TYPE, false},
        {EK_CONFIG_FLOAT, "1e-50", std::nullopt, Fault::CLOSE_TO_ZERO, false},
        {EK_CONFIG_FLOAT, "\t1", ek_value(1.0F), Fault::NONE, false},
        {EK_CONFIG_DOUBLE, "0x1p3", ek_value(8.0), Fault::NONE, true},
        {EK_CONFIG_DOUBLE, "2.5.1", ek_value(2.5), Fault::EXTRA_TEXT, false},
        {EK_CONFIG_DOUBLE, "1e400", std::nullopt, Fault::BEYOND_TYPE, false},
        {EK_CONFIG_DOUBLE, "1e-400", std::nullopt, Fault::CLOSE_TO_ZERO, false},
        {EK_CONFIG_DOUBLE, "", std::nullopt, Fault::NOT_A_VALUE, false},
        {EK_CONFIG_STRING, " any text ", ek_value(std::string(" any text ")), Fault::NONE, true},
        {EK_CONFIG_STRING, "", ek_value(std::string()), Fault::NONE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << ekConfigHelperCppTypeToStringConverter(c.type) << " '" << c.text << "'");
        // For a FLOAT, 1e-40 is subnormal but still has a value, so it is taken; 1e-50 lies below
        // the smallest float above zero, about 1.4e-45, and is refused as CLOSE_TO_ZERO rather
        // than turned into 0.
        const ekValueTextReading lenient = ekConfigHelperCppReadValueText(c.type, c.text, ekValueTextMode::LENIENT);
        EXPECT_EQ(lenient.value, c.lenient);
        EXPECT_EQ(lenient.fault, c.fault);

        const ekValueTextReading exact = ekConfigHelperCppReadValueText(c.type, c.text, ekValueTextMode::EXACT);
        // A refused exact reading carries no value, even where the lenient one does: "12abc" is 12
        // leniently and nothing here.
        EXPECT_EQ(exact.value, c.exact ? c.lenient : std::nullopt);
        // Only the presence of a fault is compared, as the row names the lenient one. For " 5"
        // that is NONE, while the exact reading must report some fault.
        EXPECT_EQ(exact.fault == Fault::NONE, c.exact);
    }
}

// Texts cross the flat interface as copies: the caller frees the text made from a value and also
// the stringValue of a STRING that was read, while a text passed in stays the caller's own.
TEST(ConfigHelperValues, FlatFormsCopyTexts) {
    union ekConfigAttributeValue value {};
    value.intValue = -42;
    // The temporary CText lives until the comparison is finished, so the text is still valid while
    // it is read and is freed right after.
    EXPECT_STREQ(CText(ekConfigHelperValueToStringConverter(EK_CONFIG_INT, value)).get(), "-42");
    value.floatValue = 1234567.5F;
    EXPECT_STREQ(CText(ekConfigHelperValueToStringConverter(EK_CONFIG_FLOAT, value)).get(), "1234567.5");
    char text[] = "some text";
    value.stringValue = text;
    CText copy(ekConfigHelperValueToStringConverter(EK_CONFIG_STRING, value));
    EXPECT_STREQ(copy.get(), "some text");
    // The address must differ because CText frees what it holds, and text is an array on the stack
    // that must not be passed to std::free.
    EXPECT_NE(copy.get(), text);

    const auto read = ekConfigHelperStringToValueConverter(EK_CONFIG_STRING, "read back");
    // The union has no destructor, so its text must be given to an owner by hand or it leaks.
    CText readCopy(read.stringValue);
    EXPECT_STREQ(readCopy.get(), "read back");
    // A missing STRING text is the empty text.
    CText empty(ekConfigHelperStringToValueConverter(EK_CONFIG_STRING, nullptr).stringValue);
    EXPECT_STREQ(empty.get(), "");

    // -2147483649 is one below the smallest int32_t, so only a reading through the 64-bit member
    // can return it.
    EXPECT_EQ(ekConfigHelperStringToValueConverter(EK_CONFIG_LONG, "-2147483649").longValue, -2147483649LL);
    EXPECT_EQ(ekConfigHelperStringToValueConverter(EK_CONFIG_DOUBLE, "0.25").doubleValue, 0.25);
    EXPECT_TRUE(ekConfigHelperStringToValueConverter(EK_CONFIG_BOOL, "true").boolValue);
    // The flat form throws as well, so a caller with text from outside needs a handler around it.
    EXPECT_THROW(ekConfigHelperStringToValueConverter(EK_CONFIG_INT, "2147483648"), std::out_of_range);

    // This message differs from the "invalid type given." of the name conversions; the exact text
    // tells which check refused the type.
    for (int type : {-1, 6}) {
        expectThrowWithText<std::runtime_error>(
            [&] { ekConfigHelperValueToStringConverter(static_cast<ekConfigAttributeType>(type), value); },
            "ekConfig: provided union value type does not match any valid type.");
    }
}

// Bit 0 is READ_ONLY, bit 1 NO_EXPORT and bit 2 IMPORTED. NORMAL stands in the first place when
// bit 0 is clear, so the text is not empty even for 0: 6 is 2 + 4 and gives
// "NORMAL|NO_EXPORT|IMPORTED". Higher bits are not written, so 8 looks like 0 and 9 like 1.
TEST(ConfigHelperFlags, FlagsConvertBothWays) {
    const std::vector<std::pair<int, std::string>> toText{{0, "NORMAL"},
                                                          {1, "READ_ONLY"},
                                                          {2, "NORMAL|NO_EXPORT"},
                                                          {3, "READ_ONLY|NO_EXPORT"},
                                                          {5, "READ_ONLY|IMPORTED"},
                                                          {6, "NORMAL|NO_EXPORT|IMPORTED"},
                                                          {7, "READ_ONLY|NO_EXPORT|IMPORTED"},
                                                          {8, "NORMAL"},
                                                          {9, "READ_ONLY"}};
    for (const auto &[flags, text] : toText) {
        EXPECT_EQ(ekConfigHelperCppFlagsToStringConverter(flags), text);
        EXPECT_STREQ(CText(ekConfigHelperFlagsToStringConverter(flags)).get(), text.c_str());
        // The mask drops what the text cannot carry: 9 is written as "READ_ONLY", which reads back
        // as 9 & 7 = 1.
        EXPECT_EQ(ekConfigHelperStringToFlagsConverter(text.c_str()), flags & 7) << text;
    }

    // The text is split at each '|' and a piece counts only when it matches whole: in "READ_ONLY
    // |IMPORTED" the blank spoils the first piece and 4 remains. Order and empty pieces do not
    // matter, unknown pieces are skipped without an error, and a repeated READ_ONLY still gives 1,
    // so bits are joined rather than added.
    const std::vector<std::pair<std::string, int>> fromText{{"READ_ONLY|IMPORTED|NO_EXPORT", 7},
                                                            {"READ_ONLY||IMPORTED", 5},
                                                            {"|NO_EXPORT|", 2},
                                                            {"read_only", 0},
                                                            {"NORMAL", 0},
                                                            {"", 0},
                                                            {"READ_ONLY |IMPORTED", 4},
                                                            {"NORMAL|READ_ONLY|READ_ONLY", 1}};
    for (const auto &[text, flags] : fromText) {
        EXPECT_EQ(ekConfigHelperCppStringToFlagsConverter(text), flags) << text;
        EXPECT_EQ(ekConfigHelperStringToFlagsConverter(text.c_str()), flags) << text;
    }
}

namespace {

// Fills the intValue members, which hold the bounds of an INT and the length limits of a STRING,
// so one helper serves both types.
struct ekConfigAttributeRanges intRanges(int32_t min, int32_t max) {
    struct ekConfigAttributeRanges r {};
    r.min.intValue = min;
    r.max.intValue = max;
    return r;
}

} // namespace

TEST(ConfigHelperRanges, RangeTexts) {
    struct ekConfigAttributeRanges r {};

    // The bounds are in the wrong order and the first needs more than 32 bits; the LONG text below
    // shows both written as they are, with no check that min is not above max.
    r.min.longValue = 12345678901;
    r.max.longValue = -1;
    // BOOL and the unknown type ignore whatever the record holds.
    EXPECT_EQ(ekConfigHelperCppRangesToStringConverter(EK_CONFIG_BOOL, r), "0|1");
    EXPECT_EQ(ekConfigHelperCppRangesToStringConverter(EK_CONFIG_UNKNOWN, r), "0|1");
    EXPECT_EQ(ekConfigHelperCppRangesToStringConverter(EK_CONFIG_LONG, r), "12345678901|-1");
    // A number that is no type gives an empty text here, while the name and value conversions
    // throw for the same 6.
    EXPECT_EQ(ekConfigHelperCppRangesToStringConverter(static_cast<ekConfigAttributeType>(6), r), "");

    EXPECT_EQ(ekConfigHelperCppRangesToStringConverter(EK_CONFIG_INT, intRanges(-5, 2147483647)), "-5|2147483647");
    EXPECT_EQ(ekConfigHelperCppRangesToStringConverter(EK_CONFIG_STRING, intRanges(0, 4096)), "0|4096");

    // The record is reused, so both bounds must be set through the member of the next type before
    // it is converted. Bounds follow the digit rules of the value texts: 1234567.5 keeps its eight
    // digits and 1000000.0 becomes "1e+06".
    r.min.floatValue = 0.0F;
    r.max.floatValue = 1234567.5F;
    EXPECT_EQ(ekConfigHelperCppRangesToStringConverter(EK_CONFIG_FLOAT, r), "0|1234567.5");
    r.min.doubleValue = -1e-5;
    r.max.doubleValue = 1000000.0;
    EXPECT_EQ(ekConfigHelperCppRangesToStringConverter(EK_CONFIG_DOUBLE, r), "-1e-05|1e+06");
    EXPECT_STREQ(CText(ekConfigHelperRangesToStringConverter(EK_CONFIG_DOUBLE, r)).get(), "-1e-05|1e+06");
}

TEST(ConfigHelperRanges, RangeTextsRead) {
    // The bounds are int32_t because the types in these rows are read through intValue; LONG,
    // FLOAT and DOUBLE follow one by one below.
    struct Case {
        ekConfigAttributeType type;
        std::string text;
        int32_t min;
        int32_t max;
    };
    // A prefix decides the base here, unlike in the value texts: "0x10" is 16 and "010" is octal
    // 8, where TextsRead expects 0 and 10. Reading goes from left to right and keeps what it has:
    // "-3|x" leaves -3 and 0. In "99999999999|5" the first bound does not fit, so the 5 is not
    // reached and both stay 0. BOOL and the unknown type give 0 and 1 whatever the text.
    const std::vector<Case> intCases{
        {EK_CONFIG_INT, "0x10|010", 16, 8},
        {EK_CONFIG_INT, "5|3", 5, 3}, // no check of the order
        {EK_CONFIG_INT, " -7| +9", -7, 9},
        {EK_CONFIG_STRING, "1|32", 1, 32},
        {EK_CONFIG_INT, "7", 7, 0},    // members not supplied stay zero
        {EK_CONFIG_INT, "7 |9", 7, 0}, // the separator must follow the number directly
        {EK_CONFIG_INT, "-3|x", -3, 0},
        {EK_CONFIG_INT, "", 0, 0},
        {EK_CONFIG_INT, "-2147483648|2147483647", std::numeric_limits<int32_t>::min(),
         std::numeric_limits<int32_t>::max()},
        // A bound that does not fit is not stored cut off; the reading ends there.
        {EK_CONFIG_INT, "1|4294967296", 1, 0},
        {EK_CONFIG_STRING, "99999999999|5", 0, 0},
        {EK_CONFIG_BOOL, "5|9", 0, 1},
        {EK_CONFIG_UNKNOWN, "", 0, 1},
    };
    for (const auto &c : intCases) {
        SCOPED_TRACE(c.text);
        const auto r = ekConfigHelperCppStringToRangesConverter(c.type, c.text);
        EXPECT_EQ(r.min.intValue, c.min);
        EXPECT_EQ(r.max.intValue, c.max);
        const auto flat = ekConfigHelperStringToRangesConverter(c.type, c.text.c_str());
        // Comparing the whole record also covers the bytes that intValue does not use, so both
        // forms must leave the same content there.
        EXPECT_EQ(std::memcmp(&flat, &r, sizeof(r)), 0);
    }

    // The hexadecimal bound equals 9223372036854775807, the largest int64_t. The next text goes
    // one higher, which does not fit, so its max stays 0 rather than being clamped.
    auto r = ekConfigHelperCppStringToRangesConverter(EK_CONFIG_LONG, "-9223372036854775808|0x7fffffffffffffff");
    EXPECT_EQ(r.min.longValue, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(r.max.longValue, std::numeric_limits<int64_t>::max());
    r = ekConfigHelperCppStringToRangesConverter(EK_CONFIG_LONG, "0|9223372036854775808");
    EXPECT_EQ(r.min.longValue, 0);
    EXPECT_EQ(r.max.longValue, 0);

    r = ekConfigHelperCppStringToRangesConverter(EK_CONFIG_FLOAT, "-0.5|1e3");
    EXPECT_EQ(r.min.floatValue, -0.5F);
    EXPECT_EQ(r.max.floatValue, 1000.0F);
    // A bound may be infinite; "inf" is also what the value conversion writes for infinity.
    r = ekConfigHelperCppStringToRangesConverter(EK_CONFIG_DOUBLE, "1e-300|inf");
    EXPECT_EQ(r.min.doubleValue, 1e-300);
    EXPECT_EQ(r.max.doubleValue, std::numeric_limits<double>::infinity());

    // Nothing is written for a type without ranges: all zero, not whatever was on the stack.
    const auto none = ekConfigHelperStringToRangesConverter(static_cast<ekConfigAttributeType>(6), "1|2");
    EXPECT_EQ(none.min.longValue, 0);
    EXPECT_EQ(none.max.longValue, 0);
}

// What the server sends as text, a client must read back as the same record.
TEST(ConfigHelperRanges, FlatRoundTrip) {
    std::vector<std::pair<ekConfigAttributeType, struct ekConfigAttributeRanges>> cases;
    struct ekConfigAttributeRanges r {};
    // The subtraction is the usual way to write the smallest int32_t: the literal 2147483648 gets
    // its type before the minus applies and does not fit an int.
    cases.emplace_back(EK_CONFIG_INT, intRanges(-2147483647 - 1, 2147483647));
    cases.emplace_back(EK_CONFIG_STRING, intRanges(0, 4096));
    r.min.longValue = std::numeric_limits<int64_t>::min();
    r.max.longValue = std::numeric_limits<int64_t>::max();
    cases.emplace_back(EK_CONFIG_LONG, r);
    // Every byte cleared, as the reader clears them: `= {}` need not clear a union's bytes past its first member, and
    // the record is compared whole.
    std::memset(&r, 0, sizeof(r));
    // For floating types numeric_limits::min() is the smallest positive normal number, so the
    // lowest value has to be written as -max().
    r.min.floatValue = -std::numeric_limits<float>::max();
    r.max.floatValue = 1234567.5F;
    cases.emplace_back(EK_CONFIG_FLOAT, r);
    std::memset(&r, 0, sizeof(r));
    // The largest double needs seventeen significant digits, so its bytes return only if the text
    // carries that many.
    r.min.doubleValue = 0.1;
    r.max.doubleValue = std::numeric_limits<double>::max();
    cases.emplace_back(EK_CONFIG_DOUBLE, r);

    for (const auto &[type, ranges] : cases) {
        CText text(ekConfigHelperRangesToStringConverter(type, ranges));
        const auto back = ekConfigHelperStringToRangesConverter(type, text.get());
        // Stricter than comparing bounds with ==, as it also tells 0 from -0 and sees stray bytes
        // in the union.
        EXPECT_EQ(std::memcmp(&back, &ranges, sizeof(ranges)), 0) << text.get();
    }
}
