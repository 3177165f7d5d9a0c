// The Pelgrin device on the simulated Pelgrin camera: discovery and the checks of opening, the start-up sequence
// against recorded request logs (chip 20 and chip 19), the pixel-enable ramp, the runtime settings and the registers
// they write (readout speed, sub-sampling, dual binning, crop window with mirroring, thresholds, flattening), and
// streaming of events, IMU samples and triggers until the camera is unplugged.

#include "camera_device_fixture.hpp"
#include "camera_request_log.hpp"
#include "pelgrin_camera_model.hpp"
#include "simulated_bus.hpp"

#include "ek-processing/io/camera/pelgrin.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using ek::io::camera::CameraModel;
using ek::io::camera::Pelgrin;
using ek::test::eventually;
using ek::test::failure;
using ek::test::inOrder;
using ek::test::matchesRecordedLog;
using ek::test::requestLines;
using ek::test::writes;
using ek::test::usb::DeviceSpec;
using ek::test::usb::PelgrinCameraModel;
using ek::test::usb::SimulatedBus;
using Flatten = ek::io::camera::CameraInputBase::Flatten;
using LogLevel = ek::io::camera::USBDevice::LogLevel;
using SubSample = Pelgrin::SubSample;
using std::chrono::microseconds;

// The suites below follow one pattern: plug a simulated camera, open it through the fixture, then
// compare what the bus recorded with the expected requests. The bus log is the evidence, so a
// setting that returns normally but writes a wrong register still fails its test.
class PelgrinDeviceTest : public ek::test::CameraDeviceTest<Pelgrin, PelgrinCameraModel> {
protected:
    // Changes to the model belong in `setup`, and the tests plug before they open, so a register
    // prepared there (a patch level, a pixel-enable bit) is already in place when the device's
    // constructor reads it.
    SimulatedBus::DeviceId plug(const int chip = 20, const std::function<void(PelgrinCameraModel &)> &setup = nullptr) {
        return plugCamera(PelgrinCameraModel::spec(chip), setup);
    }

    // The register writes made by `action`.
    std::vector<std::string> writesOf(const SimulatedBus::DeviceId id, const std::function<void()> &action) {
        // The records hold the whole history of the camera since it was plugged, start-up
        // included. Counting the writes first and returning the tail after that count isolates the
        // action. This relies on the log only growing, and a write from another thread during the
        // action would be counted too.
        const size_t before = writes(bus.records(id)).size();
        action();
        const std::vector<std::string> all = writes(bus.records(id));
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }
};

// Sensor register writes ("5,address=value") in hexadecimal addresses.
std::vector<std::string> sensor(const std::vector<std::pair<uint16_t, uint32_t>> &entries) {
    std::vector<std::string> out;
    for (const auto &[address, value] : entries) {
        // Both numbers are printed in decimal, so {0x3201, 0} becomes "5,12801=0". Vectors built
        // here are compared whole with the recorded writes, which makes the order of the entries
        // part of the expectation.
        out.push_back(fmt::format("5,{}={}", address, value));
    }
    return out;
}

// ---- Discovery and opening ----

TEST_F(PelgrinDeviceTest, FindsOpensAndDescribesTheCamera) {
    // Vendor and product alone do not identify the camera: type 4 with the same pair is refused
    // here, and the Pelgrin M tests accept just that type. The third line keeps the right type and
    // changes the product by one.
    EXPECT_EQ(Pelgrin::COMPATIBLE_CAMERA(0x152A, 0x8419, 3), CameraModel::PELGRIN);
    EXPECT_EQ(Pelgrin::COMPATIBLE_CAMERA(0x152A, 0x8419, 4), std::nullopt);
    EXPECT_EQ(Pelgrin::COMPATIBLE_CAMERA(0x152A, 0x841A, 3), std::nullopt);

    plug();
    // The serial filter has to match completely. "0000004" is the first seven of the eight
    // characters of "00000042", so a prefix comparison would wrongly find the camera.
    EXPECT_TRUE(Pelgrin::findDevices("0000004", {}).empty());
    EXPECT_EQ(Pelgrin::findDevices("00000042", {}).size(), 1U);

    // Opening ends with the device already running. The checks below call no start method before
    // they expect isRunning() and the IMU stream to be true.
    Pelgrin &pelgrin = open();
    EXPECT_EQ(pelgrin.getCameraName(), "Pelgrin_00000042");
    EXPECT_EQ(*pelgrin.getEventResolution(), cv::Size(640, 480));
    EXPECT_FALSE(pelgrin.getFrameResolution().has_value());
    EXPECT_FALSE(pelgrin.isFrameStreamAvailable());
    EXPECT_TRUE(pelgrin.isRunning());
    EXPECT_TRUE(pelgrin.isRunningAny());
    EXPECT_TRUE(pelgrin.isRunning("imu"));
    EXPECT_TRUE(pelgrin.isMaster());
    EXPECT_FLOAT_EQ(pelgrin.getPixelPitch(), 9e-6F);
    EXPECT_EQ(pelgrin.getCropArea(), cv::Rect(0, 0, 640, 480));
    // Asking about a stream the camera does not have is an error, not a false result. The lambda
    // discards the value because the thrown message is what matters.
    EXPECT_NE(failure([&] { (void)pelgrin.isRunning("frames"); }).find("Stream with a given name is not available"),
              std::string::npos);
}

