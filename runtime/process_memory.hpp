#pragma once

// The memory figures ek-runtime publishes about itself, from the kernel's status text of the process.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ek {

struct ProcessMemory {
    // Memory that belongs to this process alone (data and stack segments), in bytes.
    int64_t privateBytes = 0;
    // Resident physical memory, in bytes.
    int64_t workingSet = 0;
};

// From the text of /proc/<pid>/status: (VmData + VmStk) and VmRSS, given there in kB. Empty when a field is
// missing or unreadable.
std::optional<ProcessMemory> parseProcessMemory(std::string_view statusText);

// The figures of the calling process; empty when they cannot be read.
std::optional<ProcessMemory> readProcessMemory();

} // namespace ek
