// The TARIN device on the simulated TARIN camera: opening and its checks, the start-up configuration's register
// order, the runtime settings and their conversions, the automatic exposure controller, and streaming with
// automatic exposure, a lost exposure write and unplugging.

#include "simulated_bus.hpp"
#include "tarin_camera_model.hpp"

#include "ek-processing/io/camera/tarin.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ek::PixelArrangement;
using ek::io::camera::TARIN;
using ek::test::usb::BusRecord;
using ek::test::usb::DeviceSpec;
using ek::test::usb::SimulatedBus;
using ek::test::usb::TarinCameraModel;
using LogLevel = ek::io::camera::USBDevice::LogLevel;
using std::chrono::microseconds;

// Polls every millisecond for up to 60 seconds. The condition runs at least once and may run many
// times, so conditions that fetch data keep the result in a captured variable. The time is checked
// only after a failed try.
bool eventually(const std::function<bool()> &condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Tests reach the device's protected parts.
class TestTarin : public TARIN {
public:
    using TARIN::exposureCycles;
    using TARIN::TARIN;
};

// The specs share one serial number and address, so tests with several cases unplug one camera
// before plugging the next. The release number depends on the product: 4 for 0x841B and 6
// otherwise.
DeviceSpec tarinSpec(const int model = 5, const uint16_t product = 0x841A) {
    DeviceSpec spec;
    spec.family = "TARIN";
    spec.productId = product;
    spec.bcdDevice = product == 0x841B ? 0x0004 : 0x0006;
    spec.serialNumber = "00000042";
    spec.sensorVariant = model;
    spec.deviceAddress = 3;
    return spec;
}

// Turns an expected exception into text to search. If nothing is thrown, "no exception" comes
// back, which doesn't contain the expected message, so the caller's check fails and can print what
// it got.
std::string failure(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "no exception";
}

// A register write of a request log: "m,p=v", entries of multiple writes one by one.
std::vector<std::string> writes(const std::vector<BusRecord> &records) {
    std::vector<std::string> out;
    for (const BusRecord &entry : records) {
        // Reads are left out: only requests from host to camera can change a register.
        if (entry.kind != BusRecord::Kind::CONTROL || entry.in) {
            continue;
        }
        // Register values are sent with the highest byte first: 00 00 03 E8 gives 1000.
        const auto value = [&](size_t at) {
            return (static_cast<uint32_t>(entry.data[at]) << 24) | (static_cast<uint32_t>(entry.data[at + 1]) << 16) |
                   (static_cast<uint32_t>(entry.data[at + 2]) << 8) | entry.data[at + 3];
        };
        // A single write carries its address in the request, with the module in wValue and the
        // parameter in wIndex. Only the value is in the data.
        if (entry.bRequest == 0xBF && entry.data.size() == 4) {
            out.push_back(fmt::format("{},{}={}", entry.wValue, entry.wIndex, value(0)));
        } else if (entry.bRequest == 0xC2) {
            // Each entry takes six bytes: module, parameter and a four-byte value. Twelve bytes
            // give two writes, and an incomplete entry at the end is left out instead of being
            // read past the end.
            for (size_t at = 0; at + 6 <= entry.data.size(); at += 6) {
                out.push_back(fmt::format("{},{}={}", entry.data[at], entry.data[at + 1], value(at + 2)));
            }
        }
    }
    return out;
}

// Whether `items` occur in `log` in this order (others may lie between); the first one missing otherwise.
::testing::AssertionResult inOrder(const std::vector<std::string> &log, const std::vector<std::string> &items) {
    auto at = log.begin();
    for (const std::string &item : items) {
        // Taking the earliest match is enough: it leaves the longest rest of the log for the items
        // that follow, so an order that exists is found.
        at = std::find(at, log.end(), item);
        if (at == log.end()) {
            return ::testing::AssertionFailure() << "missing in order: " << item;
        }
        // Steps past the match, so an item listed twice needs two writes. The start-up list relies
        // on this with its two "1,3=0".
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// Holds a simulated bus and at most one open device. Tests plug a camera, open it, and then
// compare the device's answers with the bus log or the model's registers. Members are destroyed in
// reverse order, so the device goes before the log lines, the mutex and the bus that it uses.
class TarinDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { ek::io::camera::usb::installBackend(&bus); }
    void TearDown() override {
        // The device must go first: closing it still writes registers through the installed
        // backend. Checking the violations last includes those writes.
        device.reset();
        ek::io::camera::usb::installBackend(nullptr);
        EXPECT_TRUE(bus.violations().empty()) << fmt::format("{}", fmt::join(bus.violations(), "\n"));
    }

    // The setup runs after plugging but before a device is opened, so opening already sees the
    // changed registers.
    SimulatedBus::DeviceId plug(const DeviceSpec &spec,
                                const std::function<void(TarinCameraModel &)> &setup = nullptr) {
        const SimulatedBus::DeviceId id = bus.plug(spec);
        if (setup) {
            bus.withModel<TarinCameraModel>(id, setup);
        }
        return id;
    }

    // Expects exactly one camera to be found. The check can't be an ASSERT because the function
    // returns a reference; with an empty list, at(0) throws instead. Tests that open again reset
    // the device first, since the new one is built before the old one is released.
    TestTarin &open(LogLevel level = LogLevel::WARNING) {
        const auto found = TARIN::findDevices("", {});
        EXPECT_EQ(found.size(), 1U);
        device = std::make_unique<TestTarin>(found.at(0), logger(), level);
        return *device;
    }

    // The callback can run on another thread than the test, so it takes the lock, and it stores a
    // copy because the message is only a view. It captures the fixture, which must outlive the
    // device.
    ek::io::camera::USBDevice::loggerCallbackType logger() {
        return [this](LogLevel, std::string_view, std::string_view message) {
            std::lock_guard lock(logMutex);
            logLines.emplace_back(message);
        };
    }

    SimulatedBus bus;
    std::mutex logMutex;
    std::vector<std::string> logLines;
    std::unique_ptr<TestTarin> device;
};

// ---- Discovery and opening ----

TEST_F(TarinDeviceTest, FindsOpensAndDescribesTheCamera) {
    // No frames, so that automatic exposure keeps the start-up exposure.
    plug(tarinSpec(), [](TarinCameraModel &model) { model.setFramesEnabled(false); });
    // A copy of the first spec with the same serial number. The search by serial number must still
    // find one camera, because the device type already rules this one out.
    DeviceSpec other = tarinSpec();
    other.bcdDevice = 0x0506; // device type 5 is no TARIN
    other.deviceAddress = 9;
    bus.plug(other);
    // A serial number must match as a whole: the beginning of an existing one finds nothing.
    EXPECT_TRUE(TARIN::findDevices("0000004", {}).empty());
    EXPECT_EQ(TARIN::findDevices("00000042", {}).size(), 1U);

    TestTarin &tarin = open();
    EXPECT_EQ(tarin.getCameraName(), "TARIN346_00000042");
    EXPECT_EQ(*tarin.getEventResolution(), cv::Size(346, 260));
    EXPECT_TRUE(tarin.isAutoExposureEnabled());
    EXPECT_EQ(tarin.getLastExposure(), 20000);
    EXPECT_TRUE(tarin.isRunning());
    EXPECT_TRUE(tarin.isRunningAny());
    EXPECT_TRUE(tarin.isMaster());
    EXPECT_FLOAT_EQ(tarin.getPixelPitch(), 1.85e-5F);
}

// Each model is opened and closed once. The start-up lists name only landmarks, so other writes
// may lie between them, but a reordering of the named ones fails.
TEST_F(TarinDeviceTest, StartUpWritesTheRegistersInOrder) {
    struct Case {
        int model;
        uint16_t product;
        // The values follow from times and sizes. An exposure of 20000 µs at 30 cycles gives
        // 600000 in (2,12), 240 columns give a last column of 239, and 1000 µs at 80 cycles gives
        // 80000 in (9,1). The first model's list clears (1,3) and (2,4) first and sets them only
        // near the end, after the configuration.
        std::vector<std::string> milestones;
    };
    const std::vector<Case> cases{
        {2, 0x841A, {"1,3=0",  "2,4=0",     "3,2=0",      "0,3=0",      "1,4=0",      "1,5=0",    "1,31=0",
                     "1,33=0", "1,51=0",    "1,61=0",     "1,62=0",     "1,3=0",      "1,41=0",   "1,43=239",
                     "2,5=1",  "2,7=1",     "5,142=1",    "2,8=0",      "2,10=239",   "2,11=179", "2,12=600000",
                     "2,13=0", "5,0=17023", "5,19=24559", "5,20=33808", "5,21=33808", "5,128=0",  "5,141=0",
                     "0,4=1",  "3,7=1",     "4,14=500",   "4,13=1000",  "9,1=80000",  "0,3=1",    "9,0=1",
                     "0,1=1",  "0,0=1",     "1,3=1",      "2,4=1",      "4,0=1",      "4,11=0",   "0,2=1",
                     "0,2=0"}},
        {5, 0x841A, {"5,0=411", "5,4=469", "5,8=23119", "5,34=24559", "5,35=33808", "5,143=1", "5,144=0"}},
        {6, 0x841A, {"5,11=22975", "5,12=4175", "5,34=26591"}},
        {7,
         0x841B,
         {"2,14=1200", "2,19=300", "5,0=352", "5,1=511", "5,13=23119", "5,34=28607", "5,35=33810", "5,36=33824",
          "5,145=1", "5,146=0", "5,147=0"}},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.model);
        const auto id = plug(tarinSpec(entry.model, entry.product));
        // The 0x841B has no debug endpoint: a debug ring would fail to start and fail the opening.
        if (entry.product == 0x841B) {
            bus.failSubmissions(id, 0x81, 0, 1000);
        }
        open();
        const std::vector<std::string> log = writes(bus.records(id));
        EXPECT_TRUE(inOrder(log, entry.milestones)) << fmt::format("{}", fmt::join(log, " "));
        // Only the TARIN240A and B have (5,139).
        EXPECT_EQ(std::count(log.begin(), log.end(), "5,139=0"), 0);
        // Releasing the device triggers the closing writes, which are checked next.
        device.reset();
        const std::vector<std::string> closing = writes(bus.records(id));
        // The bus log still holds the start-up writes, so the first log.size() entries are
        // skipped. Otherwise the zeros written at start-up could pass for closing writes.
        EXPECT_TRUE(inOrder(
            std::vector<std::string>(closing.begin() + static_cast<std::ptrdiff_t>(log.size()), closing.end()),
            {"1,3=0", "2,4=0", "3,2=0", "3,3=0", "3,4=0", "4,0=0", "4,11=0", "0,0=0", "0,1=0", "9,0=0", "0,3=0"}));
        EXPECT_EQ(bus.pendingTransfers(id), 0U);
        // Without this the next case would find two cameras and open() would fail its count.
        bus.unplug(id);
    }
}

// Each case spoils one thing and leaves the rest as the model reports it, so the message shows
// which check refused.
TEST_F(TarinDeviceTest, OpeningRefusesWhatTheDeviceReports) {
    struct Case {
        uint16_t module;
        uint16_t parameter;
        uint64_t value;
        std::string message;
    };
    const std::vector<Case> cases{
        {6, 0, 17, "You have version 17; but version 18 is required"},
        {6, 7, 0, "You have patch version 0; but at least version 1 is required"},
        {6, 1, 3, "Unsupported TARIN model."},
        {2, 3, 5, "Unsupported color filter configuration."},
        {6, 4, 0, "Device clocks invalid"},
        {1, 0, 5000, "Device event resolution invalid"},
        // The timestamp reset fails once the rings run: they are stopped before the error propagates.
        {0, 2, 0, "Failed USB control transfer OUT"},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.message);
        const auto id = plug(tarinSpec(), [&](TarinCameraModel &model) {
            // The last case isn't a wrong register value but a write that gets lost, so its value
            // of 0 isn't used.
            if (entry.module == 0 && entry.parameter == 2) {
                model.loseWrites(0, 2);
            } else {
                model.setRegister(entry.module, entry.parameter, entry.value);
            }
        });
        const auto found = TARIN::findDevices("", {});
        // The refusal must come from the constructor. The search before it stays outside
        // failure(), so an exception there isn't mistaken for the expected one.
        EXPECT_NE(failure([&] { TestTarin tarin(found.at(0), {}, LogLevel::ERROR); }).find(entry.message),
                  std::string::npos);
        // The destructor doesn't run for an object whose constructor throws, so the constructor
        // itself has to end the transfers it started.
        EXPECT_EQ(bus.pendingTransfers(id), 0U);
        bus.unplug(id);
    }
}

