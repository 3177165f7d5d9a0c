// The Orlith device on the simulated Orlith camera: the I2C bridge's requests and failures, the power-up and
// power-down order, re-configuration with its readout tables and the bounded wait for an idle readout, the queries,
// and the data path: debug messages, the six queues with their one numbering, decoder diagnostics, stream faults and
// unplugging.

#include "camera_device_fixture.hpp"
#include "failure_text.hpp"
#include "orlith_camera_model.hpp"
#include "orlith_stream_encoder.hpp"
#include "process_runner.hpp"
#include "simulated_bus.hpp"

#include "ek-processing/io/camera/orlith.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using ek::io::camera::Orlith;
using ek::test::usb::BusRecord;
using ek::test::usb::DeviceSpec;
using ek::test::usb::OrlithCameraModel;
using ek::test::usb::SimulatedBus;
using LogLevel = ek::io::camera::USBDevice::LogLevel;
using PeMode = orlith_control::PeMode;
using Flatten = ek::io::camera::CameraInputBase::Flatten;
using Bytes = std::vector<uint8_t>;

// Long enough that only a fault reaches it.
bool orlithEventually(const std::function<bool()> &condition) {
    return ek::test::waitUntil(condition, std::chrono::seconds(60));
}

// Tests reach the device's USB-thread callbacks and its state.
class TestOrlith : public Orlith {
public:
    using Orlith::configuration;
    using Orlith::dataParserCallback;
    using Orlith::logBuffer;
    using Orlith::logStream;
    using Orlith::Orlith;
    using Orlith::packetBuffers;
    using Orlith::timeInitCallback;
    using Orlith::usbDataCallback;
    using Orlith::usbDebugCallback;
};

// The defaults serve the tests with a single camera. The discovery test passes its own serials and
// addresses, because it has to tell two Orlith cameras on one bus apart.
DeviceSpec orlithSpec(const std::string &serial = "0000ABCD", const uint8_t address = 5) {
    return OrlithCameraModel::spec(serial, 1, address);
}

// Vendor requests other than the bridge's, as "IN 3,0" / "OUT 1,4=0" for configuration requests and "0xC6" else.
std::vector<std::string> firmwareRequests(const std::vector<BusRecord> &records) {
    // Keeps the order in which the bus recorded the requests, so a caller can compare a whole
    // sequence or just its last entries.
    std::vector<std::string> out;
    for (const BusRecord &entry : records) {
        // Bridge requests 0xB7 and 0xB8 carry the sensor's register traffic. Left in, they would
        // bury the few firmware requests whose order is under test.
        if (entry.kind != BusRecord::Kind::CONTROL || entry.bRequest == 0xB7 || entry.bRequest == 0xB8) {
            continue;
        }
        if (entry.bRequest != 0xBF) {
            out.push_back(fmt::format("0x{:02X}", entry.bRequest));
        } else if (entry.in) {
            // An IN request is listed without a value, because the answer is not part of the order
            // being checked.
            out.push_back(fmt::format("IN {},{}", entry.wValue, entry.wIndex));
        } else {
            // Folds the payload as a big-endian number: bytes 01 02 become 0x0102, which prints as
            // 258. An empty payload also prints as 0, so the text cannot tell it from a zero byte.
            // Beyond eight bytes the top ones are shifted out.
            uint64_t value = 0;
            for (const uint8_t byte : entry.data) {
                value = (value << 8) | byte;
            }
            out.push_back(fmt::format("OUT {},{}={}", entry.wValue, entry.wIndex, value));
        }
    }
    return out;
}

// Values written to one register, in order and with repeats. The size is therefore the number of
// writes, and back() is the value written last.
std::vector<uint32_t> writesTo(const std::vector<std::pair<uint32_t, uint32_t>> &writes, const uint32_t index) {
    std::vector<uint32_t> values;
    for (const auto &[at, value] : writes) {
        if (at == index) {
            values.push_back(value);
        }
    }
    return values;
}

// Adds the Orlith model to the shared camera fixture. plug() must come first in a test: it stores
// the id through which withCamera(), sensor() and the direct calls on the bus find the simulated
// camera, while open() then creates the device under test.
class OrlithDeviceTest : public ek::test::CameraDeviceTest<Orlith, OrlithCameraModel, TestOrlith> {
protected:
    // The setup runs after the streaming flag is set, so it sees that flag and may change it.
    // Whatever it presets, such as a sensor register, is in place before open() talks to the
    // camera. An empty setup is skipped.
    SimulatedBus::DeviceId plug(const bool streaming = false,
                                const std::function<void(OrlithCameraModel &)> &setup = nullptr) {
        id = plugCamera(orlithSpec(), [&](OrlithCameraModel &camera) {
            camera.setStreaming(streaming);
            if (setup) {
                setup(camera);
            }
        });
        return id;
    }

    // Runs the action on the model of the camera plugged last through plug(). Values needed
    // afterwards are copied out through captures.
    void withCamera(const std::function<void(OrlithCameraModel &)> &action) {
        bus.withModel<OrlithCameraModel>(id, action);
    }

    // The action has to run before withCamera() returns, since the pointer it fills is
    // dereferenced right after. The reference points into the camera model and is valid only as
    // long as that model exists.
    ek::test::FakeSensorTransport &sensor() {
        ek::test::FakeSensorTransport *found = nullptr;
        withCamera([&found](OrlithCameraModel &camera) { found = &camera.sensor(); });
        return *found;
    }

    // Stays 0 until plug() has run, so the helpers above have no camera to work on before that.
    SimulatedBus::DeviceId id = 0;
};

// ---- Discovery and the bridge ----

TEST_F(OrlithDeviceTest, FindsOrlithCamerasByIdsAndSerial) {
    using Model = ek::io::camera::CameraModel;
    // The three refusals each change one argument of the accepted call, which shows that all three
    // numbers have to match.
    EXPECT_EQ(Orlith::COMPATIBLE_CAMERA(0x337D, 0x8888, 4), Model::ORLITH);
    EXPECT_FALSE(Orlith::COMPATIBLE_CAMERA(0x337D, 0x8888, 3));
    EXPECT_FALSE(Orlith::COMPATIBLE_CAMERA(0x337D, 0x8889, 4));
    EXPECT_FALSE(Orlith::COMPATIBLE_CAMERA(0x152A, 0x8888, 4));

    bus.plug(orlithSpec("00000001", 2));
    DeviceSpec other = orlithSpec("00000009", 3);
    // This device sits between the two Orlith cameras and carries another product id. The search
    // must skip it and still return both cameras in the order they were plugged.
    other.family = "generic";
    other.productId = 0x841A;
    bus.plug(other);
    bus.plug(orlithSpec("00000002", 4));
    // An empty serial number does not filter, so both cameras are returned.
    const auto all = Orlith::findDevices("", {});
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].serialNumber, "00000001");
    EXPECT_EQ(all[1].serialNumber, "00000002");
    EXPECT_EQ(all[1].firmwareVersion, 10);
    const auto second = Orlith::findDevices("00000002", {});
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(second[0].deviceAddress, 4);
    // Seven zeros are a prefix of both serial numbers, 00000001 and 00000002. The empty result
    // shows that a serial is compared whole.
    EXPECT_TRUE(Orlith::findDevices("0000000", {}).empty());
}

