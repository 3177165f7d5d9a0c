/*
 * Turns the register state of a simulated camera into its 16-bit word stream. The constructor
 * fills the identity and size registers, written() narrows sensor writes to a byte, and generate()
 * reads the registers back at each step, so a change shows from the next step on. A step's input
 * words, events and IMU sample go out in that order at the step's end time. A running event
 * counter fixes where each event lies and its polarity.
 */
#include "pelgrin_camera_model.hpp"

#include "../pelgrin_stream_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ek::test::usb {

namespace {

constexpr uint16_t SENSOR = 5;

// Rounds to the nearest count and saturates, so a motion beyond the selected range reads as full
// scale instead of wrapping to the opposite sign.
int16_t raw(const double value, const double scale) {
    return static_cast<int16_t>(std::clamp(std::lround(value * scale), long{std::numeric_limits<int16_t>::min()},
                                           long{std::numeric_limits<int16_t>::max()}));
}

// The constant exists for its initialiser, which registers the model when statics are set up,
// under the family name that spec() fills in.
const bool REGISTERED = [] {
    SimulatedBus::registerDeviceModel(
        "Pelgrin", [](const DeviceSpec &spec) { return std::make_unique<PelgrinCameraModel>(spec); });
    return true;
}();

} // namespace

DeviceSpec PelgrinCameraModel::spec(const int chip) {
    DeviceSpec spec;
    spec.family = "Pelgrin";
    spec.vendorId = 0x152A;
    spec.productId = 0x8419;
    spec.bcdDevice = 0x0309;
    spec.serialNumber = "00000042";
    spec.sensorVariant = chip;
    spec.busNumber = 1;
    spec.deviceAddress = 4;
    return spec;
}

PelgrinCameraModel::PelgrinCameraModel(const DeviceSpec &spec) : WordStreamCamera(spec) {
    // Variant 0 means chip 20. Only 19 selects the small array; another number is reported as
    // given, with 640 × 480.
    const int chip = spec.sensorVariant == 0 ? 20 : spec.sensorVariant;
    setRegister(6, 0, 18);
    setRegister(6, 7, 4);
    setRegister(6, 1, static_cast<uint64_t>(chip));
    setRegister(6, 2, spec.master ? 1 : 0);
    setRegister(6, 3, LOGIC_MHZ);
    setRegister(6, 5, USB_MHZ);
    setRegister(6, 6, 1000);
    setRegister(1, 0, chip == 19 ? 320 : 640);
    setRegister(1, 1, chip == 19 ? 240 : 480);
    setRegister(1, 2, 0);
    setRegister(3, 0, 3);
    setRegister(3, 1, 0);
}

std::pair<uint16_t, uint16_t> PelgrinCameraModel::eventPosition(const uint32_t n, const uint32_t width,
                                                                const uint32_t height) {
    return {static_cast<uint16_t>((n * 7U) % width), static_cast<uint16_t>((n * 13U) % height)};
}

bool PelgrinCameraModel::streaming() const {
    return WordStreamCamera::streaming() && on(1, 3) && registerValue(SENSOR, 0x3000) == 2;
}

void PelgrinCameraModel::written(const uint16_t module, const uint16_t parameter, const uint64_t value) {
    if (module == SENSOR) {
        setRegister(module, parameter, value & 0xFF);
    }
    // The observer gets the value read back from the register, so a sensor write of 0x1FF reaches
    // it as 0xFF.
    if (writeObserver_) {
        writeObserver_(module, parameter, registerValue(module, parameter));
    }
}

void PelgrinCameraModel::imuSample(std::vector<uint16_t> &words) const {
    const bool accelerometer = on(3, 2);
    const bool gyroscope = on(3, 3);
    const bool temperature = on(3, 4);
    const auto accelerometerRange = static_cast<uint8_t>(registerValue(3, 7) & 3);
    // Capped at 4 so that the shift by 4 minus the range stays valid: code 0 spans 4000 degrees
    // per second, code 4 spans 250.
    const auto gyroscopeRange = static_cast<uint8_t>(std::min<uint64_t>(registerValue(3, 10), 4));
    const double accelerometerScale = 65536.0 / static_cast<double>(4U << accelerometerRange);
    const double gyroscopeScale = 65536.0 / static_cast<double>(250U << (4U - gyroscopeRange));
    // Says which parts follow and how they are scaled: all parts on with ranges 1 and 2 gives
    // 0xEA.
    const auto configuration =
        static_cast<uint8_t>((accelerometer ? 0x80 : 0) | (gyroscope ? 0x40 : 0) | (temperature ? 0x20 : 0) |
                             (accelerometerRange << 3) | gyroscopeRange);
    PelgrinStreamEncoder encoder;
    encoder.special(TarinStreamEncoder::IMU_START).imuScale(configuration);
    const auto value = [&encoder](const int16_t sample) {
        // High byte first: -0.5 g at range 0 is -8192, sent as 0xE0, 0x00.
        encoder.imuByte(static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8))
            .imuByte(static_cast<uint8_t>(sample & 0xFF));
    };
    // Each sensor sends its Y axis first.
    const auto axes = [&value](const std::array<double, 3> &xyz, const double scale) {
        value(raw(xyz[1], scale));
        value(raw(xyz[0], scale));
        value(raw(xyz[2], scale));
    };
    if (accelerometer) {
        axes(motion_.acceleration, accelerometerScale);
    }
    if (temperature) {
        value(raw(motion_.temperature - 23.0, 512.0));
    }
    if (gyroscope) {
        axes(motion_.rotation, gyroscopeScale);
    }
    encoder.special(TarinStreamEncoder::IMU_END);
    words.insert(words.end(), encoder.words().begin(), encoder.words().end());
}

void PelgrinCameraModel::generate(Words &out, const int64_t from, const int64_t to) {
    generatorEdges(out, from, to);
    PelgrinStreamEncoder encoder;
    for (const uint16_t word : inputWords()) {
        encoder.word(word);
    }
    const auto width = static_cast<uint32_t>(registerValue(1, 0));
    const auto height = static_cast<uint32_t>(registerValue(1, 1));
    const uint64_t flatten = registerValue(SENSOR, 0x3067);
    // The size check keeps eventPosition() from dividing by zero. An event skipped by flattening
    // still uses up its turn and its number, so the positions of the others do not change.
    for (int i = 0; i < eventsPerStep_ && width > 0 && height > 0; ++i, ++eventCounter_) {
        bool polarity = (eventCounter_ & 1U) != 0;
        if ((flatten & 0x40) != 0) {
            polarity = true;
        } else if (((flatten & 0x20) != 0 && !polarity) || ((flatten & 0x10) != 0 && polarity)) {
            continue;
        }
        const auto [x, y] = eventPosition(eventCounter_, width, height);
        // Column 1023 stands for column 0.
        encoder.columnAddress(x == 0 ? 1023 : x).groupAddress(static_cast<uint16_t>(y / 8), 0);
        // Row 340 is bit 4 of group 42, so its mask is 0x10.
        encoder.group(static_cast<uint8_t>(1U << (y % 8)), polarity);
    }
    std::vector<uint16_t> imu;
    if (imuSamples_ && (on(3, 2) || on(3, 3) || on(3, 4))) {
        imuSample(imu);
    }
    if (!encoder.words().empty() || !imu.empty()) {
        out.at(to).words(encoder.words()).words(imu);
    }
}

} // namespace ek::test::usb
