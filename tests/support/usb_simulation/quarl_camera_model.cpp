/*
 * Plays a camera that takes vendor requests and streams encoded words on one bulk endpoint.
 * Requests only change state; while streaming, read calls step until enough bytes are held or the
 * pace is used up, then hands them out. Device time is invalid until a first timestamp reset is
 * carried out, so a started camera sends nothing before one.
 */
#include "quarl_camera_model.hpp"

#include <algorithm>
#include <memory>

namespace ek::test::usb {

namespace {

const bool REGISTERED = [] {
    // Runs during static initialisation, so the family can be plugged without any call from a
    // test.
    SimulatedBus::registerDeviceModel("QUARL",
                                      [](const DeviceSpec &spec) { return std::make_unique<QuarlCameraModel>(spec); });
    return true;
}();

} // namespace

DeviceSpec QuarlCameraModel::spec(const uint8_t address, std::optional<std::string> serial) {
    DeviceSpec spec;
    spec.family = "QUARL";
    spec.vendorId = 0x152A;
    spec.productId = 0x8400;
    spec.bcdDevice = 0x000E;
    spec.busNumber = 1;
    spec.deviceAddress = address;
    spec.serialNumber = std::move(serial);
    return spec;
}

QuarlCameraModel::QuarlCameraModel(const DeviceSpec &spec) : GenericDeviceModel(spec), master_(spec.master) {}

ControlAnswer QuarlCameraModel::control(const ControlSetup &setup, std::span<const uint8_t> outData) {
    if (setup.in()) {
        return {LIBUSB_TRANSFER_STALL, {}};
    }
    // With an entry of 2, two requests pass and lower it to 0, and later ones stall. Requests the
    // switch then refuses count too.
    if (const auto stall = stallAfter_.find(setup.bRequest); stall != stallAfter_.end()) {
        if (stall->second <= 0) {
            return {LIBUSB_TRANSFER_STALL, {}};
        }
        --stall->second;
    }
    switch (setup.bRequest) {
    case 0xB1:
        return {};
    case 0xC6:
        held_.clear();
        return {};
    case 0xB3:
        started_ = true;
        return {};
    case 0xB4:
        started_ = false;
        return {};
    case 0xB8: {
        if (outData.size() != BIAS_BLOCK_SIZE) {
            return {LIBUSB_TRANSFER_STALL, {}};
        }
        std::array<uint8_t, BIAS_BLOCK_SIZE> block{};
        std::copy(outData.begin(), outData.end(), block.begin());
        biasBlocks_.push_back(block);
        if (biasHook_) {
            biasHook_(biasBlocks_.size());
        }
        return {};
    }
    case 0xBB:
        requestTimestampReset();
        return {};
    case 0xBE:
        master_ = setup.wValue != 0;
        return {};
    default:
        return {LIBUSB_TRANSFER_STALL, {}};
    }
}

size_t QuarlCameraModel::read(const uint8_t endpoint, std::span<uint8_t> buffer, Clock::time_point /*now*/) {
    if (endpoint != DATA_ENDPOINT) {
        return 0;
    }
    // Rounds down to whole 4-byte words, so a read never splits one: a buffer of 1023 bytes takes
    // 1020.
    const size_t room = buffer.size() & ~size_t{3};
    if (started_) {
        // The reset word goes out at once, so a driver waiting for it is never held by the pace.
        if (resetPending_) {
            step();
        }
        const int64_t allowed = pace_.limit(STEP_US);
        while (held_.size() < room && cycles_ < allowed && timeValid_) {
            step();
        }
    }
    return held_.take(buffer, room);
}

void QuarlCameraModel::step() {
    // A step that carries out a reset makes only the reset word and leaves cycles_ alone, so it
    // uses up none of the pace.
    if (resetPending_) {
        resetPending_ = false;
        timeValid_ = true;
        ++resets_;
        deviceTime_ = 0;
        encoder_.timestampReset();
    } else if (timeValid_) {
        deviceTime_ += STEP_US;
        cycles_ += STEP_US;
        // Wraps happen whether or not anything else does.
        encoder_.advanceTo(deviceTime_);
        for (int i = 0; i < eventsPerStep_; ++i) {
            // A walk over the whole array with both polarities; the run shares the step's timestamp.
            pixel_ += PIXEL_STEP;
            // The first event has pixel 7919: x 111, y 61, polarity 1.
            encoder_.event(deviceTime_, static_cast<uint8_t>(pixel_ % 128), static_cast<uint8_t>((pixel_ / 128) % 128),
                           (pixel_ & 1) != 0);
        }
        // Waits for a step at least STEP_US past a wrap, so the subtraction can't go below zero.
        if (earlierTimestamp_ && deviceTime_ % QuarlStreamEncoder::WRAP_STEP >= STEP_US) {
            earlierTimestamp_ = false;
            encoder_.word(0, static_cast<uint16_t>((deviceTime_ % QuarlStreamEncoder::WRAP_STEP) - STEP_US));
        }
        // Edges waiting while the camera is secondary are dropped, not kept.
        for (; inputs_ > 0; --inputs_) {
            if (master_) {
                encoder_.inputEdge(deviceTime_);
            }
        }
    }
    const std::vector<uint8_t> bytes = encoder_.take();
    held_.append(std::span<const uint8_t>(bytes));
}

} // namespace ek::test::usb
