// What stands where an export writes, when it is not a regular file: a named pipe without a reader (whose open would
// hold the module for good) and a socket are refused at once, in a line that names the path and says what it is, and
// left as they were; a numbered image in such a place is reported and skipped, and the next one is written. A
// character device (/dev/null) takes the output.

#include "module_harness.hpp"
#include "stand_in_info.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/frame.hpp"
#include "ek-sdk/quoted_path.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::logLevel;
using ek::test::ModuleHarness;
using namespace ek::Config;

struct Target {
    const char *name;
    // Makes the thing at the path; the check that it is still there afterwards.
    std::function<void(const fs::path &)> make;
    std::function<bool(const fs::path &)> stillThere;
    std::string reason;
};

// A socket bound at the path, closed at once: the socket file stays.
void bindSocket(const fs::path &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    ::close(fd);
}

std::vector<Target> targets() {
    return {
        {"pipe without a reader", [](const fs::path &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         [](const fs::path &path) { return fs::is_fifo(path); }, "it is a named pipe (FIFO), not a regular file"},
        {"socket", bindSocket, [](const fs::path &path) { return fs::is_socket(path); },
         "it is a socket, not a regular file"},
        // Taken: a character device takes data without blocking.
        {"device behind a link", [](const fs::path &path) { fs::create_symlink("/dev/null", path); },
         [](const fs::path &path) { return fs::is_character_file(path); }, ""},
    };
}

class OutputTargetsTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(ModuleHarness::livePackets(), 0); }

    std::unique_ptr<ModuleHarness> made(const std::string &library, const std::string &input) const {
        auto module = std::make_unique<ModuleHarness>("export", library);
        EXPECT_TRUE(module->staticInitSucceeded()) << library;
        ek::test::describeStandIn(module->connectInput(input), 64, 48, "camera");
        return module;
    }

    // Short: a socket's path has a small limit.
    ek::test::TemporaryDirectory scratch{"ek-targets"};
};

TEST_F(OutputTargetsTest, AFileExportRefusesAPipeOrASocketAtStart) {
    struct Export {
        std::string library;
        std::string input;
        std::string extension;
    };
    std::vector<Export> exports{{EK_EXPORT_CSV_MODULE, "events", ".csv"}};
#ifdef EK_VIDEO_OUTPUT_MODULE
    exports.push_back({EK_VIDEO_OUTPUT_MODULE, "frames", ".mkv"});
#endif
    int made = 0;
    for (const Export &kind : exports) {
        for (const Target &target : targets()) {
            SCOPED_TRACE(kind.library + ": " + target.name);
            const fs::path path = scratch.path() / ("t" + std::to_string(made++) + kind.extension);
            target.make(path);
            const std::unique_ptr<ModuleHarness> module = this->made(kind.library, kind.input);
            module->node().put<STRING>("fileName", path.string());
            if (target.reason.empty()) {
                EXPECT_TRUE(module->start()) << testing::PrintToString(module->messages(logLevel::ERROR));
                module->stop();
            } else {
                EXPECT_FALSE(module->start());
                EXPECT_TRUE(module->contains(logLevel::ERROR, "Could not open output file " + ek::quotedPath(path) +
                                                                  ": " + target.reason + "."))
                    << testing::PrintToString(module->messages(logLevel::ERROR));
            }
            EXPECT_TRUE(target.stillThere(path));
        }
    }
}

TEST_F(OutputTargetsTest, ANumberedImageInThePlaceOfAPipeOrASocketIsSkipped) {
    const std::unique_ptr<ModuleHarness> module = made(EK_IMAGE_OUTPUT_MODULE, "frames");
    module->node().put<STRING>("directory", scratch.path().string());
    const std::vector<Target> all = targets();
    const auto image = [&](size_t number) { return scratch.path() / fmt::format("ek_frame_{:010d}.png", number); };
    for (size_t i = 0; i < all.size(); i++) {
        all[i].make(image(i + 1));
    }
    ASSERT_TRUE(module->start());
    ek::Frame frame;
    frame.image = cv::Mat(48, 64, CV_8UC1, cv::Scalar(7));
    for (size_t i = 0; i <= all.size(); i++) {
        module->feed("frames", frame);
        module->step();
    }
    module->stop();
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_TRUE(all[i].stillThere(image(i + 1))) << all[i].name;
    }
    // The first of the run of refusals, then the last with the count of the run.
    const std::vector<std::string> errors = module->messages(logLevel::ERROR);
    ASSERT_EQ(errors.size(), 2U) << testing::PrintToString(errors);
    EXPECT_EQ(errors[0], "Frame not saved: could not write " + ek::quotedPath(image(1)) + ": " + all[0].reason + ".");
    EXPECT_TRUE(
        errors[1].starts_with("Frame not saved: could not write " + ek::quotedPath(image(2)) + ": " + all[1].reason))
        << errors[1];
    EXPECT_TRUE(fs::is_regular_file(image(all.size() + 1)));
    EXPECT_EQ(module->node().get<LONG>("generatedImagesCount"), 2);
}

} // namespace
