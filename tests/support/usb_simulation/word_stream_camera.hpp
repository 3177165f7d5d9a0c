#pragma once

// What the simulated cameras whose data endpoint carries 16-bit words with 15-bit timestamps (TARIN, Pelgrin) share:
// - register access: 0xBF reads and writes, 0xC2 entries applied one by one in order, 0xC6 dropping the data not yet
//   handed over, stalls of chosen registers and lost writes;
// - the timestamp reset: (0,2) written 1 then 0 (also within one 0xC2) restarts device time and puts the reset word
//   0x0001 into the stream; a master on a sync cable resets its whole cable group;
// - device time: counted in steps of data making, never read off a clock, so what a camera sends is the same on every
//   machine; the steps are only paced to run at most `setPace` times as fast as the wall clock since the last reset,
//   so that a USB thread does not spin making data nobody waits for (pace 1: real time); the first timestamp after a
//   reset is at least 1, a wrap word 0x7001 stands for every time whose low 15 bits are 0 (and precedes later times of
//   the new wrap);
// - the data path runs while (0,0), (0,1) and (9,0) are set; a bulk buffer is handed over when full or, partially
//   filled, once its oldest word has waited the early-packet delay (9,1) in cycles of the USB clock (6,5) — so a quiet
//   camera still delivers its reset word;
// - the trigger inputs of module 4: injected edges on the input, reported while the detector runs (4,0) and detects
//   them (rising (4,1), falling (4,2), a pulse both), and the signal generator's edges (period (4,13) and high time
//   (4,14) in cycles of the logic clock (6,3), rising (4,15), falling (4,16) reported) from its start (4,11).
// A family model derives from it and writes each step's words through `Words`.

#include "held_bytes.hpp"
#include "simulated_bus.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace ek::test::usb {

class EK_USB_SIMULATION_EXPORT WordStreamCamera : public GenericDeviceModel, public SyncCableMember {
public:
    // Device time per step.
    static constexpr int64_t STEP_US = 1000;
    static constexpr uint16_t RESET_WORD = 0x0001;
    static constexpr int64_t WRAP_STEP = 32768;

    explicit WordStreamCamera(const DeviceSpec &spec);

    ControlAnswer control(const ControlSetup &setup, std::span<const uint8_t> outData) override;
    size_t read(uint8_t endpoint, std::span<uint8_t> buffer, Clock::time_point now) override;
    int maxPacketSize(uint8_t endpoint) const override;

    bool cableMaster() const override { return registerValue(6, 2) != 0; }
    void cableTimestampReset() override { resetPending_ = true; }

    // The next `count` writes of (module, parameter) are lost: answered with an error and not stored.
    void loseWrites(uint16_t module, uint16_t parameter, int count = 1) { lost_[{module, parameter}] += count; }
    // Edges on the trigger input, reported at the next step.
    enum class Input { RISING, FALLING, PULSE };
    void injectInput(Input edge) { inputs_.push_back(edge); }
    // Raw words sent as they are at the next step, after the family's words of it (a stream the camera would not
    // make).
    void injectWords(const std::vector<uint16_t> &words) {
        injected_.insert(injected_.end(), words.begin(), words.end());
    }

    // Requests touching (module, parameter) stall from now on.
    void stallRegister(uint16_t module, uint16_t parameter) { stalled_.insert({module, parameter}); }
    // Of the next writes of (module, parameter), `skip` succeed, then `count` stall.
    void stallWrites(uint16_t module, uint16_t parameter, int skip, int count = 1) {
        stalledWrites_[{module, parameter}] = {skip, count};
    }
    // The camera has no debug endpoint 0x81.
    void removeDebugEndpoint() { debugEndpoint_ = false; }
    // Device time runs at most this many times as fast as the wall clock (0: as fast as it is read). By default it
    // runs with the wall clock, as a camera's does: what a test's camera sends grows with how long the test waits, and
    // faster would only fill the machine with data nobody waits for.
    void setPace(double timesWallClock) { pace_.set(timesWallClock); }
    // Device time since the last reset (µs), and resets seen so far.
    int64_t deviceTime() const noexcept { return deviceTime_; }
    int timestampResets() const noexcept { return resets_; }
    // Bulk buffers handed over with data so far, and when the last one was (µs of device time since plugging, never
    // reset).
    uint64_t buffersDelivered() const noexcept { return buffers_; }
    int64_t lastDelivery() const noexcept { return deliveredAt_; }

protected:
    // The words of one step, with the timestamps they need.
    class Words {
    public:
        // The following words happen at device time `time`: wrap words for the wraps passed, then a timestamp word
        // unless the time lies on a wrap (the wrap word carries it). A time not after the last one adds nothing.
        Words &at(int64_t time);
        Words &word(uint16_t value);
        Words &words(std::span<const uint16_t> values);

    private:
        friend class WordStreamCamera;
        explicit Words(WordStreamCamera &camera) : camera_(camera) {}
        WordStreamCamera &camera_;
    };

    // The family's words of the step (from, to] of device time; `to` is the step's time.
    virtual void generate(Words &out, int64_t from, int64_t to) = 0;
    // Device time restarted at 0 (schedules of the family start again).
    virtual void timeRestarted() {}
    // A register was written (after it is stored), entries of a multiple write one by one.
    virtual void written(uint16_t /*module*/, uint16_t /*parameter*/, uint64_t /*value*/) {}
    virtual bool streaming() const;
    // How long a partial bulk buffer is held, in µs of device time.
    virtual int64_t earlyPacketDelay() const;

    bool on(uint16_t module, uint16_t parameter) const { return registerValue(module, parameter) != 0; }
    // The signal generator's edges of the step, each at its own time.
    void generatorEdges(Words &out, int64_t from, int64_t to);
    // The special-event words of the injected input edges the detector reports now.
    std::vector<uint16_t> inputWords();

private:
    libusb_transfer_status touch(uint16_t module, uint16_t parameter, bool write);
    void store(uint16_t module, uint16_t parameter, uint64_t value);
    // The step count the pace allows now.
    int64_t paceLimit();
    // One step of device time; false when nothing can be made (no time base yet).
    bool step();
    void append(uint16_t value);

    std::deque<Input> inputs_;
    std::vector<uint16_t> injected_;
    std::optional<int64_t> generatorStart_;
    std::map<std::pair<uint16_t, uint16_t>, int> lost_;
    std::set<std::pair<uint16_t, uint16_t>> stalled_;
    std::map<std::pair<uint16_t, uint16_t>, std::pair<int, int>> stalledWrites_;
    bool debugEndpoint_ = true;
    size_t held() const noexcept { return held_.size(); }

    // Bytes made and not yet handed over.
    HeldBytes held_;
    // Steps made so far (µs, never reset), and the step at which the oldest word of `held_` was made.
    int64_t cycles_ = 0;
    WallClockPace pace_{1.0};
    int64_t heldSince_ = 0;
    bool resetArmed_ = false;
    bool resetPending_ = false;
    bool timeValid_ = false;
    int resets_ = 0;
    uint64_t buffers_ = 0;
    int64_t deliveredAt_ = 0;
    int64_t deviceTime_ = 0;
    int64_t wrapBase_ = 0;
    int64_t lastTime_ = 0;
};

} // namespace ek::test::usb
