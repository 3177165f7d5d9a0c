// The TARIN device on the simulated TARIN camera: opening and its checks, the start-up configuration's register
// order, the runtime settings and their conversions, the automatic exposure controller, and streaming with
// automatic exposure, a lost exposure write and unplugging.

#include "camera_device_fixture.hpp"
#include "camera_request_log.hpp"
#include "simulated_bus.hpp"
#include "tarin_camera_model.hpp"

#include "ek-processing/io/camera/tarin.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ek::PixelArrangement;
using ek::io::camera::TARIN;
using ek::test::eventually;
using ek::test::failure;
using ek::test::inOrder;
using ek::test::matchesRecordedLog;
using ek::test::requestLines;
using ek::test::writes;
using ek::test::usb::BusRecord;
using ek::test::usb::DeviceSpec;
using ek::test::usb::SimulatedBus;
using ek::test::usb::TarinCameraModel;
using LogLevel = ek::io::camera::USBDevice::LogLevel;
using std::chrono::microseconds;

// Tests reach the device's protected parts.
class TestTarin : public TARIN {
public:
    using TARIN::exposureCycles;
    using TARIN::TARIN;
};

// Product 0x841B selects the FX3 descriptor, while any other value falls back to FX2. The default
// model 5 is the TARIN346.
DeviceSpec tarinSpec(const int model = 5, const uint16_t product = 0x841A) {
    return TarinCameraModel::spec(model, product == 0x841B ? TarinCameraModel::Descriptor::FX3
                                                           : TarinCameraModel::Descriptor::FX2);
}

class TarinDeviceTest : public ek::test::CameraDeviceTest<TARIN, TarinCameraModel, TestTarin> {
protected:
    SimulatedBus::DeviceId plug(const DeviceSpec &spec,
                                const std::function<void(TarinCameraModel &)> &setup = nullptr) {
        // Frames only where a test asks for them: a full-size frame costs more than all else the camera sends.
        return plugCamera(spec, [&](TarinCameraModel &model) {
            // Switched off before the test's own setup runs, so a test can switch frames on again
            // there, as the convergence test does.
            model.setFramesEnabled(false);
            if (setup) {
                setup(model);
            }
        });
    }
};

// ---- Discovery and opening ----

TEST_F(TarinDeviceTest, FindsOpensAndDescribesTheCamera) {
    // No frames, so that automatic exposure keeps the start-up exposure.
    plug(tarinSpec());
    DeviceSpec other = tarinSpec();
    other.bcdDevice = 0x0506; // device type 5 is no TARIN
    other.deviceAddress = 9;
    bus.plug(other);
    // "0000004" is just the beginning of the serial number, so nothing may be found.
    EXPECT_TRUE(TARIN::findDevices("0000004", {}).empty());
    // The second device came from the same spec and differs in type and address, so the single
    // result also shows that type 5 is left out.
    EXPECT_EQ(TARIN::findDevices("00000042", {}).size(), 1U);

    TestTarin &tarin = open();
    EXPECT_EQ(tarin.getCameraName(), "TARIN346_00000042");
    EXPECT_EQ(*tarin.getEventResolution(), cv::Size(346, 260));
    EXPECT_TRUE(tarin.isAutoExposureEnabled());
    // Microseconds. Without frames the exposure controller has nothing to work on, so this is
    // still the start-up value.
    EXPECT_EQ(tarin.getLastExposure(), 20000);
    EXPECT_TRUE(tarin.isRunning());
    EXPECT_TRUE(tarin.isRunningAny());
    EXPECT_TRUE(tarin.isMaster());
    // The pitch is in metres: 18.5 micrometres.
    EXPECT_FLOAT_EQ(tarin.getPixelPitch(), 1.85e-5F);
}

TEST_F(TarinDeviceTest, StartUpWritesTheRegistersInOrder) {
    struct Case {
        int model;
        uint16_t product;
        std::vector<std::string> milestones;
    };
    // Entries read module,parameter=value and have to occur in this order, with other writes
    // allowed in between. The values can be worked back: 600000 in 2,12 is the start-up exposure
    // of 20000 µs at 30 cycles per microsecond. Modules are first switched off, as 1,3=0, then
    // configured, then switched on.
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
        // The 0x841B has no debug endpoint: a debug ring would fail to start and fail the opening.
        const auto id = plug(tarinSpec(entry.model, entry.product));
        open();
        // Taken before the device is closed, because its length marks where the closing writes
        // start in the later log.
        const std::vector<std::string> log = writes(bus.records(id));
        EXPECT_TRUE(inOrder(log, entry.milestones)) << fmt::format("{}", fmt::join(log, " "));
        // Only the TARIN240A and B have (5,139).
        EXPECT_EQ(std::count(log.begin(), log.end(), "5,139=0"), 0);
        device.reset();
        // The bus keeps one growing log, so this contains the start-up writes again and the
        // comparison skips them. Without the skip, the zeros written at start-up could pass for
        // closing ones.
        const std::vector<std::string> closing = writes(bus.records(id));
        EXPECT_TRUE(inOrder(
            std::vector<std::string>(closing.begin() + static_cast<std::ptrdiff_t>(log.size()), closing.end()),
            {"1,3=0", "2,4=0", "3,2=0", "3,3=0", "3,4=0", "4,0=0", "4,11=0", "0,0=0", "0,1=0", "9,0=0", "0,3=0"}));
        EXPECT_EQ(bus.pendingTransfers(id), 0U);
        // The cases plug cameras with the same serial number, so the old one has to leave the bus
        // before the next search.
        bus.unplug(id);
    }
}

