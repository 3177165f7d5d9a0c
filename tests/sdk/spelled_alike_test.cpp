// The one measure of "did you mean": the same letters and digits in the same order, but for letter case and the
// separators '-', '_' and '.'.

#include "ek-sdk/spelled_alike.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>

namespace {

TEST(SpelledAlikeTest, SameButForCaseAndSeparators) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool alike;
    };
    const Case cases[] = {
        {"accumulationTime", "accumulationtime", true},
        {"accumulationTime", "ACCUMULATION_TIME", true},
        {"accumulationTime", "accumulation-time", true},
        {"add_module", "add-module", true},
        {"add_module", "addmodule", true},
        {"add_module", "Add.Module", true},
        {"add_module", "_add__module_", true},
        {"x", "x", true},
        {"", "", true},
        {"", "-_.", true},
        // Another letter, one more or one less, another order, another separator than those three: another name.
        {"accumulationTime", "accumulationTme", false},
        {"accumulationTime", "accumulationTimes", false},
        {"get", "set", false},
        {"get", "gte", false},
        {"add_module", "add module", false},
        {"add_module", "add/module", false},
        {"a1", "a2", false},
        {"", "a", false},
        {"a", "", false},
        // Only ASCII letters have a case here: bytes of other characters compare as they are.
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", false},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ek::spelledAlike(c.a, c.b), c.alike) << "'" << c.a << "' '" << c.b << "'";
        EXPECT_EQ(ek::spelledAlike(c.b, c.a), c.alike) << "'" << c.b << "' '" << c.a << "'";
    }
}

TEST(SpelledAlikeTest, MeantNameIsTheFirstOtherNameSpelledAlike) {
    constexpr std::array<std::string_view, 4> names{"get", "add_module", "addModule", "put"};
    EXPECT_EQ(ek::meantName("add-module", names), std::optional<std::string_view>("add_module"));
    EXPECT_EQ(ek::meantName("ADDMODULE", names), std::optional<std::string_view>("add_module"));
    EXPECT_EQ(ek::meantName("addModule", names), std::optional<std::string_view>("add_module"));
    EXPECT_EQ(ek::meantName("get", names), std::nullopt) << "a name is not meant for itself";
    EXPECT_EQ(ek::meantName("gets", names), std::nullopt);
}

} // namespace