// Each refusal gives module, parameter, the value the camera reports and the text expected in the
// error. Module 6 parameter 0 must be exactly 18, so 17 and 19 both fail, while parameter 7 is a
// minimum. The resolution is tried once far too large and once as zero.
TEST_F(PelgrinDeviceTest, OpeningRefusesWhatTheDeviceReports) {
    using ek::test::registerRefusal;
    expectWordStreamRefusals(
        PelgrinCameraModel::spec(20),
        {registerRefusal(6, 0, 17, "You have version 17; but version 18 is required"),
         registerRefusal(6, 0, 19, "You have version 19; but version 18 is required"),
         registerRefusal(6, 7, 3, "You have patch version 3; but at least version 4 is required"),
         registerRefusal(6, 3, 0, "Device clocks invalid"),
         registerRefusal(1, 0, 5000, "Device event resolution invalid"),
         registerRefusal(1, 1, 0, "Device event resolution invalid")},
        [](const Pelgrin::DeviceDescriptor &found) { Pelgrin pelgrin(found, {}, LogLevel::ERROR); });
    // Patch level 4 is enough.
    plug(20, [](PelgrinCameraModel &model) { model.setRegister(6, 7, 4); });
    // This is the boundary next to the refused patch level 3, and it shows that the comparison is
    // "at least 4", not "more than 4".
    EXPECT_TRUE(open().isRunning());
}

TEST_F(PelgrinDeviceTest, StartUpAndClosingFollowTheRecordedLogs) {
    for (const auto &[chip, log] :
         {std::pair{20, "pelgrin_chip20_start_up.log"}, {19, "pelgrin_chip19_start_up.log"}}) {
        SCOPED_TRACE(log);
        // With no events per step the camera stays quiet on the event side, while the request log
        // is still recorded in full.
        const auto id = plug(chip, [](PelgrinCameraModel &model) { model.setEventsPerStep(0); });
        open();
        // The master flag is read again once the reset has arrived, after the constructor returned.
        ASSERT_TRUE(eventually([&] { return requestLines(bus.records(id)).back() == "read 6,2"; }));
        // This snapshot must wait for the late "read 6,2" above. Taken earlier, that read could
        // fall behind the marker and be counted as a request of the destructor.
        std::vector<std::string> lines = requestLines(bus.records(id));
        const size_t opened = lines.size();
        // Destroying the device issues the closing requests. They are the records after the first
        // `opened` lines, and they are appended behind a marker line so that one recorded file
        // covers both phases and a request that moves from one to the other is noticed.
        device.reset();
        const std::vector<std::string> all = requestLines(bus.records(id));
        lines.emplace_back("-- destructor --");
        lines.insert(lines.end(), all.begin() + static_cast<std::ptrdiff_t>(opened), all.end());
        EXPECT_TRUE(matchesRecordedLog(lines, log));

        const std::vector<std::string> written = writes(bus.records(id));
        // Counting exact strings catches a missing write as well as a repeated one. The addresses
        // are decimal here: 15 is 0x0F and 12802 is 0x3202, the register that dual binning sets.
        const auto count = [&](const std::string &item) { return std::count(written.begin(), written.end(), item); };
        // Chip 19 has neither 0x0F/0x10 nor dual binning.
        EXPECT_EQ(count("5,15=0"), chip == 19 ? 0 : 1);
        EXPECT_EQ(count("5,12802=0"), chip == 19 ? 0 : 1);
        EXPECT_TRUE(inOrder(written, {"4,14=500", "4,13=1000", "9,1=30000"}));
        // Closing must leave no transfer outstanding on the bus. The check comes before the
        // unplug, so that an unplug cannot be what ended them.
        EXPECT_EQ(bus.pendingTransfers(id), 0U);
        // The camera is removed before the next chip is plugged, which leaves a single camera on
        // the bus for the next open().
        bus.unplug(id);
    }
}