TEST_F(TarinDeviceTest, StartUpAndClosingFollowTheRecordedLogs) {
    using Descriptor = TarinCameraModel::Descriptor;
    struct Case {
        int model;
        Descriptor descriptor;
        std::string log;
    };
    const std::vector<Case> cases{{5, Descriptor::FX2, "tarin346_start_up.log"},
                                  {6, Descriptor::FX3, "tarin640_0x841b_start_up.log"},
                                  {2, Descriptor::FX2, "tarin240c_start_up.log"},
                                  {7, Descriptor::FX2, "ctarin_start_up.log"}};
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.log);
        // Frames stay off: automatic exposure would write from the USB thread at any point of the log.
        const auto id = plug(TarinCameraModel::spec(entry.model, entry.descriptor));
        open();
        // The master flag is read again once the reset has arrived, after the constructor returned.
        ASSERT_TRUE(eventually([&] {
            // This log includes reads, unlike the one of the previous test. Waiting until "read
            // 6,2" is its last line makes sure that the late read is counted as part of the
            // opening and does not slip behind the destructor marker.
            const std::vector<std::string> lines = requestLines(bus.records(id));
            return lines.back() == "read 6,2";
        }));
        std::vector<std::string> lines = requestLines(bus.records(id));
        // Number of lines belonging to the opening; whatever the second log holds beyond it was
        // caused by closing the device.
        const size_t opened = lines.size();
        device.reset();
        const std::vector<std::string> all = requestLines(bus.records(id));
        // The marker separates the two phases, so a request that moves from closing to opening
        // shows up as a difference from the recorded log.
        lines.emplace_back("-- destructor --");
        lines.insert(lines.end(), all.begin() + static_cast<std::ptrdiff_t>(opened), all.end());
        EXPECT_TRUE(matchesRecordedLog(lines, entry.log));
        bus.unplug(id);
    }
}

TEST_F(TarinDeviceTest, DescriptorsDecideWhatIsFoundAndHowItIsNamed) {
    using Descriptor = TarinCameraModel::Descriptor;
    struct Case {
        Descriptor descriptor;
        int model;
        // Empty: no TARIN.
        std::string name;
        int firmware;
    };
    // The firmware version is part of the descriptor and can be checked before opening. A camera
    // without a serial number still gets a name, made from a TMP number, and a long serial number
    // is cut to eight characters.
    const std::vector<Case> cases{
        {Descriptor::FX2, 5, "TARIN346_00000042", 6},
        {Descriptor::FX3, 6, "TARIN640_00000042", 4},
        {Descriptor::NO_SERIAL, 5, "TARIN346_TMP00259", 6},
        {Descriptor::LONG_SERIAL, 2, "TARIN240C_12345678", 6},
        {Descriptor::OTHER_TYPE, 5, "", 0},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        const auto id = plug(TarinCameraModel::spec(entry.model, entry.descriptor));
        const auto found = TARIN::findDevices("", {});
        if (entry.name.empty()) {
            EXPECT_TRUE(found.empty());
        } else {
            ASSERT_EQ(found.size(), 1U);
            EXPECT_EQ(found[0].firmwareVersion, entry.firmware);
            // Built from the descriptor just found instead of through open(), so the name belongs
            // to exactly that search result.
            device = std::make_unique<TestTarin>(found[0], logger(), LogLevel::WARNING);
            EXPECT_EQ(device->getCameraName(), entry.name);
            device.reset();
        }
        bus.unplug(id);
    }
    // A 0x841A camera with the firmware of a 0x841B.
    DeviceSpec wrong = TarinCameraModel::spec();
    // The low byte is the firmware version, here 4, which product 0x841B may have but 0x841A may
    // not. The camera is still found, and the refusal comes on opening.
    wrong.bcdDevice = 0x0004;
    plug(wrong);
    EXPECT_NE(failure([&] { open(); }).find("You have version 4; but version 6 is required."), std::string::npos);
}

TEST_F(TarinDeviceTest, OpeningRefusesWhatTheDeviceReports) {
    using ek::test::registerRefusal;
    // Each entry spoils one register, given as module, parameter and value, and names the message
    // that opening must fail with. The logic version has to match exactly, 17 is not 18, while the
    // patch version is a minimum.
    expectWordStreamRefusals(tarinSpec(),
                             {registerRefusal(6, 0, 17, "You have version 17; but version 18 is required"),
                              registerRefusal(6, 7, 0, "You have patch version 0; but at least version 1 is required"),
                              registerRefusal(6, 1, 3, "Unsupported TARIN model."),
                              registerRefusal(2, 3, 5, "Unsupported color filter configuration."),
                              registerRefusal(6, 4, 0, "Device clocks invalid"),
                              registerRefusal(1, 0, 5000, "Device event resolution invalid")},
                             [](const TARIN::DeviceDescriptor &found) { TestTarin tarin(found, {}, LogLevel::ERROR); });
}

TEST_F(TarinDeviceTest, ReportedOrientationAndPatternShapeTheDevice) {
    // The value 4 in register 1,2 reports a sensor with swapped axes, so the 346 × 260 event array
    // is presented as 260 × 346.
    plug(tarinSpec(7), [](TarinCameraModel &model) { model.setRegister(1, 2, 4); });
    TestTarin &tarin = open();
    // On this model the colour pattern applies to frames alone; the events count as monochrome
    // even though the frames are RGBG.
    EXPECT_EQ(tarin.getEventColorFilter(), PixelArrangement::MONO);
    EXPECT_EQ(tarin.getFrameColorFilter(), PixelArrangement::RGBG);
    EXPECT_EQ(*tarin.getEventResolution(), cv::Size(260, 346));
}

TEST_F(TarinDeviceTest, WithoutPolarityFeatureNoFlattenAtStartUp) {
    const auto id = plug(tarinSpec(), [](TarinCameraModel &model) {
        // Registers 1,60 and 1,40 tell which features the camera has. With both at zero, the
        // start-up must leave out the writes to 1,61, 1,62 and 1,41 that it makes otherwise.
        model.setRegister(1, 60, 0);
        model.setRegister(1, 40, 0);
    });
    TestTarin &tarin = open();
    const std::vector<std::string> log = writes(bus.records(id));
    EXPECT_EQ(std::count(log.begin(), log.end(), "1,61=0"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "1,62=0"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "1,41=0"), 0);
    // Reading the setting is refused as well, not just changing it.
    EXPECT_NE(failure([&] { (void)tarin.getFlatten(); }).find("Polarity filter feature not available."),
              std::string::npos);
}

