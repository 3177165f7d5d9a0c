/*
 * Checks that the child nodes of /system/devices/ follow what the hooks of the scanned modules
 * report. A test sets the environment variables that steer the hook copies, runs an update through
 * DevicesUpdateList() or the button attribute, and compares the nodes with what was reported. The
 * modules must be scanned before an update, and the variables must still be set while it runs.
 * Hook results first appear under /system/_devices/ and are copied from there, so several tests
 * also check that this node is gone afterwards, even when the copy fails.
 */
#include "modules/module_scan_fixture.hpp"

#include "devices_discovery.hpp"
#include "modules_discovery.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace ek;
using namespace ek::test;
using ek::Config::BOOL;
using ek::Config::INT;
using ek::Config::STRING;

// Two copies of the hook module (cam_a, cam_b), steered through EK_TEST_DEVICES_<copy>, and a
// module without hooks.
class DevicesDiscovery : public ModuleScanFixture {
protected:
    void SetUp() override {
        ModuleScanFixture::SetUp();
        devices().create<BOOL>("updateAvailableDevices", false, {}, Config::NO_EXPORT,
                               "Update available devices list.");
        // The same library is placed under two names; the name without its suffix selects the
        // variable to read and later appears in OpenWithModule.
        place("fixture_hook_module", installDirectory(), "cam_a.so");
        place("fixture_hook_module", installDirectory(), "cam_b.so");
        place("fixture_module", installDirectory(), "no_hooks.so");
        // Has to follow the placing, since the scan is what makes the copies known to the device
        // update.
        ModulesUpdateInformation();
    }

    // The configuration tree is global, so devices or a temporary node left by a failed test would
    // leak into the next one.
    void TearDown() override {
        devices().removeNode();
        if (Config::GLOBAL.existsNode("/system/_devices/")) {
            Config::GLOBAL.getNode("/system/_devices/").removeNode();
        }
        ModuleScanFixture::TearDown();
    }

    static Config::Node devices() { return Config::GLOBAL.getNode("/system/devices/"); }

    // Also used for devices no update has added yet, to plant a conflicting node beforehand.
    static Config::Node device(const std::string &name) {
        return Config::GLOBAL.getNode("/system/devices/" + name + "/");
    }

    static bool temporaryNodeExists() { return Config::GLOBAL.existsNode("/system/_devices/"); }
};

TEST_F(DevicesDiscovery, DevicesAreAddedRefreshedAndRemoved) {
    {
        // The fields are node name, bus, address, serial number and firmware version, with ';'
        // between devices. Here tarin_1-2 gets bus 1, address 2, serial SER1 and firmware 5.
        const ScopedEnvironment a("EK_TEST_DEVICES_cam_a", "tarin_1-2,1,2,SER1,5");
        const ScopedEnvironment b("EK_TEST_DEVICES_cam_b", "pelgrin_3-4,3,4,SER2,7;aaa_9-9,9,9,S3,1");
        DevicesUpdateList();
    }
    EXPECT_FALSE(temporaryNodeExists());
    // The tree's name order, not the order of the hooks.
    EXPECT_EQ(devices().getChildNames(), (std::vector<std::string>{"aaa_9-9", "pelgrin_3-4", "tarin_1-2"}));

    const Config::Node tarin = device("tarin_1-2");
    EXPECT_EQ(tarin.get<STRING>("OpenWithModule"), "cam_a");
    EXPECT_EQ(tarin.get<INT>("USBBusNumber"), 1);
    EXPECT_EQ(tarin.get<INT>("USBDeviceAddress"), 2);
    EXPECT_EQ(tarin.get<STRING>("SerialNumber"), "SER1");
    EXPECT_EQ(tarin.get<INT>("FirmwareVersion"), 5);
    // Copied as the hook made them.
    EXPECT_EQ(ekConfigNodeGetAttributeFlags(tarin, "SerialNumber", EK_CONFIG_STRING),
              EK_CONFIG_FLAGS_READ_ONLY | EK_CONFIG_FLAGS_NO_EXPORT);
    EXPECT_EQ(tarin.getDescription<INT>("FirmwareVersion"), "Version of device firmware.");
    EXPECT_EQ(tarin.getRanges<STRING>("SerialNumber").max, 8);
    EXPECT_EQ(device("pelgrin_3-4").get<STRING>("OpenWithModule"), "cam_b");

    // Attributes the hook does not give stay on a kept device.
    tarin.create<STRING>("note", "kept", {0, 16}, Config::NORMAL, "A note of a client.");
    {
        // The variable for cam_b ended with the earlier block, so that hook reports nothing and
        // both of its devices must disappear.
        const ScopedEnvironment a("EK_TEST_DEVICES_cam_a", "tarin_1-2,1,2,SER9,6");
        DevicesUpdateList();
    }
    EXPECT_FALSE(temporaryNodeExists());
    EXPECT_EQ(devices().getChildNames(), std::vector<std::string>{"tarin_1-2"});
    EXPECT_EQ(tarin.get<STRING>("SerialNumber"), "SER9");
    EXPECT_EQ(tarin.get<INT>("FirmwareVersion"), 6);
    EXPECT_EQ(tarin.get<STRING>("note"), "kept");
    // The button is the sole attribute of the parent node: updates leave none of their own there.
    EXPECT_EQ(devices().getAttributeKeys(), std::vector<std::string>{"updateAvailableDevices"});
}

