#pragma once

// How a caught exception is named in log lines: its readable type name, as the "'<type> :: <message>'"
// reports of the runtime and the gateway show it for a developer, or its reason alone, as the module glue
// shows a module's failure to a user.

#include "ek-sdk/printable_text.hpp"

#include <boost/core/demangle.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

namespace ek {

// Implemented by exceptions whose what() is too long for a log line (it holds a stack trace).
// Default visibility: modules are built with hidden symbols, yet their exceptions must be
// recognised in every shared object.
class __attribute__((visibility("default"))) SummarizedException {
public:
    // "Kind: message"
    virtual std::string_view summary() const noexcept = 0;
    // The message alone.
    virtual std::string_view reason() const noexcept = 0;

protected:
    SummarizedException() = default;
    SummarizedException(const SummarizedException &) = default;
    SummarizedException &operator=(const SummarizedException &) = default;
    ~SummarizedException() = default;
};

inline std::string exceptionTypeName(const std::exception &exception) {
    const char *raw = typeid(exception).name();
    if (raw[0] == '*') {
        raw++;
    }
    return boost::core::demangle(raw);
}

namespace detail {

// The image library's exceptions wrap their reason (the member `err`) in a text of their own that adds the library's
// version, its source path and line, the error code and the function: "OpenCV(4.6.0) /build/…/resize.cpp:4052:
// error: (-215:Assertion failed) !ssize.empty() in function 'resize'\n", or, for a reason of several lines, the
// function first and then the reason's lines. The SDK is free of that library, so the reason is taken from the text.
inline std::optional<std::string_view> imageLibraryReason(const std::exception &exception) {
    if (exceptionTypeName(exception) != "cv::Exception") {
        return std::nullopt;
    }
    const std::string_view text = exception.what();
    const size_t code = text.find(": error: (");
    const size_t start = (code == std::string_view::npos) ? code : text.find(") ", code);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view reason = text.substr(start + 2);
    // A reason of several lines follows the function's line, each of its lines quoted with "> ".
    const std::string_view function = "in function '";
    if (reason.starts_with(function)) {
        const size_t lines = reason.find("\n> ");
        if (lines == std::string_view::npos) {
            return std::nullopt;
        }
        return reason.substr(lines + 3);
    }
    if (const size_t at = reason.rfind(" " + std::string(function)); at != std::string_view::npos) {
        reason = reason.substr(0, at);
    }
    return reason;
}

// One line: a text of several (the image library's checks give "Expected …\n> where\n>     'x' is 3") has each
// line break, with the blanks and quotation marks ('>') that begin the next line, made one blank.
inline std::string oneLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::string line;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\n' && text[i] != '\r') {
            line += text[i];
            continue;
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '>' || text[i + 1] == '\n' ||
                                       text[i + 1] == '\r' || text[i + 1] == '\t')) {
            i++;
        }
        line += ' ';
    }
    return line;
}

} // namespace detail

// What a user reads of a failure: the exception's reason in one line, not its type ("std::runtime_error",
// "RuntimeError" tell a user nothing), nor the processing library's full text with its throw site and
// stack trace, nor the image library's with its version, source line and function. Only an exception
// without a text is named by its type. Only the image library's own lines are joined; any other text may hold what a
// user gave (a path with a line break, a value that forges a line): it is escaped as it is (printable_text.hpp),
// nothing of it joined or trimmed, so that a line break shows as "\x0A", not as a blank.
inline std::string exceptionSummary(const std::exception &exception) {
    if (const auto *summarized = dynamic_cast<const SummarizedException *>(&exception)) {
        return printable(summarized->reason().empty() ? summarized->summary() : summarized->reason());
    }
    const std::string_view text = exception.what();
    if (text.empty()) {
        return exceptionTypeName(exception);
    }
    if (const std::optional<std::string_view> reason = detail::imageLibraryReason(exception)) {
        return printable(detail::oneLine(*reason));
    }
    return printable(text);
}

} // namespace ek