// ---- Runtime settings ----

TEST_F(TarinDeviceTest, CropAreasFlipsAndTheirRegisters) {
    const auto id = plug(tarinSpec(7), [](TarinCameraModel &model) { model.setRegister(2, 3, 1); });
    TestTarin &tarin = open();
    // Returns the writes made after a given position in the log, so a check is not satisfied by
    // the same registers written at start-up.
    const auto since = [&](size_t from) {
        const std::vector<std::string> log = writes(bus.records(id));
        return std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(from), log.end());
    };

    tarin.setFlipHorizontal(true);
    size_t mark = writes(bus.records(id)).size();
    // With the flip on, the area has to be mirrored for the sensor: columns 10 to 109 become 345 -
    // 109 = 236 to 345 - 10 = 335. The end registers are inclusive, hence 259 for 260 rows. 1,3 is
    // cleared before the four writes and set again after them.
    tarin.setCropAreaEvents(cv::Rect(10, 0, 100, 260));
    EXPECT_TRUE(inOrder(since(mark), {"1,3=0", "1,41=236", "1,43=335", "1,42=0", "1,44=259", "1,3=1"}));

    // The last column with a width of one is still valid; the refused areas below begin right
    // behind it.
    tarin.setCropAreaEvents(cv::Rect(345, 0, 1, 1));
    // Sizes whose sums with the position would overflow are refused too.
    constexpr int HUGE = std::numeric_limits<int>::max();
    // 346 is the first column outside, and 300 + 47 passes the edge by one. Empty and negative
    // sizes are refused too.
    for (const cv::Rect &bad :
         {cv::Rect(346, 0, 1, 1), cv::Rect(300, 0, 47, 1), cv::Rect(-1, 0, 2, 2), cv::Rect(0, 0, 0, 1),
          cv::Rect(0, 0, 1, -1), cv::Rect(1, 0, HUGE, 1), cv::Rect(0, 1, 1, HUGE)}) {
        const std::string text = failure([&] { tarin.setCropAreaEvents(bad); });
        EXPECT_NE(text.find("The events crop area is invalid. - Error info: Value: "), std::string::npos) << text;
    }

    // Frame widths are made even on this colour sensor. 101 grows to 102, but 345 starting at
    // column 1 cannot grow to 346 without leaving the sensor and shrinks to 344.
    tarin.setCropAreaFrames(cv::Rect(0, 0, 101, 260));
    EXPECT_EQ(tarin.getCropAreaFrames().width, 102);
    tarin.setCropAreaFrames(cv::Rect(1, 0, 345, 260));
    EXPECT_EQ(tarin.getCropAreaFrames().width, 344);
    // A width of 1 at column 345 has no room to become 2, and shrinking it would leave nothing, so
    // the area is refused.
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
    // Setting the same value twice must count as one change. If the second call swapped the
    // pattern again, it would be back where it started while the flip is still on.
    tarin.setFlipHorizontal(true);
    tarin.setFlipHorizontal(true);
    EXPECT_EQ(tarin.getEventColorFilter(), PixelArrangement::GRGB);
    EXPECT_TRUE(tarin.getFlipHorizontal());
    // The vertical flip swaps on top of the horizontal one, so the two together give BGRG.
    tarin.setFlipVertical(true);
    EXPECT_EQ(tarin.getEventColorFilter(), PixelArrangement::BGRG);
}

TEST_F(TarinDeviceTest, TimesBecomeCyclesAndRefusalsCarryTheValue) {
    // No frames: the exposure register holds only what the test writes.
    const auto id = plug(tarinSpec());
    TestTarin &tarin = open();
    // Reads what the simulated camera holds rather than what the device object remembers, so a
    // conversion that never reached the camera is noticed.
    const auto registerOf = [&](uint16_t module, uint16_t parameter) {
        uint64_t value = 0;
        bus.withModel<TarinCameraModel>(
            id, [&](TarinCameraModel &model) { value = model.registerValue(module, parameter); });
        return value;
    };
    // The generator counts 100 cycles per microsecond. Register 4,13 takes the whole period and
    // not the low time: (10 + 30) * 100 = 4000.
    tarin.setGeneratorHighTime(microseconds(10));
    tarin.setGeneratorLowTime(microseconds(30));
    EXPECT_EQ(registerOf(4, 14), 1000U);
    EXPECT_EQ(registerOf(4, 13), 4000U);
    // Exposure and frame interval use 30 cycles per microsecond, the USB delay 80: 1000 µs give
    // 30000 and 125 µs give 10000.
    tarin.setFrameInterval(microseconds(1000));
    EXPECT_EQ(registerOf(2, 13), 30000U);
    tarin.setUSBEarlyPacketDelay(microseconds(125));
    EXPECT_EQ(registerOf(9, 1), 10000U);

    EXPECT_NE(failure([&] {
                  tarin.setExposureDuration(microseconds(0));
              }).find("The exposure duration is invalid. - Error info: Value: 0µs"),
              std::string::npos);
    // 4194304 is 2^22, so the longest exposure accepted is 4194303 µs.
    EXPECT_NE(failure([&] { tarin.setExposureDuration(microseconds(4194304)); }).find("Value: 4194304µs"),
              std::string::npos);
    EXPECT_NE(failure([&] {
                  tarin.setExposureDuration(microseconds(1000));
              }).find("Cannot set exposure manually when auto-exposure enabled."),
              std::string::npos);
    // Manual exposure requires the controller to be off, otherwise it would overwrite the value at
    // the next frame. It is on after opening, which is why the call above was refused.
    tarin.setAutoExposure(false);
    tarin.setExposureDuration(microseconds(1000));
    EXPECT_EQ(registerOf(2, 12), 30000U);
    EXPECT_EQ(tarin.getExposureDuration(), microseconds(1000));
    EXPECT_EQ(tarin.getLastExposure(), 1000);
    // The conversion is done in float, so the expected value has to be computed the same way: 30 *
    // 4194303 is 125829090, which float rounds to 125829088.
    EXPECT_EQ(tarin.exposureCycles(4194303), static_cast<uint32_t>(30.0F * 4194303.0F));

    const size_t mark = writes(bus.records(id)).size();
    tarin.setSkipFilter(0);
    const std::vector<std::string> log = writes(bus.records(id));
    // Demands exactly these three writes: 1,51 is cleared, 1,52 takes the new value, and 1,51 is
    // written once more, staying 0 because a skip of zero means no filtering.
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(mark), log.end()),
              (std::vector<std::string>{"1,51=0", "1,52=0", "1,51=0"}));

    // Stream names are case sensitive: "IMU" is refused although "imu" is running.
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
    // Coarse 3 sits from bit 12 upwards and fine 7 from bit 4, with the lowest four bits set:
    // 12288 + 112 + 15 = 12415. Coarse values end at 7, so 8 is the first one refused.
    tarin.setTarin346BiasCoarseFine(TARIN::Tarin346BiasCF::Diff, 3, 7);
    EXPECT_EQ(registerOf(5, 10), 12415U);
}

