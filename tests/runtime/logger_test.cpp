// The runtime's logger: line format, filtering by thread blocks and levels, sanitising of outside text,
// lastLogMessage, trimming at limitLogSize, the tree's error-log callback, and the start-up paths that need
// a process of their own (configured level names, an unopenable file, console output switched off).

#include "logger.hpp"

#include "runtime_log.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ek::logLevel;
using ek::LoggerInternal::LogBlock;
using ek::LoggerInternal::logMessage;

// "YYYY-MM-DD HH:MM:SS: "
constexpr size_t STAMP_LENGTH = 21;

const std::regex LINE_START(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: (ERROR|WARNING|INFO|DEBUG): \S+: )");

ek::Config::Node loggerNode() {
    return ek::Config::GLOBAL.getNode("/system/logger/");
}

std::string lastLogMessage() {
    return loggerNode().get<ek::Config::STRING>("lastLogMessage");
}

std::string localStamp(const std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

class LoggerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        previousCallback_ = ekConfigTreeErrorLogCallbackGet();
        path_ = ek::test::openRuntimeLog();
    }

    // Other areas of this test program expect the tree's own callback.
    static void TearDownTestSuite() { ekConfigTreeErrorLogCallbackSet(previousCallback_); }

    void SetUp() override {
        ASSERT_FALSE(path_.empty());
        ek::LoggerInternal::set(nullptr);
        loggerNode().put<ek::Config::STRING>("logLevel", "INFO");
        ek::test::truncateFile(path_);
        ::testing::internal::CaptureStdout();
    }

    void TearDown() override {
        ::testing::internal::GetCapturedStdout();
        ek::LoggerInternal::set(nullptr);
        loggerNode().put<ek::Config::STRING>("logLevel", "INFO");
        loggerNode().put<ek::Config::LONG>("limitLogSize", 20971520);
    }

    // What reached the console since the last call.
    std::string takeConsole() {
        std::string text = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        return text;
    }

    // The file's lines without their time stamps, checking each stamp on the way.
    std::vector<std::string> bodies() const {
        std::vector<std::string> result;
        for (const std::string &line : ek::test::readLines(path_)) {
            EXPECT_TRUE(std::regex_search(line, LINE_START)) << line;
            result.push_back(line.size() >= STAMP_LENGTH ? line.substr(STAMP_LENGTH) : line);
        }
        return result;
    }

    static std::string path_;
    static ekConfigErrorLogCallback previousCallback_;
};

std::string LoggerTest::path_;
ekConfigErrorLogCallback LoggerTest::previousCallback_ = nullptr;

TEST_F(LoggerTest, LineHoldsLocalTimeLevelSourceAndMessageEverywhere) {
    // The logger's own clock: std::time reads a coarser one, which may still show the last second when the
    // logger's line already shows the next.
    const std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    logMessage(logLevel::INFO, "Hello from the runtime.");
    const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());

    const auto lines = ek::test::readLines(path_);
    ASSERT_EQ(lines.size(), 1U);
    const std::string &line = lines[0];
    EXPECT_TRUE(std::regex_search(line, LINE_START));
    const std::string stamp = line.substr(0, STAMP_LENGTH - 2);
    EXPECT_TRUE(stamp == localStamp(before) || stamp == localStamp(after)) << stamp;
    EXPECT_EQ(line.substr(STAMP_LENGTH - 2), ": INFO: Runtime: Hello from the runtime.");

    EXPECT_EQ(takeConsole(), line + "\n");
    EXPECT_EQ(lastLogMessage(), line);
}

