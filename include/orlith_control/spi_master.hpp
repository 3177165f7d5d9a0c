#pragma once
// The analog registers 206 to 220 live in the sensor's analog block; the on-chip SPI master copies them to and from
// the register file. SpiMaster runs one such copy; AnalogAccess brackets register traffic with it: a `read` transfer
// before analog registers are read, a `write` transfer after they are written.

#include <orlith_control/digital_access.hpp>
#include <orlith_control/register_images.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orlith_control {

class SpiMaster {
public:
    enum class Direction : uint8_t { read = 0, write = 1 };

    static constexpr uint16_t statusRegister = 196;
    static constexpr uint16_t firstAnalogRegister = 205;
    static constexpr uint16_t lastAnalogRegister = 220;
    static constexpr std::chrono::milliseconds pollInterval{100};

    SpiMaster(DigitalAccess *access, uint32_t parameter, std::chrono::milliseconds timeout)
        : access(access), parameter(parameter), timeout(timeout) {}

    // Copies the analog registers from 206 up to and including `address`, and returns once the sensor reports the
    // copy done.
    void transfer(Direction direction, uint16_t address) {
        SPI_MST_CTRL control;
        control.parameter = parameter;
        control.direction = static_cast<uint32_t>(direction);
        control.registerField = static_cast<uint32_t>(address) - firstAnalogRegister;
        control.start = 1;
        writeImage(*access, control);

        // Monotonic: a step of the wall clock neither stretches the wait nor cuts it short.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error("SPI timeout");
            }
            if ((access->readRegister(statusRegister, 1).front() & 1) != 0) {
                break;
            }
            std::this_thread::sleep_for(pollInterval);
        }

        // The closing word leaves the master idle, whatever the transfer was.
        SPI_MST_CTRL idle;
        idle.parameter = parameter;
        idle.direction = 1;
        idle.registerField = 14;
        writeImage(*access, idle);
    }

    DigitalAccess *access;
    // Bits 27..24 of every control word.
    uint32_t parameter;
    std::chrono::milliseconds timeout;
};

class AnalogAccess {
public:
    AnalogAccess(DigitalAccess *access, SpiMaster *spiMaster) : access_(access), spiMaster_(spiMaster) {}

    std::vector<uint32_t> readRegisters(uint16_t start, uint64_t count) {
        spiMaster_->transfer(SpiMaster::Direction::read, static_cast<uint16_t>(start + count - 1));
        return access_->readRegister(start, count);
    }

    void writeRegisters(uint16_t start, std::span<const uint32_t> values) {
        const uint64_t last = uint64_t{start} + values.size() - 1;
        if (last > SpiMaster::lastAnalogRegister) {
            throw std::out_of_range("Register address out of range");
        }
        access_->writeRegister(start, values);
        spiMaster_->transfer(SpiMaster::Direction::write, static_cast<uint16_t>(last));
    }

    // Read-modify-write of the analog register behind the image type Image, inside its two transfers. A field that
    // refuses its value throws from `edit`, before anything is written.
    template <typename Image, typename Edit>
    void modifyRegister(Edit &&edit) {
        Image image(readRegisters(Image::index, 1).front());
        edit(image);
        writeRegisters(Image::index, std::span<const uint32_t>(&image.value, 1));
    }

private:
    DigitalAccess *access_;
    SpiMaster *spiMaster_;
};

} // namespace orlith_control
