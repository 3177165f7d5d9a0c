/*
 * Keeps one repeat counter per fault kind; report() feeds it and stores the latest level and line,
 * which flush() needs to log what is still counted.
 */
#include "client_fault_log.hpp"

#include <utility>

void ClientFaultLog::report(std::string_view kind, ek::logLevel level, const std::string &line) {
    // Looks up by string_view directly; a string is built only for a new kind.
    auto found = kinds_.find(kind);
    if (found == kinds_.end()) {
        found = kinds_.emplace(std::string(kind), Kind()).first;
    }
    Kind &fault = found->second;
    fault.level = level;
    fault.lastLine = line;
    if (const std::optional<std::string> shown = fault.count.occur(line)) {
        ek::Log(level, "{:s}", *shown);
    } else {
        // Held back from the fault's own level, the line still appears at DEBUG.
        ek::Log(ek::logLevel::DEBUG, "{:s}", line);
    }
}

void ClientFaultLog::flush() {
    for (auto &[kind, fault] : kinds_) {
        if (const std::optional<std::string> shown = fault.count.flush(fault.lastLine)) {
            ek::Log(fault.level, "{:s}", *shown);
        }
    }
}
