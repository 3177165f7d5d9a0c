#pragma once

// ek-runtime's log: every message of the runtime, the configuration server and the modules becomes one
// line "<local time>: <LEVEL>: <source>: <message>" on the console, in the log file (kept below
// `limitLogSize` of /system/logger/) and in `lastLogMessage`. The source and the threshold come from the
// log block installed on the calling thread, or are "Runtime" and the global `logLevel` without one.

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/module.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace ek::LoggerInternal {

// In the order of their levels; also the choices offered for every `logLevel` attribute.
inline constexpr std::array<std::string_view, 4> logLevelNames{"ERROR", "WARNING", "INFO", "DEBUG"};

// The logging context of the code running on a thread. Owned by a module or the configuration server; the
// logger only points at it, so it must outlive every thread that has it installed.
struct LogBlock {
    std::string prefix;
    // Changed by the owner's level listener while other threads log.
    std::atomic<int32_t> level{0};
    // The module whose block it is (its lines pass the said-once rule of libeksdk); null for the server's.
    ekModuleData module = nullptr;
};

// Level of a `logLevel` text: the four names, the older "EMERGENCY", "ALERT" and "CRITICAL" as ERROR,
// anything else INFO.
logLevel levelFromName(std::string_view name) noexcept;

// Name shown in a log line: 0 to 3 "ERROR", 4 "WARNING", 7 "DEBUG", any other value "INFO".
std::string_view levelName(int32_t level) noexcept;

// A `logLevel` text that is none of the four names (nor an older one) sets INFO: says so in the WARNING every list
// option gives, naming the text, the choices and INFO, under `block`'s source and threshold (null: the runtime's).
// Called once the level the text sets is in force, so that the line is not filtered by the level before. Never throws.
void warnUnlistedLevel(const LogBlock *block, std::string_view text) noexcept;

// Creates the STRING attribute `logLevel` of `node` ("INFO" unless the node holds a value, offered as the four
// names) and turns a stored name of an older interface into today's: "EMERGENCY", "ALERT" and "CRITICAL" become
// "ERROR", "NOTICE" becomes "INFO". Stores the level it holds then in `block` (null: the caller stores it), warns
// about a text outside the names, and returns the level.
logLevel createLogLevelAttribute(const Config::Node &node, const char *description, LogBlock *block);

// Attribute listener that keeps a log block's level (userData: the LogBlock) in step with the node's `logLevel`,
// warning about a text outside the names.
void logLevelAttributeListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                               const char *changeKey, enum ekConfigAttributeType changeType,
                               union ekConfigAttributeValue changeValue);

// Creates the logger's attributes, opens the file named by `logFile` of /system/logger/ and becomes the
// tree's error-log callback. Ends the process with status 1 when the file cannot be opened. Calling it again
// keeps the open file and the settings, and installs the error-log callback again.
void init();

// The runtime's log callback (behind ekLog). Never throws.
void logMessage(logLevel level, std::string_view message);

// A message under `block`'s source and threshold whatever the calling thread (behind ekModuleLog). Never throws.
void logWithBlock(const LogBlock &block, logLevel level, std::string_view message);

// Installs `block` (null: the runtime's defaults) for the calling thread.
void set(const LogBlock *block) noexcept;
const LogBlock *get() noexcept;

// Stops writing log lines to the console; from Init on, standard output and standard error (descriptors 1
// and 2, whoever writes to them) go into the log file. Called before Init.
void disableConsoleOutput();

} // namespace ek::LoggerInternal
