#pragma once
// Observation hooks on the register traffic of the Orlith sensor; the default hooks do nothing. The address is the
// register index or SRAM word address the caller passed, never the framed bus address.

#include <cstdint>
#include <span>

namespace orlith_control {

class OrlithAccessLogger {
public:
    virtual ~OrlithAccessLogger() = default;

    virtual void logWrite(uint16_t /*address*/, std::span<const uint32_t> /*values*/) {}
    virtual void logRead(uint16_t /*address*/, std::span<const uint32_t> /*values*/) {}
    virtual void logWrite(uint16_t /*address*/, std::span<const uint64_t> /*words*/) {}
    virtual void logRead(uint16_t /*address*/, std::span<const uint64_t> /*words*/) {}
};

} // namespace orlith_control
