#pragma once

// How a caught exception is named in log lines: its readable type name, as the
// "'<type> :: <message>'" reports of the runtime, the gateway and the module glue show it, or
// the one-line summary that an exception carrying one (the processing library's) gives.

#include <boost/core/demangle.hpp>

#include <exception>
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

// The exception's summary when it has one, else "<type> :: <message>".
inline std::string exceptionSummary(const std::exception &exception) {
    if (const auto *summarized = dynamic_cast<const SummarizedException *>(&exception)) {
        return std::string(summarized->summary());
    }
    return exceptionTypeName(exception) + " :: " + exception.what();
}

} // namespace ek
