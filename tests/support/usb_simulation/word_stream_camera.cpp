/*
 * Turns register writes and device time into a stream of 16-bit words. `control` passes 0xBF and
 * 0xC2 requests through `touch`, which decides on stalls and losses, and their writes on to
 * `store`, which arms timestamp resets and starts the signal generator. While streaming, `read`
 * makes data on demand: it runs `step` until a buffer is ready or the pace is used up, and each
 * step lets the family's `generate` write into `held_` through `Words`. No step makes anything
 * before a first reset.
 */
#include "word_stream_camera.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ek::test::usb {

namespace {

constexpr uint8_t DATA_ENDPOINT = 0x82;
constexpr uint8_t DEBUG_ENDPOINT = 0x81;

// Generator edges reported per step at most: a fast pulse train must not flood the stream.
constexpr int MAX_GENERATOR_EDGES = 64;

enum Special : uint16_t {
    INPUT_FALLING = 2,
    INPUT_RISING = 3,
    INPUT_PULSE = 4,
    GENERATOR_FALLING = 16,
    GENERATOR_RISING = 17,
};

// An entry is six bytes: module, parameter, then the value with its highest byte first, so 00 02
// 00 00 01 00 writes 256 to (0,2).
uint64_t entryValue(const std::span<const uint8_t> entry) {
    return (static_cast<uint64_t>(entry[2]) << 24) | (static_cast<uint64_t>(entry[3]) << 16) |
           (static_cast<uint64_t>(entry[4]) << 8) | entry[5];
}

} // namespace

WordStreamCamera::WordStreamCamera(const DeviceSpec &spec) : GenericDeviceModel(spec) {
    if (spec.pace >= 0) {
        pace_.set(spec.pace);
    }
}

int WordStreamCamera::maxPacketSize(const uint8_t endpoint) const {
    return endpoint == DEBUG_ENDPOINT && !debugEndpoint_ ? LIBUSB_ERROR_NOT_FOUND : 512;
}

// A permanent stall comes first and hits reads too; the counted stalls and losses apply to writes
// alone. With skip 1 and count 2 the first write passes, the next two stall and later ones pass.
// Asking spends a count, so call this once per register written.
libusb_transfer_status WordStreamCamera::touch(const uint16_t module, const uint16_t parameter, const bool write) {
    if (stalled_.contains({module, parameter})) {
        return LIBUSB_TRANSFER_STALL;
    }
    if (write) {
        if (auto stall = stalledWrites_.find({module, parameter}); stall != stalledWrites_.end()) {
            auto &[skip, count] = stall->second;
            if (skip > 0) {
                --skip;
            } else if (count > 0) {
                --count;
                return LIBUSB_TRANSFER_STALL;
            }
        }
        auto lost = lost_.find({module, parameter});
        if (lost != lost_.end() && lost->second > 0) {
            --lost->second;
            return LIBUSB_TRANSFER_ERROR;
        }
    }
    return LIBUSB_TRANSFER_COMPLETED;
}

void WordStreamCamera::store(const uint16_t module, const uint16_t parameter, const uint64_t value) {
    setRegister(module, parameter, value);
    if (module == 0 && parameter == 2) {
        // A reset needs a nonzero value and then 0; writing 0 while unarmed asks for none.
        if (value != 0) {
            resetArmed_ = true;
        } else if (resetArmed_) {
            resetArmed_ = false;
            requestTimestampReset();
        }
    }
    if (module == 4 && parameter == 11) {
        generatorStart_ = value != 0 ? std::optional<int64_t>(deviceTime()) : std::nullopt;
    }
    written(module, parameter, value);
}

