// The Orlith module inside the real ek-runtime with a simulated Orlith camera: what a client sees of its options,
// outputs and device information, a frame-rate change written back into the exposure, and all nine outputs recorded
// by three recorders and read back stream by stream.

#include "aedat4_test_reader.hpp"
#include "recorded_objects.hpp"
#include "runtime_graph_fixture.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/power_measurement.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::ConfigType;
using ek::test::waitUntil;

class OrlithInRuntimeTest : public ek::test::RuntimeGraphTest {
protected:
    void SetUp() override {
        RuntimeGraphTest::SetUp();
        const fs::path scenario = home.path() / "bus.scenario";
        std::ofstream(scenario) << "device cam family=Orlith vendor=0x337D product=0x8888 bcdDevice=0x040A bus=3 "
                                   "address=9 serial=0000ABCD frames=20\n";
        environment["EK_USB_SCENARIO"] = scenario.string();
    }

    static ek::test::GraphModule recorder(const std::string &name, const std::vector<std::string> &outputs,
                                          const fs::path &directory) {
        ek::test::GraphModule module{
            name,
            "ek_output_file",
            {{"running", "bool", "true"}, {"directory", "string", directory.string()}, {"prefix", "string", name}},
            {}};
        for (size_t k = 0; k < outputs.size(); ++k) {
            module.inputs.emplace_back("output" + std::to_string(k), "cam[" + outputs[k] + "]");
        }
        return module;
    }

    // Stops the recorder and returns its file once complete; empty (with a failure) when it does not come.
    fs::path finishedRecording(const std::string &name) {
        const fs::path file = recordingOf(name);
        EXPECT_FALSE(file.empty()) << name << " opened no file; log:\n" << log();
        put("/mainloop/" + name + "/", "running", ConfigType::BOOL, "false");
        const bool complete = waitUntil([&] { return ek::test::hasDataTable(file); }, TIMEOUT);
        EXPECT_TRUE(complete) << name << " did not complete " << file << "; log:\n" << log();
        return complete ? file : fs::path();
    }
};

TEST_F(OrlithInRuntimeTest, ClientSeesTheModuleAndEveryOutputIsRecorded) {
    const std::vector<std::vector<std::string>> streams{
        {"frames", "iFrames", "pFrames", "motionVectors"},
        {"iFramesVisualization", "pFramesVisualization", "events", "imu"},
        {"powerMeasurements"}};
    ASSERT_TRUE(start({{"cam", "ek_orlith", {{"running", "bool", "false"}}, {}},
                       recorder("recA", streams[0], home.path()),
                       recorder("recB", streams[1], home.path()),
                       recorder("recC", streams[2], home.path())}));
    // Before the start: polarity-event I-frames, which bring events, every fourth frame, and wavelet-motion P-frames,
    // which bring motion vectors.
    put("/mainloop/cam/frames/", "iFrameMode", ConfigType::STRING, "PolarityEvent");
    EXPECT_EQ(get("/mainloop/cam/frames/", "pFrameMode"), "PolarityEvent");
    put("/mainloop/cam/frames/", "pFrameMode", ConfigType::STRING, "WaveletMotion");
    put("/mainloop/cam/frames/", "pToIRatio", ConfigType::INT, "3");
    put("/mainloop/cam/", "running", ConfigType::BOOL, "true");
    ASSERT_TRUE(waitUntil([&] { return get("/mainloop/cam/", "isRunning") == "true"; }, TIMEOUT)) << log();

    // Options as a client reads them, the device information and the discovered camera.
    EXPECT_EQ(std::stod(get("/mainloop/cam/frames/", "fps")), 100.0);
    EXPECT_EQ(get("/mainloop/cam/events/", "threshold"), "EKS");
    EXPECT_EQ(get("/mainloop/cam/sourceInfo/", "serialNumber"), "0000ABCD");
    EXPECT_EQ(get("/mainloop/cam/sourceInfo/", "usbBusNumber"), "3");
    EXPECT_EQ(get("/mainloop/cam/outputs/motionVectors/info/", "sizeX"), "80");
    EXPECT_EQ(get("/system/devices/orlith_3-9/", "OpenWithModule"), "ek_orlith");

    // A higher frame rate shortens the exposure.
    put("/mainloop/cam/frames/", "fps", ConfigType::FLOAT, "1000");
    EXPECT_EQ(get("/mainloop/cam/frames/", "exposureUs"), "990");

    // Each recorder has written packets beyond its file's header before it stops.
    std::vector<uintmax_t> opened;
    for (const char *name : {"recA", "recB", "recC"}) {
        ASSERT_TRUE(waitUntil([&] { return fs::exists(recordingOf(name)); }, TIMEOUT)) << name << "\n" << log();
        opened.push_back(fs::file_size(recordingOf(name)));
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            return fs::file_size(recordingOf("recA")) > opened[0] + 20000 &&
                   fs::file_size(recordingOf("recB")) > opened[1] + 20000 &&
                   fs::file_size(recordingOf("recC")) > opened[2] + 1000;
        },
        TIMEOUT))
        << log();
    const fs::path a = finishedRecording("recA");
    const fs::path b = finishedRecording("recB");
    const fs::path c = finishedRecording("recC");
    ASSERT_FALSE(a.empty() || b.empty() || c.empty());

    for (int32_t stream = 0; stream < 4; ++stream) {
        const auto frames = ek::test::recordedPackets<ek::Frame>(a, "FRME", stream);
        EXPECT_FALSE(frames.empty()) << streams[0][static_cast<size_t>(stream)];
        const cv::Size limit = stream == 3 ? cv::Size(80, 60) : cv::Size(640, 480);
        for (const ek::Frame &frame : frames) {
            EXPECT_LE(frame.image.cols, limit.width);
            EXPECT_LE(frame.image.rows, limit.height);
        }
    }
    for (int32_t stream = 0; stream < 2; ++stream) {
        const auto views = ek::test::recordedPackets<ek::Frame>(b, "FRME", stream);
        ASSERT_FALSE(views.empty()) << stream;
        EXPECT_EQ(views.front().source, ek::FrameSource::VISUALIZATION);
    }
    EXPECT_FALSE(ek::test::recordedPackets<ek::EventPacket>(b, "EVTS", 2).empty());
    EXPECT_FALSE(ek::test::recordedPackets<ek::IMUPacket>(b, "IMUS", 3).empty());
    const auto power = ek::test::recordedPackets<ek::PowerMeasurementPacket>(c, "PWRM", 0);
    ASSERT_FALSE(power.empty());
    EXPECT_EQ(power.front().elements.front().rail, "Sensor Analog");
    EXPECT_TRUE(logLines("cam: ERROR").empty()) << log();
    stop();
}

} // namespace