TEST_F(DevicesDiscovery, UnchangedUpdateTouchesNoDeviceAttribute) {
    const ScopedEnvironment a("EK_TEST_DEVICES_cam_a", "tarin_1-2,1,2,SER1,5");
    const ScopedEnvironment b("EK_TEST_DEVICES_cam_b", "pelgrin_3-4,3,4,SER2,7");
    DevicesUpdateList();

    // Recording starts after the first update, so the events of creating the devices are not
    // counted.
    EventLog events;
    ekConfigTreeGlobalAttributeListenerSet(Config::GLOBAL, &EventLog::attributeListener, &events);
    DevicesUpdateList();
    // The listener holds a pointer to the local log, so it is detached before that log goes away
    // and before the tear-down changes the tree.
    ekConfigTreeGlobalAttributeListenerSet(Config::GLOBAL, nullptr, nullptr);

    const std::vector<std::string> heard = events.events();
    EXPECT_FALSE(heard.empty()) << "the temporary node's events are heard";
    for (const std::string &event : heard) {
        // Paths under /system/_devices/ do not match because of the underscore, so only events on
        // the real list fail here.
        EXPECT_EQ(event.find("/system/devices/"), std::string::npos) << event;
    }
}

// One throwing hook costs only its own devices: the error is logged, the update returns normally,
// and the device of cam_b stays.
TEST_F(DevicesDiscovery, DevicesOfAFailingHookAreRemoved) {
    {
        const ScopedEnvironment a("EK_TEST_DEVICES_cam_a", "tarin_1-2,1,2,SER1,5");
        const ScopedEnvironment b("EK_TEST_DEVICES_cam_b", "pelgrin_3-4,3,4,SER2,7");
        DevicesUpdateList();
    }
    const ScopedEnvironment a("EK_TEST_DEVICES_cam_a", "throw");
    const ScopedEnvironment b("EK_TEST_DEVICES_cam_b", "pelgrin_3-4,3,4,SER2,7");
    DevicesUpdateList();

    EXPECT_EQ(devices().getChildNames(), std::vector<std::string>{"pelgrin_3-4"});
    EXPECT_TRUE(
        log_.contains(logLevel::ERROR, "ek::ModulesExecuteHook(): 'std::runtime_error :: device enumeration failed'."));
    EXPECT_FALSE(temporaryNodeExists());
}

