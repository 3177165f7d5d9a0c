// The one check of files opened for reading: every kind of target other than a readable regular file is refused
// without blocking (a named pipe without a writer included), named as the check of files opened for writing names it,
// and a regular file, also behind a link, is opened with a descriptor that blocks again.

#include "input_targets.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/input_source.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(InputSource, EveryTargetButAReadableRegularFileIsRefusedWithWhatStandsThere) {
    const ek::test::TemporaryDirectory scratch("ek-input-source");
    for (const ek::test::InputTarget &target : ek::test::wrongInputTargets()) {
        SCOPED_TRACE(target.name);
        if (!target.applies) {
            continue;
        }
        const fs::path path = scratch.path() / target.name;
        if (target.make) {
            target.make(path);
        }
        const std::optional<ek::ReadRefusal> refusal = ek::inputFileRefusal(path);
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->reason, target.reason);
        EXPECT_EQ(refusal->missing, target.name == "missing");
        EXPECT_FALSE(ek::openInputFile(path).has_value());
    }
    EXPECT_EQ(ek::inputFileRefusal("")->reason, "no such file");
    EXPECT_EQ(ek::inputFileRefusal(scratch.path() / "missing" / "below")->reason, "no such file");
    std::ofstream(scratch.path() / "plain") << "x";
    EXPECT_EQ(ek::inputFileRefusal(scratch.path() / "plain" / "below")->reason,
              "it cannot be examined: Not a directory");

    // A regular file, named directly or through a link.
    const fs::path file = scratch.path() / "file.txt";
    std::ofstream(file) << "contents";
    fs::create_symlink(file, scratch.path() / "link");
    for (const fs::path &path : {file, scratch.path() / "link"}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(ek::inputFileRefusal(path).has_value());
        const std::expected<int, ek::ReadRefusal> opened = ek::openInputFile(path);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(::fcntl(*opened, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(*opened, F_GETFD) & FD_CLOEXEC, 0);
        char read[8] = {};
        EXPECT_EQ(::read(*opened, read, sizeof(read)), 8);
        EXPECT_EQ(std::string(read, sizeof(read)), "contents");
        ::close(*opened);
    }
}

} // namespace
