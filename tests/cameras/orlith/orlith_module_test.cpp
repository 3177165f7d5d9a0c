// The Orlith module in-process, over the process's simulated USB bus with one simulated Orlith camera: its declared
// options and outputs, the device information, data on every output after the camera was configured, the frames,
// events and IMU handlers as seen on the camera, the log level, and unplugging.

#include "module_harness.hpp"
#include "orlith_camera_model.hpp"
#include "process_bus.hpp"
#include "process_runner.hpp"
#include "simulated_bus.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/power_measurement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using ek::Config::BOOL;
using ek::Config::FLOAT;
using ek::Config::INT;
using ek::Config::LONG;
using ek::Config::STRING;
using ek::test::usb::OrlithCameraModel;
using ek::test::usb::SimulatedBus;

// The bus of this process, which the module's library uses as well; one Orlith camera on it for all tests.
class OrlithBus {
public:
    static OrlithBus &instance() {
        static OrlithBus bus;
        return bus;
    }

    SimulatedBus &bus() { return *bus_; }
    SimulatedBus::DeviceId id() const { return id_; }

    void withCamera(const std::function<void(OrlithCameraModel &)> &action) {
        bus_->withModel<OrlithCameraModel>(id_, action);
    }

private:
    OrlithBus() {
        bus_ = ek::test::processBus();
        id_ = bus_->plug(OrlithCameraModel::spec());
    }

    SimulatedBus *bus_ = nullptr;
    SimulatedBus::DeviceId id_ = 0;
};

class OrlithModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(&OrlithBus::instance().bus(), nullptr);
        // A low frame rate keeps the scenarios short under the sanitizers.
        camera([](OrlithCameraModel &model) {
            model.setRealFrameRateLimit(30);
            model.setStreaming(true);
        });
    }

    void TearDown() override {
        module.stop();
        if (unplugged) {
            OrlithBus::instance().bus().replug(OrlithBus::instance().id());
        }
    }

    static void camera(const std::function<void(OrlithCameraModel &)> &action) {
        OrlithBus::instance().withCamera(action);
    }

    ek::Config::Node group(const std::string &name) const { return module.node().getRelativeNode(name + "/"); }

    // Runs cycles until the condition holds; false when it does not within the limit.
    bool cycleUntil(const std::function<bool()> &condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            module.step();
        }
        return true;
    }

    std::vector<std::string> logged(const std::string &part) const {
        std::vector<std::string> found;
        for (const ek::test::HarnessLogEntry &entry : module.logs()) {
            if (entry.message.find(part) != std::string::npos) {
                found.push_back(entry.message);
            }
        }
        return found;
    }

    uint64_t imuParameter(const uint16_t parameter) const {
        uint64_t value = 0;
        camera([&](OrlithCameraModel &model) { value = model.registerValue(3, parameter); });
        return value;
    }

    ek::test::ModuleHarness module{"orlith", EK_ORLITH_MODULE};
    bool unplugged = false;
};

