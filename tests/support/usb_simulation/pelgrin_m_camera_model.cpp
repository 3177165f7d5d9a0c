/*
 * Makes a simulated camera's 32-bit event words on demand, one millisecond per step. read() calls
 * step() until the buffer can be filled or the pace limit is reached; step() takes at most one
 * queued fault, builds the slots with the encoder the width register selects, and appends them to
 * the held bytes that read() hands out. A slot counter that never restarts drives sceneColumns(),
 * so the scene moves on across steps. The same steps queue the IMU messages, so these come only
 * while the data endpoint is read.
 */
#include "pelgrin_m_camera_model.hpp"

#include "../pelgrin_m_stream_encoder.hpp"
#include "orlith_camera_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ek::test::usb {

namespace {

constexpr uint8_t DATA_ENDPOINT = 0x82;
constexpr uint8_t IMU_CHIP = 3;

const bool REGISTERED = [] {
    SimulatedBus::registerDeviceModel(
        "PelgrinM", [](const DeviceSpec &spec) { return std::make_unique<PelgrinMCameraModel>(spec); });
    return true;
}();

// The range exponents of the IMU message from the range codes of (3,7) and (3,10).
int accelerometerRangeExponent(const uint64_t code) {
    // Exponent e stands for a full span of 4 g times 2 to the e: code 3 gives 4 g, code 12 gives
    // 32 g, and an unlisted code falls back to 8 g.
    switch (code) {
    case 3:
        return 0;
    case 8:
        return 2;
    case 12:
        return 3;
    default:
        return 1;
    }
}

// Codes run against the exponent: code 0 gives 4, a span of 4000 degrees per second, and code 4
// gives 0, a span of 250. A larger code is treated like code 2.
int gyroscopeRangeExponent(const uint64_t code) {
    return code <= 4 ? 4 - static_cast<int>(code) : 2;
}

int16_t raw(const double value) {
    return static_cast<int16_t>(std::clamp(std::lround(value), long{std::numeric_limits<int16_t>::min()},
                                           long{std::numeric_limits<int16_t>::max()}));
}

// Two fired pixels per column, half the array apart, as the sensor reads them (after the camera's own flips).
std::vector<SxColumn> sceneColumns(const uint64_t slot, const int count, const int width, const int height,
                                   const bool flipX, const bool flipY) {
    const int columns = std::min(count, width);
    // The modulus keeps the whole block of columns inside the array: slot 320 with 2 columns of
    // 640 starts at 640 % 639 = 1. When the block is as wide as the array, the modulus is 1 and
    // the start is 0.
    const auto first =
        static_cast<int>((slot * static_cast<uint64_t>(columns)) % static_cast<uint64_t>(width - columns + 1));
    std::vector<SxColumn> out;
    for (int c = 0; c < columns; ++c) {
        const int x = first + c;
        SxColumn column;
        column.x = flipX ? width - 1 - x : x;
        // In column 500 of a 480-row array these are rows 20 and 260, bit 4 of groups 2 and 32.
        for (const int row : {x % height, (x + (height / 2)) % height}) {
            const int y = flipY ? height - 1 - row : row;
            column.groups.push_back(SxGroup{y / 8, static_cast<uint8_t>(1U << (y % 8)), (x & 1) != 0});
        }
        // The second row wraps round for a large x and flipY reverses both, so only sorting makes
        // the groups leave in ascending order.
        std::sort(column.groups.begin(), column.groups.end(),
                  [](const SxGroup &a, const SxGroup &b) { return a.index < b.index; });
        out.push_back(std::move(column));
    }
    return out;
}

uint64_t eventsOf(const std::vector<SxColumn> &columns) {
    uint64_t events = 0;
    for (const SxColumn &column : columns) {
        events += column.groups.size();
    }
    return events;
}

} // namespace

DeviceSpec PelgrinMCameraModel::spec(const int variant) {
    DeviceSpec spec;
    spec.family = "PelgrinM";
    spec.vendorId = 0x152A;
    spec.productId = 0x8419;
    spec.bcdDevice = 0x040A;
    spec.serialNumber = "00000077";
    spec.busNumber = 1;
    spec.deviceAddress = 6;
    spec.sensorVariant = variant;
    spec.generator = "none";
    return spec;
}

