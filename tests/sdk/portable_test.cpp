// The Linux forms of the portable functions.

#include "portable.hpp"
#include "temporary_directory.hpp"

#include "ek-sdk/portable.h"
#include "ek-sdk/recursive_reader.hpp"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Lets unique_ptr release the texts that the C functions hand over with free instead of delete. It
// is not called for a null pointer.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

// An account id with no password-database entry, as in containers started with an arbitrary uid.
uid_t uidWithoutAccount() {
    // Searches downwards from a range where accounts are rare, and gives up after 65,520 ids
    // rather than looping on.
    for (uid_t uid = 0x7ffffff0; uid > 0x7fff0000; uid--) {
        if (getpwuid(uid) == nullptr) {
            return uid;
        }
    }
    throw std::runtime_error("no free uid");
}

// Restores the environment variables the functions read, and removes a scratch directory.
class PortableTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name : {"HOME", "TMPDIR", "USER", "LOGNAME"}) {
            const char *value = std::getenv(name);
            // Keeps unset apart from set but empty, and copies the text, as the pointer from
            // getenv may become invalid once a test calls setenv.
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }

    void TearDown() override {
        for (const auto &[name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                // A variable that was unset must be unset again; writing "" would leave it present
                // for later tests.
                unsetenv(name.c_str());
            }
        }
    }

    // Must stay above scratch_, which is initialised from it: members are constructed in the order
    // of their declaration.
    const ek::test::TemporaryDirectory scratchDirectory_{"ek-portable"};
    const fs::path scratch_{scratchDirectory_.path()};

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

std::string threadName() {
    // Linux limits a thread name to 16 bytes with its terminating null, and pthread_getname_np
    // fails with a smaller buffer.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

} // namespace

TEST_F(PortableTest, HomeComesFromHomeInCanonicalForm) {
    fs::create_directories(scratch_ / "real" / "sub");
    fs::create_directory_symlink(scratch_ / "real", scratch_ / "link");

    // The path link/sub/../. leads to "real": the symbolic link has to be followed and the dots
    // resolved, so an answer that still names "link" fails.
    setenv("HOME", (scratch_ / "link" / "sub" / ".." / ".").c_str(), 1);
    CText home(portable_get_user_home_directory());
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(std::string(home.get()), (scratch_ / "real").string());
}

