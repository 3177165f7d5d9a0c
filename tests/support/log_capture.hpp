#pragma once

// Test support for code that logs through ek::Log: attaches a gateway table whose only slot is
// the log and records every message that reaches it, with its level. Detaches the gateway again
// on destruction, so at most one capture may exist at a time.

#include "ek-sdk/sdk_init.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ek::test {

struct LogEntry {
    logLevel level;
    std::string message;
};

class LogCapture {
public:
    LogCapture() {
        table_.log = [this](logLevel level, std::string_view message) {
            std::lock_guard lock(mutex_);
            entries_.push_back(LogEntry{level, std::string(message)});
        };
        SDKLibInit(&table_);
    }

    ~LogCapture() { SDKLibInit(nullptr); }

    // Plays the host's part of telling whose code runs: from now on every call counts as the code of `module` (null:
    // no module's). Not thread-safe: called while nothing logs.
    void runModuleCode(ekModuleData module) {
        table_.currentModule = [module] { return module; };
    }

    // The clock of the long interval between summaries of repeated lines, for the runs that begin from now on.
    void useSummaryClock(RateLimiter::Clock clock) noexcept { table_.summaryClock = clock; }

    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogEntry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

    // The messages of one level, in the order logged.
    std::vector<std::string> messages(logLevel level) const {
        std::vector<std::string> found;
        for (const LogEntry &entry : entries()) {
            if (entry.level == level) {
                found.push_back(entry.message);
            }
        }
        return found;
    }

    // Whether a message of the level contains the text.
    bool contains(logLevel level, std::string_view text) const {
        const std::vector<std::string> found = messages(level);
        return std::any_of(found.begin(), found.end(),
                           [text](const std::string &message) { return message.find(text) != std::string::npos; });
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    SDKLibFunctionPointers table_;
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

} // namespace ek::test
