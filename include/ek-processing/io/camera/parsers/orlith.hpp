#pragma once

// Parser of the Orlith camera: the sink of the Orlith stream decoder. Per real frame it stamps the frame with host
// time through the parser base, emits polarity events, builds a record of the frame's native image (and motion image)
// and keeps an 8-bit reconstruction of the scene up to date from the previous one, which it emits as a frame.
//
// Runs on the USB thread that drives the decoder; the public settings are atomics that other threads write. The
// decoder has checked every address it reports; images are still only written where frameStart created them.

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/io/camera/orlith_decoder.hpp"
#include "ek-processing/io/camera/parsers/parser.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

namespace ek::io::camera::parser::Orlith {

// One decoded real frame.
struct OrlithData {
    orlith_decoder::PeMode mode = orlith_decoder::PeMode::IDLE;
    orlith_decoder::FrameType frameType = orlith_decoder::FrameType::I_FRAME;
    // 480 x 640: 8-bit unsigned for raw and intensity frames, 8-bit signed otherwise.
    Frame frame;
    // Wavelet-with-motion frames only: 60 x 80, (dx, dy) per macroblock, signed 8-bit.
    std::optional<Frame> motion;
};

class Parser final : public ParserBase, public orlith_decoder::Sink {
public:
    static constexpr int WIDTH = 640;
    static constexpr int HEIGHT = 480;
    static constexpr int BLOCK_COLUMNS = 80;
    static constexpr int BLOCK_ROWS = 60;
    static constexpr auto FRAME_SOURCE = static_cast<FrameSource>(1);
    static constexpr auto MOTION_SOURCE = static_cast<FrameSource>(3);
    static constexpr auto RECONSTRUCTION_SOURCE = static_cast<FrameSource>(5);

    std::atomic<int64_t> exposure{0};
    std::atomic<bool> outputReconstruction{true};
    std::atomic<bool> outputIFrames{true};
    std::atomic<bool> outputPFrames{true};
    std::atomic<bool> flattenAll{false};
    std::array<std::atomic<uint8_t>, 256> eventThresholdLut{};

    Parser() : referenceImage_(HEIGHT, WIDTH, CV_8UC1, cv::Scalar(128)) {}

    // The decoder drives this parser, not raw words.
    void parseData(std::span<const uint8_t> /*data*/, bool /*flag*/) override {}

    void frameStart(const uint32_t timestamp32, const orlith_decoder::FrameType frameType,
                    const orlith_decoder::PeMode mode, const orlith_decoder::Roi roi) override {
        using orlith_decoder::PeMode;
        if (static_cast<int64_t>(timestamp32) < lastTimestamp32_) {
            ++timestampOverflows_;
            logDebug("Device timestamp overflow detected; new value is [{}], previous [{}]", timestamp32,
                     lastTimestamp32_);
        }
        const int64_t deviceTimestamp = timestampOverflows_ * (int64_t{1} << 32) + timestamp32;
        if (lastTimestamp32_ == -1) {
            timestampInit(std::chrono::microseconds(deviceTimestamp));
        } else {
            updateTimestamp<true>(deviceTimestamp);
        }
        lastTimestamp32_ = timestamp32;

        frameOutputActive_ = (frameType == orlith_decoder::FrameType::I_FRAME && outputIFrames.load()) ||
                             (frameType == orlith_decoder::FrameType::P_FRAME && outputPFrames.load());
        offPolarity_ = flattenAll.load();
        reconstructionActive_ = outputReconstruction.load();
        const int64_t frameExposure = exposure.load();

        if (frameOutputActive_) {
            data_.mode = mode;
            data_.frameType = frameType;
            const bool isUnsigned = mode == PeMode::RAW || mode == PeMode::INTENSITY_EVENT;
            data_.frame =
                Frame{currentTimestamp, 0,           0, cv::Mat::zeros(HEIGHT, WIDTH, isUnsigned ? CV_8UC1 : CV_8SC1),
                      frameExposure,    FRAME_SOURCE};
            if (mode == PeMode::WAVELET_MOTION) {
                data_.motion =
                    Frame{currentTimestamp, 0, 0, cv::Mat::zeros(BLOCK_ROWS, BLOCK_COLUMNS, CV_8SC2), frameExposure,
                          MOTION_SOURCE};
            } else {
                data_.motion.reset();
            }
        }
        if (reconstructionActive_) {
            reconstruction_ = Frame{currentTimestamp,     0, 0, cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC1), frameExposure,
                                    RECONSTRUCTION_SOURCE};
            currentMode_ = mode;
            currentRoi_ = roi;
            const cv::Rect region = regionRect(roi);
            switch (mode) {
            case PeMode::POLARITY_EVENT:
            case PeMode::DIFFERENCE_EVENT:
            case PeMode::INTENSITY_EVENT:
            case PeMode::WAVELET_MOTION:
                referenceImage_(region).copyTo(reconstruction_.image(region));
                break;
            case PeMode::WAVELET:
                reconstruction_.image(region).setTo(cv::Scalar(128));
                break;
            default:
                break;
            }
        }
    }

