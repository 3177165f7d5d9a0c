#pragma once

// `ek::RepeatedReport`: one message of a module that a failure can repeat without end (for every packet of a damaged
// file, every image a full disk refuses, every start of a module that a looping source restarts). The first
// occurrence is logged as it is, later ones are counted and logged about once a minute as the latest text with the
// count, and what is left is summed up when the reason changes, when the module ends the run (end()), when the
// module's configuration changes or when the module is removed. libeksdk keeps the count (ekModuleReportRepeated), so
// it goes on across the module's stops and starts, which destroy the module object and this one with it. An
// occurrence is known by its topic and reason, never by its text: figures that change from one to the next (an
// offset, a file name stamped with the time, a client's port) do not make it new, and the summary carries the latest.
// A message whose text alone tells the fault needs none of this: every WARNING and ERROR of a module is said once
// (ekModuleLog).

#include "ek-sdk/log.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/printable_text.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace ek {

class RepeatedReport {
public:
    // `topic`: what fails, unique among the module's repeated messages. `reason`: that of the occurrences written
    // without one (the file being read, for example); empty: the topic.
    RepeatedReport(ekModuleData moduleData, logLevel level, std::string topic, std::string reason = {})
        : moduleData_(moduleData), level_(level), topic_(std::move(topic)),
          reason_(reason.empty() ? topic_ : std::move(reason)) {}

    // One occurrence for the reason `reason` (an error number, a file): another reason than the last one's sums up
    // the last one's count first.
    void write(std::string_view reason, std::string_view message) const {
        ekModuleReportRepeated(moduleData_, static_cast<int>(level_), topic_.c_str(), printable(reason).c_str(),
                               printable(message).c_str());
    }

    void write(std::string_view message) const { write(reason_, message); }

    template <typename... Args>
    void format(fmt::format_string<Args...> formatString, Args &&...args) const {
        write(fmt::format(formatString, std::forward<Args>(args)...));
    }

    // The failure is over (what failed works again, the input ended): its count not yet reported is logged now, and
    // the next occurrence is logged as new.
    void end() const { ekModuleReportRepeatedEnd(moduleData_, topic_.c_str()); }

private:
    ekModuleData moduleData_;
    logLevel level_;
    std::string topic_;
    std::string reason_;
};

} // namespace ek
