#pragma once

// The camera models of the maker's families, as compatibility predicates name them, with the text under which a model
// is printed in messages (a value outside the table prints as empty text).

#include "ek-processing/io/camera/enumeration_text.hpp"

#include <fmt/ostream.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace ek::io::camera {

enum class CameraModel : uint8_t {
    QUARL = 0,
    TARIN = 1,
    PELGRIN = 2,
    PELGRIN_M = 3,
    PELGRIN_S = 4,
    TARIN_GEN2 = 5,
    PELGRIN_GEN2 = 6,
    ORLITH = 7,
};

inline std::string_view cameraModelName(const CameraModel model) noexcept {
    static constexpr std::array<std::string_view, 8> NAMES{"QUARL",     "TARIN",      "PELGRIN",      "PELGRIN_M",
                                                           "PELGRIN_S", "TARIN_GEN2", "PELGRIN_GEN2", "ORLITH"};
    return enumerationText(model, NAMES);
}

inline std::ostream &operator<<(std::ostream &out, const CameraModel model) {
    return out << cameraModelName(model);
}

} // namespace ek::io::camera

template <>
struct fmt::formatter<ek::io::camera::CameraModel> : fmt::ostream_formatter {};
