#pragma once
// Error values of the Orlith control library and of the byte transports under it. Ordinary low-level failures travel
// as the error alternative of a std::expected; the library's public operations turn them into standard exceptions.
//
// The namespace sits inside orlith_control because a global `error` namespace would clash with glibc's error()
// function from <error.h> in any translation unit that includes both.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace orlith_control::error {

// One code per std::errc condition except would-block, holding the platform's errno value.
enum class Codes : int32_t {
#define ORLITH_ERROR_CODE(name) name = static_cast<int32_t>(std::errc::name),
#include "error_codes.inc"
#undef ORLITH_ERROR_CODE
};

class SimpleBaseException : public std::exception {
public:
    SimpleBaseException(const SimpleBaseException &) = default;
    SimpleBaseException &operator=(const SimpleBaseException &) = default;
    ~SimpleBaseException() override = default;

    const char *what() const noexcept override { return message_.c_str(); }

    // Where the error object was made; for diagnostics only.
    const std::source_location &location() const noexcept { return location_; }

protected:
    explicit SimpleBaseException(std::source_location location) : location_(location) {}

    std::source_location location_;
    std::string message_;
};

class PosixException : public SimpleBaseException {
public:
    explicit PosixException(Codes code, std::source_location location = std::source_location::current())
        : SimpleBaseException(location), code_(code) {
        message_ = "posix:";
        message_ += toStr(code_);
    }

    PosixException(Codes code, std::string_view text, std::source_location location = std::source_location::current())
        : PosixException(code, location) {
        message_ += ':';
        message_ += text;
    }

    Codes code() const noexcept { return code_; }

    // The enumerator's name; "UNKNOWN" for any value that names none. On Linux not_supported and
    // operation_not_supported share 95: the table answers with the first, "not_supported".
    static const char *toStr(Codes code) noexcept {
        const auto found = std::ranges::find(names_, code, &std::pair<Codes, const char *>::first);
        return found == names_.end() ? "UNKNOWN" : found->second;
    }

private:
    static constexpr std::array names_{
#define ORLITH_ERROR_CODE(name) std::pair<Codes, const char *>{Codes::name, #name},
#include "error_codes.inc"
#undef ORLITH_ERROR_CODE
    };

    Codes code_;
};

} // namespace orlith_control::error
