// Locks: the logger's one mutex is a leaf. Nothing runs under it that touches the configuration tree or
// logs, because the tree calls into the logger while it holds its own locks (the level listener runs under
// the lock of /system/logger/, the error-log callback under whatever lock reported). So the size limit is
// kept in an atomic that the listener updates, and lastLogMessage is written after the mutex is released.

#include "logger.hpp"

#include "file_descriptor_io.hpp"

#include "ek-sdk/choice_text.hpp"
#include "ek-sdk/config.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/output_target.hpp"
#include "ek-sdk/printable_text.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ek::LoggerInternal {
namespace {

constexpr int64_t DEFAULT_SIZE_LIMIT = 20971520;
// A trim keeps at least this much less than the limit, so the file is not copied again at the very next line.
constexpr int64_t TRIM_HEADROOM = 10240;
constexpr int32_t LAST_LINE_MAX = 32768;
// Rounds of re-writing lastLogMessage when newer lines overtook this one.
constexpr int PUBLISH_ROUNDS = 4;
constexpr size_t HELD_LINES_MAX = 1000;

struct LogFile {
    Mutex mutex;
    bool disableConsole EK_GUARDED_BY(mutex) = false;
    int fd EK_GUARDED_BY(mutex) = -1;
    std::string filePath EK_GUARDED_BY(mutex);
    // The newest shown line and its number: lastLogMessage is written outside the mutex, so a writer that
    // was overtaken can tell and write the newest line again.
    std::string lastLine EK_GUARDED_BY(mutex);
    uint64_t lastLineNumber EK_GUARDED_BY(mutex) = 0;
    // Lines of the runtime's own code that the threshold in force before the initialisation leaves out: the
    // configuration file is imported, and warned about, before the level it may set is known. They are written once
    // the initialisation has read the level; past HELD_LINES_MAX they are only counted.
    std::vector<std::pair<int32_t, std::string>> heldLines EK_GUARDED_BY(mutex);
    size_t heldLinesLost EK_GUARDED_BY(mutex) = 0;
};

// Never destroyed: other threads may still log while the process exits.
LogFile &logFile() {
    static LogFile *const file = new LogFile();
    return *file;
}

std::atomic<int32_t> systemLogLevel{static_cast<int32_t>(logLevel::ERROR)};
std::atomic<int64_t> sizeLimit{DEFAULT_SIZE_LIMIT};
// Set once lastLogMessage exists; lines reach the tree only from then on.
std::atomic<ekConfigNode> logNode{nullptr};
// Set once the initialisation has read the level in force: lines are held back only before.
std::atomic<bool> levelKnown{false};

thread_local const LogBlock *loggerPtr = nullptr;
// Lines logged while this thread writes lastLogMessage (by listeners of that write or by the error-log
// callback) are left to the outer write, which would otherwise recurse.
thread_local bool publishing = false;

std::string composeLine(const int32_t level, const std::string_view source, const std::string_view message) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::time_t seconds = static_cast<std::time_t>(now.time_since_epoch().count());
    std::tm local{};
    localtime_r(&seconds, &local);

    std::string line = fmt::format("{:%Y-%m-%d %H:%M:%S}: {:s}: ", local, levelName(level));
    line.reserve(line.size() + source.size() + message.size() + 3);
    ek::appendPrintable(line, source);
    line += ": ";
    ek::appendPrintable(line, message);
    return line;
}

// The logger's own messages; nothing may leave the tree's callbacks.
template <typename... Args>
void logFormatted(const logLevel level, fmt::format_string<Args...> format, Args &&...args) noexcept {
    try {
        logMessage(level, fmt::format(format, std::forward<Args>(args)...));
    } catch (const std::exception &) {
    }
}

