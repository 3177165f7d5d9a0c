// The Pelgrin module inside the real ek-runtime, on a simulated bus whose scenario attaches one Pelgrin camera and
// logs every request the runtime sends it: what the module publishes, how a change of one option re-sends its whole
// group, the mapping of list texts and of `logLevel` to the camera, the 320-wide variant, and two cameras on one
// cable. What every camera module does alike (a refused change, unplugging, no camera) is tested in
// tests/cameras/common.

#include "camera_runtime_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ek::ConfigAction;
using ek::ConfigType;
using ek::test::waitUntil;

const std::string NODE = "/mainloop/cam/";

class PelgrinModuleTest : public ek::test::CameraRuntimeTest {
protected:
    // Starts ek-runtime with the module and a bus holding the camera.
    bool startWith(const std::string &device) {
        scenario({device});
        return startModule("ek_pelgrin");
    }

    static std::string camera(const int chip) {
        return "device cam family=Pelgrin product=0x8419 bcdDevice=0x0309 bus=1 address=4 serial=00000042 variant=" +
               std::to_string(chip);
    }

    bool opened() {
        return waitUntil(
            [&] {
                return request(ConfigAction::GET, NODE + "sourceInfo/", "source").valueText() == "Pelgrin_00000042";
            },
            TIMEOUT);
    }

    // Register writes (m, p) = v of the camera from request-log line `from` on.
    size_t writesOf(const size_t from, const uint16_t module, const uint16_t parameter, const uint32_t value) const {
        return ek::test::countWrites(writes("1-4", from), module, parameter, value);
    }

    bool waitForWrite(const size_t from, const uint16_t module, const uint16_t parameter, const uint32_t value) {
        return CameraRuntimeTest::waitForWrite("1-4", from, module, parameter, value);
    }
};

TEST_F(PelgrinModuleTest, PublishesTheCameraAndResendsAGroupOnEveryChange) {
    ASSERT_TRUE(startWith(camera(20)));
    ASSERT_TRUE(opened());
    EXPECT_EQ(get(NODE + "sourceInfo/", "serialNumber"), "00000042");
    EXPECT_EQ(get(NODE + "sourceInfo/", "logicVersion"), "18");
    ASSERT_TRUE(waitUntil(
        [&] { return request(ConfigAction::GET, NODE + "events/", "cropWidth").valueText() == "640"; }, TIMEOUT));
    EXPECT_EQ(get(NODE + "events/", "dualBinning"), "false");
    EXPECT_TRUE(nodeExists("/system/devices/pelgrin_1-4/"));

    // Changing the crop width sends the whole events group: readout speed and thresholds too.
    size_t mark = requestLines().size();
    put(NODE + "events/", "cropWidth", ConfigType::INT, "200");
    ASSERT_TRUE(waitForWrite(mark, 5, 0x3300, 0));
    EXPECT_GE(writesOf(mark, 5, 0x3242, 7), 1U);
    EXPECT_GE(writesOf(mark, 5, 0x1C, 0), 1U);

    mark = requestLines().size();
    put(NODE + "imu/", "gyroRange", ConfigType::STRING, "±125°/s");
    ASSERT_TRUE(waitForWrite(mark, 3, 10, 4));
    mark = requestLines().size();
    put(NODE + "imu/", "gyroRange", ConfigType::STRING, "±2000°/s");
    ASSERT_TRUE(waitForWrite(mark, 3, 10, 0));

    // A readout text outside the list reads out as "5000 (variable)".
    put(NODE + "events/", "readoutFPS", ConfigType::STRING, "100 (constant)");
    mark = requestLines().size();
    // The list keeps a text outside its choices.
    ASSERT_FALSE(tryPut(NODE + "events/", "readoutFPS", ConfigType::STRING, "fast").isError());
    ASSERT_TRUE(waitForWrite(mark, 5, 0x3242, 7));

    // The module's level reaches the USB layer, libusb (never above info) and the camera.
    mark = requestLines().size();
    put(NODE, "logLevel", ConfigType::STRING, "DEBUG");
    ASSERT_TRUE(waitUntil([&] { return requestLinesWith(mark, "0xB1 0x0004") >= 1; }, TIMEOUT));
    EXPECT_GE(requestLinesWith(mark, "level 3"), 1U);
    // A level outside the table is info for both.
    mark = requestLines().size();
    put(NODE, "logLevel", ConfigType::STRING, "NOTICE");
    EXPECT_TRUE(waitUntil([&] { return requestLinesWith(mark, "0xB1 0x0003") >= 1; }, TIMEOUT));
    stop();
}

TEST_F(PelgrinModuleTest, TheNarrowCameraOffersLessAndAppliesWhatItLacksAsNone) {
    ASSERT_TRUE(startWith(camera(19)));
    ASSERT_TRUE(opened());
    // The sensor's options come after its identity; the crop window is the last of them.
    ASSERT_TRUE(waitUntil(
        [&] { return request(ConfigAction::GET, NODE + "events/", "cropWidth").valueText() == "320"; }, TIMEOUT));
    EXPECT_TRUE(request(ConfigAction::GET, NODE + "events/", "dualBinning").isError());

    const size_t mark = requestLines().size();
    // As a tree saved with a 640-wide camera would hold it.
    ASSERT_FALSE(tryPut(NODE + "events/", "subsampleHorizontal", ConfigType::STRING, "1/8").isError());
    ASSERT_TRUE(waitForLog("sub-sampling 1/8 is not available on this camera, using none."));
    // None on this chip is the field value 1 in bits 2..0 of 0x3204, next to the vertical field's 1.
    EXPECT_TRUE(waitForWrite(mark, 5, 0x3204, 9));
    EXPECT_EQ(get(NODE, "running"), "true");
    stop();
}

TEST_F(PelgrinModuleTest, TwoCamerasOnOneCableShareTheirTimeBase) {
    scenario(
        {"device a family=Pelgrin product=0x8419 bcdDevice=0x0309 bus=1 address=4 serial=0000000A master=1 cable=1",
         "device b family=Pelgrin product=0x8419 bcdDevice=0x0309 bus=1 address=5 serial=0000000B master=0 cable=1"});
    ASSERT_TRUE(start(
        {{"master", "ek_pelgrin", {{"serialNumber", "string", "0000000A"}, {"running", "bool", "true"}}, {}},
         {"secondary", "ek_pelgrin", {{"serialNumber", "string", "0000000B"}, {"running", "bool", "true"}}, {}}}));
    const auto status = [&](const std::string &module) {
        return request(ConfigAction::GET, "/mainloop/" + module + "/sourceInfo/", "syncStatus").valueText();
    };
    ASSERT_TRUE(waitUntil([&] { return status("master") == "NO_SYNC" && status("secondary") == "NO_SYNC"; }, TIMEOUT))
        << log();
    EXPECT_EQ(get("/mainloop/secondary/sourceInfo/", "deviceIsMaster"), "false");
    put("/mainloop/master/", "syncWith", ConfigType::STRING, "secondary");
    put("/mainloop/master/", "syncTime", ConfigType::BOOL, "true");
    ASSERT_TRUE(waitUntil([&] { return status("master") == "SYNC_OK" && status("secondary") == "SYNC_OK"; }, TIMEOUT))
        << log();
    EXPECT_EQ(get("/mainloop/master/sourceInfo/", "tsOffset"), get("/mainloop/secondary/sourceInfo/", "tsOffset"));
    stop();
}

} // namespace