    void frameEnd() override {
        if (reconstructionActive_ && !reconstruction_.image.empty()) {
            const cv::Rect region = regionRect(currentRoi_);
            reconstruction_.image(region).copyTo(referenceImage_(region));
            currentData.frames.push_back(std::move(reconstruction_));
            reconstruction_ = Frame();
        }
        if (frameOutputActive_ && !data_.frame.image.empty()) {
            currentData.custom.emplace_back(
                OrlithData{data_.mode, data_.frameType, std::move(data_.frame), std::move(data_.motion)});
            data_.frame = Frame();
            data_.motion.reset();
        }
        dataCommit();
    }

    void macroblockStart(const int column, const int row) override {
        if (reconstructionActive_) {
            column_ = column;
            row_ = row;
            macroblockMotion_ = {0, 0};
            coefficients_ = {};
        }
    }

    void macroblockEnd() override {
        using orlith_decoder::PeMode;
        if (!reconstructionActive_ || reconstruction_.image.empty() ||
            !inside(column_, row_, BLOCK_COLUMNS, BLOCK_ROWS) ||
            (currentMode_ != PeMode::WAVELET && currentMode_ != PeMode::WAVELET_MOTION)) {
            return;
        }
        const bool motion = currentMode_ == PeMode::WAVELET_MOTION;
        const auto out = orlith_decoder::invHaarTransform(coefficients_, motion ? 0 : 128, motion ? 2 : 1);
        for (int r = 0; r < 8; ++r) {
            const int y = row_ * 8 + r;
            uint8_t *pixel = reconstruction_.image.ptr<uint8_t>(y) + column_ * 8;
            if (!motion) {
                for (int c = 0; c < 8; ++c) {
                    pixel[c] = clamp(out[r][c]);
                }
                continue;
            }
            // Motion pointing past the border predicts from the nearest border pixel.
            const int sourceY = std::clamp(y - macroblockMotion_[1], 0, HEIGHT - 1);
            const uint8_t *reference = referenceImage_.ptr<uint8_t>(sourceY);
            for (int c = 0; c < 8; ++c) {
                const int sourceX = std::clamp(column_ * 8 + c - macroblockMotion_[0], 0, WIDTH - 1);
                pixel[c] = clamp(reference[sourceX] + out[r][c]);
            }
        }
    }

    void halfRowDiscarded(const int row, const int firstColumn, const int lastColumn) override {
        if (!reconstructionActive_ || reconstruction_.image.empty()) {
            return;
        }
        const cv::Rect rect =
            cv::Rect(firstColumn * 8, row * 8, (lastColumn - firstColumn) * 8 + 8, 8) & cv::Rect(0, 0, WIDTH, HEIGHT);
        if (!rect.empty()) {
            referenceImage_(rect).copyTo(reconstruction_.image(rect));
        }
    }

    void onEvent(const int column, const int row, const int x, const int y) override {
        polarityEvent(column * 8 + x, row * 8 + y, true);
    }

    void offEvent(const int column, const int row, const int x, const int y) override {
        polarityEvent(column * 8 + x, row * 8 + y, false);
    }

    void differenceEvent(const int column, const int row, const int x, const int y, const int8_t value) override {
        const int px = column * 8 + x;
        const int py = row * 8 + y;
        setFramePixel(px, py, static_cast<uint8_t>(value));
        if (uint8_t *p = reconstructionPixel(px, py)) {
            *p = clamp(*p + value);
        }
    }

    void waveletCoeff(const int column, const int row, const int x, const int y, const int8_t value) override {
        coefficient(column, row, x, y, value);
    }

    void waveletMotionCoeff(const int column, const int row, const int x, const int y, const int8_t value) override {
        coefficient(column, row, x, y, value);
    }

