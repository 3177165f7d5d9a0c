// The runtime's log: a DEBUG message that the level suppresses (through ekLog, as modules log, against an
// empty log callback reached the same way), shown lines appended to the file with the console off
// (against one plain write() of a line of the same length per message), and a flood of 100 000 lines into a log
// at its size limit, which trims it as they come (against the same lines into a log far below its limit).

#include "summary_reporter.hpp"

#include "logger.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/sdk_init.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *DEBUG_TEXT = "Packet of 1000 events accepted, 3 slices pending.";
constexpr const char *INFO_TEXT = "Output 'events' committed a packet of 1000 events at 1700000000000000.";

std::string logDirectory;
std::string logPath;
// The program's own standard output and error: the logger points them at its file when it opens or trims it.
int terminalOut = -1;
int terminalErr = -1;

void restoreTerminal() {
    ::dup2(terminalOut, STDOUT_FILENO);
    ::dup2(terminalErr, STDERR_FILENO);
}

// Where the logger's table would lead without the logger: the cost of reaching it at all.
__attribute__((noinline)) void emptyLog(ek::logLevel level, std::string_view message) {
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(message.data());
}

void suppressedDebugThroughEkLog(benchmark::State &state) {
    for (auto _ : state) {
        ekLog(static_cast<int>(ek::logLevel::DEBUG), DEBUG_TEXT);
    }
}

void suppressedDebugDirect(benchmark::State &state) {
    const std::string_view text(DEBUG_TEXT);
    for (auto _ : state) {
        ek::LoggerInternal::logMessage(ek::logLevel::DEBUG, text);
    }
}

// What a module pays in all: its own formatting comes before the level is looked at.
void suppressedDebugFormatted(benchmark::State &state) {
    int64_t packet = 0;
    for (auto _ : state) {
        ek::Log(ek::logLevel::DEBUG, "Packet {:d} of {:d} events accepted.", packet++, 1000);
    }
}

void emptyCallbackBaseline(benchmark::State &state) {
    const std::function<void(ek::logLevel, std::string_view)> callback = &emptyLog;
    for (auto _ : state) {
        const char *text = DEBUG_TEXT;
        benchmark::DoNotOptimize(text);
        callback(ek::logLevel::DEBUG, std::string_view(text, std::strlen(text)));
    }
}

void shownLinesToFile(benchmark::State &state) {
    const std::string_view text(INFO_TEXT);
    for (auto _ : state) {
        ek::LoggerInternal::logMessage(ek::logLevel::INFO, text);
    }
    state.SetItemsProcessed(state.iterations());
}

void rawWriteBaseline(benchmark::State &state) {
    const std::string path = logDirectory + "/raw.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // A line as the logger writes it: stamp, level, source, message, newline.
    const std::string line = std::string("2024-01-01 00:00:00: INFO: Runtime: ") + INFO_TEXT + "\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

// A flood: 100 000 shown lines into a log that starts at the default limit of 20 MiB, so that the lines keep
// it trimmed, or into an empty one with no limit. Trimming must cost I/O in proportion to the flood, not a copy
// of the whole file every few lines.
constexpr int FLOOD_LINES = 100000;
constexpr int64_t FLOOD_LIMIT = 20971520;

// Makes the log `bytes` long, in whole lines, behind the logger's back (it appends, so it writes after them).
bool fillLog(int64_t bytes) {
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string block;
    const std::string line = std::string("2024-01-01 00:00:00: INFO: Runtime: ") + INFO_TEXT + "\n";
    while (block.size() + line.size() <= 1 << 20) {
        block += line;
    }
    bool written = true;
    for (int64_t left = bytes; written && left > 0;) {
        const size_t size = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
        written = ::write(fd, block.data(), size) == static_cast<ssize_t>(size);
        left -= static_cast<int64_t>(size);
    }
    return ::close(fd) == 0 && written;
}

void flood(benchmark::State &state, const bool atTheLimit) {
    const ek::Config::Node logger = ek::Config::GLOBAL.getNode("/system/logger/");
    const std::string_view text(INFO_TEXT);
    for (auto _ : state) {
        state.PauseTiming();
        if (!fillLog(atTheLimit ? FLOOD_LIMIT : 0)) {
            state.SkipWithError("cannot fill the log");
            break;
        }
        logger.put<ek::Config::LONG>("limitLogSize", atTheLimit ? FLOOD_LIMIT : std::numeric_limits<int64_t>::max());
        state.ResumeTiming();
        for (int line = 0; line < FLOOD_LINES; line++) {
            ek::LoggerInternal::logMessage(ek::logLevel::INFO, text);
        }
        state.PauseTiming();
        restoreTerminal();
        state.ResumeTiming();
    }
    logger.put<ek::Config::LONG>("limitLogSize", std::numeric_limits<int64_t>::max());
    state.SetItemsProcessed(state.iterations() * FLOOD_LINES);
}

void floodAtTheLimit(benchmark::State &state) {
    flood(state, true);
}

void floodBelowTheLimit(benchmark::State &state) {
    flood(state, false);
}

// The logger on a file of its own with the console off, as `--console false` starts it; this program's own
// output goes back to the terminal afterwards (the logger no longer writes there). No trimming, so the
// figure is the cost of a line and not of copying the file.
bool openLog(ek::SDKLibFunctionPointers &table) {
    std::string directory = (std::filesystem::temp_directory_path() / "ek-logger-bench-XXXXXX").string();
    if (::mkdtemp(directory.data()) == nullptr) {
        return false;
    }
    logDirectory = directory;
    logPath = directory + "/runtime.log";

    const ek::Config::Node logger = ek::Config::GLOBAL.getNode("/system/logger/");
    logger.create<ek::Config::STRING>("logFile", logPath, {2, 4096}, ek::Config::READ_ONLY | ek::Config::NO_EXPORT,
                                      "Path of the file where all log messages are written to.");

    terminalOut = ::dup(STDOUT_FILENO);
    terminalErr = ::dup(STDERR_FILENO);
    ek::LoggerInternal::disableConsoleOutput();
    ek::LoggerInternal::init();
    logger.put<ek::Config::LONG>("limitLogSize", std::numeric_limits<int64_t>::max());
    restoreTerminal();

    table.log = &ek::LoggerInternal::logMessage;
    ek::SDKLibInit(&table);
    return true;
}

} // namespace

