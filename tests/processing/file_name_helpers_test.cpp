// The helpers for paths in messages and for prefixes of file names that modules write.

#include "ek-processing/file_name_prefix.hpp"
#include "ek-processing/quoted_path.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(QuotedPath, QuotesAndEscapesWithAmpersand) {
    EXPECT_EQ(ek::quotedPath("a\"b&c"), "\"a&\"b&&c\"");
    EXPECT_EQ(ek::quotedPath("/tmp/with space/x.png"), "\"/tmp/with space/x.png\"");
    EXPECT_EQ(ek::quotedPath(""), "\"\"");
}

TEST(CheckFileNamePrefix, RefusesWhatLeavesTheDirectory) {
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

} // namespace
