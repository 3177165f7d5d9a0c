/*
 * Plays the device side of an Orlith camera: control requests read and write firmware and sensor
 * registers, and bulk reads on endpoint 0x82 return frames made to fit those registers. Writes
 * change what the sensor transport holds, and generate reads mode, region and frame period back
 * from it for each real frame. A real frame is encoded into virtual frames, which are cached,
 * stamped with id and time and queued in pending_; read hands them out one per call. Frames flow
 * only while streaming is on and both the clock and the init-done bits are set.
 */
#include "orlith_camera_model.hpp"

#include "../orlith_stream_encoder.hpp"

#include <algorithm>
#include <bit>

namespace ek::test::usb {

namespace {

// Sensor registers are named here by word index; on the wire they are addressed in bytes, see
// wordAddress.
constexpr uint16_t CLOCK_CONTROL = 1;
constexpr uint32_t CLOCK_BIT = 1U << 0;
constexpr uint32_t INIT_DONE_BIT = 1U << 8;
constexpr uint16_t METHOD = 2;
constexpr uint16_t ROI_P = 3;
constexpr uint16_t ROI_I = 4;
constexpr uint16_t I_FRAME = 5;
constexpr uint16_t FRAME_CYCLES = 11;
constexpr uint16_t READOUT_STATUS = 205;
// Width of the moving bar in sceneFrame, in macroblock columns.
constexpr int BAR_BLOCKS = 4;

// The initialiser is run for its side effect: it registers the model during static initialisation,
// without a call from elsewhere.
const bool REGISTERED = [] {
    SimulatedBus::registerDeviceModel("Orlith",
                                      [](const DeviceSpec &spec) { return std::make_unique<OrlithCameraModel>(spec); });
    return true;
}();

// Index 205 becomes byte address 820.
uint16_t wordAddress(const uint16_t index) {
    return static_cast<uint16_t>(index * 4);
}

} // namespace

DeviceSpec OrlithCameraModel::spec(const std::string &serial, const uint8_t busNumber, const uint8_t address) {
    DeviceSpec spec;
    // The same string the model is registered under above.
    spec.family = "Orlith";
    spec.vendorId = 0x337D;
    spec.productId = 0x8888;
    spec.bcdDevice = 0x040A;
    spec.serialNumber = serial;
    spec.busNumber = busNumber;
    spec.deviceAddress = address;
    return spec;
}

OrlithCameraModel::OrlithCameraModel(const DeviceSpec &spec)
    : GenericDeviceModel(spec), sensor_(std::make_shared<FakeSensorTransport>()) {
    setRegister(3, 0, IMU_CHIP);
    // The sensor starts out idle; nothing is being read out yet.
    sensor_->setReadoutIdleBits(true, false);
    // Without a positive rate in the spec, frameRateLimit_ keeps its default.
    if (spec.framesPerSecond > 0) {
        frameRateLimit_ = spec.framesPerSecond;
    }
}

ControlAnswer OrlithCameraModel::control(const ControlSetup &setup, std::span<const uint8_t> outData) {
    switch (setup.bRequest) {
    case 0xBF: {
        ControlAnswer answer = GenericDeviceModel::control(setup, outData);
        // Logs successful writes to register space 1 with their time. The value is read back from
        // the register after the generic model has stored it.
        if (!setup.in() && answer.status == LIBUSB_TRANSFER_COMPLETED && setup.wValue == 1) {
            firmwareWrites_.push_back(
                {setup.wIndex, registerValue(setup.wValue, setup.wIndex), std::chrono::steady_clock::now()});
        }
        return answer;
    }
    case 0xB7:
        // Selects the sensor for the single 0xB8 transfer that may follow; 0x30 is the one address
        // accepted.
        if (setup.in() || setup.wValue != 0x30) {
            return {LIBUSB_TRANSFER_STALL, {}};
        }
        selected_ = true;
        return {};
    case 0xB8: {
        // One word per selection.
        if (!selected_ || setup.wLength != 4) {
            return {LIBUSB_TRANSFER_STALL, {}};
        }
        // Used up even if the transfer below fails, so a retry needs a new 0xB7.
        selected_ = false;
        // The register address travels high byte first: address 820 (0x0334) becomes 0x03, 0x34.
        // For a write the data bytes follow it in the same chunk.
        std::vector<std::byte> chunk{static_cast<std::byte>(setup.wIndex >> 8), static_cast<std::byte>(setup.wIndex)};
        if (setup.in()) {
            // The status depends on elapsed time, so it is brought up to date just before it is
            // read.
            if (setup.wIndex == wordAddress(READOUT_STATUS)) {
                refreshReadoutStatus();
            }
            const auto word = sensor_->read(0x30, chunk, 4);
            if (!word) {
                return {LIBUSB_TRANSFER_STALL, {}};
            }
            ControlAnswer answer;
            for (const std::byte byte : *word) {
                answer.data.push_back(std::to_integer<uint8_t>(byte));
            }
            return answer;
        }
        for (const uint8_t byte : outData) {
            chunk.push_back(static_cast<std::byte>(byte));
        }
        // Kept from before the write, so that sensorWritten can tell a change of the init-done bit
        // from a bit that was already clear.
        const uint32_t before = sensor_->registerValue(CLOCK_CONTROL);
        if (!sensor_->write(0x30, chunk)) {
            return {LIBUSB_TRANSFER_STALL, {}};
        }
        sensorWritten(before);
        return {};
    }
    default:
        return GenericDeviceModel::control(setup, outData);
    }
}

// The readout stops at the end of the frame it is in once initialisation is no longer done.
void OrlithCameraModel::sensorWritten(const uint32_t clockControlBefore) {
    const uint32_t now = sensor_->registerValue(CLOCK_CONTROL);
    // Acts only on the change from set to clear; writing a clear bit again does not restart the
    // delay.
    if ((clockControlBefore & INIT_DONE_BIT) != 0 && (now & INIT_DONE_BIT) == 0) {
        busySince_ = std::chrono::steady_clock::now();
        refreshReadoutStatus();
    }
}

// Ends the busy spell once idleDelay_ has passed since busySince_. Without a delay set, the sensor
// stays busy for good; outside a busy spell the bits are left as they are.
void OrlithCameraModel::refreshReadoutStatus() {
    if (!busySince_) {
        return;
    }
    const bool idle = idleDelay_ && std::chrono::steady_clock::now() - *busySince_ >= *idleDelay_;
    sensor_->setReadoutIdleBits(idle, false);
    if (idle) {
        busySince_.reset();
    }
}

size_t OrlithCameraModel::read(const uint8_t endpoint, std::span<uint8_t> buffer, Clock::time_point now) {
    if (endpoint != 0x82) {
        return GenericDeviceModel::read(endpoint, buffer, now);
    }
    const uint32_t clockControl = sensor_->registerValue(CLOCK_CONTROL);
    // A stopped camera returns nothing, but frames already in pending_ stay queued.
    if (!streaming_ || (clockControl & CLOCK_BIT) == 0 || (clockControl & INIT_DONE_BIT) == 0) {
        return 0;
    }
    for (;;) {
        // The order of the test matters: frameAllowed claims a time slot when it returns true, so
        // it may be asked only when a frame will really be made.
        if (pending_.empty() && frameAllowed()) {
            generate();
        }
        if (pending_.empty()) {
            return 0;
        }
        std::vector<uint8_t> frame = std::move(pending_.front());
        pending_.pop_front();
        // Drops whole virtual frames to imitate loss. With 2 to lose and 3 queued, the third is
        // returned; if the queue runs empty, the loop tries to make another real frame.
        if (framesToLose_ > 0) {
            --framesToLose_;
            continue;
        }
        // One virtual frame per read; whatever exceeds the buffer is not kept for the next call.
        const size_t length = std::min(frame.size(), buffer.size());
        std::copy_n(frame.begin(), length, buffer.begin());
        return length;
    }
}

bool OrlithCameraModel::frameAllowed() {
    if (frameRateLimit_ <= 0) {
        return true;
    }
    const auto current = std::chrono::steady_clock::now();
    if (nextFrameAt_ && current < *nextFrameAt_) {
        return false;
    }
    // Counted from now and not from the previous slot, so a late reader gets no burst of catch-up
    // frames. At 1000 frames per second the next one is due 1 ms from now.
    nextFrameAt_ = current + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(1.0 / frameRateLimit_));
    return true;
}

