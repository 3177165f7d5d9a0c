#pragma once

// What a module has said and says again: its WARNING and ERROR lines (ekLog from its code, ekModuleLog) and its
// repeated reports (ekModuleReportRepeated), counted by libeksdk for the module's whole life, as the gateway and the
// tree see them. Also the host's log as the gateway reaches it, for the lines that are to be written.

#include "ek-sdk/module.h"
#include "ek-sdk/rate_limiter.hpp"

#include <string_view>

struct ek_config_node;

namespace ek {

// ERROR and WARNING (and the older levels below WARNING): the levels a module says once.
constexpr bool isProblemLevel(int level) noexcept {
    return level <= 4;
}

// One WARNING or ERROR of the module: logged when the module has not said the same text since its configuration
// last changed, else counted.
void moduleSays(ekModuleData moduleData, int level, std::string_view message);

// Logs what the runs of the modules whose node is `node` or lies below it counted and did not report, and forgets
// them. Called before the node is removed, with no lock of the tree held.
void repeatedReportsNodeRemoved(const ek_config_node *node);

// The writable attribute `key` of `node` changed: the modules whose node is `node` or lies above it have something
// new to say, unless the change came from their own code (a player that restarts itself, a module that releases its
// button) or is the module's own `running` (a restart, by a client or by the module). What their runs counted is
// logged, and the next occurrence of each is news. Called with no lock of `node` held.
void repeatedReportsNodeChanged(const ek_config_node *node, std::string_view key);

// The host's log as it is, without the rule above: the runtime's (or, without one, standard error), and under the
// module's name.
void hostLog(int level, std::string_view message);
void hostModuleLog(ekModuleData moduleData, int level, std::string_view message);
// The module whose code runs on the calling thread, or null.
ekModuleData hostCurrentModule();
RateLimiter::Clock hostSummaryClock() noexcept;

} // namespace ek
