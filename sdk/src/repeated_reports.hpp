#pragma once

// What a module has said and says again: its WARNING and ERROR lines (ekLog from its code or from a listener on its
// node, ekModuleLog), its repeated reports (ekModuleReportRepeated) and the lines that say its state changes
// (ekModuleLogChange, ekModuleFailed), counted by libeksdk for the module's whole life, as the gateway and the tree
// see them. Also the host's log as the gateway reaches it, for the lines that are to be written.

#include "ek-sdk/module.h"
#include "ek-sdk/rate_limiter.hpp"

#include <string>
#include <string_view>
#include <vector>

struct ek_config_node;

namespace ek {

// ERROR and WARNING (and the older levels below WARNING): the levels a module says once.
constexpr bool isProblemLevel(int level) noexcept {
    return level <= 4;
}

// Lines decided on under a lock and logged once it is released: the log writes into the tree.
class ReportLines {
public:
    struct Line {
        ekModuleData moduleData;
        int level;
        std::string text;
        bool runtimeSource;
    };

    void add(ekModuleData moduleData, int level, std::string text, bool runtimeSource = false) {
        lines_.push_back({moduleData, level, std::move(text), runtimeSource});
    }
    bool empty() const noexcept { return lines_.empty(); }
    // Logs them under their modules' names (the runtime's, for a line the module's static initialisation said), and
    // forgets them.
    void log();

private:
    std::vector<Line> lines_;
};

// One WARNING or ERROR of the module: logged when the module has not said the same text since its configuration
// last changed, else counted.
void moduleSays(ekModuleData moduleData, int level, std::string_view message);

// The module whose static initialisation the calling thread runs (ekModuleStaticInitRuns), or null. What it logs
// without naming a module is the runtime's line, and counts as the module's for the rule above.
ekModuleData staticInitModule() noexcept;
void moduleSaysInStaticInit(ekModuleData moduleData, int level, std::string_view message);

// A line of the module that says its state changes (ekModuleLogChange): never only counted.
void moduleChanges(ekModuleData moduleData, int level, std::string_view message);

// The module failed for the reason its latest WARNING or ERROR gave: that line is logged again, pointing at its first,
// when it was counted rather than logged, or when it gave the reason of an earlier failure and was not said since
// (the module is disabled again for the reason it gave once).
void moduleFailsAsSaid(ekModuleData moduleData);

// Whether the module's latest WARNING or ERROR holds `text`.
bool moduleSaidLast(ekModuleData moduleData, std::string_view text);

// Logs what the runs of the modules whose node is `node` or lies below it counted and did not report, and forgets
// them. Called before the node is removed, with no lock of the tree held.
void repeatedReportsNodeRemoved(const ek_config_node *node);

// The writable attribute `key` of `node` takes another value: the modules whose node is `node` or lies above it have
// something new to say, unless the change came from their own code (a player that restarts itself, a module that
// releases its button, a module's listener answering the change) or is the module's own `running` (a restart, by a
// client or by the module). What their runs counted is returned to be logged, and the next occurrence of each is
// news, the lines of the listeners told about this very change included: called under the node's lock, before they
// are told.
ReportLines repeatedReportsNodeChanged(const ek_config_node *node, std::string_view key);

// The host made `moduleData` for its node (ekModuleBindNode).
void bindModuleNode(ekModuleData moduleData) noexcept;

// The module of the nearest node bound to one, from `node` up; null when there is none.
ekModuleData moduleOwning(const ek_config_node *node) noexcept;

// The module of the listeners the calling thread runs (ListenerScope), or null.
ekModuleData listenerModule() noexcept;

// While it exists, the calling thread runs listeners on a node of `moduleData` (null: of no module): what they log
// without naming a module is that module's. Scopes nest; each gives back the one it replaced.
class ListenerScope {
public:
    explicit ListenerScope(ekModuleData moduleData) noexcept;
    ~ListenerScope();

    ListenerScope(const ListenerScope &) = delete;
    ListenerScope &operator=(const ListenerScope &) = delete;

private:
    ekModuleData previous_;
    bool active_;
};

// The host's log as it is, without the rule above: the runtime's (or, without one, standard error), and under the
// module's name.
void hostLog(int level, std::string_view message);
void hostModuleLog(ekModuleData moduleData, int level, std::string_view message);
// The module whose code runs on the calling thread (a listener on its node included), or null.
ekModuleData hostCurrentModule();
RateLimiter::Clock hostSummaryClock() noexcept;

} // namespace ek