// Each pair is a 16-bit value with its high byte at the odd address. The first starts as 0x8000
// and must end as 0xFFFF, the second starts as 0x0010 and must end as 0x7FFF. A ramp that
// overwrote the high byte without reading it first would lose bit 15 of the first pair.
TEST_F(PelgrinDeviceTest, RampSetsBitsZeroToFourteenOfEveryPairAndLeavesBitFifteen) {
    const auto id = plug(20, [](PelgrinCameraModel &model) {
        model.setRegister(5, 0x3205, 0x80);
        model.setRegister(5, 0x3206, 0x00);
        model.setRegister(5, 0x3207, 0x00);
        model.setRegister(5, 0x3208, 0x10);
    });
    open();
    bus.withModel<PelgrinCameraModel>(id, [](PelgrinCameraModel &model) {
        EXPECT_EQ(model.registerValue(5, 0x3205), 0xFFU);
        EXPECT_EQ(model.registerValue(5, 0x3206), 0xFFU);
        // Nineteen pairs follow the first one, from 0x3207/0x3208 to 0x322B/0x322C, and in these
        // bit 15 was clear, so the high byte ends at 0x7F. The failing address is printed in
        // decimal.
        for (uint16_t high = 0x3207; high <= 0x322B; high += 2) {
            EXPECT_EQ(model.registerValue(5, high), 0x7FU) << high;
            EXPECT_EQ(model.registerValue(5, static_cast<uint16_t>(high + 1)), 0xFFU) << high;
        }
    });
}

// ---- Runtime settings ----

TEST_F(PelgrinDeviceTest, ReadoutSpeedsAndThresholdsWriteTheirTables) {
    const auto id = plug(20, [](PelgrinCameraModel &model) { model.setEventsPerStep(0); });
    Pelgrin &pelgrin = open();
    // Register 0x3201 goes to 0 before the other registers change and back to 1 as the last write,
    // so the new set takes effect as a whole. A reordering that moves a write outside this bracket
    // fails the comparison.
    EXPECT_EQ(writesOf(id, [&] { pelgrin.setReadoutFPS(Pelgrin::ReadoutFPS::VARIABLE_5000); }), sensor({{0x3201, 0},
                                                                                                        {0x325C, 0},
                                                                                                        {0x325D, 175},
                                                                                                        {0x325E, 200},
                                                                                                        {0x3240, 0},
                                                                                                        {0x3241, 0},
                                                                                                        {0x3242, 7},
                                                                                                        {0x3261, 0},
                                                                                                        {0x3262, 15},
                                                                                                        {0x3251, 10},
                                                                                                        {0x3201, 1}}));
    // The constant mode uses the same bracket, but here 0x325D and 0x325E come after the other
    // settings instead of before them. The two modes therefore cannot share one expected order.
    EXPECT_EQ(writesOf(id, [&] { pelgrin.setReadoutFPS(Pelgrin::ReadoutFPS::CONSTANT_LOSSY_10000); }),
              sensor({{0x3201, 0},
                      {0x325C, 1},
                      {0x3240, 0},
                      {0x3241, 0},
                      {0x3242, 1},
                      {0x3261, 0},
                      {0x3262, 5},
                      {0x3251, 0},
                      {0x325D, 19},
                      {0x325E, 86},
                      {0x3201, 1}}));

    struct Threshold {
        bool on;
        uint8_t value;
        std::vector<std::pair<uint16_t, uint32_t>> registers;
    };
    // The range splits at 9. For ON the first register follows value % 9, so 8 gives 8, 9 gives 0
    // and 17 gives 8, while the second steps from 4 to 6. For OFF it runs the other way as 8 -
    // value % 9, so 0 gives 8 and 17 gives 0, and the second steps from 127 to 125. The entries
    // sit on both sides of the split.
    for (const Threshold &entry : std::vector<Threshold>{{true, 8, {{0x1C, 8}, {0x0B, 4}}},
                                                         {true, 9, {{0x1C, 0}, {0x0B, 6}}},
                                                         {true, 17, {{0x1C, 8}, {0x0B, 6}}},
                                                         {false, 0, {{0x1E, 8}, {0x12, 127}}},
                                                         {false, 8, {{0x1E, 0}, {0x12, 127}}},
                                                         {false, 9, {{0x1E, 8}, {0x12, 125}}},
                                                         {false, 17, {{0x1E, 0}, {0x12, 125}}}}) {
        SCOPED_TRACE(fmt::format("{} {}", entry.on ? "on" : "off", entry.value));
        EXPECT_EQ(writesOf(id,
                           [&] {
                               entry.on ? pelgrin.setContrastThresholdOn(entry.value)
                                        : pelgrin.setContrastThresholdOff(entry.value);
                           }),
                  sensor(entry.registers));
    }
    EXPECT_NE(
        failure([&] { pelgrin.setContrastThresholdOn(18); }).find("Contrast threshold value must be between 0 and 17."),
        std::string::npos);
    // 17 is the last ON value the table set. The refused 18 must not replace it, and the OFF
    // entries that came afterwards must not touch it.
    EXPECT_EQ(pelgrin.getContrastThresholdOn(), 17);
}

