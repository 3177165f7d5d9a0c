#pragma once

// The lines of configuration imports about elements they do not take as written: those the reading finds, and those
// that come later, when an owner declares the attributes an import filled in (a value it gives up) or has declared
// them all (a key it has not). All the lines of one file share one bound, so that a file full of mistakes cannot
// flood the log: the first are shown, the rest counted in one line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct ek_config_node;

// Which import of outside text made an attribute's record (node.hpp): each import of a document has a serial of its
// own; values a client writes as text where nobody has declared one (an import-mode PUT) share CLIENT_IMPORT.
using ekImportSerial = uint64_t;
inline constexpr ekImportSerial MADE_BY_SYSTEM = 0;
inline constexpr ekImportSerial CLIENT_IMPORT = 1;

// The lines of one import's reading. An import into the process-wide tree is the file whose lines, its reading's and
// those that come as owners declare what it filled in, share one bound until the next such import; their count waits
// for them to stop (ekConfigImportReportHeldBack). An import into a tree of its own (a recording's description, which
// no owner declares) has its reading's lines bounded on their own and counted when the reading ends.
class ekImportReport {
public:
    explicit ekImportReport(bool processWideTree) noexcept;
    // The reading is over (or was left by an exception): a tree of its own has its held-back lines counted now.
    ~ekImportReport();

    ekImportReport(const ekImportReport &) = delete;
    ekImportReport &operator=(const ekImportReport &) = delete;

    // What the placeholders this import makes are placed by.
    ekImportSerial serial() const noexcept { return serial_; }

    // Logs "Configuration import: <text>." as a WARNING within the bound, else counts it.
    void warn(std::string_view text) noexcept;

private:
    const ekImportSerial serial_;
    const bool processWide_;
    size_t shown_ = 0;
    size_t heldBack_ = 0;
};

// A line about a value that the import `placedBy` left, told when its owner declares it or has declared all it has
// without it: "Configuration import: <text>." as a WARNING within the bound of that import's lines (the file's, when it
// is the last import into the process-wide tree; else one shared by the other lines until they stop), else counted for
// ekConfigImportReportHeldBack. Never throws: should the log fail, the line goes to the error-log callback as a report
// that is not fatal.
void ekConfigImportWarning(ekImportSerial placedBy, std::string_view text) noexcept;

// "attribute 'k' of '/n/' names no option of the module": what the import says of a key that its owner's declarations
// passed by, and a client's write of it is answered with.
std::string ekConfigNoOptionText(const ek_config_node &node, std::string_view key);

// " (did you mean 'K'?)" for the declared attribute of `node` (none an import placed) whose key `key` is spelled alike
// (ek-sdk/spelled_alike.hpp), or empty. The node's attributeLock is held.
std::string ekConfigMeantOptionText(const ek_config_node &node, std::string_view key);