TEST_F(TarinDeviceTest, FlattenModesReachTheCameraAndTheEvents) {
    const auto id = plug(tarinSpec());
    TestTarin &tarin = open();
    using Flatten = TARIN::Flatten;
    struct Case {
        Flatten mode;
        uint64_t suppress;
        uint64_t offOnly;
        // Polarities the events then carry: ON, OFF.
        bool on;
        bool off;
    };
    // ALL_ON and NONE look the same to the camera, which filters nothing in either mode; the ON
    // polarity of ALL_ON is made on the host. The two single-polarity modes set 1,62, and 1,63
    // then picks OFF.
    const std::vector<Case> cases{{Flatten::ON_ONLY, 1, 0, true, false},
                                  {Flatten::OFF_ONLY, 1, 1, false, true},
                                  {Flatten::ALL_ON, 0, 0, true, false},
                                  {Flatten::NONE, 0, 0, true, true}};
    for (const Case &entry : cases) {
        SCOPED_TRACE(static_cast<int>(entry.mode));
        tarin.setFlatten(entry.mode);
        EXPECT_EQ(tarin.getFlatten(), entry.mode);
        bus.withModel<TarinCameraModel>(id, [&](TarinCameraModel &model) {
            EXPECT_EQ(model.registerValue(1, 62), entry.suppress);
            EXPECT_EQ(model.registerValue(1, 63), entry.offOnly);
        });
        // Batches made before the change drain first.
        ASSERT_TRUE(eventually([&] {
            const auto events = tarin.getNextEventBatch();
            // A very small batch might hold a single polarity by accident, so it proves nothing
            // about the mode and is passed over.
            if (!events || events->size() < 4) {
                return false;
            }
            const auto ons =
                std::count_if(events->begin(), events->end(), [](const ek::Event &event) { return event.polarity; });
            // Both halves must hold: ON events occur exactly if the mode allows them, and OFF
            // events, those not counted in `ons`, likewise. For OFF_ONLY that means zero ON events
            // in a batch that is not empty.
            return (ons > 0) == entry.on && (ons < static_cast<std::ptrdiff_t>(events->size())) == entry.off;
        }));
    }
}

TEST_F(TarinDeviceTest, BiasVoltagesAndTheirRefusals) {
    struct Case {
        int model;
        std::function<void(TARIN &)> call;
        std::string message;
    };
    using VDAC346 = TARIN::Tarin346BiasVDAC;
    using VDACC = TARIN::CTarinBiasVDAC;
    // Voltages range up to 63, so 64 is the first value refused. Getters check the sensor as well
    // as setters.
    const std::vector<Case> cases{
        {5, [](TARIN &t) { t.setTarin346BiasVoltage(VDAC346::ApsCascode, 64); },
         "Invalid voltage value. - Error info: Value: 64"},
        {5, [](TARIN &t) { t.setCTarinBiasVoltage(VDACC::OVG1Low, 1); }, "Sensor is not a CTARIN."},
        {5, [](TARIN &t) { (void)t.getCTarinBiasVoltage(VDACC::OVG1Low); }, "Sensor is not a CTARIN."},
        // The sensor is checked before the value.
        {7, [](TARIN &t) { t.setTarin346BiasVoltage(VDAC346::ApsCascode, 64); },
         "Sensor is not a TARIN346 or TARIN640."},
        {7, [](TARIN &t) { t.setCTarinBiasVoltage(VDACC::OVG1Low, 64); }, "Invalid voltage value."},
        {2, [](TARIN &t) { (void)t.getTarin346BiasVoltage(VDAC346::ApsCascode); },
         "Sensor is not a TARIN346 or TARIN640."},
    };
    // Goes by model rather than by case, so one opened camera serves the cases that belong to it.
    for (const int model : {5, 7, 2}) {
        SCOPED_TRACE(model);
        const auto id = plug(tarinSpec(model));
        TestTarin &tarin = open();
        const auto writesBefore = writes(bus.records(id)).size();
        for (const Case &entry : cases) {
            if (entry.model == model) {
                const std::string text = failure([&] { entry.call(tarin); });
                EXPECT_NE(text.find(entry.message), std::string::npos) << text;
            }
        }
        EXPECT_EQ(writes(bus.records(id)).size(), writesBefore) << "a refused call writes nothing";
        if (model == 5) {
            tarin.setTarin346BiasVoltage(VDAC346::ApsCascode, 30);
            EXPECT_EQ(tarin.getTarin346BiasVoltage(VDAC346::ApsCascode), 30);
            // The register combines two six-bit-aligned parts: 6 * 64 + 30 = 414. Setting the
            // voltage must leave the upper 6 as it was.
            EXPECT_EQ(writes(bus.records(id)).back(), "5,1=414"); // upper value 6 above voltage 30
        } else if (model == 7) {
            tarin.setCTarinBiasVoltage(VDACC::OVG1Low, 5);
            EXPECT_EQ(tarin.getCTarinBiasVoltage(VDACC::OVG1Low), 5);
            // Here the upper part is 7, so the write is 7 * 64 + 5 = 453.
            EXPECT_EQ(writes(bus.records(id)).back(), "5,1=453");
        }
        device.reset();
        bus.unplug(id);
    }
}

