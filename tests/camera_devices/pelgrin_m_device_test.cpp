// The Pelgrin M device on the simulated Pelgrin M camera: the sensor chosen by the reported width and what each
// sensor gets at start-up (recorded request logs of start-up and shutdown), the mounting orientation, the crop window,
// refused and narrowed reported sizes, stream names, IMU messages of the debug endpoint, and unplugging.

#include "camera_device_fixture.hpp"
#include "camera_request_log.hpp"
#include "pelgrin_m_camera_model.hpp"
#include "simulated_bus.hpp"

#include "ek-processing/io/camera/pelgrin_m.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using ek::io::camera::CameraModel;
using ek::io::camera::PelgrinM;
using ek::test::eventually;
using ek::test::failure;
using ek::test::matchesRecordedLog;
using ek::test::requestLines;
using ek::test::usb::PelgrinMCameraModel;
using ek::test::usb::SimulatedBus;
using LogLevel = ek::io::camera::USBDevice::LogLevel;

// The device with its USB-thread callbacks in reach.
class ProbedPelgrinM : public PelgrinM {
public:
    using PelgrinM::PelgrinM;
    using PelgrinM::shutdownCallback;
    using PelgrinM::usbDebugCallback;
};

// Plugs simulated Pelgrin M cameras into a simulated bus, opens the device class on them, and
// checks both what the device reports and which requests reached the camera. A test first calls
// plug(), which sets up the camera model, and then open(), or builds a PelgrinM itself where the
// constructor has to throw. Checks on traffic read the request log of the bus. Checks on streams
// poll, because events, IMU samples and the reaction to an unplug can arrive later than the call
// that causes them.
class PelgrinMDeviceTest : public ek::test::CameraDeviceTest<PelgrinM, PelgrinMCameraModel, ProbedPelgrinM> {
protected:
    // The variant carries the sensor choice and the mounting bits. The tests use `setup` to change
    // the size the model reports before the device is opened.
    SimulatedBus::DeviceId plug(const int variant = 0,
                                const std::function<void(PelgrinMCameraModel &)> &setup = nullptr) {
        return plugCamera(PelgrinMCameraModel::spec(variant), setup);
    }

    // Register writes ("write m,p v") of the request log from line `from` on.
    std::vector<std::string> writesFrom(const SimulatedBus::DeviceId id, const size_t from = 0) const {
        const std::vector<std::string> lines = requestLines(bus.records(id));
        std::vector<std::string> out;
        // `from` counts lines of the whole log, not writes, so a mark has to be taken as
        // requestLines(...).size(). A mark at the end of the log gives an empty result.
        for (size_t at = from; at < lines.size(); ++at) {
            if (lines[at].starts_with("write ")) {
                out.push_back(lines[at]);
            }
        }
        return out;
    }

    // Event batches until `enough` events have arrived.
    std::vector<ek::Event> events(PelgrinM &camera, const size_t enough) {
        std::vector<ek::Event> all;
        // Each poll drains the queue, so more than `enough` events may come back. EXPECT is used
        // because a fatal ASSERT cannot leave a function that returns a value; after a timeout the
        // test is marked failed and the events received so far are returned.
        EXPECT_TRUE(eventually([&] {
            while (auto batch = camera.takeNextEvents()) {
                all.insert(all.end(), batch->begin(), batch->end());
            }
            return all.size() >= enough;
        }));
        return all;
    }
};

