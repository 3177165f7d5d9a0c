#include "ek-sdk/portable.h"

#include "portable.hpp"

#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Linux stores thread names of at most 16 bytes, terminator included.
constexpr size_t THREAD_NAME_MAX_BYTES = 15;

// The most favourable nice value but one: the highest thread priority sits one step below
// time-critical. Real-time scheduling is not used, a busy thread there can starve the machine.
constexpr int HIGHEST_THREAD_NICE = -19;

// Left inaccessible below a stack made for a call, so that running past its end faults at once; only a frame larger
// than this could step over it.
constexpr size_t STACK_GUARD_BYTES = size_t{1} << 20;

// The thread library keeps the thread's own data (its descriptor, the static thread-local storage) at the top of a
// stack it is given; this much more than asked leaves the call what was asked.
constexpr size_t STACK_THREAD_DATA_BYTES = size_t{256} << 10;

struct StackCall {
    void (*run)(void *);
    void *argument;
};

void *runStackCall(void *call) {
    const auto *stackCall = static_cast<const StackCall *>(call);
    stackCall->run(stackCall->argument);
    return nullptr;
}

// Callers free with free(); null on allocation failure.
char *duplicate(const std::string &text) {
    return strdup(text.c_str());
}

std::optional<passwd> lookUpAccount(uid_t uid, std::vector<char> &buffer) {
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.resize((suggested > 0) ? static_cast<size_t>(suggested) : 16384);

    while (true) {
        passwd entry{};
        passwd *found = nullptr;
        const int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1U << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) {
            return std::nullopt;
        }
        return entry;
    }
}

const char *nonEmptyEnv(const char *name) {
    const char *value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

bool isExistingDirectory(const fs::path &candidate) {
    std::error_code error;
    return !candidate.empty() && fs::is_directory(candidate, error);
}

} // namespace

namespace ek::portable {

std::optional<std::string> userHomeDirectory(uid_t uid) {
    std::optional<fs::path> chosen;

    if (const char *home = nonEmptyEnv("HOME"); home != nullptr && isExistingDirectory(home)) {
        chosen = home;
    }

    if (!chosen) {
        std::vector<char> buffer;
        if (const auto account = lookUpAccount(uid, buffer);
            account && account->pw_dir != nullptr && isExistingDirectory(account->pw_dir)) {
            chosen = account->pw_dir;
        }
    }

    if (!chosen) {
        std::error_code error;
        const fs::path temp = fs::temp_directory_path(error);
        if (!error && isExistingDirectory(temp)) {
            chosen = temp;
        }
    }

    if (!chosen) {
        return std::nullopt;
    }

    std::error_code error;
    const fs::path canonical = fs::canonical(*chosen, error);
    if (error) {
        return std::nullopt;
    }
    return canonical.string();
}

std::string userName(uid_t uid) {
    // A container may run under a uid without an account; that must not stop start-up.
    std::vector<char> buffer;
    if (const auto account = lookUpAccount(uid, buffer);
        account && account->pw_name != nullptr && account->pw_name[0] != '\0') {
        return account->pw_name;
    }
    if (const char *user = nonEmptyEnv("USER"); user != nullptr) {
        return user;
    }
    if (const char *logName = nonEmptyEnv("LOGNAME"); logName != nullptr) {
        return logName;
    }
    return std::to_string(uid);
}

std::string_view shortenThreadName(std::string_view name) {
    if (name.size() <= THREAD_NAME_MAX_BYTES) {
        return name;
    }
    size_t cut = THREAD_NAME_MAX_BYTES;
    // A continuation byte at the cut means the character began before it: drop it whole.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0U) == 0x80U) {
        cut--;
    }
    return name.substr(0, cut);
}

} // namespace ek::portable

char *portable_get_user_home_directory(void) {
    try {
        const auto home = ek::portable::userHomeDirectory(geteuid());
        return home ? duplicate(*home) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

char *portable_get_executable_location(void) {
    try {
        char buffer[PATH_MAX];
        const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
        // readlink does not say when it truncated: a full buffer may be a cut-off path.
        if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) {
            return nullptr;
        }

        std::error_code error;
        const fs::path canonical = fs::canonical(fs::path(std::string(buffer, static_cast<size_t>(length))), error);
        if (error) {
            return nullptr;
        }
        return duplicate(canonical.string());
    } catch (...) {
        return nullptr;
    }
}

bool portable_clock_gettime_monotonic(struct timespec *tp) {
    if (tp == nullptr) {
        errno = EFAULT;
        return false;
    }
    return clock_gettime(CLOCK_MONOTONIC, tp) == 0;
}

bool portable_clock_gettime_realtime(struct timespec *tp) {
    if (tp == nullptr) {
        errno = EFAULT;
        return false;
    }
    return clock_gettime(CLOCK_REALTIME, tp) == 0;
}

bool portable_thread_set_name(const char *name) {
    if (name == nullptr) {
        return false;
    }
    try {
        const std::string shortened(ek::portable::shortenThreadName(name));
        return pthread_setname_np(pthread_self(), shortened.c_str()) == 0;
    } catch (...) {
        return false;
    }
}

bool portable_thread_set_priority_highest(void) {
    // With a thread id, the nice value belongs to that thread alone.
    const pid_t tid = gettid();

    errno = 0;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (current == -1 && errno != 0) {
        return false;
    }
    if (current <= HIGHEST_THREAD_NICE) {
        return true;
    }
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), HIGHEST_THREAD_NICE) == 0;
}

int portable_thread_run_with_stack(size_t stackBytes, void (*run)(void *argument), void *argument) {
    if (run == nullptr) {
        return EINVAL;
    }
    const long pageSize = sysconf(_SC_PAGESIZE);
    const size_t page = (pageSize > 0) ? static_cast<size_t>(pageSize) : 4096;
    if (stackBytes > SIZE_MAX - STACK_THREAD_DATA_BYTES - STACK_GUARD_BYTES - page) {
        return ENOMEM;
    }
    const size_t wanted = std::max(stackBytes + STACK_THREAD_DATA_BYTES, static_cast<size_t>(PTHREAD_STACK_MIN));
    const size_t size = (wanted + page - 1) / page * page;
    // Reserved, not committed: the pages the call touches are all it costs, however large the reservation (a stack
    // that the thread library made would count in full against the system's commit limit).
    void *mapping = mmap(nullptr, STACK_GUARD_BYTES + size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        return errno;
    }
    auto *guard = static_cast<char *>(mapping);
    int error = (mprotect(guard, STACK_GUARD_BYTES, PROT_NONE) == 0) ? 0 : errno;
    pthread_attr_t attributes;
    if (error == 0) {
        error = pthread_attr_init(&attributes);
    }
    if (error == 0) {
        error = pthread_attr_setstack(&attributes, guard + STACK_GUARD_BYTES, size);
        StackCall call{run, argument};
        pthread_t thread;
        if (error == 0) {
            error = pthread_create(&thread, &attributes, runStackCall, &call);
        }
        pthread_attr_destroy(&attributes);
        if (error == 0 && (error = pthread_join(thread, nullptr)) != 0) {
            // The thread may still run on the stack, which therefore stays.
            return error;
        }
    }
    munmap(mapping, STACK_GUARD_BYTES + size);
    return error;
}

char *portable_get_user_name(void) {
    try {
        return duplicate(ek::portable::userName(geteuid()));
    } catch (...) {
        return nullptr;
    }
}