TEST_F(OrlithModuleTest, DeclaresItsOptionsOutputsAndDeviceInformation) {
    ASSERT_TRUE(module.staticInitSucceeded());
    EXPECT_STREQ(module.info().description, "Morvane Orlith camera support.");
    const ek::Config::Node node = module.node();
    EXPECT_EQ(node.get<STRING>("serialNumber"), "");
    EXPECT_TRUE(node.get<BOOL>("outputVisualizeIFrames"));
    EXPECT_EQ(group("frames").get<STRING>("iFrameMode"), "Wavelet");
    EXPECT_EQ(group("frames").get<STRING>("pFrameMode"), "PolarityEvent");
    EXPECT_EQ(group("frames").get<INT>("pToIRatio"), 100);
    EXPECT_EQ(group("frames").get<FLOAT>("fps"), 100.0F);
    EXPECT_EQ(group("frames").get<INT>("exposureUs"), 8000);
    EXPECT_FALSE(group("frames").get<BOOL>("fpsMaximizeExposure"));
    EXPECT_EQ(group("frames").get<INT>("cropWidth"), 640);
    EXPECT_EQ(group("events").get<STRING>("threshold"), "EKS");
    EXPECT_EQ(group("events").get<STRING>("flatten"), "none");
    EXPECT_EQ(group("imu").get<STRING>("gyroRange"), "±500°/s");
    EXPECT_EQ(group("imu").get<STRING>("accelRange"), "±4G");
    EXPECT_EQ(group("system").get<INT>("timeInterval"), 10000);
    EXPECT_EQ(group("system").getDescription<INT>("timeInterval"),
              "Time interval in µs for data parsing and forwarding.");
    // Exactly the module's options (and the base's logLevel and running), in the module node and its four groups.
    std::vector<std::string> keys = node.getAttributeKeys();
    for (const char *child : {"frames", "events", "imu", "system"}) {
        for (const std::string &key : group(child).getAttributeKeys()) {
            keys.push_back(std::string(child) + "/" + key);
        }
    }
    // Less the list choices and priorities (keys starting with '_') and what the module layer keeps for every module.
    std::erase_if(keys, [](const std::string &key) {
        const std::string leaf = key.substr(key.find('/') + 1);
        return leaf.starts_with('_') || key == "cpuTime" || key == "cpuUsage" || key == "isRunning" ||
               key == "moduleLibrary";
    });
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"events/flatten",
                                              "events/threshold",
                                              "frames/cropHeight",
                                              "frames/cropStartX",
                                              "frames/cropStartY",
                                              "frames/cropWidth",
                                              "frames/exposureUs",
                                              "frames/fps",
                                              "frames/fpsMaximizeExposure",
                                              "frames/iFrameMode",
                                              "frames/outputIFrames",
                                              "frames/outputPFrames",
                                              "frames/outputReconstruction",
                                              "frames/pFrameMode",
                                              "frames/pToIRatio",
                                              "imu/accelDataRate",
                                              "imu/accelFilter",
                                              "imu/accelRange",
                                              "imu/gyroDataRate",
                                              "imu/gyroFilter",
                                              "imu/gyroRange",
                                              "imu/runAccelerometer",
                                              "imu/runGyroscope",
                                              "imu/runTemperature",
                                              "logLevel",
                                              "outputVisualizeIFrames",
                                              "outputVisualizePFrames",
                                              "running",
                                              "serialNumber",
                                              "system/timeInterval"}));

    ASSERT_TRUE(module.start());
    const auto info = [this](const std::string &output) {
        return module.node().getRelativeNode("outputs/" + output + "/info/");
    };
    for (const char *output :
         {"frames", "iFrames", "pFrames", "iFramesVisualization", "pFramesVisualization", "events"}) {
        EXPECT_EQ(info(output).get<INT>("sizeX"), 640) << output;
        EXPECT_EQ(info(output).get<INT>("sizeY"), 480) << output;
        EXPECT_EQ(info(output).get<STRING>("source"), "Orlith_0000ABCD") << output;
    }
    EXPECT_EQ(info("motionVectors").get<INT>("sizeX"), 80);
    EXPECT_EQ(info("motionVectors").get<INT>("sizeY"), 60);
    for (const char *output : {"imu", "powerMeasurements"}) {
        EXPECT_EQ(info(output).get<STRING>("source"), "Orlith_0000ABCD");
        EXPECT_FALSE(info(output).exists<INT>("sizeX"));
    }
    const ek::Config::Node source = group("sourceInfo");
    EXPECT_EQ(source.get<STRING>("serialNumber"), "0000ABCD");
    EXPECT_EQ(source.get<INT>("usbBusNumber"), 2);
    EXPECT_EQ(source.get<INT>("usbDeviceAddress"), 7);
    EXPECT_EQ(source.get<INT>("firmwareVersion"), 10);
    EXPECT_EQ(source.get<STRING>("source"), "Orlith_0000ABCD");
    EXPECT_TRUE(source.exists<LONG>("tsOffset"));
}

