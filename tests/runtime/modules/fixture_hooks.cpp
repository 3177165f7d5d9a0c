// The device-discovery hook of the hook module. Per copy, EK_TEST_DEVICES_<stem> lists the
// devices it reports as "name,bus,address,serial,firmware" entries separated by ';'; the value
// "throw" makes the hook throw. Selector 1 (no real hook) returns the number of hook calls,
// so that tests see a non-null result.

#include "fixture_support.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/module.h"

#include <sstream>
#include <stdexcept>
#include <string>

namespace {

int hookCalls = 0;

void reportDevice(const std::string &entry) {
    using namespace ek::Config;

    std::istringstream fields(entry);
    std::string name, bus, address, serial, firmware;
    std::getline(fields, name, ',');
    std::getline(fields, bus, ',');
    std::getline(fields, address, ',');
    std::getline(fields, serial, ',');
    std::getline(fields, firmware, ',');

    const Node device = GLOBAL.getNode("/system/_devices/" + name + "/");
    device.create<STRING>("OpenWithModule", ek::fixture::ownStem(), {1, 32}, READ_ONLY | NO_EXPORT,
                          "Open device with specified module.");
    device.create<INT>("USBBusNumber", std::stoi(bus), {0, 255}, READ_ONLY | NO_EXPORT, "USB bus number.");
    device.create<INT>("USBDeviceAddress", std::stoi(address), {0, 255}, READ_ONLY | NO_EXPORT, "USB device address.");
    device.create<STRING>("SerialNumber", serial, {0, 8}, READ_ONLY | NO_EXPORT, "USB device serial number.");
    device.create<INT>("FirmwareVersion", std::stoi(firmware), {0, 32767}, READ_ONLY | NO_EXPORT,
                       "Version of device firmware.");
}

} // namespace

EK_FIXTURE_EXPORT void *ekModuleGetHooks(enum ekModuleHooks hook) {
    hookCalls++;
    if (hook != EK_HOOK_DEVICE_DISCOVERY) {
        return (static_cast<int>(hook) == 1) ? &hookCalls : nullptr;
    }

    const auto devices = ek::fixture::steering("EK_TEST_DEVICES");
    if (!devices) {
        return nullptr;
    }
    if (*devices == "throw") {
        throw std::runtime_error("device enumeration failed");
    }

    std::istringstream entries(*devices);
    for (std::string entry; std::getline(entries, entry, ';');) {
        if (!entry.empty()) {
            reportDevice(entry);
        }
    }
    return nullptr;
}