TEST_F(PelgrinDeviceTest, CropWindowsFollowFlipsAndDualBinning) {
    const auto id = plug(20, [](PelgrinCameraModel &model) { model.setEventsPerStep(0); });
    Pelgrin &pelgrin = open();
    // The area covers columns 100 to 299 and rows 50 to 149. Without flips it is sent mirrored:
    // columns 639 - 299 = 340 (1 * 256 + 84) to 639 - 100 = 539 (2 * 256 + 27), and rows 479 - 149
    // = 330 to 479 - 50 = 429.
    const cv::Rect area(100, 50, 200, 100);
    // Rows are sent as a group of eight plus a bit mask. Row 330 is group 41, bit 2, so the start
    // mask keeps bits 2 to 7 (252). Row 429 is group 53, bit 5, so the end mask keeps bits 0 to 5
    // (63). Register 0x3300 is 1 while the bounds change and 0 once they are complete.
    EXPECT_EQ(writesOf(id, [&] { pelgrin.setCropArea(area); }), sensor({{0x3300, 1},
                                                                        {0x3305, 1},
                                                                        {0x3306, 84},
                                                                        {0x3307, 2},
                                                                        {0x3308, 27},
                                                                        {0x3301, 41},
                                                                        {0x3302, 252},
                                                                        {0x3303, 53},
                                                                        {0x3304, 63},
                                                                        {0x3300, 0}}));
    pelgrin.setFlipHorizontal(true);
    // Flipping sends the window again from the remembered area, so the caller need not set the
    // crop a second time. With both flips on, the columns are 100 to 299 unchanged, and rows 50
    // and 149 become groups 6 and 18 with the same masks as before.
    EXPECT_EQ(writesOf(id, [&] { pelgrin.setFlipVertical(true); }), sensor({{0x3300, 1},
                                                                            {0x3305, 0},
                                                                            {0x3306, 100},
                                                                            {0x3307, 1},
                                                                            {0x3308, 43},
                                                                            {0x3301, 6},
                                                                            {0x3302, 252},
                                                                            {0x3303, 18},
                                                                            {0x3304, 63},
                                                                            {0x3300, 0}}));
    // With dual binning the window is halved: columns 50..149, rows 25..74.
    const std::vector<std::string> binned = writesOf(id, [&] { pelgrin.setDualBinning(true); });
    // Row 25 is group 3, bit 1, giving mask 254, and row 74 is group 9, bit 2, giving mask 7. The
    // halved window is written before 0x3202 switches the binning on.
    EXPECT_EQ(binned, sensor({{0x3300, 1},
                              {0x3305, 0},
                              {0x3306, 50},
                              {0x3307, 0},
                              {0x3308, 149},
                              {0x3301, 3},
                              {0x3302, 254},
                              {0x3303, 9},
                              {0x3304, 7},
                              {0x3300, 0},
                              {0x3202, 1}}));
    EXPECT_TRUE(pelgrin.getDualBinning());
    pelgrin.setDualBinning(false);

    // The full sensor needs no bounds: 0x3300 stays at 1 and the window registers are left as they
    // were.
    EXPECT_EQ(writesOf(id, [&] { pelgrin.setCropArea(cv::Rect(0, 0, 640, 480)); }), sensor({{0x3300, 1}}));
    // A single pixel in the last column is the tightest valid case, since 639 + 1 just reaches the
    // width of 640. The refused areas below are one row too tall, start left of the sensor, or
    // have no width.
    pelgrin.setCropArea(cv::Rect(639, 0, 1, 1));
    for (const cv::Rect &bad : {cv::Rect(0, 0, 640, 481), cv::Rect(-1, 0, 10, 10), cv::Rect(0, 0, 0, 1)}) {
        const std::string text = failure([&] { pelgrin.setCropArea(bad); });
        EXPECT_NE(text.find("The crop area is invalid."), std::string::npos) << text;
    }
    // A refused area must leave the last accepted one in force.
    EXPECT_EQ(pelgrin.getCropArea(), cv::Rect(639, 0, 1, 1));
}

