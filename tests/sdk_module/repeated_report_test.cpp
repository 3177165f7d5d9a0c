// Repeated messages of modules, counted by libeksdk for the module's whole life: the first occurrence is logged,
// the rest counted, and the count is summed up when the reason changes, when the module ends the run and when the
// module's node is removed; a new module object (a restart) goes on with the same count. How many lines come between
// depends on the time the occurrences take (at most one a minute), so the checks add the counts up instead of
// counting lines.

#include "config_fixture.hpp"
#include "log_capture.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_node.h"
#include "ek-sdk/log.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/repeated_report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using ek::logLevel;
using ek::RepeatedReport;

// The lines about one message: how often it was logged as new, and what its summaries counted.
struct Tally {
    int firsts = 0;
    // Occurrences the summaries counted, added up; and the "in all" of the last one.
    uint64_t repeats = 0;
    uint64_t inAll = 0;
    int summaries = 0;
};

Tally tally(const std::vector<std::string> &lines, const std::string &message) {
    static const std::regex SUMMARY(R"( \(repeated (\d+) times since the last report, (\d+) in all\)$)");
    Tally counted;
    for (const std::string &line : lines) {
        if (line == message) {
            counted.firsts++;
            continue;
        }
        std::smatch match;
        if (line.starts_with(message) && std::regex_search(line, match, SUMMARY) &&
            static_cast<size_t>(match.position(0)) == message.size()) {
            counted.repeats += std::stoull(match[1].str());
            counted.inAll = std::stoull(match[2].str());
            counted.summaries++;
        }
    }
    return counted;
}

class RepeatedReportTest : public ek::test::ConfigFixture {
protected:
    // A module's data as the runtime keeps it for the module's life: its node, and no state between starts.
    ekModuleDataS moduleData(const char *path) const { return ekModuleDataS{node(path), nullptr}; }

    ek::test::LogCapture capture;
};

TEST_F(RepeatedReportTest, ARunIsLoggedOnceAndCountedAcrossRestartsUntilItEnds) {
    ekModuleDataS module = moduleData("/mainloop/images/");
    for (int start = 0; start < 3; start++) {
        // Every start makes a new module object, and a new report with it.
        const RepeatedReport failures(&module, logLevel::ERROR, "write");
        for (int image = 0; image < 4; image++) {
            failures.write("28", "Frame not saved: no space.");
        }
    }
    Tally running = tally(capture.messages(logLevel::ERROR), "Frame not saved: no space.");
    EXPECT_EQ(running.firsts, 1) << "a restart goes on with the count";

    // Written again: the rest of the count now, and the next failure is news.
    RepeatedReport(&module, logLevel::ERROR, "write").end();
    running = tally(capture.messages(logLevel::ERROR), "Frame not saved: no space.");
    EXPECT_EQ(running.repeats, 11U);
    EXPECT_EQ(running.inAll, 12U);
    RepeatedReport(&module, logLevel::ERROR, "write").end();
    EXPECT_EQ(tally(capture.messages(logLevel::ERROR), "Frame not saved: no space.").summaries, running.summaries)
        << "an ended run has nothing left to say";
    RepeatedReport(&module, logLevel::ERROR, "write").write("28", "Frame not saved: no space.");
    EXPECT_EQ(tally(capture.messages(logLevel::ERROR), "Frame not saved: no space.").firsts, 2);
    ekConfigNodeRemoveNode(node("/mainloop/images/"));
}