TEST_F(TarinDeviceTest, DeviceMessagesOnTheDebugEndpointAreLogged) {
    const auto id = plug(tarinSpec());
    open();
    bus.withModel<TarinCameraModel>(id, [](TarinCameraModel &model) {
        // Byte 1 is the message code and bytes 2 to 5 the device time, low byte first: 10 27 00 00
        // is 0x2710, or 10000. The text follows and ends at the zero byte.
        model.queueDebugPacket({0, 7, 0x10, 0x27, 0, 0, 'F', 'I', 'F', 'O', ' ', 'f', 'u', 'l', 'l', 0});
        // Two bytes are too short to hold the device time, so the packet is reported as malformed
        // instead of being read past its end.
        model.queueDebugPacket({0, 3});
        // This text has no closing zero and simply ends with the packet. Its tab is not printable
        // and is logged as a question mark.
        model.queueDebugPacket({0, 4, 1, 0, 0, 0, 'a', '\t', 'b'});
    });
    // Waits for the message queued last; once it is logged, the two before it must be there too
    // and need no waiting.
    ASSERT_TRUE(eventually([&] { return logged("Device message: 'a?b' (code 4 at device time 1)."); }));
    EXPECT_TRUE(logged("Device message: 'FIFO full' (code 7 at device time 10000)."));
    EXPECT_TRUE(logged("Malformed device message (code 3, 2 bytes)."));
}

// ---- Automatic exposure ----

TEST_F(TarinDeviceTest, ExposureControllerSteps) {
    // No frames: the controller's work storage is the USB thread's while the camera streams them.
    plug(tarinSpec());
    TestTarin &tarin = open();
    // Returns the change the controller asks for, starting from an exposure of 20000 µs, so a
    // positive number means a longer exposure.
    const auto step = [&](const cv::Mat &image) {
        ek::Frame frame;
        frame.image = image;
        frame.exposure = 20000;
        return tarin.computeAutomaticExposure(frame) - 20000;
    };
    const cv::Size size(346, 260);
    // In a black image the share of dark pixels is 1, which exceeds 0.33 by 0.67. The correction
    // is that excess to the power of 1.65, times 14000, or 7230. The next check fixes the number
    // itself, and a white image gives the same amount downwards.
    EXPECT_EQ(step(cv::Mat(size, CV_8UC1, cv::Scalar(0))), llroundf(powf(0.67F, 1.65F) * 14000.0F));
    EXPECT_EQ(step(cv::Mat(size, CV_8UC1, cv::Scalar(0))), 7230);
    EXPECT_EQ(step(cv::Mat(size, CV_8UC1, cv::Scalar(255))), -7230);
    // Four rows of ten are black, a share of 0.4 and thus 0.07 above 0.33. The same formula gives
    // 0.07^1.65 * 14000 = 174, although the rest of the image is mid-grey.
    cv::Mat mixed(10, 10, CV_8UC1, cv::Scalar(128));
    mixed.rowRange(0, 4).setTo(0);
    EXPECT_EQ(step(mixed), 174);
    // Without many extreme pixels the steps are small: a uniform 128 counts as slightly too bright
    // and a uniform 100 as slightly too dark. The latter is a colour image, so three channels are
    // covered as well.
    EXPECT_EQ(step(cv::Mat(size, CV_8UC1, cv::Scalar(128))), -25);
    EXPECT_EQ(step(cv::Mat(size, CV_8UC3, cv::Scalar(100, 100, 100))), 25);
    cv::Mat band(10, 10, CV_8UC1, cv::Scalar(80));
    band.rowRange(0, 5).setTo(130); // mean 2.5
    // Half the rows at 80 and half at 130 balance out on the target, where the exposure must rest
    // instead of swinging back and forth.
    EXPECT_EQ(step(band), 0);
}

// ---- Streaming ----

// Triggers of a batch and later ones, until `enough` holds.
std::vector<ek::Trigger> collectTriggers(TARIN &tarin,
                                         const std::function<bool(const std::vector<ek::Trigger> &)> &enough) {
    std::vector<ek::Trigger> triggers;
    // The result of the wait is not checked here. On a timeout the caller receives what has
    // arrived, and its own expectations decide whether that will do.
    eventually([&] {
        if (const auto batch = tarin.getNextTriggerBatch()) {
            triggers.insert(triggers.end(), batch->begin(), batch->end());
        }
        return enough(triggers);
    });
    return triggers;
}

// Keeps the order of the triggers, so the timestamps of neighbours in the result can be
// subtracted.
std::vector<ek::Trigger> ofType(const std::vector<ek::Trigger> &triggers, const ek::TriggerType type) {
    std::vector<ek::Trigger> out;
    std::copy_if(triggers.begin(), triggers.end(), std::back_inserter(out),
                 [type](const ek::Trigger &trigger) { return trigger.type == type; });
    return out;
}

