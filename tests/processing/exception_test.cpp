/*
 * Throws or constructs the exception types of ek::exceptions and compares their what(), info and
 * shortInfo texts with exact strings, then checks which base classes catch them. The expected full
 * text runs from a "file(line): function()" line through a "kind: message" line to a stack trace,
 * and shortInfo is that middle line alone. Tests of the location share one thrower at the bottom,
 * whose reported file and line are fixed by a #line directive, so declaration and definition stand
 * far apart. Two helpers turn a throw into something to assert on: one hands back the exception,
 * the other says whether a given handler type matched.
 */
#include <ek-processing/exception.hpp>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <system_error>

#include <unistd.h>

namespace ex = ek::exceptions;

namespace {

// Defined at the end of this file, under a relative file name and a fixed line.
void throwNegativeTimestampAtLine120();

// How the compiler names that function (std::source_location::function_name()).
#if defined(__clang__)
const std::string THROWER_NAME = "void (anonymous namespace)::throwNegativeTimestampAtLine120()()";
#else
// The first pair of parentheses belongs to the name the compiler reports; the exception text
// appends the second, as in the "{}({}): {}()" format used below.
const std::string THROWER_NAME = "void {anonymous}::throwNegativeTimestampAtLine120()()";
#endif

// Without a newline, find() yields npos and substr() returns the whole text, so one-line input is
// valid.
std::string firstLine(const std::string &text) {
    return text.substr(0, text.find('\n'));
}

// Returns what the callable threw, so a test can look at the texts of a real throw.
template <typename E>
E caught(const std::function<void()> &thrower) {
    // An exception that is no E passes through and fails the calling test by itself.
    try {
        thrower();
    } catch (const E &e) {
        // Returned by value because the exception object ends with its handler; a type derived
        // from E would be sliced to E here.
        return e;
    }
    // Stands outside the try block, so this handler can't take it for the expected exception even
    // when E is a base of std::logic_error.
    throw std::logic_error("nothing was thrown");
}

// False means either that another type was thrown or that nothing was. A negative check therefore
// tells something only next to a positive one on the same callable.
template <typename Caught>
bool throwsAs(const std::function<void()> &thrower) {
    try {
        thrower();
    } catch (const Caught &) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

// Inlining would merge this function into its caller, and the stack trace test needs its name in a
// frame of its own.
[[gnu::noinline]] void failingCameraOperation() {
    throw ex::RuntimeError("Failed USB control transfer OUT Error code: LIBUSB_ERROR_TIMEOUT.");
}

} // namespace

TEST(Exception, FullAndShortTextsNameSiteKindMessageAndTrace) {
    const auto e = caught<ex::RuntimeError>(throwNegativeTimestampAtLine120);
    EXPECT_EQ(e.shortInfo, "RuntimeError: First timestamp cannot be negative.");

    const std::string text = e.what();
    // Both sides are const char *, so EXPECT_EQ compares addresses here and not characters.
    EXPECT_EQ(e.what(), e.info.c_str()); // the stored text itself, not a copy

    // A relative file name is made absolute and normalised.
    const std::string file =
        (std::filesystem::current_path() / "camera/parsers/parser.cpp").lexically_normal().string();
    EXPECT_EQ(firstLine(text), file + "(120): " + THROWER_NAME);
    const std::string rest = text.substr(text.find('\n') + 1);
    // The starts_with() check pins the order: kind and message directly after the location, then
    // the trace heading.
    ASSERT_TRUE(rest.starts_with("RuntimeError: First timestamp cannot be negative.\nStacktrace:\n")) << rest;
    EXPECT_NE(rest.find(" 0# "), std::string::npos) << rest;
}

TEST(Exception, DefaultArgumentsTakeTheThrowSite) {
    // The expected line is here.line() + 1, so the exception must be constructed on the line right
    // after this one, with nothing put between them.
    const auto here = std::source_location::current();
    const ex::LengthError e("No color checkers found.");
    // The compiler's file name is relative where a compiler cache rewrote the paths; then it is made absolute.
    EXPECT_EQ(firstLine(e.what()),
              fmt::format("{}({}): {}()", std::filesystem::absolute(here.file_name()).lexically_normal().string(),
                          here.line() + 1, here.function_name()));
    EXPECT_EQ(e.shortInfo, "LengthError: No color checkers found.");
}

// The working directory belongs to the whole process, so it has to be restored before the test can
// end by a check or a skip.
TEST(Exception, UnknownWorkingDirectoryKeepsTheFileNameAsGiven) {
    const auto previous = std::filesystem::current_path();
    // The process id keeps test processes running at the same time from sharing the directory.
    const auto removed = std::filesystem::temp_directory_path() / fmt::format("ek-exception-test-{}", ::getpid());
    std::filesystem::create_directory(removed);
    // The order matters: the directory is entered first and removed afterwards, which leaves the
    // process in a place that no longer has a path.
    std::filesystem::current_path(removed);
    std::filesystem::remove(removed);
    std::error_code unknown;
    // The left operand runs first and fills the error code that the right operand then reads.
    const bool wasUnknown = std::filesystem::current_path(unknown).empty() && unknown;

    // The text is only collected here and compared after the old directory is back.
    std::string text;
    try {
        throwNegativeTimestampAtLine120();
    } catch (const std::exception &e) {
        text = e.what();
    }
    std::filesystem::current_path(previous);

    // Where the system can still name the removed directory, the fallback was not exercised and
    // the comparison would fail for no reason.
    if (!wasUnknown) {
        GTEST_SKIP() << "this system still knows a removed working directory";
    }
    // The name stays relative but is still normalised: "camera/../camera/parsers/./parser.cpp"
    // becomes "camera/parsers/parser.cpp".
    EXPECT_EQ(firstLine(text), "camera/parsers/parser.cpp(120): " + THROWER_NAME);
    EXPECT_NE(text.find("\nRuntimeError: First timestamp cannot be negative.\n"), std::string::npos);
}

// An empty message keeps the colon and the space after the kind, so the layout of the text does
// not change.
TEST(Exception, KindsWithoutMessage) {
    const ex::BadAlloc badAlloc;
    EXPECT_EQ(badAlloc.shortInfo, "BadAlloc: ");
    EXPECT_NE(std::string(badAlloc.what()).find("\nBadAlloc: \nStacktrace:\n"), std::string::npos);

    EXPECT_EQ(ex::RuntimeError().shortInfo, "RuntimeError: ");
}

TEST(Exception, StackTraceIsSymbolicAndStartsAtTheThrowSite) {
    const auto e = caught<ex::RuntimeError>(failingCameraOperation);
    const std::string text = e.what();
    // 13 is the length of the searched text: ten letters, a colon and two newlines. The trace then
    // begins at its first frame.
    const std::string trace = text.substr(text.find("\nStacktrace:\n") + 13);
    ASSERT_TRUE(trace.starts_with(" 0# ")) << trace;
    // Frame 0 is the throwing function itself, so no frame of the exception's own constructor may
    // come before it.
    EXPECT_NE(firstLine(trace).find("failingCameraOperation"), std::string::npos) << trace;
    // The caller's frames follow, one numbered line each.
    EXPECT_NE(trace.find("\n 1# "), std::string::npos) << trace;
    // GoogleTest builds the name of the generated test class from the test's name, so the frame of
    // this test body contains it.
    EXPECT_NE(trace.find("StackTraceIsSymbolicAndStartsAtTheThrowSite"), std::string::npos) << trace;
}

// Only the qualification in front of the kind is dropped. Cutting at the last "::" of the whole
// name would turn "InvalidArgument<cv::Rect_<int> >" into "Rect_<int> >", so colons inside
// template arguments must not count.
TEST(Exception, TypeNameIsShortenedToTheKind) {
    struct Case {
        std::string_view typeName;
        std::string_view shortInfo;
    };
    // The edge cases are a name without any "::", an empty name, which leaves just ": m", and a
    // leading "::" with nothing before it.
    const Case cases[] = {
        {"ek::exceptions::info::RuntimeError", "RuntimeError: m"},
        {"Plain", "Plain: m"},
        {"X", "X: m"},
        {"", ": m"},
        {"::Global", "Global: m"},
        {"ek::exceptions::info::InvalidArgument<bool>", "InvalidArgument<bool>: m"},
        {"ek::exceptions::info::InvalidArgument<cv::Rect_<int> >", "InvalidArgument<cv::Rect_<int> >: m"},
        {"ek::exceptions::info::InvalidArgument<std::chrono::duration<long, std::ratio<1l, 1000000l> > >",
         "InvalidArgument<std::chrono::duration<long, std::ratio<1l, 1000000l> > >: m"},
    };
    for (const auto &c : cases) {
        // A location without data and an empty trace leave their parts of the text empty.
        const ex::Exception e("m", std::source_location(), boost::stacktrace::stacktrace(0, 0), c.typeName);
        EXPECT_EQ(e.shortInfo, c.shortInfo) << c.typeName;
        EXPECT_EQ(e.info, fmt::format("(0): ()\n{}\nStacktrace:\n", c.shortInfo)) << c.typeName;
    }
}

TEST(Exception, ThrowSitesPassTheDemangledKind) {
    EXPECT_EQ(ex::internal::infoTypeName<ex::info::RuntimeError>(), "ek::exceptions::info::RuntimeError");
    // The argument reads std::string and not the long basic_string name that demangling usually
    // gives.
    EXPECT_EQ(ex::internal::infoTypeName<ex::info::InvalidArgument<std::string>>(),
              "ek::exceptions::info::InvalidArgument<std::string>");
    EXPECT_EQ(ex::InvalidArgument<std::string>("Stream with a given name is not available", "imu").shortInfo,
              "InvalidArgument<std::string>: Stream with a given name is not available - Error info: Value: imu");
}

TEST(Exception, CaughtByItsBases) {
    const auto runtime = [] { throw ex::RuntimeError("Time interval cannot be negative."); };
    EXPECT_TRUE(throwsAs<ex::RuntimeError>(runtime));
    EXPECT_TRUE(throwsAs<ex::Exception>(runtime));
    EXPECT_TRUE(throwsAs<std::exception>(runtime));
    // Sibling kinds must not catch each other, or a handler for one would swallow the other.
    EXPECT_FALSE(throwsAs<ex::LengthError>(runtime));
    EXPECT_FALSE(throwsAs<ex::FileError>(runtime));

    // std::function gives lambdas of different types one element type, so they fit in an array.
    const std::function<void()> fileErrors[] = {
        [] { throw ex::FileNotFound(std::filesystem::path("/tmp/calibration.yml")); },
        [] { throw ex::FileNotFound("Empty Path."); },
        [] { throw ex::FileReadError("Wrong file extension. Must be yml/yaml file format."); },
        [] { throw ex::FileWriteError("Wrong file extension. Must be yml/yaml file format."); },
        [] { throw ex::FileError("Could not open file for writing."); },
    };
    for (const auto &thrower : fileErrors) {
        EXPECT_TRUE(throwsAs<ex::FileError>(thrower));
        EXPECT_TRUE(throwsAs<ex::Exception>(thrower));
        EXPECT_FALSE(throwsAs<ex::RuntimeError>(thrower));
    }
    // Index 2 is the FileReadError, a FileError but not a FileNotFound.
    EXPECT_FALSE(throwsAs<ex::FileNotFound>(fileErrors[2]));

    // A standard handler sees the full text.
    try {
        runtime();
    } catch (const std::exception &e) {
        EXPECT_NE(std::string(e.what()).find("\nRuntimeError: Time interval cannot be negative.\nStacktrace:\n 0# "),
                  std::string::npos)
            << e.what();
    }
}

// The argument's type picks the text: a filesystem path is put into "File ... not found", while a
// string literal is the message itself.
TEST(Exception, FileNotFoundMessages) {
    EXPECT_EQ(ex::FileNotFound(std::filesystem::path("/data/colour checker.yml")).shortInfo,
              "FileNotFound: Error info: File /data/colour checker.yml not found");
    EXPECT_EQ(ex::FileNotFound("Empty Path.").shortInfo, "FileNotFound: Empty Path.");
}

TEST(Exception, InvalidArgumentValueTexts) {
    const auto text = [](const auto &value) {
        using T = std::decay_t<decltype(value)>;
        return ex::InvalidArgument<T>("Bad.", value).shortInfo;
    };
    const auto expected = [](std::string_view kind, std::string_view value) {
        return fmt::format("InvalidArgument<{}>: Bad. - Error info: Value: {}", kind, value);
    };
    // Eight-bit integers are character types to a stream, so they must be converted to print as
    // 200 and not as a character.
    EXPECT_EQ(text(uint8_t{200}), expected("unsigned char", "200"));
    EXPECT_EQ(text(uint8_t{0}), expected("unsigned char", "0"));
    EXPECT_EQ(text(int8_t{-5}), expected("signed char", "-5"));
    EXPECT_EQ(text(uint16_t{65535}), expected("unsigned short", "65535"));
    EXPECT_EQ(text(uint32_t{16777216}), expected("unsigned int", "16777216"));
    EXPECT_EQ(text(uint64_t{18446744073709551615u}), expected("unsigned long", "18446744073709551615"));
    EXPECT_EQ(text(true), expected("bool", "true"));
    EXPECT_EQ(text(false), expected("bool", "false"));
    EXPECT_EQ(text(std::string("imu")), expected("std::string", "imu"));
    EXPECT_EQ(text(std::string()), expected("std::string", ""));
    // OpenCV's own text puts the size before the corner. The space after "Rect_<int>" comes from
    // the demangled "> >" of nested templates.
    EXPECT_EQ(text(cv::Rect(10, 20, 100, 50)), expected("cv::Rect_<int> ", "[100 x 50 from (10, 20)]"));

    const std::string micro = "std::chrono::duration<long, std::ratio<1l, 1000000l> > ";
    EXPECT_EQ(text(std::chrono::microseconds(20000)), expected(micro, "20000µs"));
    EXPECT_EQ(text(std::chrono::microseconds(0)), expected(micro, "0µs"));
    // Just the ending is compared, as each period has its own ratio in the kind's name.
    EXPECT_TRUE(text(std::chrono::milliseconds(-3)).ends_with("Value: -3ms"));
    EXPECT_TRUE(text(std::chrono::nanoseconds(7)).ends_with("Value: 7ns"));
    EXPECT_TRUE(text(std::chrono::seconds(2)).ends_with("Value: 2s"));

    // The message joins the value as "message - Error info: Value: value".
    const ex::InvalidArgument<uint32_t> bias("The bias value is invalid.", 16777216);
    // The newline at the end proves that nothing follows the value on its line.
    EXPECT_NE(std::string(bias.what()).find("The bias value is invalid. - Error info: Value: 16777216\n"),
              std::string::npos);
}

namespace {

enum class StreamedModel { Tarin = 0, Pelgrin = 1 };
// Lies in the namespace of its enum, so argument-dependent lookup finds it from the exception's
// code.
std::ostream &operator<<(std::ostream &out, StreamedModel model) {
    return out << (model == StreamedModel::Tarin ? "TARIN" : "PELGRIN");
}

// Has no stream operator, and its int8_t base would print as a control character if written as a
// char.
enum class PlainMode : int8_t { Raw8 = 5 };

} // namespace

TEST(Exception, EnumerationValuesUseTheirOwnText) {
    EXPECT_TRUE(ex::InvalidArgument<StreamedModel>("Invalid camera model in opening descriptor.", StreamedModel::Tarin)
                    .shortInfo.ends_with("Invalid camera model in opening descriptor. - Error info: Value: TARIN"));
    // Without a stream operator the text is the underlying number, here 5.
    EXPECT_TRUE(ex::InvalidArgument<PlainMode>("m", PlainMode::Raw8).shortInfo.ends_with("Value: 5"));
}

// Keep last: the directive below renames the rest of this file.
namespace {
#line 119 "camera/../camera/parsers/./parser.cpp"
void throwNegativeTimestampAtLine120() {
    throw ex::RuntimeError("First timestamp cannot be negative.");
}
} // namespace