void OrlithCameraModel::generate() {
    const uint32_t iFrame = sensor_->registerValue(I_FRAME);
    const auto ratio = static_cast<int>(iFrame & 0x3FF);
    const auto iMode = static_cast<int>((iFrame >> 16) & 0x7);
    const auto pMode = static_cast<int>(sensor_->registerValue(METHOD) & 0x7);
    const bool isIFrame = ratio != 0 && iMode != 0 && realFrames_ % static_cast<uint64_t>(ratio + 1) == 0;
    const int mode = isIFrame ? iMode : pMode;
    const uint32_t roiWord = sensor_->registerValue(isIFrame ? ROI_I : ROI_P);
    // Start row, end row, start column, end column, in the order sceneFrame reads them. A word of
    // 0x2D004F00 gives rows 0 to 45 and columns 0 to 79.
    const std::array<uint32_t, 4> roi{(roiWord >> 16) & 0x3F, (roiWord >> 24) & 0x3F, roiWord & 0x7F,
                                      (roiWord >> 8) & 0x7F};
    const auto cycles = sensor_->registerValue(FRAME_CYCLES);
    // Cycles divided by MHz are microseconds; at least 1, so that device time advances even with a
    // cycle count of 0.
    const int64_t period = std::max<int64_t>(1, cycles / MAIN_CLOCK_MHZ);
    // The first frame keeps the starting time. repeatTimestamp_ holds the time still for one
    // frame, which then carries the same timestamp as the one before.
    if (!repeatTimestamp_ && realFrames_ != 0) {
        deviceTime_ += period;
    }
    repeatTimestamp_ = false;
    const int phase = static_cast<int>(realFrames_ % SCENE_PHASES);
    ++realFrames_;
    const uint8_t realId = realId_++;

    // Iterates by value on purpose: stamping must change a copy, not the cached encoding.
    for (std::vector<uint8_t> frame : encoded(mode, isIFrame ? 0 : 1, roi, phase)) {
        stamp(frame, realId, static_cast<uint32_t>(deviceTime_));
        pending_.push_back(std::move(frame));
    }

    // One IMU message per real frame, as long as any of these three registers is non-zero.
    if (registerValue(3, 2) != 0 || registerValue(3, 3) != 0 || registerValue(3, 4) != 0) {
        ImuRaw raw;
        raw.gyroscope[2] = static_cast<int16_t>(phase * 64);
        raw.accelerometer[2] = 8192;
        raw.temperature = 1024;
        queueDebugPacket(imuMessage(0xEA, raw));
    }
    // realFrames_ has already been incremented, so the first report comes with the eighth frame.
    if (powerReports_ && realFrames_ % 8 == 0) {
        queueDebugPacket(
            powerReport({{{{1200, 50, 60}}, {{2500, 10, 25}}, {{0, 0, 0}}, {{1100, 5, 6}}, {{900, 70, 63}}}}));
    }
}

