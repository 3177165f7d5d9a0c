// The Pelgrin module inside the real ek-runtime, on a simulated bus whose scenario attaches one Pelgrin camera and
// logs every request the runtime sends it: what the module publishes, how a change of one option re-sends its whole
// group, the mapping of list texts and of `logLevel` to the camera, the 320-wide variant, a failing apply reported to
// the client, unplugging, and a runtime without a camera.

#include "file_text.hpp"
#include "runtime_graph_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ek::ConfigAction;
using ek::ConfigType;
using ek::test::ConfigReply;
using ek::test::waitUntil;

const std::string NODE = "/mainloop/pelgrin/";

class PelgrinModuleTest : public ek::test::RuntimeGraphTest {
protected:
    // Starts ek-runtime with the module and a bus holding the scenario's devices (none when empty).
    bool startWith(const std::string &devices) {
        requestLog = home.path() / "requests.log";
        const std::filesystem::path scenario = home.path() / "bus.scenario";
        std::ofstream(scenario) << "requestLog " << requestLog.string() << "\n" << devices;
        environment["EK_USB_SCENARIO"] = scenario.string();
        return start({{"pelgrin", "ek_pelgrin", {{"running", "bool", "true"}}, {}}});
    }

    static std::string camera(const int chip, const std::string &extra = "") {
        return "device cam family=Pelgrin product=0x8419 bcdDevice=0x0309 bus=1 address=4 serial=00000042 variant=" +
               std::to_string(chip) + " " + extra + "\n";
    }

    bool opened() {
        return waitUntil(
            [&] {
                return request(ConfigAction::GET, NODE + "sourceInfo/", "source").valueText() == "Pelgrin_00000042";
            },
            TIMEOUT);
    }

    std::vector<std::string> requests() const { return ek::test::readLines(requestLog); }

    // Register writes (m, p) = v in the request log from line `from` on.
    size_t writesOf(const size_t from, const uint16_t module, const uint16_t parameter, const uint32_t value) const {
        char text[64];
        std::snprintf(text, sizeof(text), "0xBF 0x%04X 0x%04X 4 %02X %02X %02X %02X", module, parameter, value >> 24,
                      (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
        const std::vector<std::string> lines = requests();
        return static_cast<size_t>(
            std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                          [&](const std::string &line) { return line.find(text) != std::string::npos; }));
    }

    // Until `count` writes of (m, p) = v appear after line `from`.
    bool waitForWrite(const size_t from, const uint16_t module, const uint16_t parameter, const uint32_t value,
                      const size_t count = 1) {
        const bool written = waitUntil([&] { return writesOf(from, module, parameter, value) >= count; }, TIMEOUT);
        EXPECT_TRUE(written) << module << "," << parameter << " = " << value << " not written; log:\n" << log();
        return written;
    }

    std::filesystem::path requestLog;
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
    size_t mark = requests().size();
    put(NODE + "events/", "cropWidth", ConfigType::INT, "200");
    ASSERT_TRUE(waitForWrite(mark, 5, 0x3300, 0));
    EXPECT_GE(writesOf(mark, 5, 0x3242, 7), 1U);
    EXPECT_GE(writesOf(mark, 5, 0x1C, 0), 1U);

    mark = requests().size();
    put(NODE + "imu/", "gyroRange", ConfigType::STRING, "±125°/s");
    ASSERT_TRUE(waitForWrite(mark, 3, 10, 4));
    mark = requests().size();
    put(NODE + "imu/", "gyroRange", ConfigType::STRING, "±2000°/s");
    ASSERT_TRUE(waitForWrite(mark, 3, 10, 0));

    // A readout text outside the list reads out as "5000 (variable)".
    put(NODE + "events/", "readoutFPS", ConfigType::STRING, "100 (constant)");
    mark = requests().size();
    // The list keeps a text outside its choices.
    ASSERT_FALSE(tryPut(NODE + "events/", "readoutFPS", ConfigType::STRING, "fast").isError());
    ASSERT_TRUE(waitForWrite(mark, 5, 0x3242, 7));

    // The module's level reaches the USB layer, libusb (never above info) and the camera.
    mark = requests().size();
    put(NODE, "logLevel", ConfigType::STRING, "DEBUG");
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::vector<std::string> lines = requests();
            return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end(),
                               [](const std::string &line) { return line.find("0xB1 0x0004") != std::string::npos; });
        },
        TIMEOUT));
    const std::vector<std::string> lines = requests();
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end(),
                            [](const std::string &line) { return line.find("level 3") != std::string::npos; }));
    // A level outside the table is info for both.
    mark = requests().size();
    put(NODE, "logLevel", ConfigType::STRING, "NOTICE");
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::vector<std::string> now = requests();
            return std::any_of(now.begin() + static_cast<std::ptrdiff_t>(mark), now.end(),
                               [](const std::string &line) { return line.find("0xB1 0x0003") != std::string::npos; });
        },
        TIMEOUT));
    stop();
}

