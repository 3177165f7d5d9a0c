#pragma once

// The `imu/` group of the camera modules with a six-axis IMU: the three parts' switches (every such camera), and the
// data rates, filters and ranges of the cameras whose IMU offers all of them (Pelgrin, Pelgrin M, Orlith), sent as
// SPI writes to the IMU's module 3. What a text means as a register code differs between the cameras' IMU chips.

#include "cameras/common/group_snapshot.hpp"
#include "cameras/common/option_groups.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/runtime_config.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ek_runtime {

inline const std::vector<std::string> ACCEL_RATE_CHOICES{"12.5 Hz", "25 Hz",  "50 Hz",  "100 Hz",
                                                         "200 Hz",  "400 Hz", "800 Hz", "1600 Hz"};
inline const std::vector<std::string> IMU_FILTER_CHOICES{"Normal", "OSR2", "OSR4"};
inline const std::vector<std::string> ACCEL_RANGE_CHOICES{"±2G", "±4G", "±8G", "±16G"};
inline const std::vector<std::string> GYRO_RATE_CHOICES{"25 Hz",  "50 Hz",  "100 Hz",  "200 Hz",
                                                        "400 Hz", "800 Hz", "1600 Hz", "3200 Hz"};
inline const std::vector<std::string> GYRO_RANGE_CHOICES{"±125°/s", "±250°/s", "±500°/s", "±1000°/s", "±2000°/s"};

// The register codes of the list options, in the order of their choices.
struct ImuCodes {
    std::array<uint64_t, 8> accelRate;
    std::array<uint64_t, 3> filter;
    std::array<uint64_t, 4> accelRange;
    std::array<uint64_t, 8> gyroRate;
    // Counting down as the range grows.
    std::array<uint64_t, 5> gyroRange;
};

// The Pelgrin's IMU: the choices' positions.
inline constexpr ImuCodes POSITION_IMU_CODES{
    {0, 1, 2, 3, 4, 5, 6, 7}, {2, 1, 0}, {0, 1, 2, 3}, {0, 1, 2, 3, 4, 5, 6, 7}, {4, 3, 2, 1, 0}};
// The Pelgrin M's and the Orlith's IMU.
inline constexpr ImuCodes BOSCH_IMU_CODES{
    {5, 6, 7, 8, 9, 10, 11, 12}, {2, 1, 0}, {3, 5, 8, 12}, {6, 7, 8, 9, 10, 11, 12, 13}, {4, 3, 2, 1, 0}};

// A list option of an IMU: a text outside its choices stands for its last choice, as the cameras take it.
inline ek::ConfigOption imuListOption(const std::string &description, const std::string &defaultChoice,
                                      const std::vector<std::string> &choices) {
    ek::ConfigOption option = ek::ConfigOption::listOption(description, defaultChoice, choices);
    option.setFallbackChoice(choices.back());
    return option;
}

// `imu/runAccelerometer`, `imu/runGyroscope` and `imu/runTemperature`, the first two before the others in a user
// interface.
inline void addImuSwitchOptions(ek::RuntimeConfig &config) {
    using ek::ConfigOption;
    config.add("imu/runAccelerometer", ConfigOption::boolOption("Enable accelerometer.", true));
    config.add("imu/runGyroscope", ConfigOption::boolOption("Enable gyroscope.", true));
    config.add("imu/runTemperature", ConfigOption::boolOption("Enable temperature sensor.", true));
    config.setPriorityOptions({"imu/runAccelerometer", "imu/runGyroscope"});
}

// The whole group: the switches, data rates, filters and ranges.
inline void addImuOptions(ek::RuntimeConfig &config) {
    using ek::ConfigOption;
    addImuSwitchOptions(config);
    config.add("imu/accelDataRate",
               imuListOption("Accelerometer bandwidth configuration.", "800 Hz", ACCEL_RATE_CHOICES));
    config.add("imu/accelFilter", imuListOption("Accelerometer filter configuration.", "Normal", IMU_FILTER_CHOICES));
    config.add("imu/accelRange", imuListOption("Accelerometer range configuration.", "±4G", ACCEL_RANGE_CHOICES));
    config.add("imu/gyroDataRate", imuListOption("Gyroscope bandwidth configuration.", "800 Hz", GYRO_RATE_CHOICES));
    config.add("imu/gyroFilter", imuListOption("Gyroscope filter configuration.", "Normal", IMU_FILTER_CHOICES));
    config.add("imu/gyroRange", imuListOption("Gyroscope range configuration.", "±500°/s", GYRO_RANGE_CHOICES));
}

// Sends the whole group as written by `addImuOptions` into the module's `config`: parameters 5 to 10 (rates, filters,
// ranges), then the switches 2 to 4.
template <typename Device>
void applyImu(Device &device, const GroupSnapshot &values, const ImuCodes &codes, const ek::RuntimeConfig &config) {
    using ek::Config::BOOL;
    const auto write = [&device](const uint16_t parameter, const uint64_t value) {
        device.spiConfigSend(3, parameter, static_cast<uint32_t>(value));
    };
    const auto code = [&config, &values](const auto &choiceCodes, const std::string &key) {
        return choiceCodes.at(config.choiceIndex("imu/" + key, values.get<ek::Config::STRING>(key)));
    };
    write(5, code(codes.accelRate, "accelDataRate"));
    write(6, code(codes.filter, "accelFilter"));
    write(7, code(codes.accelRange, "accelRange"));
    write(8, code(codes.gyroRate, "gyroDataRate"));
    write(9, code(codes.filter, "gyroFilter"));
    write(10, code(codes.gyroRange, "gyroRange"));
    write(2, values.get<BOOL>("runAccelerometer") ? 1 : 0);
    write(3, values.get<BOOL>("runGyroscope") ? 1 : 0);
    write(4, values.get<BOOL>("runTemperature") ? 1 : 0);
}

} // namespace ek_runtime
