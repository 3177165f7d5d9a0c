#pragma once

// The simulated Orlith camera: the bridge firmware's configuration space (modules 1 and 3, read-back registers with
// the IMU chip in (3,0)), the I2C bridge (0xB7 selects the sensor, 0xB8 writes or reads one 32-bit word at a byte
// address) in front of the fake sensor of the control library's tests, and a stream of virtual frames made with the
// Orlith stream encoder while the sensor's initialisation-done and clock bits are set. The frames follow the
// sensor's registers: I- and P-frame modes, P-to-I ratio, regions and frame period; their scene is a bar that moves
// one step per frame. With each real frame the debug endpoint gets an IMU message while an IMU part is on, and every
// eighth frame a power report without rail 2. Device time advances one frame period per real frame, never with the
// wall clock; the wall clock only caps how many real frames are made per second. Family name "Orlith".

#include "../fake_sensor_transport.hpp"
#include "simulated_bus.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace ek::test::usb {

class EK_USB_SIMULATION_EXPORT OrlithCameraModel : public GenericDeviceModel {
public:
    static constexpr size_t VIRTUAL_FRAME_SIZE = 6144;
    static constexpr uint8_t IMU_CHIP = 1;
    static constexpr int MAIN_CLOCK_MHZ = 25;

    // A write of the firmware's module 1, with the wall-clock time it arrived.
    struct FirmwareWrite {
        uint16_t parameter = 0;
        uint64_t value = 0;
        std::chrono::steady_clock::time_point at;
    };

    // An Orlith camera with firmware 10 at the given serial number and bus place.
    static DeviceSpec spec(const std::string &serial = "0000ABCD", uint8_t busNumber = 2, uint8_t address = 7);

    explicit OrlithCameraModel(const DeviceSpec &spec);

    ControlAnswer control(const ControlSetup &setup, std::span<const uint8_t> outData) override;
    size_t read(uint8_t endpoint, std::span<uint8_t> buffer, Clock::time_point now) override;

    // The sensor behind the bridge, with its register log.
    FakeSensorTransport &sensor() noexcept { return *sensor_; }
    const std::vector<FirmwareWrite> &firmwareWrites() const noexcept { return firmwareWrites_; }
    uint64_t realFramesSent() const noexcept { return realFrames_; }
    int64_t deviceTime() const noexcept { return deviceTime_; }

    // Bulk data on or off (tests that drive the device's callbacks themselves keep the USB thread quiet).
    void setStreaming(bool on) { streaming_ = on; }
    // The next `count` virtual frames are lost on the way.
    void loseVirtualFrames(int count) { framesToLose_ += count; }
    // The next real frame carries the timestamp of the one before.
    void repeatTimestamp() { repeatTimestamp_ = true; }
    // How long the readout takes to go idle after the sensor's initialisation-done bit is cleared; empty: never.
    void setReadoutIdleDelay(std::optional<std::chrono::milliseconds> delay) { idleDelay_ = delay; }
    // Real frames per second of wall-clock time at most (0: as fast as transfers are submitted). The default keeps the
    // USB thread free enough for control requests while a test streams; a benchmark lifts it.
    void setRealFrameRateLimit(double framesPerSecond) { frameRateLimit_ = framesPerSecond; }
    // Power reports with each eighth real frame (on by default).
    void setPowerReports(bool on) { powerReports_ = on; }

    // The virtual frames of one real frame of the scene (bar position `phase`), real id 0 and timestamp 0.
    static std::vector<std::vector<uint8_t>> sceneFrame(int mode, int frameType, std::array<uint32_t, 4> roi,
                                                        int phase);
    // Gives a virtual frame of `sceneFrame` its real frame's id and, in the first one, its timestamp.
    static void stamp(std::vector<uint8_t> &virtualFrame, uint8_t realId, uint32_t timestamp);
    static constexpr int SCENE_PHASES = 16;

    // ---- Debug-endpoint messages ----

    struct ImuRaw {
        int16_t gyroscope[3]{};
        int16_t accelerometer[3]{};
        int16_t temperature = 0;
    };
    static std::vector<uint8_t> imuMessage(uint8_t flags, const ImuRaw &raw);
    // Rails 0 to 4, three readings each; a rail whose first reading is 0 counts as absent.
    static std::vector<uint8_t> powerReport(const std::array<std::array<uint32_t, 3>, 5> &rails);
    static std::vector<uint8_t> textMessage(uint8_t code, int32_t deviceTime, const std::string &text);

private:
    void sensorWritten(uint32_t clockControlBefore);
    void refreshReadoutStatus();
    bool frameAllowed();
    void generate();
    const std::vector<std::vector<uint8_t>> &encoded(int mode, int frameType, std::array<uint32_t, 4> roi, int phase);

    std::shared_ptr<FakeSensorTransport> sensor_;
    bool selected_ = false;
    bool streaming_ = true;
    int framesToLose_ = 0;
    bool repeatTimestamp_ = false;
    bool powerReports_ = true;
    double frameRateLimit_ = 30;
    std::optional<std::chrono::steady_clock::time_point> nextFrameAt_;
    std::optional<std::chrono::milliseconds> idleDelay_ = std::chrono::milliseconds(0);
    std::optional<std::chrono::steady_clock::time_point> busySince_;
    std::vector<FirmwareWrite> firmwareWrites_;
    std::deque<std::vector<uint8_t>> pending_;
    std::map<std::tuple<int, int, std::array<uint32_t, 4>, int>, std::vector<std::vector<uint8_t>>> cache_;
    uint64_t realFrames_ = 0;
    uint8_t realId_ = 0;
    int64_t deviceTime_ = 1000;
};

} // namespace ek::test::usb