ControlAnswer WordStreamCamera::control(const ControlSetup &setup, std::span<const uint8_t> outData) {
    if (setup.bRequest == 0xBF) {
        if (const auto status = touch(setup.wValue, setup.wIndex, !setup.in()); status != LIBUSB_TRANSFER_COMPLETED) {
            return {status, {}};
        }
        ControlAnswer answer = GenericDeviceModel::control(setup, outData);
        if (!setup.in() && answer.status == LIBUSB_TRANSFER_COMPLETED) {
            // The base has already decoded and stored the value, so it is read back here for what
            // `store` does beyond storing.
            store(setup.wValue, setup.wIndex, registerValue(setup.wValue, setup.wIndex));
        }
        return answer;
    }
    if (setup.bRequest == 0xC2 && !setup.in() && outData.size() == static_cast<size_t>(setup.wValue) * 6) {
        // All entries are checked before the first is stored, so one that stalls or is lost leaves
        // every register of the request as it was.
        for (size_t at = 0; at < outData.size(); at += 6) {
            if (const auto status = touch(outData[at], outData[at + 1], true); status != LIBUSB_TRANSFER_COMPLETED) {
                return {status, {}};
            }
        }
        // One by one, so that a reset written 1 then 0 in one request is seen as such.
        for (size_t at = 0; at < outData.size(); at += 6) {
            store(outData[at], outData[at + 1], entryValue(outData.subspan(at, 6)));
        }
        return {};
    }
    if (setup.bRequest == 0xC6 && !setup.in()) {
        held_.clear();
    }
    return GenericDeviceModel::control(setup, outData);
}

bool WordStreamCamera::streaming() const {
    return registerValue(0, 0) != 0 && registerValue(0, 1) != 0 && registerValue(9, 0) != 0;
}

int64_t WordStreamCamera::earlyPacketDelay() const {
    // `clock` is in cycles per µs: with (6,5) = 80, (6,6) = 1000 and (9,1) = 8000 the delay is
    // 8000 / 80 = 100 µs. A clock of 0 gives 0, which `read` raises to 1.
    const double clock = static_cast<double>(registerValue(6, 5)) * static_cast<double>(registerValue(6, 6)) / 1000.0;
    return clock > 0 ? std::llround(static_cast<double>(registerValue(9, 1)) / clock) : 0;
}

size_t WordStreamCamera::read(const uint8_t endpoint, std::span<uint8_t> buffer, Clock::time_point now) {
    if (endpoint == DEBUG_ENDPOINT && !debugEndpoint_) {
        return 0;
    }
    if (endpoint != DATA_ENDPOINT) {
        return GenericDeviceModel::read(endpoint, buffer, now);
    }
    const size_t room = buffer.size() & ~size_t{1};
    if (streaming()) {
        const int64_t delay = std::max<int64_t>(earlyPacketDelay(), 1);
        const auto ready = [&] { return held() >= room || (held() != 0 && cycles_ - heldSince_ >= delay); };
        const int64_t allowed = paceLimit();
        int64_t waited = 0;
        // Besides a ready buffer and a failed step, two things end the loop: a camera with nothing
        // held gives up after one delay's worth of steps, and the pace forbids running further
        // ahead. With a delay of 100 µs, words made in one 1000 µs step are ready after the next,
        // or sooner if they fill the buffer.
        while (!ready() && !(held() == 0 && waited >= delay) && cycles_ < allowed) {
            const bool wasEmpty = held() == 0;
            if (!step()) {
                break;
            }
            waited += STEP_US;
            if (wasEmpty && held() != 0) {
                heldSince_ = cycles_;
            }
        }
        if (!ready()) {
            return 0;
        }
    }
    const size_t length = held_.take(buffer, room);
    if (length > 0) {
        ++buffers_;
        deliveredAt_ = cycles_;
    }
    return length;
}

int64_t WordStreamCamera::paceLimit() {
    return pace_.limit(STEP_US);
}

bool WordStreamCamera::step() {
    // The reset word goes in before any word of the new time. `cycles_` counts on, since pace and
    // holding time are measured on it, while a running generator starts again at time 0.
    if (resetPending_) {
        resetPending_ = false;
        timeValid_ = true;
        ++resets_;
        deviceTime_ = 0;
        wrapBase_ = 0;
        lastTime_ = 0;
        append(RESET_WORD);
        if (generatorStart_) {
            generatorStart_ = 0;
        }
        pace_.restart(cycles_);
        timeRestarted();
    }
    if (!timeValid_) {
        return false;
    }
    const int64_t from = deviceTime_;
    deviceTime_ += STEP_US;
    cycles_ += STEP_US;
    Words out(*this);
    generate(out, from, deviceTime_);
    if (!injected_.empty()) {
        out.at(deviceTime_).words(injected_);
        injected_.clear();
    }
    // Wraps happen whether or not anything else does.
    if ((deviceTime_ - wrapBase_) >= WRAP_STEP) {
        // At 33000 µs with base 0 this asks for 32768, which adds the wrap word alone.
        out.at(deviceTime_ - (deviceTime_ - wrapBase_) % WRAP_STEP);
    }
    return true;
}

