#pragma once

// Running a call into a library we cannot mend (a third-party parser of outside bytes) where a hang, a crash or a
// runaway allocation costs nothing but an answer: in a worker process of its own, with a limit on the memory it may
// add and, for each call, on its processor time, a deadline on the clock for a worker that waits instead of working,
// and the runtime's shutdown and the caller's own stop watched meanwhile, either of which ends the worker at once. What
// the call makes of its text comes back as bytes, which the caller reads as it reads any outside bytes: the worker ran
// the library on a text it could not trust.
//
// A worker is forked for a call when none is idle, and serves the calls that follow, one at a time, until one fails
// it (it is ended) or it has had none for a while. Callers at once each have a worker of their own: none waits for
// another's call, and each ends its own wait at once on its stop. A fork per call would cost each call the copy of the
// caller's page tables and the copies of the pages the caller writes afterwards, which in a large process is far more
// than a parse; a program of its own would cost each call the start of a process that loads the library. A fork gives
// the worker the caller's code and library as they are, with nothing to install or find.
//
// The worker inherits the forking thread and nothing of the other threads but their memory, so it may take no lock
// that another thread held at the fork. The calls made there are kept to ones that take none: a parse of a text in
// memory, on the worker's one thread, which allocates (the C library's allocator is made usable in the child by fork
// itself) and throws (the unwinder finds its tables without a lock since the C library 2.35). Should a
// lock of another kind be held at the fork all the same (the sanitizers' allocator keeps locks of its own), the worker
// waits, and the clock's deadline ends it and forks another: a call delayed, never a caller stuck. The worker keeps
// none of the caller's descriptors but its own end of the connection (a device or a port stays the caller's alone),
// ends on its own signals (the caller's handlers, a crash reporter's or a fuzzer's, are put back to the default actions
// there) and leaves by _exit, without the exit handlers.
//
// The connection is framed both ways, so that it stays in step whatever a call does: a request is a header (the text's
// length and the call's processor time) and the text; the worker reads every byte of it, or skips the bytes of a text
// it cannot hold, before it answers with a header (how the call ended and the answer's length) and the answer. The
// caller reads whatever arrives while it sends, checks the header before it makes room for the answer, and ends a
// worker that answers out of turn, beyond the length it may, or not to the end.

#include "ek-sdk/mutex.hpp"
#include "ek-sdk/recursive_reader.hpp"
#include "ek-sdk/shutdown_notice.h"
#include "ek-sdk/thread_annotations.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <expected>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace ek {

// The limits of one call.
struct CallLimits {
    // Processor time: the bound on the work, whatever the machine's load.
    std::chrono::milliseconds time;
    // Time on the clock, for a worker that waits instead of working (a lock held at the fork); a loaded machine
    // stretches the clock, not the work, so this is far beyond `time`.
    std::chrono::seconds clock;
    // A descriptor that polls readable when the wait is to end at once: the runtime's shutdown by default.
    int stopDescriptor = ekShutdownNoticeDescriptor();
    // True once the module that calls is asked to stop; asked before the call and every few milliseconds while it
    // waits, so that a module's stop, which no descriptor tells, ends the wait at once too. Empty: no such stop.
    std::function<bool()> stopAsked{};
};

// What a worker makes of a text: its answer. std::bad_alloc says that the call needs more memory than the worker may
// have; any other exception is a fault of the call, told with its text.
using LimitedCall = std::function<std::string(const std::string &)>;

namespace limited_process_detail {

// A request: the text's length and the milliseconds of processor time the call may take, then the text.
struct RequestHeader {
    uint64_t length;
    uint64_t milliseconds;
};

// An answer: how the call ended and the answer's length, then the answer.
struct AnswerHeader {
    uint64_t status;
    uint64_t length;
};

inline constexpr uint64_t FINISHED = 0;
// The answer is empty.
inline constexpr uint64_t OUT_OF_MEMORY = 1;
// The answer is the text of what the call threw.
inline constexpr uint64_t FAILED = 2;
// How the worker ends on its own.
inline constexpr int IDLE = 0;
// A worker that has had no call for this long ends, giving back what the fork holds.
inline constexpr int IDLE_MILLISECONDS = 30'000;
// How often a caller that waits asks whether its module is to stop.
inline constexpr std::chrono::milliseconds STOP_ASKED_INTERVAL{20};

// The process's address space now; 0 when it cannot be told.
inline uint64_t addressSpace() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    return (statm && pageSize > 0) ? pages * static_cast<uint64_t>(pageSize) : 0;
}