TEST_F(TarinDeviceTest, ReportedOrientationAndPatternShapeTheDevice) {
    // With 4 in (1,2) the width and height are swapped: the usual 346 x 260 becomes 260 x 346.
    plug(tarinSpec(7), [](TarinCameraModel &model) { model.setRegister(1, 2, 4); });
    TestTarin &tarin = open();
    EXPECT_EQ(tarin.getEventColorFilter(), PixelArrangement::MONO);
    EXPECT_EQ(tarin.getFrameColorFilter(), PixelArrangement::RGBG);
    EXPECT_EQ(*tarin.getEventResolution(), cv::Size(260, 346));
}

TEST_F(TarinDeviceTest, WithoutPolarityFeatureNoFlattenAtStartUp) {
    // Zeros in (1,60) and (1,40) stand for missing features. Start-up must then leave their
    // registers (1,61), (1,62) and (1,41) alone, although it writes them for other cameras.
    const auto id = plug(tarinSpec(), [](TarinCameraModel &model) {
        model.setRegister(1, 60, 0);
        model.setRegister(1, 40, 0);
    });
    TestTarin &tarin = open();
    const std::vector<std::string> log = writes(bus.records(id));
    EXPECT_EQ(std::count(log.begin(), log.end(), "1,61=0"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "1,62=0"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "1,41=0"), 0);
    EXPECT_NE(failure([&] { (void)tarin.getFlatten(); }).find("Polarity filter feature not available."),
              std::string::npos);
}

