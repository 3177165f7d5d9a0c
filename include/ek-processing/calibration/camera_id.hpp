#pragma once

// The name under which a camera's entry stands in a calibration file, made from the camera's origin description
// (the `source` of its stream). The calibration module names entries with it and the modules that read calibration
// files find them with it, so both sides must agree byte for byte.

#include <string>
#include <string_view>

namespace ek::calibration {

// Every byte other than an ASCII letter, digit, '-' or '_' becomes '_' (a multi-byte character becomes as many), and
// '_' goes in front of a leading '-' or digit, so that the name is a valid key of the file. Empty stays empty.
inline std::string cameraID(std::string_view originDescription) {
    std::string id;
    id.reserve(originDescription.size() + 1);
    for (const char c : originDescription) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        id.push_back(allowed ? c : '_');
    }
    if (!id.empty() && (id.front() == '-' || (id.front() >= '0' && id.front() <= '9'))) {
        id.insert(id.begin(), '_');
    }
    return id;
}

} // namespace ek::calibration
