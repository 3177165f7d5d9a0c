// Thread time from the thread's CPU clock; machine time from the first line of /proc/stat, whose fields
// (user, nice, system, idle, iowait, irq, softirq, steal) count clock ticks of all processors together.

#include "cpu_times.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace ek {

namespace {

constexpr int64_t UNITS_PER_SECOND = 10000000; // 100 ns units

} // namespace

int64_t threadCpuTime() noexcept {
    timespec time{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time) != 0) {
        return 0;
    }
    return static_cast<int64_t>(time.tv_sec) * UNITS_PER_SECOND + static_cast<int64_t>(time.tv_nsec) / 100;
}

int64_t systemCpuTime() noexcept {
    static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) {
        return 0;
    }

    std::FILE *stat = std::fopen("/proc/stat", "re");
    if (stat == nullptr) {
        return 0;
    }
    unsigned long long fields[8]{};
    const int read = std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &fields[0], &fields[1],
                                 &fields[2], &fields[3], &fields[4], &fields[5], &fields[6], &fields[7]);
    std::fclose(stat);
    if (read < 4) {
        return 0;
    }

    unsigned long long ticks = 0;
    for (const unsigned long long field : fields) {
        ticks += field;
    }
    return static_cast<int64_t>(ticks) * (UNITS_PER_SECOND / ticksPerSecond);
}

} // namespace ek
