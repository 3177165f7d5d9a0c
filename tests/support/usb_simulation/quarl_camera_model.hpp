#pragma once

// The simulated QUARL camera (family "QUARL"): vendor requests 0xB1 (log level), 0xC6 (buffer flush), 0xB3 and 0xB4
// (stream start and stop), 0xB8 (the 36-byte bias block; any other length stalls), 0xBB (timestamp reset) and 0xBE
// (clock master 1 or secondary 0); everything else stalls. While started, its bulk endpoint 0x86 carries 4-byte
// words made with the QUARL stream encoder: a scene of events in runs of equal timestamps, a wrap word every
// 16384 µs, input edges injected by a test (reported while master), and the reset word at once after a timestamp
// reset. A master on a sync cable resets its whole cable group.
//
// Device time is counted in steps of data making, never read off a clock, so what a camera sends is the same on
// every machine; the steps are only paced to run at most `setPace` times as fast as the wall clock.

#include "../quarl_stream_encoder.hpp"
#include "held_bytes.hpp"
#include "simulated_bus.hpp"
#include "sync_cable.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace ek::test::usb {

class EK_USB_SIMULATION_EXPORT QuarlCameraModel : public GenericDeviceModel, public SyncCableMember {
public:
    static constexpr uint8_t DATA_ENDPOINT = 0x86;
    // Device time per step.
    static constexpr int64_t STEP_US = 1000;
    static constexpr size_t BIAS_BLOCK_SIZE = 36;
    // The scene walks the array: each event's pixel number (x + 128 y) is this far past the one before, modulo the
    // array, and its polarity is the opposite of the one before.
    static constexpr uint32_t PIXEL_STEP = 7919;

    // A QUARL at bus 1, address `address`, firmware 14, with serial `serial` (none: no serial string).
    static DeviceSpec spec(uint8_t address = 7, std::optional<std::string> serial = std::string("Q0000001"));

    // `spec.master` is the role before the first 0xBE.
    explicit QuarlCameraModel(const DeviceSpec &spec);

    ControlAnswer control(const ControlSetup &setup, std::span<const uint8_t> outData) override;
    size_t read(uint8_t endpoint, std::span<uint8_t> buffer, Clock::time_point now) override;

    bool cableMaster() const override { return master_; }
    void cableTimestampReset() override { resetPending_ = !ignoreResets_; }

    // A rising edge on the input pin, reported at the next step while the camera is master.
    void injectInput() { ++inputs_; }
    // Timestamp resets are taken but never carried out (no reset word): a camera whose clock is stuck.
    void ignoreTimestampResets(bool ignore = true) { ignoreResets_ = ignore; }
    // Requests `bRequest` after the next `accepted` ones stall, until the camera is told otherwise.
    void stallAfter(uint8_t bRequest, int accepted) { stallAfter_[bRequest] = accepted; }
    // Runs with the number of bias blocks received so far, after each one is recorded, under the bus's lock on
    // whichever thread sent it (a test's stand-in for what happens meanwhile elsewhere).
    void onBiasBlock(std::function<void(size_t)> hook) { biasHook_ = std::move(hook); }
    // Events per step, all with the step's timestamp (0: none).
    void setEventsPerStep(int count) { eventsPerStep_ = count; }
    // Device time runs at most this many times as fast as the wall clock (0: as fast as it is read).
    void setPace(double timesWallClock) { pace_.set(timesWallClock); }
    // One event of the next step (that is not the first of its wrap) carries the time of the step before: a device
    // time that goes back.
    void sendEarlierTimestamp() { earlierTimestamp_ = true; }

    [[nodiscard]] bool started() const noexcept { return started_; }
    [[nodiscard]] bool master() const noexcept { return master_; }
    // The bias blocks received, in order.
    [[nodiscard]] const std::vector<std::array<uint8_t, BIAS_BLOCK_SIZE>> &biasBlocks() const noexcept {
        return biasBlocks_;
    }
    // Device time since the last reset (µs), and resets seen so far.
    [[nodiscard]] int64_t deviceTime() const noexcept { return deviceTime_; }
    [[nodiscard]] int timestampResets() const noexcept { return resets_; }

private:
    void step();

    bool master_;
    bool started_ = false;
    bool resetPending_ = false;
    bool ignoreResets_ = false;
    bool earlierTimestamp_ = false;
    bool timeValid_ = false;
    int resets_ = 0;
    int inputs_ = 0;
    int eventsPerStep_ = 4;
    WallClockPace pace_{4.0};
    int64_t cycles_ = 0;
    int64_t deviceTime_ = 0;
    QuarlStreamEncoder encoder_;
    uint32_t pixel_ = 0;
    std::vector<std::array<uint8_t, BIAS_BLOCK_SIZE>> biasBlocks_;
    std::map<uint8_t, int> stallAfter_;
    std::function<void(size_t)> biasHook_;
    // Words made and not yet handed over.
    HeldBytes held_;
};

} // namespace ek::test::usb