// Off the main thread, exit() would run the exit handlers and static destructors under running threads.
[[noreturn]] void endProcess() {
    if (gettid() == getpid()) {
        std::exit(EXIT_FAILURE);
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(EXIT_FAILURE);
}

// Through the check of every file opened for writing: a named pipe would take the first 64 KiB and then hold every
// logging thread under the mutex until someone reads it, a socket or block device is no log. Read too, for the trim.
std::expected<int, OpenRefusal> openLog(const std::string &path) {
    return openOutputFile(path, O_RDWR | O_APPEND | O_CREAT);
}

// "Error: 2 (No such file or directory)" or "Error: it is a named pipe (FIFO), not a regular file".
std::string openFailure(const OpenRefusal &refusal) {
    return (refusal.error != 0) ? fmt::format("Error: {:d} ({:s})", refusal.error, refusal.reason)
                                : "Error: " + refusal.reason;
}

// Descriptors rather than the C++ streams, so C stdio and anything else that writes to 1 and 2 lands in the
// file, in whole writes.
void redirectConsole(const int fd) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
}

// Copies `from` from the first line start after `start` to its end into `to`; nothing when there is none.
bool copyTail(const int from, const int64_t start, const int to) {
    std::vector<char> buffer(64 * 1024);
    off_t offset = static_cast<off_t>(start);
    for (;;) {
        const ssize_t got = readAt(from, buffer.data(), buffer.size(), offset);
        if (got <= 0) {
            return got == 0;
        }
        const auto *newline = static_cast<const char *>(std::memchr(buffer.data(), '\n', static_cast<size_t>(got)));
        if (newline != nullptr) {
            offset += static_cast<off_t>(newline - buffer.data()) + 1;
            break;
        }
        offset += static_cast<off_t>(got);
    }

    // To the end as it is now: with the console redirected, others may have appended since the size was read.
    for (;;) {
        const ssize_t copied = ::copy_file_range(from, &offset, to, nullptr, 1 << 20, 0);
        if (copied > 0) {
            continue;
        }
        if (copied == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return false;
        }
        break;
    }
    for (;;) {
        const ssize_t got = readAt(from, buffer.data(), buffer.size(), offset);
        if (got <= 0) {
            return got == 0;
        }
        if (!writeAll(to, std::string_view(buffer.data(), static_cast<size_t>(got)))) {
            return false;
        }
        offset += static_cast<off_t>(got);
    }
}

// The bytes a trim keeps: the newest half of the limit, and never more than limit - TRIM_HEADROOM. Keeping a
// fixed amount less than the limit would copy nearly the whole file after every few lines of a flood, under the
// mutex every logging thread waits for; keeping half copies each byte about once more, whatever the flood.
int64_t trimmedSize(const int64_t limit) {
    return std::min(limit - TRIM_HEADROOM, limit / 2);
}

// Replaces the log by its newest part, at most trimmedSize(limit) bytes starting at a line start. The copy is made
// beside the log (same file system, so the rename cannot fail for crossing one; created exclusively, so no other
// file is followed or overwritten). A copy that fails leaves the log as it is; the next line tries again. Returns
// nothing, or why the reopen failed, after which no file is open.
std::optional<OpenRefusal> trimLocked(LogFile &file, const int64_t size, const int64_t limit) EK_REQUIRES(file.mutex) {
    namespace fs = std::filesystem;
    const fs::path logPath(file.filePath);
    const fs::path directory = logPath.has_parent_path() ? logPath.parent_path() : fs::path(".");
    std::string tempName = (directory / (logPath.filename().string() + ".trim-XXXXXX")).string();

    const int tempFd = ::mkostemp(tempName.data(), O_CLOEXEC);
    if (tempFd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file.fd, &status) == 0) {
        // mkstemp creates 0600; the log keeps the permissions it had.
        (void)::fchmod(tempFd, status.st_mode & 07777);
    }
    const bool copied = copyTail(file.fd, size - trimmedSize(limit), tempFd);
    if (::close(tempFd) != 0 || !copied) {
        ::unlink(tempName.c_str());
        return std::nullopt;
    }

    ::close(file.fd);
    file.fd = -1;

    std::error_code error;
    fs::rename(tempName, logPath, error);
    if (error) {
        fs::copy_file(tempName, logPath, fs::copy_options::overwrite_existing, error);
        fs::remove(tempName, error);
    }

    const std::expected<int, OpenRefusal> reopened = openLog(file.filePath);
    if (!reopened) {
        return reopened.error();
    }
    file.fd = *reopened;
    if (file.disableConsole) {
        redirectConsole(file.fd);
    }
    return std::nullopt;
}