// Calls the bridge directly on an open camera and compares the requests the bus recorded with the
// exact sequence expected. The second half makes requests fail and looks at the returned errors,
// first at the bridge and then through setFrameModes().
TEST_F(OrlithDeviceTest, BridgeSendsOneSelectAndOneWordPerRegisterAndReportsFailuresAsValues) {
    plug();
    TestOrlith &camera = open();
    Orlith::InternalI2CInterface bridge(&camera);
    // std::byte has no implicit conversion from int, so each value is cast here and the calls
    // below can use plain number lists.
    const auto bytes = [](std::initializer_list<int> values) {
        std::vector<std::byte> out;
        for (const int value : values) {
            out.push_back(static_cast<std::byte>(value));
        }
        return out;
    };
    // Formats the records from a given index on. The caller takes that index before the bridge
    // call, which leaves the power-up traffic out. A record without data ends in a space, because
    // the joined bytes are empty; the expected strings keep that space.
    const auto requestsAfter = [this](const size_t from) {
        const auto records = bus.records(id);
        std::vector<std::string> out;
        for (size_t i = from; i < records.size(); ++i) {
            out.push_back(fmt::format("{} 0x{:02X} 0x{:04X} 0x{:04X} {} {:02X}", records[i].in ? "IN" : "OUT",
                                      records[i].bRequest, records[i].wValue, records[i].wIndex, records[i].wLength,
                                      fmt::join(records[i].data, " ")));
        }
        return out;
    };

    size_t from = bus.records(id).size();
    // The first two bytes are the big-endian byte address 0x0010 and end up in wIndex; the other
    // four are the word. The sensor counts registers in words, so byte address 0x10 is register
    // 0x10 / 4 = 4.
    ASSERT_TRUE(bridge.write(0x30, bytes({0x00, 0x10, 0xAA, 0xBB, 0xCC, 0xDD})));
    EXPECT_EQ(requestsAfter(from),
              (std::vector<std::string>{"OUT 0xB7 0x0030 0x0000 0 ", "OUT 0xB8 0x0000 0x0010 4 AA BB CC DD"}));
    EXPECT_EQ(sensor().registerValue(4), 0xAABBCCDDU);

    from = bus.records(id).size();
    // Eight payload bytes make two words. The select request is sent again before the second one,
    // and the address moves on by four bytes, from 0x10 to 0x14.
    ASSERT_TRUE(bridge.write(0x30, bytes({0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8})));
    EXPECT_EQ(requestsAfter(from),
              (std::vector<std::string>{"OUT 0xB7 0x0030 0x0000 0 ", "OUT 0xB8 0x0000 0x0010 4 01 02 03 04",
                                        "OUT 0xB7 0x0030 0x0000 0 ", "OUT 0xB8 0x0000 0x0014 4 05 06 07 08"}));

    // Register 0x40 lies at byte address 0x40 * 4 = 0x100, which the read below passes as the
    // bytes 01 00.
    sensor().setRegister(0x40, 0x12345678);
    from = bus.records(id).size();
    const auto word = bridge.read(0x30, bytes({0x01, 0x00}), 4);
    ASSERT_TRUE(word);
    EXPECT_EQ(*word, bytes({0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(requestsAfter(from), (std::vector<std::string>{"OUT 0xB7 0x0030 0x0000 0 ", "IN 0xB8 0x0000 0x0100 4 "}));

    // A length of 3 does not fill one word. The read succeeds with an empty result and puts no
    // request on the bus.
    from = bus.records(id).size();
    const auto nothing = bridge.read(0x30, bytes({0x01, 0x00}), 3);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
    EXPECT_EQ(bus.records(id).size(), from);

    // A stalled request, and a word that arrives short, are failures of the bridge, never exceptions.
    const auto ioError = static_cast<int32_t>(orlith_control::error::Codes::io_error);
    // The select request comes first in a write, so this failure strikes before the word is sent.
    bus.stallRequests(id, 0xB7);
    const auto failedWrite = bridge.write(0x30, bytes({0x00, 0x10, 1, 2, 3, 4}));
    ASSERT_FALSE(failedWrite);
    EXPECT_EQ(static_cast<int32_t>(failedWrite.error().code()), ioError);
    EXPECT_STREQ(failedWrite.error().what(), "posix:io_error");
    bus.stallRequests(id, 0xB8);
    const auto failedRead = bridge.read(0x30, bytes({0x01, 0x00}), 4);
    ASSERT_FALSE(failedRead);
    EXPECT_EQ(static_cast<int32_t>(failedRead.error().code()), ioError);
    // Two of the four bytes arrive. The read must report an error and not pass on half a word.
    bus.shortenAnswers(id, 0xB8, 2);
    const auto shortRead = bridge.read(0x30, bytes({0x01, 0x00}), 4);
    ASSERT_FALSE(shortRead);
    EXPECT_EQ(static_cast<int32_t>(shortRead.error().code()), ioError);

    // Through the control library: a short answer to a read-modify-write sends no write of zeros.
    const auto writesBefore = sensor().registerWrites().size();
    // Three of four bytes arrive when setFrameModes() reads a register it means to change in part.
    // Were the missing byte taken as zero, the write after it would wipe bits the caller never
    // asked to change; the unchanged count of register writes shows that nothing was sent.
    bus.shortenAnswers(id, 0xB8, 3);
    EXPECT_NE(ek::test::failureText([&camera] {
                  camera.setFrameModes(PeMode::wavelet, PeMode::wavelet_motion, 30);
              }).find("Orlith I2C read operation failed: posix:io_error"),
              std::string::npos);
    EXPECT_EQ(sensor().registerWrites().size(), writesBefore);
}

// ---- Power-up and power-down ----

TEST_F(OrlithDeviceTest, PowerUpRunsInOrder) {
    // Presets bits 27-24 to 0xF and sets bits 31 and 5 besides. The first write must turn
    // 0x8F000020 into 0x81000020: the field becomes 1 and the two other bits survive.
    plug(false, [](OrlithCameraModel &camera) { camera.sensor().setRegister(1, 0x8F000020); });
    const auto opened = std::chrono::steady_clock::now();
    TestOrlith &camera = open();

    // The whole list is compared, so an extra, missing or swapped request fails the test. Settings
    // 1,4 and 1,3 go to 0 in that order near the start and come back to 1 in the opposite order at
    // the very end, once the other settings have been sent.
    EXPECT_EQ(
        firmwareRequests(bus.records(id)),
        (std::vector<std::string>{"0xB1", "0xC6", "IN 3,0", "OUT 1,4=0", "OUT 1,3=0", "0xC6", "OUT 1,0=0", "OUT 3,2=0",
                                  "OUT 3,3=0", "OUT 3,4=0", "OUT 3,5=11", "OUT 3,7=5", "OUT 3,6=2", "OUT 3,8=11",
                                  "OUT 3,10=2", "OUT 3,9=2", "OUT 1,2=0", "OUT 1,3=1", "OUT 1,4=1"}));
    std::vector<OrlithCameraModel::FirmwareWrite> firmware;
    withCamera([&firmware](OrlithCameraModel &model) { firmware = model.firmwareWrites(); });
    // Guards the indexing below, which uses the first three entries.
    ASSERT_GE(firmware.size(), 3U);
    // The first three firmware writes must lie at least 10 ms apart. Only a lower bound is
    // checked, so a slow machine does not fail the test.
    EXPECT_GE(firmware[1].at - firmware[0].at, std::chrono::milliseconds(10));
    EXPECT_GE(firmware[2].at - firmware[1].at, std::chrono::milliseconds(10));
    EXPECT_GE(firmware[0].at, opened);

    // The first sensor access reads register 1 and sets its bits 27-24 to 1, keeping the others.
    const auto accesses = sensor().accesses();
    ASSERT_FALSE(accesses.empty());
    EXPECT_EQ(accesses[0].kind, ek::test::FakeSensorTransport::Kind::read);
    EXPECT_EQ(accesses[0].address, 1U);
    const auto writes = sensor().registerWrites();
    ASSERT_EQ(writes[0], (std::pair<uint32_t, uint32_t>{1, 0x81000020}));

    // The circuit enables of register 207 in order: the low-power charge pumps on and off again before the readout
    // regulators; the first write is the level shifters'.
    const std::vector<uint32_t> circuits = writesTo(writes, orlith_control::SENSOR_CTRL1::index);
    // One starting value and the 21 steps listed below.
    ASSERT_EQ(circuits.size(), 22U);
    // Starts from the value really written first, so the comparison below covers which bit changes
    // at each step. The starting value itself is checked separately for bits 24 and 25.
    uint32_t expected = circuits[0];
    std::vector<uint32_t> steps;
    // A positive number or 0 sets that bit, a negative one clears it: 5 sets 0x20 and the later -5
    // clears it again. Each write must differ from the one before in exactly this bit, which also
    // proves that the other enables are kept. Bit 0 can be set but not cleared in this notation.
    for (const int bit : {26, 27, 28, 0, 1, 2, 8, 30, 5, 6, 3, 4, -5, -6, 13, 14, 15, 9, 11, 10, 12}) {
        expected = bit >= 0 ? expected | (1U << bit) : expected & ~(1U << -bit);
        steps.push_back(expected);
    }
    EXPECT_EQ(std::vector<uint32_t>(circuits.begin() + 1, circuits.end()), steps);
    EXPECT_EQ(circuits[0] & (3U << 24), 0U);

    // The MIPI set-up, repeats included, in table order.
    std::vector<std::pair<uint32_t, uint32_t>> mipi;
    // Keeps registers 0x200 to 0x2FF and 0x600 to 0x6FF in the order written. The sequence matters
    // and not just the end state: register 0x201 takes 0xEF, 0xE4 and 0xE0 in turn, and 0x246 gets
    // the same value twice.
    std::copy_if(writes.begin(), writes.end(), std::back_inserter(mipi), [](const auto &write) {
        return (write.first >= 0x200 && write.first < 0x300) || (write.first >= 0x600 && write.first < 0x700);
    });
    const std::vector<std::pair<uint32_t, uint32_t>> table{
        {0x201, 0xEF}, {0x203, 0x81}, {0x204, 0x50}, {0x21E, 0x21}, {0x201, 0xE4}, {0x200, 0x7D}, {0x201, 0xE0},
        {0x220, 0x9E}, {0x220, 0x9F}, {0x245, 198},  {0x246, 3},    {0x246, 3},    {0x247, 50},   {0x248, 40},
        {0x251, 1},    {0x249, 72},   {0x250, 4},    {0x24A, 15},   {0x24E, 6},    {0x265, 198},  {0x266, 3},
        {0x266, 3},    {0x267, 10},   {0x268, 40},   {0x271, 1},    {0x269, 72},   {0x285, 198},  {0x286, 3},
        {0x286, 3},    {0x287, 10},   {0x288, 40},   {0x291, 1},    {0x289, 72},   {0x600, 0},    {0x605, 0},
        {0x600, 1},    {0x649, 0x201}};
    EXPECT_EQ(mipi, table);

    // The quality readout table, the default configuration, then init done and the clock last.
    const auto quality = orlith_control::detail::calculateReadoutStatuses(Orlith::READOUT_SEQUENCER_QUALITY,
                                                                          orlith_control::Frequency(100000000));
    // The table fills consecutive registers from 51 on. The index is added to the failure text to
    // show which entry is wrong.
    for (size_t i = 0; i < quality.size(); ++i) {
        EXPECT_EQ(sensor().registerValue(static_cast<uint16_t>(51 + i)), quality[i]) << i;
    }
    // The I-frame mode stands from bit 16 upwards and the P-to-I ratio in the low bits, the same
    // layout the frame mode test checks. The default ratio is 30.
    EXPECT_EQ(sensor().registerValue(5), (6U << 16) | 30U);
    // Integer division: 25000000 / 30 is 833333.
    EXPECT_EQ(sensor().registerValue(11), 25000000U / 30U);
    const std::vector<uint32_t> clock = writesTo(writes, 1);
    ASSERT_GE(clock.size(), 2U);
    // Bit 8 of register 1 is set while bit 0 is still clear; the last write then has both.
    // Power-down clears them in the reverse order.
    EXPECT_EQ(clock[clock.size() - 2] & 0x101U, 0x100U);
    EXPECT_EQ(clock.back() & 0x0F010111U, 0x01010111U);

    const orlith_control::OrlithConfiguration defaults = Orlith::defaultConfiguration();
    EXPECT_EQ(camera.getConfiguration().pToIRatio, defaults.pToIRatio);
    // Both ends of a range are included, rows first: 0 to 59 is 60 macroblocks of 8 pixels, or 480
    // rows, and 0 to 79 is 640 columns.
    EXPECT_EQ(camera.getConfiguration().iFrameRoi, (orlith_control::Roi{0, 59, 0, 79}));
    EXPECT_EQ(camera.getEventResolution(), cv::Size(640, 480));
    EXPECT_EQ(camera.getImuModel(), static_cast<ek::io::camera::imu::ImuModel>(OrlithCameraModel::IMU_CHIP));
    EXPECT_EQ(camera.getCameraName(), "Orlith_0000ABCD");
    EXPECT_TRUE(camera.isRunning());
    // Both rings run: 2048 bulk transfers of 6144 bytes and the debug ring's 8.
    EXPECT_EQ(bus.pendingTransfers(id), 2048U + 8U);
}

// Destroying the device is what powers the camera down. The counts taken before device.reset()
// separate the power-down traffic from that of power-up, and the model and the bus are still there
// to be examined afterwards.
TEST_F(OrlithDeviceTest, PowerDownSwitchesSensorAndFirmwareOffAndStopsTheRings) {
    plug();
    open();
    const size_t sensorWritesBefore = sensor().registerWrites().size();
    size_t firmwareBefore = 0;
    withCamera([&firmwareBefore](OrlithCameraModel &camera) { firmwareBefore = camera.firmwareWrites().size(); });
    const size_t requestsBefore = bus.records(id).size();
    device.reset();

    const auto writes = sensor().registerWrites();
    // Skips the writes made up to the reset and leaves what the destructor sent to the sensor.
    const std::vector<std::pair<uint32_t, uint32_t>> tail(
        writes.begin() + static_cast<std::ptrdiff_t>(sensorWritesBefore), writes.end());
    // Exactly two writes, both to register 1: bit 0 goes off first while bit 8 stays on, then bit
    // 8 goes off as well.
    ASSERT_EQ(tail.size(), 2U);
    EXPECT_EQ(tail[0].first, 1U);
    EXPECT_EQ(tail[0].second & 0x101U, 0x100U);
    EXPECT_EQ(tail[1].second & 0x101U, 0x000U);

    const auto requests = firmwareRequests(bus.records(id));
    // The last six firmware requests are the power-down. Setting 1,4 is cleared before 1,3, as at
    // the start of power-up.
    EXPECT_EQ(std::vector<std::string>(requests.end() - 6, requests.end()),
              (std::vector<std::string>{"OUT 3,2=0", "OUT 3,3=0", "OUT 3,4=0", "OUT 1,0=0", "OUT 1,4=0", "OUT 1,3=0"}));
    EXPECT_GT(bus.records(id).size(), requestsBefore);
    withCamera([firmwareBefore](OrlithCameraModel &camera) {
        const auto &firmware = camera.firmwareWrites();
        ASSERT_EQ(firmware.size(), firmwareBefore + 3);
        // The last two firmware writes of the power-down must be at least 20 ms apart, twice the
        // pause asked for at power-up.
        EXPECT_GE(firmware.back().at - firmware[firmware.size() - 2].at, std::chrono::milliseconds(20));
    });
    // Checked right after the reset without waiting: the destructor must have ended the transfers
    // of both rings and closed the handle before it returns.
    EXPECT_EQ(bus.pendingTransfers(id), 0U);
    EXPECT_EQ(bus.openHandles(id), 0U);
}

// Pulls the camera out of a running stream, then calls the USB callbacks by hand as late transfers
// would, and at last destroys the device although its camera is gone.
TEST_F(OrlithDeviceTest, UnpluggedCameraStopsAndStillClosesCleanly) {
    plug(true);
    TestOrlith &camera = open();
    // Waits for one frame first, so that the unplugging hits a stream that is really running.
    ASSERT_TRUE(orlithEventually([&camera] { return camera.getNextFrame().has_value(); }));
    bus.unplug(id);
    ASSERT_TRUE(orlithEventually([&camera] { return !camera.isRunning(); }));
    EXPECT_FALSE(camera.isRunningAny());
    EXPECT_FALSE(camera.isRunning("imu"));

    // Whatever still arrives is ignored.
    while (camera.popDecodedData()) {
    }
    // A commit to the queues advances this counter, as the numbering test shows. If it stands
    // still over the two calls below, neither the debug message nor the bulk data was committed.
    const uint64_t sequence = camera.packetBuffers.packetSequence();
    camera.usbDebugCallback(OrlithCameraModel::imuMessage(0xE0, {}));
    // One bulk transfer of full size, filled with zeros.
    Bytes frame(6144, 0);
    camera.usbDataCallback(frame);
    EXPECT_EQ(camera.packetBuffers.packetSequence(), sequence);

    // The power-down requests can no longer reach the camera. Each failure has to be logged and
    // the remaining steps still run; nothing may be thrown out of the destructor.
    EXPECT_NO_THROW(device.reset());
    EXPECT_FALSE(linesContaining("Power-down step").empty());
    EXPECT_EQ(bus.openHandles(id), 0U);
}

// ---- Configuration ----

TEST_F(OrlithDeviceTest, FrameModesAreAppliedOrRefusedWhole) {
    plug();
    TestOrlith &camera = open();
    // The last two fields are the I-frame mode and ratio expected after the call, since the device
    // may replace the requested ones. The P-frame mode is expected as requested.
    struct Case {
        PeMode iMode;
        PeMode pMode;
        int ratio;
        PeMode appliedI;
        int appliedRatio;
    };
    // The second row asks for ratio 0, the third for wavelet in both modes. In both the device
    // turns the I-frame mode to idle and the ratio to 0; the first and the last row are applied as
    // given.
    for (const Case &c : std::vector<Case>{{PeMode::wavelet, PeMode::wavelet_motion, 30, PeMode::wavelet, 30},
                                           {PeMode::wavelet, PeMode::wavelet_motion, 0, PeMode::idle, 0},
                                           {PeMode::wavelet, PeMode::wavelet, 5, PeMode::idle, 0},
                                           {PeMode::raw, PeMode::polarity_event, 2, PeMode::raw, 2}}) {
        camera.setFrameModes(c.iMode, c.pMode, c.ratio);
        EXPECT_EQ(camera.getConfiguration().iFrameMode, c.appliedI);
        EXPECT_EQ(camera.getConfiguration().pFrameMode, c.pMode);
        EXPECT_EQ(camera.getConfiguration().pToIRatio, c.appliedRatio);
        // The register must hold the applied values, not the requested ones: for the second row
        // that is the number of idle from bit 16 up and a ratio of 0.
        EXPECT_EQ(sensor().registerValue(5),
                  (static_cast<uint32_t>(c.appliedI) << 16) | static_cast<uint32_t>(c.appliedRatio));
        EXPECT_EQ(sensor().registerValue(2) & 7U, static_cast<uint32_t>(c.pMode));
    }

    // The two refusals below must come before any request is sent. The unchanged request count
    // proves it, and the stored mode is still raw from the last row of the table.
    const size_t requests = bus.records(id).size();
    EXPECT_NE(ek::test::failureText([&camera] {
                  camera.setFrameModes(PeMode::CSI_2_RAW8, PeMode::wavelet, 1);
              }).find("MipiRaw8 and Idle not supported for I-Frame."),
              std::string::npos);
    EXPECT_NE(ek::test::failureText([&camera] {
                  camera.setFrameModes(PeMode::wavelet, PeMode::idle, 1);
              }).find("MipiRaw8 and Idle not supported for P-Frame."),
              std::string::npos);
    EXPECT_EQ(bus.records(id).size(), requests);
    EXPECT_EQ(camera.getConfiguration().iFrameMode, PeMode::raw);
}

// Sets an area that is not aligned to macroblocks, then a series of invalid ones, then the full
// sensor. After each step the test reads back what the device keeps.
TEST_F(OrlithDeviceTest, CropAreaIsSetInMacroblocksAndReportedRoundedOutwards) {
    plug();
    TestOrlith &camera = open();
    // Pixels 10 to 29 touch macroblocks 10 / 8 = 1 to 29 / 8 = 3 in both directions. Three blocks
    // of 8 pixels starting at pixel 8 are reported back as 24 by 24, which is larger than the
    // request.
    camera.setCropArea(cv::Rect(10, 10, 20, 20));
    EXPECT_EQ(camera.getConfiguration().iFrameRoi, (orlith_control::Roi{1, 3, 1, 3}));
    EXPECT_EQ(camera.getConfiguration().pFrameRoi, (orlith_control::Roi{1, 3, 1, 3}));
    EXPECT_EQ(camera.getCropArea(), cv::Rect(8, 8, 24, 24));
    // Last and first macroblock of each direction take one byte each, which gives 0x03010301.
    EXPECT_EQ(sensor().registerValue(4), (3U << 24) | (1U << 16) | (3U << 8) | 1U);

    // In order: 630 + 20 = 650 passes the width of 640, a negative start, a width of zero, a start
    // in the first row below the sensor, and 470 + 11 = 481, one row too many.
    for (const cv::Rect &bad : {cv::Rect(630, 0, 20, 10), cv::Rect(-1, 0, 8, 8), cv::Rect(0, 0, 0, 8),
                                cv::Rect(0, 480, 8, 8), cv::Rect(0, 470, 8, 11)}) {
        EXPECT_NE(ek::test::failureText([&] { camera.setCropArea(bad); }).find("The crop area is invalid."),
                  std::string::npos);
    }
    // The refused areas left the last valid one in place.
    EXPECT_EQ(camera.getCropArea(), cv::Rect(8, 8, 24, 24));
    // Edges that equal the sensor size are still valid.
    camera.setCropArea(cv::Rect(0, 0, 640, 480));
    EXPECT_EQ(camera.getConfiguration().iFrameRoi, (orlith_control::Roi{0, 59, 0, 79}));
}

// Changes the frame rate across the limit and counts how often the readout table is written. An
// invalid rate at the end must leave both the camera and the stored configuration alone.
TEST_F(OrlithDeviceTest, ReadoutTableFollowsTheFrameRateAcross480AndInvalidConfigurationsSendNothing) {
    plug();
    TestOrlith &camera = open();
    // Register 51 is the first of the table, so one write to it stands for one load of the table.
    const auto tableWrites = [this] { return writesTo(sensor().registerWrites(), 51).size(); };
    const auto speed = orlith_control::detail::calculateReadoutStatuses(Orlith::READOUT_SEQUENCER_SPEED,
                                                                        orlith_control::Frequency(100000000));
    const auto quality = orlith_control::detail::calculateReadoutStatuses(Orlith::READOUT_SEQUENCER_QUALITY,
                                                                          orlith_control::Frequency(100000000));
    // Starts from the current configuration and so changes just the rate and the exposure. The
    // exposure has to shrink too: at 500 fps a frame lasts 2000 microseconds, less than the 10000
    // the sensor is opened with.
    const auto withFps = [&camera](const double fps) {
        orlith_control::OrlithConfiguration next = camera.getConfiguration();
        next.fps = fps;
        next.exposure = std::chrono::microseconds(100);
        return next;
    };

    size_t before = tableWrites();
    // 100 fps is on the same side of the limit as the default rate, so the table stays as it is.
    camera.applyConfiguration(withFps(100));
    EXPECT_EQ(tableWrites(), before);
    // Above 480 fps the speed table is loaded, once.
    camera.applyConfiguration(withFps(500));
    EXPECT_EQ(tableWrites(), before + 1);
    EXPECT_EQ(sensor().registerValue(51), speed[0]);
    EXPECT_EQ(sensor().registerValue(52), speed[1]);
    // Exactly 480 fps belongs to the quality side, so the first table comes back.
    camera.applyConfiguration(withFps(480));
    EXPECT_EQ(tableWrites(), before + 2);
    EXPECT_EQ(sensor().registerValue(52), quality[1]);
    EXPECT_EQ(camera.getConfiguration().fps, 480);
    // Init done and the clock are back on.
    EXPECT_EQ(sensor().registerValue(1) & 0x101U, 0x101U);

    const size_t requests = bus.records(id).size();
    // 0 fps is below the smallest accepted rate of 0.1. The check has to run before the first
    // request, as the request count shows.
    orlith_control::OrlithConfiguration invalid = withFps(0);
    EXPECT_NE(ek::test::failureText([&] { camera.applyConfiguration(invalid); }).find("Frame rate must be >= 0.1"),
              std::string::npos);
    EXPECT_EQ(bus.records(id).size(), requests);
    EXPECT_EQ(camera.getConfiguration().fps, 480);
}

// Re-configuration waits until the sensor's readout is idle. The model's idle delay makes that
// wait long, short or endless, while the frame rate in force sets how long the device puts up with
// it.
TEST_F(OrlithDeviceTest, ReadoutIdleWaitIsBoundedByTheRunningFrameRate) {
    plug();
    TestOrlith &camera = open();
    orlith_control::OrlithConfiguration slow = camera.getConfiguration();
    // The lowest rate the configuration check accepts, and so the longest frame: 1 / 0.1 = 10 s.
    slow.fps = 0.1;
    camera.applyConfiguration(slow);

    // At 0.1 fps a frame lasts 10 s: an idle readout after 3 s is still within two frames.
    withCamera([](OrlithCameraModel &model) { model.setReadoutIdleDelay(std::chrono::milliseconds(3000)); });
    orlith_control::OrlithConfiguration next = slow;
    next.pToIRatio = 7;
    // Two frames at this rate are 20 s, so 3 s of waiting must succeed. A fixed limit of a second
    // would fail here.
    camera.applyConfiguration(next);
    EXPECT_EQ(camera.getConfiguration().pToIRatio, 7);

    // Back at 30 fps, a sensor that never goes idle ends the wait after a second.
    withCamera([](OrlithCameraModel &model) { model.setReadoutIdleDelay(std::chrono::milliseconds(0)); });
    // This change still starts from 0.1 fps. The model therefore goes idle at once here, and the
    // rate of 30 fps is in force before the endless case begins.
    next.fps = 30;
    camera.applyConfiguration(next);
    // Without a delay value the model's readout never becomes idle.
    withCamera([](OrlithCameraModel &model) { model.setReadoutIdleDelay(std::nullopt); });
    orlith_control::OrlithConfiguration stuck = next;
    stuck.pToIRatio = 9;
    EXPECT_EQ(ek::test::failureText([&] { camera.applyConfiguration(stuck); }),
              "RuntimeError: Timeout waiting for the sensor readout to become idle.");
    // The failed change is not stored: the configuration keeps the ratio 7 of the last one
    // applied.
    EXPECT_EQ(camera.getConfiguration().pToIRatio, 7);
    // Bit 8 of register 1 was cleared ahead of the wait and stays clear after the timeout. The
    // ratio in the low ten bits of register 5 is still 7, so none of the new value 9 reached the
    // sensor.
    EXPECT_EQ(sensor().registerValue(1) & 0x100U, 0U);
    EXPECT_EQ(sensor().registerValue(5) & 0x3FFU, 7U);
}

// Checks the threshold table the parser uses, first from the default configuration and then
// rebuilt from ranges set by hand. After that come the queries and setters that have a fixed
// answer or refuse their argument.
TEST_F(OrlithDeviceTest, ThresholdTableAndQueries) {
    plug();
    TestOrlith &camera = open();
    auto &lut = camera.getParser().eventThresholdLut;
    // These are the default ranges. Entries 8 and 9 differ, which pins the border between two of
    // them.
    EXPECT_EQ(lut[0].load(), 3);
    EXPECT_EQ(lut[8].load(), 4);
    EXPECT_EQ(lut[9].load(), 5);
    EXPECT_EQ(lut[255].load(), 21);

    // Each entry is first index, last index and threshold. Both ends are included, and a later
    // range overrides an earlier one: 50 to 60 get 9 inside the 5 of 0 to 100. The last range runs
    // backwards and sets nothing.
    camera.configuration.eventThresholds = {{0, 100, 5}, {50, 60, 9}, {200, 190, 7}};
    camera.setParserEventThresholdLut();
    EXPECT_EQ(lut[0].load(), 5);
    EXPECT_EQ(lut[49].load(), 5);
    EXPECT_EQ(lut[50].load(), 9);
    EXPECT_EQ(lut[60].load(), 9);
    EXPECT_EQ(lut[61].load(), 5);
    EXPECT_EQ(lut[100].load(), 5);
    // Indices no range covers become 0. The rebuild replaces the whole table, so no default value
    // is left behind.
    EXPECT_EQ(lut[101].load(), 0);
    EXPECT_EQ(lut[195].load(), 0);

    EXPECT_TRUE(camera.isRunning("events"));
    EXPECT_TRUE(camera.isRunning("frames"));
    EXPECT_FALSE(camera.isRunning("imu"));
    // The IMU counts as running only after this setting has been sent; events and frames already
    // run once the camera is open.
    camera.spiConfigSend(3, 3, 1);
    EXPECT_TRUE(camera.isRunning("imu"));
    // An unknown stream name is an error for isRunning(), whereas isStreamAvailable() below simply
    // answers false.
    EXPECT_NE(ek::test::failureText([&camera] {
                  (void)camera.isRunning("triggers");
              }).find("Stream with a given name is not available"),
              std::string::npos);
    EXPECT_TRUE(camera.isRunningAny());
    EXPECT_TRUE(camera.isStreamAvailable("imu"));
    EXPECT_FALSE(camera.isStreamAvailable("triggers"));
    EXPECT_FALSE(camera.getFlipHorizontal());
    // Flipping cannot be switched on, so the getter answers false and the setter throws.
    EXPECT_EQ(ek::test::failureText([&camera] { camera.setFlipVertical(true); }), "RuntimeError: Not supported.");
    EXPECT_FLOAT_EQ(camera.getPixelPitch(), 2.74e-6F);
    camera.setFlatten(Flatten::ALL_ON);
    EXPECT_EQ(camera.getFlatten(), Flatten::ALL_ON);
    // The choice also has to reach the parser through its own atomic flag.
    EXPECT_TRUE(camera.getParser().flattenAll.load());
    camera.setTimeInterval(std::chrono::microseconds(2500));
    EXPECT_EQ(camera.getTimeInterval(), std::chrono::microseconds(2500));
    EXPECT_NE(ek::test::failureText([&camera] {
                  camera.setTimeInterval(std::chrono::microseconds(-1));
              }).find("Time interval cannot be negative."),
              std::string::npos);
}

// ---- Data path ----

TEST(OrlithDebugMessages, ImuSamplesAndPowerReports) {
    // decodeImu() and decodePowerReport() are static, so the messages are decoded without a camera
    // or a bus.
    OrlithCameraModel::ImuRaw raw;
    // The scale is 8192 counts for 1.0, which makes -4096 counts -0.5.
    raw.accelerometer[0] = 8192;
    raw.accelerometer[1] = -4096;
    // 65536 / 1000 is 65.536 counts per unit, so 2048 counts are 31.25.
    raw.gyroscope[2] = 2048;
    // The temperature is counts / 512 + 23: 1024 gives 2 + 23 = 25, and the -2560 used further
    // down gives -5 + 23 = 18.
    raw.temperature = 1024;
    const auto sample = Orlith::decodeImu(OrlithCameraModel::imuMessage(0xEA, raw), 77);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->timestamp, 77);
    EXPECT_EQ(sample->accelerometerX, 1.0F);
    EXPECT_EQ(sample->accelerometerY, -0.5F);
    EXPECT_EQ(sample->accelerometerZ, 0.0F);
    EXPECT_EQ(sample->gyroscopeZ, 2048.0F / (65536.0F / 1000.0F));
    EXPECT_NEAR(sample->gyroscopeZ, 31.249998F, 1e-6F);
    EXPECT_EQ(sample->temperature, 25.0F);

    // The first argument of imuMessage() marks which values are valid. With no bit set the raw
    // values are ignored and just the timestamp is filled in.
    const auto zero = Orlith::decodeImu(OrlithCameraModel::imuMessage(0x00, raw), 5);
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, (ek::IMU{5}));
    raw.temperature = -2560;
    // Bit 0x20 alone is enough for the temperature to be decoded.
    EXPECT_EQ(Orlith::decodeImu(OrlithCameraModel::imuMessage(0x20, raw), 0)->temperature, 18.0F);
    // A message one byte short gives no sample at all, not one with its last value missing.
    Bytes shortMessage = OrlithCameraModel::imuMessage(0xEA, raw);
    shortMessage.pop_back();
    EXPECT_FALSE(Orlith::decodeImu(shortMessage, 0));

    // Five rails of three 32-bit values and one leading byte: 1 + 5 * 3 * 4 = 61. The third rail
    // starts with 0 and is left out of the result, so four remain.
    const Bytes report = OrlithCameraModel::powerReport(
        {{{{10, 11, 12}}, {{20, 21, 22}}, {{0, 31, 32}}, {{40, 41, 0xFFFFFFFF}}, {{50, 51, 52}}}});
    ASSERT_EQ(report.size(), 61U);
    const auto measurements = Orlith::decodePowerReport(report, 9);
    ASSERT_EQ(measurements.size(), 4U);
    EXPECT_EQ(measurements[0], (ek::PowerMeasurement{9, "Sensor Analog", 10, 11, 12}));
    EXPECT_EQ(measurements[1].rail, "MIPI IP 2.5V");
    // The fourth rail moves up to index 2. Its 0xFFFFFFFF is read as a signed number and becomes
    // -1.
    EXPECT_EQ(measurements[2], (ek::PowerMeasurement{9, "MIPI IP 1.1V", 40, 41, -1}));
    EXPECT_EQ(measurements[3].rail, "Digital Core");
    // One byte less and one byte more: a report of another length than 61 is refused as a whole.
    for (const size_t size : {60, 62}) {
        Bytes resized = report;
        resized.resize(size);
        EXPECT_TRUE(Orlith::decodePowerReport(resized, 0).empty());
    }
    // With zeros throughout, each rail is skipped and the list is empty.
    EXPECT_TRUE(Orlith::decodePowerReport(OrlithCameraModel::powerReport({}), 0).empty());
}

// Builds what the parser hands to the device in one call. There is always one frame and one IMU
// sample, even with no records, so each commit of such a batch uses numbers for these two as well.
ek::io::camera::parser::ParsedData orlithBatch(const int records, const std::vector<bool> &polarities,
                                               const bool power = false, const int64_t timestamp = 100) {
    ek::io::camera::parser::ParsedData data;
    for (int i = 0; i < records; ++i) {
        Orlith::OrlithData record;
        // Successive records are one microsecond apart, so a test can tell from the timestamp
        // which one it popped. With the default start the first two carry 100 and 101.
        record.frame.timestamp = timestamp + i;
        data.custom.emplace_back(record);
    }
    for (const bool polarity : polarities) {
        // The events differ in polarity alone, which is the property the flattening test filters
        // by.
        data.events.push_back(ek::Event{timestamp, 1, 2, polarity});
    }
    if (power) {
        data.powerMeasurements.push_back({timestamp, "Sensor Analog", 1, 2, 3});
    }
    ek::Frame frame;
    frame.timestamp = timestamp;
    data.frames.push_back(std::move(frame));
    data.imu.push_back(ek::IMU{timestamp});
    return data;
}

// Hands parser results straight to the commit callback and reads the sequence numbers of the
// queues. The camera is plugged without streaming, so no data of its own moves the shared counter.
TEST_F(OrlithDeviceTest, CommitsAreNumberedFromOneCounterAndANewTimeBaseClearsAllSixQueues) {
    plug();
    TestOrlith &camera = open();
    const uint64_t n = camera.packetBuffers.packetSequence();
    camera.dataParserCallback(orlithBatch(2, {true}, true));
    const auto [decoded, power] = camera.queueSequences();
    // One batch takes numbers in a fixed order: the power packet n, the two records n + 1 and n +
    // 2, then events, frames and IMU up to n + 5. Without a power packet the records come first.
    EXPECT_EQ(power, (std::vector<uint64_t>{n}));
    EXPECT_EQ(decoded, (std::vector<uint64_t>{n + 1, n + 2}));
    const auto stored = camera.buffers().sequences();
    EXPECT_EQ(stored.events, (std::vector<uint64_t>{n + 3}));
    EXPECT_EQ(stored.frames, (std::vector<uint64_t>{n + 4}));
    EXPECT_EQ(stored.imu, (std::vector<uint64_t>{n + 5}));

    // The oldest record gives way to the 257th.
    camera.dataParserCallback(orlithBatch(254, {}));
    // 2 + 254 records fill the queue to its limit of 256 exactly, so nothing is lost yet.
    EXPECT_EQ(camera.queueSequences().first.front(), n + 1);
    camera.dataParserCallback(orlithBatch(1, {}));
    EXPECT_EQ(camera.queueSequences().first.size(), 256U);
    EXPECT_EQ(camera.queueSequences().first.front(), n + 2);
    // The loss is counted, which lets the owner notice it.
    EXPECT_EQ(camera.queueLosses().decoded, 1U);

    ASSERT_TRUE(camera.popDecodedData());
    ASSERT_TRUE(camera.popPowerMeasurements());
    ASSERT_TRUE(camera.getNextFrame());
    // The first record, at 100, was pushed out, so the one popped is the second, at 101. The power
    // packet carries 100.
    EXPECT_EQ(camera.queueLastTimestamps(), (std::pair<int64_t, int64_t>{101, 100}));

    // The counter is not reset along with the queues. The next record continues at this number, so
    // a number is not used twice across a new time base.
    const uint64_t counter = camera.packetBuffers.packetSequence();
    camera.timeInitCallback();
    EXPECT_TRUE(camera.queueSequences().first.empty());
    EXPECT_TRUE(camera.queueSequences().second.empty());
    const auto cleared = camera.buffers().sequences();
    EXPECT_TRUE(cleared.events.empty() && cleared.frames.empty() && cleared.imu.empty() && cleared.triggers.empty());
    // -1 stands for nothing popped yet; an old timestamp kept here would belong to the previous
    // time base.
    EXPECT_EQ(camera.queueLastTimestamps(), (std::pair<int64_t, int64_t>{-1, -1}));
    EXPECT_EQ(camera.buffers().lastTimestamps().frames, -1);
    camera.dataParserCallback(orlithBatch(1, {}));
    EXPECT_EQ(camera.queueSequences().first, (std::vector<uint64_t>{counter}));

    // Flattening to one polarity happens at the commit.
    camera.timeInitCallback();
    camera.setFlatten(Flatten::ON_ONLY);
    camera.dataParserCallback(orlithBatch(0, {true, false, true}));
    const auto onOnly = camera.getNextEventBatch();
    ASSERT_TRUE(onOnly);
    // Two of the three events have the requested polarity and are kept.
    EXPECT_EQ(onOnly->size(), 2U);
    camera.setFlatten(Flatten::OFF_ONLY);
    camera.dataParserCallback(orlithBatch(0, {true, true}));
    // Both events are filtered out, and then no batch is stored, not even an empty one.
    EXPECT_FALSE(camera.getNextEventBatch());
}

// The decoder writes its diagnostics to a stream. The test writes to that stream itself first,
// then feeds a damaged header through the data callback to see the message leave without an
// explicit flush.
TEST_F(OrlithDeviceTest, DecoderDiagnosticsBecomeOneErrorMessagePerFlush) {
    plug();
    TestOrlith &camera = open();
    // The line breaks are plain characters that do not flush. Text therefore gathers in the buffer
    // until flush(), and both lines form one message.
    camera.logStream << "first line\n"
                     << "second line\n";
    camera.logStream.flush();
    const auto lines = linesContaining("first line");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].text, "first line\nsecond line\n");
    EXPECT_EQ(lines[0].level, LogLevel::ERROR);
    EXPECT_EQ(lines[0].device, "Orlith_0000ABCD");
    // The buffer has to be emptied after sending, or the next message would repeat this text.
    EXPECT_TRUE(camera.logBuffer.str().empty());

    // A corrupted header of a transfer is reported at the end of that transfer even though it is not flushed.
    ek::test::OrlithStreamEncoder::RealFrame frame{5000, 0, 6, 0, 59, 0, 79, {}};
    auto frames = ek::test::OrlithStreamEncoder::split(ek::test::OrlithStreamEncoder::encode(frame), 1);
    // An intact frame goes first, so the decoder has already seen a valid header when the damaged
    // one arrives.
    camera.usbDataCallback(frames[0]);
    frame.timestamp = 6000;
    // The last valid row of macroblocks is 59, so 61 must be rejected.
    frame.startRow = 61;
    frames = ek::test::OrlithStreamEncoder::split(ek::test::OrlithStreamEncoder::encode(frame), 2);
    camera.usbDataCallback(frames[0]);
    EXPECT_FALSE(linesContaining("Invalid start row").empty());
    EXPECT_TRUE(camera.logBuffer.str().empty());
}