BENCHMARK(suppressedDebugThroughEkLog);
BENCHMARK(suppressedDebugDirect);
BENCHMARK(suppressedDebugFormatted);
BENCHMARK(emptyCallbackBaseline);
BENCHMARK(shownLinesToFile);
BENCHMARK(rawWriteBaseline);
BENCHMARK(floodAtTheLimit)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", ek::bench::minimum);
BENCHMARK(floodBelowTheLimit)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", ek::bench::minimum);

namespace {

// The figures and their ratios to the baselines, after the runs.
void printSummary(const ek::bench::SummaryReporter &reporter) {
    const double suppressed = reporter.get("suppressedDebugThroughEkLog");
    const double empty = reporter.get("emptyCallbackBaseline");
    if (suppressed > 0 && empty > 0) {
        std::printf("suppressed DEBUG message through ekLog: %.1f ns (target <= 50 ns), %.2fx the empty log "
                    "callback (%.1f ns); direct %.1f ns, with the caller's formatting %.1f ns\n",
                    suppressed, suppressed / empty, empty, reporter.get("suppressedDebugDirect"),
                    reporter.get("suppressedDebugFormatted"));
    }
    const double shown = reporter.get("shownLinesToFile");
    const double raw = reporter.get("rawWriteBaseline");
    if (shown > 0 && raw > 0) {
        std::printf("shown lines to the file, console off: %.0f lines/s (target >= 20000/s), %.2fx the time of "
                    "one plain write() per line (%.0f lines/s)\n",
                    1e9 / shown, shown / raw, 1e9 / raw);
    }
    const double atTheLimit = reporter.get("floodAtTheLimit");
    const double belowTheLimit = reporter.get("floodBelowTheLimit");
    if (atTheLimit > 0 && belowTheLimit > 0) {
        std::printf("%d lines into a log at its limit of %lld bytes: %.0f ms, %.2fx the same lines below the limit "
                    "(%.0f ms; target <= 2x)\n",
                    FLOOD_LINES, static_cast<long long>(FLOOD_LIMIT), atTheLimit / 1e6, atTheLimit / belowTheLimit,
                    belowTheLimit / 1e6);
    }
}

} // namespace

int main(int argc, char **argv) {
    static ek::SDKLibFunctionPointers table;
    const int status = ek::bench::runBenchmarks(argc, argv, &printSummary, [] {
        if (!openLog(table)) {
            std::fprintf(stderr, "cannot create a temporary directory for the log\n");
            return false;
        }
        return true;
    });
    std::error_code error;
    std::filesystem::remove_all(logDirectory, error);
    return status;
}