// Writes the newest line into lastLogMessage; again, a few times, while newer lines overtake it.
void publishLastLine(const ekConfigNode node, std::string line, uint64_t number) {
    struct Publishing {
        Publishing() { publishing = true; }
        ~Publishing() { publishing = false; }
    } guard;

    LogFile &file = logFile();
    for (int round = 1;; round++) {
        try {
            // Refused (ERANGE) when longer than the attribute allows: it keeps the previous line.
            Config::Node(node).updateReadOnly<Config::STRING>("lastLogMessage", line);
        } catch (const std::exception &) {
            // The error-log callback's exception for a fatal report: the line is in the log already.
        }
        if (round == PUBLISH_ROUNDS) {
            return;
        }
        MutexLock lock(file.mutex);
        if (file.lastLineNumber == number) {
            return;
        }
        line = file.lastLine;
        number = file.lastLineNumber;
    }
}

void writeLine(const int32_t level, const std::string_view source, const std::string_view message) {
    std::string line = composeLine(level, source, message);
    const ekConfigNode node = logNode.load(std::memory_order_acquire);
    const int64_t limit = sizeLimit.load(std::memory_order_relaxed);
    LogFile &file = logFile();
    uint64_t number = 0;
    std::optional<OpenRefusal> reopenFailure;
    std::string reopenedPath;

    line += '\n';
    {
        MutexLock lock(file.mutex);
        if (!file.disableConsole) {
            writeAll(STDOUT_FILENO, line);
        }
        if (file.fd >= 0) {
            writeAll(file.fd, line);
            // A character device (/dev/null, a terminal) is written but never replaced by a trimmed copy.
            struct stat status {};
            if (::fstat(file.fd, &status) == 0 && S_ISREG(status.st_mode) && limit < status.st_size) {
                reopenFailure = trimLocked(file, status.st_size, limit);
                if (reopenFailure) {
                    reopenedPath = file.filePath;
                }
            }
        }
        line.pop_back();
        if (node != nullptr) {
            file.lastLine = line;
            number = ++file.lastLineNumber;
        }
    }

    if (reopenFailure) {
        logFormatted(logLevel::ERROR, "Failed to re-open log file '{:s}'. {:s}.", reopenedPath,
                     openFailure(*reopenFailure));
        endProcess();
    }
    if (node != nullptr && !publishing) {
        publishLastLine(node, std::move(line), number);
    }
}

void holdLine(const int32_t level, const std::string_view message) {
    LogFile &file = logFile();
    MutexLock lock(file.mutex);
    // Known meanwhile: the line was logged while the level was being read, and is left out as before.
    if (levelKnown.load(std::memory_order_relaxed)) {
        return;
    }
    if (file.heldLines.size() < HELD_LINES_MAX) {
        file.heldLines.emplace_back(level, std::string(message));
    } else {
        file.heldLinesLost++;
    }
}

// The held lines that the level now in force shows, once.
void writeHeldLines() {
    std::vector<std::pair<int32_t, std::string>> lines;
    size_t lost = 0;
    {
        LogFile &file = logFile();
        MutexLock lock(file.mutex);
        if (levelKnown.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        lines.swap(file.heldLines);
        lost = std::exchange(file.heldLinesLost, 0);
    }
    const int32_t threshold = systemLogLevel.load(std::memory_order_relaxed);
    for (const auto &[level, message] : lines) {
        if (level <= threshold) {
            writeLine(level, "Runtime", message);
        }
    }
    if (lost > 0 && static_cast<int32_t>(logLevel::WARNING) <= threshold) {
        writeLine(static_cast<int32_t>(logLevel::WARNING), "Runtime",
                  fmt::format("{:d} more lines logged before the log was opened are lost.", lost));
    }
}

void logLevelListener(ekConfigNode /*node*/, void * /*userData*/, const enum ekConfigAttributeEvents event,
                      const char *changeKey, const enum ekConfigAttributeType changeType,
                      const union ekConfigAttributeValue changeValue) {
    if (event != EK_CONFIG_ATTRIBUTE_MODIFIED && event != EK_CONFIG_ATTRIBUTE_MODIFIED_CREATE) {
        return;
    }
    const std::string_view key(changeKey);
    if (changeType == EK_CONFIG_STRING && key == "logLevel") {
        const std::string_view text(changeValue.stringValue);
        systemLogLevel.store(static_cast<int32_t>(levelFromName(text)), std::memory_order_relaxed);
        logFormatted(logLevel::DEBUG, "Log-level set to {:s}.", text);
        warnUnlistedLevel(nullptr, text);
    } else if (changeType == EK_CONFIG_LONG && key == "limitLogSize") {
        sizeLimit.store(changeValue.longValue, std::memory_order_relaxed);
    }
}

void logConfigLogger(const char *message, const bool fatal) {
    const char *const text = (message == nullptr) ? "" : message;
    logMessage(logLevel::ERROR, text);
    if (fatal) {
        throw std::runtime_error(text);
    }
}

void logShutDownWriteBack() {
    logMessage(logLevel::DEBUG, "Shutting down, flushing outputs.");
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);

    LogFile &file = logFile();
    MutexLock lock(file.mutex);
    if (file.fd >= 0) {
        ::close(file.fd);
        file.fd = -1;
    }
}

} // namespace