TEST_F(TarinDeviceTest, TriggersFromInputEdgesAndTheGenerator) {
    using ek::TriggerType;
    using Input = TarinCameraModel::Input;
    // With the scene's events off, the triggers are not crowded by other data.
    const auto id = plug(tarinSpec(), [](TarinCameraModel &model) { model.setEventsPerStep(0); });
    TestTarin &tarin = open();
    // Rising edges detected only: the falling edge and the pulse go unreported.
    tarin.spiConfigSend(4, 1, 1);
    // The inputs are injected in one go with the rising edge last. Exactly one trigger may result,
    // so the two before it must have been ignored rather than be still on their way.
    bus.withModel<TarinCameraModel>(id, [](TarinCameraModel &model) {
        model.injectInput(Input::FALLING);
        model.injectInput(Input::PULSE);
        model.injectInput(Input::RISING);
    });
    std::vector<ek::Trigger> triggers = collectTriggers(tarin, [](const auto &all) { return !all.empty(); });
    ASSERT_EQ(triggers.size(), 1U);
    EXPECT_EQ(triggers[0].type, TriggerType::EXTERNAL_INPUT_RISING_EDGE);
    EXPECT_GT(triggers[0].timestamp, tarin.getTimestampOffset().count());

    // With 4,2 set, the falling edge and the pulse are reported, each with its own type.
    tarin.spiConfigSend(4, 2, 1);
    bus.withModel<TarinCameraModel>(id, [](TarinCameraModel &model) {
        model.injectInput(Input::FALLING);
        model.injectInput(Input::PULSE);
    });
    triggers = collectTriggers(tarin, [](const auto &all) { return all.size() >= 2; });
    // Both inputs went in during one access to the model, without device time passing in between,
    // so they share a timestamp.
    EXPECT_EQ(triggers, (std::vector<ek::Trigger>{{triggers[0].timestamp, TriggerType::EXTERNAL_INPUT_FALLING_EDGE},
                                                  {triggers[0].timestamp, TriggerType::EXTERNAL_INPUT_PULSE}}));

    // The generator: 100 µs high in a 400 µs period, rising edges reported, then falling ones too.
    tarin.setGeneratorHighTime(microseconds(100));
    tarin.setGeneratorLowTime(microseconds(300));
    // Reporting of rising edges is enabled before 4,11 starts the generator.
    tarin.spiConfigSend(4, 15, 1);
    tarin.spiConfigSend(4, 11, 1);
    const std::vector<ek::Trigger> rising =
        ofType(collectTriggers(tarin,
                               [](const auto &all) {
                                   return ofType(all, TriggerType::EXTERNAL_GENERATOR_RISING_EDGE).size() >= 10;
                               }),
               TriggerType::EXTERNAL_GENERATOR_RISING_EDGE);
    for (size_t i = 1; i < rising.size(); ++i) {
        // The distance between rising edges is the period, high plus low time: 100 + 300 = 400 µs.
        // Ten edges give at least nine distances.
        EXPECT_EQ(rising[i].timestamp - rising[i - 1].timestamp, 400);
    }
    tarin.spiConfigSend(4, 16, 1);
    const std::vector<ek::Trigger> both = collectTriggers(
        tarin, [](const auto &all) { return ofType(all, TriggerType::EXTERNAL_GENERATOR_FALLING_EDGE).size() >= 3; });
    const auto falling = std::find_if(both.begin(), both.end(), [](const ek::Trigger &trigger) {
        return trigger.type == TriggerType::EXTERNAL_GENERATOR_FALLING_EDGE;
    });
    // Something must precede the first falling edge, since std::prev at the beginning would be
    // undefined. Rising edges were already being reported, so one comes first.
    ASSERT_NE(falling, both.begin());
    EXPECT_EQ(std::prev(falling)->type, TriggerType::EXTERNAL_GENERATOR_RISING_EDGE);
    // From a rising edge to the falling edge after it is the high time.
    EXPECT_EQ(falling->timestamp - std::prev(falling)->timestamp, 100);
    tarin.spiConfigSend(4, 11, 0);
}

TEST_F(TarinDeviceTest, ImuSamplesFollowTheRangesAndSensorsOfTheCamera) {
    plug(tarinSpec(), [](TarinCameraModel &model) { model.setEventsPerStep(0); });
    TestTarin &tarin = open();
    struct Case {
        uint32_t accelerometerRange;
        uint32_t gyroscopeRange;
        bool gyroscope;
    };
    // Counts per g and per degree/s shrink with the range; the camera says which one it used.
    for (const Case &entry : {Case{0, 0, true}, Case{2, 3, true}, Case{3, 1, false}}) {
        SCOPED_TRACE(entry.accelerometerRange);
        // Register 3,7 selects the accelerometer range, 3,10 the gyroscope range, and 3,3 switches
        // the gyroscope on or off.
        tarin.spiConfigSend(3, 7, entry.accelerometerRange);
        tarin.spiConfigSend(3, 10, entry.gyroscopeRange);
        tarin.spiConfigSend(3, 3, entry.gyroscope ? 1 : 0);
        // The tolerance is one count in the chosen range. Range 0 has 65536 / 4 = 16384 counts per
        // g, range 2 has 4096 and range 3 has 2048, so a coarser range allows a larger error.
        const float g = 1.0F / static_cast<float>(65536 / (4 << entry.accelerometerRange));
        // At range 0 one degree per second is 65536 / 500, about 131 counts; at range 3 the
        // divisor is 4000 and about 16 counts remain.
        const float dps = 1.0F / (65536.0F / static_cast<float>(500 << entry.gyroscopeRange));
        // Samples taken before the registers changed may still be queued, so the check is repeated
        // until a newest sample fits.
        ASSERT_TRUE(eventually([&] {
            const auto batch = tarin.getNextImuBatch();
            if (!batch || batch->empty()) {
                return false;
            }
            const ek::IMU &sample = batch->back();
            return std::abs(sample.accelerometerX - 0.25F) <= g && std::abs(sample.accelerometerY + 0.5F) <= g &&
                   std::abs(sample.accelerometerZ - 1.0F) <= g && std::abs(sample.temperature - 30.0F) < 0.01F &&
                   (entry.gyroscope
                        ? std::abs(sample.gyroscopeX - 10.0F) <= dps && std::abs(sample.gyroscopeY + 20.0F) <= dps &&
                              std::abs(sample.gyroscopeZ - 30.0F) <= dps
                        : sample.gyroscopeX == 0.0F && sample.gyroscopeZ == 0.0F);
        }));
    }
}

