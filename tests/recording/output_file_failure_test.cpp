// The file output module when the file system lets it down: files that cannot be created, writes that fail part-way
// (an injected file size limit, a full file system). Whatever happens, the file ends with its last complete packet,
// its header never points at a broken data table, and the statistics count only bytes that are in the file.

#include "recording_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using ek::test::readRecording;
using ek::test::RecorderFixture;
using ek::test::RecordingLayout;

// Mounts made by these tests live in a mount namespace of the test thread's own, so nothing outside sees them and
// none outlives the test program. Needs the right to mount (root); false without it.
bool enterPrivateMountNamespace() {
    static const bool entered =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
}

class TmpfsMount {
public:
    TmpfsMount(std::filesystem::path target, const std::string &options, const unsigned long flags = 0)
        : target(std::move(target)) {
        mounted = ::mount("tmpfs", this->target.c_str(), "tmpfs", flags, options.c_str()) == 0;
    }

    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;

    ~TmpfsMount() {
        if (mounted) {
            ::umount2(target.c_str(), MNT_DETACH);
        }
    }

    bool isMounted() const noexcept { return mounted; }

private:
    std::filesystem::path target;
    bool mounted{false};
};

// Files of this process cannot grow past `limit` bytes while it exists: writes beyond fail with EFBIG, a write
// crossing it stops short.
class FileSizeLimit {
public:
    explicit FileSizeLimit(const rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &previous);
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit reduced = previous;
        reduced.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &reduced);
    }

    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit previous{};
    void (*previousHandler)(int){SIG_DFL};
};

// What every recording must satisfy after a failure: complete packets only, and a header that is either -1 or
// points at a data table that indexes exactly those packets; the statistics describe the file as it is.
void expectReadableAfterFailure(const RecordingLayout &layout, const int64_t writtenDataSize, const size_t packets) {
    EXPECT_TRUE(layout.packetsComplete);
    EXPECT_EQ(layout.packets.size(), packets);
    if (layout.header.dataTablePosition >= 0) {
        ASSERT_TRUE(layout.table.has_value()) << "the header points at a broken data table";
        EXPECT_EQ(layout.table->size(), layout.packets.size());
    }
    EXPECT_EQ(writtenDataSize, static_cast<int64_t>(layout.bytes.size()));
}

