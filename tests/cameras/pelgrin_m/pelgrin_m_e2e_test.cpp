// The Pelgrin M module inside the real ek-runtime, on a simulated bus whose scenario attaches one Pelgrin M camera and
// logs every request the runtime sends it: the options of either sensor, how a change of one option re-sends its whole
// group, list texts, `logLevel` and `saveToFlash` reaching the camera, events and IMU samples recorded side by side, a
// failing apply reported to the client, a change made while the module starts, unplugging, and no camera.

#include "file_text.hpp"
#include "recorded_objects.hpp"
#include "runtime_graph_fixture.hpp"

#include "ek-processing/data/imu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using ek::ConfigAction;
using ek::ConfigType;
using ek::test::ConfigReply;
using ek::test::waitUntil;

const std::string NODE = "/mainloop/pelgrin_m/";

class PelgrinMModuleTest : public ek::test::RuntimeGraphTest {
protected:
    // Starts ek-runtime with the module (and `more`) and a bus holding the scenario's devices (none when empty).
    bool startWith(const std::string &devices, const std::vector<ek::test::GraphModule> &more = {}) {
        requestLog = home.path() / "requests.log";
        const std::filesystem::path scenario = home.path() / "bus.scenario";
        std::ofstream(scenario) << "requestLog " << requestLog.string() << "\n" << devices;
        environment["EK_USB_SCENARIO"] = scenario.string();
        std::vector<ek::test::GraphModule> graph{{"pelgrin_m", "ek_pelgrin_m", {{"running", "bool", "true"}}, {}}};
        graph.insert(graph.end(), more.begin(), more.end());
        return start(graph);
    }

    // Variant bits: 1 the 960 x 720 sensor, 2 and 4 the letters X and Y in the orientation register.
    static std::string camera(const int variant, const std::string &extra = "") {
        return "device cam family=PelgrinM product=0x8419 bcdDevice=0x040A bus=1 address=6 serial=00000077 variant=" +
               std::to_string(variant) + " " + extra + "\n";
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

    std::vector<std::string> requests() const { return ek::test::readLines(requestLog); }

    static std::string writeText(const uint16_t module, const uint16_t parameter, const uint64_t value) {
        char text[80];
        std::snprintf(text, sizeof(text), "0xBF 0x%04X 0x%04X 8", module, parameter);
        std::string line = text;
        for (int shift = 56; shift >= 0; shift -= 8) {
            std::snprintf(text, sizeof(text), " %02X", static_cast<unsigned>((value >> shift) & 0xFF));
            line += text;
        }
        return line;
    }

    // The register writes of module `module` from line `from` on, as "p=v".
    std::vector<std::string> writesTo(const size_t from, const uint16_t module) const {
        const std::vector<std::string> lines = requests();
        std::vector<std::string> out;
        for (size_t at = from; at < lines.size(); ++at) {
            unsigned m = 0;
            unsigned p = 0;
            const size_t found = lines[at].find("OUT 0xBF ");
            if (found == std::string::npos ||
                std::sscanf(lines[at].c_str() + found, "OUT 0xBF 0x%x 0x%x", &m, &p) != 2 || m != module) {
                continue;
            }
            uint64_t value = 0;
            const std::string bytes = lines[at].substr(lines[at].size() - 24);
            for (size_t b = 0; b < 8; ++b) {
                value = (value << 8) | std::stoul(bytes.substr((3 * b) + 1, 2), nullptr, 16);
            }
            out.push_back(std::to_string(p) + "=" + std::to_string(value));
        }
        return out;
    }

    size_t writesOf(const size_t from, const uint16_t module, const uint16_t parameter, const uint64_t value) const {
        const std::string text = writeText(module, parameter, value);
        const std::vector<std::string> lines = requests();
        return static_cast<size_t>(
            std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                          [&](const std::string &line) { return line.find(text) != std::string::npos; }));
    }

