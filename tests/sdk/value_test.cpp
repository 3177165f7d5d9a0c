/*
 * Checks how a typed value is tested against its bounds and how it is handed over as a C union.
 * The range cases sit in one table of value, bounds and expected answer, run by a single loop. The
 * union test is about ownership: a string is either lent from the value or copied for the caller
 * to free.
 */
#include "value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

struct RangeCase {
    const char *name;
    ek_value value;
    // Strings take int32_t bounds, which limit their length; numbers take bounds of their own
    // type.
    ek_ranges ranges;
    bool inside;
};

TEST(ValueTest, InRangeFollowsTheTypeOfTheValue) {
    const float nanF = std::numeric_limits<float>::quiet_NaN();
    const double nanD = std::numeric_limits<double>::quiet_NaN();

    // The bool row has a minimum of 5 above its maximum of 1 and still passes, so its bounds are
    // not looked at. NaN fails since it compares false with both bounds. "a\xC3\xA9" is two
    // characters but three bytes, one over its maximum of 2.
    const RangeCase cases[] = {
        {"bool never tested", ek_value(true), ek_ranges{int32_t{5}, int32_t{1}}, true},
        {"int at min", ek_value(int32_t{0}), ek_ranges{int32_t{0}, int32_t{10}}, true},
        {"int at max", ek_value(int32_t{10}), ek_ranges{int32_t{0}, int32_t{10}}, true},
        {"int above", ek_value(int32_t{11}), ek_ranges{int32_t{0}, int32_t{10}}, false},
        {"int below", ek_value(int32_t{-1}), ek_ranges{int32_t{0}, int32_t{10}}, false},
        {"long extremes", ek_value(std::numeric_limits<int64_t>::min()),
         ek_ranges{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}, true},
        {"long above", ek_value(int64_t{1} << 40), ek_ranges{int64_t{0}, int64_t{1} << 39}, false},
        {"float inside", ek_value(0.5F), ek_ranges{0.0F, 1.0F}, true},
        {"float NaN", ek_value(nanF), ek_ranges{-1.0F, 1.0F}, false},
        {"double NaN", ek_value(nanD), ek_ranges{-1.0, 1.0}, false},
        {"double infinity", ek_value(std::numeric_limits<double>::infinity()),
         ek_ranges{0.0, std::numeric_limits<double>::max()}, false},
        {"string 3 of 0..3", ek_value(std::string("abc")), ek_ranges{int32_t{0}, int32_t{3}}, true},
        {"string 4 of 0..3", ek_value(std::string("abcd")), ek_ranges{int32_t{0}, int32_t{3}}, false},
        {"string counts bytes", ek_value(std::string("a\xC3\xA9")), ek_ranges{int32_t{0}, int32_t{2}}, false},
        {"string empty of 1..", ek_value(std::string()), ek_ranges{int32_t{1}, int32_t{5}}, false},
        // Negative bounds are sign-extended and compared unsigned: nothing fits above them.
        {"string negative min", ek_value(std::string("x")), ek_ranges{int32_t{-1}, int32_t{5}}, false},
        // Bounds of another alternative than the value's never count as in range.
        {"int with long bounds", ek_value(int32_t{1}), ek_ranges{int64_t{0}, int64_t{5}}, false},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(c.value.inRange(c.ranges), c.inside) << c.name;
    }
}

TEST(ValueTest, ToCUnionCopiesStringsOnlyWhenAsked) {
    const ek_value text(std::string("hello"));

    // The union points into the string held by text, so it is valid only while text lives
    // unchanged and must not be freed.
    const auto shared = text.toCUnion(false);
    EXPECT_EQ(shared.stringValue, text.get<std::string>().c_str());

    const auto copied = text.toCUnion(true);
    ASSERT_NE(copied.stringValue, nullptr);
    // Equal text at another address proves a real copy, which the caller releases with free().
    EXPECT_NE(copied.stringValue, text.get<std::string>().c_str());
    EXPECT_STREQ(copied.stringValue, "hello");
    std::free(copied.stringValue);

    // Numbers and bools are stored in the union itself, so there is nothing to free.
    EXPECT_EQ(ek_value(int64_t{-7}).toCUnion(false).longValue, -7);
    EXPECT_EQ(ek_value(2.5).toCUnion(false).doubleValue, 2.5);
    EXPECT_TRUE(ek_value(true).toCUnion(false).boolValue);
}

} // namespace