TEST_F(LoggerTest, ThreadBlockOrGlobalLevelDecidesWhatIsShown) {
    LogBlock camera{"camera", static_cast<int32_t>(logLevel::DEBUG)};
    LogBlock quiet{"quiet", static_cast<int32_t>(logLevel::ERROR)};

    struct Case {
        const LogBlock *block;
        int32_t level;
        const char *message;
    };
    const Case cases[] = {
        {nullptr, 3, "runtime error"}, {nullptr, 4, "runtime warning"}, {nullptr, 6, "runtime info"},
        {nullptr, 7, "runtime debug"}, {nullptr, 0, "level zero"},      {nullptr, 5, "level five"},
        {&camera, 7, "module debug"},  {&quiet, 4, "quiet warning"},    {&quiet, 3, "quiet error"},
    };
    for (const Case &c : cases) {
        ek::LoggerInternal::set(c.block);
        EXPECT_EQ(ek::LoggerInternal::get(), c.block);
        logMessage(static_cast<logLevel>(c.level), c.message);
    }

    const std::vector<std::string> expected{
        "ERROR: Runtime: runtime error", "WARNING: Runtime: runtime warning", "INFO: Runtime: runtime info",
        "ERROR: Runtime: level zero",    "INFO: Runtime: level five",         "DEBUG: camera: module debug",
        "ERROR: quiet: quiet error",
    };
    EXPECT_EQ(bodies(), expected);

    // A level listener changes the block while it is installed: the next message follows it.
    ek::LoggerInternal::set(&quiet);
    quiet.level.store(static_cast<int32_t>(logLevel::WARNING));
    logMessage(logLevel::WARNING, "now shown");
    EXPECT_EQ(bodies().back(), "WARNING: quiet: now shown");
}

TEST_F(LoggerTest, GlobalLevelFollowsTheAttributeAndReportsTheChange) {
    loggerNode().put<ek::Config::STRING>("logLevel", "DEBUG");
    logMessage(logLevel::DEBUG, "visible");
    loggerNode().put<ek::Config::STRING>("logLevel", "WARNING");
    logMessage(logLevel::INFO, "hidden");
    logMessage(logLevel::WARNING, "warned");
    // Unknown texts mean INFO, which the option's WARNING says.
    loggerNode().put<ek::Config::STRING>("logLevel", "LOUD");
    logMessage(logLevel::INFO, "info again");

    const std::vector<std::string> expected{
        "DEBUG: Runtime: Log-level set to DEBUG.",
        "DEBUG: Runtime: visible",
        "WARNING: Runtime: warned",
        "WARNING: Runtime: Option 'logLevel': 'LOUD' is not one of its choices (ERROR, WARNING, INFO, DEBUG); using "
        "'INFO' instead.",
        "INFO: Runtime: info again",
    };
    EXPECT_EQ(bodies(), expected);
}

// A module's (or the server's) `logLevel` given a text that is none of the level names, at creation or at run time,
// acts as INFO and says so once per change, under the owner's name, as every list option does; the older names are
// taken without a word.
TEST_F(LoggerTest, LevelTextsOutsideTheNamesActAsInfoAndAreSaid) {
    const ek::Config::Node node = ek::Config::GLOBAL.getNode("/loggertest/levels/");
    node.create<ek::Config::STRING>("logLevel", "Debug", {0, 2147483647}, ek::Config::NORMAL, "Imported.");
    LogBlock block{"mod", 0};
    EXPECT_EQ(ek::LoggerInternal::createLogLevelAttribute(node, "Module-specific log-level.", &block), logLevel::INFO);
    EXPECT_EQ(block.level.load(), static_cast<int32_t>(logLevel::INFO));
    node.addAttributeListener(&block, &ek::LoggerInternal::logLevelAttributeListener);

    const auto warning = [](const std::string &text) {
        return "WARNING: mod: Option 'logLevel': '" + text +
               "' is not one of its choices (ERROR, WARNING, INFO, DEBUG); using 'INFO' instead.";
    };
    std::vector<std::string> expected{warning("Debug")};
    const struct {
        const char *text;
        logLevel level;
        bool said;
    } cases[] = {
        {"debug", logLevel::INFO, true},   {" DEBUG", logLevel::INFO, true},
        {"Warning", logLevel::INFO, true}, {"bogus", logLevel::INFO, true},
        {"", logLevel::INFO, true},        {"CRITICAL", logLevel::ERROR, false},
        {"NOTICE", logLevel::INFO, false}, {"WARNING", logLevel::WARNING, false},
    };
    for (const auto &[text, level, said] : cases) {
        // From a level that hides warnings: the line is said under the level the text sets.
        node.put<ek::Config::STRING>("logLevel", "ERROR");
        node.put<ek::Config::STRING>("logLevel", text);
        EXPECT_EQ(block.level.load(), static_cast<int32_t>(level)) << text;
        if (said) {
            expected.push_back(warning(text));
        }
    }
    // The same text again is no change: nothing more.
    node.put<ek::Config::STRING>("logLevel", "bogus");
    node.put<ek::Config::STRING>("logLevel", "bogus");
    expected.push_back(warning("bogus"));
    node.removeAttributeListener(&block, &ek::LoggerInternal::logLevelAttributeListener);
    node.removeNode();
    EXPECT_EQ(bodies(), expected);
}

