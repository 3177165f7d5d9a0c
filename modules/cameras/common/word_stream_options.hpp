#pragma once

// What the TARIN and Pelgrin modules, whose cameras share one logic (ek::io::camera::WordStreamDevice), declare and
// apply alike: the `triggers/` group of the signal detector and generator (SPI module 4), and the early-packet delay
// of the `system/` group.

#include "cameras/common/group_snapshot.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/runtime_config.hpp"

#include <chrono>
#include <cstdint>

namespace ek_runtime {

// The generator's times range up to what the camera's logic counts.
template <typename Device>
void addTriggerOptions(ek::RuntimeConfig &config) {
    using ek::ConfigOption;
    constexpr auto generatorTime = static_cast<int32_t>(Device::MAX_CYCLE_TIME);
    config.add("triggers/detectorRun", ConfigOption::boolOption("Enable signal detector.", false));
    config.add("triggers/detectorRisingEdges",
               ConfigOption::boolOption("Emit trigger event if a rising edge is detected.", false));
    config.add("triggers/detectorFallingEdges",
               ConfigOption::boolOption("Emit trigger event if a falling edge is detected.", false));
    config.add("triggers/generatorRun", ConfigOption::boolOption("Enable signal generator (PWM-like).", false));
    config.add("triggers/generatorHighTime",
               ConfigOption::intOption("PWM output high time (in µs).", 500, 1, generatorTime));
    config.add("triggers/generatorLowTime",
               ConfigOption::intOption("PWM output low time (in µs).", 500, 1, generatorTime));
    config.add("triggers/generatorInjectTriggerOnRisingEdge",
               ConfigOption::boolOption("Emit a trigger event when a rising edge is generated.", false));
    config.add("triggers/generatorInjectTriggerOnFallingEdge",
               ConfigOption::boolOption("Emit a trigger event when a falling edge is generated.", false));
    config.setPriorityOptions({"triggers/"});
}

// The detector's switches and the generator's run, its times and its trigger injection, in this order.
template <typename Device>
void applyTriggers(Device &device, const GroupSnapshot &values) {
    using ek::Config::BOOL;
    using ek::Config::INT;
    const auto write = [&device, &values](const uint16_t parameter, const char *key) {
        device.spiConfigSend(4, parameter, values.get<BOOL>(key) ? 1U : 0U);
    };
    write(0, "detectorRun");
    write(1, "detectorRisingEdges");
    write(2, "detectorFallingEdges");
    write(11, "generatorRun");
    device.setGeneratorHighTime(std::chrono::microseconds(values.get<INT>("generatorHighTime")));
    device.setGeneratorLowTime(std::chrono::microseconds(values.get<INT>("generatorLowTime")));
    write(15, "generatorInjectTriggerOnRisingEdge");
    write(16, "generatorInjectTriggerOnFallingEdge");
}

inline void addEarlyPacketDelayOption(ek::RuntimeConfig &config) {
    config.add("system/usbEarlyPacketDelay",
               ek::ConfigOption::intOption("Send early USB packets if this timeout is reached.", 1000, 125, 1000000));
}

template <typename Device>
void applyEarlyPacketDelay(Device &device, const GroupSnapshot &values) {
    device.setUSBEarlyPacketDelay(std::chrono::microseconds(values.get<ek::Config::INT>("usbEarlyPacketDelay")));
}

} // namespace ek_runtime