TEST_F(PelgrinMDeviceTest, TheReportedWidthChoosesTheSensorAndItsStartUp) {
    // The ids are the same in both calls, so the last argument alone decides: 4 is accepted, 3
    // gives no model.
    EXPECT_EQ(PelgrinM::COMPATIBLE_CAMERA(0x152A, 0x8419, 4), CameraModel::PELGRIN_M);
    EXPECT_EQ(PelgrinM::COMPATIBLE_CAMERA(0x152A, 0x8419, 3), std::nullopt);

    struct Case {
        int variant;
        bool wide;
        float pitch;
        std::string log;
    };
    for (const Case &entry : {Case{PelgrinMCameraModel::SX960, true, 4.95e-6F, "pelgrin_m_sx960_start_up.log"},
                              Case{0, false, 9e-6F, "pelgrin_m_sx640_start_up.log"}}) {
        SCOPED_TRACE(entry.log);
        const auto id = plug(entry.variant);
        PelgrinM &camera = open();
        // Taken right after open(), so that requests caused by the checks below stay out of the
        // start-up part of the comparison.
        std::vector<std::string> lines = requestLines(bus.records(id));
        EXPECT_EQ(camera.isWideSensor(), entry.wide);
        EXPECT_EQ(camera.getCameraName(), "PelgrinM_00000077");
        EXPECT_FLOAT_EQ(camera.getPixelPitch(), entry.pitch);
        EXPECT_EQ(camera.getCropArea(), entry.wide ? cv::Rect(0, 0, 960, 720) : cv::Rect(0, 0, 640, 480));
        EXPECT_TRUE(camera.isRunning("events"));
        EXPECT_TRUE(camera.isRunning("imu"));
        EXPECT_NE(
            failure([&] { (void)camera.isRunning("triggers"); }).find("Stream with a given name is not available"),
            std::string::npos);
        if (entry.wide) {
            EXPECT_NE(failure([&] {
                          camera.setReadoutFPS(PelgrinM::ReadoutFPS::CONSTANT_100);
                      }).find("Readout FPS feature not available."),
                      std::string::npos);
        }
        // Marks where shutdown begins. Anything the checks above sent lies before this index and
        // is not compared; the lines after it are appended behind a separator, so one recorded
        // file covers both start-up and destruction.
        const size_t opened = requestLines(bus.records(id)).size();
        device.reset();
        const std::vector<std::string> all = requestLines(bus.records(id));
        lines.emplace_back("-- destructor --");
        lines.insert(lines.end(), all.begin() + static_cast<std::ptrdiff_t>(opened), all.end());
        EXPECT_TRUE(matchesRecordedLog(lines, entry.log));
        EXPECT_EQ(bus.pendingTransfers(id), 0U);
        // Removes this camera before the next case plugs in its own, so that open() does not meet
        // two of them.
        bus.unplug(id);
    }
}

TEST_F(PelgrinMDeviceTest, TheMountingOrientationFlipsFromTheFirstSlot) {
    plug(PelgrinMCameraModel::ORIENTATION_X | PelgrinMCameraModel::ORIENTATION_Y);
    PelgrinM &camera = open();
    EXPECT_TRUE(camera.getFlipHorizontal());
    EXPECT_TRUE(camera.getFlipVertical());
    // The scene fires rows x mod 480 and (x + 240) mod 480 of column x; the parser mirrors both axes.
    for (const ek::Event &event : events(camera, 100)) {
        // Undoing the mirroring gives the scene's own coordinates. An event at (339, 419) comes
        // from column 300 and row 60, which fits (300 + 240) mod 480 = 60.
        const int x = 639 - event.x;
        const int y = 479 - event.y;
        EXPECT_TRUE(y == x % 480 || y == (x + 240) % 480) << event.x << "," << event.y;
    }
}

TEST_F(PelgrinMDeviceTest, CropAreasAreCheckedBeforeAnythingIsWritten) {
    const auto id = plug();
    PelgrinM &camera = open();
    camera.setCropArea(cv::Rect(0, 0, 640, 480));
    EXPECT_EQ(camera.getCropArea(), cv::Rect(0, 0, 640, 480));
    // The refused area must add no write, which is why this one mark also serves the exact list of
    // writes further down.
    const size_t mark = requestLines(bus.records(id)).size();
    // The origin lies inside the array, but 600 + 100 = 700 passes the width of 640.
    EXPECT_NE(failure([&] { camera.setCropArea(cv::Rect(600, 0, 100, 480)); }).find("The crop area is invalid."),
              std::string::npos);
    EXPECT_TRUE(writesFrom(id, mark).empty());

    camera.setCropArea(cv::Rect(10, 20, 30, 40));
    // The list is compared whole, so the order of the five writes and the absence of any other
    // write are checked as well.
    EXPECT_EQ(writesFrom(id, mark), (std::vector<std::string>{"write 1,19 10", "write 1,20 20", "write 1,21 30",
                                                              "write 1,22 40", "write 1,23 0"}));
    EXPECT_EQ(camera.getCropArea(), cv::Rect(10, 20, 30, 40));
}

TEST_F(PelgrinMDeviceTest, ReportedSizesOutsideTheArrayAreRefusedAndNarrowerOnesDropEvents) {
    for (const uint32_t width : {0U, 5000U}) {
        SCOPED_TRACE(width);
        const auto id = plug(0, [width](PelgrinMCameraModel &model) { model.setReportedSize(width, 480); });
        const auto found = PelgrinM::findDevices("", {});
        // The device is built directly instead of through open(), because the exception has to
        // come out of the constructor itself.
        EXPECT_NE(
            failure([&] { PelgrinM camera(found.at(0), {}, LogLevel::ERROR); }).find("Device event resolution invalid"),
            std::string::npos);
        EXPECT_EQ(bus.pendingTransfers(id), 0U);
        bus.unplug(id);
    }

    plug(0, [](PelgrinMCameraModel &model) { model.setReportedSize(600, 480); });
    PelgrinM &camera = open();
    EXPECT_EQ(*camera.getEventResolution(), cv::Size(600, 480));
    // The wait is for many events so that the scene also reaches columns 600 to 639. Those are cut
    // off by the reported width and make the drop counter rise.
    for (const ek::Event &event : events(camera, 2000)) {
        ASSERT_LT(event.x, 600);
    }
    EXPECT_GT(camera.droppedEvents(), 0U);
}