// ---- Runtime settings ----

TEST_F(TarinDeviceTest, CropAreasFlipsAndTheirRegisters) {
    const auto id = plug(tarinSpec(7), [](TarinCameraModel &model) { model.setRegister(2, 3, 1); });
    TestTarin &tarin = open();
    // Returns the writes after a mark. The mark counts decoded writes, not bus records, because
    // one multiple write decodes into several.
    const auto since = [&](size_t from) {
        const std::vector<std::string> log = writes(bus.records(id));
        return std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(from), log.end());
    };

    tarin.setFlipHorizontal(true);
    size_t mark = writes(bus.records(id)).size();
    tarin.setCropAreaEvents(cv::Rect(10, 0, 100, 260));
    // The flip mirrors the crop within 346 columns: columns 10 to 109 become 345 - 109 = 236 to
    // 345 - 10 = 335. Rows 0 to 259 stay as they are. (1,3) is cleared before the area changes and
    // set again after it.
    EXPECT_TRUE(inOrder(since(mark), {"1,3=0", "1,41=236", "1,43=335", "1,42=0", "1,44=259", "1,3=1"}));

    // The last column is still valid, so this must not throw. The first refused area starts one
    // column further.
    tarin.setCropAreaEvents(cv::Rect(345, 0, 1, 1));
    // One case each for a start past the edge, an end past the edge (300 + 47 = 347), a negative
    // start, an empty width and a negative height.
    for (const cv::Rect &bad : {cv::Rect(346, 0, 1, 1), cv::Rect(300, 0, 47, 1), cv::Rect(-1, 0, 2, 2),
                                cv::Rect(0, 0, 0, 1), cv::Rect(0, 0, 1, -1)}) {
        const std::string text = failure([&] { tarin.setCropAreaEvents(bad); });
        EXPECT_NE(text.find("The events crop area is invalid. - Error info: Value: "), std::string::npos) << text;
    }

    // Frame widths are made even, upwards where there is room: 101 becomes 102. At x = 1 a width
    // of 345 would grow to 346 and pass the edge, so it shrinks to 344. At x = 345 no even width
    // fits, and the area is refused.
    tarin.setCropAreaFrames(cv::Rect(0, 0, 101, 260));
    EXPECT_EQ(tarin.getCropAreaFrames().width, 102);
    tarin.setCropAreaFrames(cv::Rect(1, 0, 345, 260));
    EXPECT_EQ(tarin.getCropAreaFrames().width, 344);
    EXPECT_NE(failure([&] { tarin.setCropAreaFrames(cv::Rect(345, 0, 1, 260)); }).find("frames crop area is invalid"),
              std::string::npos);

    // The CTARIN's events are MONO; the frame pattern swaps once for two equal flips.
    tarin.setFrameFlipHorizontal(true);
    tarin.setFrameFlipHorizontal(true);
    EXPECT_EQ(tarin.getFrameColorFilter(), PixelArrangement::GRGB);
}

