/*
 * Generates a simulated camera's data stream from its register values. The constructor sets
 * registers for array size, model and features, and `generate` reads the current ones at each
 * step, so a register write shapes the steps after it. A step encodes input words and events, then
 * inertial samples, then a frame when one is due. Frame words are cached between steps, because
 * building them is the costly part.
 */
#include "tarin_camera_model.hpp"

#include "../tarin_stream_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ek::test::usb {

namespace {

std::pair<uint32_t, uint32_t> arraySize(const int model) {
    switch (model) {
    case 0:
    case 1:
    case 2:
        return {240, 180};
    case 6:
        return {640, 480};
    default:
        return {346, 260};
    }
}

// Rounds to the nearest count and clamps before narrowing, so a value out of range sticks at the
// limit instead of wrapping: 2 g at 16384 counts per g is 32768 and becomes 32767.
int16_t raw(const double value, const double scale) {
    return static_cast<int16_t>(std::clamp(std::lround(value * scale), long{std::numeric_limits<int16_t>::min()},
                                           long{std::numeric_limits<int16_t>::max()}));
}

// The initialiser runs for its side effect: the family has to be registered before a device of it
// is plugged.
const bool REGISTERED = [] {
    SimulatedBus::registerDeviceModel("TARIN",
                                      [](const DeviceSpec &spec) { return std::make_unique<TarinCameraModel>(spec); });
    return true;
}();

} // namespace

DeviceSpec TarinCameraModel::spec(const int model, const Descriptor descriptor) {
    DeviceSpec spec;
    spec.family = "TARIN";
    spec.vendorId = 0x152A;
    spec.productId = descriptor == Descriptor::FX3 ? 0x841B : 0x841A;
    spec.bcdDevice = descriptor == Descriptor::FX3 ? 0x0004 : descriptor == Descriptor::OTHER_TYPE ? 0x0506 : 0x0006;
    spec.serialNumber = descriptor == Descriptor::NO_SERIAL     ? std::nullopt
                        : descriptor == Descriptor::LONG_SERIAL ? std::optional<std::string>("123456789")
                                                                : std::optional<std::string>("00000042");
    spec.sensorVariant = model;
    spec.busNumber = 1;
    spec.deviceAddress = 3;
    return spec;
}

TarinCameraModel::TarinCameraModel(const DeviceSpec &spec) : WordStreamCamera(spec) {
    // Variant 0 is also the default of `DeviceSpec`, so for this family it selects model 5 (346 x
    // 260); a spec of another family keeps 0 and gets 240 x 180.
    const int model = spec.sensorVariant == 0 && spec.family == "TARIN" ? 5 : spec.sensorVariant;
    const auto [width, height] = arraySize(model);
    setRegister(6, 0, 18);
    setRegister(6, 7, 1);
    setRegister(6, 1, static_cast<uint64_t>(model));
    setRegister(6, 2, spec.master ? 1 : 0);
    setRegister(6, 3, LOGIC_MHZ);
    setRegister(6, 4, ADC_MHZ);
    setRegister(6, 5, USB_MHZ);
    setRegister(6, 6, 1000);
    setRegister(1, 0, width);
    setRegister(1, 1, height);
    setRegister(2, 0, width);
    setRegister(2, 1, height);
    setRegister(2, 3, model == 7 ? 1 : 0);
    setRegister(3, 0, 1);
    for (const uint16_t feature : {10, 30, 40, 50, 60}) {
        // The region filter (40) is on every camera.
        setRegister(1, feature, spec.eventFilters || feature == 40 ? 1 : 0);
    }
    if (spec.eventsPerStep >= 0) {
        eventsPerStep_ = spec.eventsPerStep;
    }
    if (spec.framesPerSecond > 0) {
        // Microseconds between frames, never below one generation step: 30 frames per second give
        // 33333.
        minFramePeriod_ = std::max<int64_t>(STEP_US, static_cast<int64_t>(1e6 / spec.framesPerSecond));
    }
    setRegister(2, 6, 1);
    setRegister(4, 10, 1);
    if (spec.productId == 0x841B) {
        removeDebugEndpoint();
    }
}