    size_t linesWith(const size_t from, const std::string &text) const {
        const std::vector<std::string> lines = requests();
        return static_cast<size_t>(
            std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                          [&](const std::string &line) { return line.find(text) != std::string::npos; }));
    }

    bool waitForWrite(const size_t from, const uint16_t module, const uint16_t parameter, const uint64_t value) {
        const bool written = waitUntil([&] { return writesOf(from, module, parameter, value) >= 1; }, TIMEOUT);
        EXPECT_TRUE(written) << module << "," << parameter << " = " << value << " not written; log:\n" << log();
        return written;
    }

    std::filesystem::path requestLog;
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
    EXPECT_EQ(linesWith(0, "OUT 0xBF 0x0001 0x000D"), 0U);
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
    size_t mark = requests().size();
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
    mark = requests().size();
    put(NODE + "imu/", "gyroRange", ConfigType::STRING, "±125°/s");
    ASSERT_TRUE(waitForWrite(mark, 3, 4, 1));
    EXPECT_EQ(writesTo(mark, 3),
              (std::vector<std::string>{"5=11", "6=2", "7=5", "8=11", "9=2", "10=4", "2=1", "3=1", "4=1"}));

    // Texts outside the lists (kept by the list options): flatten none, readout 5000 (variable).
    put(NODE + "events/", "flatten", ConfigType::STRING, "ON only");
    put(NODE + "events/", "readoutFPS", ConfigType::STRING, "100 (constant)");
    mark = requests().size();
    ASSERT_FALSE(tryPut(NODE + "events/", "flatten", ConfigType::STRING, "sideways").isError());
    ASSERT_TRUE(waitForWrite(mark, 1, 4, 0));
    mark = requests().size();
    ASSERT_FALSE(tryPut(NODE + "events/", "readoutFPS", ConfigType::STRING, "fast").isError());
    ASSERT_TRUE(waitForWrite(mark, 1, 13, 8));

    // DEBUG: the USB layer at debug, libusb at info, the camera told 4.
    mark = requests().size();
    put(NODE, "logLevel", ConfigType::STRING, "DEBUG");
    ASSERT_TRUE(waitUntil([&] { return linesWith(mark, "0xB1 0x0004") >= 1; }, TIMEOUT));
    EXPECT_GE(linesWith(mark, "level 3"), 1U);

    mark = requests().size();
    put(NODE, "saveToFlash", ConfigType::BOOL, "true");
    ASSERT_TRUE(waitUntil([&] { return get(NODE, "saveToFlash") == "false"; }, TIMEOUT));
    ASSERT_TRUE(waitUntil([&] { return linesWith(mark, "0xC7") >= 1; }, TIMEOUT));
    EXPECT_EQ(linesWith(mark, "0xC7"), 1U);
    stop();
}

TEST_F(PelgrinMModuleTest, EventsAndImuAreRecordedSideBySide) {
    ASSERT_TRUE(startWith(camera(0), {{"rec",
                                       "ek_output_file",
                                       {{"running", "bool", "true"},
                                        {"directory", "string", home.path().string()},
                                        {"prefix", "string", "pelgrin_m"}},
                                       {{"output0", "pelgrin_m[events]"}, {"output1", "pelgrin_m[imu]"}}}}));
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
    // Enough time for both streams: IMU samples come every 5 ms of device time.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::file_size(recorded) > 64 * 1024; }, TIMEOUT));
    put(NODE, "running", ConfigType::BOOL, "false");
    put("/mainloop/rec/", "running", ConfigType::BOOL, "false");
    ASSERT_TRUE(waitUntil([&] { return ek::test::hasDataTable(recorded); }, TIMEOUT)) << log();

    size_t events = 0;
    for (const ek::EventPacket &packet : ek::test::recordedPackets<ek::EventPacket>(recorded, "EVTS", 0)) {
        for (const ek::Event &event : packet.elements) {
            ASSERT_LT(event.x, 640);
            ASSERT_LT(event.y, 480);
        }
        events += packet.elements.size();
    }
    EXPECT_GT(events, 0U);
    // The simulated camera lies still, with 1 g along Z, at 25 °C. Messages sent while its IMU parts are being
    // switched on or off carry some of the values only.
    size_t samples = 0;
    for (const ek::IMUPacket &packet : ek::test::recordedPackets<ek::IMUPacket>(recorded, "IMUS", 1)) {
        samples += static_cast<size_t>(
            std::count_if(packet.elements.begin(), packet.elements.end(), [](const ek::IMU &sample) {
                return std::abs(sample.accelerometerZ - 1.0F) < 0.01F && std::abs(sample.temperature - 25.0F) < 0.01F;
            }));
    }
    EXPECT_GT(samples, 0U);
    stop();
}

TEST_F(PelgrinMModuleTest, AFailingApplyIsAnErrorReplyAndTheRuntimeGoesOn) {
    // From 15 s on every register request stalls.
    ASSERT_TRUE(startWith(camera(0) + "at 15000 stall cam request=0xBF\n"));
    ASSERT_TRUE(opened());
    bool wide = false;
    ConfigReply reply;
    ASSERT_TRUE(waitUntil(
        [&] {
            wide = !wide;
            reply = tryPut(NODE + "imu/", "accelRange", ConfigType::STRING, wide ? "±16G" : "±8G");
            return reply.isError();
        },
        TIMEOUT));
    EXPECT_TRUE(waitForLog("IMU configuration failed: "));
    EXPECT_TRUE(logContains("LIBUSB_TRANSFER_STALL"));
    EXPECT_EQ(get(NODE, "running"), "true");
    EXPECT_FALSE(get("/system/", "version").empty());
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

TEST_F(PelgrinMModuleTest, UnpluggingStopsTheModule) {
    ASSERT_TRUE(startWith(camera(1, "") + "at 10000 unplug cam\n"));
    ASSERT_TRUE(waitUntil([&] { return request(ConfigAction::GET, NODE, "running").valueText() == "false"; }, TIMEOUT))
        << log();
    stop();
}

TEST_F(PelgrinMModuleTest, WithoutACameraTheModuleStaysDisabled) {
    ASSERT_TRUE(startWith(""));
    ASSERT_TRUE(waitUntil([&] { return request(ConfigAction::GET, NODE, "running").valueText() == "false"; }, TIMEOUT))
        << log();
    EXPECT_FALSE(nodeExists("/system/devices/pelgrin_m_1-6/"));
    EXPECT_TRUE(request(ConfigAction::GET, NODE + "sourceInfo/", "source").isError());
    stop();
}

} // namespace
