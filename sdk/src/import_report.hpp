#pragma once

// The lines of configuration imports about elements they do not take as written: those the reading finds, and those
// that come later, when an owner declares the attributes an import filled in (a value it gives up) or has declared
// them all (a key it has not). All of them share one bound, so that a file full of mistakes cannot flood the log.

#include <string_view>

// A new import begins: what the one before held back is counted first, and the new one's lines are shown again.
void ekConfigImportBegins() noexcept;

// Logs "Configuration import: <text>." as a WARNING while fewer than the bound's lines were shown since the import
// began, else counts it for ekConfigImportReportHeldBack. Never throws: should the log fail, the line goes to the
// error-log callback as a report that is not fatal.
void ekConfigImportWarning(std::string_view text) noexcept;
