#pragma once

// The simulated Pelgrin camera: the register map a Pelgrin reports (identity, chip 20 with 640 × 480 pixels or chip
// 19 with 320 × 240, clocks, sizes, orientations, IMU chip), sensor registers (module 5) a byte-wide read-back store so
// that bit ramps and read-modify-writes work, every other register a plain store, and a data stream of column,
// group address and 8-pixel group words while the data path runs and the sensor reads out (0x3000 = 2), honouring
// the flattening bits 6..4 of 0x3067; IMU samples scaled by the ranges (3,7) and (3,10), each sensor's Y axis first;
// triggers from injected input edges and from the signal generator. Cropping and sub-sampling are not simulated:
// tests check their registers in the request log. The word-stream rules (timestamps, resets, the sync cable, held
// bulk buffers) are those of `WordStreamCamera`. Family name "Pelgrin".

#include "word_stream_camera.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace ek::test::usb {

class EK_USB_SIMULATION_EXPORT PelgrinCameraModel : public WordStreamCamera {
public:
    static constexpr uint32_t LOGIC_MHZ = 100;
    static constexpr uint32_t USB_MHZ = 30;

    // A Pelgrin with chip identifier `chip` (20: 640 × 480, 19: 320 × 240), serial "00000042", at bus 1, address 4.
    static DeviceSpec spec(int chip = 20);

    // `spec.sensorVariant` is the chip identifier (6,1) (0: 20); the spec's master flag sets (6,2).
    explicit PelgrinCameraModel(const DeviceSpec &spec);

    // Events per step (0: none).
    void setEventsPerStep(int count) { eventsPerStep_ = count; }
    // Called after each register write is stored, under the bus's lock (it must not call the bus).
    void setWriteObserver(std::function<void(uint16_t module, uint16_t parameter, uint64_t value)> observer) {
        writeObserver_ = std::move(observer);
    }
    // IMU samples while the IMU runs (off: none whatever the registers say).
    void setImuSamples(bool enabled) { imuSamples_ = enabled; }

    // What the IMU measures: acceleration in g, rotation in degrees per second (X, Y, Z), temperature in °C.
    struct Motion {
        std::array<double, 3> acceleration{0.25, -0.5, 1.0};
        std::array<double, 3> rotation{10.0, -20.0, 30.0};
        double temperature = 30.0;
    };
    void setMotion(const Motion &motion) { motion_ = motion; }

    // Where the n-th event of the stream lies (x, y): the same for every Pelgrin, so that two cameras on one cable
    // send events a test can pair.
    static std::pair<uint16_t, uint16_t> eventPosition(uint32_t n, uint32_t width, uint32_t height);

protected:
    bool streaming() const override;
    void generate(Words &out, int64_t from, int64_t to) override;
    void written(uint16_t module, uint16_t parameter, uint64_t value) override;

private:
    void imuSample(std::vector<uint16_t> &words) const;

    int eventsPerStep_ = 4;
    bool imuSamples_ = true;
    Motion motion_;
    uint32_t eventCounter_ = 0;
    std::function<void(uint16_t, uint16_t, uint64_t)> writeObserver_;
};

} // namespace ek::test::usb
