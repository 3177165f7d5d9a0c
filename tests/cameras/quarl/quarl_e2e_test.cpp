// ek_quarl inside the real ek-runtime, on simulated QUARL cameras that the runtime's bus reads from a scenario file:
// what a start sends and publishes, option groups reaching the camera (biases, crop, log level, master role), the
// flatten mode on the events a recorder receives, two cameras on one cable synchronised, and the failures (no camera,
// an unplugged camera, refused requests at start and while running). The camera's side is read from the bus's
// request log.

#include "camera_runtime_fixture.hpp"
#include "recorded_objects.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarl_e2e_test {

using ek::ConfigAction;
using ek::ConfigType;
using ek::test::ConfigReply;
using ek::test::GraphModule;
using ek::test::waitUntil;

const std::string DEFAULT_BLOCK =
    "00 07 C8 10 E9 8C FF FF FF 7C 7F F5 00 00 84 04 B9 56 00 03 C9 FF FF FF 03 34 4C 00 33 45 00 01 0F 00 00 D9";

class QuarlInRuntimeTest : public ek::test::CameraRuntimeTest {
protected:
    // Writes the scenario (two QUARL cameras on cable 1 at 1-4 and 1-5, then `extra` lines) and starts the graph.
    bool startWith(const std::vector<GraphModule> &graph, const std::string &extra = "", bool cameras = true) {
        std::vector<std::string> lines;
        if (cameras) {
            lines = {"device left family=QUARL product=0x8400 bcdDevice=0x000E bus=1 address=4 serial=QL000001 cable=1",
                     "device right family=QUARL product=0x8400 bcdDevice=0x000E bus=1 address=5 serial=QR000002 "
                     "cable=1"};
        }
        lines.push_back(extra);
        scenario(lines);
        return start(graph);
    }

    // The request log's lines of camera `device` ("1-4"), without the prefix: "OUT 0xB8 0x0000 0x0000 36 00 07 ...".
    [[nodiscard]] std::vector<std::string> requests(const std::string &device) const {
        std::ifstream in(requestLogPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(device + " ")) {
                lines.push_back(line.substr(device.size() + 1));
            }
        }
        return lines;
    }

    // The bias blocks camera `device` received, as hex text.
    [[nodiscard]] std::vector<std::string> biasBlocks(const std::string &device) const {
        std::vector<std::string> blocks;
        const std::string prefix = "OUT 0xB8 0x0000 0x0000 36 ";
        for (const std::string &line : requests(device)) {
            if (line.starts_with(prefix)) {
                blocks.push_back(line.substr(prefix.size()));
            }
        }
        return blocks;
    }

    bool waitForRequest(const std::string &device, const std::string &request, const size_t count = 1) {
        const bool seen = waitUntil(
            [&] {
                const std::vector<std::string> lines = requests(device);
                return static_cast<size_t>(std::count(lines.begin(), lines.end(), request)) >= count;
            },
            TIMEOUT);
        EXPECT_TRUE(seen) << device << " never got '" << request << "'; log:\n" << log();
        return seen;
    }

    // ek_output_file "rec" recording `from` into the test's home.
    [[nodiscard]] GraphModule recorder(const std::string &from) const {
        return {"rec",
                "ek_output_file",
                {{"directory", "string", home.path().string()}, {"running", "bool", "true"}},
                {{"output0", from}}};
    }

    static GraphModule camera(const std::string &name, const std::string &serial,
                              std::vector<GraphModule::Attribute> attributes = {}) {
        attributes.push_back({"serialNumber", "string", serial});
        attributes.push_back({"running", "bool", "true"});
        return {name, "ek_quarl", attributes, {}};
    }
};