TEST_F(TarinDeviceTest, EventPatternSwapsOncePerChange) {
    plug(tarinSpec(5), [](TarinCameraModel &model) { model.setRegister(2, 3, 1); });
    TestTarin &tarin = open();
    tarin.setFlipHorizontal(true);
    // The second call changes nothing and must not swap again, because a second swap would undo
    // the first.
    tarin.setFlipHorizontal(true);
    EXPECT_EQ(tarin.getEventColorFilter(), PixelArrangement::GRGB);
    EXPECT_TRUE(tarin.getFlipHorizontal());
    tarin.setFlipVertical(true);
    EXPECT_EQ(tarin.getEventColorFilter(), PixelArrangement::BGRG);
}

TEST_F(TarinDeviceTest, TimesBecomeCyclesAndRefusalsCarryTheValue) {
    // No frames: the exposure register holds only what the test writes.
    const auto id = plug(tarinSpec(), [](TarinCameraModel &model) { model.setFramesEnabled(false); });
    TestTarin &tarin = open();
    // Reads the register in the camera model, so it shows what arrived there, not just what was
    // sent.
    const auto registerOf = [&](uint16_t module, uint16_t parameter) {
        uint64_t value = 0;
        bus.withModel<TarinCameraModel>(
            id, [&](TarinCameraModel &model) { value = model.registerValue(module, parameter); });
        return value;
    };
    tarin.setGeneratorHighTime(microseconds(10));
    tarin.setGeneratorLowTime(microseconds(30));
    EXPECT_EQ(registerOf(4, 14), 1000U);
    // The low time isn't stored alone: the register holds the whole period, (10 + 30) * 100 = 4000
    // cycles. The high time above is 10 * 100 = 1000.
    EXPECT_EQ(registerOf(4, 13), 4000U);
    tarin.setFrameInterval(microseconds(1000));
    EXPECT_EQ(registerOf(2, 13), 30000U);
    tarin.setUSBEarlyPacketDelay(microseconds(125));
    // USB delays count 80 cycles per microsecond, so 125 * 80 = 10000. Frame intervals above use
    // 30 cycles.
    EXPECT_EQ(registerOf(9, 1), 10000U);

    // Automatic exposure is still on, yet these two calls must report the range, so the range is
    // checked first. The limit is 4194303 µs; one more is refused.
    EXPECT_NE(failure([&] {
                  tarin.setExposureDuration(microseconds(0));
              }).find("The exposure duration is invalid. - Error info: Value: 0µs"),
              std::string::npos);
    EXPECT_NE(failure([&] { tarin.setExposureDuration(microseconds(4194304)); }).find("Value: 4194304µs"),
              std::string::npos);
    EXPECT_NE(failure([&] {
                  tarin.setExposureDuration(microseconds(1000));
              }).find("Cannot set exposure manually when auto-exposure enabled."),
              std::string::npos);
    tarin.setAutoExposure(false);
    tarin.setExposureDuration(microseconds(1000));
    EXPECT_EQ(registerOf(2, 12), 30000U);
    EXPECT_EQ(tarin.getExposureDuration(), microseconds(1000));
    EXPECT_EQ(tarin.getLastExposure(), 1000);
    // The largest exposure is computed in single precision, where numbers of this size are 8
    // apart: 30 * 4194303 = 125829090 becomes 125829088. An expected value in integers would
    // differ by 2.
    EXPECT_EQ(tarin.exposureCycles(4194303), static_cast<uint32_t>(30.0F * 4194303.0F));

    const size_t mark = writes(bus.records(id)).size();
    tarin.setSkipFilter(0);
    const std::vector<std::string> log = writes(bus.records(id));
    // The whole list is compared instead of using inOrder(), so one extra write fails too.
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(mark), log.end()),
              (std::vector<std::string>{"1,51=0", "1,52=0", "1,51=0"}));

    // Stream names are case-sensitive: "imu" exists and "IMU" doesn't.
    EXPECT_NE(failure([&] {
                  (void)tarin.isRunning("IMU");
              }).find("Stream with a given name is not available - Error info: Value: IMU"),
              std::string::npos);
    EXPECT_TRUE(tarin.isRunning("imu"));
    EXPECT_NE(failure([&] {
                  tarin.setTarin240BiasCoarseFine(TARIN::Tarin240BiasCF::Diff, 9, 0);
              }).find("Sensor is not a TARIN240."),
              std::string::npos);
    EXPECT_NE(failure([&] {
                  tarin.setTarin346BiasCoarseFine(TARIN::Tarin346BiasCF::Diff, 8, 0);
              }).find("Invalid coarse value. - Error info: Value: 8"),
              std::string::npos);
    tarin.setTarin346BiasCoarseFine(TARIN::Tarin346BiasCF::Diff, 3, 7);
    // 3 * 4096 + 7 * 16 + 15 = 12415: the coarse value sits above the fine value, and the lowest
    // four bits are set.
    EXPECT_EQ(registerOf(5, 10), 12415U);
}