// Runs the whole path from the simulated camera through both rings to the queues. Three stages
// follow each other on one open camera: collecting each kind of output, losing virtual frames, and
// running with the reconstruction off.
TEST_F(OrlithDeviceTest, StreamsFramesRecordsImuAndPowerAndSurvivesStreamFaults) {
    plug(true);
    TestOrlith &camera = open();
    camera.spiConfigSend(3, 2, 1);
    withCamera([](OrlithCameraModel &model) {
        // The text must come back as the log line the wait below looks for. The two packets after
        // it are only a few bytes long and must not stop the streams.
        model.queueDebugPacket(OrlithCameraModel::textMessage(3, 42, "hello"));
        model.queueDebugPacket({1, 0xEA});
        model.queueDebugPacket({9, 1, 2, 3});
    });

    std::vector<Orlith::OrlithData> records;
    std::optional<ek::PowerMeasurementPacket> power;
    std::vector<ek::IMU> imu;
    size_t frames = 0;
    // Has to run again and again while waiting, since the record queue holds 256 entries and drops
    // the oldest beyond that. Of the power packets just the latest is kept, and the frames are
    // merely counted.
    const auto drain = [&] {
        while (auto record = camera.popDecodedData()) {
            records.push_back(std::move(*record));
        }
        while (auto packet = camera.popPowerMeasurements()) {
            power = std::move(packet);
        }
        while (auto batch = camera.getNextImuBatch()) {
            imu.insert(imu.end(), batch->begin(), batch->end());
        }
        while (camera.getNextFrame()) {
            ++frames;
        }
    };
    ASSERT_TRUE(orlithEventually([&] {
        drain();
        const bool both =
            std::any_of(records.begin(), records.end(),
                        [](const auto &r) { return r.frameType == orlith_decoder::FrameType::I_FRAME; }) &&
            std::any_of(records.begin(), records.end(),
                        [](const auto &r) { return r.frameType == orlith_decoder::FrameType::P_FRAME; });
        return both && power && !imu.empty() && frames > 0 &&
               !linesContaining("Device message: 'hello' (code 3 at device time 42).").empty();
    })) << fmt::format("{} records, power {}, {} IMU samples, {} frames, {} log lines", records.size(),
                       power.has_value(), imu.size(), frames, loggedLines());
    // The wait above has already shown that a P frame is among the records, so the result can be
    // dereferenced.
    const auto pFrame = std::find_if(records.begin(), records.end(),
                                     [](const auto &r) { return r.frameType == orlith_decoder::FrameType::P_FRAME; });
    EXPECT_EQ(pFrame->mode, orlith_decoder::PeMode::WAVELET_MOTION);
    EXPECT_TRUE(pFrame->motion.has_value());
    EXPECT_EQ(pFrame->frame.image.size(), cv::Size(640, 480));
    // Until the owner sets one, frames carry the exposure the sensor was opened with.
    EXPECT_EQ(pFrame->frame.exposure, 10000);
    ASSERT_EQ(power->elements.size(), 4U);
    EXPECT_EQ(power->elements[2].rail, "MIPI IP 1.1V");
    EXPECT_EQ(imu.back().accelerometerZ, 1.0F);

    // Streaming goes on through lost virtual frames.
    withCamera([](OrlithCameraModel &model) { model.loseVirtualFrames(3); });
    // The count is taken after the loss was requested. More than 40 further records then show that
    // decoding recovers and does not just empty what was queued.
    const size_t seen = records.size();
    ASSERT_TRUE(orlithEventually([&] {
        drain();
        return records.size() > seen + 40;
    }));
    EXPECT_TRUE(camera.isRunning());

    // Decoded records keep coming with the reconstruction off; at most the frame in flight is reconstructed.
    withCamera([](OrlithCameraModel &model) { model.setStreaming(false); });
    // Streaming is stopped before the switch, and the queues are drained and the counts reset
    // after it. Frames reconstructed earlier are thus mostly out of the way when streaming
    // resumes.
    camera.getParser().outputReconstruction.store(false);
    drain();
    frames = 0;
    records.clear();
    withCamera([](OrlithCameraModel &model) { model.setStreaming(true); });
    ASSERT_TRUE(orlithEventually([&] {
        drain();
        return records.size() > 20;
    }));
    EXPECT_LE(frames, 1U);
}