TEST_F(PortableTest, HomeFallsBackToTheTemporaryDirectory) {
    // With no account behind this id, the lookup in the password database yields nothing, and the
    // temporary directory is the next choice.
    const uid_t nobody = uidWithoutAccount();
    fs::create_directories(scratch_ / "tmp");
    // TMPDIR names the link while the test expects its target, so the fallback is put in canonical
    // form just as HOME is.
    fs::create_directory_symlink(scratch_ / "tmp", scratch_ / "tmplink");
    std::ofstream(scratch_ / "file") << "not a directory";
    setenv("TMPDIR", (scratch_ / "tmplink").c_str(), 1);

    // Missing, empty, naming a file or not a directory at all: each HOME is passed over.
    for (const std::optional<fs::path> &home :
         {std::optional<fs::path>(), std::optional<fs::path>(""), std::optional<fs::path>(scratch_ / "missing"),
          std::optional<fs::path>(scratch_ / "file")}) {
        if (home) {
            setenv("HOME", home->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        EXPECT_EQ(ek::portable::userHomeDirectory(nobody), (scratch_ / "tmp").string());
    }

    // No candidate at all.
    setenv("TMPDIR", (scratch_ / "file").c_str(), 1);
    // No fixed directory such as /tmp steps in: when TMPDIR is unusable too, the result is empty.
    EXPECT_EQ(ek::portable::userHomeDirectory(nobody), std::nullopt);
}

TEST_F(PortableTest, HomeUsesTheAccountBeforeTheTemporaryDirectory) {
    const passwd *account = getpwuid(geteuid());
    // Without a usable account directory the function would move on to TMPDIR, and the comparison
    // below would not hold.
    if (account == nullptr || !fs::is_directory(account->pw_dir)) {
        GTEST_SKIP() << "the test account has no home directory";
    }
    unsetenv("HOME");
    // A valid directory, so that the account's home must win by precedence and not because the
    // alternative is missing.
    setenv("TMPDIR", scratch_.c_str(), 1);
    CText home(portable_get_user_home_directory());
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(std::string(home.get()), fs::canonical(account->pw_dir).string());
}

TEST_F(PortableTest, UserNameWithoutAccount) {
    const uid_t nobody = uidWithoutAccount();

    setenv("USER", "alice", 1);
    setenv("LOGNAME", "bob", 1);
    // The order without an account is USER, then LOGNAME, then the id written as a number. An
    // empty USER counts as unset, which is why "bob" follows.
    EXPECT_EQ(ek::portable::userName(nobody), "alice");
    setenv("USER", "", 1);
    EXPECT_EQ(ek::portable::userName(nobody), "bob");
    unsetenv("USER");
    unsetenv("LOGNAME");
    EXPECT_EQ(ek::portable::userName(nobody), std::to_string(nobody));

    // The account's own name wins over the environment.
    setenv("USER", "alice", 1);
    CText name(portable_get_user_name());
    ASSERT_NE(name, nullptr);
    // Where the test itself runs under an id without an account, there is no name to compare with,
    // and just the non-null result is checked.
    if (const passwd *account = getpwuid(geteuid()); account != nullptr) {
        EXPECT_STREQ(name.get(), account->pw_name);
    }
}

TEST(Portable, ExecutableLocationNamesTheProgram) {
    CText location(portable_get_executable_location());
    ASSERT_NE(location, nullptr);
    const fs::path path(location.get());
    EXPECT_TRUE(path.is_absolute());
    // Tied to the name of the test binary: renaming that program means changing this line.
    EXPECT_EQ(path.filename(), "sdk_tests");
    EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(Portable, ThreadNamesAreShortenedToFifteenBytes) {
    EXPECT_EQ(ek::portable::shortenThreadName("ConfigServer"), "ConfigServer");
    EXPECT_EQ(ek::portable::shortenThreadName("exactly15bytes!"), "exactly15bytes!");
    EXPECT_EQ(ek::portable::shortenThreadName("sixteen_bytes_xx"), "sixteen_bytes_x");
    // "é" occupies bytes 15 and 16: it is dropped whole rather than cut in half.
    EXPECT_EQ(ek::portable::shortenThreadName("accumulator_no_\xC3\xA9"), "accumulator_no_");
    // Thirteen ASCII bytes and the two of "é" make exactly 15, so the letter stays whole and the
    // "x" is cut.
    EXPECT_EQ(ek::portable::shortenThreadName("accumulator_n\xC3\xA9x"), "accumulator_n\xC3\xA9");

    // Runs on a thread of its own, so that the main thread keeps its name.
    std::thread([] {
        EXPECT_TRUE(portable_thread_set_name("ConfigServer"));
        EXPECT_EQ(threadName(), "ConfigServer");
        // Linux refuses a longer name outright instead of cutting it, so the function has to
        // shorten it first to succeed: 25 bytes come down to 15.
        EXPECT_TRUE(portable_thread_set_name("a_module_with_a_long_name"));
        EXPECT_EQ(threadName(), "a_module_with_a");
        // A null name is refused and leaves the previous one in place.
        EXPECT_FALSE(portable_thread_set_name(nullptr));
        EXPECT_EQ(threadName(), "a_module_with_a");
    }).join();
}

namespace {

bool dropSysNice() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface passes 64 capability bits as two 32-bit halves; the kernel fills
    // both, so a single struct would be overrun.
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // Picks the half and then the bit within it: CAP_SYS_NICE is 23, so this clears bit 23 of
    // data[0]. Just the effective set changes, as that is what the kernel checks.
    data[CAP_SYS_NICE / 32].effective &= ~(1U << (CAP_SYS_NICE % 32));
    // Capabilities belong to the calling thread only; the rest of the test program keeps them.
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

TEST(Portable, ThreadPriorityIsRaisedOrRefused) {
    // Own threads, so the test program's nice value stays as it was.
    std::thread([] {
        // On Linux the nice value belongs to a thread, so the thread id is asked for and not the
        // process id.
        const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        const bool raised = portable_thread_set_priority_highest();
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        // Whether raising works depends on the rights the tests run with. Both outcomes pass, but
        // a refusal must leave the nice value untouched.
        if (raised) {
            EXPECT_LE(nice, -19);
        } else {
            EXPECT_EQ(nice, before);
        }
    }).join();

    std::thread([] {
        struct rlimit limit {};
        // A limit of 39 allows nice 20 - 39 = -19, which would let the call succeed even without
        // the capability, so the test is skipped from there on.
        getrlimit(RLIMIT_NICE, &limit);
        // The nice limit alone may allow down to 20 - limit.
        if (!dropSysNice() || limit.rlim_cur >= 39) {
            // Leaves the lambda and not the test body, so the thread still ends normally and is
            // joined.
            GTEST_SKIP() << "cannot run without the right to raise priorities";
        }
        const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        EXPECT_FALSE(portable_thread_set_priority_highest());
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before);
    }).join();
}

// A call runs on a thread whose stack holds, below the call, what was asked for, however much more than a thread has
// by default; its result, or what it throws, comes back unchanged; a stack that cannot be had is an error.
TEST(Portable, CallsRunOnAStackOfTheSizeAsked) {
    // One byte, far below what a thread needs at all; 64 MiB, above the usual default of 8 MiB;
    // and 4 GiB, which no longer fits in 32 bits.
    for (const size_t asked : {size_t{1}, size_t{64} << 20, size_t{4} << 30}) {
        SCOPED_TRACE(asked);
        const auto below = ek::callOnStack(asked, [] {
            pthread_attr_t attributes;
            pthread_getattr_np(pthread_self(), &attributes);
            void *bottom = nullptr;
            size_t size = 0;
            pthread_attr_getstack(&attributes, &bottom, &size);
            pthread_attr_destroy(&attributes);
            const char here = 0;
            // The stack grows downwards and "bottom" is its lowest address, so the distance from a
            // local variable is the space still free below the call. What the thread used before
            // reaching the function is thereby not counted as given.
            return static_cast<size_t>(&here - static_cast<const char *>(bottom));
        });
        ASSERT_TRUE(below.has_value());
        EXPECT_GE(*below, asked);
    }

    // A unique_ptr cannot be copied, so the result has to be moved out of the thread.
    const auto moved = ek::callOnStack(size_t{1} << 20, [] { return std::make_unique<int>(7); });
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(**moved, 7);
    int calls = 0;
    EXPECT_TRUE(ek::callOnStack(size_t{1} << 20, [&calls] { calls++; }).has_value());
    EXPECT_EQ(calls, 1);

    // Not derived from std::exception, so the call has to carry back any thrown type with its
    // value and not just a message.
    struct Refusal {
        int code;
    };
    try {
        (void)ek::callOnStack(size_t{1} << 20, []() -> int { throw Refusal{7}; });
        ADD_FAILURE() << "nothing thrown";
    } catch (const Refusal &refusal) {
        EXPECT_EQ(refusal.code, 7);
    }
    EXPECT_THROW((void)ek::callOnStack(size_t{1} << 20, [] { throw std::runtime_error("refused"); }),
                 std::runtime_error);

    // 2^60 bytes exceed the address space a process gets. SIZE_MAX also tests the arithmetic:
    // adding a single byte to it wraps to 0, which must not turn into a small stack that succeeds.
    for (const size_t impossible : {size_t{1} << 60, SIZE_MAX}) {
        const auto refused = ek::callOnStack(impossible, [&calls] { calls++; });
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().value(), ENOMEM);
    }
    // Still 1 from the earlier call: when the stack is refused, the function is not run at all,
    // not even on the caller's stack.
    EXPECT_EQ(calls, 1);
}

TEST(Portable, Clocks) {
    timespec first{};
    timespec second{};
    ASSERT_TRUE(portable_clock_gettime_monotonic(&first));
    ASSERT_TRUE(portable_clock_gettime_monotonic(&second));
    // Compared in whole nanoseconds, as tv_nsec alone drops when a second passes: 1.9 s to 2.1 s
    // goes from 900 to 100 million. Two readings may be equal.
    EXPECT_GE(second.tv_sec * 1000000000LL + second.tv_nsec, first.tv_sec * 1000000000LL + first.tv_nsec);

    timespec now{};
    ASSERT_TRUE(portable_clock_gettime_realtime(&now));
    const auto system =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The clocks are read one after the other and cut to seconds, so they may differ by one even
    // when they agree.
    EXPECT_NEAR(static_cast<double>(now.tv_sec), static_cast<double>(system), 2.0);
    EXPECT_GE(now.tv_nsec, 0);
    EXPECT_LT(now.tv_nsec, 1000000000L);

    EXPECT_FALSE(portable_clock_gettime_monotonic(nullptr));
    EXPECT_FALSE(portable_clock_gettime_realtime(nullptr));
}
