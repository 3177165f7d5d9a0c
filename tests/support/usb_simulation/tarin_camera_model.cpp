#include "tarin_camera_model.hpp"

#include "../tarin_stream_encoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace ek::test::usb {

namespace {

constexpr uint32_t ADC_MHZ = 30;
constexpr uint32_t LOGIC_MHZ = 100;
constexpr uint32_t USB_MHZ = 80;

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

const bool REGISTERED = [] {
    SimulatedBus::registerDeviceModel("TARIN",
                                      [](const DeviceSpec &spec) { return std::make_unique<TarinCameraModel>(spec); });
    return true;
}();

} // namespace

TarinCameraModel::TarinCameraModel(const DeviceSpec &spec) : GenericDeviceModel(spec) {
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
        setRegister(1, feature, 1);
    }
    setRegister(2, 6, 1);
    setRegister(4, 10, 1);
}

ControlAnswer TarinCameraModel::control(const ControlSetup &setup, std::span<const uint8_t> outData) {
    const auto touches = [this](const uint16_t module, const uint16_t parameter, const bool write) {
        if (stalled_.contains({module, parameter})) {
            return LIBUSB_TRANSFER_STALL;
        }
        if (write) {
            auto lost = lost_.find({module, parameter});
            if (lost != lost_.end() && lost->second > 0) {
                --lost->second;
                return LIBUSB_TRANSFER_ERROR;
            }
        }
        return LIBUSB_TRANSFER_COMPLETED;
    };
    const auto written = [this](const uint16_t module, const uint16_t parameter, const uint64_t value) {
        if (module == 0 && parameter == 2) {
            if (value != 0) {
                resetArmed_ = true;
            } else if (resetArmed_) {
                resetArmed_ = false;
                resetPending_ = true;
            }
        }
    };
    if (setup.bRequest == 0xBF) {
        if (const auto status = touches(setup.wValue, setup.wIndex, !setup.in()); status != LIBUSB_TRANSFER_COMPLETED) {
            return {status, {}};
        }
        ControlAnswer answer = GenericDeviceModel::control(setup, outData);
        if (!setup.in() && answer.status == LIBUSB_TRANSFER_COMPLETED) {
            written(setup.wValue, setup.wIndex, registerValue(setup.wValue, setup.wIndex));
        }
        return answer;
    }
    if (setup.bRequest == 0xC2 && !setup.in() && outData.size() == static_cast<size_t>(setup.wValue) * 6) {
        for (size_t at = 0; at < outData.size(); at += 6) {
            if (const auto status = touches(outData[at], outData[at + 1], true); status != LIBUSB_TRANSFER_COMPLETED) {
                return {status, {}};
            }
        }
        // Applied in order, so that a reset written 1 then 0 is seen as such.
        for (size_t at = 0; at < outData.size(); at += 6) {
            const uint64_t value = (static_cast<uint64_t>(outData[at + 2]) << 24) |
                                   (static_cast<uint64_t>(outData[at + 3]) << 16) |
                                   (static_cast<uint64_t>(outData[at + 4]) << 8) | outData[at + 5];
            setRegister(outData[at], outData[at + 1], value);
            written(outData[at], outData[at + 1], value);
        }
        return {};
    }
    return GenericDeviceModel::control(setup, outData);
}