TEST(LoggerLevels, NamesAndLevelsOfTexts) {
    using ek::LoggerInternal::levelFromName;
    EXPECT_EQ(levelFromName("ERROR"), logLevel::ERROR);
    EXPECT_EQ(levelFromName("WARNING"), logLevel::WARNING);
    EXPECT_EQ(levelFromName("INFO"), logLevel::INFO);
    EXPECT_EQ(levelFromName("DEBUG"), logLevel::DEBUG);
    for (const char *older : {"EMERGENCY", "ALERT", "CRITICAL"}) {
        EXPECT_EQ(levelFromName(older), logLevel::ERROR) << older;
    }
    for (const char *other : {"NOTICE", "debug", "", "ERROR "}) {
        EXPECT_EQ(levelFromName(other), logLevel::INFO) << other;
    }
}

TEST_F(LoggerTest, EmptyMessageBecomesAnErrorOfTheSameSource) {
    LogBlock module{"accumulator", static_cast<int32_t>(logLevel::INFO)};
    ek::LoggerInternal::set(&module);
    logMessage(logLevel::INFO, "");
    // Above the block's level the message is dropped before it is looked at.
    logMessage(logLevel::DEBUG, "");
    ek::LoggerInternal::set(nullptr);
    logMessage(logLevel::WARNING, "");

    const std::vector<std::string> expected{
        "ERROR: accumulator: Empty message.",
        "ERROR: Runtime: Empty message.",
    };
    EXPECT_EQ(bodies(), expected);
}

// Outside text must stay one line and must pass the tree's string check, or writing lastLogMessage would
// report a fatal error from inside the logger.
TEST_F(LoggerTest, OutsideTextIsSanitisedIntoOneAcceptedLine) {
    struct Case {
        std::string message;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"colour \x1B[31mred", "colour \\x1B[31mred"},
        {"forged\n2024-01-01 00:00:00: ERROR: Runtime: x", "forged\\x0A2024-01-01 00:00:00: ERROR: Runtime: x"},
        {"cr\r\nlf", "cr\\x0D\\x0Alf"},
        {"tab\tdel\x7F", "tab\\x09del\\x7F"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"bad \xFF byte", "bad \\xFF byte"},
        {"cut \xE2\x82", "cut \\xE2\\x82"},
        {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
        {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
        {"next line \xC2\x85 here", "next line \\xC2\\x85 here"},
        {"gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    };
    for (const Case &c : cases) {
        ek::test::truncateFile(path_);
        logMessage(logLevel::WARNING, c.message);
        const auto lines = ek::test::readLines(path_);
        ASSERT_EQ(lines.size(), 1U) << c.shown;
        EXPECT_EQ(lines[0].substr(STAMP_LENGTH), "WARNING: Runtime: " + c.shown);
        EXPECT_EQ(lastLogMessage(), lines[0]) << c.shown;
    }
    const std::string console = takeConsole();
    EXPECT_EQ(console.find('\x1B'), std::string::npos);
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), static_cast<long>(cases.size()));
}

TEST_F(LoggerTest, LineTooLongForTheTreeStillReachesConsoleAndFile) {
    logMessage(logLevel::INFO, "short");
    const std::string shortLine = lastLogMessage();
    const std::string longText(40000, 'x');
    logMessage(logLevel::INFO, longText);

    const auto lines = ek::test::readLines(path_);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1].substr(STAMP_LENGTH), "INFO: Runtime: " + longText);
    EXPECT_EQ(lastLogMessage(), shortLine);
    EXPECT_NE(takeConsole().find(longText), std::string::npos);
}