// Feeds complete scene frames by hand, so that real frame ids, timestamps and losses are under the
// test's control. Frame 2 repeats a timestamp and frame 3 loses a piece.
TEST_F(OrlithDeviceTest, RepeatedTimestampIsOneErrorAndDecodingResumesAtTheNextRealFrame) {
    plug();
    TestOrlith &camera = open();
    // A real frame is made of several virtual frames. Each of them is stamped with the same id and
    // timestamp, because they are decoded as one frame only if they belong together.
    const auto frameOf = [](const uint8_t realId, const uint32_t timestamp) {
        auto frames = OrlithCameraModel::sceneFrame(7, 1, {0, 59, 0, 79}, realId % 16);
        for (Bytes &frame : frames) {
            OrlithCameraModel::stamp(frame, realId, timestamp);
        }
        return frames;
    };
    std::vector<int64_t> seen;
    // Passes on one real frame piece by piece and then collects the records that have come out.
    // With loseSecond the piece with index 1 is left out, which damages the frame in the middle.
    const auto feed = [&](const uint8_t realId, const uint32_t timestamp, const bool loseSecond = false) {
        const auto frames = frameOf(realId, timestamp);
        for (size_t k = 0; k < frames.size(); ++k) {
            if (!(loseSecond && k == 1)) {
                camera.usbDataCallback(frames[k]);
            }
        }
        while (auto record = camera.popDecodedData()) {
            seen.push_back(record->frame.timestamp);
        }
    };
    feed(0, 1000);
    feed(1, 60000);
    // Repeats the 60000 of frame 1, which breaks the rule that timestamps must strictly increase.
    feed(2, 60000);
    feed(3, 120000, true);
    feed(4, 180000);
    feed(5, 240000);
    feed(6, 300000);
    const auto errors = linesContaining("non strictly-monotonic");
    // One message for the whole sequence: the frames after the repeated one must not report it
    // again.
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].level, LogLevel::ERROR);
    EXPECT_EQ(errors[0].device, "Orlith_0000ABCD");
    // Frames 0 and 1 go out, the repeated frame and the damaged one do not, and decoding goes on from frame 4.
    ASSERT_GE(seen.size(), 3U);
    // Differences are compared, so the test does not depend on the time base. 60000 - 1000 = 59000
    // are frames 0 and 1.
    EXPECT_EQ(seen[1] - seen[0], 59000);
    // 240000 - 1000 = 239000 makes frame 5 the last one out. Frame 6 has been fed as well, but its
    // record has not appeared when the feeding ends.
    EXPECT_EQ(seen.back() - seen[0], 239000);
    EXPECT_TRUE(camera.isRunning());
}