size_t TarinCameraModel::read(const uint8_t endpoint, std::span<uint8_t> buffer, Clock::time_point now) {
    if (endpoint != 0x82) {
        return GenericDeviceModel::read(endpoint, buffer, now);
    }
    if (pending_.empty() && on(0, 0) && on(0, 1) && on(9, 0)) {
        generate();
    }
    const size_t length = std::min(buffer.size() & ~size_t{1}, pending_.size());
    std::copy_n(pending_.begin(), length, buffer.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    return length;
}

void TarinCameraModel::generate() {
    TarinStreamEncoder encoder;
    if (resetPending_) {
        resetPending_ = false;
        timeValid_ = true;
        deviceTime_ = 0;
        nextFrame_ = 5 * STEP_US;
        encoder.timestampReset();
    }
    if (!timeValid_) {
        return;
    }
    // Each chunk has an encoder of its own: the wraps and timestamp words come from the device time, a timestamp
    // on a wrap boundary carried by the wrap word alone.
    const int64_t wraps = deviceTime_ / TarinStreamEncoder::WRAP_STEP;
    deviceTime_ += STEP_US;
    const int64_t newWraps = deviceTime_ / TarinStreamEncoder::WRAP_STEP;
    if (newWraps > wraps) {
        encoder.wrap(static_cast<uint16_t>(newWraps - wraps));
    }
    const int64_t inWrap = deviceTime_ - newWraps * TarinStreamEncoder::WRAP_STEP;
    if (inWrap != 0) {
        encoder.word(static_cast<uint16_t>(0x8000 | (inWrap & 0x7FFF)));
    }

    if (on(1, 3)) {
        const auto firstX = static_cast<uint32_t>(registerValue(1, 41));
        const auto lastX = static_cast<uint32_t>(registerValue(1, 43));
        const auto firstY = static_cast<uint32_t>(registerValue(1, 42));
        const auto lastY = static_cast<uint32_t>(registerValue(1, 44));
        const bool suppress = on(1, 62);
        const bool offOnly = on(1, 63);
        for (int i = 0; i < 4 && lastX >= firstX && lastY >= firstY; ++i, ++eventCounter_) {
            const bool polarity = (eventCounter_ & 1U) != 0;
            if (suppress && polarity == offOnly) {
                continue;
            }
            const uint32_t x = firstX + (eventCounter_ * 7U) % (lastX - firstX + 1);
            const uint32_t y = firstY + (eventCounter_ * 13U) % (lastY - firstY + 1);
            encoder.event(static_cast<uint16_t>(x), static_cast<uint16_t>(y), polarity);
        }
    }
    if (on(3, 2)) {
        encoder.imuSample({100, -100, 4096, 0, 10, -10, 20});
    }
    if (framesEnabled_ && on(2, 4) && deviceTime_ >= nextFrame_) {
        const auto cycles = static_cast<uint32_t>(registerValue(2, 12));
        const double exposure = static_cast<double>(cycles) / ADC_MHZ;
        const double interval = static_cast<double>(registerValue(2, 13)) / ADC_MHZ;
        const auto firstX = static_cast<uint16_t>(registerValue(2, 8));
        const auto firstY = static_cast<uint16_t>(registerValue(2, 9));
        const auto lastX = static_cast<uint16_t>(registerValue(2, 10));
        const auto lastY = static_cast<uint16_t>(registerValue(2, 11));
        if (lastX >= firstX && lastY >= firstY) {
            TarinStreamEncoder::FrameSpec frame;
            frame.positionX = firstX;
            frame.positionY = firstY;
            frame.width = static_cast<uint16_t>(lastX - firstX + 1);
            frame.height = static_cast<uint16_t>(lastY - firstY + 1);
            frame.exposure = cycles;
            frame.signalFirst = registerValue(6, 1) == 7;
            const double scene = scene_;
            const double width = frame.width;
            frame.reset = [](int, int) { return uint16_t{1020}; };
            frame.signal = [scene, exposure, width](int column, int) {
                const double value = std::min(255.0, scene * exposure * (0.5 + column / width));
                return static_cast<uint16_t>(1020 - 4 * static_cast<int>(value));
            };
            encoder.special(TarinStreamEncoder::EXPOSURE_START).special(TarinStreamEncoder::EXPOSURE_END);
            encoder.frame(frame);
            frameExposures_.push_back(cycles);
        }
        nextFrame_ =
            deviceTime_ + std::max<int64_t>({static_cast<int64_t>(exposure), static_cast<int64_t>(interval), STEP_US});
    }
    const std::vector<uint8_t> bytes = encoder.bytes();
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

} // namespace ek::test::usb