TEST_F(TarinDeviceTest, TimestampOffsetAndResetRestampTheData) {
    const auto id = plug(tarinSpec());
    TestTarin &tarin = open();
    const auto deviceTime = [&] {
        int64_t time = 0;
        bus.withModel<TarinCameraModel>(id, [&](TarinCameraModel &model) { time = model.deviceTime(); });
        return time;
    };
    // Events are stamped offset + device time; the simulated camera makes them on whole steps of device time.
    const auto expectStampedOn = [&](const int64_t offset) {
        std::optional<ek::EventStore> events;
        ASSERT_TRUE(eventually([&] { return (events = tarin.getNextEventBatch()).has_value(); }));
        // Removing the offset must leave a plausible device time: positive, on a whole step, and
        // not ahead of the camera. A batch stamped with another offset would miss at least one of
        // these.
        const int64_t time = events->at(0).timestamp - offset;
        EXPECT_GT(time, 0);
        EXPECT_EQ(time % TarinCameraModel::STEP_US, 0);
        // The camera's clock is read after the batch was received, so it can only be later than
        // the events or equal.
        EXPECT_LE(time, deviceTime());
    };

    EXPECT_NE(failure([&] { tarin.setTimestampOffset(microseconds(-1)); }).find("System offset cannot be negative."),
              std::string::npos);
    // Whatever was buffered under the old time base is gone.
    constexpr int64_t OFFSET = 5'000'000'000;
    tarin.setTimestampOffset(microseconds(OFFSET));
    EXPECT_EQ(tarin.getTimestampOffset().count(), OFFSET);
    expectStampedOn(OFFSET);

    int resets = 0;
    // Opening has already caused resets, so the count is taken here and the check below looks for
    // exactly one more.
    bus.withModel<TarinCameraModel>(id, [&](TarinCameraModel &model) { resets = model.timestampResets(); });
    tarin.sendTimestampReset();
    ASSERT_TRUE(eventually([&] { return tarin.timestampResetState.load() == TARIN::RESET_RECEIVED; }));
    bus.withModel<TarinCameraModel>(id,
                                    [&](TarinCameraModel &model) { EXPECT_EQ(model.timestampResets(), resets + 1); });
    // 0,2 works as a pulse, set and then cleared; the clearing has to be the last write, as at
    // start-up.
    EXPECT_EQ(writes(bus.records(id)).back(), "0,2=0");
    const int64_t offset = tarin.getTimestampOffset().count();
    // The reset replaces the offset set by hand with one from the host clock, which is much later
    // than 5000 seconds.
    EXPECT_GT(offset, OFFSET);
    expectStampedOn(offset);
}

TEST_F(TarinDeviceTest, AMastersResetResetsItsCableGroupOnly) {
    // Cameras 0 (master) and 1 (secondary) share cable 1; camera 2, a master too, is on no cable.
    struct Camera {
        bool master;
        int cable;
    };
    // Cable 0 stands for no cable.
    const std::vector<Camera> cameras{{true, 1}, {false, 1}, {true, 0}};
    std::vector<SimulatedBus::DeviceId> ids;
    std::vector<std::unique_ptr<TestTarin>> devices;
    for (size_t i = 0; i < cameras.size(); ++i) {
        DeviceSpec spec = tarinSpec();
        spec.serialNumber = fmt::format("0000000{}", i);
        // Address and serial number differ per camera, so each search below finds one device and
        // at(0) is the right one.
        spec.deviceAddress = static_cast<uint8_t>(10 + i);
        spec.master = cameras[i].master;
        spec.cableGroup = cameras[i].cable;
        ids.push_back(plug(spec));
        devices.push_back(
            std::make_unique<TestTarin>(TARIN::findDevices(*spec.serialNumber, {}).at(0), logger(), LogLevel::WARNING));
    }
    EXPECT_FALSE(devices[1]->isMaster());
    const auto resets = [&] {
        std::vector<int> counts;
        for (const auto id : ids) {
            bus.withModel<TarinCameraModel>(
                id, [&](TarinCameraModel &model) { counts.push_back(model.timestampResets()); });
        }
        return counts;
    };
    struct Case {
        size_t from;
        std::vector<int> reset;
    };
    // A reset from the master reaches both cameras on its cable, one from the secondary stays with
    // the secondary, and the master without a cable resets just itself.
    for (const Case &entry : {Case{0, {1, 1, 0}}, Case{1, {0, 1, 0}}, Case{2, {0, 0, 1}}}) {
        SCOPED_TRACE(entry.from);
        for (const auto &camera : devices) {
            // Opening and earlier cases leave the flags on RESET_RECEIVED. Without this step the
            // wait below could end before the new reset has arrived.
            camera->timestampResetState.store(TARIN::WAITING_FOR_RESET);
        }
        std::vector<int> expected = resets();
        for (size_t i = 0; i < expected.size(); ++i) {
            expected[i] += entry.reset[i];
        }
        devices[entry.from]->sendTimestampReset();
        ASSERT_TRUE(eventually([&] {
            for (size_t i = 0; i < devices.size(); ++i) {
                // Waits only for cameras that should be reset. That the others were left alone is
                // shown afterwards by comparing the counts of all three exactly.
                if (entry.reset[i] != 0 && devices[i]->timestampResetState.load() != TARIN::RESET_RECEIVED) {
                    return false;
                }
            }
            return true;
        }));
        EXPECT_EQ(resets(), expected);
    }
    devices.clear();
}

