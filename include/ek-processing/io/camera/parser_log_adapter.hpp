#pragma once

// The log callback a device hands to its parser: the parser's debug lines go out at the device's DEBUG level, its
// error lines at ERROR, through the device's own log (so its level filter and logger lock apply).

#include "ek-processing/io/camera/parsers/parser.hpp"
#include "ek-processing/io/camera/usb_device.hpp"

#include <string_view>

namespace ek::io::camera {

// The device must outlive the parser.
inline parser::ParserBase::LogCallback parserLogAdapter(const USBDevice &device) {
    return [&device](const bool debug, const std::string_view text) {
        device.log(debug ? USBDevice::LogLevel::DEBUG : USBDevice::LogLevel::ERROR, text);
    };
}

// Installs the adapter on a parser, with the device's level deciding whether debug lines are formatted at all.
inline void attachParserLog(parser::ParserBase &parser, const USBDevice &device) {
    parser.logCallback = parserLogAdapter(device);
    parser.debugLogEnabled = [&device] { return device.logs(USBDevice::LogLevel::DEBUG); };
}

// Once the data ring has stopped: the counts of the parser's repeated error lines not reported yet. Never throws.
inline void flushParserLog(parser::ParserBase &parser) noexcept {
    try {
        parser.flushRepeatedErrors();
    } catch (...) {
        // Only the summary is lost.
    }
}

} // namespace ek::io::camera