TEST_F(RepeatedReportTest, AnotherReasonSumsUpTheRunBeforeIt) {
    ekModuleDataS module = moduleData("/mainloop/images/");
    const RepeatedReport failures(&module, logLevel::ERROR, "write");
    failures.write("13", "Permission denied 1.");
    failures.write("13", "Permission denied 2.");
    failures.write("28", "No space 3.");
    failures.write("28", "No space 4.");

    const std::vector<std::string> lines = capture.messages(logLevel::ERROR);
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "Permission denied 1.");
    // The latest text of the run stands in its summary.
    EXPECT_EQ(lines[1], "Permission denied 2. (repeated 1 times since the last report, 2 in all)");
    EXPECT_EQ(lines[2], "No space 3.");
    // Topics of a module, and modules, count apart; the warning keeps its level.
    const RepeatedReport packets(&module, logLevel::WARNING, "packet");
    packets.write("Damaged packet.");
    ekModuleDataS other = moduleData("/mainloop/other/");
    RepeatedReport(&other, logLevel::ERROR, "write").write("28", "No space 3.");
    EXPECT_EQ(capture.messages(logLevel::ERROR).size(), 4U);
    EXPECT_EQ(capture.messages(logLevel::WARNING), std::vector<std::string>{"Damaged packet."});
    ekConfigNodeRemoveNode(node("/mainloop/images/"));
    ekConfigNodeRemoveNode(node("/mainloop/other/"));
}

// The module's removal takes its node away: what its runs counted is logged then, and only theirs. Removing a node
// above it (the whole /mainloop/) counts as its removal too.
TEST_F(RepeatedReportTest, RemovingTheModuleSumsUpItsRuns) {
    ekModuleDataS first = moduleData("/mainloop/first/");
    ekModuleDataS second = moduleData("/mainloop/second/");
    for (int occurrence = 0; occurrence < 3; occurrence++) {
        RepeatedReport(&first, logLevel::ERROR, "write").write("first failed.");
        RepeatedReport(&second, logLevel::WARNING, "read").write("second failed.");
    }
    const size_t logged = capture.entries().size();
    // Nodes below the module's, and beside it, are not its removal.
    ekConfigNodeRemoveNode(node("/mainloop/first/outputs/frames/"));
    ekConfigNodeRemoveNode(node("/mainloop/firstborn/"));
    EXPECT_EQ(capture.entries().size(), logged);

    ekConfigNodeRemoveNode(node("/mainloop/first/"));
    const Tally firstTally = tally(capture.messages(logLevel::ERROR), "first failed.");
    EXPECT_EQ(firstTally.firsts, 1);
    EXPECT_EQ(firstTally.repeats, 2U);
    EXPECT_EQ(firstTally.inAll, 3U);
    EXPECT_LT(tally(capture.messages(logLevel::WARNING), "second failed.").repeats, 2U) << "not the second's removal";

    ekConfigNodeRemoveNode(node("/mainloop/"));
    const Tally secondTally = tally(capture.messages(logLevel::WARNING), "second failed.");
    EXPECT_EQ(secondTally.firsts, 1);
    EXPECT_EQ(secondTally.repeats, 2U);
    EXPECT_EQ(secondTally.inAll, 3U);
}

// Any WARNING or ERROR of a module is said once: its text again is counted, whether the module's code logs it
// (ekLog, on the module's thread) or any thread logs it under the module's name (ekModuleLog), and the count is
// summed up at a long interval, measured on the test's clock, and when the module's node goes.
std::atomic<int64_t> testNanoseconds{0};

int64_t testClock() noexcept {
    return testNanoseconds.load();
}

