// The helpers for paths in messages, for prefixes of file names that modules write, and for the "~" of path options.

#include "scoped_home.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/file_name_prefix.hpp"
#include "ek-processing/home_directory.hpp"
#include "ek-sdk/quoted_path.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <stdexcept>
#include <string>

namespace {

TEST(QuotedPath, QuotesAndEscapesWithAmpersand) {
    // Both the quote and the ampersand get an ampersand in front: a"b&c becomes a&"b&&c between
    // the outer quotes. Escaping the ampersand too keeps the result unambiguous.
    EXPECT_EQ(ek::quotedPath("a\"b&c"), "\"a&\"b&&c\"");
    EXPECT_EQ(ek::quotedPath("/tmp/with space/x.png"), "\"/tmp/with space/x.png\"");
    EXPECT_EQ(ek::quotedPath(""), "\"\"");
}

// A slash is refused at any position, but dots only when they are the whole prefix: "..." and
// ".hidden" pass, "." and ".." do not.
TEST(CheckFileNamePrefix, RefusesWhatLeavesTheDirectory) {
    // The NUL case gives its length of 3, since a string built from the bare literal would end
    // after "a".
    const struct {
        std::string prefix;
        bool accepted;
    } cases[] = {
        {"ekSave", true},     {"", true},           {"a.b", true},       {"...", true},
        {".hidden", true},    {"../escape", false}, {"sub/name", false}, {"/absolute", false},
        {"trailing/", false}, {".", false},         {"..", false},       {std::string("a\0b", 3), false},
    };
    for (const auto &[prefix, accepted] : cases) {
        if (accepted) {
            EXPECT_NO_THROW(ek::checkFileNamePrefix(prefix)) << prefix;
            continue;
        }
        try {
            ek::checkFileNamePrefix(prefix);
            // Doesn't end the test, so the remaining prefixes are still tried.
            ADD_FAILURE() << "accepted " << prefix;
        } catch (const std::invalid_argument &error) {
            // The message ends at a NUL in the prefix.
            if (prefix.find('\0') == std::string::npos) {
                EXPECT_EQ(std::string(error.what()),
                          "Invalid prefix '" + prefix +
                              "': it starts the file name and must not contain '/' or be '.' or '..'.");
            }
        }
    }
}

TEST(ExpandHomeDirectory, OnlyALeadingTildeOfTheUserIsTheHome) {
    // Declared before the scoped home and so destroyed after it: the directory outlives the object
    // that uses its path.
    const ek::test::TemporaryDirectory scratch("ek-home");
    const ek::test::ScopedHome scopedHome(scratch.path());
    const std::string home = scratch.path().string();
    const std::string other = "only '~' and '~/' (the home directory) are understood; write the path out in full.";
    // The tilde is replaced as text and the rest is kept unnormalised: "~//recs/../x.csv" keeps
    // its double slash and "..". A refusal names the part before the first slash, with the escape
    // character spelled "\x1B" so that a terminal doesn't act on it.
    const struct {
        std::string text;
        std::expected<std::string, std::string> expanded;
    } cases[] = {
        {"~", home},
        {"~/", home + "/"},
        {"~/recs", home + "/recs"},
        {"~//recs/../x.csv", home + "//recs/../x.csv"},
        {"", ""},
        {"/data/~/x", "/data/~/x"},
        {"recs~", "recs~"},
        {"./~/recs", "./~/recs"},
        {" ~/recs", " ~/recs"},
        {"~bob", std::unexpected("Path '~bob' starts with '~bob': " + other)},
        {"~bob/recs", std::unexpected("Path '~bob/recs' starts with '~bob': " + other)},
        {"~.", std::unexpected("Path '~.' starts with '~.': " + other)},
        {"~\x1b[2J/x", std::unexpected("Path '~\\x1B[2J/x' starts with '~\\x1B[2J': " + other)},
    };
    for (const auto &[text, expanded] : cases) {
        EXPECT_EQ(ek::expandHomeDirectory(text), expanded) << text;
        // The two functions must agree on each case: where the first returns an error, the second
        // throws.
        if (expanded) {
            EXPECT_EQ(ek::homeExpandedPath(text), *expanded);
        } else {
            EXPECT_THROW(ek::homeExpandedPath(text), std::runtime_error) << text;
        }
    }
}

} // namespace
