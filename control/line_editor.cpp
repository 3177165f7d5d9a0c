#include "line_editor.hpp"

#include <editline/readline.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>

namespace ek::control {

namespace {

// Entries kept in the history file.
constexpr int HISTORY_LENGTH = 100;

// The editor calls back through plain functions, so the completion state is the process's.
LineEditor::Completer activeCompleter;
std::vector<std::string> pendingMatches;
size_t nextMatch = 0;

// Every candidate is a whole line: no character of the line may end the "word" being completed.
char emptyWordBreaks[] = "";

char *nextPendingMatch(const char * /*text*/, int state) {
    if (state == 0) {
        nextMatch = 0;
    }
    if (nextMatch >= pendingMatches.size()) {
        return nullptr;
    }
    // The editor frees every match it is handed.
    return ::strdup(pendingMatches[nextMatch++].c_str());
}

char **attemptCompletion(const char *text, int start, int end) {
    // No fallback to file-name completion when there is nothing to offer.
    rl_attempted_completion_over = 1;
    pendingMatches.clear();
    if (!activeCompleter || rl_line_buffer == nullptr || start < 0 || end < start) {
        return nullptr;
    }

    // Nothing may throw back into the editor's C code.
    try {
        const std::string typed(rl_line_buffer, static_cast<size_t>(end));
        // The editor replaces only the text from `start`; with no word breaks that is the whole
        // line, but a candidate that does not keep the part before it could not be offered anyway.
        const std::string_view kept(typed.data(), static_cast<size_t>(start));
        for (std::string &candidate : activeCompleter(typed)) {
            if (std::string_view(candidate).starts_with(kept)) {
                pendingMatches.push_back(candidate.substr(kept.size()));
            }
        }
    } catch (...) {
        pendingMatches.clear();
    }
    if (pendingMatches.empty()) {
        return nullptr;
    }
    return rl_completion_matches(text, &nextPendingMatch);
}

} // namespace

LineEditor::LineEditor(std::istream &fallbackInput_) :
    fallbackInput(fallbackInput_), editing_(::isatty(STDIN_FILENO) == 1) {
    rl_readline_name = "ek-control";
    rl_initialize();
    using_history();
    stifle_history(HISTORY_LENGTH);

    rl_attempted_completion_function = &attemptCompletion;
    // The editor reads the basic set, the readline interface names the other: both empty.
    rl_basic_word_break_characters     = emptyWordBreaks;
    rl_completer_word_break_characters = emptyWordBreaks;
    rl_completer_quote_characters      = nullptr;
    // Candidates end as the completion made them: no added blank, in the order they were made.
    rl_completion_append_character = '\0';
    rl_completion_suppress_append   = 1;
    rl_sort_completion_matches      = 0;
}

LineEditor::~LineEditor() {
    activeCompleter = nullptr;
    pendingMatches.clear();
    rl_attempted_completion_function = nullptr;
}

void LineEditor::setCompleter(Completer completer) {
    activeCompleter = std::move(completer);
}

std::optional<std::string> LineEditor::readLine(const std::string &prompt) {
    if (editing_) {
        struct FreeDeleter {
            void operator()(char *line) const noexcept { std::free(line); }
        };
        const std::unique_ptr<char, FreeDeleter> line(::readline(prompt.c_str()));
        if (line == nullptr) {
            return std::nullopt;
        }
        return std::string(line.get());
    }

    std::string line;
    if (!std::getline(fallbackInput, line)) {
        return std::nullopt;
    }
    // Commands written on another system end in CR LF.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

void LineEditor::loadHistory(const std::string &path) {
    (void)::read_history(path.c_str());
}

void LineEditor::addHistory(const std::string &line) {
    (void)::add_history(line.c_str());
}

void LineEditor::saveHistory(const std::string &path) {
    (void)::write_history(path.c_str());
}

} // namespace ek::control
