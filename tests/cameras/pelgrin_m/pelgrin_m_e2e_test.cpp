// The Pelgrin M module inside the real ek-runtime, on a simulated bus whose scenario attaches one Pelgrin M camera and
// logs every request the runtime sends it: the options of either sensor, how a change of one option re-sends its whole
// group, list texts, `logLevel` and `saveToFlash` reaching the camera, events and IMU samples recorded side by side,
// and a change made while the module starts. What every camera module does alike (a refused change, unplugging, no
// camera) is tested in tests/cameras/common.

#include "camera_runtime_fixture.hpp"
#include "recorded_objects.hpp"

#include "ek-processing/data/imu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using ek::ConfigAction;
using ek::ConfigType;
using ek::test::waitUntil;

const std::string NODE = "/mainloop/cam/";
const std::string DEVICE = "1-6";

class PelgrinMModuleTest : public ek::test::CameraRuntimeTest {
protected:
    // Starts ek-runtime with the module (and `more`) and a bus holding the camera.
    bool startWith(const std::string &device, const std::vector<ek::test::GraphModule> &more = {}) {
        scenario({device});
        return startModule("ek_pelgrin_m", {}, more);
    }

    // Variant bits: 1 the 960 x 720 sensor, 2 and 4 the letters X and Y in the orientation register.
    static std::string camera(const int variant) {
        return "device cam family=PelgrinM product=0x8419 bcdDevice=0x040A bus=1 address=6 serial=00000077 variant=" +
               std::to_string(variant);
    }

    // Open and started: the IMU group, sent last, has reached the camera (its last write after the device's own).
    // Changes made before then are the subject of a test of their own.
    bool opened() {
        return waitUntil(
            [&] {
                return request(ConfigAction::GET, NODE + "sourceInfo/", "source").valueText() == "PelgrinM_00000077" &&
                       writesOf(0, 3, 4, 1) >= 2;
            },
            TIMEOUT);
    }

    // The register writes of module `module` from line `from` on, as "p=v".
    std::vector<std::string> writesTo(const size_t from, const uint16_t module) const {
        std::vector<std::string> out;
        for (const ek::test::RegisterWrite &write : ek::test::ofModule(writes(DEVICE, from), module)) {
            out.push_back(std::to_string(write.parameter) + "=" + std::to_string(write.value));
        }
        return out;
    }

    size_t writesOf(const size_t from, const uint16_t module, const uint16_t parameter, const uint64_t value) const {
        return ek::test::countWrites(writes(DEVICE, from), module, parameter, value);
    }

    bool waitForWrite(const size_t from, const uint16_t module, const uint16_t parameter, const uint64_t value) {
        return CameraRuntimeTest::waitForWrite(DEVICE, from, module, parameter, value);
    }
};

TEST_F(PelgrinMModuleTest, TheWideSensorOffersItsOwnOptionsAndTheCamerasFlips) {
    ASSERT_TRUE(startWith(camera(1 | 2 | 4)));
    ASSERT_TRUE(opened());
    EXPECT_EQ(get(NODE + "sourceInfo/", "serialNumber"), "00000077");
    EXPECT_EQ(get(NODE + "sourceInfo/", "firmwareVersion"), "10");
    EXPECT_TRUE(nodeExists("/system/devices/pelgrin_m_1-6/"));
    EXPECT_TRUE(request(ConfigAction::GET, NODE + "events/", "readoutFPS").isError());
    EXPECT_EQ(get(NODE + "events/", "contrastThresholdOn"), "70");
    EXPECT_EQ(get(NODE + "events/", "contrastThresholdOff"), "50");
    EXPECT_FALSE(tryPut(NODE + "events/", "contrastThresholdOn", ConfigType::INT, "127").isError());
    EXPECT_TRUE(tryPut(NODE + "events/", "contrastThresholdOn", ConfigType::INT, "128").isError());
    EXPECT_EQ(get(NODE + "events/", "cropWidth"), "960");
    EXPECT_TRUE(tryPut(NODE + "events/", "cropStartX", ConfigType::INT, "960").isError());
    EXPECT_FALSE(tryPut(NODE + "events/", "cropStartX", ConfigType::INT, "959").isError());
    EXPECT_EQ(get(NODE + "events/", "flipHorizontal"), "true");
    EXPECT_EQ(get(NODE + "events/", "flipVertical"), "true");
    EXPECT_EQ(requestLinesWith(0, "OUT 0xBF 0x0001 0x000D"), 0U);
    stop();
}

