#pragma once

// The simulated TARIN camera: the register map a TARIN reports (identity, clocks, sizes, orientation, colour
// pattern, IMU chip, features), every other register a read-back store, the timestamp reset handshake, and a data
// stream made with the TARIN stream encoder while the data path runs: events over the event region honouring
// polarity suppression, global-shutter frames of the frame region whose samples are scene brightness × exposure
// (so automatic exposure has something to converge on) and IMU samples. Device time advances one step per bulk
// read, never with the wall clock. Family name "TARIN".

#include "simulated_bus.hpp"

#include <cstdint>
#include <deque>
#include <set>
#include <utility>

namespace ek::test::usb {

class EK_USB_SIMULATION_EXPORT TarinCameraModel : public GenericDeviceModel {
public:
    // Device time per bulk read.
    static constexpr int64_t STEP_US = 1000;

    // `spec.sensorVariant` is the sensor model (6,1); the spec's master flag sets (6,2).
    explicit TarinCameraModel(const DeviceSpec &spec);

    ControlAnswer control(const ControlSetup &setup, std::span<const uint8_t> outData) override;
    size_t read(uint8_t endpoint, std::span<uint8_t> buffer, Clock::time_point now) override;

    // Brightness per µs of exposure of each frame pixel (column, row in frame coordinates), in 8-bit sample units.
    void setScene(double brightnessPerMicrosecond) { scene_ = brightnessPerMicrosecond; }
    // A camera whose frame readout yields nothing (a covered sensor that never finishes a frame).
    void setFramesEnabled(bool enabled) { framesEnabled_ = enabled; }
    // The next `count` writes of (module, parameter) are lost: answered with an error and not stored.
    void loseWrites(uint16_t module, uint16_t parameter, int count = 1) { lost_[{module, parameter}] += count; }
    // Requests touching (module, parameter) stall from now on.
    void stallRegister(uint16_t module, uint16_t parameter) { stalled_.insert({module, parameter}); }
    // Exposures in cycles of the frames sent so far, in order.
    const std::vector<uint32_t> &frameExposures() const noexcept { return frameExposures_; }
    int64_t deviceTime() const noexcept { return deviceTime_; }

private:
    bool on(uint16_t module, uint16_t parameter) const { return registerValue(module, parameter) != 0; }
    void generate();

    double scene_ = 0.002;
    bool framesEnabled_ = true;
    std::map<std::pair<uint16_t, uint16_t>, int> lost_;
    std::set<std::pair<uint16_t, uint16_t>> stalled_;
    std::deque<uint8_t> pending_;
    bool resetArmed_ = false;
    bool resetPending_ = false;
    bool timeValid_ = false;
    int64_t deviceTime_ = 0;
    int64_t nextFrame_ = 0;
    uint32_t eventCounter_ = 0;
    std::vector<uint32_t> frameExposures_;
};

} // namespace ek::test::usb
