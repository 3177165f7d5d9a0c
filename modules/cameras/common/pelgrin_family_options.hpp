#pragma once

// The event options the Pelgrin and Pelgrin M modules offer alike: the lists of sub-sampling and readout speed (what
// a text means as a register code differs between the two cameras), global reset and hold, and the contrast
// thresholds.

#include "ek-sdk/runtime_config.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ek_runtime::pelgrin_family {

inline const std::vector<std::string> SUBSAMPLE_CHOICES{"none", "1/2", "1/4", "1/8"};
// In the order of `ek::io::camera::Pelgrin::ReadoutFPS`.
inline const std::vector<std::string> READOUT_CHOICES{
    "100 (constant)",        "200 (constant)",        "500 (constant)",         "1000 (constant)",
    "2000 (constant lossy)", "5000 (constant lossy)", "10000 (constant lossy)", "2000 (variable)",
    "5000 (variable)",       "10000 (variable)",      "15000 (variable)"};

inline ek::ConfigOption readoutOption() {
    return ek::ConfigOption::listOption("Maximum number of event-frames per second (readout speed).", "5000 (variable)",
                                        READOUT_CHOICES);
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
