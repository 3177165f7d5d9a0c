// What modules said, kept here for the whole process rather than in the module objects: a module object lives from
// one start to its stop, and a source that loops restarts the modules behind it every time round, so a mark kept in
// the object would be forgotten, and its line come again, on every start. Every WARNING and ERROR of a module passes
// here (the gateway sends them), so the rule holds for all of them alike: a text the module said already, with
// nothing changed since, is counted instead of logged; so is a repeated report of the same topic and reason. A run of
// repeats is summed up (its latest text with the count) at a long interval while it goes on, when its reason
// changes or it ends, when the module's configuration changes and when the module's node is removed.

#include "repeated_reports.hpp"

#include "ek-sdk/module.h"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/repeated_message.hpp"
#include "ek-sdk/thread_annotations.hpp"
#include "node.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ek {
namespace {

// Between two lines about one run of repeats: long enough that a fault repeated for every packet, or on every pass
// of a looping source, is a line now and then and not a flood.
constexpr int64_t SUMMARY_INTERVAL_MILLISECONDS = 60'000;
// Texts of plain lines kept per module; past it the oldest run is summed up and forgotten, so that a module whose
// lines carry ever-changing figures cannot grow the table without end.
constexpr size_t LINE_RUNS_PER_MODULE = 256;

// The repeats of one text or topic of one module.
struct Run {
    int level;
    std::string reason;
    // The text of the latest occurrence: the figures some messages carry belong in the summary.
    std::string latest;
    RepeatedMessage counter;
    // When the run began among the module's runs, to tell the oldest.
    uint64_t order;
};

using Runs = std::map<std::string, Run, std::less<>>;

struct ModuleRuns {
    // The module's node, to tell which runs a change or a removal concerns.
    const ek_config_node *node;
    // By topic of ekModuleReportRepeated, and by text of the plain lines.
    Runs reports;
    Runs lines;
    uint64_t runsBegun = 0;
};

struct Line {
    ekModuleData moduleData;
    int level;
    std::string text;
};

struct Registry {
    Mutex mutex;
    std::map<ekModuleData, ModuleRuns> modules EK_GUARDED_BY(mutex);
};

// The number of modules with runs, read without the mutex by every change of a writable attribute: outside the
// registry, so that a change made before any module reported neither makes the registry nor allocates.
constinit std::atomic<size_t> trackedModules{0};

Registry &registry() {
    // Never destroyed: modules may report from threads that outlive static destruction.
    static auto *const all = new Registry();
    return *all;
}

std::string_view textOf(const char *text) {
    return (text == nullptr) ? std::string_view() : std::string_view(text);
}

// Logged with no lock held: the log writes into the tree.
void logLines(const std::vector<Line> &lines) {
    for (const Line &line : lines) {
        hostModuleLog(line.moduleData, line.level, line.text);
    }
}

void takeSummary(ekModuleData moduleData, Run &run, std::vector<Line> &lines) {
    if (std::optional<std::string> summary = run.counter.flush(run.latest)) {
        lines.push_back({moduleData, run.level, std::move(*summary)});
    }
}

void takeSummaries(ekModuleData moduleData, ModuleRuns &module, std::vector<Line> &lines) {
    for (Runs *runs : {&module.reports, &module.lines}) {
        for (auto &[key, run] : *runs) {
            takeSummary(moduleData, run, lines);
        }
    }
}

// Whether `node` is `below` or one of its ancestors (same tree, path a prefix of its path).
bool isAtOrAbove(const ek_config_node *node, const ek_config_node *below) {
    return node != nullptr && (node == below || (node->tree == below->tree && below->path.starts_with(node->path)));
}

ModuleRuns &runsOf(Registry &all, ekModuleData moduleData) EK_REQUIRES(all.mutex) {
    ModuleRuns &module =
        all.modules.try_emplace(moduleData, ModuleRuns{moduleData->moduleNode, {}, {}, 0}).first->second;
    trackedModules.store(all.modules.size(), std::memory_order_relaxed);
    return module;
}

void forget(Registry &all, std::map<ekModuleData, ModuleRuns>::iterator module) EK_REQUIRES(all.mutex) {
    all.modules.erase(module);
    trackedModules.store(all.modules.size(), std::memory_order_relaxed);
}

// One occurrence of `key` among `runs` of the module: another reason than the run's sums the run up first.
void occur(ekModuleData moduleData, ModuleRuns &module, Runs &runs, std::string_view key, int level,
           std::string_view reason, std::string_view message, std::vector<Line> &lines) {
    auto found = runs.find(key);
    if (found != runs.end() && found->second.reason != reason) {
        takeSummary(moduleData, found->second, lines);
        runs.erase(found);
        found = runs.end();
    }
    if (found == runs.end()) {
        found = runs.emplace(std::string(key), Run{level,
                                                   std::string(reason),
                                                   {},
                                                   RepeatedMessage(SUMMARY_INTERVAL_MILLISECONDS, hostSummaryClock()),
                                                   module.runsBegun++})
                    .first;
    }
    Run &run = found->second;
    run.level = level;
    // Assigned into the capacity the text has, so that a flood allocates nothing per occurrence.
    run.latest.assign(message);
    if (std::optional<std::string> line = run.counter.occur(run.latest)) {
        lines.push_back({moduleData, level, std::move(*line)});
    }
}

} // namespace

