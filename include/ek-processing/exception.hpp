#pragma once

// The exception family of the processing and camera code: each exception names its kind by an info tag and
// carries a message, the throw site and a stack trace, rendered once into a full and a short text.

#include "ek-sdk/exception_name.hpp"

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>
#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <ostream>
#include <ratio>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>

// Modules are built with hidden visibility, yet their exceptions are caught in other shared objects: the
// classes, and the tags they are instantiated with, keep default visibility so their type information is
// one and the same everywhere.
#define EK_EXCEPTION_VISIBLE __attribute__((visibility("default")))

namespace ek::exceptions {

namespace info {

// Kinds of error. Only their names matter; the nested `Info` is the type of the data a kind carries.
struct EK_EXCEPTION_VISIBLE RuntimeError {};
struct EK_EXCEPTION_VISIBLE BadAlloc {};
template <typename T>
struct EK_EXCEPTION_VISIBLE InvalidArgument {
    using Info = T;
};
struct EK_EXCEPTION_VISIBLE LengthError {};
struct EK_EXCEPTION_VISIBLE FileError {};
struct EK_EXCEPTION_VISIBLE FileNotFound {
    using Info = std::filesystem::path;
};
struct EK_EXCEPTION_VISIBLE FileReadError {};
struct EK_EXCEPTION_VISIBLE FileWriteError {};

} // namespace info

// Base of the family. `what()` gives the full text (throw site, kind, message, stack trace), for a developer;
// `shortInfo` holds "Kind: message", and reason() the message alone, which is what a user reads of a failure.
class EK_EXCEPTION_VISIBLE Exception : public std::exception, public SummarizedException {
public:
    Exception(std::string_view message, const std::source_location &location,
              const boost::stacktrace::stacktrace &trace, std::string_view typeName) {
        createInfo(message, location.file_name(), location.function_name(), location.line(),
                   boost::stacktrace::to_string(trace), typeName);
    }

    Exception(const std::source_location &location, const boost::stacktrace::stacktrace &trace,
              std::string_view typeName)
        : Exception(std::string_view(), location, trace, typeName) {}

    const char *what() const noexcept override { return info.c_str(); }
    std::string_view summary() const noexcept override { return shortInfo; }
    std::string_view reason() const noexcept override { return std::string_view(shortInfo).substr(kindLength); }

    // Both texts are made once, by the constructor; handlers only read them.
    // "file(line): function()\nKind: message\nStacktrace:\n<frames>"
    std::string info;
    // "Kind: message"
    std::string shortInfo;

private:
    // Of "Kind: " in shortInfo.
    std::size_t kindLength = 0;

    // The unqualified kind: the part after the last "::" outside template arguments, so
    // "ek::exceptions::info::InvalidArgument<cv::Rect_<int> >" keeps its argument list whole.
    static std::string_view shortTypeName(std::string_view typeName) {
        if (typeName.size() < 2) {
            return typeName;
        }
        std::size_t cut = std::string_view::npos;
        int depth = 0;
        for (std::size_t i = 0; i + 1 < typeName.size(); ++i) {
            const char c = typeName[i];
            if (c == '<') {
                ++depth;
            } else if (c == '>') {
                --depth;
            } else if (depth == 0 && c == ':' && typeName[i + 1] == ':') {
                cut = i;
            }
        }
        return cut == std::string_view::npos ? typeName : typeName.substr(cut + 2);
    }

    // Throw sites far from the working directory still name their file unambiguously. Failing to learn the
    // working directory (it may have been removed) must not replace the error being reported, so the name
    // is then kept as the compiler gave it.
    static std::string sourceFileText(std::string_view file) {
        if (file.empty()) {
            return {};
        }
        const std::filesystem::path given(file);
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(given, error);
        if (error) {
            absolute = given;
        }
        return absolute.lexically_normal().make_preferred().string();
    }

