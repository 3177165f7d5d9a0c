#pragma once

// Decoder of the TARIN cameras' USB stream: 16-bit little-endian words carrying timestamps and their wraps, polarity
// events addressed by row and column, frame readout samples (global or rolling shutter, a region of interest, a
// reset and a signal read per column), exposure bits, IMU bytes and special events (timestamp reset, trigger inputs,
// signal generator edges, frame and exposure markers). Elements go into the parser base's current batch.
//
// Runs on the device's USB thread; the settings below marked atomic are written by the device from other threads
// and read when used. The stream comes from outside: every address and size is checked before it indexes anything.

#include "ek-processing/data/frame.hpp"
#include "ek-processing/io/camera/enumeration_text.hpp"
#include "ek-processing/io/camera/imu_model.hpp"
#include "ek-processing/io/camera/parsers/word_stream.hpp"
#include "ek-processing/io/camera/pixel_arrangement.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <ostream>
#include <span>
#include <string_view>

namespace ek::io::camera::parser::TARIN {

// The chip a camera carries; it selects the sample scaling and the CTARIN readout.
enum class SensorModel : int32_t {
    TARIN240A = 0,
    TARIN240B = 1,
    TARIN240C = 2,
    TARIN346 = 5,
    TARIN640 = 6,
    CTARIN = 7,
};

inline std::string_view sensorModelName(const SensorModel model) noexcept {
    static constexpr std::array<std::string_view, 8> NAMES{"TARIN240A", "TARIN240B", "TARIN240C", "",
                                                           "",          "TARIN346",  "TARIN640",  "CTARIN"};
    return enumerationText(model, NAMES);
}

inline std::ostream &operator<<(std::ostream &out, const SensorModel model) {
    return out << sensorModelName(model);
}

// What the device reads from the camera at opening.
struct CameraProperties {
    SensorModel sensorModel = SensorModel::TARIN346;
    // Event pixel array as the camera reports it, before any exchange of axes.
    int32_t eventWidth = 0;
    int32_t eventHeight = 0;
    bool eventInvertXY = false;
    // Frame size as the camera reports it; the parser exchanges it when the frame axes are exchanged.
    int32_t frameWidth = 0;
    int32_t frameHeight = 0;
    bool frameInvertXY = false;
    bool frameFlipX = false;
    bool frameFlipY = false;
    PixelArrangement framePattern = PixelArrangement::MONO;
    imu::ImuModel imuModel = imu::ImuModel::NONE;
    bool imuFlipX = false;
    bool imuFlipY = false;
    bool imuFlipZ = false;
};

class Parser : public WordStreamParser {
public:
    // Frame colour modes.
    static constexpr int32_t COLOR_DEFAULT = 0;
    static constexpr int32_t COLOR_GRAYSCALE = 1;
    static constexpr int32_t COLOR_ORIGINAL = 2;
    static constexpr int32_t COLOR_SPLIT_ORIGINAL = 3;

    explicit Parser(const CameraProperties &properties)
        : WordStreamParser(properties.eventWidth, properties.eventHeight, imuFormat(properties)),
          frameColorPattern(properties.framePattern), sensorModel_(properties.sensorModel),
          eventInvertXY_(properties.eventInvertXY),
          frameWidth_(dimension(properties.frameInvertXY ? properties.frameHeight : properties.frameWidth)),
          frameHeight_(dimension(properties.frameInvertXY ? properties.frameWidth : properties.frameHeight)),
          frameCameraFlipX_(properties.frameFlipX), frameCameraFlipY_(properties.frameFlipY),
          frameInvertXY_(properties.frameInvertXY) {}

    void parseData(const std::span<const uint8_t> data, bool /*flag*/) override {
        forEachWord(data, [this](const uint8_t code, const uint16_t value) {
            switch (code) {
            case 0:
                specialEvent(value);
                break;
            case 1:
                currentRow_ = eventFlipY.load(std::memory_order_relaxed) ? eventHeight_ - 1 - value : value;
                break;
            case 2:
            case 3:
                columnEvent(value, code == 3);
                break;
            case 4:
                frameSample(value);
                break;
            case 5:
                misc8(static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF));
                break;
            default:
                exposureBits(value);
                break;
            }
        });
    }

    [[nodiscard]] SensorModel sensorModel() const noexcept { return sensorModel_; }

