#pragma once

// The option lists the Pelgrin and Pelgrin M modules offer alike: flattening, sub-sampling and readout speed of the
// events, and the whole IMU group (what the texts mean as register codes differs between the two cameras); and the
// options both declare alike: global reset and hold, and the contrast thresholds.

#include "ek-sdk/runtime_config.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ek_runtime::pelgrin_family {

inline const std::vector<std::string> FLATTEN_CHOICES{"none", "all ON", "ON only", "OFF only"};
inline const std::vector<std::string> SUBSAMPLE_CHOICES{"none", "1/2", "1/4", "1/8"};
// In the order of `ek::io::camera::Pelgrin::ReadoutFPS`.
inline const std::vector<std::string> READOUT_CHOICES{
    "100 (constant)",        "200 (constant)",        "500 (constant)",         "1000 (constant)",
    "2000 (constant lossy)", "5000 (constant lossy)", "10000 (constant lossy)", "2000 (variable)",
    "5000 (variable)",       "10000 (variable)",      "15000 (variable)"};
inline const std::vector<std::string> ACCEL_RATE_CHOICES{"12.5 Hz", "25 Hz",  "50 Hz",  "100 Hz",
                                                         "200 Hz",  "400 Hz", "800 Hz", "1600 Hz"};
inline const std::vector<std::string> FILTER_CHOICES{"Normal", "OSR2", "OSR4"};
inline const std::vector<std::string> ACCEL_RANGE_CHOICES{"±2G", "±4G", "±8G", "±16G"};
inline const std::vector<std::string> GYRO_RATE_CHOICES{"25 Hz",  "50 Hz",  "100 Hz",  "200 Hz",
                                                        "400 Hz", "800 Hz", "1600 Hz", "3200 Hz"};
inline const std::vector<std::string> GYRO_RANGE_CHOICES{"±125°/s", "±250°/s", "±500°/s", "±1000°/s", "±2000°/s"};

inline ek::ConfigOption readoutOption() {
    return ek::ConfigOption::listOption("Maximum number of event-frames per second (readout speed).", "5000 (variable)",
                                        READOUT_CHOICES);
}

// The IMU group: the three parts' switches, data rates, filters and ranges.
inline void addImuOptions(ek::RuntimeConfig &config) {
    using ek::ConfigOption;
    config.add("imu/runAccelerometer", ConfigOption::boolOption("Enable accelerometer.", true));
    config.add("imu/runGyroscope", ConfigOption::boolOption("Enable gyroscope.", true));
    config.add("imu/runTemperature", ConfigOption::boolOption("Enable temperature sensor.", true));
    config.add("imu/accelDataRate",
               ConfigOption::listOption("Accelerometer bandwidth configuration.", "800 Hz", ACCEL_RATE_CHOICES));
    config.add("imu/accelFilter",
               ConfigOption::listOption("Accelerometer filter configuration.", "Normal", FILTER_CHOICES));
    config.add("imu/accelRange",
               ConfigOption::listOption("Accelerometer range configuration.", "±4G", ACCEL_RANGE_CHOICES));
    config.add("imu/gyroDataRate",
               ConfigOption::listOption("Gyroscope bandwidth configuration.", "800 Hz", GYRO_RATE_CHOICES));
    config.add("imu/gyroFilter", ConfigOption::listOption("Gyroscope filter configuration.", "Normal", FILTER_CHOICES));
    config.add("imu/gyroRange",
               ConfigOption::listOption("Gyroscope range configuration.", "±500°/s", GYRO_RANGE_CHOICES));
    config.setPriorityOptions({"imu/runAccelerometer", "imu/runGyroscope"});
}

inline void addGlobalResetHoldOptions(ek::RuntimeConfig &config) {
    using ek::ConfigOption;
    config.add("events/globalReset", ConfigOption::boolOption("Enable global reset.", false));
    config.add("events/globalHold", ConfigOption::boolOption("Enable global hold.", true));
}

inline void addContrastThresholdOptions(ek::RuntimeConfig &config, const int32_t on, const int32_t off,
                                        const int32_t maximum) {
    using ek::ConfigOption;
    config.add("events/contrastThresholdOn", ConfigOption::intOption("Positive event threshold.", on, 0, maximum));
    config.add("events/contrastThresholdOff", ConfigOption::intOption("Negative event threshold.", off, 0, maximum));
}

} // namespace ek_runtime::pelgrin_family