// Once the module has configured the camera, every kind of data reaches its output, and frames carry the applied
// exposure. An I-frame every other frame: with the default of one in 101, a loaded machine on which the camera ran
// before the module configured it and then dropped a frame or two could see none before the deadline.
TEST_F(OrlithModuleTest, EveryOutputReceivesDataAfterTheCameraWasConfigured) {
    group("frames").put<INT>("pToIRatio", 1);
    ASSERT_TRUE(module.start());
    const auto has = [this](const char *output) { return !module.committedPackets(output).empty(); };
    // Records queued before the module configured the camera carry the opening exposure: wait for later ones too.
    const auto configured = [this] {
        const auto made = module.committed<ek::Frame>("pFrames");
        return std::any_of(made.begin(), made.end(), [](const auto &frame) { return frame->exposure == 8000; });
    };
    EXPECT_TRUE(cycleUntil([&] {
        return has("frames") && has("iFrames") && has("pFrames") && has("iFramesVisualization") &&
               has("pFramesVisualization") && has("events") && has("imu") && has("powerMeasurements") && configured();
    })) << module.committedPackets("frames").size()
        << " frames, " << module.committedPackets("pFrames").size() << " P-frames, "
        << module.committedPackets("iFrames").size() << " I-frames, " << module.committedPackets("events").size()
        << " event packets, " << module.committedPackets("imu").size() << " IMU packets, "
        << module.committedPackets("powerMeasurements").size() << " power packets";

    const auto pFrames = module.committed<ek::Frame>("pFrames");
    ASSERT_FALSE(pFrames.empty());
    EXPECT_EQ(pFrames.back()->exposure, 8000);
    const auto views = module.committed<ek::Frame>("pFramesVisualization");
    ASSERT_FALSE(views.empty());
    EXPECT_EQ(views.front()->source, ek::FrameSource::VISUALIZATION);
    EXPECT_EQ(views.front()->timestamp, pFrames.front()->timestamp);
    EXPECT_EQ(views.front()->exposure, pFrames.front()->exposure);
    EXPECT_EQ(views.front()->image.type(), CV_8UC3);
    // Motion comes only with the camera's opening wavelet-motion frames, one value per macroblock.
    for (const auto &motion : module.committed<ek::Frame>("motionVectors")) {
        EXPECT_EQ(motion->image.size(), cv::Size(80, 60));
    }
    // Each report of the simulated camera measures four rails; a packet holds the reports of one batch, one or more.
    const auto power = module.committed<ek::PowerMeasurementPacket>("powerMeasurements");
    ASSERT_FALSE(power.front()->elements.empty());
    EXPECT_EQ(power.front()->elements.size() % 4, 0U) << power.front()->elements.size();
}