void moduleSays(ekModuleData moduleData, int level, std::string_view message) {
    std::vector<Line> lines;
    {
        Registry &all = registry();
        MutexLock lock(all.mutex);
        ModuleRuns &module = runsOf(all, moduleData);
        if (module.lines.size() >= LINE_RUNS_PER_MODULE && !module.lines.contains(message)) {
            const auto oldest =
                std::min_element(module.lines.begin(), module.lines.end(),
                                 [](const auto &a, const auto &b) { return a.second.order < b.second.order; });
            takeSummary(moduleData, oldest->second, lines);
            module.lines.erase(oldest);
        }
        occur(moduleData, module, module.lines, message, level, {}, message, lines);
    }
    logLines(lines);
}

void repeatedReportsNodeRemoved(const ek_config_node *node) {
    std::vector<Line> lines;
    {
        Registry &all = registry();
        MutexLock lock(all.mutex);
        for (auto entry = all.modules.begin(); entry != all.modules.end();) {
            const auto next = std::next(entry);
            if (isAtOrAbove(node, entry->second.node)) {
                takeSummaries(entry->first, entry->second, lines);
                forget(all, entry);
            }
            entry = next;
        }
    }
    logLines(lines);
}

void repeatedReportsNodeChanged(const ek_config_node *node, std::string_view key) {
    if (trackedModules.load(std::memory_order_relaxed) == 0) {
        return;
    }
    Registry &all = registry();
    const ekModuleData writer = hostCurrentModule();
    std::vector<Line> lines;
    {
        MutexLock lock(all.mutex);
        for (auto entry = all.modules.begin(); entry != all.modules.end();) {
            const auto next = std::next(entry);
            // A module's `running` starts and stops it, whoever writes it: a restart sets nothing new, and the
            // module that fails again says nothing new.
            const bool restart = node == entry->second.node && key == "running";
            if (entry->first != writer && !restart && isAtOrAbove(entry->second.node, node)) {
                takeSummaries(entry->first, entry->second, lines);
                forget(all, entry);
            }
            entry = next;
        }
    }
    logLines(lines);
}

} // namespace ek

extern "C" {

EK_SDK_EXPORT void ekModuleReportRepeated(ekModuleData moduleData, int level, const char *topic, const char *reason,
                                          const char *message) {
    if (moduleData == nullptr) {
        ekLog(level, message);
        return;
    }
    std::vector<ek::Line> lines;
    {
        ek::Registry &all = ek::registry();
        ek::MutexLock lock(all.mutex);
        ek::ModuleRuns &module = ek::runsOf(all, moduleData);
        ek::occur(moduleData, module, module.reports, ek::textOf(topic), level, ek::textOf(reason), ek::textOf(message),
                  lines);
    }
    ek::logLines(lines);
}

EK_SDK_EXPORT void ekModuleReportRepeatedEnd(ekModuleData moduleData, const char *topic) {
    std::vector<ek::Line> lines;
    {
        ek::Registry &all = ek::registry();
        ek::MutexLock lock(all.mutex);
        const auto module = all.modules.find(moduleData);
        if (module == all.modules.end()) {
            return;
        }
        const auto found = module->second.reports.find(ek::textOf(topic));
        if (found == module->second.reports.end()) {
            return;
        }
        ek::takeSummary(moduleData, found->second, lines);
        module->second.reports.erase(found);
    }
    ek::logLines(lines);
}

} // extern "C"