TEST_F(TarinDeviceTest, HeldBulkBuffersQuietScenesAndRollingShutterFrames) {
    // Nothing but the reset: the opening still sees it, and wraps follow.
    const auto id = plug(tarinSpec(), [](TarinCameraModel &model) {
        model.setEventsPerStep(0);
        model.setImuSamples(false);
    });
    TestTarin &tarin = open();
    const auto model = [&](const std::function<void(TarinCameraModel &)> &action) {
        bus.withModel<TarinCameraModel>(id, action);
    };
    // Neither events nor inertial samples are sent, yet buffers must keep arriving. Two of them
    // show that the device also stays alive on a scene without data.
    ASSERT_TRUE(eventually([&] {
        uint64_t buffers = 0;
        model([&](TarinCameraModel &camera) { buffers = camera.buffersDelivered(); });
        return buffers >= 2;
    }));
    EXPECT_TRUE(tarin.isRunning());

    // With data every step, a buffer far from full waits out the early-packet delay: 20 ms, then one more step for
    // the word that starts the next buffer.
    model([](TarinCameraModel &camera) { camera.setEventsPerStep(4); });
    tarin.setUSBEarlyPacketDelay(microseconds(20000));
    const auto sample = [&] {
        std::pair<int64_t, uint64_t> at;
        // Time and count are read in a single access, so the count belongs to that delivery time
        // and no buffer can slip in between.
        model([&](TarinCameraModel &camera) { at = {camera.lastDelivery(), camera.buffersDelivered()}; });
        return at;
    };
    const auto waitBuffers = [&](const uint64_t count) {
        std::pair<int64_t, uint64_t> at;
        EXPECT_TRUE(eventually([&] { return (at = sample()).second >= count; }));
        return at;
    };
    // Lets two more buffers pass first, since a buffer begun before the change may still follow
    // the old delay.
    const auto first = waitBuffers(sample().second + 2);
    const auto later = waitBuffers(first.second + 4);
    // Averages in device time over at least four buffers, which makes the result independent of
    // how fast the test itself runs. 20000 µs of delay and one step of 1000 µs give 21000.
    const auto perBuffer = (later.first - first.first) / static_cast<int64_t>(later.second - first.second);
    EXPECT_EQ(perBuffer, 21000);

    // Without the global shutter the frames are read out rolling.
    tarin.setUSBEarlyPacketDelay(microseconds(1000));
    // A tiny frame keeps the readout short, and its size tells it from frames of the full area.
    tarin.setCropAreaFrames(cv::Rect(0, 0, 8, 4));
    tarin.spiConfigSend(2, 7, 0);
    // The line waited for below is a debug message, so the level must be lowered before frames
    // start.
    tarin.setLogLevel(LogLevel::DEBUG);
    model([](TarinCameraModel &camera) { camera.setFramesEnabled(true); });
    ASSERT_TRUE(eventually([&] { return logged("APS RS Frame Start event received."); }));
    std::optional<ek::Frame> frame;
    // The assignment keeps the frame for the check of its rows, and the width test skips frames
    // with another area.
    ASSERT_TRUE(eventually([&] { return (frame = tarin.getNextFrame()) && frame->image.cols == 8; }));
    EXPECT_EQ(frame->image.rows, 4);
}

TEST_F(TarinDeviceTest, StreamsConvergesResumesAndStopsOnUnplug) {
    const auto id = plug(tarinSpec(), [](TarinCameraModel &model) {
        model.setFramesEnabled(true);
        // A dark scene, so the start-up exposure of 20000 µs is too short and the controller has
        // to raise it.
        model.setScene(0.002);
    });
    TestTarin &tarin = open();
    tarin.setCropAreaFrames(cv::Rect(0, 0, 32, 24));
    const int64_t offset = tarin.getTimestampOffset().count();

    std::optional<ek::EventStore> events;
    ASSERT_TRUE(eventually([&] { return (events = tarin.getNextEventBatch()).has_value(); }));
    EXPECT_GT(events->at(0).timestamp, offset);

    // Automatic exposure raises the exposure from the dark start until frames are mid-grey.
    std::optional<ek::Frame> frame;
    // A frame of the cropped width is required, which leaves out any captured before the crop area
    // changed. A mean between 60 and 200 counts as converged.
    ASSERT_TRUE(eventually([&] {
        frame = tarin.getNextFrame();
        return frame && frame->image.cols == 32 && cv::mean(frame->image)[0] > 60.0 &&
               cv::mean(frame->image)[0] < 200.0;
    }));
    EXPECT_GT(frame->exposure, 20000);

    // A lost write: the controller resumes from what the camera still uses.
    bus.withModel<TarinCameraModel>(id, [](TarinCameraModel &model) {
        // Writes to the exposure register 2,12 are lost from here on, and the darker scene makes
        // the controller attempt one.
        model.loseWrites(2, 12);
        model.setScene(0.0008);
    });
    ASSERT_TRUE(eventually([&] { return !linesContaining("exposure write failed").empty(); }));
    // Noted once the failure has been logged. If the controller stayed stuck after a failed write,
    // this value would not change again and the wait below would time out.
    const int64_t stuck = tarin.getLastExposure();
    ASSERT_TRUE(eventually([&] { return tarin.getLastExposure() != stuck; }));

    bus.unplug(id);
    // The loss is noticed on the USB thread, so the state is polled; after that the single stream
    // must report itself as stopped as well.
    ASSERT_TRUE(eventually([&] { return !tarin.isRunning(); }));
    EXPECT_FALSE(tarin.isRunning("events"));
}

} // namespace
