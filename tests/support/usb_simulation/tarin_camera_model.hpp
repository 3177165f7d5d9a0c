#pragma once

// The simulated TARIN camera: the register map a TARIN reports (identity, clocks, sizes, orientation, colour
// pattern, IMU chip, features), every other register a read-back store, and a data stream made with the TARIN stream
// encoder while the data path runs: events over the event region honouring polarity suppression, global- or
// rolling-shutter frames of the frame region whose samples are scene brightness × exposure (so automatic exposure has
// something to converge on), IMU samples scaled by the ranges (3,7) and (3,10), triggers from injected input edges
// and from the signal generator. The word-stream rules (timestamps, resets, the sync cable, held bulk buffers) are
// those of `WordStreamCamera`. Family name "TARIN".

#include "word_stream_camera.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ek::test::usb {

class EK_USB_SIMULATION_EXPORT TarinCameraModel : public WordStreamCamera {
public:
    static constexpr uint32_t LOGIC_MHZ = 100;
    static constexpr uint32_t ADC_MHZ = 30;
    static constexpr uint32_t USB_MHZ = 80;

    // The descriptors a TARIN shows on the bus.
    enum class Descriptor {
        FX2,         // 0x841A, firmware 6, serial "00000042"
        FX3,         // 0x841B, firmware 4, no debug endpoint
        NO_SERIAL,   // 0x841A without a serial string
        LONG_SERIAL, // 0x841A with a 9-character serial string
        OTHER_TYPE,  // 0x841A of device type 5: no TARIN
    };
    // A TARIN of sensor model `model` (6,1) with the given descriptor, at bus 1, address 3.
    static DeviceSpec spec(int model = 5, Descriptor descriptor = Descriptor::FX2);

    // `spec.sensorVariant` is the sensor model (6,1); the spec's master flag sets (6,2).
    explicit TarinCameraModel(const DeviceSpec &spec);

    // Brightness per µs of exposure of each frame pixel, in 8-bit sample units (0.5 to 1.5 times it across a row).
    void setScene(double brightnessPerMicrosecond) { scene_ = brightnessPerMicrosecond; }
    // A camera whose frame readout yields nothing (a covered sensor that never finishes a frame).
    void setFramesEnabled(bool enabled) { framesEnabled_ = enabled; }
    // Events per step (0: none).
    void setEventsPerStep(int count) { eventsPerStep_ = count; }
    // IMU samples while the IMU runs (off: none whatever the registers say).
    void setImuSamples(bool enabled) { imuSamples_ = enabled; }

    // What the IMU measures: acceleration in g, rotation in degrees per second, temperature in °C.
    struct Motion {
        std::array<double, 3> acceleration{0.25, -0.5, 1.0};
        std::array<double, 3> rotation{10.0, -20.0, 30.0};
        double temperature = 30.0;
    };
    void setMotion(const Motion &motion) { motion_ = motion; }

    // Exposures in cycles of the frames sent so far, in order.
    const std::vector<uint32_t> &frameExposures() const noexcept { return frameExposures_; }

protected:
    void generate(Words &out, int64_t from, int64_t to) override;
    void timeRestarted() override;

private:
    void imuSample(std::vector<uint16_t> &words) const;
    // The words of a frame as the registers and the scene now make it (empty for an empty region).
    const std::vector<uint16_t> &frameWords();

    struct FrameKey {
        uint64_t firstX, firstY, lastX, lastY, exposure;
        bool globalShutter;
        double scene;
        bool operator==(const FrameKey &) const = default;
    };

    double scene_ = 0.002;
    bool framesEnabled_ = true;
    int eventsPerStep_ = 4;
    // The shortest time between frame starts, in µs of device time (the scenario's frames per second).
    int64_t minFramePeriod_ = STEP_US;
    bool imuSamples_ = true;
    Motion motion_;
    int64_t nextFrame_ = 0;
    uint32_t eventCounter_ = 0;
    std::vector<uint32_t> frameExposures_;
    std::optional<FrameKey> frameKey_;
    std::vector<uint16_t> frameWords_;
};

} // namespace ek::test::usb