TEST_F(PelgrinDeviceTest, SubSamplingAndDualBinningOnBothChips) {
    {
        const auto id = plug(20, [](PelgrinCameraModel &model) { model.setEventsPerStep(0); });
        Pelgrin &pelgrin = open();
        // Both axes share register 0x3204, horizontal in bits 0 to 2 and vertical in bits 3 to 5.
        // EIGHTH is 7 and HALF is 1 on this chip, giving (1 << 3) | 7 = 15. Setting the vertical
        // value must keep the horizontal one.
        pelgrin.setSubSampleHorizontal(SubSample::EIGHTH);
        pelgrin.setSubSampleVertical(SubSample::HALF);
        bus.withModel<PelgrinCameraModel>(
            id, [](PelgrinCameraModel &model) { EXPECT_EQ(model.registerValue(5, 0x3204), (1U << 3) | 7U); });
        // The device is closed while its camera is still present, then the camera is removed. The
        // reference `pelgrin` is dangling after the reset, and the enclosing block keeps it from
        // being used further down.
        device.reset();
        bus.unplug(id);
    }
    const auto id = plug(19, [](PelgrinCameraModel &model) {
        model.setEventsPerStep(0);
        model.setRegister(5, 0x3204, 0xC0);
    });
    Pelgrin &pelgrin = open();
    EXPECT_TRUE(pelgrin.isLowResolutionSensor());
    EXPECT_FLOAT_EQ(pelgrin.getPixelPitch(), 1.8e-5F);
    // On chip 19 the codes differ: QUARTER is already 7, and the horizontal field, which this test
    // never sets, holds 1. The two top bits preset to 0xC0 must survive the change.
    pelgrin.setSubSampleVertical(SubSample::QUARTER);
    bus.withModel<PelgrinCameraModel>(
        id, [](PelgrinCameraModel &model) { EXPECT_EQ(model.registerValue(5, 0x3204), 0xC0U | (7U << 3) | 1U); });
    // The refused calls run inside writesOf, so the test checks the message and also that no
    // register was written before the error was raised.
    const std::vector<std::string> refused = writesOf(id, [&] {
        for (const auto &[action, message] : std::vector<std::pair<std::function<void()>, std::string>>{
                 {[&] { pelgrin.setSubSampleVertical(SubSample::EIGHTH); },
                  "Only no, 1/2 and 1/4 subsampling available."},
                 {[&] { pelgrin.setSubSampleHorizontal(static_cast<SubSample>(2)); },
                  "Only no, 1/2 and 1/4 subsampling available."},
                 {[&] { pelgrin.setDualBinning(false); }, "Dual binning not available."}}) {
            EXPECT_NE(failure(action).find(message), std::string::npos) << message;
        }
    });
    EXPECT_TRUE(refused.empty()) << fmt::format("{}", fmt::join(refused, " "));
}

// ---- Streaming ----