    // Makes the cell's missing colour sample of the CTARIN from its neighbour in each complete 2 × 2 cell.
    static void frameFixCTarin(Frame &frame, const PixelArrangement pattern) {
        if (pattern == PixelArrangement::MONO || frame.image.empty()) {
            return;
        }
        const uint8_t key = pixelColorKey(pattern, frame.positionX, frame.positionY);
        cv::Mat &image = frame.image;
        for (int i = 0; i + 1 < image.rows; i += 2) {
            uint8_t *top = image.ptr<uint8_t>(i);
            uint8_t *bottom = image.ptr<uint8_t>(i + 1);
            for (int c = 0; c + 1 < image.cols; c += 2) {
                switch (key) {
                case 1:
                    bottom[c] = top[c + 1];
                    break;
                case 2:
                    bottom[c + 1] = top[c];
                    break;
                case 3:
                    top[c + 1] = bottom[c];
                    break;
                case 4:
                    top[c] = bottom[c + 1];
                    break;
                default:
                    return;
                }
            }
        }
    }

    // Gathers each colour of the 2 × 2 pattern into a quadrant: even rows and columns top left, even rows and odd
    // columns top right, odd rows and even columns bottom left, odd rows and columns bottom right. With an odd size
    // the top and left halves take the extra row and column.
    static void frameSplitIntoQuadrants(Frame &frame) {
        const cv::Mat source = frame.image.clone();
        cv::Mat &target = frame.image;
        const int topRows = (source.rows + 1) / 2;
        const int leftColumns = (source.cols + 1) / 2;
        const size_t pixelBytes = source.elemSize();
        for (int row = 0; row < source.rows; ++row) {
            const uint8_t *from = source.ptr<uint8_t>(row);
            uint8_t *to = target.ptr<uint8_t>(((row & 1) == 0) ? row / 2 : topRows + (row / 2));
            for (int column = 0; column < source.cols; ++column) {
                const int targetColumn = ((column & 1) == 0) ? column / 2 : leftColumns + (column / 2);
                std::copy_n(from + (static_cast<size_t>(column) * pixelBytes), pixelBytes,
                            to + (static_cast<size_t>(targetColumn) * pixelBytes));
            }
        }
    }

    // OpenCV's conversion of a frame whose first pixel has Bayer key 1 to 4: edge-aware demosaicing to BGR in the
    // default mode, Bayer to grey in the grayscale mode; 0 for no conversion.
    static int colorConversionCode(const int32_t colorMode, const uint8_t key) noexcept {
        if (key < 1 || key > 4) {
            return 0;
        }
        static constexpr std::array<int, 4> COLOR{cv::COLOR_BayerBG2BGR_EA, cv::COLOR_BayerGB2BGR_EA,
                                                  cv::COLOR_BayerRG2BGR_EA, cv::COLOR_BayerGR2BGR_EA};
        static constexpr std::array<int, 4> GRAY{cv::COLOR_BayerBG2GRAY, cv::COLOR_BayerGB2GRAY, cv::COLOR_BayerRG2GRAY,
                                                 cv::COLOR_BayerGR2GRAY};
        return (colorMode == COLOR_GRAYSCALE ? GRAY : COLOR)[key - 1U];
    }

    // Settings the device writes while the parser runs.
    std::atomic<bool> eventFlipX{false};
    std::atomic<bool> eventFlipY{false};
    // Every event reported ON.
    std::atomic<bool> flatten{false};
    std::atomic<PixelArrangement> frameColorPattern;
    std::atomic<int32_t> frameColorMode{COLOR_DEFAULT};
    // The frame flips the module asks for, on top of the camera's own orientation.
    std::atomic<bool> frameFlipX{false};
    std::atomic<bool> frameFlipY{false};

private:
    static ImuFormat imuFormat(const CameraProperties &properties) noexcept {
        ImuFormat format;
        const bool invensense = properties.imuModel == imu::ImuModel::INVENSENSE_6500_9250;
        format.temperatureDivisor = invensense ? 333.87F : 340.0F;
        format.temperatureOffset = invensense ? 21.0F : 35.0F;
        format.flipX = properties.imuFlipX;
        format.flipY = properties.imuFlipY;
        format.flipZ = properties.imuFlipZ;
        return format;
    }