TEST_F(RepeatedReportTest, AModulesTextSaidAgainIsCountedAndSummedUpAtALongInterval) {
    capture.useSummaryClock(&testClock);
    ekModuleDataS module = moduleData("/mainloop/acc/");
    ekModuleDataS other = moduleData("/mainloop/other/");
    const std::string text = "Option 'decayFunction': 'Lin' is not one of its choices (None, Linear); using 'None' "
                             "instead.";
    for (int pass = 0; pass < 5; pass++) {
        ekModuleLog(&module, static_cast<int>(logLevel::WARNING), text.c_str());
        capture.runModuleCode(&module);
        ek::Log(logLevel::WARNING, "{:s}", text);
        ek::Log(logLevel::INFO, "Started.");
        capture.runModuleCode(nullptr);
    }
    EXPECT_EQ(capture.messages(logLevel::WARNING), std::vector<std::string>{text});
    EXPECT_EQ(capture.messages(logLevel::INFO).size(), 5U) << "only problems are said once";
    // Another module's line, and a line outside any module's code, are not this module's.
    ekModuleLog(&other, static_cast<int>(logLevel::WARNING), text.c_str());
    ek::Log(logLevel::WARNING, "{:s}", text);
    EXPECT_EQ(capture.messages(logLevel::WARNING).size(), 3U);

    testNanoseconds += 59'000'000'000;
    ekModuleLog(&module, static_cast<int>(logLevel::WARNING), text.c_str());
    EXPECT_EQ(capture.messages(logLevel::WARNING).size(), 3U) << "a minute has not passed";
    testNanoseconds += 1'000'000'000;
    ekModuleLog(&module, static_cast<int>(logLevel::WARNING), text.c_str());
    ASSERT_EQ(capture.messages(logLevel::WARNING).size(), 4U);
    EXPECT_EQ(capture.messages(logLevel::WARNING).back(),
              text + " (repeated 11 times since the last report, 12 in all)");

    ekModuleLog(&module, static_cast<int>(logLevel::WARNING), text.c_str());
    ekConfigNodeRemoveNode(node("/mainloop/acc/"));
    EXPECT_EQ(capture.messages(logLevel::WARNING).back(),
              text + " (repeated 1 times since the last report, 13 in all)");
    ekConfigNodeRemoveNode(node("/mainloop/other/"));
}

// What counts as a change of the module's configuration, after which its texts are news again: a writable attribute
// of its node or below that takes another value, from anyone but the module's own code, and other than its `running`
// (a restart sets nothing new).
TEST_F(RepeatedReportTest, AChangeOfTheModulesConfigurationMakesItsTextsNews) {
    struct Change {
        const char *what;
        std::function<void(ekModuleDataS &module)> make;
        bool news;
    };
    const auto put = [this](const char *path, const char *key, int32_t value) {
        ek::Config::Node(node(path)).put<ek::Config::INT>(key, value);
    };
    const std::vector<Change> changes{
        {"an option of the module, by a client", [&](ekModuleDataS &) { put("/mainloop/m/", "option", 2); }, true},
        {"an option in a node below it", [&](ekModuleDataS &) { put("/mainloop/m/frames/", "option", 2); }, true},
        {"a read-only figure it reports",
         [&](ekModuleDataS &) { ek::Config::Node(node("/mainloop/m/")).updateReadOnly<ek::Config::INT>("figure", 2); },
         false},
        {"the same value again", [&](ekModuleDataS &) { put("/mainloop/m/", "option", 1); }, false},
        {"another module's option", [&](ekModuleDataS &) { put("/mainloop/mm/", "option", 2); }, false},
        {"a restart by a client",
         [&](ekModuleDataS &) {
             ek::Config::Node(node("/mainloop/m/")).put<ek::Config::BOOL>("running", false);
             ek::Config::Node(node("/mainloop/m/")).put<ek::Config::BOOL>("running", true);
         },
         false},
        {"its option, by its own code",
         [&](ekModuleDataS &module) {
             capture.runModuleCode(&module);
             put("/mainloop/m/", "option", 2);
             capture.runModuleCode(nullptr);
         },
         false},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.what);
        for (const char *path : {"/mainloop/m/", "/mainloop/m/frames/", "/mainloop/mm/"}) {
            ek::Config::Node(node(path)).create<ek::Config::INT>("option", 1, {0, 9}, ek::Config::NORMAL, "Option.");
        }
        ek::Config::Node(node("/mainloop/m/"))
            .create<ek::Config::INT>("figure", 1, {0, 9}, ek::Config::READ_ONLY, "Figure.");
        ek::Config::Node(node("/mainloop/m/"))
            .create<ek::Config::BOOL>("running", true, {0, 1}, ek::Config::NORMAL, "Run.");
        ekModuleDataS module = moduleData("/mainloop/m/");
        capture.clear();
        ekModuleLog(&module, static_cast<int>(logLevel::ERROR), "Cannot write.");
        ekModuleLog(&module, static_cast<int>(logLevel::ERROR), "Cannot write.");
        change.make(module);
        ekModuleLog(&module, static_cast<int>(logLevel::ERROR), "Cannot write.");
        const std::vector<std::string> expected =
            change.news ? std::vector<std::string>{"Cannot write.",
                                                   "Cannot write. (repeated 1 times since the last report, 2 in all)",
                                                   "Cannot write."}
                        : std::vector<std::string>{"Cannot write."};
        EXPECT_EQ(capture.messages(logLevel::ERROR), expected);
        ekConfigNodeRemoveNode(node("/mainloop/"));
    }
}

