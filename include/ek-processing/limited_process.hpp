#pragma once

// Running a call into a library we cannot mend (a third-party parser of outside bytes) where a hang, a crash or a
// runaway allocation costs nothing but an answer: in a worker process of its own, with a limit on the memory it may
// add and, for each call, on its processor time, a deadline on the clock for a worker that waits instead of working,
// and the runtime's shutdown watched meanwhile, which ends the worker at once. The callers' calls are deterministic,
// so what finishes there can then be done in the process itself.
//
// The worker is forked from the first caller and serves the calls that follow, one at a time, until one fails it (it
// is ended, and the next call forks a new one) or it has had none for a while. A fork per call would cost each call
// the copy of the caller's page tables and the copies of the pages the caller writes afterwards, which in a large
// process is far more than a parse; a program of its own would cost each call the start of a process that loads the
// library. A fork gives the worker the caller's code and library as they are, with nothing to install or find.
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

#include "ek-sdk/recursive_reader.hpp"
#include "ek-sdk/shutdown_notice.h"

#include <fmt/format.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <utility>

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
};

namespace limited_process_detail {

// How the worker answers a call, and how it ends on its own.
inline constexpr uint8_t FINISHED = 0;
inline constexpr uint8_t OUT_OF_MEMORY = 1;
inline constexpr int IDLE = 0;
// A worker that has had no call for this long ends, giving back what the fork holds.
inline constexpr int IDLE_MILLISECONDS = 30'000;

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

// The worker's life: calls read from `connection` (a header of the text's length and the milliseconds of processor time
// it may take, then the text), each answered with one byte, until the connection ends or stays idle.
[[noreturn]] inline void serve(int connection, const std::function<void(const std::string &)> &call) {
    for (;;) {
        pollfd wait{connection, POLLIN, 0};
        const int ready = ::poll(&wait, 1, IDLE_MILLISECONDS);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        std::array<uint64_t, 2> header{};
        std::string text;
        if (ready <= 0 || !readAll(connection, header.data(), sizeof(header))) {
            ::_exit(IDLE);
        }
        uint8_t answer = FINISHED;
        try {
            text.resize(header[0]);
            if (!readAll(connection, text.data(), text.size())) {
                ::_exit(IDLE);
            }
            // Processor time of every thread of the worker; its signal ends the worker.
            const itimerval limit{
                {0, 0}, {static_cast<time_t>(header[1] / 1000), static_cast<suseconds_t>(header[1] % 1000 * 1000)}};
            ::setitimer(ITIMER_PROF, &limit, nullptr);
            call(text);
        } catch (const std::bad_alloc &) {
            answer = OUT_OF_MEMORY;
        } catch (...) {
            // The call's failures are its answer, which the caller finds again in its own process.
        }
        const itimerval none{};
        ::setitimer(ITIMER_PROF, &none, nullptr);
        if (::write(connection, &answer, 1) != 1) {
            ::_exit(IDLE);
        }
    }
}

} // namespace limited_process_detail

// A worker process that runs `call` on texts under limits: the memory it may add to what the process has at the fork,
// and for each call the processor time and the clock's deadline. One call at a time; any thread.
class LimitedWorker {
public:
    // The worker runs each call on its one thread, whose stack is `stackBytes`: a thread started in the child of a
    // process of many threads can wait for ever on a lock that another thread held at the fork (the sanitizers' own
    // registry of threads, for one).
    LimitedWorker(std::function<void(const std::string &)> call, size_t memoryMiB, size_t stackBytes)
        : call_(std::move(call)), memoryMiB_(memoryMiB), stackBytes_(stackBytes) {}
    ~LimitedWorker() {
        const std::lock_guard lock(mutex_);
        end();
    }
    LimitedWorker(const LimitedWorker &) = delete;
    LimitedWorker &operator=(const LimitedWorker &) = delete;

    // Runs the call on `text` in the worker and waits for it; or why it did not finish there, as a phrase that
    // follows the call's name: "did not finish within 0.5 s of processor time", "did not finish within 20 s", "needed
    // more than 256 MiB", "ended by SIGSEGV", "ended with status 1", "was ended: the runtime is shutting down".
    std::expected<void, std::string> run(const std::string &text, const CallLimits &limits) {
        const std::lock_guard lock(mutex_);
        // The call is deterministic: the text it last finished on (a file loaded again, as every change of a module's
        // options does) finishes again.
        if (finished_ && text == lastFinished_) {
            return {};
        }
        // A worker that ended for want of calls as this one came is replaced once, and so is one that waited instead
        // of working: a lock held at its fork is one the next fork need not meet.
        for (int attempt = 0;; attempt++) {
            std::expected<void, std::string> result = attempt_(text, limits);
            const bool waited = !result && result.error() == clockEnd(limits);
            if (result || (result.error() != idleEnd() && !waited) || attempt > 0) {
                finished_ = result.has_value();
                if (finished_) {
                    lastFinished_ = text;
                }
                return result;
            }
        }
    }

private:
    static std::string idleEnd() { return fmt::format("ended with status {:d}", limited_process_detail::IDLE); }
    static std::string clockEnd(const CallLimits &limits) {
        return fmt::format("did not finish within {:d} s", limits.clock.count());
    }