void TarinCameraModel::timeRestarted() {
    // Device time starts again from its beginning, so a due time kept from before would hold
    // frames back until the new time caught up with it.
    nextFrame_ = 5 * STEP_US;
}

void TarinCameraModel::imuSample(std::vector<uint16_t> &words) const {
    const bool accelerometer = on(3, 2);
    const bool gyroscope = on(3, 3);
    const bool temperature = on(3, 4);
    const auto accelerometerRange = static_cast<uint32_t>(registerValue(3, 7) & 3);
    const auto gyroscopeRange = static_cast<uint32_t>(registerValue(3, 10) & 3);
    // The 16-bit range spans 4 g at range 0 and doubles with each range step: 16384 counts per g,
    // then 8192, 4096 and 2048. The gyroscope scale works the same way from a span of 500.
    const double accelerometerScale = 65536.0 / static_cast<double>(4U << accelerometerRange);
    const double gyroscopeScale = 65536.0 / static_cast<double>(500U << gyroscopeRange);
    // Tells the decoder which samples follow and at which ranges: all three sensors on,
    // accelerometer range 1 and gyroscope range 2 give 0xE6.
    const auto configuration =
        static_cast<uint8_t>((accelerometer ? 0x80 : 0) | (gyroscope ? 0x40 : 0) | (temperature ? 0x20 : 0) |
                             (accelerometerRange << 2) | gyroscopeRange);
    TarinStreamEncoder encoder;
    encoder.special(TarinStreamEncoder::IMU_START).imuScale(configuration);
    const auto value = [&encoder](const int16_t sample) {
        // High byte first; the cast to unsigned keeps the shift free of sign extension.
        encoder.imuByte(static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8))
            .imuByte(static_cast<uint8_t>(sample & 0xFF));
    };
    if (accelerometer) {
        for (const double g : motion_.acceleration) {
            value(raw(g, accelerometerScale));
        }
    }
    if (temperature) {
        // Offset and slope depend on register (3, 0): a temperature of 25 gives 1335 when it holds
        // 2, and -3400 otherwise.
        value(registerValue(3, 0) == 2 ? raw(motion_.temperature - 21.0, 333.87)
                                       : raw(motion_.temperature - 35.0, 340.0));
    }
    if (gyroscope) {
        for (const double rate : motion_.rotation) {
            value(raw(rate, gyroscopeScale));
        }
    }
    encoder.special(TarinStreamEncoder::IMU_END);
    words.insert(words.end(), encoder.words().begin(), encoder.words().end());
}

