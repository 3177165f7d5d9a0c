// Lock order: mutex_ and the module names' mutex are leaves; the watch thread releases them before it logs.

#include "shutdown_watch.hpp"

#include "ek-sdk/log.hpp"
#include "ek-sdk/shutdown_notice.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <map>
#include <memory>

namespace ek {

namespace {

// What the signal handler may touch: lock-free atomics and a write to an event descriptor that wakes the watch.
std::atomic<bool> glBegun{false};
std::atomic<bool> glSignalledAgain{false};
std::atomic<int> glWakeFd{-1};
// When the first signal was delivered (CLOCK_MONOTONIC nanoseconds); 0 before it.
std::atomic<int64_t> glFirstSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<int64_t>::is_always_lock_free);

// clock_gettime is async-signal-safe; std::chrono's clocks are not promised to be.
int64_t monotonicNanoseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Progress within steps, counted without waking the watch: it looks at the count at least this often.
std::atomic<uint64_t> glProgress{0};
constexpr std::chrono::milliseconds PROGRESS_CHECK{1000};

// Writing the last lines may wait for a lock that the stuck thread holds (the node of `lastLogMessage`, a console
// whose reader went away): the process ends after this time whether they are written or not.
constexpr std::chrono::seconds LINES_PATIENCE{5};

enum class ModuleWork { CREATION, NONE, RUN };

struct ModuleNames {
    Mutex mutex;
    std::map<std::string, ModuleWork> names EK_GUARDED_BY(mutex);
};

// Never destroyed: the watch may name the modules while the process exits.
ModuleNames &moduleNames() {
    static ModuleNames *const names = new ModuleNames();
    return *names;
}

void setWork(const std::string &name, const ModuleWork work) {
    ModuleNames &modules = moduleNames();
    MutexLock lock(modules.mutex);
    const auto found = modules.names.find(name);
    if (found != modules.names.end()) {
        found->second = work;
    }
}

void wake() noexcept {
    const int fd = glWakeFd.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        const int savedErrno = errno;
        (void)!::write(fd, &one, sizeof(one));
        errno = savedErrno;
    }
}

void writeLines(const char *reason, const std::vector<std::string> &running) noexcept {
    try {
        if (running.empty()) {
            Log(logLevel::ERROR, "Shutdown did not finish ({:s}): ending the process.", reason);
        }
        for (const std::string &name : running) {
            Log(logLevel::ERROR, "Shutdown did not finish ({:s}): module '{:s}' is still running, ending the process.",
                reason, name);
        }
    } catch (...) {
        // The process ends all the same.
    }
    std::fflush(nullptr);
}

} // namespace

ShutdownWatch::ShutdownWatch(const std::chrono::milliseconds stallLimit) : stallLimit_(stallLimit) {
    // Never closed: a signal handler may be about to write to it at any time until the process ends.
    if (glWakeFd.load() < 0) {
        glWakeFd.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    }
    thread_ = std::thread(&ShutdownWatch::watch, this);
}

ShutdownWatch::~ShutdownWatch() {
    {
        MutexLock lock(mutex_);
        done_ = true;
    }
    wake();
    thread_.join();
}

void ShutdownWatch::begin() noexcept {
    glBegun.store(true);
    ekShutdownNoticeGive();
    wake();
}

void ShutdownWatch::stepDone() {
    {
        MutexLock lock(mutex_);
        steps_++;
    }
    wake();
}

void ShutdownWatch::beginOnSignal() noexcept {
    int64_t none = 0;
    // Never 0 once set.
    glFirstSignal.compare_exchange_strong(none, std::max<int64_t>(monotonicNanoseconds(), 1));
    begin();
}

void ShutdownWatch::signalAgain() noexcept {
    const int64_t now = std::max<int64_t>(monotonicNanoseconds(), 1);
    int64_t first = 0;
    // The first signal of a shutdown that a client or a failure began is acted on: the one after it may be its twin.
    if (!glFirstSignal.compare_exchange_strong(first, now) &&
        now - first < std::chrono::nanoseconds(SAME_REQUEST_WINDOW).count()) {
        return;
    }
    glSignalledAgain.store(true);
    wake();
}