// ---- Automatic exposure ----

TEST_F(TarinDeviceTest, ExposureControllerSteps) {
    // No frames: the controller's work storage is the USB thread's while the camera streams them.
    plug(tarinSpec(), [](TarinCameraModel &model) { model.setFramesEnabled(false); });
    TestTarin &tarin = open();
    // Returns the change the controller asks for, starting from 20000 µs: positive means longer,
    // negative shorter.
    const auto step = [&](const cv::Mat &image) {
        ek::Frame frame;
        frame.image = image;
        frame.exposure = 20000;
        return tarin.computeAutomaticExposure(frame) - 20000;
    };
    const cv::Size size(346, 260);
    EXPECT_EQ(step(cv::Mat(size, CV_8UC1, cv::Scalar(0))), llroundf(powf(0.67F, 1.65F) * 14000.0F));
    EXPECT_EQ(step(cv::Mat(size, CV_8UC1, cv::Scalar(0))), 7230);
    EXPECT_EQ(step(cv::Mat(size, CV_8UC1, cv::Scalar(255))), -7230);
    cv::Mat mixed(10, 10, CV_8UC1, cv::Scalar(128));
    mixed.rowRange(0, 4).setTo(0);
    // Four of ten rows are black, a share of 0.4. The step is the share above 0.33, to the power
    // of 1.65, times 14000: 0.07 gives 174, while a fully black image gives 0.67 and thus 7230.
    EXPECT_EQ(step(mixed), 174);
    // Uniform mid-greys get only small corrections: 128 is shortened by 25 and 100 is lengthened
    // by 25.
    EXPECT_EQ(step(cv::Mat(size, CV_8UC1, cv::Scalar(128))), -25);
    EXPECT_EQ(step(cv::Mat(size, CV_8UC3, cv::Scalar(100, 100, 100))), 25);
    cv::Mat band(10, 10, CV_8UC1, cv::Scalar(80));
    band.rowRange(0, 5).setTo(130); // mean 2.5
    // Half 80 and half 130 balance exactly, so the exposure stays put and doesn't swing back and
    // forth.
    EXPECT_EQ(step(band), 0);
}

