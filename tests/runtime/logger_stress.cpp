// The logger under concurrent use: threads log (with and without blocks, through tree error reports) while
// another flips `logLevel` and `limitLogSize` of /system/logger/, whose listener logs under the node's lock.
// The run must end, and the file must hold only whole lines.

#include "logger.hpp"

#include "runtime_log.hpp"
#include "stress_watchdog.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ek::logLevel;
using ek::LoggerInternal::logMessage;

constexpr int LINES_PER_THREAD = 1500;
constexpr int FLIPS = 400;

TEST(LoggerStress, LevelFlipsWhileFourThreadsLogDoNotDeadlock) {
    const ekConfigErrorLogCallback previousCallback = ekConfigTreeErrorLogCallbackGet();
    const std::string path = ek::test::openRuntimeLog();
    ASSERT_FALSE(path.empty());
    const ek::Config::Node logger = ek::Config::GLOBAL.getNode("/system/logger/");
    ::testing::internal::CaptureStdout();

    std::vector<ek::LoggerInternal::LogBlock> blocks(2);
    blocks[0].prefix = "producer";
    blocks[0].level = static_cast<int32_t>(logLevel::DEBUG);
    blocks[1].prefix = "consumer";
    blocks[1].level = static_cast<int32_t>(logLevel::INFO);

    // Lines logged and level flips so far, for the watchdog.
    std::atomic<uint64_t> steps{0};
    const auto logging = [&](const int index) {
        if (index < 2) {
            ek::LoggerInternal::set(&blocks[static_cast<size_t>(index)]);
        }
        for (int i = 0; i < LINES_PER_THREAD; i++) {
            logMessage(logLevel::INFO, "thread " + std::to_string(index) + " line " + std::to_string(i));
            logMessage(logLevel::DEBUG, "debug " + std::to_string(i) + "\nsecond part");
            if (index == 3 && i % 50 == 0) {
                // A non-fatal tree report: the error-log callback logs from inside the tree.
                ekConfigTreeGetNode(ek::Config::GLOBAL, "bad path");
            }
            steps++;
        }
        ek::LoggerInternal::set(nullptr);
    };
    const auto flipping = [&] {
        for (int i = 0; i < FLIPS; i++) {
            logger.put<ek::Config::STRING>("logLevel", (i % 2 == 0) ? "DEBUG" : "INFO");
            logger.put<ek::Config::LONG>("limitLogSize", (i % 3 == 0) ? 40000 : 200000);
            blocks[1].level.store(static_cast<int32_t>((i % 2 == 0) ? logLevel::DEBUG : logLevel::WARNING));
            steps++;
        }
    };

    {
        const ek::test::StressWatchdog watchdog(
            "LoggerStress", [&] { return steps.load(); }, std::chrono::seconds(120));
        std::vector<std::thread> threads;
        for (int index = 0; index < 4; index++) {
            threads.emplace_back(logging, index);
        }
        threads.emplace_back(flipping);
        for (auto &thread : threads) {
            thread.join();
        }
    }

    ::testing::internal::GetCapturedStdout();
    logger.put<ek::Config::STRING>("logLevel", "INFO");
    logger.put<ek::Config::LONG>("limitLogSize", 20971520);
    ekConfigTreeErrorLogCallbackSet(previousCallback);

    const std::regex whole(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: (ERROR|WARNING|INFO|DEBUG): \S+: .*$)");
    const auto lines = ek::test::readLines(path);
    ASSERT_FALSE(lines.empty());
    size_t bad = 0;
    for (const std::string &line : lines) {
        if (!std::regex_match(line, whole) && bad++ < 5) {
            ADD_FAILURE() << "not a whole log line: " << line;
        }
    }
    EXPECT_EQ(bad, 0U);
    const std::string last = logger.get<ek::Config::STRING>("lastLogMessage");
    EXPECT_TRUE(std::regex_match(last, whole)) << last;
}

} // namespace