TEST_F(QuarlInRuntimeTest, StartsConfiguresAndDescribesTheCamera) {
    const auto hostMicroseconds = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const int64_t before = hostMicroseconds();
    ASSERT_TRUE(startWith({camera("cam", "QL000001"), recorder("cam[events]")}));
    ASSERT_TRUE(waitFor(camNode("cam"), "isRunning", "true"));
    ASSERT_TRUE(waitFor(camNode("cam", "sourceInfo/"), "syncStatus", "NO_SYNC"));
    // The host time of the camera's first timestamp reset.
    const int64_t offset = std::stoll(get(camNode("cam", "sourceInfo/"), "tsOffset"));
    EXPECT_GE(offset, before);
    EXPECT_LE(offset, hostMicroseconds());
    EXPECT_EQ(get(camNode("cam", "sourceInfo/"), "source"), "QUARL_QL000001");
    EXPECT_EQ(get(camNode("cam", "sourceInfo/"), "usbDeviceAddress"), "4");
    EXPECT_EQ(get(camNode("cam", "sourceInfo/"), "firmwareVersion"), "14");
    EXPECT_EQ(get(camNode("cam", "sourceInfo/"), "deviceIsMaster"), "true");
    EXPECT_EQ(get(camNode("cam", "outputs/events/info/"), "sizeX"), "128");
    EXPECT_EQ(get(camNode("cam", "outputs/triggers/info/"), "source"), "QUARL_QL000001");
    EXPECT_TRUE(nodeExists("/system/devices/quarl_1-5/"));

    // The device's start-up, then the groups: the master request again and twelve blocks of the option values.
    std::vector<std::string> startUp = requests("1-4");
    std::erase_if(startUp, [](const std::string &line) { return line.starts_with("level"); });
    ASSERT_GE(startUp.size(), 6U);
    EXPECT_EQ(std::vector<std::string>(startUp.begin(), startUp.begin() + 6),
              (std::vector<std::string>{"OUT 0xB1 0x0003 0x0000 0", "OUT 0xC6 0x0000 0x0000 0",
                                        "OUT 0xBE 0x0001 0x0000 0", "OUT 0xB8 0x0000 0x0000 36 " + DEFAULT_BLOCK,
                                        "OUT 0xB3 0x0000 0x0000 0", "OUT 0xBB 0x0000 0x0000 0"}));
    EXPECT_EQ(biasBlocks("1-4").size(), 13U);

    // One bias: twelve blocks, the new value from the call for its index (diffOff, bytes 12-14) on.
    put(camNode("cam", "bias/"), "diffOff", ConfigType::INT, "4660");
    ASSERT_TRUE(waitUntil([&] { return biasBlocks("1-4").size() == 25; }, TIMEOUT));
    const std::vector<std::string> blocks = biasBlocks("1-4");
    for (size_t call = 0; call < 12; ++call) {
        EXPECT_EQ(blocks[13 + call].substr(12 * 3, 8), call < 4 ? "00 00 84" : "00 12 34") << call;
    }

    // A crop area that does not fit is refused with a warning; made to fit, it is applied.
    put(camNode("cam", "events/"), "cropStartX", ConfigType::INT, "100");
    ASSERT_TRUE(waitForLog("Invalid events crop area setting, verify that (cropStartX + cropWidth) is smaller than "
                           "sensor width and that (cropStartY + cropHeight) is smaller than sensor height."));
    put(camNode("cam", "events/"), "cropWidth", ConfigType::INT, "28");
    EXPECT_EQ(logLines("Invalid events crop area").size(), 1U);

    // Events reach a consumer.
    EXPECT_TRUE(waitUntil([&] { return std::stol(get(camNode("rec"), "writtenPacketsElements")) > 0; }, TIMEOUT));

    // The log level reaches the camera and libusb (never above INFO there); the USB thread's lines carry the
    // module's name.
    put(camNode("cam"), "logLevel", ConfigType::STRING, "DEBUG");
    ASSERT_TRUE(waitForRequest("1-4", "OUT 0xB1 0x0004 0x0000 0"));
    ASSERT_TRUE(waitForLog(": cam: QUARL_QL000001: Timestamp wrap event received."));
    put(camNode("cam"), "logLevel", ConfigType::STRING, "NOTICE");
    ASSERT_TRUE(waitForRequest("1-4", "OUT 0xB1 0x0003 0x0000 0", 2));
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::vector<std::string> lines = requests("1-4");
            return std::count(lines.begin(), lines.end(), "level 3") >= 2;
        },
        TIMEOUT));

    // Secondary: the camera is told, the role is shown, and the synchronisation fields are no client's any more.
    put(camNode("cam", "system/"), "setMaster", ConfigType::BOOL, "false");
    ASSERT_TRUE(waitForRequest("1-4", "OUT 0xBE 0x0000 0x0000 0"));
    EXPECT_TRUE(waitFor(camNode("cam", "sourceInfo/"), "deviceIsMaster", "false"));
    EXPECT_TRUE(tryPut(camNode("cam"), "syncTime", ConfigType::BOOL, "true").isError());
    EXPECT_TRUE(tryPut(camNode("cam"), "syncWith", ConfigType::STRING, "other").isError());
    put(camNode("cam", "system/"), "setMaster", ConfigType::BOOL, "true");
    EXPECT_TRUE(waitFor(camNode("cam", "sourceInfo/"), "deviceIsMaster", "true"));
    EXPECT_FALSE(tryPut(camNode("cam"), "syncWith", ConfigType::STRING, "other").isError());
    EXPECT_TRUE(logLines(": ERROR: cam").empty()) << log();
}

