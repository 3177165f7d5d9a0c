#pragma once

// ek-control's line input: an editing prompt with history and Tab completion when standard input
// is a terminal, plain lines otherwise (so commands can be piped in). The history works either
// way.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The editor library's types, kept out of this header.
struct editline;
struct history;

namespace ek::control {

class LineEditor {
public:
    // Whole candidate lines for the text typed before the cursor, in the order to offer them.
    using Completer = std::function<std::vector<std::string>(std::string_view typed)>;

    // Reads `fallbackInput` when standard input is not a terminal.
    explicit LineEditor(std::istream &fallbackInput);
    ~LineEditor();

    LineEditor(const LineEditor &) = delete;
    LineEditor &operator=(const LineEditor &) = delete;

    bool editing() const noexcept { return editing_; }

    void setCompleter(Completer completer);

    // The next line without its line end, or nothing at the end of input.
    std::optional<std::string> readLine(const std::string &prompt);

    // A missing or unreadable file leaves the history as it is.
    void loadHistory(const std::string &path);
    void addHistory(const std::string &line);
    // Failures are ignored: losing the history must not fail a command. Only a regular file is written: a named pipe,
    // socket or device in its place is left alone.
    void saveHistory(const std::string &path);

    // For the editor's callbacks: the prompt being shown, and Tab (an editor result code). Tab sets the line to as
    // much as all candidates agree on; when that adds nothing and there are several, it lists them by the word
    // each would complete.
    char *promptText() noexcept;
    int complete() noexcept;

private:
    std::istream &fallbackInput;
    bool editing_;
    Completer completer_;
    std::vector<char> prompt_{'\0'};
    struct editline *editLine_ = nullptr;
    struct history *history_ = nullptr;
};

} // namespace ek::control
