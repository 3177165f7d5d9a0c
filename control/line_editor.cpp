#include "line_editor.hpp"

#include "ek-sdk/output_target.hpp"

#include <boost/locale/utf.hpp>

#include <histedit.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <expected>
#include <istream>
#include <string_view>

namespace ek::control {

namespace {

// Entries kept in the history file.
constexpr int HISTORY_LENGTH = 100;

// The editor calls back through plain functions; the editor's client data leads back to the LineEditor.
LineEditor *editorOf(EditLine *editLine) {
    void *data = nullptr;
    el_get(editLine, EL_CLIENTDATA, &data);
    return static_cast<LineEditor *>(data);
}

char *promptOf(EditLine *editLine) {
    LineEditor *editor = editorOf(editLine);
    return (editor != nullptr) ? editor->promptText() : nullptr;
}

unsigned char completeKey(EditLine *editLine, int /*key*/) {
    LineEditor *editor = editorOf(editLine);
    return (editor != nullptr) ? static_cast<unsigned char>(editor->complete()) : static_cast<unsigned char>(CC_ERROR);
}

// The editor reads keys and inserts completions as characters of LC_CTYPE's encoding, and drops every byte that is
// none: in the C locale, which a program has until it asks for another, that is each byte of "±" or "°". Takes the
// environment's choice, and UTF-8 where that is plain C (LANG unset, or C or POSIX) or a locale this system lacks, so
// that the values the system itself holds can be typed. Only the editor needs it: piped lines are passed on as bytes.
void useCharacterLocale() {
    const char *chosen = std::setlocale(LC_CTYPE, "");
    if (chosen == nullptr || std::strcmp(chosen, "C") == 0 || std::strcmp(chosen, "POSIX") == 0) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
}

// `text` without a UTF-8 character cut short at its end: the part common to two candidates may end inside one.
std::string_view wholeCharacters(std::string_view text) {
    using Utf = boost::locale::utf::utf_traits<char>;
    const char *const end = text.data() + text.size();
    for (const char *position = text.data(); position != end;) {
        const char *const character = position;
        if (Utf::decode(position, end) == boost::locale::utf::incomplete) {
            return text.substr(0, static_cast<size_t>(character - text.data()));
        }
    }
    return text;
}

// What a listing shows of a candidate: the word it completes, not the whole line again. Candidates share the
// common part up to that word; a path shows from its last part on, as a shell lists file names.
size_t shownFrom(std::string_view common) {
    const size_t separator = common.find_last_of(" /");
    return (separator == std::string_view::npos) ? 0 : separator + 1;
}

} // namespace

LineEditor::LineEditor(std::istream &fallbackInput_)
    : fallbackInput(fallbackInput_), editing_(::isatty(STDIN_FILENO) == 1) {
    history_ = history_init();
    HistEvent event;
    history(history_, &event, H_SETSIZE, HISTORY_LENGTH);

    if (!editing_) {
        return;
    }
    // Before the editor starts: it learns the encoding once, there.
    useCharacterLocale();
    editLine_ = el_init("ek-control", stdin, stdout, stderr);
    if (editLine_ == nullptr) {
        editing_ = false;
        return;
    }
    el_set(editLine_, EL_CLIENTDATA, static_cast<void *>(this));
    el_set(editLine_, EL_EDITOR, "emacs");
    // The terminal is put back in order when a signal ends the program during a read.
    el_set(editLine_, EL_SIGNAL, 1);
    el_set(editLine_, EL_PROMPT, &promptOf);
    // The user's own editor settings (~/.editrc), read before the Tab binding so that Tab completes.
    el_source(editLine_, nullptr);
    el_set(editLine_, EL_HIST, history, history_);
    // The wide form: the narrow one copies the two texts and never frees the copies.
    el_wset(editLine_, EL_ADDFN, L"ek-complete", L"Complete the command line", &completeKey);
    el_set(editLine_, EL_BIND, "^I", "ek-complete", nullptr);
}

LineEditor::~LineEditor() {
    if (editLine_ != nullptr) {
        el_end(editLine_);
    }
    history_end(history_);
}

void LineEditor::setCompleter(Completer completer) {
    completer_ = std::move(completer);
}

char *LineEditor::promptText() noexcept {
    return prompt_.data();
}

int LineEditor::complete() noexcept {
    // Nothing may throw back into the editor's C code.
    try {
        // The editor counts characters, the completer bytes: a "±" typed before the cursor is one and two.
        const LineInfoW *characters = el_wline(editLine_);
        const LineInfo *info = el_line(editLine_);
        if (!completer_ || info == nullptr || characters == nullptr || info->cursor < info->buffer ||
            characters->cursor < characters->buffer) {
            return CC_ERROR;
        }
        const std::string typed(info->buffer, info->cursor);
        const auto typedCharacters = static_cast<int>(characters->cursor - characters->buffer);
        const std::vector<std::string> candidates = completer_(typed);
        if (candidates.empty()) {
            return CC_REFRESH_BEEP;
        }

        // As far as all candidates agree: the line becomes that.
        std::string_view common = candidates.front();
        for (const std::string &candidate : candidates) {
            size_t length = 0;
            while (length < common.size() && length < candidate.size() && common[length] == candidate[length]) {
                length++;
            }
            common = common.substr(0, length);
        }
        common = wholeCharacters(common);
        if (common != typed) {
            el_deletestr(editLine_, typedCharacters);
            if (!common.empty() && el_insertstr(editLine_, std::string(common).c_str()) != 0) {
                // A text the editor cannot take leaves the line as it was typed.
                el_insertstr(editLine_, typed.c_str());
                return CC_REFRESH_BEEP;
            }
            return CC_REFRESH;
        }
        if (candidates.size() == 1) {
            return CC_NORM;
        }

        // Nothing more to add: the choices, each by the word it would complete, under the line.
        FILE *output = nullptr;
        if (el_get(editLine_, EL_GETFP, 1, &output) != 0 || output == nullptr) {
            return CC_REFRESH_BEEP;
        }
        const size_t from = shownFrom(common);
        std::fputc('\n', output);
        for (const std::string &candidate : candidates) {
            std::fprintf(output, "%s  ", candidate.c_str() + std::min(from, candidate.size()));
        }
        std::fputc('\n', output);
        std::fflush(output);
        return CC_REDISPLAY;
    } catch (...) {
        return CC_ERROR;
    }
}

std::optional<std::string> LineEditor::readLine(const std::string &prompt) {
    if (editing_) {
        prompt_.assign(prompt.begin(), prompt.end());
        prompt_.push_back('\0');
        int count = 0;
        const char *line = el_gets(editLine_, &count);
        if (line == nullptr || count <= 0) {
            return std::nullopt;
        }
        std::string text(line, static_cast<size_t>(count));
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return text;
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
    HistEvent event;
    (void)history(history_, &event, H_LOAD, path.c_str());
}

void LineEditor::addHistory(const std::string &line) {
    HistEvent event;
    (void)history(history_, &event, H_ENTER, line.c_str());
}

void LineEditor::saveHistory(const std::string &path) {
    // Opened by the check of every file opened for writing, never blocking: the editor's own open would wait for a
    // reader of a named pipe put in the history's place.
    const std::expected<int, OpenRefusal> fd = openOutputFile(path, O_CREAT | O_TRUNC, 0600);
    if (!fd) {
        return;
    }
    // The editor makes the file private, which must not reach a device the history is linked to (/dev/null).
    struct stat status {};
    if (::fstat(*fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(*fd);
        return;
    }
    std::FILE *const file = ::fdopen(*fd, "w");
    if (file == nullptr) {
        ::close(*fd);
        return;
    }
    HistEvent event;
    (void)history(history_, &event, H_SAVE_FP, file);
    (void)std::fclose(file);
}

} // namespace ek::control
