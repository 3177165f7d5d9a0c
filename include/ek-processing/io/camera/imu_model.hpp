#pragma once

// The inertial measurement chips a camera may carry, as the camera reports them (one byte), with the text under
// which a chip is printed in messages (a value outside the table prints as empty text).

#include "ek-processing/io/camera/enumeration_text.hpp"

#include <fmt/ostream.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace ek::io::camera::imu {

enum class ImuModel : uint8_t {
    NONE = 0,
    INVENSENSE_6050_6150 = 1,
    INVENSENSE_6500_9250 = 2,
    BOSCH_BMI_160 = 3,
    BOSCH_BMI_270 = 4,
};

inline std::string_view imuModelName(const ImuModel model) noexcept {
    static constexpr std::array<std::string_view, 5> NAMES{
        "None", "InvenSense MPU 6050 / 6150", "InvenSense MPU 6500 / 9250", "Bosch BMI160", "Bosch BMI270"};
    return enumerationText(model, NAMES);
}

inline std::ostream &operator<<(std::ostream &out, const ImuModel model) {
    return out << imuModelName(model);
}

} // namespace ek::io::camera::imu

template <>
struct fmt::formatter<ek::io::camera::imu::ImuModel> : fmt::ostream_formatter {};