// A module whose texts carry ever-changing figures keeps a bounded number of them: the oldest is summed up when it
// makes room.
TEST_F(RepeatedReportTest, AModuleKeepsABoundedNumberOfTexts) {
    ekModuleDataS module = moduleData("/mainloop/m/");
    ekModuleLog(&module, static_cast<int>(logLevel::WARNING), "First.");
    ekModuleLog(&module, static_cast<int>(logLevel::WARNING), "First.");
    for (int figure = 0; figure < 300; figure++) {
        ekModuleLog(&module, static_cast<int>(logLevel::WARNING), fmt::format("Figure {:d}.", figure).c_str());
    }
    const std::vector<std::string> lines = capture.messages(logLevel::WARNING);
    EXPECT_EQ(lines.size(), 302U);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "First. (repeated 1 times since the last report, 2 in all)"),
              lines.end());
    ekConfigNodeRemoveNode(node("/mainloop/"));
}

// The pointing form of a line said before: "<text> (said first at <local time>, <N> times in all)".
struct Pointer {
    std::string text;
    std::string firstSaid;
    uint64_t inAll = 0;
};

std::optional<Pointer> pointerOf(const std::string &line) {
    static const std::regex POINTER(R"(^(.*) \(said first at (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d), (\d+) times in all\)$)");
    std::smatch match;
    if (!std::regex_match(line, match, POINTER)) {
        return std::nullopt;
    }
    return Pointer{match[1].str(), match[2].str(), std::stoull(match[3].str())};
}