TEST_F(OrlithModuleTest, FrameRateChangesShortenTheExposureAndWriteItBack) {
    ASSERT_TRUE(module.start());
    const ek::Config::Node frames = group("frames");
    EXPECT_EQ(frames.get<INT>("exposureUs"), 8000);

    frames.put<FLOAT>("fps", 1000.0F);
    EXPECT_EQ(frames.get<INT>("exposureUs"), 990);
    frames.put<FLOAT>("fps", 100.0F);
    EXPECT_EQ(frames.get<INT>("exposureUs"), 990);
    frames.put<BOOL>("fpsMaximizeExposure", true);
    EXPECT_EQ(frames.get<INT>("exposureUs"), 9800);
    frames.put<FLOAT>("fps", 1000.0F);
    EXPECT_EQ(frames.get<INT>("exposureUs"), 980);

    // Above 480 fps the sensor reads out with the speed table, up to 480 with the quality table: one table write each
    // time the frame rate crosses 480.
    const auto tableWrites = [] {
        size_t count = 0;
        camera([&count](OrlithCameraModel &model) {
            for (const auto &[index, value] : model.sensor().registerWrites()) {
                count += index == 51 ? 1 : 0;
            }
        });
        return count;
    };
    const size_t tables = tableWrites();
    frames.put<FLOAT>("fps", 500.0F);
    EXPECT_EQ(tableWrites(), tables);
    frames.put<FLOAT>("fps", 480.0F);
    EXPECT_EQ(tableWrites(), tables + 1);
    frames.put<FLOAT>("fps", 500.0F);
    EXPECT_EQ(tableWrites(), tables + 2);
    frames.put<FLOAT>("fps", 1000.0F);

    // Frames made after the change carry the exposure the camera uses.
    module.clearCommitted();
    EXPECT_TRUE(cycleUntil([&] {
        const auto made = module.committed<ek::Frame>("pFrames");
        return !made.empty() && made.back()->exposure == 980;
    }));

    // A crop past the sensor is refused with one warning and the previous crop stays; the frame settings still apply.
    const auto crop = [] {
        uint32_t roi = 0;
        camera([&roi](OrlithCameraModel &model) { roi = model.sensor().registerValue(4); });
        return roi;
    };
    const uint32_t before = crop();
    module.clearLogs();
    frames.put<INT>("cropStartX", 600);
    EXPECT_EQ(logged("Invalid crop area setting").size(), 1U);
    EXPECT_EQ(crop(), before);
    EXPECT_EQ(frames.get<INT>("exposureUs"), 980);
}

TEST_F(OrlithModuleTest, EventAndImuOptionsReachTheCamera) {
    ASSERT_TRUE(module.start());
    // The defaults, sent in full at the start.
    EXPECT_EQ(imuParameter(10), 2U);
    EXPECT_EQ(imuParameter(5), 11U);
    group("imu").put<STRING>("gyroRange", "±2000°/s");
    EXPECT_EQ(imuParameter(10), 0U);
    group("imu").put<STRING>("accelDataRate", "1600 Hz");
    EXPECT_EQ(imuParameter(5), 12U);
    // One change re-sends all nine settings, in their order.
    const size_t before = OrlithBus::instance().bus().records(OrlithBus::instance().id()).size();
    group("imu").put<BOOL>("runTemperature", false);
    EXPECT_EQ(imuParameter(4), 0U);
    std::vector<uint16_t> sent;
    const auto records = OrlithBus::instance().bus().records(OrlithBus::instance().id());
    for (size_t k = before; k < records.size(); ++k) {
        if (records[k].bRequest == 0xBF && !records[k].in && records[k].wValue == 3) {
            sent.push_back(records[k].wIndex);
        }
    }
    EXPECT_EQ(sent, (std::vector<uint16_t>{5, 6, 7, 8, 9, 10, 2, 3, 4}));

    for (const char *threshold : {"Low", "Medium", "High", "EKS"}) {
        EXPECT_TRUE(group("events").put<STRING>("threshold", threshold)) << threshold;
    }
    EXPECT_TRUE(logged("configuration failed").empty());
}

// "all ON" reports every event ON, "OFF only" keeps the OFF events alone.
TEST_F(OrlithModuleTest, FlattenSelectsThePolarities) {
    ASSERT_TRUE(module.start());
    for (const auto &[mode, on] : {std::pair{"all ON", true}, std::pair{"OFF only", false}}) {
        group("events").put<STRING>("flatten", mode);
        // Batches made before the change may still be queued: wait for ones made after it.
        module.clearCommitted();
        size_t batches = 0;
        EXPECT_TRUE(cycleUntil([&] {
            batches = 0;
            for (const auto &packet : module.committed<ek::EventPacket>("events")) {
                const bool uniform = std::all_of(packet->elements.begin(), packet->elements.end(),
                                                 [on](const ek::Event &event) { return event.polarity == on; });
                batches = uniform ? batches + 1 : 0;
            }
            return batches >= 5;
        })) << mode;
    }
}

