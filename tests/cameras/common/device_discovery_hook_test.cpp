// The device-discovery hook of a camera module library over the simulated USB bus: a library exporting the hook for
// TARIN cameras (as the TARIN module does) is called directly and through the runtime's device-list update.

#include "modules/module_scan_fixture.hpp"
#include "process_bus.hpp"

#include "devices_discovery.hpp"
#include "modules_discovery.hpp"
#include "simulated_bus.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/module.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace ek;
using namespace ek::test;
using ek::Config::INT;
using ek::Config::STRING;
using ek::test::usb::DeviceSpec;
using ek::test::usb::SimulatedBus;

// Each test starts with the hook library installed and scanned, and cameras are plugged in by the
// test itself. The bus and the configuration tree belong to the process, not to the fixture
// object, so whatever a test adds to either has to be taken out again before the next one.
class CameraDiscoveryHook : public ModuleScanFixture {
protected:
    void SetUp() override {
        ModuleScanFixture::SetUp();
        // Before the library's first look at the bus, which settles the process's bus for good.
        ASSERT_NE(bus(), nullptr);
        // The copy has to be in place before the scan below, which is how the runtime learns of
        // the library; callHook opens the same file by this name.
        fs::copy_file(EK_TEST_CAMERA_HOOK_MODULE, installDirectory() / "ek_tarin.so");
        ModulesUpdateInformation();
    }

    // A camera left on the bus would be found by the next test's hook call, and a leftover
    // `/system/_devices/` would break the tests that first check it is absent.
    void TearDown() override {
        for (const SimulatedBus::DeviceId device : plugged_) {
            bus()->unplug(device);
        }
        for (const char *path : {"/system/devices/", "/system/_devices/"}) {
            // Which of the two nodes exists depends on how far the test got, so each is looked up
            // before it is removed.
            if (Config::GLOBAL.existsNode(path)) {
                Config::GLOBAL.getNode(path).removeNode();
            }
        }
        ModuleScanFixture::TearDown();
    }

    // The process's simulated bus, which the module library's USB layer also uses.
    static SimulatedBus *bus() { return processBus(); }

    void plugTarin(uint8_t busNumber, uint8_t address, const std::string &serial) {
        DeviceSpec spec;
        spec.family = "TARIN";
        // Read back later as the firmware version: 0x0006 becomes 6.
        spec.bcdDevice = 0x0006;
        spec.busNumber = busNumber;
        spec.deviceAddress = address;
        spec.serialNumber = serial;
        spec.sensorVariant = 5;
        // The id is kept so that TearDown can unplug the camera even when the test ended early on
        // a failed assertion.
        plugged_.push_back(bus()->plug(spec));
    }

