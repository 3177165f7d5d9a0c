// One bound for the lines of a configuration import, and the report of the keys its owners never declared.
//
// Locks: the bound's mutex is a leaf, released before a line is logged; the report of unclaimed keys reads one
// node's attributes at a time under its attributeLock and logs with no lock of the tree held.

#include "import_report.hpp"

#include "attribute_text.hpp"
#include "ek-sdk/config_xml.h"
#include "ek-sdk/log.hpp"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"
#include "error.hpp"
#include "helper.hpp"
#include "node.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Lines shown of one import, counting what its reading and the later declarations say; the rest is counted.
constexpr size_t SHOWN_LINES = 20;

struct ImportLines {
    ek::Mutex mutex;
    size_t shown EK_GUARDED_BY(mutex) = 0;
    size_t heldBack EK_GUARDED_BY(mutex) = 0;
    // Lines since the last count: a count that finds none ends the import's lines, so that values given up long
    // after it (a module added later, filled in by a client) are shown again.
    size_t sinceCount EK_GUARDED_BY(mutex) = 0;
};

ImportLines &importLines() {
    // Never destroyed: declarations may come from threads that outlive static destruction.
    static auto *const lines = new ImportLines();
    return *lines;
}

void logImportLine(std::string_view text) noexcept {
    try {
        const std::string line = fmt::format("Configuration import: {:s}.", text);
        try {
            ek::logLine(ek::logLevel::WARNING, line);
        } catch (const std::exception &) {
            ekConfigErrorReport(line, false);
        }
    } catch (const std::exception &) {
        // Out of memory for the line: the value's fate stays untold rather than ending the import.
    }
}

char lowerCase(const char character) noexcept {
    return (character >= 'A' && character <= 'Z') ? static_cast<char>(character - 'A' + 'a') : character;
}

bool sameButForCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerCase(x) == lowerCase(y); });
}

// The placeholders of `node` and below that no declaration took and that were not told yet, as lines; marks them
// told. Below the owner's node, `outputs/` is left out: its information nodes are copies of what a producer or a
// recording described (their placeholders copied with them), not options.
void collectUnclaimed(ek_config_node *node, std::vector<std::string> &lines, const bool ownerNode) {
    {
        std::lock_guard lock(node->attributeLock);
        for (auto &[key, attribute] : node->attributes) {
            if ((attribute.flags & EK_CONFIG_FLAGS_IMPORTED) == 0 || key.starts_with('_') || attribute.unclaimedTold) {
                continue;
            }
            attribute.unclaimedTold = true;
            // A slip of letter case is the likeliest mistake: the key it was meant for, if one is declared there.
            std::string meant;
            for (const auto &[otherKey, other] : node->attributes) {
                if ((other.flags & EK_CONFIG_FLAGS_IMPORTED) == 0 && sameButForCase(otherKey, key)) {
                    meant = fmt::format(" (did you mean '{:s}'?)", otherKey);
                    break;
                }
            }
            lines.push_back(fmt::format(
                "attribute '{:s}' of '{:s}' names no option of the module, so its value "
                "{:s} is not used{:s}",
                key, node->path, ekConfigQuotedText(ekConfigHelperCppValueToStringConverter(attribute.value)), meant));
        }
    }
    for (ek_config_node *child : node->livingChildren()) {
        if (!(ownerNode && child->name == "outputs")) {
            collectUnclaimed(child, lines, false);
        }
    }
}

} // namespace

void ekConfigImportBegins() noexcept {
    ekConfigImportReportHeldBack();
    ImportLines &all = importLines();
    ek::MutexLock lock(all.mutex);
    all.shown = 0;
}

void ekConfigImportWarning(std::string_view text) noexcept {
    {
        ImportLines &all = importLines();
        ek::MutexLock lock(all.mutex);
        all.sinceCount++;
        if (all.shown >= SHOWN_LINES) {
            all.heldBack++;
            return;
        }
        all.shown++;
    }
    logImportLine(text);
}

extern "C" {

EK_SDK_EXPORT void ekConfigImportReportHeldBack(void) {
    size_t heldBack = 0;
    {
        ImportLines &all = importLines();
        ek::MutexLock lock(all.mutex);
        heldBack = std::exchange(all.heldBack, 0);
        if (std::exchange(all.sinceCount, 0) == 0) {
            all.shown = 0;
        }
    }
    if (heldBack > 0) {
        logImportLine(fmt::format("{:d} more elements not taken as written, not logged one by one", heldBack));
    }
}

EK_SDK_EXPORT void ekConfigNodeReportUnclaimedImports(ekConfigNode node) {
    if (node == nullptr || node->isDead()) {
        return;
    }
    std::vector<std::string> lines;
    try {
        collectUnclaimed(node, lines, true);
    } catch (const std::exception &) {
        // Out of memory while listing: what was collected is still told.
    }
    for (const std::string &line : lines) {
        ekConfigImportWarning(line);
    }
}

} // extern "C"