void WordStreamCamera::generatorEdges(Words &out, const int64_t from, const int64_t to) {
    const double logicMhz = static_cast<double>(registerValue(6, 3));
    if (!on(4, 0) || logicMhz <= 0) {
        return;
    }
    const double period = static_cast<double>(registerValue(4, 13)) / logicMhz;
    // Capped at the period so that a fall never lies behind the next rise and the times stay in
    // order.
    const double high = std::min(static_cast<double>(registerValue(4, 14)) / logicMhz, period);
    const bool rising = on(4, 15);
    const bool falling = on(4, 16);
    if (!generatorStart_ || period <= 0 || (!rising && !falling)) {
        return;
    }
    const double start = static_cast<double>(*generatorStart_);
    int edges = 0;
    // Starts with the period that holds `from`, as its fall may still lie in this step. With a
    // period of 500 µs, 100 µs high, start 0 and the step (1000, 2000], both edges reported, they
    // come at 1100, 1500, 1600 and 2000.
    for (auto k = static_cast<int64_t>(std::floor((static_cast<double>(from) - start) / period));
         edges < MAX_GENERATOR_EDGES; ++k) {
        const double riseAt = start + static_cast<double>(k) * period;
        if (riseAt > static_cast<double>(to)) {
            break;
        }
        for (const auto &[time, isRise] : {std::pair{riseAt, true}, std::pair{riseAt + high, false}}) {
            const auto at = static_cast<int64_t>(std::ceil(time));
            if (at > from && at <= to && (isRise ? rising : falling)) {
                out.at(at).word(isRise ? GENERATOR_RISING : GENERATOR_FALLING);
                ++edges;
            }
        }
    }
}

std::vector<uint16_t> WordStreamCamera::inputWords() {
    std::vector<uint16_t> words;
    // While the detector is off, edges stay queued for a later step; once it runs, those of a kind
    // not detected are taken out and dropped. The words carry no time, so the caller has to set
    // it.
    while (!inputs_.empty() && on(4, 0)) {
        const Input edge = inputs_.front();
        inputs_.pop_front();
        const bool rising = on(4, 1);
        const bool falling = on(4, 2);
        if (edge == Input::RISING && rising) {
            words.push_back(INPUT_RISING);
        } else if (edge == Input::FALLING && falling) {
            words.push_back(INPUT_FALLING);
        } else if (edge == Input::PULSE && rising && falling) {
            words.push_back(INPUT_PULSE);
        }
    }
    return words;
}

void WordStreamCamera::append(const uint16_t value) {
    held_.append(std::span<const uint16_t>(&value, 1));
}

WordStreamCamera::Words &WordStreamCamera::Words::at(const int64_t time) {
    WordStreamCamera &camera = camera_;
    if (time <= camera.lastTime_) {
        return *this;
    }
    camera.lastTime_ = time;
    for (int64_t wraps = (time - camera.wrapBase_) / WRAP_STEP; wraps > 0;) {
        // One wrap word counts up to 4095 wraps. From base 0, time 70000 is 2 wraps and a rest of
        // 4464, giving 0x7002 and then 0x9170.
        const int64_t multiplier = std::min<int64_t>(wraps, 0x0FFF);
        camera.append(static_cast<uint16_t>(0x7000 | multiplier));
        camera.wrapBase_ += multiplier * WRAP_STEP;
        wraps -= multiplier;
    }
    if (time != camera.wrapBase_) {
        camera.append(static_cast<uint16_t>(0x8000 | (time - camera.wrapBase_)));
    }
    return *this;
}

WordStreamCamera::Words &WordStreamCamera::Words::word(const uint16_t value) {
    camera_.append(value);
    return *this;
}

WordStreamCamera::Words &WordStreamCamera::Words::words(const std::span<const uint16_t> values) {
    camera_.held_.append(values);
    return *this;
}

} // namespace ek::test::usb
