// The Orlith module inside the real ek-runtime with a simulated Orlith camera: what a client sees of its options,
// outputs and device information, a frame-rate change written back into the exposure, all nine outputs recorded by
// three recorders and read back stream by stream, an IMU setting the camera refuses coming back to the client as an
// error, and a frame rate set while the module starts reaching the sensor.

#include "aedat4_test_reader.hpp"
#include "recorded_objects.hpp"
#include "runtime_graph_fixture.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/power_measurement.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::ConfigAction;
using ek::ConfigType;
using ek::test::waitUntil;

class OrlithInRuntimeTest : public ek::test::RuntimeGraphTest {
protected:
    // The camera (bus 3, address 9) sending `fps` frames a second, the request log and the given fault lines. A test
    // that needs no data keeps the rate low: under the sanitizers every frame costs the runtime much work, and a
    // module that falls behind holds a long backlog of large frames.
    void scenario(const std::vector<std::string> &faults, const int fps) {
        const fs::path file = home.path() / "bus.scenario";
        std::ofstream out(file);
        out << "requestLog " << requestLog().string() << "\n"
            << "device cam family=Orlith vendor=0x337D product=0x8888 bcdDevice=0x040A bus=3 address=9 "
               "serial=0000ABCD frames="
            << fps << "\n";
        for (const std::string &line : faults) {
            out << line << "\n";
        }
        environment["EK_USB_SCENARIO"] = file.string();
    }

    fs::path requestLog() const { return home.path() / "requests.log"; }