    std::expected<void, std::string> attempt_(const std::string &text, const CallLimits &limits) {
        using namespace limited_process_detail;
        using Clock = std::chrono::steady_clock;
        if (readable(limits.stopDescriptor)) {
            end();
            return std::unexpected(stopped());
        }
        if (pid_ < 0) {
            if (std::expected<void, std::string> started = start(); !started) {
                return started;
            }
        }
        const std::array<uint64_t, 2> header{text.size(),
                                             static_cast<uint64_t>(std::max<int64_t>(limits.time.count(), 1))};
        std::string request(reinterpret_cast<const char *>(header.data()), sizeof(header));
        request += text;
        size_t sent = 0;
        const Clock::time_point deadline = Clock::now() + limits.clock;
        for (;;) {
            pollfd waits[3]{{connection_, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0},
                            {exited_, POLLIN, 0},
                            {limits.stopDescriptor, POLLIN, 0}};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            const int ready = ::poll(waits, (limits.stopDescriptor >= 0) ? 3 : 2,
                                     static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
            if (ready < 0 && errno != EINTR) {
                const std::string error = std::strerror(errno);
                end();
                return std::unexpected(fmt::format("could not be watched ({:s})", error));
            }
            if (ready > 0 && (waits[2].revents & POLLIN) != 0) {
                end();
                return std::unexpected(stopped());
            }
            if (ready > 0 && (waits[0].revents & POLLOUT) != 0) {
                const ssize_t written =
                    ::send(connection_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                sent += (written > 0) ? static_cast<size_t>(written) : 0;
                if (written >= 0 || errno == EAGAIN || errno == EINTR) {
                    continue;
                }
            }
            if (ready > 0 && (waits[0].revents & POLLIN) != 0) {
                uint8_t answer = 0;
                if (::recv(connection_, &answer, 1, MSG_DONTWAIT) == 1) {
                    if (answer == OUT_OF_MEMORY) {
                        return std::unexpected(fmt::format("needed more than {:d} MiB", memoryMiB_));
                    }
                    return {};
                }
            }
            if (ready > 0 && waits[1].revents != 0) {
                return std::unexpected(ended(limits));
            }
            if (ready == 0 && Clock::now() >= deadline) {
                end();
                return std::unexpected(clockEnd(limits));
            }
        }
    }

    static std::string stopped() { return "was ended: the runtime is shutting down"; }

    std::expected<void, std::string> start() {
        using namespace limited_process_detail;
        int ends[2]{-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return std::unexpected(fmt::format("could not be given a process of its own ({:s})", std::strerror(errno)));
        }
        pid_t child = -1;
        int error = 0;
        const std::expected<void, std::error_code> forked = callOnStack(stackBytes_, [&] {
            // With the stack of the thread that forks, which becomes the worker's.
            const uint64_t addressLimit = addressSpace() + (uint64_t{memoryMiB_} << 20);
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
                (addressLimit > (uint64_t{memoryMiB_} << 20) && ::setrlimit(RLIMIT_AS, &memory) != 0) ||
                ::dup2(ends[1], CONNECTION) != CONNECTION || ::syscall(SYS_close_range, CONNECTION + 1, ~0U, 0) != 0) {
                ::_exit(EXIT_FAILURE);
            }
            serve(CONNECTION, call_);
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
        pid_ = child;
        connection_ = ends[0];
        // Readable when the worker has ended.
        exited_ = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (exited_ < 0) {
            const std::string reason = std::strerror(errno);
            end();
            return std::unexpected(fmt::format("could not be watched ({:s})", reason));
        }
        return {};
    }

    // Why the worker, which has ended, did not answer.
    std::string ended(const CallLimits &limits) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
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

    // Ends the worker, if any, and collects it.
    void end() {
        if (pid_ >= 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        for (int *descriptor : {&connection_, &exited_}) {
            if (*descriptor >= 0) {
                ::close(*descriptor);
                *descriptor = -1;
            }
        }
    }

    const std::function<void(const std::string &)> call_;
    const size_t memoryMiB_;
    const size_t stackBytes_;
    std::mutex mutex_;
    bool finished_ = false;
    std::string lastFinished_;
    pid_t pid_ = -1;
    int connection_ = -1;
    int exited_ = -1;
};

} // namespace ek