TEST_F(RecorderFixture, UncreatableFileFailsInitWithTheReason) {
    link(0, "events");

    // A directory that cannot be written into: read-only for root, without write permission for anyone else.
    const std::filesystem::path locked = directory / "locked";
    std::filesystem::create_directory(locked);
    std::optional<TmpfsMount> readOnly;
    std::string reason = "Permission denied";
    if (::geteuid() == 0) {
        if (!enterPrivateMountNamespace()) {
            GTEST_SKIP() << "root without the right to mount: cannot make an unwritable directory";
        }
        readOnly.emplace(locked, "size=64k", MS_RDONLY);
        ASSERT_TRUE(readOnly->isMounted());
        reason = "Read-only file system";
    } else {
        std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    recorder.node().put<ek::Config::STRING>("directory", locked.string());

    EXPECT_FALSE(recorder.start());
    EXPECT_TRUE(recorder.contains(ek::logLevel::ERROR, "Could not create file '" + (locked / "ekTest-").string()))
        << testing::PrintToString(recorder.messages(ek::logLevel::ERROR));
    EXPECT_TRUE(recorder.contains(ek::logLevel::ERROR, reason));
    EXPECT_FALSE(recorder.node().existsRelativeNode("outInfo/"));
    EXPECT_EQ(recorder.node().get<ek::Config::STRING>("file"), "");

    // A directory path through a regular file cannot be created.
    recorder.clearLogs();
    std::ofstream(directory / "plain") << "not a directory";
    recorder.node().put<ek::Config::STRING>("directory", (directory / "plain" / "sub").string());
    EXPECT_FALSE(recorder.start());
    EXPECT_TRUE(recorder.contains(ek::logLevel::ERROR, "'Option directory: cannot create '" +
                                                           (directory / "plain" / "sub").string() +
                                                           "': Not a directory."))
        << testing::PrintToString(recorder.messages(ek::logLevel::ERROR));

    readOnly.reset();
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

// A recording that cannot start for want of room fails every start alike, under a file name stamped with the second:
// the failure is said once for its reason, and every later start says so again in a line that points at the first
// and names the latest file. No start fails without a line, and none leaves a file behind.
TEST_F(RecorderFixture, EveryStartThatFindsNoRoomSaysSoPointingAtTheFirst) {
    link(0, "events");
    constexpr int STARTS = 5;
    // Held still, so that no count comes between the starts of a slow machine.
    ek::test::ModuleHarness::setSummaryClock([]() noexcept -> int64_t { return 0; });
    {
        const FileSizeLimit limit(10);
        for (int start = 0; start < STARTS; start++) {
            EXPECT_FALSE(recorder.start());
            EXPECT_FALSE(recorder.node().get<ek::Config::BOOL>("running"));
        }
    }
    std::vector<std::string> said;
    for (const std::string &line : recorder.messages(ek::logLevel::ERROR)) {
        if (line.find(": File too large. The recording does not start.") != std::string::npos) {
            said.push_back(line);
        }
    }
    ASSERT_EQ(said.size(), static_cast<size_t>(STARTS))
        << testing::PrintToString(recorder.messages(ek::logLevel::ERROR));
    EXPECT_TRUE(said[0].starts_with("Could not write to file '" + (directory / "ekTest-").string())) << said[0];
    EXPECT_TRUE(said[0].ends_with("does not start.")) << said[0];
    for (int start = 1; start < STARTS; start++) {
        EXPECT_TRUE(said[start].starts_with("Could not write to file '" + (directory / "ekTest-").string()));
        EXPECT_NE(said[start].find(" (said first at "), std::string::npos) << said[start];
        EXPECT_TRUE(said[start].ends_with(fmt::format(", {:d} times in all)", start + 1))) << said[start];
    }
    EXPECT_TRUE(filesInDirectory().empty());
    ek::test::ModuleHarness::setSummaryClock(nullptr);
}

struct WriteFailureCase {
    const char *compression;
    // Room left in the file after three complete packets; a packet needs far more.
    rlim_t room;
    bool tableFits;
};

class InjectedWriteFailure : public RecorderFixture, public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(InjectedWriteFailure, StopsTheRecordingAndKeepsEveryCompletePacket) {
    const WriteFailureCase parameters = GetParam();
    recorder.node().put<ek::Config::STRING>("compression", parameters.compression);
    link(0, "events");
    ASSERT_TRUE(recorder.start());
    const std::filesystem::path path = recordedFile();

    for (uint64_t seed = 0; seed < 3; seed++) {
        recorder.feed<ek::EventPacket>("output0", ek::test::makeEvents(2000, seed), "EVTS");
    }
    drain();

    {
        const FileSizeLimit limit(std::filesystem::file_size(path) + parameters.room);
        recorder.feed<ek::EventPacket>("output0", ek::test::makeEvents(2000, 10), "EVTS");
        recorder.feed<ek::EventPacket>("output0", ek::test::makeEvents(2000, 11), "EVTS");
        recorder.step();
        EXPECT_FALSE(recorder.node().get<ek::Config::BOOL>("running"));
        recorder.step();
        EXPECT_FALSE(recorder.isRunning());
    }

    EXPECT_TRUE(
        recorder.contains(ek::logLevel::ERROR, "Could not write to file '" + path.string() + "': File too large."))
        << testing::PrintToString(recorder.messages(ek::logLevel::ERROR));
    EXPECT_EQ(recorder.contains(ek::logLevel::ERROR, "No data table written"), !parameters.tableFits);
    EXPECT_EQ(recorder.counters("output0").dismissals, recorder.counters("output0").gets);

    const RecordingLayout layout = readRecording(path);
    expectReadableAfterFailure(layout, statistic("writtenDataSize"), 3);
    EXPECT_EQ(layout.header.dataTablePosition >= 0, parameters.tableFits);
    EXPECT_EQ(statistic("writtenPacketsNumber"), 3);
    EXPECT_EQ(statistic("writtenPacketsElements"), 6000);
}

INSTANTIATE_TEST_SUITE_P(Rooms, InjectedWriteFailure,
                         ::testing::Values(WriteFailureCase{"NONE", 10, false}, WriteFailureCase{"LZ4", 10, false},
                                           WriteFailureCase{"NONE", 4000, true}, WriteFailureCase{"ZSTD", 4000, true}));

TEST_F(RecorderFixture, FullFileSystemStopsTheRecordingAndKeepsEveryCompletePacket) {
    if (!enterPrivateMountNamespace()) {
        GTEST_SKIP() << "no right to mount a small file system";
    }
    const std::filesystem::path small = directory / "small";
    std::filesystem::create_directory(small);
    const TmpfsMount mount(small, "size=256k");
    ASSERT_TRUE(mount.isMounted());
    recorder.node().put<ek::Config::STRING>("directory", small.string());
    recorder.node().put<ek::Config::STRING>("compression", "NONE");

    link(0, "events");
    ASSERT_TRUE(recorder.start());
    const std::filesystem::path path = recordedFile();
    uint64_t fed = 0;
    while (recorder.node().get<ek::Config::BOOL>("running") && fed < 100) {
        recorder.feed<ek::EventPacket>("output0", ek::test::makeEvents(1000, fed++), "EVTS");
        recorder.step();
    }
    recorder.step();
    EXPECT_FALSE(recorder.isRunning());
    ASSERT_LT(fed, 100U) << "the file system never filled up";

    EXPECT_TRUE(recorder.contains(ek::logLevel::ERROR, "No space left on device"));
    const RecordingLayout layout = readRecording(path);
    expectReadableAfterFailure(layout, statistic("writtenDataSize"), fed - 1);
    EXPECT_EQ(statistic("writtenPacketsNumber"), static_cast<int64_t>(fed - 1));
}

} // namespace
