#pragma once

// The simulated Pelgrin M camera: a register store for modules 1 and 3 (0xBF, 16-bit module and parameter, 8-byte
// big-endian values) holding the sensor size (1,0)/(1,1), the mounting orientation (1,2), the flips (1,24)/(1,25)
// and the IMU chip (3,0); 0xB1 and 0xC6 accepted, 0xC7 counted as a flash save. While event readout (1,3) is on,
// the data endpoint carries the sensor's stream made with the Pelgrin M stream encoder, one millisecond of device
// time per step: SX960 words when the width is 960, SX640 words otherwise; a reference word each millisecond
// (22-bit wrap), time slots at evenly spaced sub-times (the first at sub-time 0), zero filler. The scene puts two
// fired pixels in each column of a slot, at rows x mod H and (x + H / 2) mod H of the sensor's H rows; the SX960
// camera applies its own flips to it, the SX640 leaves them to the parser. Faulty slots on request, and while an IMU
// part is on an IMU message on the debug endpoint every fifth millisecond. Device time advances only with the steps;
// the wall clock only caps how many are made. Family name "PelgrinM".

#include "held_bytes.hpp"
#include "simulated_bus.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace ek::test::usb {

class EK_USB_SIMULATION_EXPORT PelgrinMCameraModel : public GenericDeviceModel {
public:
    static constexpr uint32_t REFERENCE_RANGE = 1U << 22;
    static constexpr int IMU_PERIOD_MS = 5;

    // Bits of a scenario's "variant": the 960 x 720 sensor (else 640 x 480), 'X' and 'Y' in the orientation register.
    enum Variant : int { SX960 = 1, ORIENTATION_X = 2, ORIENTATION_Y = 4 };
    // A Pelgrin M (0x152A/0x8419, device type 4, firmware 10, serial "00000077") at bus 1, address 6.
    static DeviceSpec spec(int variant = 0);

    explicit PelgrinMCameraModel(const DeviceSpec &spec);

    ControlAnswer control(const ControlSetup &setup, std::span<const uint8_t> outData) override;
    size_t read(uint8_t endpoint, std::span<uint8_t> buffer, Clock::time_point now) override;

    // ---- Settings ----

    // What (1,0) and (1,1) report; the stream stays that of the sensor the width selects.
    void setReportedSize(uint32_t width, uint32_t height);
    // Steps of device time run at most this many times as fast as the wall clock (0: as fast as they are read).
    void setPace(double timesWallClock) { pace_.set(timesWallClock); }
    // The reference value of the next millisecond.
    void setReference(uint32_t value) { reference_ = value % REFERENCE_RANGE; }
    // The next millisecond carries the reference of the last one again: its slots go back in device time.
    void repeatReference() { reference_ = (reference_ + REFERENCE_RANGE - 1) % REFERENCE_RANGE; }
    // 1 to 1000: each slot needs a sub-time of its own.
    void setSlotsPerMillisecond(int count) { slotsPerMillisecond_ = std::clamp(count, 1, 1000); }
    void setColumnsPerSlot(int count) { columnsPerSlot_ = count < 1 ? 1 : count; }
    void setFillerWords(int count) { fillerWords_ = count < 0 ? 0 : count; }

    // The next millisecond's last slot is faulty, and its events never count as sent.
    enum class Fault {
        DUPLICATE_GROUP,
        // SX960: an end word with another tag; SX640 (no tags): a column word changing the sub-time without the
        // start flag.
        WRONG_SLOT_TAG,
        OUT_OF_SENSOR_GROUP,
        OUT_OF_SENSOR_COLUMN,
    };
    void injectFault(Fault fault) { faults_.push_back(fault); }

    // What the IMU measures: acceleration in g, rotation in degrees per second, temperature in °C.
    struct Motion {
        std::array<double, 3> acceleration{0.0, 0.0, 1.0};
        std::array<double, 3> rotation{10.0, -20.0, 30.0};
        double temperature = 25.0;
    };
    void setMotion(const Motion &motion) { motion_ = motion; }

    // ---- Observation ----

    [[nodiscard]] bool wideSensor() const;
    [[nodiscard]] int sensorWidth() const { return wideSensor() ? 960 : 640; }
    [[nodiscard]] int sensorHeight() const { return wideSensor() ? 720 : 480; }
    [[nodiscard]] int flashSaves() const noexcept { return flashSaves_; }
    // Events of the complete, valid slots sent so far, and the slots made faulty.
    [[nodiscard]] uint64_t eventsSent() const noexcept { return eventsSent_; }
    [[nodiscard]] uint64_t faultySlots() const noexcept { return faultySlots_; }
    [[nodiscard]] uint64_t millisecondsSent() const noexcept { return steps_; }
    [[nodiscard]] uint64_t imuMessagesSent() const noexcept { return imuMessages_; }
    // The raw IMU message (16 bytes) the camera sends for the motion with the registers as they are.
    [[nodiscard]] std::vector<uint8_t> imuMessage() const;

private:
    bool streaming() const { return registerValue(1, 3) != 0; }
    bool imuOn() const { return registerValue(3, 2) != 0 || registerValue(3, 3) != 0 || registerValue(3, 4) != 0; }
    void step();
    void stepSx640(std::optional<Fault> fault);
    void stepSx960(std::optional<Fault> fault);
    void append(const std::vector<uint32_t> &words);

    WallClockPace pace_{1.0};
    uint32_t reference_ = 1;
    int slotsPerMillisecond_ = 4;
    int columnsPerSlot_ = 2;
    int fillerWords_ = 8;
    std::deque<Fault> faults_;
    Motion motion_;
    // Bytes made and not yet handed over.
    HeldBytes held_;
    uint64_t slots_ = 0;
    uint64_t steps_ = 0;
    uint64_t eventsSent_ = 0;
    uint64_t faultySlots_ = 0;
    uint64_t imuMessages_ = 0;
    int flashSaves_ = 0;
};

} // namespace ek::test::usb