    void specialEvent(const uint16_t code) {
        if (sharedSpecialEvent(code)) {
            return;
        }
        switch (code) {
        case 8:
            logDebug("APS GS Frame Start event received.");
            apsInitFrame();
            break;
        case 9:
            logDebug("APS RS Frame Start event received.");
            apsInitFrame();
            break;
        case 10:
            logDebug("APS Frame End event received.");
            apsFrameEnd();
            break;
        case 11:
            logDebug("APS Reset Column Start event received.");
            columnStart(0);
            break;
        case 12:
            logDebug("APS Signal Column Start event received.");
            columnStart(1);
            break;
        case 13:
            logDebug("APS Column End event received.");
            columnEnd();
            break;
        case 14:
            logDebug("APS Exposure Start event received.");
            exposureStart_ = currentTimestamp;
            trigger(TriggerType::EXPOSURE_START);
            break;
        case 15:
            logDebug("APS Exposure End event received.");
            trigger(TriggerType::EXPOSURE_END);
            break;
        default:
            unhandledSpecialEvent(code);
            break;
        }
    }

    void columnEvent(const uint16_t address, const bool on) {
        const int32_t x = eventFlipX.load(std::memory_order_relaxed) ? eventWidth_ - 1 - address : address;
        const int32_t y = currentRow_;
        if (x < 0 || x >= eventWidth_ || y < 0 || y >= eventHeight_) [[unlikely]] {
            dropEvent(x, y);
            return;
        }
        const bool polarity = on || flatten.load(std::memory_order_relaxed);
        if (eventInvertXY_) {
            addEvent(Event{currentTimestamp, static_cast<int16_t>(y), static_cast<int16_t>(x), polarity});
        } else {
            addEvent(Event{currentTimestamp, static_cast<int16_t>(x), static_cast<int16_t>(y), polarity});
        }
    }

    void misc8(const uint8_t type, const uint8_t value) {
        switch (type) {
        case 0:
            imuDataByte(value);
            break;
        case 1:
            roiHighByte_ = static_cast<uint16_t>(value << 8);
            break;
        case 2:
            regionWord(static_cast<uint16_t>(roiHighByte_ | value));
            break;
        case 3:
            imuScaleConfiguration(static_cast<uint16_t>((type << 8) | value),
                                  65536.0F / static_cast<float>(4U << ((value >> 2) & 3U)),
                                  65536.0F / static_cast<float>(500U << (value & 3U)));
            break;
        default:
            logError("Caught Misc8 event that can't be handled.");
            break;
        }
    }

    void exposureBits(const uint16_t value) {
        if ((value & 0x0C00) != 0) {
            logError("Caught Misc10 event that can't be handled.");
            return;
        }
        exposureValue_ |= static_cast<uint32_t>(value & 0x3FF) << ((10U * exposureWordCount_) % 32U);
        ++exposureWordCount_;
    }

    // ---- Frames ----

    void apsInitFrame() {
        effectiveFlipX_ = frameCameraFlipX_ != frameFlipX.load();
        effectiveFlipY_ = frameCameraFlipY_ != frameFlipY.load();
        framePattern_ = frameColorPattern.load();
        exposureValue_ = 0;
        exposureWordCount_ = 0;
        readType_ = 0;
        roiHighByte_ = 0;
        roiWordIndex_ = 0;
        columnCount_ = {0, 0};
        rowCount_ = {0, 0};
        // The image of a frame exists from its fourth region word on; nothing of an earlier frame is written into.
        image_ = cv::Mat();
        trigger(TriggerType::FRAME_START);
    }

    // A frame's region is its first four region words, checked with the fourth; a later one would move the frame
    // without that check, anywhere a 16-bit word points.
    void regionWord(const uint16_t word) {
        if (roiWordIndex_ >= 4) {
            logError("ROI word {} ignored: a frame's region is its first four words.", roiWordIndex_ + 1);
            if (roiWordIndex_ < std::numeric_limits<uint16_t>::max()) {
                ++roiWordIndex_;
            }
            return;
        }
        switch (roiWordIndex_) {
        case 0:
            roiPositionX_ = word;
            break;
        case 1:
            roiPositionY_ = word;
            break;
        case 2:
            roiSizeX_ = word;
            break;
        default:
            roiSizeY_ = word;
            apsROIUpdateSizes();
            break;
        }
        ++roiWordIndex_;
    }