    void motionVector(const int column, const int row, const int8_t dx, const int8_t dy) override {
        if (frameOutputActive_ && data_.motion && inside(column, row, BLOCK_COLUMNS, BLOCK_ROWS)) {
            data_.motion->image.at<cv::Vec<int8_t, 2>>(row, column) = cv::Vec<int8_t, 2>(dx, dy);
        }
        if (reconstructionActive_) {
            macroblockMotion_ = {dx, dy};
        }
    }

    void intensityEvent(const int column, const int row, const int x, const int y, const uint8_t value) override {
        replacePixel(column * 8 + x, row * 8 + y, value);
    }

    void rawPixel(const int column, const int row, const int x, const int y, const uint8_t value) override {
        replacePixel(column * 8 + x, row * 8 + y, value);
    }

    // Readings of the camera's other channels (IMU, power monitor) join the interval being filled, stamped with the
    // time of the newest frame header. USB thread only, like the decoder's calls.
    [[nodiscard]] int64_t currentHostTimestamp() const noexcept { return currentTimestamp; }
    void addImu(const IMU &sample) { currentData.imu.push_back(sample); }
    void addPowerMeasurement(PowerMeasurement measurement) {
        currentData.powerMeasurements.push_back(std::move(measurement));
    }

    // The reconstruction reference: the last reconstructed image of every region.
    [[nodiscard]] const cv::Mat &referenceImage() const noexcept { return referenceImage_; }

private:
    static bool inside(const int x, const int y, const int width, const int height) noexcept {
        return x >= 0 && y >= 0 && x < width && y < height;
    }

    static uint8_t clamp(const int value) noexcept { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

    static cv::Rect regionRect(const orlith_decoder::Roi &roi) {
        return cv::Rect(roi.startCol * 8, roi.startRow * 8, (roi.endCol - roi.startCol) * 8 + 8,
                        (roi.endRow - roi.startRow) * 8 + 8) &
               cv::Rect(0, 0, WIDTH, HEIGHT);
    }

    void setFramePixel(const int x, const int y, const uint8_t value) {
        if (frameOutputActive_ && !data_.frame.image.empty() && inside(x, y, WIDTH, HEIGHT)) {
            data_.frame.image.ptr<uint8_t>(y)[x] = value;
        }
    }

    uint8_t *reconstructionPixel(const int x, const int y) {
        if (!reconstructionActive_ || reconstruction_.image.empty() ||
            !inside(column_, row_, BLOCK_COLUMNS, BLOCK_ROWS) || !inside(x, y, WIDTH, HEIGHT)) {
            return nullptr;
        }
        return reconstruction_.image.ptr<uint8_t>(y) + x;
    }

    void polarityEvent(const int x, const int y, const bool on) {
        if (frameOutputActive_ && inside(x, y, WIDTH, HEIGHT)) {
            setFramePixel(x, y, static_cast<uint8_t>(on ? 1 : -1));
            currentData.events.push_back(
                Event{currentTimestamp, static_cast<int16_t>(x), static_cast<int16_t>(y), on || offPolarity_});
        }
        if (uint8_t *p = reconstructionPixel(x, y)) {
            const int step = eventThresholdLut[*p].load(std::memory_order_relaxed) + 1;
            *p = clamp(on ? *p + step : *p - step);
        }
    }

    void replacePixel(const int x, const int y, const uint8_t value) {
        setFramePixel(x, y, value);
        if (uint8_t *p = reconstructionPixel(x, y)) {
            *p = value;
        }
    }

    void coefficient(const int column, const int row, const int x, const int y, const int8_t value) {
        setFramePixel(column * 8 + x, row * 8 + y, static_cast<uint8_t>(value));
        if (reconstructionActive_ && x >= 0 && x < 8 && y >= 0 && y < 8) {
            coefficients_[static_cast<size_t>(y)][static_cast<size_t>(x)] = value;
        }
    }

    int64_t lastTimestamp32_ = -1;
    int64_t timestampOverflows_ = 0;
    bool frameOutputActive_ = true;
    bool offPolarity_ = false;
    OrlithData data_;
    bool reconstructionActive_ = true;
    orlith_decoder::PeMode currentMode_ = orlith_decoder::PeMode::IDLE;
    orlith_decoder::Roi currentRoi_;
    int column_ = 0;
    int row_ = 0;
    std::array<int, 2> macroblockMotion_{0, 0};
    orlith_decoder::CoefficientBlock coefficients_{};
    cv::Mat referenceImage_;
    Frame reconstruction_;
};

} // namespace ek::io::camera::parser::Orlith