    // The library's hook, called as the runtime calls it.
    void *callHook(enum ekModuleHooks hook) {
        // RTLD_NOW makes an unresolved symbol fail here, with dlerror's text, instead of in the
        // middle of the hook.
        void *library = ::dlopen((installDirectory() / "ek_tarin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(library, nullptr) << ::dlerror();
        const auto function = reinterpret_cast<ekModuleGetHooksFunction>(::dlsym(library, "ekModuleGetHooks"));
        EXPECT_NE(function, nullptr);
        void *result = function(hook);
        ::dlclose(library);
        // The library handle is already closed, so callers may compare this pointer with null but
        // must not follow it.
        return result;
    }

    static Config::Node temporaryDevices() { return Config::GLOBAL.getNode("/system/_devices/"); }

    std::vector<SimulatedBus::DeviceId> plugged_;
};

TEST_F(CameraDiscoveryHook, WithoutCamerasTheHookResolvesTheNodeAndCreatesNothing) {
    // Absence beforehand is what lets the later check prove that the hook call made the node.
    ASSERT_FALSE(Config::GLOBAL.existsNode("/system/_devices/"));
    EXPECT_EQ(callHook(EK_HOOK_DEVICE_DISCOVERY), nullptr);
    EXPECT_TRUE(Config::GLOBAL.existsNode("/system/_devices/"));
    EXPECT_TRUE(temporaryDevices().getChildNames().empty());
}

TEST_F(CameraDiscoveryHook, ATarinBecomesADeviceOfTheModule) {
    plugTarin(2, 7, "T2070001");
    // Another family's camera is not listed.
    DeviceSpec other;
    // If this camera were listed too, the comparison of the child names with a single-element
    // vector would fail.
    other.productId = 0x8419;
    other.bcdDevice = 0x0309;
    other.busNumber = 3;
    other.deviceAddress = 1;
    plugged_.push_back(bus()->plug(other));

    // Any other hook does nothing.
    EXPECT_EQ(callHook(static_cast<enum ekModuleHooks>(1)), nullptr);
    // This has to come before the device-list update, which runs the discovery hook; a library
    // that ignored its hook argument would already have made the node.
    EXPECT_FALSE(Config::GLOBAL.existsNode("/system/_devices/"));

    Config::GLOBAL.getNode("/system/devices/")
        .create<Config::BOOL>("updateAvailableDevices", false, {}, Config::NO_EXPORT, "Update available devices list.");
    DevicesUpdateList();
    const Config::Node devices = Config::GLOBAL.getNode("/system/devices/");
    // The node name carries the bus number and address: bus 2, address 7 gives `tarin_2-7`.
    ASSERT_EQ(devices.getChildNames(), std::vector<std::string>{"tarin_2-7"});

    const Config::Node device = devices.getRelativeNode("tarin_2-7/");
    EXPECT_EQ(device.get<STRING>("OpenWithModule"), "ek_tarin");
    EXPECT_EQ(device.get<INT>("USBBusNumber"), 2);
    EXPECT_EQ(device.get<INT>("USBDeviceAddress"), 7);
    EXPECT_EQ(device.get<STRING>("SerialNumber"), "T2070001");
    EXPECT_EQ(device.get<INT>("FirmwareVersion"), 6);

    struct Declared {
        const char *key;
        enum ekConfigAttributeType type;
        int32_t min;
        int32_t max;
        const char *description;
    };
    // The serial number given above, T2070001, is exactly 8 characters, so it sits on the upper
    // length bound.
    for (const Declared &expected :
         {Declared{"OpenWithModule", EK_CONFIG_STRING, 1, 32, "Open device with specified module."},
          Declared{"USBBusNumber", EK_CONFIG_INT, 0, 255, "USB bus number."},
          Declared{"USBDeviceAddress", EK_CONFIG_INT, 0, 255, "USB device address."},
          Declared{"SerialNumber", EK_CONFIG_STRING, 0, 8, "USB device serial number."},
          Declared{"FirmwareVersion", EK_CONFIG_INT, 0, 32767, "Version of device firmware."}}) {
        SCOPED_TRACE(expected.key);
        // Compared for equality, so an additional flag fails as well as a missing one.
        EXPECT_EQ(ekConfigNodeGetAttributeFlags(device, expected.key, expected.type),
                  EK_CONFIG_FLAGS_READ_ONLY | EK_CONFIG_FLAGS_NO_EXPORT);
        // The length bounds of a text, as the value bounds of an integer.
        const ekConfigAttributeRanges ranges = ekConfigNodeGetAttributeRanges(device, expected.key, expected.type);
        EXPECT_EQ(ranges.min.intValue, expected.min);
        EXPECT_EQ(ranges.max.intValue, expected.max);
        // The description comes back as a heap string the caller owns, hence the free after the
        // comparison.
        char *description = ekConfigNodeGetAttributeDescription(device, expected.key, expected.type);
        EXPECT_STREQ(description, expected.description);
        std::free(description);
    }
    // Passing over the other camera must not log an error either.
    EXPECT_TRUE(log_.messages(logLevel::ERROR).empty());
}

} // namespace