    void apsROIUpdateSizes() {
        roiSizeX_ = static_cast<uint16_t>(roiSizeX_ + 1 - roiPositionX_);
        roiSizeY_ = static_cast<uint16_t>(roiSizeY_ + 1 - roiPositionY_);
        if (roiSizeX_ == 0 || roiSizeX_ > frameWidth_) {
            logError("ROI X size incorrect - SizeX: {}.", roiSizeX_);
            roiSizeX_ = static_cast<uint16_t>(frameWidth_);
        }
        if (roiSizeY_ == 0 || roiSizeY_ > frameHeight_) {
            logError("ROI Y size incorrect - SizeY: {}.", roiSizeY_);
            roiSizeY_ = static_cast<uint16_t>(frameHeight_);
        }
        if (roiPositionX_ + roiSizeX_ > frameWidth_) {
            logError("ROI X position incorrect - PosX: {}.", roiPositionX_);
            roiPositionX_ = 0;
        }
        if (roiPositionY_ + roiSizeY_ > frameHeight_) {
            logError("ROI Y position incorrect - PosY: {}.", roiPositionY_);
            roiPositionY_ = 0;
        }

        const bool userFlipX = effectiveFlipX_ != frameCameraFlipX_;
        const bool userFlipY = effectiveFlipY_ != frameCameraFlipY_;
        if (!frameInvertXY_) {
            expectedColumns_ = roiSizeX_;
            expectedRows_ = roiSizeY_;
            ctarinStartParity_ = (roiPositionY_ & 1) == 0;
            if (userFlipX) {
                roiPositionX_ = static_cast<uint16_t>(frameWidth_ - roiPositionX_ - roiSizeX_);
            }
            if (userFlipY) {
                roiPositionY_ = static_cast<uint16_t>(frameHeight_ - (roiPositionY_ + roiSizeY_));
            }
        } else {
            expectedColumns_ = roiSizeY_;
            expectedRows_ = roiSizeX_;
            ctarinStartParity_ = (roiPositionX_ & 1) == 0;
            if (userFlipY) {
                roiPositionX_ = static_cast<uint16_t>(frameWidth_ - roiPositionX_ - roiSizeX_);
            }
            if (userFlipX) {
                roiPositionY_ = static_cast<uint16_t>(frameHeight_ - (roiPositionY_ + roiSizeY_));
            }
        }
        if (expectedRows_ == 1) {
            ctarinStartParity_ = false;
        }
        image_ = cv::Mat::zeros(roiSizeY_, roiSizeX_, CV_8UC1);
    }

    void columnStart(const uint8_t readType) {
        readType_ = readType;
        rowCount_[readType] = 0;
        ctarinRow_ = ctarinStartParity_ ? 1 : 0;
        ctarinTurned_ = false;
    }

    void frameSample(const uint16_t sample) {
        const uint8_t read = readType_;
        if (columnCount_[read] >= expectedColumns_ || rowCount_[read] >= expectedRows_) {
            return;
        }
        const bool ctarin = sensorModel_ == SensorModel::CTARIN;
        const int32_t scaled = isTarin240() ? (std::min(2 * sample, 1023) >> 2) : ((sample >> 2) & 0xFF);

        const int32_t column =
            effectiveFlipX_ ? expectedColumns_ - 1 - columnCount_[read] : static_cast<int32_t>(columnCount_[read]);
        const int32_t readRow = ctarin ? ctarinRow_ : rowCount_[read];
        const int32_t row = effectiveFlipY_ ? expectedRows_ - 1 - readRow : readRow;
        const int32_t imageRow = frameInvertXY_ ? column : row;
        const int32_t imageColumn = frameInvertXY_ ? row : column;

        if (imageRow >= 0 && imageRow < image_.rows && imageColumn >= 0 && imageColumn < image_.cols) [[likely]] {
            uint8_t &pixel = image_.at<uint8_t>(imageRow, imageColumn);
            // The CTARIN reads the signal first.
            const bool storingRead = ctarin ? read == 1 : read == 0;
            if (storingRead) {
                pixel = static_cast<uint8_t>(scaled);
            } else {
                const int32_t reset = ctarin ? scaled : pixel;
                const int32_t signal = ctarin ? pixel : scaled;
                pixel =
                    static_cast<uint8_t>((reset <= 95 || signal == 0) ? 255 : (reset >= signal ? reset - signal : 0));
            }
        }

        if (ctarin) {
            moveCtarinRow();
        }
        ++rowCount_[read];
    }

    // Every second row upwards from the start row, then the rows of the other parity downwards.
    void moveCtarinRow() {
        const int32_t rows = expectedRows_;
        const bool oddRows = (rows & 1) != 0;
        const bool turnAtLast = ctarinStartParity_ ? !oddRows : oddRows;
        const int32_t turningRow = turnAtLast ? rows - 1 : rows - 2;
        const int32_t turnTarget = turnAtLast ? rows - 2 : rows - 1;
        if (ctarinRow_ == turningRow) {
            ctarinRow_ = turnTarget;
            ctarinTurned_ = true;
        } else {
            ctarinRow_ += ctarinTurned_ ? -2 : 2;
        }
    }