// Encoded once per mode, frame type, region and phase: only the ids and the timestamp change between frames.
const std::vector<std::vector<uint8_t>> &
OrlithCameraModel::encoded(const int mode, const int frameType, const std::array<uint32_t, 4> roi, const int phase) {
    // Must contain everything sceneFrame depends on, or frames of another setting would be served.
    const auto key = std::make_tuple(mode, frameType, roi, phase);
    if (const auto found = cache_.find(key); found != cache_.end()) {
        return found->second;
    }
    // Bounds memory when tests sweep through many regions. Clearing invalidates references
    // returned earlier, so a caller must be done with one before it calls again.
    if (cache_.size() > 256) {
        cache_.clear();
    }
    return cache_[key] = sceneFrame(mode, frameType, roi, phase);
}

std::vector<std::vector<uint8_t>> OrlithCameraModel::sceneFrame(const int mode, const int frameType,
                                                                const std::array<uint32_t, 4> roi, const int phase) {
    OrlithStreamEncoder::RealFrame frame;
    frame.frameType = frameType;
    frame.mode = mode;
    frame.startRow = static_cast<int>(roi[0]);
    frame.endRow = static_cast<int>(roi[1]);
    frame.startCol = static_cast<int>(roi[2]);
    frame.endCol = static_cast<int>(roi[3]);
    // At least 1, which keeps the modulo below valid for a region whose end lies before its start;
    // such a region yields no macroblocks.
    const int columns = std::max(1, frame.endCol - frame.startCol + 1);
    // The bar moves 5 columns per phase: with columns 0 to 79, phase 3 puts it at 15 to 18. At the
    // right edge it is cut off, not wrapped.
    const int first = frame.startCol + (phase * 5) % columns;
    // Modes 0 and 5 produce a frame without macroblocks.
    for (int row = frame.startRow; mode != 0 && mode != 5 && row <= frame.endRow; ++row) {
        for (int column = first; column < first + BAR_BLOCKS && column <= frame.endCol; ++column) {
            OrlithStreamEncoder::Macroblock block;
            block.column = column;
            block.row = row;
            block.mask = 0x00FF00FF00FF00FFULL << (phase & 7);
            // Leaves out the bits of mask, so no pixel is in both. At phase 4 each 16-bit group
            // has 0x0FF0 in mask and 0xF000 here.
            block.offMask = 0xFF00FF00FF00FF00ULL & ~block.mask;
            block.motion = static_cast<uint8_t>(0x11 * (phase & 3));
            // Mode 1 carries a value for all 64 pixels, the others one per set mask bit. That is
            // 32 at any phase, as the shift of at most 7 pushes only zeros out at the top.
            const int count = mode == 1 ? 64 : std::popcount(block.mask);
            for (int k = 0; k < count; ++k) {
                block.values.push_back(static_cast<uint8_t>((k * 7 + row + column + phase) & 0x3F));
            }
            frame.macroblocks.push_back(std::move(block));
        }
    }
    return OrlithStreamEncoder::split(OrlithStreamEncoder::encode(frame), 0, VIRTUAL_FRAME_SIZE);
}