inline bool readable(int descriptor) {
    pollfd wait{descriptor, POLLIN, 0};
    return descriptor >= 0 && ::poll(&wait, 1, 0) > 0 && (wait.revents & POLLIN) != 0;
}

inline std::string signalName(int signal) {
    const char *abbreviation = ::sigabbrev_np(signal);
    return (abbreviation == nullptr) ? fmt::format("signal {:d}", signal) : fmt::format("SIG{:s}", abbreviation);
}

// Reads `size` bytes, waiting; false at the end of the connection.
inline bool readAll(int descriptor, void *data, size_t size) {
    auto *bytes = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = ::read(descriptor, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Reads and drops `size` bytes, waiting; false at the end of the connection.
inline bool skip(int descriptor, uint64_t size) {
    std::array<char, size_t{1} << 16> sink{};
    while (size > 0) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(size, sink.size()));
        if (!readAll(descriptor, sink.data(), part)) {
            return false;
        }
        size -= part;
    }
    return true;
}

// Sends `size` bytes, waiting; false once the other end is gone (which raises no signal).
inline bool sendAll(int descriptor, const void *data, size_t size) {
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t put = ::send(descriptor, bytes, size, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// The call on `text` within `milliseconds` of processor time, whose signal ends the worker: how it ended, and its
// answer.
inline std::pair<uint64_t, std::string> answer(const LimitedCall &call, const std::string &text,
                                               uint64_t milliseconds) {
    const itimerval limit{
        {0, 0}, {static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>(milliseconds % 1000 * 1000)}};
    ::setitimer(ITIMER_PROF, &limit, nullptr);
    std::pair<uint64_t, std::string> result{FINISHED, {}};
    try {
        result.second = call(text);
    } catch (const std::bad_alloc &) {
        result.first = OUT_OF_MEMORY;
    } catch (const std::exception &exception) {
        result.first = FAILED;
        try {
            result.second = exception.what();
        } catch (const std::bad_alloc &) {
            result.first = OUT_OF_MEMORY;
        }
    } catch (...) {
        result.first = FAILED;
    }
    const itimerval none{};
    ::setitimer(ITIMER_PROF, &none, nullptr);
    return result;
}

// The worker's life: requests read from `connection`, each answered, until the connection ends or stays idle. A text
// longer than the `memoryBytes` the worker may add, or one it finds no room for, is skipped to its last byte and
// answered as out of memory: the next request starts where the caller sends it.
[[noreturn]] inline void serve(int connection, const LimitedCall &call, uint64_t memoryBytes) {
    for (;;) {
        pollfd wait{connection, POLLIN, 0};
        const int ready = ::poll(&wait, 1, IDLE_MILLISECONDS);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        RequestHeader request{};
        if (ready <= 0 || !readAll(connection, &request, sizeof(request))) {
            ::_exit(IDLE);
        }
        AnswerHeader header{OUT_OF_MEMORY, 0};
        std::string answered;
        {
            std::string text;
            bool held = request.length <= memoryBytes;
            if (held) {
                try {
                    text.resize(static_cast<size_t>(request.length));
                } catch (const std::bad_alloc &) {
                    held = false;
                }
            }
            if (!(held ? readAll(connection, text.data(), text.size()) : skip(connection, request.length))) {
                ::_exit(IDLE);
            }
            if (held) {
                std::tie(header.status, answered) = answer(call, text, request.milliseconds);
            }
        }
        header.length = answered.size();
        if (!sendAll(connection, &header, sizeof(header)) || !sendAll(connection, answered.data(), answered.size())) {
            ::_exit(IDLE);
        }
    }
}

} // namespace limited_process_detail

// Worker processes that run `call` on texts under limits: the memory each may add to what the process has at its
// fork, and for each call the processor time and the clock's deadline. Any thread; callers at once are served at once.
class LimitedWorker {
public:
    // A worker runs each call on its one thread, whose stack is `stackBytes`: a thread started in the child of a
    // process of many threads can wait for ever on a lock that another thread held at the fork (the sanitizers' own
    // registry of threads, for one). An answer longer than `answerBytes` is refused unread.
    LimitedWorker(LimitedCall call, size_t memoryMiB, size_t stackBytes, size_t answerBytes)
        : call_(std::move(call)), memoryMiB_(memoryMiB), stackBytes_(stackBytes), answerBytes_(answerBytes) {}
    LimitedWorker(const LimitedWorker &) = delete;
    LimitedWorker &operator=(const LimitedWorker &) = delete;

    // Runs the call on `text` in a worker and waits for its answer; or why there is none, as a phrase that follows
    // the call's name: "did not finish within 0.5 s of processor time", "did not finish within 20 s", "needed more
    // than 256 MiB", "ended by SIGSEGV", "ended with status 1", "failed (what it threw)", "was ended: the runtime is
    // shutting down", "was ended: the module is stopping", "gave an answer of 5000000 bytes, more than the 4194304 it
    // may".
    std::expected<std::string, std::string> run(const std::string &text, const CallLimits &limits) EK_EXCLUDES(mutex_) {
        {
            // The call is deterministic: the text it last finished on (a file loaded again, as every change of a
            // module's options does, or by each module of a kind) has the same answer.
            const MutexLock lock(mutex_);
            if (lastFinished_ && lastFinished_->first == text) {
                return lastFinished_->second;
            }
        }
        // A worker that ended for want of calls as this one came is replaced once, and so is one that waited instead
        // of working: a lock held at its fork is one the next fork need not meet.
        for (int attempt = 0;; attempt++) {
            Process process = idleProcess();
            std::expected<std::string, std::string> result = call(process, text, limits);
            if (process.started()) {
                const MutexLock lock(mutex_);
                idle_.push_back(std::move(process));
                if (result) {
                    lastFinished_.emplace(text, *result);
                }
            }
            const bool replaced = !result && (result.error() == idleEnd() || result.error() == clockEnd(limits));
            if (!replaced || attempt > 0) {
                return result;
            }
        }
    }

private:
    // A worker process and the caller's ends of it, ended with it.
    struct Process {
        pid_t pid = -1;
        int connection = -1;
        // Readable when the worker has ended.
        int exited = -1;

        Process() = default;
        Process(Process &&other) noexcept
            : pid(std::exchange(other.pid, -1)), connection(std::exchange(other.connection, -1)),
              exited(std::exchange(other.exited, -1)) {}
        Process &operator=(Process &&other) noexcept {
            if (this != &other) {
                end();
                pid = std::exchange(other.pid, -1);
                connection = std::exchange(other.connection, -1);
                exited = std::exchange(other.exited, -1);
            }
            return *this;
        }
        Process(const Process &) = delete;
        Process &operator=(const Process &) = delete;
        ~Process() { end(); }

        bool started() const { return pid >= 0; }

        // Ends the worker, if any, and collects it.
        void end() {
            if (pid >= 0) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
                pid = -1;
            }
            for (int *descriptor : {&connection, &exited}) {
                if (*descriptor >= 0) {
                    ::close(*descriptor);
                    *descriptor = -1;
                }
            }
        }

        // Why the worker, which has ended, did not answer; it is collected.
        std::string ended(const CallLimits &limits) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            pid = -1;
            end();
            if (WIFEXITED(status)) {
                return fmt::format("ended with status {:d}", WEXITSTATUS(status));
            }
            if (WTERMSIG(status) == SIGPROF) {
                return fmt::format("did not finish within {:g} s of processor time",
                                   static_cast<double>(limits.time.count()) / 1000.0);
            }
            return "ended by " + limited_process_detail::signalName(WTERMSIG(status));
        }
    };

    static std::string idleEnd() { return fmt::format("ended with status {:d}", limited_process_detail::IDLE); }
    static std::string clockEnd(const CallLimits &limits) {
        return fmt::format("did not finish within {:d} s", limits.clock.count());
    }
    static std::string stopped() { return "was ended: the runtime is shutting down"; }
    static std::string moduleStopped() { return "was ended: the module is stopping"; }
    // Why the call is not to wait any longer, if it is not.
    static std::optional<std::string> stopReason(const CallLimits &limits) {
        if (limited_process_detail::readable(limits.stopDescriptor)) {
            return stopped();
        }
        if (limits.stopAsked && limits.stopAsked()) {
            return moduleStopped();
        }
        return std::nullopt;
    }

    // An idle worker that has not ended meanwhile, or none. Those that have ended for want of calls are collected,
    // wherever they wait: the last one idle is taken first, so that one left by a moment of many callers at once
    // would otherwise stay a zombie, with its descriptors, for as long as fewer call.
    Process idleProcess() EK_EXCLUDES(mutex_) {
        const MutexLock lock(mutex_);
        std::erase_if(idle_, [](const Process &process) { return limited_process_detail::readable(process.exited); });
        if (idle_.empty()) {
            return {};
        }
        Process process = std::move(idle_.back());
        idle_.pop_back();
        return process;
    }

    // The call on `text` in `process`, started first where it is not; a worker that gives no sound answer is ended.
    std::expected<std::string, std::string> call(Process &process, const std::string &text, const CallLimits &limits) {
        using namespace limited_process_detail;
        using Clock = std::chrono::steady_clock;
        if (std::optional<std::string> stop = stopReason(limits)) {
            process.end();
            return std::unexpected(std::move(*stop));
        }
        if (!process.started()) {
            if (std::expected<void, std::string> started = start(process); !started) {
                return std::unexpected(started.error());
            }
        }
        const RequestHeader request{text.size(), static_cast<uint64_t>(std::max<int64_t>(limits.time.count(), 1))};
        const size_t requestBytes = sizeof(request) + text.size();
        size_t sent = 0;
        AnswerHeader header{};
        size_t headerGot = 0;
        std::string answer;
        size_t answerGot = 0;
        // Until the worker's end closes: then only its end is waited for.
        bool connected = true;
        const Clock::time_point deadline = Clock::now() + limits.clock;
        const auto failed = [&process](std::string reason) {
            process.end();
            return std::unexpected(std::move(reason));
        };
        for (;;) {
            const auto events = static_cast<short>(POLLIN | (sent < requestBytes ? POLLOUT : 0));
            pollfd waits[3]{{connected ? process.connection : -1, events, 0},
                            {process.exited, POLLIN, 0},
                            {limits.stopDescriptor, POLLIN, 0}};
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (limits.stopAsked) {
                left = std::min(left, STOP_ASKED_INTERVAL);
            }
            const int ready = ::poll(waits, (limits.stopDescriptor >= 0) ? 3 : 2,
                                     static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
            if (ready < 0 && errno != EINTR) {
                return failed(fmt::format("could not be watched ({:s})", std::strerror(errno)));
            }
            if (ready > 0 && (waits[2].revents & POLLIN) != 0) {
                return failed(stopped());
            }
            if (limits.stopAsked && limits.stopAsked()) {
                return failed(moduleStopped());
            }
            if (ready > 0 && (waits[0].revents & POLLOUT) != 0) {
                if (!send(process.connection, request, text, sent)) {
                    connected = false;
                }
            }
            if (ready > 0 && (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const bool inHeader = headerGot < sizeof(header);
                char *into = inHeader ? reinterpret_cast<char *>(&header) + headerGot : answer.data() + answerGot;
                const size_t wanted = inHeader ? sizeof(header) - headerGot : answer.size() - answerGot;
                const ssize_t got = ::recv(process.connection, into, wanted, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    connected = false;
                } else if (got > 0 && sent < requestBytes) {
                    return failed("answered before it had read the whole request");
                } else if (got > 0) {
                    (inHeader ? headerGot : answerGot) += static_cast<size_t>(got);
                    if (inHeader && headerGot == sizeof(header)) {
                        if (header.status > FAILED) {
                            return failed(fmt::format("gave an answer of an unknown kind ({:d})", header.status));
                        }
                        if (header.length > answerBytes_) {
                            return failed(fmt::format("gave an answer of {:d} bytes, more than the {:d} it may",
                                                      header.length, answerBytes_));
                        }
                        answer.resize(static_cast<size_t>(header.length));
                    }
                    if (headerGot == sizeof(header) && answerGot == answer.size()) {
                        return answered(header.status, std::move(answer));
                    }
                }
            }
            // What the worker wrote before it ended is read first: its end is told once the connection has ended.
            if (!connected && ready > 0 && waits[1].revents != 0) {
                return std::unexpected(process.ended(limits));
            }
            if (ready == 0 && Clock::now() >= deadline) {
                return failed(clockEnd(limits));
            }
        }
    }

    // Sends what follows the first `sent` bytes of the request (its header, then `text`), as much as the connection
    // takes now; false once the worker's end is gone.
    static bool send(int connection, const limited_process_detail::RequestHeader &request, const std::string &text,
                     size_t &sent) {
        std::array<iovec, 2> parts{};
        size_t count = 0;
        if (sent < sizeof(request)) {
            parts[count++] = {const_cast<char *>(reinterpret_cast<const char *>(&request)) + sent,
                              sizeof(request) - sent};
        }
        const size_t textSent = (sent > sizeof(request)) ? sent - sizeof(request) : 0;
        parts[count++] = {const_cast<char *>(text.data()) + textSent, text.size() - textSent};
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        const ssize_t written = ::sendmsg(connection, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        sent += (written > 0) ? static_cast<size_t>(written) : 0;
        return written >= 0 || errno == EAGAIN || errno == EINTR;
    }

    // What a complete answer says.
    std::expected<std::string, std::string> answered(uint64_t status, std::string answer) const {
        using namespace limited_process_detail;
        if (status == OUT_OF_MEMORY) {
            return std::unexpected(fmt::format("needed more than {:d} MiB", memoryMiB_));
        }
        if (status == FAILED) {
            return std::unexpected(answer.empty() ? std::string("failed") : "failed (" + answer + ")");
        }
        return answer;
    }

    // Forks a worker into `process`, which has none.
    std::expected<void, std::string> start(Process &process) {
        using namespace limited_process_detail;
        int ends[2]{-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return std::unexpected(fmt::format("could not be given a process of its own ({:s})", std::strerror(errno)));
        }
        pid_t child = -1;
        int error = 0;
        const uint64_t memoryBytes = uint64_t{memoryMiB_} << 20;
        const std::expected<void, std::error_code> forked = callOnStack(stackBytes_, [&] {
            // With the stack of the thread that forks, which becomes the worker's.
            const uint64_t addressLimit = addressSpace() + memoryBytes;
            child = ::fork();
            error = errno;
            if (child != 0) {
                return;
            }
            // The default actions, and no signal blocked, as the thread forked from may have had: the limit's signal
            // and a crash end the worker, and a terminal's signal to the process group ends it too. No limit it
            // reaches leaves a core file. Its connection becomes descriptor 3, and it keeps no other.
            for (const int signal :
                 {SIGTERM, SIGINT, SIGHUP, SIGPROF, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) {
                ::signal(signal, SIG_DFL);
            }
            sigset_t none;
            ::sigemptyset(&none);
            const rlimit noCore{0, 0};
            const rlimit memory{addressLimit, addressLimit};
            constexpr int CONNECTION = 3;
            if (::pthread_sigmask(SIG_SETMASK, &none, nullptr) != 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0 ||
                (addressLimit > memoryBytes && ::setrlimit(RLIMIT_AS, &memory) != 0) ||
                ::dup2(ends[1], CONNECTION) != CONNECTION || ::syscall(SYS_close_range, CONNECTION + 1, ~0U, 0) != 0) {
                ::_exit(EXIT_FAILURE);
            }
            serve(CONNECTION, call_, memoryBytes);
        });
        ::close(ends[1]);
        if (!forked) {
            ::close(ends[0]);
            return std::unexpected(
                fmt::format("could not be given a process of its own ({:s})", forked.error().message()));
        }
        if (child < 0) {
            ::close(ends[0]);
            return std::unexpected(fmt::format("could not be given a process of its own ({:s})", std::strerror(error)));
        }
        process.pid = child;
        process.connection = ends[0];
        process.exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (process.exited < 0) {
            const std::string reason = std::strerror(errno);
            process.end();
            return std::unexpected(fmt::format("could not be watched ({:s})", reason));
        }
        return {};
    }

    const LimitedCall call_;
    const size_t memoryMiB_;
    const size_t stackBytes_;
    const size_t answerBytes_;
    Mutex mutex_;
    // Workers waiting for a call; each ends on its own after a while without one.
    std::vector<Process> idle_ EK_GUARDED_BY(mutex_);
    // The text last finished on, and its answer.
    std::optional<std::pair<std::string, std::string>> lastFinished_ EK_GUARDED_BY(mutex_);
};

} // namespace ek