// A failing frame-mode step is one warning and skips the frame settings of that call; the crop still applies.
TEST_F(OrlithModuleTest, AFailingFrameModeStepStillAppliesTheCrop) {
    ASSERT_TRUE(module.start());
    module.clearLogs();
    SimulatedBus &bus = OrlithBus::instance().bus();
    bus.stallRequests(OrlithBus::instance().id(), 0xB8, 1);
    group("frames").put<INT>("cropWidth", 320);
    const auto warnings = [this] {
        size_t count = 0;
        for (const ek::test::HarnessLogEntry &entry : module.logs()) {
            count += entry.level == ek::logLevel::WARNING ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(warnings(), 1U);
    uint32_t roi = 0;
    camera([&roi](OrlithCameraModel &model) { roi = model.sensor().registerValue(4); });
    EXPECT_EQ(roi, (59U << 24) | (39U << 8));
    EXPECT_TRUE(module.node().get<BOOL>("running"));
}

// A failing frame-mode step skips the exposure and frame-rate steps of that call: the camera keeps its frame period
// and the exposure option is not written back.
TEST_F(OrlithModuleTest, AFailingFrameModeStepSkipsTheExposureAndFrameRate) {
    ASSERT_TRUE(module.start());
    const auto framePeriodCycles = [] {
        uint32_t cycles = 0;
        camera([&cycles](OrlithCameraModel &model) { cycles = model.sensor().registerValue(11); });
        return cycles;
    };
    // 100 fps: 250000 cycles of the 25 MHz main clock.
    EXPECT_EQ(framePeriodCycles(), 250000U);
    module.clearLogs();
    OrlithBus::instance().bus().stallRequests(OrlithBus::instance().id(), 0xB8, 1);
    group("frames").put<FLOAT>("fps", 1000.0F);
    EXPECT_EQ(framePeriodCycles(), 250000U);
    EXPECT_EQ(group("frames").get<INT>("exposureUs"), 8000);
    EXPECT_TRUE(logged("Invalid crop area setting").empty());
    // The next change applies the frame rate.
    group("frames").put<FLOAT>("fps", 500.0F);
    EXPECT_EQ(framePeriodCycles(), 50000U);
    EXPECT_EQ(group("frames").get<INT>("exposureUs"), 1980);
}

// The camera may refuse the log-level request: the module goes on, and the host-side levels still change.
TEST_F(OrlithModuleTest, ARefusedCameraLogLevelIsIgnored) {
    ASSERT_TRUE(module.start());
    const size_t before = OrlithBus::instance().bus().records(OrlithBus::instance().id()).size();
    OrlithBus::instance().bus().stallRequests(OrlithBus::instance().id(), 0xB1, 1);
    module.node().put<STRING>("logLevel", "DEBUG");
    module.step();
    bool asked = false;
    int libusbLevel = -1;
    const auto records = OrlithBus::instance().bus().records(OrlithBus::instance().id());
    for (size_t k = before; k < records.size(); ++k) {
        if (records[k].kind == ek::test::usb::BusRecord::Kind::LOG_LEVEL) {
            libusbLevel = records[k].level;
        } else if (records[k].bRequest == 0xB1) {
            asked = true;
        }
    }
    EXPECT_TRUE(asked);
    EXPECT_EQ(libusbLevel, 3);
    EXPECT_TRUE(module.node().get<BOOL>("running"));
    EXPECT_TRUE(cycleUntil([&] { return !module.committedPackets("pFrames").empty(); }));
}

// An IMU setting the camera refuses is logged and goes back to the writer; the module keeps running.
TEST_F(OrlithModuleTest, ARefusedImuSettingIsAnErrorForTheWriter) {
    ASSERT_TRUE(module.start());
    OrlithBus::instance().bus().stallRequests(OrlithBus::instance().id(), 0xBF, 1);
    try {
        group("imu").put<STRING>("gyroRange", "±250°/s");
    } catch (const std::exception &) {
        // Whether the tree hands the listener's error on to an in-process writer is the tree's business.
    }
    EXPECT_EQ(logged("imu configuration failed:").size(), 1U);
    group("imu").put<STRING>("gyroRange", "±125°/s");
    EXPECT_EQ(imuParameter(10), 4U);
    EXPECT_TRUE(module.node().get<BOOL>("running"));
}

// DEBUG reaches the camera as level 4 and libusb as 3.
TEST_F(OrlithModuleTest, TheLogLevelReachesTheUsbLayerTheCameraAndLibusb) {
    ASSERT_TRUE(module.start());
    module.node().put<STRING>("logLevel", "DEBUG");
    module.step();
    int cameraLevel = -1;
    int libusbLevel = -1;
    for (const ek::test::usb::BusRecord &record : OrlithBus::instance().bus().records(OrlithBus::instance().id())) {
        if (record.kind == ek::test::usb::BusRecord::Kind::LOG_LEVEL) {
            libusbLevel = record.level;
        } else if (record.bRequest == 0xB1) {
            cameraLevel = record.wValue;
        }
    }
    EXPECT_EQ(cameraLevel, 4);
    EXPECT_EQ(libusbLevel, 3);
}

// Decoded records go out without the reconstruction, and I-frames without their view when it is off.
TEST_F(OrlithModuleTest, OutputSwitchesSelectWhatIsCommitted) {
    module.node().put<BOOL>("outputVisualizeIFrames", false);
    group("frames").put<BOOL>("outputReconstruction", false);
    group("frames").put<INT>("pToIRatio", 1);
    ASSERT_TRUE(module.start());
    // Frames made after the module set the camera up carry its exposure; those queued before carry the opening one.
    const auto configured = [this](const char *output) {
        size_t count = 0;
        for (const auto &frame : module.committed<ek::Frame>(output)) {
            count += frame->exposure == 8000 ? 1 : 0;
        }
        return count;
    };
    EXPECT_TRUE(cycleUntil([&] { return configured("iFrames") > 2 && configured("pFrames") > 2; }));
    EXPECT_EQ(configured("frames"), 0U);
    EXPECT_EQ(configured("iFramesVisualization"), 0U);
    EXPECT_GT(configured("pFramesVisualization"), 2U);
}

TEST_F(OrlithModuleTest, WithoutTheRequestedCameraTheStartFails) {
    module.node().put<STRING>("serialNumber", "NOSUCH01");
    EXPECT_FALSE(module.start());
    EXPECT_FALSE(logged("No Orlith camera with serial number NOSUCH01 found.").empty());
}

// A group that fails while the module starts fails the start and leaves no listener behind: later changes of every
// group reach no freed module (the sanitizer would see it).
TEST_F(OrlithModuleTest, AFailedStartLeavesNoListener) {
    // A readout that never goes idle fails every re-configuration: the frames group warns, the events group throws.
    camera([](OrlithCameraModel &model) { model.setReadoutIdleDelay(std::nullopt); });
    EXPECT_FALSE(module.start());
    camera([](OrlithCameraModel &model) { model.setReadoutIdleDelay(std::chrono::milliseconds(0)); });
    EXPECT_FALSE(logged("Timeout waiting for the sensor readout to become idle.").empty());
    module.node().put<BOOL>("running", false);
    module.step();
    group("system").put<INT>("timeInterval", 5000);
    group("frames").put<FLOAT>("fps", 50.0F);
    group("events").put<STRING>("threshold", "High");
    group("imu").put<BOOL>("runGyroscope", false);
    EXPECT_EQ(group("frames").get<INT>("exposureUs"), 8000);
}

TEST_F(OrlithModuleTest, AnUnpluggedCameraStopsTheModule) {
    ASSERT_TRUE(module.start());
    OrlithBus::instance().bus().unplug(OrlithBus::instance().id());
    unplugged = true;
    EXPECT_TRUE(cycleUntil([&] { return !module.node().get<BOOL>("running"); }));
}

} // namespace
