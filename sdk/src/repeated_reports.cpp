// What modules said, kept here for the whole process rather than in the module objects: a module object lives from
// one start to its stop, and a source that loops restarts the modules behind it every time round, so a mark kept in
// the object would be forgotten, and its line come again, on every start. Every WARNING and ERROR of a module passes
// here (the gateway sends them, the runtime's lines about the module and its listeners' lines included), so the rule
// holds for all of them alike: a text the module said already, with nothing changed since, is counted instead of
// logged; so is a repeated report of the same topic and reason, whatever figures its text carries. A run of repeats is
// summed up (its latest text with the count) at a long interval while it goes on, when its reason changes or it ends,
// when the module's configuration changes and when the module's node is removed.
//
// A change of the module's state (it is disabled, stops, gives up) is no repeat: its line is logged every time, and
// points at the first once it was said. When the module's own line before it gave the reason and was counted, that
// line is logged again in the same form, so that a module disabled a second time for the same fault still says so.

#include "repeated_reports.hpp"

#include "ek-sdk/module.h"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/repeated_message.hpp"
#include "ek-sdk/thread_annotations.hpp"
#include "node.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ek {
namespace {

// Between two lines about one run of repeats: long enough that a fault repeated for every packet, or on every pass
// of a looping source, is a line now and then and not a flood.
constexpr int64_t SUMMARY_INTERVAL_MILLISECONDS = 60'000;
// Texts kept per module and kind (plain lines, lines of changes); past it the oldest run is summed up and forgotten,
// so that a module whose lines carry ever-changing figures cannot grow the table without end.
constexpr size_t TEXT_RUNS_PER_MODULE = 256;

// The local time as the log's lines show it: a line that points at the first of its kind names the first's time.
std::string localTimeNow() {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::time_t seconds = static_cast<std::time_t>(now.time_since_epoch().count());
    std::tm local{};
    localtime_r(&seconds, &local);
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
}

// The occurrences of one text, topic or change of one module.
struct Run {
    Run(int level, std::string reason, uint64_t order, RateLimiter::Clock clock)
        : level(level), reason(std::move(reason)), counter(SUMMARY_INTERVAL_MILLISECONDS, clock), order(order) {}

    int level;
    std::string reason;
    // The text of the latest occurrence: the figures some messages carry belong in the summary.
    std::string latest;
    RepeatedMessage counter;
    // When the run began among the module's runs, to tell the oldest.
    uint64_t order;
    std::string firstSaid;
    // The count of occurrences when the run last gave the reason of a failure; 0 before it did.
    uint64_t explainedAt = 0;
    // Said by the module's static initialisation, whose lines are the runtime's.
    bool runtimeSource = false;

    // Counts one occurrence of `latest`; the line to log now, if any.
    std::optional<std::string> occur() {
        std::optional<std::string> line = counter.occur(latest);
        if (counter.total() == 1) {
            firstSaid = localTimeNow();
        }
        return line;
    }

    // What was counted and not yet reported, if anything.
    std::optional<std::string> flush() { return counter.flush(latest); }

    // The latest occurrence again, pointing at the first, when it was counted rather than logged.
    std::optional<std::string> recall() {
        if (counter.takeUnreported() == 0) {
            return std::nullopt;
        }
        return pointingAtFirst();
    }

