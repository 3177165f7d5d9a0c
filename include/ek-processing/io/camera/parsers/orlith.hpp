#pragma once

// Parser of the Orlith camera: the sink of the Orlith stream decoder. Per real frame it stamps the frame with host
// time through the parser base, emits polarity events, builds a record of the frame's native image (and motion image)
// and keeps an 8-bit reconstruction of the scene up to date from the previous one, which it emits as a frame.
//
// Runs on the USB thread that drives the decoder; the public settings are atomics that other threads write. The
// decoder has checked every address it reports; images are still only written where frameStart created them.

#include "ek-processing/core/image_pool.hpp"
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
#include <cstddef>
#include <cstring>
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

    // The end of a transfer the decoder went through, as the end of every other parser's buffer: the batch is
    // bounded. Between two frame timestamps lie one frame's events (one per pixel at most), its record and its
    // reconstruction, and the IMU and power readings of a frame period: the bounds' floors hold them.
    void transferDone() noexcept { boundPendingBatch(); }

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

        framePixels_ = nullptr;
        motionPixels_ = nullptr;
        reconstructionPixels_ = nullptr;
        if (frameOutputActive_) {
            data_.mode = mode;
            data_.frameType = frameType;
            const bool isUnsigned = mode == PeMode::RAW || mode == PeMode::INTENSITY_EVENT;
            data_.frame = Frame{currentTimestamp,
                                0,
                                0,
                                zeroedImage(framePool_, HEIGHT, WIDTH, isUnsigned ? CV_8UC1 : CV_8SC1),
                                frameExposure,
                                FRAME_SOURCE};
            framePixels_ = data_.frame.image.data;
            if (mode == PeMode::WAVELET_MOTION) {
                data_.motion = Frame{
                    currentTimestamp, 0, 0, zeroedImage(motionPool_, BLOCK_ROWS, BLOCK_COLUMNS, CV_8SC2), frameExposure,
                    MOTION_SOURCE};
                motionPixels_ = data_.motion->image.data;
            } else {
                data_.motion.reset();
            }
        }
        if (reconstructionActive_) {
            currentMode_ = mode;
            currentRoi_ = roi;
            const cv::Rect region = regionRect(roi);
            // A recycled image still holds an earlier frame: everything that this frame does not set is cleared.
            cv::Mat image = reconstructionPool_.acquire(HEIGHT, WIDTH, CV_8UC1);
            const bool fillsRegion = mode == PeMode::POLARITY_EVENT || mode == PeMode::DIFFERENCE_EVENT ||
                                     mode == PeMode::INTENSITY_EVENT || mode == PeMode::WAVELET ||
                                     mode == PeMode::WAVELET_MOTION;
            if (!fillsRegion || region != cv::Rect(0, 0, WIDTH, HEIGHT)) {
                image.setTo(cv::Scalar(0));
            }
            switch (mode) {
            case PeMode::POLARITY_EVENT:
            case PeMode::DIFFERENCE_EVENT:
            case PeMode::INTENSITY_EVENT:
            case PeMode::WAVELET_MOTION:
                referenceImage_(region).copyTo(image(region));
                break;
            case PeMode::WAVELET:
                image(region).setTo(cv::Scalar(128));
                break;
            default:
                break;
            }
            reconstruction_ = Frame{currentTimestamp, 0, 0, image, frameExposure, RECONSTRUCTION_SOURCE};
            reconstructionPixels_ = reconstruction_.image.data;
        }
    }

    void frameEnd() override {
        if (reconstructionPixels_ != nullptr) {
            const cv::Rect region = regionRect(currentRoi_);
            reconstruction_.image(region).copyTo(referenceImage_(region));
            addFrame(std::move(reconstruction_));
            reconstruction_ = Frame();
        }
        if (framePixels_ != nullptr) {
            addCustom(OrlithData{data_.mode, data_.frameType, std::move(data_.frame), std::move(data_.motion)});
            data_.frame = Frame();
            data_.motion.reset();
        }
        // Nothing the parser handed on may be written again.
        framePixels_ = nullptr;
        motionPixels_ = nullptr;
        reconstructionPixels_ = nullptr;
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
        if (!reconstructionActive_ || reconstructionPixels_ == nullptr ||
            !inside(column_, row_, BLOCK_COLUMNS, BLOCK_ROWS) ||
            (currentMode_ != PeMode::WAVELET && currentMode_ != PeMode::WAVELET_MOTION)) {
            return;
        }
        const bool motion = currentMode_ == PeMode::WAVELET_MOTION;
        // The block is worked on as 64 values in a row, which the compiler turns into vector instructions.
        std::array<int, 64> values{};
        const auto out = orlith_decoder::invHaarTransform(coefficients_, motion ? 0 : 128, motion ? 2 : 1);
        static_assert(sizeof(out) == sizeof(values));
        std::memcpy(values.data(), out.data(), sizeof(values));
        if (motion) {
            // Motion-compensated prediction from the reference; motion pointing past the border predicts from the
            // nearest border pixel, and away from the border no pixel needs that clamp.
            const int dx = macroblockMotion_[0];
            const int dy = macroblockMotion_[1];
            const int left = column_ * 8 - dx;
            const bool clampColumns = left < 0 || left + 7 >= WIDTH;
            std::array<uint8_t, 64> prediction{};
            for (int r = 0; r < 8; ++r) {
                const uint8_t *reference = referenceImage_.ptr<uint8_t>(std::clamp(row_ * 8 + r - dy, 0, HEIGHT - 1));
                uint8_t *predicted = prediction.data() + r * 8;
                if (clampColumns) {
                    for (int c = 0; c < 8; ++c) {
                        predicted[c] = reference[std::clamp(left + c, 0, WIDTH - 1)];
                    }
                } else {
                    std::memcpy(predicted, reference + left, 8);
                }
            }
            for (size_t i = 0; i < values.size(); ++i) {
                values[i] += prediction[i];
            }
        }
        std::array<uint8_t, 64> pixels{};
        for (size_t i = 0; i < values.size(); ++i) {
            pixels[i] = clamp(values[i]);
        }
        for (int r = 0; r < 8; ++r) {
            std::memcpy(reconstructionPixels_ + static_cast<ptrdiff_t>(row_ * 8 + r) * WIDTH + column_ * 8,
                        pixels.data() + r * 8, 8);
        }
    }

    void halfRowDiscarded(const int row, const int firstColumn, const int lastColumn) override {
        if (!reconstructionActive_ || reconstructionPixels_ == nullptr) {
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
        if (motionPixels_ != nullptr && inside(column, row, BLOCK_COLUMNS, BLOCK_ROWS)) {
            auto *element =
                reinterpret_cast<int8_t *>(motionPixels_) + (static_cast<ptrdiff_t>(row) * BLOCK_COLUMNS + column) * 2;
            element[0] = dx;
            element[1] = dy;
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

    // Images handed on are kept while their holders use them and written again once all have let go; a few more
    // than one commit interval's frames, so that a steady stream reuses them.
    static constexpr size_t POOLED_IMAGES = 16;

    static cv::Mat zeroedImage(ImagePool &pool, const int rows, const int cols, const int type) {
        cv::Mat image = pool.acquire(rows, cols, type);
        image.setTo(cv::Scalar::all(0));
        return image;
    }

    static bool insideImage(const int x, const int y) noexcept {
        return static_cast<unsigned>(x) < static_cast<unsigned>(WIDTH) &&
               static_cast<unsigned>(y) < static_cast<unsigned>(HEIGHT);
    }

    static ptrdiff_t pixelIndex(const int x, const int y) noexcept { return static_cast<ptrdiff_t>(y) * WIDTH + x; }

    void setFramePixel(const int x, const int y, const uint8_t value) {
        if (framePixels_ != nullptr && insideImage(x, y)) {
            framePixels_[pixelIndex(x, y)] = value;
        }
    }

    uint8_t *reconstructionPixel(const int x, const int y) {
        if (reconstructionPixels_ == nullptr || !inside(column_, row_, BLOCK_COLUMNS, BLOCK_ROWS) ||
            !insideImage(x, y)) {
            return nullptr;
        }
        return reconstructionPixels_ + pixelIndex(x, y);
    }

    void polarityEvent(const int x, const int y, const bool on) {
        if (!insideImage(x, y)) {
            return;
        }
        if (framePixels_ != nullptr) {
            framePixels_[pixelIndex(x, y)] = static_cast<uint8_t>(on ? 1 : -1);
            addEvent(Event{currentTimestamp, static_cast<int16_t>(x), static_cast<int16_t>(y), on || offPolarity_});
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
    ImagePool framePool_{POOLED_IMAGES};
    ImagePool motionPool_{POOLED_IMAGES};
    ImagePool reconstructionPool_{POOLED_IMAGES};
    // The pixels of the images of the frame in progress; null while there is none or its output is off.
    uint8_t *framePixels_ = nullptr;
    uint8_t *motionPixels_ = nullptr;
    uint8_t *reconstructionPixels_ = nullptr;
};

} // namespace ek::io::camera::parser::Orlith