// The simulated scene alternates the polarity from one event to the next, so a long run of ON events in the recording
// can only come from the flatten mode.
TEST_F(QuarlInRuntimeTest, FlattenOnOnlyKeepsOnlyOnEventsUntilSetBack) {
    ASSERT_TRUE(startWith({camera("cam", "QL000001"), recorder("cam[events]")}));
    ASSERT_TRUE(waitFor(camNode("cam"), "isRunning", "true"));
    const auto written = [&] { return std::stol(get(camNode("rec"), "writtenPacketsElements")); };
    const auto writtenMore = [&](const long count) {
        const long mark = written();
        return waitUntil([&] { return written() >= mark + count; }, TIMEOUT);
    };
    // Events already on their way when a put applies still carry both polarities: each stretch is long enough to
    // outlast them, and a run of 100 ON events does not happen by chance in the simulated scene.
    constexpr long STRETCH = 10000;
    constexpr size_t LONG_RUN = 100;
    ASSERT_TRUE(writtenMore(1));
    put(camNode("cam", "events/"), "flatten", ConfigType::STRING, "ON only");
    ASSERT_TRUE(writtenMore(STRETCH));
    put(camNode("cam", "events/"), "flatten", ConfigType::STRING, "none");
    ASSERT_TRUE(writtenMore(STRETCH));
    // The camera's stop stops the recorder first, which records what it still has queued and closes the file.
    put(camNode("cam"), "running", ConfigType::BOOL, "false");
    const std::filesystem::path recorded = recordingOf("rec");
    ASSERT_TRUE(waitUntil([&] { return ek::test::hasDataTable(recorded); }, TIMEOUT)) << log();

    const std::vector<ek::Event> events = ek::test::recordedEvents(recorded);
    // The longest run of ON events, and what comes before and after it.
    size_t runStart = 0;
    size_t runLength = 0;
    for (size_t i = 0; i < events.size();) {
        size_t j = i;
        while (j < events.size() && events[j].polarity) {
            ++j;
        }
        if (j - i > runLength) {
            runStart = i;
            runLength = j - i;
        }
        i = j + 1;
    }
    const auto offEvents = [&](const size_t from, const size_t to) {
        return std::count_if(events.begin() + static_cast<std::ptrdiff_t>(from),
                             events.begin() + static_cast<std::ptrdiff_t>(to),
                             [](const ek::Event &event) { return !event.polarity; });
    };
    EXPECT_GE(runLength, LONG_RUN) << events.size() << " events";
    EXPECT_GT(offEvents(0, runStart), 0);
    // Set back, both polarities again, about as many of each.
    const size_t tail = events.size() - (runStart + runLength);
    EXPECT_GE(tail, LONG_RUN);
    EXPECT_GE(offEvents(runStart + runLength, events.size()), static_cast<std::ptrdiff_t>(tail / 3));
}