// A change of the module's state (disabled, stopped, given up) is no repeat: it is said every time, however often the
// module said the same before, with nothing changed since. A later one points at the first; where the module's own
// line before it gave the reason and was counted, that line is said again in that form, with its latest figures.
TEST_F(RepeatedReportTest, EveryChangeOfStateIsSaidAndALaterOnePointsAtTheFirst) {
    struct Case {
        const char *what;
        // The module's lines of its `occurrence`-th change (from 0).
        std::function<void(ekModuleDataS &module, int occurrence)> change;
        // The problem line each change must show, its text as the `occurrence`-th says it.
        std::function<std::string(int occurrence)> text;
    };
    const auto fixed = [](const std::string &text) { return [text](int) { return text; }; };
    const std::string reason = "Option 'sliceMethod': 'TIMES' is not one of its choices (TIME, NUMBER).";
    const auto stamped = [](int occurrence) {
        return fmt::format("Could not write to file '/full/rec-10_00_{:02d}.aedat4': No space left on device.",
                           occurrence);
    };
    const int error = static_cast<int>(logLevel::ERROR);
    const std::vector<Case> cases{
        {"the runtime's line of the change",
         [&](ekModuleDataS &module, int) {
             ekModuleLogChange(&module, error, "moduleRun(): 'std::runtime_error :: lost', disabling module.");
         },
         fixed("moduleRun(): 'std::runtime_error :: lost', disabling module.")},
        {"a failure after the line that gave its reason",
         [&](ekModuleDataS &module, int) {
             ekModuleLog(&module, error, reason.c_str());
             ekModuleFailed(&module, reason.c_str());
         },
         fixed(reason)},
        {"a change logged below WARNING after the line that gave its reason",
         [&](ekModuleDataS &module, int) {
             capture.runModuleCode(&module);
             ek::Log(logLevel::ERROR, "{:s}", reason);
             capture.runModuleCode(nullptr);
             ekModuleLogChange(&module, static_cast<int>(logLevel::DEBUG), "moduleInit(): 'LoggedFailure', disabling.");
         },
         fixed(reason)},
        {"a failure after a report keyed by what fails, its figures changing",
         [&](ekModuleDataS &module, int occurrence) {
             RepeatedReport(&module, logLevel::ERROR, "start").write("28", stamped(occurrence));
             ekModuleFailed(&module, "Could not start the recording.");
         },
         stamped},
    };
    constexpr int CHANGES = 4;
    for (const Case &item : cases) {
        SCOPED_TRACE(item.what);
        ek::Config::Node(node("/mainloop/m/"))
            .create<ek::Config::BOOL>("running", true, {0, 1}, ek::Config::NORMAL, "Run.");
        ek::Config::Node(node("/mainloop/m/"))
            .create<ek::Config::INT>("option", 1, {0, 9}, ek::Config::NORMAL, "Option.");
        ekModuleDataS module = moduleData("/mainloop/m/");
        capture.clear();
        for (int occurrence = 0; occurrence < CHANGES; occurrence++) {
            item.change(module, occurrence);
        }
        std::vector<std::string> lines = capture.messages(logLevel::ERROR);
        ASSERT_EQ(lines.size(), static_cast<size_t>(CHANGES)) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], item.text(0));
        const std::optional<Pointer> second = pointerOf(lines[1]);
        ASSERT_TRUE(second.has_value()) << lines[1];
        for (int occurrence = 1; occurrence < CHANGES; occurrence++) {
            const std::optional<Pointer> later = pointerOf(lines[occurrence]);
            ASSERT_TRUE(later.has_value()) << lines[occurrence];
            EXPECT_EQ(later->text, item.text(occurrence));
            EXPECT_EQ(later->firstSaid, second->firstSaid);
            EXPECT_EQ(later->inAll, static_cast<uint64_t>(occurrence + 1));
        }

        // Once the configuration changed, the next change is said as new, and the module's removal has nothing
        // left to sum up: every occurrence was said.
        ek::Config::Node(node("/mainloop/m/")).put<ek::Config::INT>("option", 2);
        item.change(module, CHANGES);
        lines = capture.messages(logLevel::ERROR);
        EXPECT_EQ(lines.back(), item.text(CHANGES));
        ekConfigNodeRemoveNode(node("/mainloop/"));
        EXPECT_EQ(capture.messages(logLevel::ERROR).size(), lines.size());
    }
}

// What a listener on a module's node logs is that module's line, whichever thread runs it (the configuration
// server's, for a client's change): said once, as the module's own. A change of a setting makes it news, also for the
// listeners that answer the change.
TEST_F(RepeatedReportTest, AListenersLinesAreItsModulesLines) {
    struct Listener {
        static void warn(ekConfigNode, void *, ekConfigAttributeEvents event, const char *, ekConfigAttributeType,
                         ekConfigAttributeValue) {
            if (event == EK_CONFIG_ATTRIBUTE_MODIFIED) {
                ek::Log(logLevel::WARNING, "The frames are too large.");
            }
        }
    };
    ek::Config::Node frames(node("/mainloop/m/frames/"));
    frames.create<ek::Config::INT>("figure", 1, {0, 999}, ek::Config::READ_ONLY, "Figure.");
    frames.create<ek::Config::INT>("option", 1, {0, 999}, ek::Config::NORMAL, "Option.");
    frames.addAttributeListener(nullptr, &Listener::warn);
    ekModuleDataS module = moduleData("/mainloop/m/");
    ekModuleBindNode(&module);

    // The test's thread runs no module's code, as the server's does not.
    for (int32_t figure = 2; figure < 12; figure++) {
        frames.updateReadOnly<ek::Config::INT>("figure", figure);
    }
    EXPECT_EQ(capture.messages(logLevel::WARNING), std::vector<std::string>{"The frames are too large."});

    frames.put<ek::Config::INT>("option", 2);
    EXPECT_EQ(capture.messages(logLevel::WARNING),
              (std::vector<std::string>{"The frames are too large.",
                                        "The frames are too large. (repeated 9 times since the last report, 10 in all)",
                                        "The frames are too large."}));
    frames.removeAttributeListener(nullptr, &Listener::warn);
    ekConfigNodeRemoveNode(node("/mainloop/"));
}

} // namespace