TEST_F(PelgrinDeviceTest, StreamsEventsImuAndTriggersUntilUnplugged) {
    const auto id = plug();
    Pelgrin &pelgrin = open();

    // Data arrives in the background, so the tests poll. An absent batch just means nothing is
    // queued yet.
    ASSERT_TRUE(eventually([&] {
        const auto batch = pelgrin.getNextEventBatch();
        return batch && !batch->isEmpty();
    }));
    // ON only: the camera drops OFF events.
    pelgrin.setFlatten(Flatten::ON_ONLY);
    EXPECT_EQ(pelgrin.getFlatten(), Flatten::ON_ONLY);
    // Data made before the change may still be queued: wait for a batch of ON events only.
    ASSERT_TRUE(eventually([&] {
        const auto batch = pelgrin.getNextEventBatch();
        // One leftover event could happen to be ON, and std::all_of is true for an empty range.
        // Requiring two events keeps either case from passing as proof of the filter.
        if (!batch || batch->size() < 2) {
            return false;
        }
        return std::all_of(batch->begin(), batch->end(), [](const ek::Event &event) { return event.polarity; });
    }));

    ASSERT_TRUE(eventually([&] {
        const auto batch = pelgrin.getNextImuBatch();
        if (!batch || batch->empty()) {
            return false;
        }
        // ±4 g and ±500 °/s after start-up; each sensor's Y axis comes first on the wire.
        const ek::IMU &sample = batch->back();
        // The tolerances are one raw count: 32768 / 4 g = 8192 counts per g and 32768 / 500 =
        // 65.536 counts per degree per second. The three axis values of each sensor differ in
        // size, and Y is negative, so swapped axes or a lost sign would fall far outside them.
        const float g = 1.0F / 8192.0F;
        const float dps = 1.0F / 65.536F;
        return std::abs(sample.accelerometerX - 0.25F) <= g && std::abs(sample.accelerometerY + 0.5F) <= g &&
               std::abs(sample.accelerometerZ - 1.0F) <= g && std::abs(sample.temperature - 30.0F) < 0.01F &&
               std::abs(sample.gyroscopeX - 10.0F) <= dps && std::abs(sample.gyroscopeY + 20.0F) <= dps &&
               std::abs(sample.gyroscopeZ - 30.0F) <= dps;
    }));

    pelgrin.spiConfigSend(4, 1, 1);
    bus.withModel<PelgrinCameraModel>(
        id, [](PelgrinCameraModel &model) { model.injectInput(PelgrinCameraModel::Input::RISING); });
    ASSERT_TRUE(eventually([&] {
        const auto batch = pelgrin.getNextTriggerBatch();
        return batch && std::any_of(batch->begin(), batch->end(), [](const ek::Trigger &trigger) {
                   return trigger.type == ek::TriggerType::EXTERNAL_INPUT_RISING_EDGE;
               });
    }));

    bus.unplug(id);
    // The loss of the camera is noticed in the background, so the first check polls. Once the
    // device as a whole has stopped, the stream queries must agree at once.
    ASSERT_TRUE(eventually([&] { return !pelgrin.isRunning(); }));
    EXPECT_FALSE(pelgrin.isRunning("imu"));
    EXPECT_FALSE(pelgrin.isRunningAny());
}

TEST_F(PelgrinDeviceTest, AParserErrorStopsTheDeviceAndLaterDataIsDropped) {
    const auto id = plug();
    Pelgrin &pelgrin = open();
    // Waiting for an IMU batch first shows that the stream was parsed normally before the bad
    // words are injected.
    ASSERT_TRUE(eventually([&] { return pelgrin.getNextImuBatch().has_value(); }));
    // Timestamps 1 µs into the wrap, twice, after a later one: the device time does not grow.
    bus.withModel<PelgrinCameraModel>(id, [](PelgrinCameraModel &model) { model.injectWords({0x8001, 0x8001}); });
    ASSERT_TRUE(eventually([&] { return !pelgrin.isRunning(); }));
    EXPECT_TRUE(
        eventually([&] { return !linesContaining("non strictly-monotonic device timestamp detected").empty(); }));
    EXPECT_FALSE(pelgrin.isRunning("events"));
    // Whatever was queued drains; nothing new arrives.
    while (pelgrin.getNextEventBatch() || pelgrin.getNextImuBatch() || pelgrin.getNextTriggerBatch()) {
    }
    // The delivery count is taken after the queues have been emptied, as the starting point for
    // the wait below.
    const uint64_t delivered = [&] {
        uint64_t buffers = 0;
        bus.withModel<PelgrinCameraModel>(id, [&](PelgrinCameraModel &model) { buffers = model.buffersDelivered(); });
        return buffers;
    }();
    // At least three more buffers must reach the host before the queue is checked. Without this
    // wait, an empty queue could simply mean that the camera had sent nothing since the error.
    ASSERT_TRUE(eventually([&] {
        uint64_t buffers = 0;
        bus.withModel<PelgrinCameraModel>(id, [&](PelgrinCameraModel &model) { buffers = model.buffersDelivered(); });
        return buffers > delivered + 2;
    }));
    EXPECT_FALSE(pelgrin.getNextEventBatch().has_value());
}

} // namespace