TEST_F(LoggerTest, TrimKeepsTheNewestLinesFromALineStart) {
    const ek::Config::Node logger = loggerNode();
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    const std::regex whole(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: INFO: Runtime: line (\d+) \.+$)");
    const std::string padding(60, '.');

    // A trim keeps at most limit - 10240 bytes, and at most half the limit: a flood of lines then costs a copy
    // of each of its bytes about once, instead of one of the whole file every 10 KiB.
    struct Case {
        int64_t limit;
        uintmax_t keptAtMost;
        // Lines written in all: enough for several trims.
        int lines;
    };
    for (const Case &limits : {Case{30000, 30000 - 10240, 1000}, Case{400000, 200000, 20000}}) {
        SCOPED_TRACE(limits.limit);
        ek::test::truncateFile(path_);
        logger.put<ek::Config::LONG>("limitLogSize", limits.limit);

        uintmax_t previous = 0;
        uintmax_t written = 0;
        int trims = 0;
        int lastTrimAt = -1;
        for (int i = 0; i < limits.lines; i++) {
            const std::string text = "line " + std::to_string(i) + " " + padding;
            logMessage(logLevel::INFO, text);
            written += STAMP_LENGTH + std::string_view("INFO: Runtime: ").size() + text.size() + 1;
            const uintmax_t size = std::filesystem::file_size(path_);
            ASSERT_LE(size, static_cast<uintmax_t>(limits.limit));
            if (size < previous) {
                EXPECT_LE(size, limits.keptAtMost);
                EXPECT_EQ(bodies().back(), "INFO: Runtime: " + text) << "the line that crossed the limit stays";
                trims++;
                lastTrimAt = i;
            }
            previous = size;
        }
        ASSERT_GE(lastTrimAt, 0) << "the file was never trimmed";
        // Each trim came after at least limit - keptAtMost bytes more.
        EXPECT_LE(static_cast<uintmax_t>(trims), written / (limits.limit - limits.keptAtMost));

        // From the first whole line on, every line once and in order, to the newest.
        const auto lines = ek::test::readLines(path_);
        ASSERT_FALSE(lines.empty());
        int expected = -1;
        for (const std::string &line : lines) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
            const int number = std::stoi(match[1]);
            if (expected >= 0) {
                EXPECT_EQ(number, expected);
            }
            expected = number + 1;
        }
        EXPECT_EQ(expected, limits.lines);
        EXPECT_EQ(ek::test::readFileText(path_).back(), '\n');
    }

    // The copy replaced the log in place: no leftovers beside it, same permissions.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"runtime.log"});
    struct stat status {};
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640U);

    // Logging goes on into the new file.
    logMessage(logLevel::INFO, "after the trim");
    EXPECT_EQ(bodies().back(), "INFO: Runtime: after the trim");
}

TEST_F(LoggerTest, LimitBelowTheHeadroomEmptiesTheFileWhenCrossed) {
    loggerNode().put<ek::Config::LONG>("limitLogSize", 5000);
    bool emptied = false;
    for (int i = 0; i < 120; i++) {
        const uintmax_t before = std::filesystem::file_size(path_);
        logMessage(logLevel::INFO, "filler " + std::string(80, '-'));
        const uintmax_t after = std::filesystem::file_size(path_);
        ASSERT_LE(after, 5000U);
        if (after == 0) {
            EXPECT_GT(before, 0U);
            emptied = true;
        }
    }
    EXPECT_TRUE(emptied);
}