TEST_F(PelgrinMModuleTest, GroupsListTextsLogLevelAndFlashReachTheCamera) {
    ASSERT_TRUE(startWith(camera(0)));
    ASSERT_TRUE(opened());
    EXPECT_EQ(get(NODE + "events/", "cropWidth"), "640");
    EXPECT_EQ(get(NODE + "events/", "contrastThresholdOn"), "9");
    EXPECT_TRUE(tryPut(NODE + "events/", "contrastThresholdOn", ConfigType::INT, "18").isError());
    EXPECT_TRUE(tryPut(NODE + "events/", "cropStartX", ConfigType::INT, "640").isError());
    EXPECT_EQ(get(NODE + "events/", "flipHorizontal"), "false");

    // A crop past the sensor is a warning; the rest of the group is still sent.
    size_t mark = requestLines().size();
    put(NODE + "events/", "cropStartX", ConfigType::INT, "600");
    EXPECT_TRUE(waitForLog("Invalid events crop area setting, verify that (cropStartX + cropWidth) is smaller than "
                           "sensor width and that (cropStartY + cropHeight) is smaller than sensor height."));
    ASSERT_TRUE(waitForWrite(mark, 1, 23, 0));
    EXPECT_GE(writesOf(mark, 1, 14, 9), 1U);
    EXPECT_GE(writesOf(mark, 1, 13, 8), 1U);
    EXPECT_EQ(writesOf(mark, 1, 19, 600), 0U);
    EXPECT_EQ(get(NODE, "running"), "true");
    put(NODE + "events/", "cropStartX", ConfigType::INT, "0");

    // One IMU option re-sends the whole group, in its order.
    mark = requestLines().size();
    put(NODE + "imu/", "gyroRange", ConfigType::STRING, "±125°/s");
    ASSERT_TRUE(waitForWrite(mark, 3, 4, 1));
    EXPECT_EQ(writesTo(mark, 3),
              (std::vector<std::string>{"5=11", "6=2", "7=5", "8=11", "9=2", "10=4", "2=1", "3=1", "4=1"}));

    // Texts outside the lists (kept by the list options): flatten none, readout 5000 (variable).
    put(NODE + "events/", "flatten", ConfigType::STRING, "ON only");
    put(NODE + "events/", "readoutFPS", ConfigType::STRING, "100 (constant)");
    mark = requestLines().size();
    ASSERT_FALSE(tryPut(NODE + "events/", "flatten", ConfigType::STRING, "sideways").isError());
    ASSERT_TRUE(waitForWrite(mark, 1, 4, 0));
    mark = requestLines().size();
    ASSERT_FALSE(tryPut(NODE + "events/", "readoutFPS", ConfigType::STRING, "fast").isError());
    ASSERT_TRUE(waitForWrite(mark, 1, 13, 8));

    // DEBUG: the USB layer at debug, libusb at info, the camera told 4.
    mark = requestLines().size();
    put(NODE, "logLevel", ConfigType::STRING, "DEBUG");
    ASSERT_TRUE(waitUntil([&] { return requestLinesWith(mark, "0xB1 0x0004") >= 1; }, TIMEOUT));
    EXPECT_GE(requestLinesWith(mark, "level 3"), 1U);

    mark = requestLines().size();
    put(NODE, "saveToFlash", ConfigType::BOOL, "true");
    ASSERT_TRUE(waitUntil([&] { return get(NODE, "saveToFlash") == "false"; }, TIMEOUT));
    ASSERT_TRUE(waitUntil([&] { return requestLinesWith(mark, "0xC7") >= 1; }, TIMEOUT));
    EXPECT_EQ(requestLinesWith(mark, "0xC7"), 1U);
    stop();
}

TEST_F(PelgrinMModuleTest, EventsAndImuAreRecordedSideBySide) {
    ASSERT_TRUE(startWith(camera(0), {{"rec",
                                       "ek_output_file",
                                       {{"running", "bool", "true"},
                                        {"directory", "string", home.path().string()},
                                        {"prefix", "string", "pelgrin_m"}},
                                       {{"output0", "cam[events]"}, {"output1", "cam[imu]"}}}}));
    ASSERT_TRUE(opened());
    const std::filesystem::path recorded = [&] {
        std::filesystem::path path;
        waitUntil(
            [&] {
                path = recordingOf("rec");
                return !path.empty();
            },
            TIMEOUT);
        return path;
    }();
    ASSERT_FALSE(recorded.empty()) << log();
    const auto events = [](const std::filesystem::path &file) {
        size_t count = 0;
        for (const ek::EventPacket &packet : ek::test::recordedPackets<ek::EventPacket>(file, "EVTS", 0)) {
            count += packet.elements.size();
        }
        return count;
    };
    // The simulated camera lies still, with 1 g along Z, at 25 °C. Messages sent while its IMU parts are being
    // switched on or off carry some of the values only.
    const auto stillSamples = [](const std::filesystem::path &file) {
        size_t count = 0;
        for (const ek::IMUPacket &packet : ek::test::recordedPackets<ek::IMUPacket>(file, "IMUS", 1)) {
            count += static_cast<size_t>(
                std::count_if(packet.elements.begin(), packet.elements.end(), [](const ek::IMU &sample) {
                    return std::abs(sample.accelerometerZ - 1.0F) < 0.01F &&
                           std::abs(sample.temperature - 25.0F) < 0.01F;
                }));
        }
        return count;
    };
    // A stop drops what the recorder still has queued: the file holds events and a whole IMU sample before it.
    ASSERT_TRUE(waitUntil([&] { return events(recorded) > 0 && stillSamples(recorded) > 0; }, TIMEOUT)) << log();
    put(NODE, "running", ConfigType::BOOL, "false");
    put("/mainloop/rec/", "running", ConfigType::BOOL, "false");
    ASSERT_TRUE(waitUntil([&] { return ek::test::hasDataTable(recorded); }, TIMEOUT)) << log();

    for (const ek::EventPacket &packet : ek::test::recordedPackets<ek::EventPacket>(recorded, "EVTS", 0)) {
        for (const ek::Event &event : packet.elements) {
            ASSERT_LT(event.x, 640);
            ASSERT_LT(event.y, 480);
        }
    }
    EXPECT_GT(events(recorded), 0U);
    EXPECT_GT(stillSamples(recorded), 0U);
    stop();
}

TEST_F(PelgrinMModuleTest, AChangeMadeWhileTheModuleStartsReachesTheCamera) {
    ASSERT_TRUE(startWith(camera(0)));
    // Written as soon as the attribute exists, often while the groups are being sent for the first time.
    ASSERT_TRUE(waitUntil(
        [&] { return !tryPut(NODE + "events/", "contrastThresholdOn", ConfigType::INT, "3").isError(); }, TIMEOUT));
    ASSERT_TRUE(opened());
    EXPECT_TRUE(waitForWrite(0, 1, 14, 3));
    stop();
}

} // namespace
