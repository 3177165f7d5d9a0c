// A file replaced whole or not at all: created or replaced keeping its permissions, written through a link to its
// target, and never put in the place of a folder, a named pipe or a missing folder, each refusal with its reason and
// without a temporary file left behind.

#include "temporary_directory.hpp"

#include "ek-processing/file_replacement.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so each one starts with its own scratch directory
// and entries() lists just what that test made.
class FileReplacementTest : public ::testing::Test {
protected:
    // A file that can't be opened reads as empty text, so a comparison with expected content fails
    // instead of throwing.
    static std::string read(const fs::path &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The temporary stream closes at the end of the statement, so the content is on file before
    // the next step looks at it.
    static void write(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

    // Nothing but the named files: no temporary file left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(directory)) {
            names.push_back(entry.path().filename().string());
        }
        // directory_iterator gives no particular order, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay above directory, which is initialised from its path; members are initialised in
    // the order of declaration.
    const ek::test::TemporaryDirectory scratch{"ek-save"};
    const fs::path directory{scratch.path()};
};

TEST_F(FileReplacementTest, CreatesAndReplacesKeepingPermissions) {
    const fs::path target = directory / "config.xml";
    ASSERT_TRUE(ek::replaceFile(target, "first"));
    EXPECT_EQ(read(target), "first");

    // 0640 differs from the 0644 that a new file gets under the common umask 022, so a replacement
    // that lost the old permissions would show.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const auto permissionsBefore = fs::status(target).permissions();
    ASSERT_TRUE(ek::replaceFile(target, "second, longer than the first"));
    EXPECT_EQ(read(target), "second, longer than the first");
    EXPECT_EQ(fs::status(target).permissions(), permissionsBefore);
    EXPECT_EQ(entries(), std::vector<std::string>{"config.xml"});
}

TEST_F(FileReplacementTest, WritesThroughALinkToItsTarget) {
    const fs::path real = directory / "real.xml";
    const fs::path link = directory / "link.xml";
    write(real, "old");
    fs::create_symlink(real, link);

    ASSERT_TRUE(ek::replaceFile(link, "new"));
    // symlink_status() looks at the link itself, where status() would follow it. A replacement put
    // over the link would leave a regular file here and the old text in the target.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(read(real), "new");
}

TEST_F(FileReplacementTest, RefusalsSayWhyAndLeaveEverythingAsItWas) {
    fs::create_directory(directory / "folder.xml");
    write(directory / "folder.xml" / "inside", "kept");
    // Opening a named pipe for writing normally blocks until a reader comes, so the refusal has to
    // happen before such an open or this test would hang.
    ASSERT_EQ(::mkfifo((directory / "pipe.xml").c_str(), 0600), 0);
    write(directory / "plain", "");
    // The first two targets exist but are no regular files; the last two fail in their parent,
    // which is missing or is itself a plain file. Those two reasons are the system's own error
    // texts.
    const struct {
        fs::path target;
        std::string reason;
    } cases[] = {
        {directory / "folder.xml", "it is a directory, not a regular file"},
        {directory / "pipe.xml", "it is a named pipe (FIFO), not a regular file"},
        {directory / "absent" / "config.xml", "No such file or directory"},
        {directory / "plain" / "config.xml", "Not a directory"},
    };
    for (const auto &[target, reason] : cases) {
        const std::expected<void, std::string> written = ek::replaceFile(target, "replacement");
        ASSERT_FALSE(written) << target;
        EXPECT_EQ(written.error(), reason) << target;
    }
    EXPECT_EQ(read(directory / "folder.xml" / "inside"), "kept");
    EXPECT_TRUE(fs::is_fifo(directory / "pipe.xml"));
    // The list also shows that the missing folder "absent" was not created along the way.
    EXPECT_EQ(entries(), (std::vector<std::string>{"folder.xml", "pipe.xml", "plain"}));
}

} // namespace