logLevel levelFromName(const std::string_view name) noexcept {
    if (name == "ERROR" || name == "EMERGENCY" || name == "ALERT" || name == "CRITICAL") {
        return logLevel::ERROR;
    }
    if (name == "WARNING") {
        return logLevel::WARNING;
    }
    if (name == "DEBUG") {
        return logLevel::DEBUG;
    }
    return logLevel::INFO;
}

std::string_view levelName(const int32_t level) noexcept {
    if (level >= 0 && level <= 3) {
        return logLevelNames[0];
    }
    if (level == 4) {
        return logLevelNames[1];
    }
    if (level == 7) {
        return logLevelNames[3];
    }
    return logLevelNames[2];
}

void init() {
    const Config::Node node = Config::GLOBAL.getNode("/system/logger/");

    // Before the level is known here: a warning about the level is held until it is.
    createLogLevelAttribute(node, "Global log-level.", nullptr);

    node.create<Config::STRING>("lastLogMessage", "", {0, LAST_LINE_MAX}, Config::READ_ONLY | Config::NO_EXPORT,
                                "Most recent line written to the log.");
    node.create<Config::LONG>("limitLogSize", DEFAULT_SIZE_LIMIT, {0, std::numeric_limits<int64_t>::max()},
                              Config::NORMAL, "Maximum size for log file in bytes.");
    sizeLimit.store(node.get<Config::LONG>("limitLogSize"), std::memory_order_relaxed);

    const std::string path = node.get<Config::STRING>("logFile");
    LogFile &file = logFile();
    std::optional<OpenRefusal> openError;
    {
        MutexLock lock(file.mutex);
        if (file.fd < 0) {
            const std::expected<int, OpenRefusal> opened = openLog(path);
            if (!opened) {
                openError = opened.error();
            } else {
                file.fd = *opened;
                file.filePath = path;
            }
        }
        if (file.fd >= 0 && file.disableConsole) {
            // What was written before goes to the console it was meant for.
            std::cout.flush();
            std::cerr.flush();
            std::fflush(stdout);
            std::fflush(stderr);
            redirectConsole(file.fd);
        }
    }
    if (openError) {
        logFormatted(logLevel::ERROR, "Failed to open log file '{:s}'. {:s}.", path, openFailure(*openError));
        endProcess();
    }

    const std::string level = node.get<Config::STRING>("logLevel");
    systemLogLevel.store(static_cast<int32_t>(levelFromName(level)), std::memory_order_relaxed);
    logNode.store(node, std::memory_order_release);

    node.addAttributeListener(nullptr, &logLevelListener);
    static std::once_flag exitHandler;
    std::call_once(exitHandler, [] { std::atexit(&logShutDownWriteBack); });
    ekConfigTreeErrorLogCallbackSet(&logConfigLogger);

    logFormatted(logLevel::INFO, "Started with log file '{:s}', log-level {:s}.", path, level);
    writeHeldLines();
}