TEST_F(LoggerTest, TreeReportsAreLoggedAndFatalOnesThrown) {
    const ekConfigTree scratch = ekConfigTreeNew();
    ASSERT_NE(scratch, nullptr);
    EXPECT_EQ(ekConfigTreeGetNode(scratch, "no/leading/slash/"), nullptr);

    const ekConfigNode node = ekConfigTreeGetNode(scratch, "/a/");
    std::string fatalText;
    try {
        ekConfigNodeGetAttribute(node, "missing", EK_CONFIG_INT);
        ADD_FAILURE() << "a fatal report must not return";
    } catch (const std::runtime_error &error) {
        fatalText = error.what();
    }
    ekConfigTreeDelete(scratch);

    const auto lines = bodies();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "ERROR: Runtime: Invalid absolute node path format: 'no/leading/slash/'.");
    EXPECT_NE(fatalText.find("'missing'"), std::string::npos) << fatalText;
    EXPECT_EQ(lines[1], "ERROR: Runtime: " + fatalText);
}

// A listener of lastLogMessage that logs must neither deadlock nor recurse; the newest line wins.
TEST_F(LoggerTest, ListenerThatLogsOnLastLogMessageEndsWithTheNewestLine) {
    static int calls = 0;
    calls = 0;
    const auto listener = [](ekConfigNode, void *, enum ekConfigAttributeEvents event, const char *key,
                             enum ekConfigAttributeType, union ekConfigAttributeValue) {
        if (event == EK_CONFIG_ATTRIBUTE_MODIFIED && std::string_view(key) == "lastLogMessage" && calls++ == 0) {
            logMessage(logLevel::INFO, "listener saw a line");
        }
    };
    loggerNode().addAttributeListener(nullptr, listener);
    logMessage(logLevel::INFO, "trigger");
    loggerNode().removeAttributeListener(nullptr, listener);

    const auto lines = ek::test::readLines(path_);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].substr(STAMP_LENGTH), "INFO: Runtime: trigger");
    EXPECT_EQ(lines[1].substr(STAMP_LENGTH), "INFO: Runtime: listener saw a line");
    EXPECT_EQ(lastLogMessage(), lines[1]);
}