TEST_F(DevicesDiscovery, WithoutHookModulesTheListEmpties) {
    {
        const ScopedEnvironment a("EK_TEST_DEVICES_cam_a", "tarin_1-2,1,2,SER1,5");
        DevicesUpdateList();
    }
    fs::remove_all(installDirectory());
    // Without this second scan the deleted modules would still be on record.
    ModulesUpdateInformation();

    DevicesUpdateList();

    EXPECT_TRUE(devices().getChildNames().empty());
    EXPECT_TRUE(devices().exists<BOOL>("updateAvailableDevices"));
    EXPECT_FALSE(temporaryNodeExists());
}

TEST_F(DevicesDiscovery, FailedUpdateLeavesNoTemporaryNode) {
    // A device node whose attribute has another type than the hook's: the copy is refused.
    device("tarin_1-2").create<STRING>("FirmwareVersion", "5", {0, 8}, Config::NORMAL, "Firmware as text.");
    const ScopedEnvironment a("EK_TEST_DEVICES_cam_a", "tarin_1-2,1,2,SER1,5");

    // Unlike an exception from a hook, which is logged, a failed copy reaches the caller.
    EXPECT_THROW(DevicesUpdateList(), ConfigFatalError);
    EXPECT_FALSE(temporaryNodeExists());

    // The lock was released and nothing stale is taken for a device.
    device("tarin_1-2").removeNode();
    // The variable is still set, so removing the conflicting node is enough for the same report to
    // succeed.
    DevicesUpdateList();
    EXPECT_EQ(devices().getChildNames(), std::vector<std::string>{"tarin_1-2"});
}

TEST_F(DevicesDiscovery, ButtonRunsOneUpdateAndIsResetLater) {
    const Config::Node node = devices();
    const ScopedEnvironment a("EK_TEST_DEVICES_cam_a", "tarin_1-2,1,2,SER1,5");

    // Anything but pressing the button leaves the list alone.
    ASSERT_TRUE(node.put<BOOL>("updateAvailableDevices", true));
    // Attached after the button was set to true, so that change goes unheard and the next put is a
    // real change to false, which must not start an update.
    node.addAttributeListener(nullptr, &DevicesUpdateListener);
    ASSERT_TRUE(node.put<BOOL>("updateAvailableDevices", false));
    node.create<INT>("other", 0, {0, 10}, Config::NORMAL, "Another attribute.");
    ASSERT_TRUE(node.put<INT>("other", 1));
    EXPECT_TRUE(node.getChildNames().empty());

    ASSERT_TRUE(node.put<BOOL>("updateAvailableDevices", true));
    // The list is already filled when the put returns, so the update runs inside the listener
    // call.
    EXPECT_EQ(node.getChildNames(), std::vector<std::string>{"tarin_1-2"});
    EXPECT_FALSE(temporaryNodeExists());
    EXPECT_TRUE(node.get<BOOL>("updateAvailableDevices"));
    // The button stays true until this run applies the pending reset; only then can setting it to
    // true count as a new press.
    ekConfigTreeAttributeUpdaterRun(Config::GLOBAL);
    EXPECT_FALSE(node.get<BOOL>("updateAvailableDevices"));

    // A failing update is reported, not thrown into the tree.
    device("tarin_1-2").removeNode();
    device("tarin_1-2").create<STRING>("FirmwareVersion", "5", {0, 8}, Config::NORMAL, "Firmware as text.");
    // The put itself succeeds although the update behind it fails on the text FirmwareVersion.
    ASSERT_TRUE(node.put<BOOL>("updateAvailableDevices", true));
    const std::vector<std::string> errors = log_.messages(logLevel::ERROR);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string &message) {
        return message.starts_with("ek::DevicesUpdateListener(): 'ek::test::ConfigFatalError :: ");
    }));
    EXPECT_FALSE(temporaryNodeExists());

    node.removeAttributeListener(nullptr, &DevicesUpdateListener);
}

} // namespace