TEST_F(PelgrinMDeviceTest, ImuMessagesJoinTheStreamAndOthersAddNothing) {
    const auto id = plug();
    ProbedPelgrinM &camera = open();
    // The camera's own messages stop; only the queued ones arrive.
    for (const uint16_t part : {2, 3, 4}) {
        camera.spiConfigSend(3, part, 0);
    }
    EXPECT_FALSE(camera.isRunning("imu"));
    // Switching off the IMU must leave the event stream alone: the device still counts as running,
    // and events must still be obtainable.
    EXPECT_TRUE(camera.isRunning());
    (void)events(camera, 10);
    // Messages the camera queued before it stopped may still be on their way: all of them are taken first.
    uint64_t sent = 0;
    bus.withModel<PelgrinMCameraModel>(id, [&](PelgrinMCameraModel &model) { sent = model.imuMessagesSent(); });
    uint64_t own = 0;
    // Fatal on purpose: a leftover sample of the camera's own would otherwise be counted with the
    // one under test.
    ASSERT_TRUE(eventually([&] {
        while (auto batch = camera.getNextImuBatch()) {
            own += batch->size();
        }
        return own >= sent;
    }));
    ASSERT_EQ(own, sent);
    bus.withModel<PelgrinMCameraModel>(id, [](PelgrinMCameraModel &model) {
        // Two packets that must give nothing come before the one that must give a sample. The
        // first differs from the last only in its leading byte, and the second lacks the final
        // byte, 15 instead of 16. With the good packet last, a sample made from either of the
        // others would show up in the count of one below.
        model.queueDebugPacket({0x02, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0xE0, 0, 0x04});
        model.queueDebugPacket({0x01, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0xE0, 0});
        model.queueDebugPacket({0x01, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0xE0, 0, 0x04});
    });
    std::vector<ek::IMU> samples;
    ASSERT_TRUE(eventually([&] {
        while (auto batch = camera.getNextImuBatch()) {
            samples.insert(samples.end(), batch->begin(), batch->end());
        }
        return !samples.empty();
    }));
    ASSERT_EQ(samples.size(), 1U);
    const ek::IMU &sample = samples[0];
    EXPECT_FLOAT_EQ(sample.accelerometerX, 1.0F);
    EXPECT_FLOAT_EQ(sample.accelerometerY, 0.0F);
    EXPECT_FLOAT_EQ(sample.accelerometerZ, -1.0F);
    EXPECT_EQ(sample.gyroscopeX, 0.0F);
    EXPECT_EQ(sample.gyroscopeY, 0.0F);
    EXPECT_EQ(sample.gyroscopeZ, 0.0F);
    EXPECT_FLOAT_EQ(sample.temperature, 25.0F);
    EXPECT_GT(sample.timestamp, 0);

    // Once stopped, neither data nor debug messages are taken any more.
    camera.shutdownCallback();
    EXPECT_FALSE(camera.isRunning());
    EXPECT_FALSE(camera.isRunning("imu"));
    const std::vector<uint8_t> message{0x01, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0xE0, 0, 0x04};
    // The same bytes gave a sample while the device was running. Passing them straight to the
    // callback stands for a message that arrives after the shutdown.
    camera.usbDebugCallback(message);
}

TEST_F(PelgrinMDeviceTest, AFailedStartStopsTheDebugRingItStarted) {
    const auto id = plug();
    // No data transfer can be submitted: the data ring fails after the debug ring runs.
    bus.failSubmissions(id, 0x82, 0, 1000000);
    const auto found = PelgrinM::findDevices("", {});
    EXPECT_NE(failure([&] {
                  PelgrinM camera(found.at(0), {}, LogLevel::ERROR);
              }).find("Unable to allocate any libusb transfers"),
              std::string::npos);
    // C++ does not run the destructor of an object whose constructor throws, so the debug
    // transfers have to be ended on the way out of the constructor.
    EXPECT_EQ(bus.pendingTransfers(id), 0U);
    // Nothing was enabled.
    EXPECT_EQ(requestLines(bus.records(id)).back(), "write 3,9 2");
}

TEST_F(PelgrinMDeviceTest, UnpluggingStopsTheDevice) {
    const auto id = plug(PelgrinMCameraModel::SX960);
    PelgrinM &camera = open();
    (void)events(camera, 10);
    bus.unplug(id);
    // The loss may reach the device only after unplug() has returned, so its state is polled
    // instead of read once.
    ASSERT_TRUE(eventually([&] { return !camera.isRunning(); }));
    EXPECT_FALSE(camera.isRunningAny());
}

} // namespace