    // The data of the last control write `request` (wValue, wIndex) to the camera, read big-endian; empty when there
    // was none. Sensor register k is written with one 0xB8 request at byte address 4 × k, a setting of the camera's
    // own with 0xBF (module, parameter).
    std::optional<uint64_t> lastWrite(const std::string &request, const uint16_t wValue, const uint16_t wIndex) const {
        std::optional<uint64_t> value;
        std::ifstream in(requestLog());
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string who;
            std::string direction;
            std::string name;
            std::string value16;
            std::string index16;
            size_t length = 0;
            if (!(fields >> who >> direction >> name >> value16 >> index16 >> length) || who != "3-9" ||
                direction != "OUT" || name != request || std::stoul(value16, nullptr, 16) != wValue ||
                std::stoul(index16, nullptr, 16) != wIndex) {
                continue;
            }
            uint64_t data = 0;
            for (std::string byte; fields >> byte;) {
                data = (data << 8) | std::stoul(byte, nullptr, 16);
            }
            value = data;
        }
        return value;
    }

    bool cameraRunning() {
        const bool running = waitUntil(
            [&] { return request(ConfigAction::GET, "/mainloop/cam/", "isRunning").valueText() == "true"; }, TIMEOUT);
        EXPECT_TRUE(running) << log();
        return running;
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
    scenario({}, 20);
    const std::vector<std::vector<std::string>> streams{
        {"frames", "iFrames", "pFrames", "motionVectors"},
        {"iFramesVisualization", "pFramesVisualization", "events", "imu"},
        {"powerMeasurements"}};
    ASSERT_TRUE(start({{"cam", "ek_orlith", {{"running", "bool", "false"}}, {}},
                       recorder("recA", streams[0], home.path()),
                       recorder("recB", streams[1], home.path()),
                       recorder("recC", streams[2], home.path())}));
    // Each recorder queues at most a few packets of each stream: the camera module waits for it instead (and the
    // camera's queues overwrite what it cannot wait for), so what a recorder still writes at its stop does not grow
    // with how far a slow machine fell behind.
    for (size_t recorder = 0; recorder < streams.size(); ++recorder) {
        for (size_t input = 0; input < streams[recorder].size(); ++input) {
            put(fmt::format("/mainloop/rec{:c}/inputs/output{:d}/", static_cast<char>('A' + recorder), input),
                "queueLimit", ConfigType::INT, "8");
        }
    }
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

    // A higher frame rate shortens the exposure. The simulated camera still sends 20 frames a second.
    put("/mainloop/cam/frames/", "fps", ConfigType::FLOAT, "200");
    EXPECT_EQ(get("/mainloop/cam/frames/", "exposureUs"), "4950");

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
    // A stop drops what a recorder still has queued: each recorder holds a packet of each of its streams first.
    for (size_t recorder = 0; recorder < streams.size(); ++recorder) {
        const fs::path file = recordingOf(fmt::format("rec{:c}", static_cast<char>('A' + recorder)));
        ASSERT_TRUE(
            waitUntil([&] { return ek::test::recordedStreams(file).size() == streams[recorder].size(); }, TIMEOUT))
            << file << "\n"
            << log();
    }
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

TEST_F(OrlithInRuntimeTest, ARefusedImuSettingIsAnErrorReplyAndEverythingGoesOn) {
    // The next IMU write after the file exists stalls.
    scenario({"when stall.now stall cam request=0xBF count=1"}, 2);
    ASSERT_TRUE(start({{"cam", "ek_orlith", {{"running", "bool", "true"}}, {}}}));
    ASSERT_TRUE(cameraRunning());
    std::ofstream(home.path() / "stall.now").put('\n');
    // The bus looks for the file before it completes any transfer: once a change that talks to the sensor (and sends
    // no IMU write) has been answered, the stall waits for the next IMU write.
    put("/mainloop/cam/events/", "flatten", ConfigType::STRING, "all ON");

    // The reply carries the cause: a failure's text with its stack trace is cut to what fits into one message.
    const ek::test::ConfigReply refused = tryPut("/mainloop/cam/imu/", "gyroRange", ConfigType::STRING, "±250°/s");
    EXPECT_TRUE(refused.isError()) << refused.valueText();
    EXPECT_NE(refused.valueText().find("LIBUSB_TRANSFER_STALL"), std::string::npos) << refused.valueText();
    EXPECT_TRUE(waitForLog("ERROR: cam: imu configuration failed: "));
    EXPECT_TRUE(waitForLog("LIBUSB_TRANSFER_STALL"));
    EXPECT_EQ(lastWrite("0xBF", 3, 10), 2U) << "the refused change ends at its first write";

    // The server, the main loop and the module go on, and the next IMU change reaches the camera.
    put("/mainloop/cam/imu/", "gyroRange", ConfigType::STRING, "±125°/s");
    EXPECT_EQ(lastWrite("0xBF", 3, 10), 4U);
    EXPECT_EQ(get("/mainloop/cam/", "isRunning"), "true");
    EXPECT_EQ(get("/mainloop/cam/", "running"), "true");
    stop();
}

TEST_F(OrlithInRuntimeTest, AFrameRateSetRightAfterTheModuleIsAddedReachesTheSensor) {
    scenario({}, 2);
    ASSERT_TRUE(start({}));
    const ek::test::ConfigReply added = [&] {
        ek::net::ConfigMessageFields fields;
        fields.action = ConfigAction::ADD_MODULE;
        fields.node = "cam";
        fields.key = "ek_orlith";
        return client->request(fields);
    }();
    ASSERT_FALSE(added.isError()) << added.valueText();
    // At once: the module may be constructing, or not yet; either way the camera must end at 200 fps.
    put("/mainloop/cam/", "running", ConfigType::BOOL, "true");
    put("/mainloop/cam/frames/", "fps", ConfigType::FLOAT, "200");
    ASSERT_TRUE(cameraRunning());

    // 200 fps: a frame period of 125000 cycles of the 25 MHz main clock, and the exposure shortened to 4950 µs.
    EXPECT_EQ(lastWrite("0xB8", 0, 11 * 4), 125000U) << log();
    EXPECT_EQ(get("/mainloop/cam/frames/", "exposureUs"), "4950");
    stop();
}

} // namespace
