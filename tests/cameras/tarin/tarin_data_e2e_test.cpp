// ek_tarin's data and log level inside the real ek-runtime: a simulated TARIN346 recorded by ek_output_file, the
// recording decoded stream by stream; `logLevel` reaching the USB layer, libusb and the camera.

#include "recorded_objects.hpp"
#include "tarin_runtime_fixture.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/trigger.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using ek::ConfigAction;
using ek::ConfigType;

class TarinDataTest : public ek::test::TarinRuntimeTest {};

TEST_F(TarinDataTest, RecordingHoldsEveryStreamOfTheCamera) {
    // On the camera's own device time, a few frames a second of it; what the camera's rings drop while the recorder
    // holds the module up on a busy machine leaves gaps, and the module reports it when it stops.
    scenario({TARIN346});
    ASSERT_TRUE(startCamera(
        {{"system/timeInterval", "int", "5000"},
         {"frames/frameInterval", "int", "200000"},
         // A pulse train whose generated rising edges the running detector reports as triggers.
         {"triggers/detectorRun", "bool", "true"},
         {"triggers/generatorRun", "bool", "true"},
         {"triggers/generatorHighTime", "int", "2000"},
         {"triggers/generatorLowTime", "int", "3000"},
         {"triggers/generatorInjectTriggerOnRisingEdge", "bool", "true"}},
        {{"rec",
          "ek_output_file",
          {{"running", "bool", "true"}, {"directory", "string", home.path().string()}, {"prefix", "string", "tarin"}},
          {{"output0", "cam[events]"},
           {"output1", "cam[frames]"},
           {"output2", "cam[imu]"},
           {"output3", "cam[triggers]"}}}}));

    ASSERT_TRUE(ek::test::waitUntil(
        [&] {
            const std::string written = get(camNode("rec"), "writtenPacketsNumber");
            return !written.empty() && std::stol(written) >= 40;
        },
        TIMEOUT))
        << log();
    const std::filesystem::path file = recordingOf("rec");
    ASSERT_FALSE(file.empty()) << log();
    // A stop drops what the recorder still has queued: the file holds every stream, an exposure start and a generated
    // rising edge before it.
    const auto triggerSeen = [&](const ek::TriggerType type) {
        for (const ek::TriggerPacket &packet : ek::test::recordedPackets<ek::TriggerPacket>(file, "TRIG", 3)) {
            for (const ek::Trigger &trigger : packet.elements) {
                if (trigger.type == type) {
                    return true;
                }
            }
        }
        return false;
    };
    ASSERT_TRUE(ek::test::waitUntil(
        [&] {
            return ek::test::recordedStreams(file).size() == 4 &&
                   triggerSeen(ek::TriggerType::EXTERNAL_GENERATOR_RISING_EDGE) &&
                   triggerSeen(ek::TriggerType::EXPOSURE_START);
        },
        TIMEOUT))
        << log();
    stop();

    const auto events = ek::test::recordedPackets<ek::EventPacket>(file, "EVTS", 0);
    const auto frames = ek::test::recordedPackets<ek::Frame>(file, "FRME", 1);
    const auto imu = ek::test::recordedPackets<ek::IMUPacket>(file, "IMUS", 2);
    const auto triggers = ek::test::recordedPackets<ek::TriggerPacket>(file, "TRIG", 3);
    ASSERT_FALSE(events.empty());
    ASSERT_FALSE(frames.empty());
    ASSERT_FALSE(imu.empty());
    ASSERT_FALSE(triggers.empty());

    for (const ek::EventPacket &packet : events) {
        ASSERT_FALSE(packet.elements.empty());
        for (const ek::Event &event : packet.elements) {
            ASSERT_TRUE(event.x >= 0 && event.x < 346 && event.y >= 0 && event.y < 260) << event.x << "," << event.y;
        }
    }
    for (const ek::Frame &frame : frames) {
        EXPECT_LE(frame.image.cols, 346);
        EXPECT_LE(frame.image.rows, 260);
        // Exposure in µs: within the camera's range, not its ADC cycles.
        EXPECT_GE(frame.exposure, 1);
        EXPECT_LE(frame.exposure, 4194303);
    }
    // The first frame the camera made carries the start-up exposure, before automatic exposure changes it; it is the
    // first one recorded unless the frame ring dropped frames, which the summary at the module's close counts.
    const auto overwritten = logLines("Data overwritten before it was sent on: ");
    if (overwritten.empty() || overwritten.back().find("event batches, 0 frames, ") != std::string::npos) {
        EXPECT_EQ(frames.front().exposure, 20000) << "the start-up exposure";
    }
    for (const ek::IMUPacket &packet : imu) {
        for (const ek::IMU &sample : packet.elements) {
            // The simulated camera measures 0.25 g, -0.5 g, 1 g.
            EXPECT_NEAR(sample.accelerometerZ, 1.0F, 0.01F);
        }
    }
    // The frame readout's markers and the generator's rising edges arrive as triggers.
    size_t exposureStarts = 0;
    size_t rising = 0;
    for (const ek::TriggerPacket &packet : triggers) {
        for (const ek::Trigger &trigger : packet.elements) {
            exposureStarts += trigger.type == ek::TriggerType::EXPOSURE_START ? 1 : 0;
            rising += trigger.type == ek::TriggerType::EXTERNAL_GENERATOR_RISING_EDGE ? 1 : 0;
        }
    }
    EXPECT_GT(exposureStarts, 0U);
    EXPECT_GT(rising, 0U);
}

TEST_F(TarinDataTest, ShippedScenarioRunsACameraIntoAnAccumulator) {
    environment["EK_USB_SCENARIO"] = EK_TARIN_SCENARIO;
    ASSERT_TRUE(
        startCamera({}, {{"acc", "ek_accumulator", {{"running", "bool", "true"}}, {{"events", "cam[events]"}}}}));
    EXPECT_EQ(get("/system/devices/tarin_1-3/", "OpenWithModule"), "ek_tarin");
    EXPECT_TRUE(waitFor(camNode("acc"), "isRunning", "true"));
    EXPECT_EQ(get(camNode("acc", "outputs/frames/info/"), "sizeX"), "346");
}

TEST_F(TarinDataTest, LogLevelReachesTheUsbLayerLibusbAndTheCamera) {
    scenario({TARIN346});
    ASSERT_TRUE(startCamera());

    struct Case {
        const char *logLevel;
        int usb;
        int libusb;
    };
    for (const Case &level : {Case{"CRITICAL", 1, 1}, Case{"critical", 3, 3}, Case{"DEBUG", 4, 3}}) {
        SCOPED_TRACE(level.logLevel);
        const size_t before = requestLines().size();
        put(camNode(), "logLevel", ConfigType::STRING, level.logLevel);
        const std::string camera = fmt::format("1-3 OUT 0xB1 0x{:04X} 0x0000 0", level.usb);
        const std::string libusb = fmt::format("1-3 level {}", level.libusb);
        bool cameraSeen = false;
        bool libusbSeen = false;
        EXPECT_TRUE(ek::test::waitUntil(
            [&] {
                const std::vector<std::string> lines = requestLines();
                for (size_t i = before; i < lines.size(); ++i) {
                    cameraSeen = cameraSeen || lines[i] == camera;
                    libusbSeen = libusbSeen || lines[i] == libusb;
                }
                return cameraSeen && libusbSeen;
            },
            TIMEOUT))
            << "camera request seen: " << cameraSeen << ", libusb level seen: " << libusbSeen;
    }
}

} // namespace