    std::string pointingAtFirst() const {
        return fmt::format("{:s} (said first at {:s}, {:d} times in all)", latest, firstSaid, counter.total());
    }
};

using Runs = std::map<std::string, Run, std::less<>>;

struct ModuleRuns {
    // The module's node, to tell which runs a change or a removal concerns.
    const ek_config_node *node;
    // By topic of ekModuleReportRepeated, by text of the plain lines and of the lines of changes.
    Runs reports;
    Runs lines;
    Runs changes;
    uint64_t runsBegun = 0;
    // The run of the module's latest WARNING or ERROR (a report or a plain line): the reason of a failure that
    // follows it. Null once that run is gone.
    Run *latestProblem = nullptr;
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

void takeSummary(ekModuleData moduleData, Run &run, ReportLines &lines) {
    if (std::optional<std::string> summary = run.flush()) {
        lines.add(moduleData, run.level, std::move(*summary), run.runtimeSource);
    }
}

void takeSummaries(ekModuleData moduleData, ModuleRuns &module, ReportLines &lines) {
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

// The module's runs; null for a module whose node is gone already (a line of its thread after its removal), which
// would otherwise be kept for ever under data that is freed next.
ModuleRuns *runsOf(Registry &all, ekModuleData moduleData) EK_REQUIRES(all.mutex) {
    if (moduleData->moduleNode == nullptr || moduleData->moduleNode->isDead()) {
        return nullptr;
    }
    ModuleRuns &module =
        all.modules.try_emplace(moduleData, ModuleRuns{moduleData->moduleNode, {}, {}, {}, 0, nullptr}).first->second;
    trackedModules.store(all.modules.size(), std::memory_order_relaxed);
    return &module;
}

void forget(Registry &all, std::map<ekModuleData, ModuleRuns>::iterator module) EK_REQUIRES(all.mutex) {
    all.modules.erase(module);
    trackedModules.store(all.modules.size(), std::memory_order_relaxed);
}

void erase(ModuleRuns &module, Runs &runs, Runs::iterator run) {
    if (module.latestProblem == &run->second) {
        module.latestProblem = nullptr;
    }
    runs.erase(run);
}

// The run of `key` among `runs`: another reason than the run's sums the run up first; a new text past the bound
// makes room by summing up the oldest.
Run &runFor(ekModuleData moduleData, ModuleRuns &module, Runs &runs, std::string_view key, int level,
            std::string_view reason, ReportLines &lines) {
    auto found = runs.find(key);
    if (found != runs.end() && found->second.reason != reason) {
        takeSummary(moduleData, found->second, lines);
        erase(module, runs, found);
        found = runs.end();
    }
    if (found != runs.end()) {
        return found->second;
    }
    if (&runs != &module.reports && runs.size() >= TEXT_RUNS_PER_MODULE) {
        const auto oldest = std::min_element(
            runs.begin(), runs.end(), [](const auto &a, const auto &b) { return a.second.order < b.second.order; });
        takeSummary(moduleData, oldest->second, lines);
        erase(module, runs, oldest);
    }
    return runs.try_emplace(std::string(key), level, std::string(reason), module.runsBegun++, hostSummaryClock())
        .first->second;
}

// One occurrence of `key` among the problems of the module (its reports or its plain lines).
void occur(ekModuleData moduleData, ModuleRuns &module, Runs &runs, std::string_view key, int level,
           std::string_view reason, std::string_view message, ReportLines &lines, const bool runtimeSource = false) {
    Run &run = runFor(moduleData, module, runs, key, level, reason, lines);
    run.level = level;
    run.runtimeSource = runtimeSource;
    // Assigned into the capacity the text has, so that a flood allocates nothing per occurrence.
    run.latest.assign(message);
    module.latestProblem = &run;
    if (std::optional<std::string> line = run.occur()) {
        lines.add(moduleData, level, std::move(*line), runtimeSource);
    }
}

void recallLatestProblem(ekModuleData moduleData, ModuleRuns &module, ReportLines &lines) {
    if (module.latestProblem == nullptr) {
        return;
    }
    if (std::optional<std::string> line = module.latestProblem->recall()) {
        lines.add(moduleData, module.latestProblem->level, std::move(*line), module.latestProblem->runtimeSource);
    }
}

// A module with no node of its own (a line after its removal) says everything as it comes.
void sayPlainly(ekModuleData moduleData, int level, std::string_view message, ReportLines &lines) {
    lines.add(moduleData, level, std::string(message));
}

thread_local ekModuleData listeningModule = nullptr;
thread_local ekModuleData staticInitOf = nullptr;

} // namespace

void ReportLines::log() {
    // Moved out first: a line may make its module say more, through another object.
    const std::vector<Line> lines = std::move(lines_);
    lines_.clear();
    for (const Line &line : lines) {
        if (line.runtimeSource) {
            hostLog(line.level, line.text);
        } else {
            hostModuleLog(line.moduleData, line.level, line.text);
        }
    }
}

void moduleSays(ekModuleData moduleData, int level, std::string_view message) {
    ReportLines lines;
    {
        Registry &all = registry();
        MutexLock lock(all.mutex);
        if (ModuleRuns *module = runsOf(all, moduleData)) {
            occur(moduleData, *module, module->lines, message, level, {}, message, lines);
        } else {
            sayPlainly(moduleData, level, message, lines);
        }
    }
    lines.log();
}

ekModuleData staticInitModule() noexcept {
    return staticInitOf;
}

void moduleSaysInStaticInit(ekModuleData moduleData, int level, std::string_view message) {
    ReportLines lines;
    {
        Registry &all = registry();
        MutexLock lock(all.mutex);
        if (ModuleRuns *module = runsOf(all, moduleData)) {
            occur(moduleData, *module, module->lines, message, level, {}, message, lines, true);
        } else {
            lines.add(moduleData, level, std::string(message), true);
        }
    }
    lines.log();
}

void moduleChanges(ekModuleData moduleData, int level, std::string_view message) {
    ReportLines lines;
    {
        Registry &all = registry();
        MutexLock lock(all.mutex);
        ModuleRuns *module = runsOf(all, moduleData);
        if (module == nullptr) {
            sayPlainly(moduleData, level, message, lines);
        } else if (!isProblemLevel(level)) {
            // The reason is the module's own line before this one: said it must be, this line itself is below it.
            recallLatestProblem(moduleData, *module, lines);
            lines.add(moduleData, level, std::string(message));
        } else {
            Run &run = runFor(moduleData, *module, module->changes, message, level, {}, lines);
            run.level = level;
            run.latest.assign(message);
            // Said every time: nothing of it is left to sum up.
            run.occur();
            run.counter.takeUnreported();
            lines.add(moduleData, level, (run.counter.total() == 1) ? std::string(message) : run.pointingAtFirst());
        }
    }
    lines.log();
}

void moduleFailsAsSaid(ekModuleData moduleData) {
    ReportLines lines;
    {
        Registry &all = registry();
        MutexLock lock(all.mutex);
        const auto module = all.modules.find(moduleData);
        Run *const run = (module == all.modules.end()) ? nullptr : module->second.latestProblem;
        if (run != nullptr) {
            if (std::optional<std::string> line = run->recall()) {
                lines.add(moduleData, run->level, std::move(*line), run->runtimeSource);
            } else if (run->explainedAt == run->counter.total()) {
                // Disabled again for the reason it gave, which nothing said since: one more time of it.
                run->occur();
                run->counter.takeUnreported();
                lines.add(moduleData, run->level, run->pointingAtFirst(), run->runtimeSource);
            }
            run->explainedAt = run->counter.total();
        }
    }
    lines.log();
}

bool moduleSaidLast(ekModuleData moduleData, std::string_view text) {
    if (text.empty()) {
        return false;
    }
    Registry &all = registry();
    MutexLock lock(all.mutex);
    const auto module = all.modules.find(moduleData);
    return module != all.modules.end() && module->second.latestProblem != nullptr &&
           module->second.latestProblem->latest.find(text) != std::string::npos;
}

void repeatedReportsNodeRemoved(const ek_config_node *node) {
    ReportLines lines;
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
    lines.log();
}

ReportLines repeatedReportsNodeChanged(const ek_config_node *node, std::string_view key) {
    ReportLines lines;
    if (trackedModules.load(std::memory_order_relaxed) == 0) {
        return lines;
    }
    Registry &all = registry();
    const ekModuleData writer = hostCurrentModule();
    MutexLock lock(all.mutex);
    for (auto entry = all.modules.begin(); entry != all.modules.end();) {
        const auto next = std::next(entry);
        // A module's `running` starts and stops it, whoever writes it: a restart sets nothing new, and the module
        // that fails again says nothing new.
        const bool restart = node == entry->second.node && key == "running";
        if (entry->first != writer && !restart && isAtOrAbove(entry->second.node, node)) {
            takeSummaries(entry->first, entry->second, lines);
            forget(all, entry);
        }
        entry = next;
    }
    return lines;
}

void bindModuleNode(ekModuleData moduleData) noexcept {
    if (moduleData != nullptr && moduleData->moduleNode != nullptr) {
        moduleData->moduleNode->module.store(moduleData, std::memory_order_release);
    }
}

ekModuleData moduleOwning(const ek_config_node *node) noexcept {
    for (; node != nullptr; node = node->parent) {
        if (ekModuleData moduleData = node->module.load(std::memory_order_acquire)) {
            return moduleData;
        }
    }
    return nullptr;
}

ListenerScope::ListenerScope(ekModuleData moduleData) noexcept
    : previous_(listeningModule), active_(moduleData != nullptr) {
    if (active_) {
        listeningModule = moduleData;
    }
}

ListenerScope::~ListenerScope() {
    if (active_) {
        listeningModule = previous_;
    }
}

ekModuleData listenerModule() noexcept {
    return listeningModule;
}

} // namespace ek

extern "C" {

EK_SDK_EXPORT void ekModuleReportRepeated(ekModuleData moduleData, int level, const char *topic, const char *reason,
                                          const char *message) {
    if (moduleData == nullptr) {
        ekLog(level, message);
        return;
    }
    ek::ReportLines lines;
    {
        ek::Registry &all = ek::registry();
        ek::MutexLock lock(all.mutex);
        if (ek::ModuleRuns *module = ek::runsOf(all, moduleData)) {
            ek::occur(moduleData, *module, module->reports, ek::textOf(topic), level, ek::textOf(reason),
                      ek::textOf(message), lines);
        } else {
            ek::sayPlainly(moduleData, level, ek::textOf(message), lines);
        }
    }
    lines.log();
}

EK_SDK_EXPORT void ekModuleStaticInitRuns(ekModuleData moduleData) {
    ek::staticInitOf = moduleData;
}

EK_SDK_EXPORT void ekModuleReportRepeatedEnd(ekModuleData moduleData, const char *topic) {
    ek::ReportLines lines;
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
        ek::erase(module->second, module->second.reports, found);
    }
    lines.log();
}

EK_SDK_EXPORT void ekModuleBindNode(ekModuleData moduleData) {
    ek::bindModuleNode(moduleData);
}

} // extern "C"