void ShutdownWatch::noteProgress() noexcept {
    glProgress.fetch_add(1, std::memory_order_relaxed);
}

void ShutdownWatch::moduleAdded(const std::string &name) {
    ModuleNames &modules = moduleNames();
    MutexLock lock(modules.mutex);
    modules.names.insert_or_assign(name, ModuleWork::CREATION);
}

void ShutdownWatch::moduleCreated(const std::string &name) {
    setWork(name, ModuleWork::NONE);
}

void ShutdownWatch::moduleStarts(const std::string &name) {
    setWork(name, ModuleWork::RUN);
}

void ShutdownWatch::moduleStopped(const std::string &name) {
    setWork(name, ModuleWork::NONE);
}

void ShutdownWatch::moduleRemoved(const std::string &name) {
    ModuleNames &modules = moduleNames();
    MutexLock lock(modules.mutex);
    modules.names.erase(name);
}

std::vector<std::string> ShutdownWatch::modulesNotRemoved() {
    ModuleNames &modules = moduleNames();
    MutexLock lock(modules.mutex);
    std::vector<std::string> names;
    for (const auto &entry : modules.names) {
        names.push_back(entry.first);
    }
    return names;
}

std::vector<std::string> ShutdownWatch::modulesAtWork() {
    ModuleNames &modules = moduleNames();
    MutexLock lock(modules.mutex);
    std::vector<std::string> names;
    for (const auto &[name, work] : modules.names) {
        if (work != ModuleWork::NONE) {
            names.push_back(name);
        }
    }
    return names;
}

void ShutdownWatch::watch() {
    using Clock = std::chrono::steady_clock;
    bool begun = false;
    uint64_t seenSteps = 0;
    uint64_t seenProgress = 0;
    Clock::time_point deadline;
    const int fd = glWakeFd.load();

    for (;;) {
        if (glSignalledAgain.exchange(false)) {
            signalledAgain();
        }
        {
            MutexLock lock(mutex_);
            if (done_) {
                return;
            }
            const uint64_t progress = glProgress.load(std::memory_order_relaxed);
            if (!begun && glBegun.load()) {
                begun = true;
                seenSteps = steps_;
                seenProgress = progress;
                deadline = Clock::now() + stallLimit_;
            } else if (begun && (steps_ != seenSteps || progress != seenProgress)) {
                seenSteps = steps_;
                seenProgress = progress;
                deadline = Clock::now() + stallLimit_;
            }
        }

        // Idle until the shutdown begins; then progress is looked at once a second. Without an event descriptor,
        // the beginning, steps and signals are looked at once a second too.
        int timeout = -1;
        if (begun) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                endProcess("no progress in time", modulesNotRemoved());
            }
            timeout = static_cast<int>(std::min<int64_t>(left.count(), PROGRESS_CHECK.count()));
        } else if (fd < 0) {
            timeout = static_cast<int>(PROGRESS_CHECK.count());
        }
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, (fd >= 0) ? 1 : 0, timeout) > 0) {
            uint64_t count = 0;
            (void)!::read(fd, &count, sizeof(count));
        }
    }
}

void ShutdownWatch::signalledAgain() {
    // Neither the tree nor the module map is asked which modules run: the stuck thread may hold one of their locks.
    const std::vector<std::string> atWork = modulesAtWork();
    if (!atWork.empty()) {
        endProcess("a signal arrived again", atWork);
    }
    // Nothing holds the shutdown up: it ends as the first signal asked, within the watch's limit.
}

void ShutdownWatch::endProcess(const char *reason, const std::vector<std::string> &running) {
    try {
        auto written = std::make_shared<std::promise<void>>();
        std::future<void> done = written->get_future();
        std::thread([reason, running, written] {
            writeLines(reason, running);
            written->set_value();
        }).detach();
        done.wait_for(LINES_PATIENCE);
    } catch (...) {
        // No thread for the lines: written here, at the risk of waiting with the stuck thread.
        writeLines(reason, running);
    }
    ::_exit(1);
}

} // namespace ek