void TarinCameraModel::generate(Words &out, const int64_t from, const int64_t to) {
    generatorEdges(out, from, to);
    TarinStreamEncoder encoder;
    for (const uint16_t word : inputWords()) {
        encoder.word(word);
    }
    if (on(1, 3)) {
        const auto firstX = static_cast<uint32_t>(registerValue(1, 41));
        const auto lastX = static_cast<uint32_t>(registerValue(1, 43));
        const auto firstY = static_cast<uint32_t>(registerValue(1, 42));
        const auto lastY = static_cast<uint32_t>(registerValue(1, 44));
        const bool suppress = on(1, 62);
        const bool offOnly = on(1, 63);
        // The region test also protects the modulo below: a last column one less than the first
        // would make the divisor zero. An inverted region yields no events.
        for (int i = 0; i < eventsPerStep_ && lastX >= firstX && lastY >= firstY; ++i, ++eventCounter_) {
            const bool polarity = (eventCounter_ & 1U) != 0;
            // Polarity is the counter's lowest bit, so suppression drops every other event. The
            // loop header still advances the counter for a dropped one, and 10 events per step
            // become 5.
            if (suppress && polarity == offOnly) {
                continue;
            }
            // The multipliers spread successive events over the region, bounds included: columns
            // 10 to 19 with the counter at 3 give 10 + 21 % 10 = 11.
            const uint32_t x = firstX + (eventCounter_ * 7U) % (lastX - firstX + 1);
            const uint32_t y = firstY + (eventCounter_ * 13U) % (lastY - firstY + 1);
            encoder.event(static_cast<uint16_t>(x), static_cast<uint16_t>(y), polarity);
        }
    }
    std::vector<uint16_t> imu;
    if (imuSamples_ && (on(3, 2) || on(3, 3) || on(3, 4))) {
        imuSample(imu);
    }
    const std::vector<uint16_t> *frame = nullptr;
    if (framesEnabled_ && on(2, 4) && to >= nextFrame_) {
        const auto cycles = static_cast<uint32_t>(registerValue(2, 12));
        const double interval = static_cast<double>(registerValue(2, 13)) / ADC_MHZ;
        frame = &frameWords();
        // An empty region gives no frame, so no exposure is logged for it, though the next due
        // time still moves on.
        if (!frame->empty()) {
            frameExposures_.push_back(cycles);
        }
        // Counted from this step rather than from the old due time, so missed frames are not made
        // up. The longest of exposure, interval and minimum period decides.
        nextFrame_ = to + std::max<int64_t>({static_cast<int64_t>(cycles / ADC_MHZ), static_cast<int64_t>(interval),
                                             minFramePeriod_});
    }
    // A step with nothing to send writes nothing at `to`.
    if (!encoder.words().empty() || !imu.empty() || (frame != nullptr && !frame->empty())) {
        out.at(to).words(encoder.words()).words(imu);
        if (frame != nullptr) {
            out.words(*frame);
        }
    }
}

const std::vector<uint16_t> &TarinCameraModel::frameWords() {
    const FrameKey key{registerValue(2, 8),
                       registerValue(2, 9),
                       registerValue(2, 10),
                       registerValue(2, 11),
                       registerValue(2, 12),
                       on(2, 7),
                       scene_};
    if (frameKey_ == key) {
        return frameWords_;
    }
    // A frame costs hundreds of thousands of words: it is made again only when what it shows changes.
    frameKey_ = key;
    // Cleared before the region test, so an inverted region returns no words instead of the
    // previous picture; the stored key then makes that empty result the cached one.
    frameWords_.clear();
    const auto firstX = static_cast<uint16_t>(key.firstX);
    const auto firstY = static_cast<uint16_t>(key.firstY);
    const auto lastX = static_cast<uint16_t>(key.lastX);
    const auto lastY = static_cast<uint16_t>(key.lastY);
    if (lastX < firstX || lastY < firstY) {
        return frameWords_;
    }
    const auto cycles = static_cast<uint32_t>(key.exposure);
    const double exposure = static_cast<double>(cycles) / ADC_MHZ;
    TarinStreamEncoder::FrameSpec frame;
    frame.rollingShutter = !key.globalShutter;
    frame.positionX = firstX;
    frame.positionY = firstY;
    frame.width = static_cast<uint16_t>(lastX - firstX + 1);
    frame.height = static_cast<uint16_t>(lastY - firstY + 1);
    frame.exposure = cycles;
    frame.signalFirst = registerValue(6, 1) == 7;
    const double scene = scene_;
    const double width = frame.width;
    frame.reset = [](int, int) { return uint16_t{1020}; };
    // Brightness rises from half at the left edge towards one and a half times at the right. Each
    // grey level lowers the signal by 4 from the reset level of 1020, and the cap at 255 stops it
    // at 0. With scene times exposure at 100, column 0 gives 50 and a signal of 820.
    frame.signal = [scene, exposure, width](int column, int) {
        const double value = std::min(255.0, scene * exposure * (0.5 + column / width));
        return static_cast<uint16_t>(1020 - 4 * static_cast<int>(value));
    };
    TarinStreamEncoder encoder;
    encoder.special(TarinStreamEncoder::EXPOSURE_START).special(TarinStreamEncoder::EXPOSURE_END).frame(frame);
    frameWords_ = encoder.words();
    return frameWords_;
}

} // namespace ek::test::usb
