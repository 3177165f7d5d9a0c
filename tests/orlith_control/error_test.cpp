// Error values of the control library: code names, message assembly, copies.

#include <orlith_control/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace {

using orlith_control::error::Codes;
using orlith_control::error::PosixException;

// Casts raw numbers to the code type, so that values without a name are tried as well as the errno
// constants. Each value is checked twice, through the bare name and through the message built from
// it.
TEST(PosixExceptionTest, NamesCodesAndUnknownValues) {
    struct Case {
        int value;
        std::string name;
    };
    const Case cases[] = {
        {EIO, "io_error"},
        {ERANGE, "result_out_of_range"},
        {ENODATA, "no_message_available"},
        {ETIME, "stream_timeout"},
        {EINVAL, "invalid_argument"},
        {95, "not_supported"}, // shared on Linux with operation_not_supported
        {ETXTBSY, "text_file_busy"},
        {0, "UNKNOWN"},
        {-5, "UNKNOWN"},
        {41, "UNKNOWN"}, // a gap between errno values
        {EWOULDBLOCK, "resource_unavailable_try_again"},
        {100000, "UNKNOWN"},
    };
    for (const auto &[value, name] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(PosixException::toStr(static_cast<Codes>(value)), name);
        EXPECT_EQ(std::string(PosixException(static_cast<Codes>(value)).what()), "posix:" + name);
    }
    // On Linux two names share the value 95; the table above fixes which of them is printed.
    EXPECT_EQ(static_cast<int>(Codes::operation_not_supported), 95);
    EXPECT_EQ(static_cast<int>(Codes::no_message_available), ENODATA);
}

// The message is the prefix, the code name and, if a text is passed, a second colon with that
// text.
TEST(PosixExceptionTest, BuildsMessagesWithAndWithoutText) {
    const PosixException range(Codes::result_out_of_range, "range exceeded");
    EXPECT_STREQ(range.what(), "posix:result_out_of_range:range exceeded");
    EXPECT_EQ(range.code(), Codes::result_out_of_range);
    EXPECT_STREQ(PosixException(Codes::io_error).what(), "posix:io_error");
    EXPECT_STREQ(PosixException(Codes::io_error, "").what(), "posix:io_error:");
}

// Destroys the source before looking at the copy, so the copy must hold its own text, code and
// location.
TEST(PosixExceptionTest, CopyOutlivesItsSource) {
    auto source = std::make_unique<PosixException>(Codes::timed_out, "bus stalled");
    const PosixException copy = *source;
    // Read before the reset, since the source is gone afterwards. The copy must report where the
    // original was constructed.
    const int line = static_cast<int>(source->location().line());
    source.reset();
    EXPECT_STREQ(copy.what(), "posix:timed_out:bus stalled");
    EXPECT_EQ(copy.code(), Codes::timed_out);
    EXPECT_EQ(static_cast<int>(copy.location().line()), line);
}

} // namespace
