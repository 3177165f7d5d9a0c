#pragma once

// The inertial measurement chips a camera may carry, as the camera reports them (one byte), with the text under
// which a chip is printed in messages (a value outside the table prints as empty text).

#include <fmt/ostream.h>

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
    switch (model) {
    case ImuModel::NONE:
        return "None";
    case ImuModel::INVENSENSE_6050_6150:
        return "InvenSense MPU 6050 / 6150";
    case ImuModel::INVENSENSE_6500_9250:
        return "InvenSense MPU 6500 / 9250";
    case ImuModel::BOSCH_BMI_160:
        return "Bosch BMI160";
    case ImuModel::BOSCH_BMI_270:
        return "Bosch BMI270";
    }
    return {};
}

inline std::ostream &operator<<(std::ostream &out, const ImuModel model) {
    return out << imuModelName(model);
}

} // namespace ek::io::camera::imu

template <>
struct fmt::formatter<ek::io::camera::imu::ImuModel> : fmt::ostream_formatter {};