// Sends damaged bulk data and random debug messages through the two callbacks. What the decoder
// makes of them is left open; the device must keep running and leave no text in its log buffer.
TEST_F(OrlithDeviceTest, MutatedBulkAndDebugDataNeverHurt) {
    plug();
    TestOrlith &camera = open(LogLevel::ERROR);
    // The fixed seed gives the same damage on each run, so a failure can be repeated.
    std::mt19937 rng(31);
    std::vector<Bytes> stream;
    // Six frames with timestamps from 1000 to 3500 in steps of 500, cut into virtual frames that
    // serve as the undamaged source.
    for (uint32_t k = 0; k < 6; ++k) {
        const auto frame =
            ek::test::OrlithStreamEncoder::randomFrame(rng, 2 + static_cast<int>(k % 6), 1000 + k * 500, 0, 59, 0, 79);
        for (Bytes &virtualFrame : ek::test::OrlithStreamEncoder::split(ek::test::OrlithStreamEncoder::encode(frame),
                                                                        static_cast<uint8_t>(k))) {
            stream.push_back(std::move(virtualFrame));
        }
    }
    for (int round = 0; round < 300; ++round) {
        // A copy, so the damage does not add up over the rounds.
        Bytes frame = stream[rng() % stream.size()];
        // One to four single-bit changes at random positions. Most of the data stays intact, which
        // lets it get further into the decoder than pure noise would.
        for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
            ek::test::OrlithStreamEncoder::corrupt(frame, rng() % frame.size(),
                                                   static_cast<uint8_t>(1U << (rng() % 8)));
        }
        // About one frame in four is also cut to a random shorter length, down to 0 bytes.
        frame.resize(rng() % 4 == 0 ? rng() % frame.size() : frame.size());
        camera.usbDataCallback(frame);
        // Lengths from 0 to 69 include the empty message and the 61 bytes of a power report.
        Bytes message(rng() % 70);
        for (uint8_t &byte : message) {
            byte = static_cast<uint8_t>(rng());
        }
        if (!message.empty()) {
            // Keeps the first byte to 1, 2 or 3. An empty message has no first byte to set and is
            // sent as it is.
            message[0] = static_cast<uint8_t>(1 + rng() % 3);
        }
        camera.usbDebugCallback(message);
    }
    EXPECT_TRUE(camera.isRunning());
    // Whatever the decoder wrote about the damage must have been handed on by the end of each
    // transfer, so nothing is left over here.
    EXPECT_TRUE(camera.logBuffer.str().empty());
}

} // namespace
