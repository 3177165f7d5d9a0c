// One bound for the lines of a configuration import, and the report of the keys its owners never declared.
//
// Locks: the bound's mutex is a leaf, released before a line is logged; the report of unclaimed keys reads one
// node's attributes at a time under its attributeLock and logs with no lock of the tree held.

#include "import_report.hpp"

#include "attribute_text.hpp"
#include "ek-sdk/config_xml.h"
#include "ek-sdk/log.hpp"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/spelled_alike.hpp"
#include "ek-sdk/thread_annotations.hpp"
#include "error.hpp"
#include "helper.hpp"
#include "node.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Lines shown of one import, counting what its reading and the later declarations say; the rest is counted.
constexpr size_t SHOWN_LINES = 20;

// Lines shown of one run of lines and counted after it.
struct LineBound {
    size_t shown = 0;
    size_t heldBack = 0;
    // Lines since the host last asked: a host's call that finds none ends a run of lines, and counts what it held back.
    size_t sinceCount = 0;
};

struct ImportLines {
    ek::Mutex mutex;
    // The last import into the process-wide tree: the configuration file, whose lines share one bound, never shown
    // again once it is spent, whenever they come.
    ekImportSerial file EK_GUARDED_BY(mutex) = MADE_BY_SYSTEM;
    LineBound fileLines EK_GUARDED_BY(mutex);
    // Lines about other values (a client's, an earlier import's): a bound for each run of them, ended by a host's
    // call that finds none since the one before, so that a value given up long after (by a module a client adds) is
    // shown again.
    LineBound otherLines EK_GUARDED_BY(mutex);
};

ImportLines &importLines() {
    // Never destroyed: declarations may come from threads that outlive static destruction.
    static auto *const lines = new ImportLines();
    return *lines;
}

ekImportSerial newImportSerial() noexcept {
    static std::atomic<ekImportSerial> last{CLIENT_IMPORT};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Whether the line is to be shown; counts it otherwise.
bool takeLine(LineBound &bound) {
    bound.sinceCount++;
    if (bound.shown >= SHOWN_LINES) {
        bound.heldBack++;
        return false;
    }
    bound.shown++;
    return true;
}

// At a host's call: what a run of lines that has stopped held back, which ends the run; 0 while lines still come.
size_t endOfRun(LineBound &bound, const bool showAgain) {
    if (std::exchange(bound.sinceCount, 0) != 0) {
        return 0;
    }
    if (showAgain) {
        bound.shown = 0;
    }
    return std::exchange(bound.heldBack, 0);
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

void logHeldBack(const size_t heldBack) noexcept {
    if (heldBack == 0) {
        return;
    }
    try {
        logImportLine(fmt::format("{:d} more elements not taken as written, not logged one by one", heldBack));
    } catch (const std::exception &) {
        // As for any line that finds no memory.
    }
}

// The placeholders of `node` and below that an import made, that no declaration or copy took and that were not told
// yet, as lines; marks them told. Whatever the system made itself (options, the runtime's attributes of inputs and
// outputs, the copies a module makes of what a producer or a recording described) is no user's key, wherever it is.
void collectUnclaimed(ek_config_node *node, std::vector<std::pair<ekImportSerial, std::string>> &lines) {
    {
        std::lock_guard lock(node->attributeLock);
        for (auto &[key, attribute] : node->attributes) {
            if (attribute.placedBy == MADE_BY_SYSTEM || key.starts_with('_') || attribute.unclaimedTold) {
                continue;
            }
            attribute.unclaimedTold = true;
            lines.emplace_back(attribute.placedBy,
                               fmt::format("{:s}, so its value {:s} is not used{:s}", ekConfigNoOptionText(*node, key),
                                           ekConfigQuotedText(ekConfigHelperCppValueToStringConverter(attribute.value)),
                                           ekConfigMeantOptionText(*node, key)));
        }
    }
    for (ek_config_node *child : node->livingChildren()) {
        collectUnclaimed(child, lines);
    }
}

} // namespace

std::string ekConfigNoOptionText(const ek_config_node &node, std::string_view key) {
    return fmt::format("attribute '{:s}' of '{:s}' names no option of the module", key, node.path);
}

std::string ekConfigMeantOptionText(const ek_config_node &node, std::string_view key) {
    // A slip of letter case or of a separator is the likeliest mistake: the key it was meant for, if one is declared
    // there.
    for (const auto &[otherKey, other] : node.attributes) {
        if (other.placedBy == MADE_BY_SYSTEM && (other.flags & EK_CONFIG_FLAGS_IMPORTED) == 0 && otherKey != key &&
            ek::spelledAlike(otherKey, key)) {
            return fmt::format(" (did you mean '{:s}'?)", otherKey);
        }
    }
    return {};
}

ekImportReport::ekImportReport(const bool processWideTree) noexcept
    : serial_(newImportSerial()), processWide_(processWideTree) {
    if (!processWide_) {
        return;
    }
    // A new file: what the one before held back is counted, and the new one's lines are shown.
    size_t heldBack = 0;
    {
        ImportLines &all = importLines();
        ek::MutexLock lock(all.mutex);
        heldBack = all.fileLines.heldBack;
        all.file = serial_;
        all.fileLines = LineBound();
    }
    logHeldBack(heldBack);
}

ekImportReport::~ekImportReport() {
    logHeldBack(std::exchange(heldBack_, 0));
}

void ekImportReport::warn(const std::string_view text) noexcept {
    if (processWide_) {
        ekConfigImportWarning(serial_, text);
        return;
    }
    if (shown_ >= SHOWN_LINES) {
        heldBack_++;
        return;
    }
    shown_++;
    logImportLine(text);
}

void ekConfigImportWarning(const ekImportSerial placedBy, std::string_view text) noexcept {
    {
        ImportLines &all = importLines();
        ek::MutexLock lock(all.mutex);
        const bool ofTheFile = placedBy != MADE_BY_SYSTEM && placedBy == all.file;
        if (!takeLine(ofTheFile ? all.fileLines : all.otherLines)) {
            return;
        }
    }
    logImportLine(text);
}

extern "C" {

EK_SDK_EXPORT void ekConfigImportReportHeldBack(void) {
    size_t fileHeldBack = 0;
    size_t otherHeldBack = 0;
    {
        ImportLines &all = importLines();
        ek::MutexLock lock(all.mutex);
        fileHeldBack = endOfRun(all.fileLines, false);
        otherHeldBack = endOfRun(all.otherLines, true);
    }
    logHeldBack(fileHeldBack);
    logHeldBack(otherHeldBack);
}

EK_SDK_EXPORT void ekConfigNodeReportUnclaimedImports(ekConfigNode node) {
    if (node == nullptr || node->isDead()) {
        return;
    }
    std::vector<std::pair<ekImportSerial, std::string>> lines;
    try {
        collectUnclaimed(node, lines);
    } catch (const std::exception &) {
        // Out of memory while listing: what was collected is still told.
    }
    for (const auto &[placedBy, line] : lines) {
        ekConfigImportWarning(placedBy, line);
    }
}

} // extern "C"