// Byte 2 is the virtual id and byte 3 the real id. The timestamp is the low 32 bits of device
// time, low byte first, so it wraps after about 71.6 minutes.
void OrlithCameraModel::stamp(std::vector<uint8_t> &virtualFrame, const uint8_t realId, const uint32_t timestamp) {
    virtualFrame[3] = realId;
    // The real frame's timestamp follows the header of its first virtual frame (virtual id 0).
    if (virtualFrame[2] == 0) {
        for (size_t i = 0; i < 4; ++i) {
            virtualFrame[4 + i] = static_cast<uint8_t>(timestamp >> (8 * i));
        }
    }
}

std::vector<uint8_t> OrlithCameraModel::imuMessage(const uint8_t flags, const ImuRaw &raw) {
    // The first byte tells the message kinds apart: 0 text, 1 IMU, 2 power. Values follow low byte
    // first, so -2 is sent as 0xFE, 0xFF.
    std::vector<uint8_t> message{1, flags};
    const auto put = [&message](const int16_t value) {
        message.push_back(static_cast<uint8_t>(value));
        message.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8));
    };
    for (const int16_t value : raw.gyroscope) {
        put(value);
    }
    for (const int16_t value : raw.accelerometer) {
        put(value);
    }
    put(raw.temperature);
    return message;
}

// Sends the values rail by rail, three to a rail, in the order given.
std::vector<uint8_t> OrlithCameraModel::powerReport(const std::array<std::array<uint32_t, 3>, 5> &rails) {
    std::vector<uint8_t> message{2};
    for (const auto &rail : rails) {
        for (const uint32_t value : rail) {
            OrlithStreamEncoder::putLe32(message, value);
        }
    }
    return message;
}

std::vector<uint8_t> OrlithCameraModel::textMessage(const uint8_t code, const int32_t deviceTime,
                                                    const std::string &text) {
    std::vector<uint8_t> message{0, code};
    OrlithStreamEncoder::putLe32(message, static_cast<uint32_t>(deviceTime));
    message.insert(message.end(), text.begin(), text.end());
    // The text ends with a zero byte; no length is sent.
    message.push_back(0);
    return message;
}

} // namespace ek::test::usb
