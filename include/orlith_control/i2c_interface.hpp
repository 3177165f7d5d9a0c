#pragma once
// The byte transport under the register access: whatever carries I2C transfers to the sensor (the camera's USB bridge,
// a test double). Failures are values; the register access turns them into exceptions.

#include <orlith_control/error.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace orlith_control {

class I2cInterface {
public:
    virtual ~I2cInterface() = default;

    // The largest transfer in bytes the transport carries at once.
    virtual uint64_t getMaxFifoSize() const = 0;

    // One whole chunk, the two address bytes first.
    virtual std::expected<void, error::PosixException> write(uint8_t deviceAddress,
                                                             std::span<const std::byte> data) = 0;

    // Sends the two address bytes and answers with the bytes read; `length` is how many are wanted.
    virtual std::expected<std::vector<std::byte>, error::PosixException>
    read(uint8_t deviceAddress, std::span<const std::byte> address, int length) = 0;
};

} // namespace orlith_control
