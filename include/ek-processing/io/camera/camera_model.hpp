#pragma once

// The camera models of the maker's families, as compatibility predicates name them, with the text under which a model
// is printed in messages (a value outside the table prints as empty text).

#include <fmt/ostream.h>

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
    switch (model) {
    case CameraModel::QUARL:
        return "QUARL";
    case CameraModel::TARIN:
        return "TARIN";
    case CameraModel::PELGRIN:
        return "PELGRIN";
    case CameraModel::PELGRIN_M:
        return "PELGRIN_M";
    case CameraModel::PELGRIN_S:
        return "PELGRIN_S";
    case CameraModel::TARIN_GEN2:
        return "TARIN_GEN2";
    case CameraModel::PELGRIN_GEN2:
        return "PELGRIN_GEN2";
    case CameraModel::ORLITH:
        return "ORLITH";
    }
    return {};
}

inline std::ostream &operator<<(std::ostream &out, const CameraModel model) {
    return out << cameraModelName(model);
}

} // namespace ek::io::camera

template <>
struct fmt::formatter<ek::io::camera::CameraModel> : fmt::ostream_formatter {};