// ---- Streaming ----

TEST_F(TarinDeviceTest, StreamsConvergesResumesAndStopsOnUnplug) {
    const auto id = plug(tarinSpec(), [](TarinCameraModel &model) { model.setScene(0.0005); });
    TestTarin &tarin = open();
    // Set while the camera streams. Frames from before the change may still be waiting, so the
    // wait for a good frame below also checks for 32 columns.
    tarin.setCropAreaFrames(cv::Rect(0, 0, 32, 24));
    const int64_t offset = tarin.getTimestampOffset().count();

    std::optional<ek::EventStore> events;
    // The assignment inside the condition keeps the batch that ended the wait. The ASSERT guards
    // the access to its first event below.
    ASSERT_TRUE(eventually([&] { return (events = tarin.getNextEventBatch()).has_value(); }));
    // Event times include the device's timestamp offset, so even the first one lies after it.
    EXPECT_GT(events->at(0).timestamp, offset);

    // Automatic exposure raises the exposure from the dark start until frames are mid-grey.
    std::optional<ek::Frame> frame;
    ASSERT_TRUE(eventually([&] {
        frame = tarin.getNextFrame();
        return frame && frame->image.cols == 32 && cv::mean(frame->image)[0] > 60.0 &&
               cv::mean(frame->image)[0] < 200.0;
    }));
    EXPECT_GT(frame->exposure, 20000);

    // A lost write: the controller resumes from what the camera still uses.
    bus.withModel<TarinCameraModel>(id, [](TarinCameraModel &model) {
        // (2,12) holds the exposure. The darker scene makes the controller ask for a longer one,
        // which provides the write that gets lost.
        model.loseWrites(2, 12);
        model.setScene(0.0002);
    });
    ASSERT_TRUE(eventually([&] {
        // The lines are added by the logger from another thread, so reading them needs the same
        // lock.
        std::lock_guard lock(logMutex);
        return std::any_of(logLines.begin(), logLines.end(), [](const std::string &line) {
            return line.find("exposure write failed") != std::string::npos;
        });
    }));
    const int64_t stuck = tarin.getLastExposure();
    // The last exposure must move away from the value seen after the failure; a controller stuck
    // on it would wait here until the time runs out.
    ASSERT_TRUE(eventually([&] { return tarin.getLastExposure() != stuck; }));

    bus.unplug(id);
    // The device notices the loss on its own thread, so the state has to be polled. TearDown()
    // then releases a device whose camera is gone, and the bus must still report no violation.
    ASSERT_TRUE(eventually([&] { return !tarin.isRunning(); }));
    EXPECT_FALSE(tarin.isRunning("events"));
}

} // namespace