// Start-up paths run in a process of their own: the logger opens its file once per process.
class LoggerStartup : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LoggerStartup, OlderLevelNameFromAConfigurationFileReadsError) {
    EXPECT_EXIT(
        {
            // As a configuration file imported before the logger starts would leave it.
            ek::Config::GLOBAL.getNode("/system/logger/")
                .create<ek::Config::STRING>("logLevel", "CRITICAL", {0, 2147483647}, ek::Config::NORMAL,
                                            "Global log-level.");
            const std::string path = ek::test::openRuntimeLog();
            logMessage(logLevel::WARNING, "hidden at ERROR");
            const std::string level = loggerNode().get<ek::Config::STRING>("logLevel");
            const std::string text = ek::test::readFileText(path);
            if (level != "ERROR" || text.find("hidden at ERROR") != std::string::npos) {
                std::fprintf(stderr, "level '%s', file:\n%s", level.c_str(), text.c_str());
                std::exit(2);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Before the initialisation the level is not known yet (a configuration file may set it): what the threshold of that
// time leaves out is written once it is known, if the level then shows it.
TEST_F(LoggerStartup, LinesLoggedBeforeTheLevelIsKnownAreWrittenOnceItIs) {
    EXPECT_EXIT(
        {
            logMessage(logLevel::WARNING, "early warning");
            logMessage(logLevel::DEBUG, "early debug");
            const std::string path = ek::test::openRuntimeLog();
            const std::string text = ek::test::readFileText(path);
            const size_t started = text.find(": INFO: Runtime: Started with log file");
            const size_t warning = text.find(": WARNING: Runtime: early warning\n");
            if (started == std::string::npos || warning == std::string::npos || warning < started ||
                text.find("early debug") != std::string::npos) {
                std::fprintf(stderr, "file:\n%s", text.c_str());
                std::exit(2);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A socket bound at the path, closed at once: the socket file stays.
void bindSocket(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    (void)::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    ::close(fd);
}

// A folder of the calling process's own, removed when it ends through exit(), as a death test's process does.
std::string folderUntilExit() {
    static std::string folder;
    folder = ek::test::makeTemporaryDirectory("ek-log").string();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    return folder;
}

// The line names the path and the system's error number and reason, or what stands at the path instead of a file: a
// named pipe would hold every logging thread once its buffer is full, so it is refused before anything is logged, as
// every file opened for writing is. A character device takes the log.
TEST_F(LoggerStartup, UnopenableLogFileEndsTheProcess) {
    const struct {
        std::string name;
        // Makes what stands at the path, in a folder of the death test's own process, and returns the path.
        std::function<std::string(const std::string &folder)> make;
        int status;
        std::string expected;
    } cases[] = {
        {"missing folder", [](const std::string &) { return std::string("/nonexistent-ek-dir/runtime.log"); }, 1,
         "Failed to open log file '/nonexistent-ek-dir/runtime\\.log'\\. Error: 2 \\(No such file or directory\\)\\."},
        {"directory", [](const std::string &) { return std::string("/"); }, 1,
         "Failed to open log file '/'\\. Error: 21 \\(Is a directory\\)\\."},
        {"named pipe",
         [](const std::string &folder) {
             (void)::mkfifo((folder + "/log.fifo").c_str(), 0600);
             return folder + "/log.fifo";
         },
         1,
         "Failed to open log file '[^']*/log\\.fifo'\\. Error: it is a named pipe \\(FIFO\\), not a regular file\\."},
        {"socket",
         [](const std::string &folder) {
             bindSocket(folder + "/log.socket");
             return folder + "/log.socket";
         },
         1, "Failed to open log file '[^']*/log\\.socket'\\. Error: it is a socket, not a regular file\\."},
        {"character device", [](const std::string &) { return std::string("/dev/null"); }, 0, ""},
    };
    for (const auto &[name, make, status, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EXIT(
            {
                ::dup2(STDERR_FILENO, STDOUT_FILENO);
                ek::Config::GLOBAL.getNode("/system/logger/")
                    .create<ek::Config::STRING>("logFile", make(folderUntilExit()), {1, 4096},
                                                ek::Config::READ_ONLY | ek::Config::NO_EXPORT,
                                                "Path of the file where all log messages are written to.");
                ek::LoggerInternal::init();
                logMessage(logLevel::INFO, std::string(100000, 'x'));
                std::exit(0);
            },
            ::testing::ExitedWithCode(status), status == 0 ? "" : "ERROR: Runtime: " + expected);
    }
}

TEST_F(LoggerStartup, ConsoleOffSendsEveryWriterToTheFileAlsoAfterATrim) {
    EXPECT_EXIT(
        {
            const int console = ::dup(STDERR_FILENO);
            const auto fail = [console](const std::string &why, const std::string &text) {
                const std::string report = why + "\n" + text + "\n";
                (void)::write(console, report.data(), report.size());
                std::exit(2);
            };
            const auto count = [](const std::string &text, const std::string &what) {
                size_t found = 0;
                for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
                    found++;
                }
                return found;
            };

            ek::LoggerInternal::disableConsoleOutput();
            const std::string path = ek::test::openRuntimeLog();
            std::printf("from printf\n");
            std::cout << "from cout" << std::endl;
            (void)::write(STDOUT_FILENO, "from write\n", 11);
            std::fprintf(stderr, "from stderr\n");
            std::fflush(nullptr);
            logMessage(logLevel::INFO, "logged once");

            std::string text = ek::test::readFileText(path);
            for (const char *what : {"from printf\n", "from cout\n", "from write\n", "from stderr\n"}) {
                if (count(text, what) != 1) {
                    fail(std::string("missing: ") + what, text);
                }
            }
            if (count(text, ": INFO: Runtime: logged once\n") != 1) {
                fail("the log line must be written once", text);
            }

            loggerNode().put<ek::Config::LONG>("limitLogSize", 12000);
            const auto inode = [&path] {
                struct stat status {};
                ::stat(path.c_str(), &status);
                return status.st_ino;
            };
            const auto before = inode();
            for (int i = 0; i < 400 && inode() == before; i++) {
                logMessage(logLevel::INFO, "filler " + std::string(80, '-'));
            }
            if (inode() == before) {
                fail("no trim happened", "");
            }
            std::printf("after the trim\n");
            std::fflush(stdout);
            text = ek::test::readFileText(path);
            if (count(text, "after the trim\n") != 1) {
                fail("standard output lost after the trim", text);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
