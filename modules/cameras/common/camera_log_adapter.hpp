#pragma once

// The log callback a camera module hands to its device: each line of the device, its parser and libusb reaches the
// module log as "device name: text", at the module level of its USB level, under the module's name and `logLevel`
// whichever thread logs it (the USB thread logs outside the module's calls). And the other way round, the module's
// `logLevel` as the level the device's USB layer filters by.

#include "ek-processing/io/camera/usb_device.hpp"

#include "ek-sdk/log.hpp"
#include "ek-sdk/logger.hpp"

#include <fmt/format.h>

#include <string_view>

namespace ek_runtime {

// "ERROR", "EMERGENCY", "ALERT" and "CRITICAL" 1, "WARNING" 2, "DEBUG" 4, any other text 3 (names compared exactly).
inline ek::io::camera::USBDevice::LogLevel cameraUsbLevel(const std::string_view level) noexcept {
    using UsbLevel = ek::io::camera::USBDevice::LogLevel;
    if (level == "ERROR" || level == "EMERGENCY" || level == "ALERT" || level == "CRITICAL") {
        return UsbLevel::ERROR;
    }
    if (level == "WARNING") {
        return UsbLevel::WARNING;
    }
    return level == "DEBUG" ? UsbLevel::DEBUG : UsbLevel::INFO;
}

inline ek::logLevel cameraLogLevel(const ek::io::camera::USBDevice::LogLevel level) noexcept {
    using UsbLevel = ek::io::camera::USBDevice::LogLevel;
    switch (level) {
    case UsbLevel::ERROR:
        return ek::logLevel::ERROR;
    case UsbLevel::WARNING:
        return ek::logLevel::WARNING;
    case UsbLevel::INFO:
        return ek::logLevel::INFO;
    default:
        return ek::logLevel::DEBUG;
    }
}

inline void cameraLogAdapter(const ek::SharedLog &log, const ek::io::camera::USBDevice::LogLevel level,
                             const std::string_view source, const std::string_view message) {
    log.write(cameraLogLevel(level), fmt::format("{}: {}", source, message));
}

// The device's logger callback over a module's shared log (a copy: it stays valid on the USB thread).
inline ek::io::camera::USBDevice::loggerCallbackType cameraLogAdapter(const ek::SharedLog &log) {
    return [log](const ek::io::camera::USBDevice::LogLevel level, const std::string_view source,
                 const std::string_view message) { cameraLogAdapter(log, level, source, message); };
}

} // namespace ek_runtime