PelgrinMCameraModel::PelgrinMCameraModel(const DeviceSpec &spec) : GenericDeviceModel(spec) {
    const bool wide = (spec.sensorVariant & SX960) != 0;
    setReportedSize(wide ? 960 : 640, wide ? 720 : 480);
    // 'X' sits in the high byte and 'Y' in the low one, so both together read 0x5859 and neither
    // reads 0.
    uint64_t orientation = 0;
    if ((spec.sensorVariant & ORIENTATION_X) != 0) {
        orientation |= uint64_t{'X'} << 8;
    }
    if ((spec.sensorVariant & ORIENTATION_Y) != 0) {
        orientation |= uint64_t{'Y'};
    }
    setRegister(1, 2, orientation);
    setRegister(3, 0, IMU_CHIP);
}

void PelgrinMCameraModel::setReportedSize(const uint32_t width, const uint32_t height) {
    setRegister(1, 0, width);
    setRegister(1, 1, height);
}

bool PelgrinMCameraModel::wideSensor() const {
    return (registerValue(1, 0) & 0xFFFF'FFFFU) == 960;
}

ControlAnswer PelgrinMCameraModel::control(const ControlSetup &setup, std::span<const uint8_t> outData) {
    if (setup.bRequest == 0xC7) {
        if (setup.in() || setup.wLength != 0) {
            return {LIBUSB_TRANSFER_STALL, {}};
        }
        ++flashSaves_;
        return {};
    }
    if (setup.bRequest == 0xC6 && !setup.in()) {
        // Bytes made before this request are dropped, while the reference, slot and step counters
        // run on.
        held_.clear();
    }
    return GenericDeviceModel::control(setup, outData);
}

size_t PelgrinMCameraModel::read(const uint8_t endpoint, std::span<uint8_t> buffer, Clock::time_point now) {
    if (endpoint != DATA_ENDPOINT) {
        return GenericDeviceModel::read(endpoint, buffer, now);
    }
    // Whole 32-bit words only: a 1023-byte buffer takes at most 1020 bytes, and one below 4 bytes
    // triggers no step.
    const size_t room = buffer.size() & ~size_t{3};
    if (streaming()) {
        const int64_t allowed = pace_.limit(1000);
        // The last step may make more than fits; the rest stays held for the next read, even if
        // streaming is switched off in between.
        while (held_.size() < room && static_cast<int64_t>(steps_) * 1000 < allowed) {
            step();
        }
    }
    return held_.take(buffer, room);
}

void PelgrinMCameraModel::step() {
    std::optional<Fault> fault;
    if (!faults_.empty()) {
        fault = faults_.front();
        faults_.pop_front();
        ++faultySlots_;
    }
    if (wideSensor()) {
        stepSx960(fault);
    } else {
        stepSx640(fault);
    }
    // Tested before the counter moves, so step 0 already sends a message.
    if (imuOn() && steps_ % IMU_PERIOD_MS == 0) {
        queueDebugPacket(imuMessage());
        ++imuMessages_;
    }
    ++steps_;
    reference_ = (reference_ + 1) % REFERENCE_RANGE;
}

// The SX640 leaves the flips to the parser. A faulty slot is the millisecond's last: after it the parser waits for
// the next reference word.
void PelgrinMCameraModel::stepSx640(const std::optional<Fault> fault) {
    Sx640StreamEncoder out;
    out.reference(reference_);
    for (int s = 0; s < slotsPerMillisecond_; ++s) {
        // Integer division spreads the slots: 4 slots start at 0, 250, 500 and 750, and up to 1000
        // slots keep distinct values.
        const int subTime = s * 1000 / slotsPerMillisecond_;
        const std::vector<SxColumn> columns = sceneColumns(slots_++, columnsPerSlot_, 640, 480, false, false);
        if (!fault || s + 1 < slotsPerMillisecond_) {
            out.slot(subTime, columns);
            eventsSent_ += eventsOf(columns);
            continue;
        }
        // There is a first column with groups, since the setter keeps at least one column per slot
        // and sceneColumns() gives each column two groups.
        const SxColumn &first = columns.front();
        out.column(first.x, subTime, true).groups(first.groups);
        switch (*fault) {
        case Fault::DUPLICATE_GROUP:
            out.pixel(first.groups.front().index, 0x01, false);
            break;
        case Fault::WRONG_SLOT_TAG:
            out.column(first.x + 1, subTime + 1, false);
            break;
        case Fault::OUT_OF_SENSOR_GROUP:
            out.pixel(60, 0x01, false);
            break;
        case Fault::OUT_OF_SENSOR_COLUMN:
            out.column(640, subTime, false);
            break;
        }
        // This pixel follows each kind of fault, in the stretch the parser skips until the next
        // reference word, and is not counted in eventsSent_.
        out.pixel(0, 0x01, false);
    }
    out.filler(static_cast<size_t>(fillerWords_));
    append(out.words());
}

// The SX960 applies its flips itself. A faulty slot loses its events up to its end word, and nothing else.
void PelgrinMCameraModel::stepSx960(const std::optional<Fault> fault) {
    const bool flipX = registerValue(1, 24) != 0;
    const bool flipY = registerValue(1, 25) != 0;
    Sx960StreamEncoder out;
    for (int s = 0; s < slotsPerMillisecond_; ++s) {
        const int subTime = s * 1000 / slotsPerMillisecond_;
        // The tag is the low byte of the slot number, taken before the number is counted up: slot
        // 256 has tag 0 again.
        const auto tag = static_cast<uint8_t>(slots_);
        const std::vector<SxColumn> columns = sceneColumns(slots_++, columnsPerSlot_, 960, 720, flipX, flipY);
        if (!fault || s + 1 < slotsPerMillisecond_) {
            out.slot(reference_, subTime, tag, columns);
            eventsSent_ += eventsOf(columns);
            continue;
        }
        const SxColumn &first = columns.front();
        out.reference(reference_).subTime(subTime).column(first.x, tag, true).groups(first.groups);
        switch (*fault) {
        case Fault::DUPLICATE_GROUP:
            out.pixel(first.groups.front().index, 0x01, false).columnEnd(tag);
            break;
        case Fault::WRONG_SLOT_TAG:
            // The cast wraps 255 to 0, so the end word still carries a valid byte that differs
            // from the slot's tag.
            out.columnEnd(static_cast<uint8_t>(tag + 1));
            break;
        case Fault::OUT_OF_SENSOR_GROUP:
            out.pixel(90, 0x01, false).columnEnd(tag);
            break;
        case Fault::OUT_OF_SENSOR_COLUMN:
            out.column(960, tag, false).pixel(0, 0x01, false).columnEnd(tag);
            break;
        }
    }
    out.filler(static_cast<size_t>(fillerWords_));
    append(out.words());
}

void PelgrinMCameraModel::append(const std::vector<uint32_t> &words) {
    held_.append(std::span<const uint32_t>(words));
}

// The message layout is the one the Orlith camera's firmware uses as well.
std::vector<uint8_t> PelgrinMCameraModel::imuMessage() const {
    const int accelerometerRange = accelerometerRangeExponent(registerValue(3, 7));
    const int gyroscopeRange = gyroscopeRangeExponent(registerValue(3, 10));
    // Accelerometer code 8 and gyroscope code 2 with all parts on give 0xF2.
    uint8_t flags = static_cast<uint8_t>((accelerometerRange << 3) | gyroscopeRange);
    flags |= registerValue(3, 2) != 0 ? 0x80 : 0;
    flags |= registerValue(3, 3) != 0 ? 0x40 : 0;
    flags |= registerValue(3, 4) != 0 ? 0x20 : 0;
    const double countsPerG = 65536.0 / (4.0 * static_cast<double>(1 << accelerometerRange));
    const double countsPerDegree = 65536.0 / (250.0 * static_cast<double>(1 << gyroscopeRange));
    OrlithCameraModel::ImuRaw values;
    // Values are filled in even for a part that is off; only the flags tell which are on. At
    // accelerometer code 8, 1 g is 4096 counts.
    for (size_t axis = 0; axis < 3; ++axis) {
        values.accelerometer[axis] = raw(motion_.acceleration[axis] * countsPerG);
        values.gyroscope[axis] = raw(motion_.rotation[axis] * countsPerDegree);
    }
    values.temperature = raw((motion_.temperature - 23.0) * 512.0);
    return OrlithCameraModel::imuMessage(flags, values);
}

} // namespace ek::test::usb