TEST_F(PelgrinModuleTest, TheNarrowCameraOffersLessAndAppliesWhatItLacksAsNone) {
    ASSERT_TRUE(startWith(camera(19)));
    ASSERT_TRUE(opened());
    // The sensor's options come after its identity; the crop window is the last of them.
    ASSERT_TRUE(waitUntil(
        [&] { return request(ConfigAction::GET, NODE + "events/", "cropWidth").valueText() == "320"; }, TIMEOUT));
    EXPECT_TRUE(request(ConfigAction::GET, NODE + "events/", "dualBinning").isError());

    const size_t mark = requests().size();
    // As a tree saved with a 640-wide camera would hold it.
    ASSERT_FALSE(tryPut(NODE + "events/", "subsampleHorizontal", ConfigType::STRING, "1/8").isError());
    ASSERT_TRUE(waitForLog("sub-sampling 1/8 is not available on this camera, using none."));
    // None on this chip is the field value 1 in bits 2..0 of 0x3204, next to the vertical field's 1.
    EXPECT_TRUE(waitForWrite(mark, 5, 0x3204, 9));
    EXPECT_EQ(get(NODE, "running"), "true");
    stop();
}

TEST_F(PelgrinModuleTest, AFailingApplyIsAnErrorReplyAndTheRuntimeGoesOn) {
    // Once the camera is open every register request stalls.
    ASSERT_TRUE(startWith(camera(20) + "when stall.now stall cam request=0xBF\n"));
    ASSERT_TRUE(opened());
    // Once constructed: a stall before would fail the start instead.
    ASSERT_TRUE(
        waitUntil([&] { return request(ConfigAction::GET, NODE, "isRunning").valueText() == "true"; }, TIMEOUT));
    std::ofstream(home.path() / "stall.now").put('\n');
    // Each put changes the value, so that each one applies the group.
    bool wide = false;
    ConfigReply reply;
    ASSERT_TRUE(waitUntil(
        [&] {
            wide = !wide;
            reply = tryPut(NODE + "imu/", "accelRange", ConfigType::STRING, wide ? "±16G" : "±8G");
            return reply.isError();
        },
        TIMEOUT));
    // The reply says only that the put failed; the module's log says why.
    EXPECT_TRUE(waitForLog("IMU configuration failed: "));
    EXPECT_TRUE(logContains("Failed USB control transfer OUT Error code: LIBUSB_TRANSFER_STALL."));
    EXPECT_TRUE(nodeExists(NODE));
    EXPECT_EQ(get(NODE, "running"), "true");
    stop();
}

TEST_F(PelgrinModuleTest, UnpluggingStopsTheModule) {
    ASSERT_TRUE(startWith(camera(20) + "when unplug.now unplug cam\n"));
    ASSERT_TRUE(opened());
    std::ofstream(home.path() / "unplug.now").put('\n');
    ASSERT_TRUE(waitUntil([&] { return request(ConfigAction::GET, NODE, "running").valueText() == "false"; }, TIMEOUT))
        << log();
    stop();
}

TEST_F(PelgrinModuleTest, TwoCamerasOnOneCableShareTheirTimeBase) {
    const std::filesystem::path scenario = home.path() / "bus.scenario";
    std::ofstream(scenario)
        << "device a family=Pelgrin product=0x8419 bcdDevice=0x0309 bus=1 address=4 serial=0000000A master=1 cable=1\n"
        << "device b family=Pelgrin product=0x8419 bcdDevice=0x0309 bus=1 address=5 serial=0000000B master=0 cable=1\n";
    environment["EK_USB_SCENARIO"] = scenario.string();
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

TEST_F(PelgrinModuleTest, WithoutACameraTheModuleStaysDisabled) {
    ASSERT_TRUE(startWith(""));
    ASSERT_TRUE(waitUntil([&] { return request(ConfigAction::GET, NODE, "running").valueText() == "false"; }, TIMEOUT))
        << log();
    EXPECT_FALSE(nodeExists("/system/devices/pelgrin_1-4/"));
    stop();
}

} // namespace