namespace {

void logBlockMessage(const LogBlock *const block, const logLevel level, const std::string_view message) {
    try {
        const auto messageLevel = static_cast<int32_t>(level);
        int32_t threshold = 0;
        std::string_view source;
        if (block != nullptr) {
            threshold = block->level.load(std::memory_order_relaxed);
            if (threshold < messageLevel) {
                return;
            }
            source = block->prefix;
        } else {
            threshold = systemLogLevel.load(std::memory_order_relaxed);
            source = "Runtime";
        }

        if (message.empty()) {
            logBlockMessage(block, logLevel::ERROR, "Empty message.");
            return;
        }
        if (messageLevel > threshold) {
            if (block == nullptr && !levelKnown.load(std::memory_order_acquire)) {
                holdLine(messageLevel, message);
            }
            return;
        }
        writeLine(messageLevel, source, message);
    } catch (const std::exception &) {
        // ekLog hands exceptions on into the module that logged; losing the line is the lesser harm.
    }
}

} // namespace

void logMessage(const logLevel level, const std::string_view message) {
    logBlockMessage(loggerPtr, level, message);
}

void logWithBlock(const LogBlock &block, const logLevel level, const std::string_view message) {
    logBlockMessage(&block, level, message);
}

void set(const LogBlock *block) noexcept {
    loggerPtr = block;
}

const LogBlock *get() noexcept {
    return loggerPtr;
}

void disableConsoleOutput() {
    LogFile &file = logFile();
    MutexLock lock(file.mutex);
    file.disableConsole = true;
}

void warnUnlistedLevel(const LogBlock *block, const std::string_view text) noexcept {
    const bool older = text == "EMERGENCY" || text == "ALERT" || text == "CRITICAL" || text == "NOTICE";
    if (older || std::find(logLevelNames.begin(), logLevelNames.end(), text) != logLevelNames.end()) {
        return;
    }
    try {
        const std::string warning =
            choiceWarning("logLevel", text, logLevelNames, levelName(static_cast<int32_t>(logLevel::INFO)));
        if (block != nullptr && block->module != nullptr) {
            // A module's option: the module's line, said once by the module's rule.
            SharedLog(block->module).write(logLevel::WARNING, warning);
        } else {
            logBlockMessage(block, logLevel::WARNING, warning);
        }
    } catch (const std::exception &) {
        // Out of memory for the line: the level is in force all the same.
    }
}

logLevel createLogLevelAttribute(const Config::Node &node, const char *description, LogBlock *block) {
    node.create<Config::STRING>("logLevel", "INFO", {0, std::numeric_limits<int32_t>::max()}, Config::NORMAL,
                                description);
    node.attributeModifierListOptions(
        "logLevel",
        fmt::format("{:s},{:s},{:s},{:s}", logLevelNames[0], logLevelNames[1], logLevelNames[2], logLevelNames[3]),
        false);
    const std::string configuredLevel = node.get<Config::STRING>("logLevel");
    if (configuredLevel == "EMERGENCY" || configuredLevel == "ALERT" || configuredLevel == "CRITICAL") {
        node.put<Config::STRING>("logLevel", "ERROR");
    } else if (configuredLevel == "NOTICE") {
        node.put<Config::STRING>("logLevel", "INFO");
    }
    const std::string text = node.get<Config::STRING>("logLevel");
    const logLevel level = levelFromName(text);
    if (block != nullptr) {
        block->level.store(static_cast<int32_t>(level));
    }
    warnUnlistedLevel(block, text);
    return level;
}

void logLevelAttributeListener(ekConfigNode /*node*/, void *userData, const enum ekConfigAttributeEvents event,
                               const char *changeKey, const enum ekConfigAttributeType changeType,
                               const union ekConfigAttributeValue changeValue) {
    if (event != EK_CONFIG_ATTRIBUTE_MODIFIED || changeType != EK_CONFIG_STRING ||
        std::string_view(changeKey) != "logLevel") {
        return;
    }
    auto *block = static_cast<LogBlock *>(userData);
    block->level.store(static_cast<int32_t>(levelFromName(changeValue.stringValue)));
    warnUnlistedLevel(block, changeValue.stringValue);
}

} // namespace ek::LoggerInternal
