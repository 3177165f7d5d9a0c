// Locks and their order: docs/locking.md.

#include "devices_discovery.hpp"

#include "button_press.hpp"
#include "modules_discovery.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/mutex.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace {

// Serialises updates of the device list (the nodes it writes have their own locks).
ek::Mutex glAvailableDevicesLock;

std::vector<std::string> namesOnlyIn(const std::vector<std::string> &names, const std::vector<std::string> &other) {
    std::vector<std::string> result;
    std::set_difference(names.begin(), names.end(), other.begin(), other.end(), std::back_inserter(result));
    return result;
}

// Refreshes the device node from the hook's node: new attributes are created, existing ones
// (read-only ones included) take the new value, attributes the hook no longer gives stay.
void copyDevice(const ek::Config::Node &found, const ek::Config::Node &devices, const std::string &name) {
    found.getRelativeNode(name + "/").copyTo(devices.getRelativeNode(name + "/"));
}

void updateFromFound(const ek::Config::Node &devices, const ek::Config::Node &found) {
    ek::ModulesExecuteHook(EK_HOOK_DEVICE_DISCOVERY, {});

    // Both in ascending byte order, as the set operations need.
    const std::vector<std::string> oldNames = devices.getChildNames();
    const std::vector<std::string> newNames = found.getChildNames();

    std::vector<std::string> kept;
    std::set_intersection(oldNames.begin(), oldNames.end(), newNames.begin(), newNames.end(), std::back_inserter(kept));

    for (const std::string &name : namesOnlyIn(oldNames, newNames)) {
        devices.getRelativeNode(name + "/").removeNode();
    }
    for (const std::string &name : namesOnlyIn(newNames, oldNames)) {
        copyDevice(found, devices, name);
    }
    for (const std::string &name : kept) {
        copyDevice(found, devices, name);
    }
}

} // namespace

namespace ek {

void DevicesUpdateList() {
    ek::MutexLock lock(glAvailableDevicesLock);

    const Config::Node devices = Config::GLOBAL.getNode("/system/devices/");
    const Config::Node found = Config::GLOBAL.getNode("/system/_devices/");

    // The temporary node never outlives an update, also one that ends with an error: a later
    // update would otherwise take its stale children for attached devices.
    try {
        updateFromFound(devices, found);
    } catch (...) {
        found.removeNode();
        throw;
    }
    found.removeNode();
}

void DevicesUpdateListener(ekConfigNode node, void * /*userData*/, enum ekConfigAttributeEvents event,
                           const char *changeKey, enum ekConfigAttributeType changeType,
                           union ekConfigAttributeValue changeValue) {
    onButtonPress(node, event, changeKey, changeType, changeValue, "updateAvailableDevices", [] {
        try {
            DevicesUpdateList();
        } catch (const std::exception &failure) {
            Log(logLevel::ERROR, "ek::DevicesUpdateListener(): '{:s} :: {:s}'.", exceptionTypeName(failure),
                failure.what());
        }
    });
}

} // namespace ek
