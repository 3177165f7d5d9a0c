#pragma once

// The device-discovery hook of a camera module library: ek-runtime calls the library's `ekModuleGetHooks` when it
// updates its device list, and for hook 0 the hook writes one node per attached camera of the library's family under
// "/system/_devices/" ("<prefix><bus>-<address>/"), which the runtime then copies into "/system/devices/". Nodes of
// cameras that went away are left alone: the runtime builds its list anew from the temporary node each time. Errors
// (the camera listing's, as its one-line summary, the tree's) leave the hook; the runtime logs them with the library's
// name.
//
//     EK_CAMERA_DISCOVERY_HOOK(ek::io::camera::TARIN, "tarin_", "ek_tarin")
//
// in one source file of the module library exports the hook; the device class provides the family's
// `static std::vector<DeviceDescriptor> findDevices(std::string_view serial, loggerCallbackType logger)`, whose
// descriptors carry serial numbers already made safe by the USB layer (at most 8 printable characters).

#include "cameras/common/failure_text.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/module.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ek_runtime {

// A text given as a template argument (the node-name prefix, the module name).
template <size_t N>
struct HookText {
    // Implicit: the argument is written as a plain literal.
    constexpr HookText(const char (&text)[N]) { std::copy_n(text, N, value); }

    constexpr std::string_view view() const { return {value, N - 1}; }

    char value[N]{};
};

// Writes the device node of every camera the device class lists (in its order) for hook 0; any other hook does
// nothing. The result is always null.
template <typename Device, HookText NodePrefix, HookText ModuleName>
void *discoverDevices(const enum ekModuleHooks hook) {
    using namespace ek::Config;

    if (hook != EK_HOOK_DEVICE_DISCOVERY) {
        return nullptr;
    }

    // The runtime logs what leaves the hook: a camera-layer error as its summary, without its stack trace.
    const auto cameras = [] {
        try {
            return Device::findDevices("", nullptr);
        } catch (const std::exception &error) {
            throw std::runtime_error(failureText(error));
        }
    }();
    const Node devices = GLOBAL.getNode("/system/_devices/");
    constexpr auto flags = READ_ONLY | NO_EXPORT;
    for (const auto &camera : cameras) {
        const Node device = devices.getRelativeNode(
            fmt::format("{}{:d}-{:d}/", NodePrefix.view(), camera.busNumber, camera.deviceAddress));
        device.create<STRING>("OpenWithModule", std::string(ModuleName.view()), {1, 32}, flags,
                              "Open device with specified module.");
        device.create<INT>("USBBusNumber", camera.busNumber, {0, 255}, flags, "USB bus number.");
        device.create<INT>("USBDeviceAddress", camera.deviceAddress, {0, 255}, flags, "USB device address.");
        device.create<STRING>("SerialNumber", camera.serialNumber, {0, 8}, flags, "USB device serial number.");
        device.create<INT>("FirmwareVersion", camera.firmwareVersion, {0, 32767}, flags, "Version of device firmware.");
    }
    return nullptr;
}

} // namespace ek_runtime

// Exports the library's hook by its plain name, as EK_REGISTER_MODULE_CLASS exports its module entry; one per library.
#define EK_CAMERA_DISCOVERY_HOOK(DEVICE_CLASS, NODE_PREFIX, MODULE_NAME)                                               \
    extern "C" __attribute__((visibility("default"))) void *ekModuleGetHooks(enum ekModuleHooks hook) {                \
        return ::ek_runtime::discoverDevices<DEVICE_CLASS, NODE_PREFIX, MODULE_NAME>(hook);                            \
    }