    void columnEnd() {
        const uint8_t read = readType_;
        if (rowCount_[read] != expectedRows_) {
            logError("APS Column End - {} - {}: wrong row count {} detected, expected {}.", read == 1,
                     columnCount_[read], rowCount_[read], expectedRows_);
        }
        ++columnCount_[read];
    }

    void apsFrameEnd() {
        bool valid = true;
        for (uint8_t read = 0; read < 2; ++read) {
            logDebug("APS Frame End: CountX[{}] is {}.", read, columnCount_[read]);
            if (columnCount_[read] != expectedColumns_) {
                logError("APS Frame End - {}: wrong column count {} detected, expected {}.", read, columnCount_[read],
                         expectedColumns_);
                valid = false;
            }
        }
        if (valid && image_.empty()) {
            logError("APS Frame End: no region of interest received, frame dropped.");
            valid = false;
        }
        trigger(TriggerType::FRAME_END);
        if (valid) {
            Frame frame;
            frame.timestamp = exposureStart_;
            frame.positionX = static_cast<int16_t>(roiPositionX_);
            frame.positionY = static_cast<int16_t>(roiPositionY_);
            frame.image = image_;
            frame.exposure = exposureValue_;
            frame.source = FrameSource::SENSOR;
            if (sensorModel_ == SensorModel::CTARIN) {
                frameFixCTarin(frame, framePattern_);
            }
            convertColors(frame);
            addFrame(std::move(frame));
        }
        image_ = cv::Mat();
        dataCommit();
    }

    void convertColors(Frame &frame) {
        const int32_t mode = frameColorMode.load();
        if (framePattern_ == PixelArrangement::MONO || mode == COLOR_ORIGINAL) {
            return;
        }
        if (mode == COLOR_SPLIT_ORIGINAL) {
            frameSplitIntoQuadrants(frame);
            return;
        }
        const int code = colorConversionCode(mode, pixelColorKey(framePattern_, frame.positionX, frame.positionY));
        if (code == 0) {
            return;
        }
        try {
            cv::Mat converted;
            cv::cvtColor(frame.image, converted, code);
            frame.image = converted;
        } catch (const cv::Exception &exception) {
            // A region too small to demosaic is handed on as it was read. OpenCV's what() names its own source file:
            // the line keeps the failed condition alone.
            logError("APS Frame End: colour conversion of a {}x{} region failed ({}), frame handed on as read.",
                     frame.image.cols, frame.image.rows, exception.err);
        }
    }

    [[nodiscard]] bool isTarin240() const noexcept {
        return sensorModel_ == SensorModel::TARIN240A || sensorModel_ == SensorModel::TARIN240B ||
               sensorModel_ == SensorModel::TARIN240C;
    }

    // Configuration.
    const SensorModel sensorModel_;
    const bool eventInvertXY_;
    const int32_t frameWidth_;
    const int32_t frameHeight_;
    const bool frameCameraFlipX_;
    const bool frameCameraFlipY_;
    const bool frameInvertXY_;

    int32_t currentRow_ = 0;

    // Frame being assembled.
    bool effectiveFlipX_ = false;
    bool effectiveFlipY_ = false;
    PixelArrangement framePattern_ = PixelArrangement::MONO;
    uint8_t readType_ = 0;
    std::array<uint16_t, 2> columnCount_{0, 0};
    std::array<uint16_t, 2> rowCount_{0, 0};
    uint16_t expectedColumns_ = 0;
    uint16_t expectedRows_ = 0;
    int64_t exposureStart_ = 0;
    cv::Mat image_;
    uint16_t roiHighByte_ = 0;
    uint16_t roiWordIndex_ = 0;
    uint16_t roiPositionX_ = 0;
    uint16_t roiPositionY_ = 0;
    uint16_t roiSizeX_ = 0;
    uint16_t roiSizeY_ = 0;
    uint32_t exposureValue_ = 0;
    uint8_t exposureWordCount_ = 0;
    int32_t ctarinRow_ = 0;
    bool ctarinStartParity_ = false;
    bool ctarinTurned_ = false;
};

} // namespace ek::io::camera::parser::TARIN

template <>
struct fmt::formatter<ek::io::camera::parser::TARIN::SensorModel> : fmt::ostream_formatter {};