TEST_F(QuarlInRuntimeTest, TwoCamerasOnOneCableSynchronise) {
    ASSERT_TRUE(startWith({camera("left", "QL000001"), camera("right", "QR000002")}));
    ASSERT_TRUE(waitFor(camNode("left", "sourceInfo/"), "syncStatus", "NO_SYNC"));
    ASSERT_TRUE(waitFor(camNode("right", "sourceInfo/"), "syncStatus", "NO_SYNC"));
    // Both started as masters; the secondary's role follows its option.
    put(camNode("right", "system/"), "setMaster", ConfigType::BOOL, "false");
    ASSERT_TRUE(waitFor(camNode("right", "sourceInfo/"), "deviceIsMaster", "false"));
    put(camNode("left"), "syncWith", ConfigType::STRING, "right");
    put(camNode("left"), "syncTime", ConfigType::BOOL, "true");
    ASSERT_TRUE(waitFor(camNode("left", "sourceInfo/"), "syncStatus", "SYNC_OK"));
    ASSERT_TRUE(waitFor(camNode("right", "sourceInfo/"), "syncStatus", "SYNC_OK"));
    EXPECT_EQ(get(camNode("right", "sourceInfo/"), "tsOffset"), get(camNode("left", "sourceInfo/"), "tsOffset"));
    EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
}

TEST_F(QuarlInRuntimeTest, NoCameraDisablesTheModule) {
    ASSERT_TRUE(startWith({camera("cam", "")}, "", false));
    ASSERT_TRUE(waitForLog("moduleInit(): 'No QUARL camera"));
    EXPECT_TRUE(waitFor(camNode("cam"), "isRunning", "false"));
}

TEST_F(QuarlInRuntimeTest, UnpluggedCameraStopsTheModule) {
    ASSERT_TRUE(startWith({camera("cam", "QL000001")}, "at 8000 unplug left\n"));
    ASSERT_TRUE(waitFor(camNode("cam"), "running", "false"));
    // It had started: the stream was running when the camera went.
    const std::vector<std::string> lines = requests("1-4");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "OUT 0xBB 0x0000 0x0000 0"), lines.end());
}

TEST_F(QuarlInRuntimeTest, RefusedBiasesFailTheStartAndLaterTheChange) {
    // The first block is refused: the start fails, and changes after it reach no module. A block refused later (the
    // second fault, long after the restart below) fails the change that sent it.
    ASSERT_TRUE(startWith({camera("cam", "QL000001")},
                          "at 0 stall left request=0xB8 count=1\nat 25000 stall left request=0xB8 count=1\n"));
    ASSERT_TRUE(waitForLog("disabling module."));
    // The failure line comes before the runtime turns `running` off: a start sent between the two would be lost.
    ASSERT_TRUE(waitFor(camNode("cam"), "running", "false"));
    put(camNode("cam", "bias/"), "pr", ConfigType::INT, "300");
    put(camNode("cam", "system/"), "timeInterval", ConfigType::INT, "5000");
    put(camNode("cam", "events/"), "flatten", ConfigType::STRING, "ON only");

    // Started again, it runs; a refused block then reaches the writer, and the runtime goes on.
    put(camNode("cam"), "running", ConfigType::BOOL, "true");
    ASSERT_TRUE(waitFor(camNode("cam"), "isRunning", "true"));
    ASSERT_TRUE(waitFor(camNode("cam", "sourceInfo/"), "syncStatus", "NO_SYNC"));
    EXPECT_EQ(get(camNode("cam", "bias/"), "pr"), "300");
    const std::vector<std::string> blocks = biasBlocks("1-4");
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().substr(33 * 3), "00 01 2C");

    // Changes until the second fault refuses one: its writer gets the error, the runtime and the module go on.
    std::string refusal;
    ASSERT_TRUE(waitUntil(
        [&, value = 301]() mutable {
            const ConfigReply reply = tryPut(camNode("cam", "bias/"), "pr", ConfigType::INT, std::to_string(value++));
            refusal = reply.valueText();
            return reply.isError();
        },
        TIMEOUT));
    EXPECT_NE(refusal.find("Bias configuration failed: Failed USB control transfer OUT"), std::string::npos) << refusal;
    ASSERT_TRUE(waitForLog("Bias configuration failed: "));
    EXPECT_EQ(get(camNode("cam"), "isRunning"), "true");
    put(camNode("cam", "bias/"), "pr", ConfigType::INT, "217");
    EXPECT_TRUE(waitUntil([&] { return biasBlocks("1-4").back().substr(33 * 3) == "00 00 D9"; }, TIMEOUT));
}

} // namespace quarl_e2e_test