    void createInfo(std::string_view message, std::string_view file, std::string_view function, uint32_t line,
                    std::string_view stackTrace, std::string_view typeName) {
        const std::string_view kind = shortTypeName(typeName);
        info = fmt::format("{:s}({:d}): {:s}()\n{:s}: {:s}\nStacktrace:\n{:s}", sourceFileText(file), line, function,
                           kind, message, stackTrace);
        shortInfo = fmt::format("{:s}: {:s}", kind, message);
        kindLength = kind.size() + 2;
    }
};

namespace internal {

// The demangled name of a kind, as throw sites pass it. The standard string is spelt as such rather than as
// its full library type.
template <typename InfoT>
std::string infoTypeName() {
    std::string name = boost::core::demangle(typeid(InfoT).name());
    static constexpr std::string_view longString =
        "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
    for (std::size_t at = name.find(longString); at != std::string::npos; at = name.find(longString, at)) {
        // The demangler separates closing brackets; after the short spelling that blank only looks odd.
        const bool closedNext = name.compare(at + longString.size(), 2, " >") == 0;
        name.replace(at, longString.size() + (closedNext ? 1 : 0), "std::string");
    }
    return name;
}

template <typename T>
inline constexpr bool isDuration = false;
template <typename Rep, typename Period>
inline constexpr bool isDuration<std::chrono::duration<Rep, Period>> = true;

// Units are spelt out here so that the text stays fixed whatever fmt's chrono support makes of a duration.
template <typename Period>
std::string durationUnit() {
    if constexpr (std::ratio_equal_v<Period, std::nano>) {
        return "ns";
    } else if constexpr (std::ratio_equal_v<Period, std::micro>) {
        return "µs";
    } else if constexpr (std::ratio_equal_v<Period, std::milli>) {
        return "ms";
    } else if constexpr (std::ratio_equal_v<Period, std::ratio<1>>) {
        return "s";
    } else if constexpr (std::ratio_equal_v<Period, std::ratio<60>>) {
        return "min";
    } else if constexpr (std::ratio_equal_v<Period, std::ratio<3600>>) {
        return "h";
    } else {
        return fmt::format("[{}/{}]s", Period::num, Period::den);
    }
}

template <typename T>
concept Streamable = requires(std::ostream &out, const T &value) {
    out << value;
};

template <typename T>
inline constexpr bool hasFmtFormatter = fmt::has_formatter<T, fmt::format_context>::value;

// The text of an offending value: 8-bit integers as numbers, durations with their unit, and otherwise fmt's
// text or, for types fmt does not know (OpenCV's rectangles, enumerations with a stream operator), the
// type's own stream output.
template <typename T>
std::string valueText(const T &value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>) {
        return fmt::to_string(static_cast<int>(value));
    } else if constexpr (isDuration<T>) {
        return fmt::format("{}{}", value.count(), durationUnit<typename T::period>());
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return value.string();
    } else if constexpr (std::is_enum_v<T> && !hasFmtFormatter<T>) {
        if constexpr (Streamable<T>) {
            std::ostringstream out;
            out << value;
            return out.str();
        } else {
            return valueText(static_cast<std::underlying_type_t<T>>(value));
        }
    } else if constexpr (fmt::is_formattable<T>::value) {
        return fmt::format("{}", value);
    } else {
        static_assert(Streamable<T>, "an offending value must be printable by fmt or an output stream");
        std::ostringstream out;
        out << value;
        return out.str();
    }
}

template <typename InfoT, typename... Kinds>
concept OneOf = (std::same_as<InfoT, Kinds> || ...);

// Kinds thrown with a message (or none), and those that may also be thrown with neither message nor value.
template <typename InfoT>
concept MessageKind = OneOf<InfoT, info::RuntimeError, info::LengthError, info::FileError, info::FileNotFound,
                            info::FileReadError, info::FileWriteError>;
template <typename InfoT>
concept BareKind = MessageKind<InfoT> || std::same_as<InfoT, info::BadAlloc>;

template <typename InfoT>
inline constexpr bool isInvalidArgument = false;
template <typename T>
inline constexpr bool isInvalidArgument<info::InvalidArgument<T>> = true;

// The offending value's type of a kind. Kinds without one get a placeholder, so that the value constructor,
// disabled for them, can still be declared.
struct NoValue {};
template <typename InfoT>
struct OffendingValue {
    using type = NoValue;
};
template <typename T>
struct OffendingValue<info::InvalidArgument<T>> {
    using type = typename info::InvalidArgument<T>::Info;
};

// Binds a kind to its base. The throw site's location, a stack trace taken there and the kind's name default
// to the caller's, so a throw names only the message and, for kinds that carry one, the value:
//     throw ek::exceptions::RuntimeError("Time interval cannot be negative.");
template <typename InfoT, typename Base>
class EK_EXCEPTION_VISIBLE Exception_ : public Base {
    static_assert(std::is_base_of_v<Exception, Base>);

public:
    explicit Exception_(std::string_view message,
                        const std::source_location &location = std::source_location::current(),
                        const boost::stacktrace::stacktrace &trace = boost::stacktrace::stacktrace(),
                        std::string_view typeName = infoTypeName<InfoT>()) requires MessageKind<InfoT>
        : Base(message, location, trace, typeName) {}

    explicit Exception_(const std::source_location &location = std::source_location::current(),
                        const boost::stacktrace::stacktrace &trace = boost::stacktrace::stacktrace(),
                        std::string_view typeName = infoTypeName<InfoT>()) requires BareKind<InfoT>
        : Base(location, trace, typeName) {}

    explicit Exception_(std::string_view message, const typename OffendingValue<InfoT>::type &value,
                        const std::source_location &location = std::source_location::current(),
                        const boost::stacktrace::stacktrace &trace = boost::stacktrace::stacktrace(),
                        std::string_view typeName = infoTypeName<InfoT>()) requires isInvalidArgument<InfoT>
        : Base(fmt::format("{:s} - Error info: {:s}", message, fmt::format("Value: {:s}", valueText(value))), location,
               trace, typeName) {}

    // Only a real path selects this constructor; text always is a message ("Empty Path.").
    template <std::same_as<std::filesystem::path> Path>
    explicit Exception_(
        const Path &file, const std::source_location &location = std::source_location::current(),
        const boost::stacktrace::stacktrace &trace = boost::stacktrace::stacktrace(),
        std::string_view typeName = infoTypeName<InfoT>()) requires std::same_as<InfoT, info::FileNotFound>
        : Base(fmt::format("Error info: {:s}", fmt::format("File {:s} not found", file.string())), location, trace,
               typeName) {}
};

} // namespace internal

using RuntimeError = internal::Exception_<info::RuntimeError, Exception>;
using BadAlloc = internal::Exception_<info::BadAlloc, Exception>;
template <typename T>
using InvalidArgument = internal::Exception_<info::InvalidArgument<T>, Exception>;
using LengthError = internal::Exception_<info::LengthError, Exception>;
// Catches every file error below.
using FileError = internal::Exception_<info::FileError, Exception>;
using FileNotFound = internal::Exception_<info::FileNotFound, FileError>;
using FileReadError = internal::Exception_<info::FileReadError, FileError>;
using FileWriteError = internal::Exception_<info::FileWriteError, FileError>;

} // namespace ek::exceptions
