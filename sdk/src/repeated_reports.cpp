// The counts of the messages that modules' failures repeat, kept here for the whole process rather than in the
// module objects: a module object lives from one start to its stop, and a source that loops restarts the modules
// behind it every time round, so a count kept in the object would start over, and its first line come again, on
// every start. A count belongs to its module's node and is summed up when that node is removed.

#include "repeated_reports.hpp"

#include "ek-sdk/module.h"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/repeated_message.hpp"
#include "ek-sdk/thread_annotations.hpp"
#include "node.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ek {
namespace {

// The repeats of one topic of one module.
struct Run {
    int level;
    std::string reason;
    // The text of the latest occurrence: the numbers some messages carry belong in the summary.
    std::string latest;
    RepeatedMessage counter;
    // The module's node, to tell which runs a removal ends.
    const ek_config_node *moduleNode;
};

struct Line {
    ekModuleData moduleData;
    int level;
    std::string text;
};

using RunKey = std::pair<ekModuleData, std::string>;

struct Runs {
    Mutex mutex;
    std::map<RunKey, Run, std::less<>> byModule EK_GUARDED_BY(mutex);
};

Runs &runs() {
    // Never destroyed: modules may report from threads that outlive static destruction.
    static auto *const all = new Runs();
    return *all;
}

std::string_view textOf(const char *text) {
    return (text == nullptr) ? std::string_view() : std::string_view(text);
}

void logLines(const std::vector<Line> &lines) {
    for (const Line &line : lines) {
        ekModuleLog(line.moduleData, line.level, line.text.c_str());
    }
}

void takeSummary(const RunKey &key, Run &run, std::vector<Line> &lines) {
    if (std::optional<std::string> summary = run.counter.flush(run.latest)) {
        lines.push_back({key.first, run.level, std::move(*summary)});
    }
}

// Whether `node` is `below` or one of its ancestors (same tree, path a prefix of its path).
bool isAtOrAbove(const ek_config_node *node, const ek_config_node *below) {
    return node == below || (node->tree == below->tree && below->path.starts_with(node->path));
}

} // namespace

void repeatedReportsNodeRemoved(const ek_config_node *node) {
    std::vector<Line> lines;
    {
        Runs &all = runs();
        MutexLock lock(all.mutex);
        for (auto entry = all.byModule.begin(); entry != all.byModule.end();) {
            if (entry->second.moduleNode != nullptr && isAtOrAbove(node, entry->second.moduleNode)) {
                takeSummary(entry->first, entry->second, lines);
                entry = all.byModule.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    // Logged with no lock held: the log writes into the tree.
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
        ek::Runs &all = ek::runs();
        ek::MutexLock lock(all.mutex);
        ek::RunKey key(moduleData, std::string(ek::textOf(topic)));
        auto found = all.byModule.find(key);
        if (found != all.byModule.end() && found->second.reason != ek::textOf(reason)) {
            ek::takeSummary(found->first, found->second, lines);
            all.byModule.erase(found);
            found = all.byModule.end();
        }
        if (found == all.byModule.end()) {
            found = all.byModule
                        .emplace(std::move(key), ek::Run{level,
                                                         std::string(ek::textOf(reason)),
                                                         {},
                                                         ek::RepeatedMessage(),
                                                         moduleData->moduleNode})
                        .first;
        }
        ek::Run &run = found->second;
        run.level = level;
        // Assigned into the capacity the text has, so that a flood allocates nothing per occurrence.
        run.latest.assign(ek::textOf(message));
        if (std::optional<std::string> line = run.counter.occur(run.latest)) {
            lines.push_back({moduleData, level, std::move(*line)});
        }
    }
    ek::logLines(lines);
}

EK_SDK_EXPORT void ekModuleReportRepeatedEnd(ekModuleData moduleData, const char *topic) {
    std::vector<ek::Line> lines;
    {
        ek::Runs &all = ek::runs();
        ek::MutexLock lock(all.mutex);
        const auto found = all.byModule.find(ek::RunKey(moduleData, std::string(ek::textOf(topic))));
        if (found == all.byModule.end()) {
            return;
        }
        ek::takeSummary(found->first, found->second, lines);
        all.byModule.erase(found);
    }
    ek::logLines(lines);
}

} // extern "C"
