#pragma once

// A camera input without a camera, for tests of what is built on the camera input base: no streams, nothing to flip,
// crop or flatten, master of its own cable. Tests override what they look at.

#include "ek-processing/io/camera/sync_camera_input_base.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ek::test {

class StandInCameraInput : public io::camera::SyncCameraInputBase {
public:
    std::optional<cv::Size> getEventResolution() const override { return std::nullopt; }
    std::optional<cv::Size> getFrameResolution() const override { return std::nullopt; }
    bool isEventStreamAvailable() const override { return false; }
    bool isFrameStreamAvailable() const override { return false; }
    bool isImuStreamAvailable() const override { return false; }
    bool isTriggerStreamAvailable() const override { return false; }
    std::string getCameraName() const override { return "stand-in"; }
    bool isRunning() const override { return true; }
    bool isRunning(std::string_view) const override { return true; }
    bool isRunningAny() const override { return true; }
    bool getFlipHorizontal() const override { return false; }
    void setFlipHorizontal(bool) override {}
    bool getFlipVertical() const override { return false; }
    void setFlipVertical(bool) override {}
    Flatten getFlatten() const override { return Flatten::NONE; }
    void setFlatten(Flatten) override {}
    cv::Rect getCropArea() const override { return {}; }
    void setCropArea(cv::Rect) override {}
    io::camera::imu::ImuModel getImuModel() const override { return {}; }
    float getPixelPitch() const override { return 0.0F; }
    std::chrono::microseconds getTimeInterval() const override { return std::chrono::microseconds(0); }
    void setTimeInterval(std::chrono::microseconds) override {}
    std::chrono::microseconds getTimestampOffset() const override { return std::chrono::microseconds(0); }
    bool isMaster() const override { return true; }
    void sendTimestampReset() override {}
    void setTimestampOffset(std::chrono::microseconds) override {}
};

} // namespace ek::test
