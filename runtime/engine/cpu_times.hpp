#pragma once

// Processor times for the modules' CPU-usage figures, in 100 ns units.

#include <cstdint>

namespace ek {

// Kernel plus user time the calling thread has used.
int64_t threadCpuTime() noexcept;

// Kernel plus user time of the whole machine, over all processors, idle time included; 0 when the
// platform does not tell.
int64_t systemCpuTime() noexcept;

} // namespace ek
