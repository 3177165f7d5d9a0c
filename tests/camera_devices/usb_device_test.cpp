// The USB device layer on the simulated bus: the bytes of vendor requests, serial numbers and the checks of opening,
// the transfer rings through reshapes, faults and unplugging, debug packets, closing with requests in flight, and
// libusb's messages reaching the device they belong to.

#include "simulated_bus.hpp"

#include "ek-processing/io/camera/usb_device.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using ek::io::camera::CameraModel;
using ek::io::camera::USBDevice;
using ek::io::camera::USBDeviceNextGen;
using ek::test::usb::BusRecord;
using ek::test::usb::DeviceSpec;
using ek::test::usb::GenericDeviceModel;
using ek::test::usb::SimulatedBus;
using LogLevel = USBDevice::LogLevel;

// The steady clock and this one bound serve every wait in the tests. Because it is so long, a
// passing test never depends on how fast the machine is; reaching it means that the awaited thing
// did not happen.
constexpr auto TIMEOUT = std::chrono::seconds(60);

// Waits for a condition with a bound only a fault reaches.
bool eventually(const std::function<bool()> &condition) {
    const auto end = std::chrono::steady_clock::now() + TIMEOUT;
    // The condition is evaluated before the deadline is looked at, so one that already holds
    // returns at once without a sleep. It runs on the calling thread while other threads may be
    // writing, so whatever it reads has to be atomic or locked.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Gathers the lines that devices and the discovery log, so that a test can search them by
// substring. The callback may arrive on the USB thread while the test thread is searching, hence
// the mutex around every access to the lines.
class LogSink {
public:
    USBDevice::loggerCallbackType callback() {
        // The lambda keeps a pointer to this sink, so the sink must outlive each device that holds
        // the callback. Fixture tests get this for free: devices are locals of the test body, and
        // the fixture's sink is destroyed after them.
        return [this](LogLevel level, std::string_view name, std::string_view message) {
            std::lock_guard lock(mutex_);
            // The views are copied into strings because the text behind them need not outlive the
            // call.
            lines_.push_back({level, std::string(name), std::string(message)});
        };
    }

    // Counts lines that contain the text anywhere. Without a level, lines of any level count; with
    // one, the level must be equal, so a higher severity does not match.
    size_t count(std::string_view text, std::optional<LogLevel> level = std::nullopt) const {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line &line) {
            return line.message.find(text) != std::string::npos && (!level || line.level == *level);
        }));
    }

    bool has(std::string_view text, std::optional<LogLevel> level = std::nullopt) const {
        return count(text, level) != 0;
    }

    // Joins the logger names of all matching lines, each followed by a semicolon. Comparing the
    // result with "TARIN_AAA;" therefore checks both who logged the text and that it was logged
    // exactly once.
    std::string names(std::string_view text) const {
        std::lock_guard lock(mutex_);
        std::string found;
        for (const Line &line : lines_) {
            if (line.message.find(text) != std::string::npos) {
                found += line.name + ";";
            }
        }
        return found;
    }

    std::string dump() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const Line &line : lines_) {
            text += fmt::format("{} {}: {}\n", static_cast<int>(line.level), line.name, line.message);
        }
        return text;
    }

private:
    struct Line {
        LogLevel level;
        std::string name;
        std::string message;
    };
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// The layer's protected parts, as a device class sees them.
class TestDevice : public USBDeviceNextGen {
public:
    using USBDevice::activeDataTransfers;
    using USBDevice::dataTransfersMutex;
    using USBDevice::dataTransfersRun;
    using USBDevice::serialNumber;
    using USBDevice::spiConfigReceive;
    using USBDevice::spiConfigSend;
    using USBDevice::usbDataHandler;
    using USBDevice::usbDebugHandler;
    using USBDevice::usbShutdownHandler;
    using USBDevice::usbTransfersNumber;
    using USBDeviceNextGen::USBDeviceNextGen;

    // Takes the layer's own mutex, because the count may change on the USB thread when transfers
    // end. The value is a snapshot and may be outdated as soon as it is returned while a ring is
    // running.
    uint32_t active() {
        ek::MutexLock lock(dataTransfersMutex);
        return activeDataTransfers;
    }

    uint32_t transfersNumber() {
        ek::MutexLock lock(dataTransfersMutex);
        return usbTransfersNumber;
    }
};

// Accepts one vendor and product pair with device type 0. In decimal the pair is 5418 and 33818,
// the form in which the "not found" text of OpeningChecksInOrder reports it.
const USBDevice::compatibleCameraCallbackType COMPATIBLE = [](uint16_t vendor, uint16_t product,
                                                              uint8_t type) -> std::optional<CameraModel> {
    if (vendor == 0x152A && product == 0x841A && type == 0) {
        return CameraModel::TARIN;
    }
    return std::nullopt;
};

// Describes a plugged device whose vendor and product stay at the defaults of DeviceSpec. The
// release number 0x0006 is split by descriptorOf into type 0 (high byte) and firmware 6 (low
// byte), which fits COMPATIBLE and the default firmware of open().
DeviceSpec cameraSpec(uint8_t bus = 1, uint8_t address = 4, std::optional<std::string> serial = std::nullopt) {
    DeviceSpec spec;
    spec.busNumber = bus;
    spec.deviceAddress = address;
    spec.serialNumber = std::move(serial);
    spec.bcdDevice = 0x0006;
    spec.bytesPerSecond = 0;
    return spec;
}

class UsbDeviceTest : public ::testing::Test {
protected:
    // The backend is a process-wide setting, so it has to be in place before a test discovers or
    // opens a device.
    void SetUp() override { ek::io::camera::usb::installBackend(&bus); }

    // Runs after the test body, when its local devices are already closed, so violations during
    // closing are reported too. The backend is taken out first because the bus is destroyed
    // together with the fixture.
    void TearDown() override {
        ek::io::camera::usb::installBackend(nullptr);
        EXPECT_TRUE(bus.violations().empty()) << fmt::format("{}", fmt::join(bus.violations(), "\n"));
    }

    // Builds the descriptor that discovery would otherwise supply. The serial number is left out
    // unless a test wants it compared: in OpeningChecksInOrder a descriptor without one passes on
    // to the firmware check, although the device reports CAM1.
    static USBDevice::DeviceDescriptor descriptorOf(const DeviceSpec &spec, std::string serial = {}) {
        return {std::move(serial),  spec.vendorId,  spec.productId,     static_cast<uint8_t>(spec.bcdDevice >> 8),
                CameraModel::TARIN, spec.busNumber, spec.deviceAddress, static_cast<uint8_t>(spec.bcdDevice & 0xFF)};
    }

    // The default firmware of 6 equals the low byte of cameraSpec's release number. A test that
    // changes one has to change the other, or opening fails at the version check.
    std::unique_ptr<TestDevice> open(const DeviceSpec &spec, LogLevel level = LogLevel::INFO, int32_t firmware = 6) {
        return std::make_unique<TestDevice>(descriptorOf(spec), sink.callback(), level, "tarin", "TARIN", COMPATIBLE,
                                            firmware);
    }

    // The control requests a device received, without the two of opening (log level, clean-up).
    std::vector<BusRecord> requestsAfterOpening(SimulatedBus::DeviceId id) {
        std::vector<BusRecord> all = bus.records(id);
        std::vector<BusRecord> control;
        for (const BusRecord &entry : all) {
            if (entry.kind == BusRecord::Kind::CONTROL) {
                control.push_back(entry);
            }
        }
        EXPECT_GE(control.size(), 2U);
        // The size check above does not end the function when it fails, so the count is capped
        // here to keep the erase inside the vector.
        control.erase(control.begin(), control.begin() + std::min<size_t>(2, control.size()));
        return control;
    }

    SimulatedBus bus;
    LogSink sink;
};

// ---- Vendor requests ----

TEST_F(UsbDeviceTest, RegisterAndControlRequestsCarryTheirBytes) {
    const auto id = bus.plug(cameraSpec());
    auto device = open(cameraSpec());

    // The qualified call picks the base class form, whose value takes 4 bytes on the wire,
    // although the object is a USBDeviceNextGen. The value 258 is 0x0102 and is sent with the high
    // byte first: 00 00 01 02.
    device->USBDevice::spiConfigSend(6, 7, 258);
    // Each entry is 6 bytes on the wire: module, parameter and a 4-byte value with the high byte
    // first. Two entries make the 12 data bytes checked below, and wValue carries the number of
    // entries.
    std::array<USBDevice::SPIConfigurationParameters, 2> entries{{{1, 2, 0x01020304}, {3, 4, 5}}};
    device->spiConfigSendMultiple(entries);
    device->USBDeviceNextGen::spiConfigSend(300, 5, 258);
    bus.withModel<GenericDeviceModel>(id, [](GenericDeviceModel &model) { model.setRegister(9, 1, 65536); });
    EXPECT_EQ(device->USBDeviceNextGen::spiConfigReceive(9, 1), 65536U);

    const std::vector<BusRecord> requests = requestsAfterOpening(id);
    // Fatal on purpose, since the lines below index the vector. The four are the single send, the
    // multiple send, the 8-byte send and the 8-byte read, in that order.
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_FALSE(requests[0].in);
    EXPECT_EQ(requests[0].bRequest, 0xBF);
    EXPECT_EQ(requests[0].wValue, 6);
    EXPECT_EQ(requests[0].wIndex, 7);
    EXPECT_EQ(requests[0].wLength, 4);
    EXPECT_EQ(requests[0].data, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x02}));

    EXPECT_EQ(requests[1].bRequest, 0xC2);
    EXPECT_EQ(requests[1].wValue, 2);
    EXPECT_EQ(requests[1].data, (std::vector<uint8_t>{1, 2, 0x01, 0x02, 0x03, 0x04, 3, 4, 0x00, 0x00, 0x00, 0x05}));
    // The caller's entries hold the wire form afterwards (copied out: they are packed, unaligned).
    EXPECT_EQ(uint32_t{entries[0].value}, 0x04030201U);
    // The value 5 was swapped in place to the bytes 00 00 00 05, which a little-endian host reads
    // back as 0x05000000. Entries must not be sent a second time without being filled in again.
    EXPECT_EQ(uint32_t{entries[1].value}, 0x05000000U);

    EXPECT_EQ(requests[2].wValue, 300);
    // The NextGen form widens the value to 8 bytes, so 258 now follows six zero bytes. The
    // matching read asks for 8 bytes as well.
    EXPECT_EQ(requests[2].data, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x01, 0x02}));
    EXPECT_TRUE(requests[3].in);
    EXPECT_EQ(requests[3].wLength, 8);
}

TEST_F(UsbDeviceTest, DataStageLimitsShortAnswersAndFailures) {
    const auto id = bus.plug(cameraSpec());
    auto device = open(cameraSpec(), LogLevel::DEBUG);
    const size_t before = bus.records(id).size();

    // 4096 bytes is the largest data stage that the layer accepts. One more byte is refused with
    // an exception in both directions, before anything is sent.
    std::vector<uint8_t> data(4096, 0xAA);
    EXPECT_NO_THROW(device->usbControlTransferOut(0xB1, 0, 0, data));
    EXPECT_TRUE(sink.has("Sending vendor request OUT with bRequest=0xB1, wValue=0x0000, wIndex=0x0000, wLength=4096"));
    data.push_back(0);
    EXPECT_THROW(device->usbControlTransferOut(0xB1, 0, 0, data), ek::exceptions::InvalidArgument<uint64_t>);
    std::vector<uint8_t> in(4097);
    EXPECT_THROW(device->usbControlTransferIn(0xBF, 0, 0, in), ek::exceptions::InvalidArgument<uint64_t>);
    // Of the three requests above, just the 4096-byte one may be recorded.
    EXPECT_EQ(bus.records(id).size(), before + 1) << "refused requests reach the bus";

    // A short answer to a register read is an error naming the register and the byte counts, never a value of 0;
    // the plain request leaves its buffer as it was and returns the count.
    bus.withModel<GenericDeviceModel>(id, [](GenericDeviceModel &model) { model.setRegister(1, 1, 0x11223344); });
    // The reads are stored as functions because the shortened answer must be set up right before
    // each one runs. The same register is read in both widths, so the expected size is 4 bytes in
    // one text and 8 in the other.
    const std::vector<std::pair<std::function<void()>, std::string>> shortReads{
        {[&] { (void)device->USBDevice::spiConfigReceive(1, 1); },
         "RuntimeError: Register read of module 1 parameter 1 failed: the device answered 2 of 4 bytes."},
        {[&] { (void)device->USBDeviceNextGen::spiConfigReceive(1, 1); },
         "RuntimeError: Register read of module 1 parameter 1 failed: the device answered 2 of 8 bytes."},
    };
    for (const auto &[read, text] : shortReads) {
        // The shortening applies to one answer, so it is set anew in each round. The second plain
        // request further down gets its full 4 bytes for the same reason.
        bus.shortenAnswers(id, 0xBF, 2);
        try {
            read();
            ADD_FAILURE() << "no exception for " << text;
        } catch (const ek::exceptions::RuntimeError &error) {
            EXPECT_EQ(error.shortInfo, text);
        }
    }
    // The nines are a marker: they show whether the short answer touched the buffer. A caller of
    // the plain request must compare the returned count with the size before using the bytes.
    std::array<uint8_t, 4> bytes{9, 9, 9, 9};
    bus.shortenAnswers(id, 0xBF, 3);
    EXPECT_EQ(device->usbControlTransferIn(0xBF, 1, 1, bytes), 3U);
    EXPECT_EQ(bytes, (std::array<uint8_t, 4>{9, 9, 9, 9}));
    EXPECT_EQ(device->usbControlTransferIn(0xBF, 1, 1, bytes), 4U);
    EXPECT_EQ(bytes, (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));
    // The asynchronous read reports it as a failed transfer, with the same text in the log.
    bus.shortenAnswers(id, 0xBF, 0);
    // Starts with a status other than the expected one, so the check cannot pass unless the
    // callback wrote it. The callback sets `answered` last, which makes the status complete once
    // the wait below ends.
    std::atomic<int> status{LIBUSB_TRANSFER_COMPLETED};
    std::atomic<bool> answered{false};
    device->spiConfigReceiveAsync(1, 1, [&](libusb_transfer_status result, uint32_t value) {
        EXPECT_EQ(value, 0U);
        status = result;
        answered = true;
    });
    ASSERT_TRUE(eventually([&] { return answered.load(); }));
    EXPECT_EQ(status.load(), LIBUSB_TRANSFER_ERROR);
    EXPECT_TRUE(
        sink.has("Register read of module 1 parameter 1 failed: the device answered 0 of 4 bytes.", LogLevel::ERROR));

    // A stalled request names its status.
    bus.stallRequests(id, 0xBF);
    // Here the request itself fails, so the text is that of the transfer and names neither module
    // nor parameter, unlike the short answers above.
    try {
        device->USBDevice::spiConfigSend(1, 1, 1);
        ADD_FAILURE() << "no exception";
    } catch (const ek::exceptions::RuntimeError &error) {
        EXPECT_EQ(error.shortInfo, "RuntimeError: Failed USB control transfer OUT Error code: LIBUSB_TRANSFER_STALL.");
    }

    // A slow answer within the time-out succeeds; none at all is the transfer failure once the time-out passes.
    bus.delayAnswers(id, std::chrono::seconds(3));
    EXPECT_NO_THROW(device->USBDevice::spiConfigSend(1, 1, 2));
    // With no duration the device does not answer at all, so the request ends by its own time-out.
    // That time-out must be longer than the three seconds just used.
    bus.delayAnswers(id, std::nullopt);
    try {
        device->USBDevice::spiConfigReceive(1, 1);
        ADD_FAILURE() << "no exception";
    } catch (const ek::exceptions::RuntimeError &error) {
        EXPECT_EQ(error.shortInfo,
                  "RuntimeError: Failed USB control transfer IN Error code: LIBUSB_TRANSFER_TIMED_OUT.");
    }
}

TEST_F(UsbDeviceTest, AsynchronousRequestsCompleteOnTheUsbThread) {
    const auto id = bus.plug(cameraSpec());
    auto device = open(cameraSpec(), LogLevel::DEBUG);
    bus.withModel<GenericDeviceModel>(id, [](GenericDeviceModel &model) { model.setRegister(2, 3, 77); });

    // Atomic because the callbacks write these while the test thread polls them.
    std::atomic<int> calls{0};
    std::atomic<uint32_t> value{0};
    device->spiConfigReceiveAsync(2, 3, [&](libusb_transfer_status status, uint32_t received) {
        EXPECT_EQ(status, LIBUSB_TRANSFER_COMPLETED);
        value = received;
        ++calls;
    });
    device->spiConfigSendAsync(2, 3, 78, [&](libusb_transfer_status status) {
        EXPECT_EQ(status, LIBUSB_TRANSFER_COMPLETED);
        ++calls;
    });
    // An empty callback is allowed and logs nothing on completion.
    device->spiConfigReceiveAsync(2, 3, {});
    // Three requests are sent, but the read with the empty callback cannot count, so two is the
    // final number. The value is stored before the counter is raised and can be read once the wait
    // ends.
    ASSERT_TRUE(eventually([&] { return calls == 2; }));
    EXPECT_EQ(value.load(), 77U);
    EXPECT_TRUE(eventually([&] { return sink.count("Received Async SPI config from module 2 with param 3") == 1; }));
}

TEST_F(UsbDeviceTest, LogLevelReachesDeviceAndLibusb) {
    const auto id = bus.plug(cameraSpec());
    auto device = open(cameraSpec(), LogLevel::WARNING);
    // The first record of a freshly opened device is the request that sends it the log level;
    // WARNING travels as 2 in wValue.
    EXPECT_EQ(bus.records(id).front().bRequest, 0xB1);
    EXPECT_EQ(bus.records(id).front().wValue, 2);

    device->setLogLevel(LogLevel::DEBUG);
    const std::vector<BusRecord> records = bus.records(id);
    ASSERT_GE(records.size(), 2U);
    // Changing the level first adjusts libusb and then informs the device, so libusb's record is
    // the last but one. The size check above keeps this index from wrapping around.
    const BusRecord &level = records[records.size() - 2];
    EXPECT_EQ(level.kind, BusRecord::Kind::LOG_LEVEL);
    // The device is told 4 for DEBUG, while the level handed to libusb is held at 3.
    EXPECT_EQ(level.level, 3) << "libusb's own debug output stays off";
    EXPECT_EQ(records.back().bRequest, 0xB1);
    EXPECT_EQ(records.back().wValue, 4);

    // At WARNING, info and debug lines stay back.
    device->setLogLevel(LogLevel::WARNING);
    device->log(LogLevel::INFO, "info line");
    device->log(LogLevel::WARNING, "warning line");
    EXPECT_FALSE(sink.has("info line"));
    EXPECT_TRUE(sink.has("warning line"));
}

// libusb's messages go to the device whose context they belong to, at the device's level.
TEST_F(UsbDeviceTest, LibusbMessagesReachTheirOwnDevice) {
    const auto first = bus.plug(cameraSpec(1, 4, "AAA"));
    const auto second = bus.plug(cameraSpec(1, 5, "BBB"));
    auto a = open(cameraSpec(1, 4, "AAA"));
    auto b = open(cameraSpec(1, 5, "BBB"));
    // One text ends in a newline and the other does not. Level 2 from libusb must arrive as
    // WARNING, and under the logger name of the device it was raised for.
    bus.logFromDevice(first, 2, "libusb: first device\n");
    bus.logFromDevice(second, 2, "libusb: second device");
    EXPECT_EQ(sink.names("first device"), "TARIN_AAA;");
    EXPECT_EQ(sink.names("second device"), "TARIN_BBB;");
    EXPECT_EQ(sink.count("libusb: first device", LogLevel::WARNING), 1U);
}

// ---- Discovery and opening ----

TEST_F(UsbDeviceTest, SerialNumbersFollowTheRule) {
    struct Case {
        uint8_t bus;
        uint8_t address;
        std::optional<std::string> serial;
        std::string expected;
    };
    // Without a serial number the name is TMP and five digits of bus * 256 + address: 1 * 256 + 4
    // = 260 and 2 * 256 + 7 = 519. A longer serial number is cut to 8 characters, and the two
    // unprintable bytes each become a question mark.
    const std::vector<Case> cases{
        {1, 4, std::nullopt, "TMP00260"},
        {2, 7, std::nullopt, "TMP00519"},
        {1, 9, "ABCDEFGHI", "ABCDEFGH"},
        {1, 10, std::string("AB\x01\x7F"), "AB??"},
    };
    for (const Case &entry : cases) {
        bus.plug(cameraSpec(entry.bus, entry.address, entry.serial));
    }
    // A product that COMPATIBLE rejects is on the bus as well. The size check below fails if
    // discovery lets it through.
    DeviceSpec other = cameraSpec(3, 3);
    other.productId = 0x1234;
    bus.plug(other);

    const auto found = USBDevice::findCompatibleDevices(COMPATIBLE, sink.callback());
    ASSERT_EQ(found.size(), cases.size());
    // Pairing by index relies on discovery returning the devices in the order in which they were
    // plugged.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].expected);
        EXPECT_EQ(found[i].serialNumber, cases[i].expected);
        EXPECT_EQ(found[i].cameraModel, CameraModel::TARIN);
        EXPECT_EQ(found[i].firmwareVersion, 6);
        // Opening with the discovered descriptor compares serial numbers again, so both paths must
        // apply the same rule, including the made-up, cut and replaced ones.
        auto device =
            std::make_unique<TestDevice>(found[i], sink.callback(), LogLevel::INFO, "tarin", "TARIN", COMPATIBLE, 6);
        EXPECT_EQ(device->getDeviceName(), "TARIN_" + cases[i].expected);
    }
}

TEST_F(UsbDeviceTest, ReplugAtANewAddressIsFoundThere) {
    const auto id = bus.plug(cameraSpec(1, 4));
    bus.unplug(id);
    EXPECT_TRUE(USBDevice::findCompatibleDevices(COMPATIBLE, {}).empty());
    bus.replug(id, 9);
    const auto found = USBDevice::findCompatibleDevices(COMPATIBLE, {});
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].deviceAddress, 9);
    // The made-up serial number follows the address: 1 * 256 + 9 = 265, where address 4 would have
    // given 260. It does not identify a device across replugging.
    EXPECT_EQ(found[0].serialNumber, "TMP00265");
    TestDevice device(found[0], sink.callback(), LogLevel::INFO, "tarin", "TARIN", COMPATIBLE, 6);
    EXPECT_EQ(device.getDeviceName(), "TARIN_TMP00265");
}

// Each case passes the checks before its own and fails at that one, so the table is also the order
// of the checks: predicate, model, lookup, open, serial number, firmware, claim. Moving a check
// changes which error a caller sees.
TEST_F(UsbDeviceTest, OpeningChecksInOrder) {
    DeviceSpec held = cameraSpec(1, 4, "CAM1");
    bus.plug(held);
    DeviceSpec locked = cameraSpec(1, 5, "CAM2");
    locked.openFails = true;
    bus.plug(locked);
    // Stays open for the whole test and holds interface 0, which is what makes the last cases end
    // in a busy error.
    auto holder = open(held);

    struct Case {
        std::string name;
        USBDevice::DeviceDescriptor descriptor;
        int32_t firmware;
        std::string text;
    };
    USBDevice::DeviceDescriptor rejected = descriptorOf(held);
    rejected.productId = 0x9999;
    USBDevice::DeviceDescriptor otherModel = descriptorOf(held);
    otherModel.cameraModel = CameraModel::PELGRIN;
    USBDevice::DeviceDescriptor missing = descriptorOf(held);
    missing.deviceAddress = 42;
    // The firmware cases show that a required version counts by its low byte: 262 is 256 + 6 and
    // matches the device's 6, while 263 gives 7 and is refused. A requirement of -1 accepts the
    // device's version and gets as far as the claim.
    const std::vector<Case> cases{
        {"predicate", rejected, 6,
         "Invalid VID/PID/Device Type in opening descriptor (PID reported here). - Error info: Value: 39321"},
        {"model", otherModel, 6, "Invalid camera model in opening descriptor. - Error info: Value: PELGRIN"},
        {"not found", missing, 6, "Could not find a device with VID=5418, PID=33818 and USB Bus Address=1:42."},
        {"open", descriptorOf(locked), 6, "Failed to open USB device."},
        {"serial", descriptorOf(held, "CAM9"), 6, "Failed to verify serial number (expected: 'CAM9', found: 'CAM1')."},
        {"firmware", descriptorOf(held), 262 + 1, "You have version 6; but version 263 is required."},
        {"busy", descriptorOf(held), -1,
         "Failed to claim USB interface 0. This usually happens because the device is already in use by another "
         "running program. Error code: LIBUSB_ERROR_BUSY."},
        {"busy, 262 is 6", descriptorOf(held), 262, "LIBUSB_ERROR_BUSY"},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        try {
            TestDevice device(entry.descriptor, sink.callback(), LogLevel::INFO, "tarin", "TARIN", COMPATIBLE,
                              entry.firmware);
            ADD_FAILURE() << "opened";
        } catch (const ek::exceptions::Exception &error) {
            // Compared by substring, since the full message also carries a prefix such as the
            // exception type.
            EXPECT_NE(error.shortInfo.find(entry.text), std::string::npos) << error.shortInfo;
        }
    }
    // The one handle left belongs to `holder`.
    EXPECT_EQ(bus.openHandles(0), 1U) << "failed openings leave nothing open";
}

// The product seam on a machine without cameras.
TEST(LibusbBackendTest, RealLibusbWithoutACameraDiscoversNothing) {
    ek::io::camera::usb::LibusbBackend libusb;
    ek::io::camera::usb::installBackend(&libusb);
    LogSink sink;
    std::vector<USBDevice::DeviceDescriptor> found;
    // A failure here does not end the test, so the backend below is still taken out before the
    // local `libusb` object is destroyed.
    EXPECT_NO_THROW(found = USBDevice::findCompatibleDevices(COMPATIBLE, sink.callback())) << sink.dump();
    EXPECT_TRUE(found.empty());
    ek::io::camera::usb::installBackend(nullptr);
}

// ek-runtime's way in: the scenario file that the environment names builds the process's bus.
TEST(SimulatedBusTest, TheEnvironmentsScenarioIsTheProcesssBus) {
    // The process id keeps test processes that run at the same time from sharing these files.
    const std::filesystem::path log = std::filesystem::temp_directory_path() / fmt::format("ek-usb-{}.log", getpid());
    const std::filesystem::path scenario = log.string() + ".scenario";
    // The stream is a temporary and closes at the end of the statement, so the scenario is
    // completely on disk before the bus reads it.
    std::ofstream(scenario) << "requestLog " << log.string() << "\n"
                            << "device a product=0x841A bcdDevice=0x0006 bus=2 address=7 serial=none\n"
                            << "device b product=0x841A bcdDevice=0x0006 bus=2 address=8 serial=XY12\n";
    setenv("EK_USB_SCENARIO", scenario.c_str(), 1);
    ek::io::camera::usb::Backend *bus = ek::io::camera::usb::simulatedBusFromEnvironment();
    ASSERT_NE(bus, nullptr);
    // No installBackend() call is needed here: building the bus from the environment also makes it
    // the active one.
    EXPECT_EQ(&ek::io::camera::usb::activeBackend(), bus);
    const auto found = USBDevice::findCompatibleDevices(COMPATIBLE, {});
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].serialNumber, "TMP00519");
    EXPECT_EQ(found[1].serialNumber, "XY12");
    {
        // The block closes the device before the log is read. The sink is declared first so that
        // it outlives the device that logs into it.
        LogSink sink;
        TestDevice device(found[1], sink.callback(), LogLevel::INFO, "tarin", "TARIN", COMPATIBLE, 6);
    }
    std::ifstream lines(log);
    std::string first;
    std::getline(lines, first);
    // The first request goes to bus 2, address 8, the second device of the scenario. It is the log
    // level request of opening, with 3 for INFO and no data.
    EXPECT_EQ(first, "2-8 OUT 0xB1 0x0003 0x0000 0");
    unsetenv("EK_USB_SCENARIO");
    std::filesystem::remove(scenario);
    std::filesystem::remove(log);
}

// ---- Transfer rings ----

// Collects the data ring's bytes and checks that they continue the generator's count without a gap.
struct Stream {
    // Guards `bytes` and `gap`, which the handler changes while a test polls received().
    std::mutex mutex;
    uint64_t bytes = 0;
    bool gap = false;
    std::atomic<int> shutdowns{0};

    void attach(TestDevice &device) {
        // The handlers keep a pointer to this object, so the ring must have stopped before the
        // Stream goes out of scope.
        device.usbDataHandler = [this](std::span<const uint8_t> data) {
            std::lock_guard lock(mutex);
            for (const uint8_t byte : data) {
                // The generator's bytes count up and wrap at 256, so the low byte of the running
                // total is the expected value: after 258 bytes the next one must be 2. Once set,
                // `gap` stays set.
                gap = gap || byte != static_cast<uint8_t>(bytes);
                ++bytes;
            }
        };
        device.usbShutdownHandler = [this] { ++shutdowns; };
    }

    uint64_t received() {
        std::lock_guard lock(mutex);
        return bytes;
    }
};

TEST_F(UsbDeviceTest, RingRunsWithTheTransfersItGets) {
    const auto id = bus.plug(cameraSpec());
    auto device = open(cameraSpec());
    Stream stream;
    stream.attach(*device);
    // Five submissions succeed and the sixth fails. The ring then runs with what it has instead of
    // giving up, and the error names 5 of 32.
    bus.failSubmissions(id, 0x82, 5);
    device->usbDataTransfersStart();
    EXPECT_EQ(device->active(), 5U);
    EXPECT_EQ(sink.count("Unable to submit libusb transfer (5 of 32). Error code: LIBUSB_ERROR_IO.", LogLevel::ERROR),
              1U);
    EXPECT_THROW(device->usbDataTransfersStart(), ek::exceptions::RuntimeError);
    ASSERT_TRUE(eventually([&] { return stream.received() > 100000; }));
    device->usbDataTransfersStop();
    // Read without the mutex, because no handler runs any more once the stop has returned.
    EXPECT_FALSE(stream.gap);
    EXPECT_EQ(device->active(), 0U);

    // Zero-length completions deliver nothing and keep the ring going.
    bus.zeroLengthPackets(id, 0x82, 10);
    // Neither the generator's count nor the stream's restarts here, so the gap check also covers
    // the bytes around the stop and the new start.
    device->usbDataTransfersStart();
    const uint64_t before = stream.received();
    ASSERT_TRUE(eventually([&] { return stream.received() > before + 100000; }));
    device->usbDataTransfersStop();
    EXPECT_FALSE(stream.gap);

    // Nothing at all: the specified failure, and the ring stays stopped.
    bus.failSubmissions(id, 0x82, 0);
    EXPECT_THROW(device->usbDataTransfersStart(), ek::exceptions::RuntimeError);
    EXPECT_TRUE(sink.has("Unable to allocate any libusb transfers. Transfers stopped."));
    EXPECT_FALSE(device->dataTransfersRun.load());
}

TEST_F(UsbDeviceTest, ReshapeWhileStreamingLosesNoByteAndSurvivesAFailingRing) {
    const auto id = bus.plug(cameraSpec());
    auto device = open(cameraSpec());
    Stream stream;
    stream.attach(*device);
    device->usbDataTransfersStart();

    // The ring already has 32 transfers by default, so the real change in number is the next call,
    // down to 8.
    device->setTransfersNumber(32);
    device->setTransfersNumber(8);
    EXPECT_EQ(device->active(), 8U);
    device->setTransfersSize(4096);
    uint64_t before = stream.received();
    ASSERT_TRUE(eventually([&] { return stream.received() > before + 100000; }));

    // The new ring gets nothing: the old shape comes back and streams on.
    bus.failSubmissions(id, 0x82, 0, 1);
    // With one failure set up, the new shape fails and the old one can be submitted again. The
    // caller still gets the exception, but the old number, the running flag and the stream are
    // back as they were.
    EXPECT_THROW(device->setTransfersNumber(16), ek::exceptions::RuntimeError);
    EXPECT_EQ(device->transfersNumber(), 8U);
    EXPECT_EQ(device->active(), 8U);
    EXPECT_TRUE(device->dataTransfersRun.load());
    before = stream.received();
    ASSERT_TRUE(eventually([&] { return stream.received() > before + 100000; }));
    // A restored ring is no shutdown, so device classes must not be told of one.
    EXPECT_EQ(stream.shutdowns.load(), 0);

    // Neither shape gets a transfer: one shutdown call.
    bus.failSubmissions(id, 0x82, 0, 2);
    // With two failures the fallback is refused as well. The ring has then ended for good, and the
    // handler is called once, not once per attempt.
    EXPECT_THROW(device->setTransfersNumber(16), ek::exceptions::RuntimeError);
    EXPECT_EQ(stream.shutdowns.load(), 1);
    EXPECT_FALSE(device->dataTransfersRun.load());
    // Stopping a ring that has already ended is allowed.
    device->usbDataTransfersStop();
    EXPECT_FALSE(stream.gap);
}

// Device classes pass data to their decoders only while `dataTransfersRun` is set. A reshape keeps it set while it
// cancels the old ring, so what that ring still delivers is decoded: here the USB thread is held at one delivery until
// the reshape has asked for the cancellations, and that delivery and the ones after it must pass the device classes'
// check. (The generator's count repeats every 256 bytes, so a dropped whole buffer leaves no gap: the dropped bytes
// are counted instead.)
TEST_F(UsbDeviceTest, ReshapeKeepsTheDataFlowingToDeviceClasses) {
    bus.plug(cameraSpec());
    auto device = open(cameraSpec());
    std::mutex mutex;
    uint64_t bytes = 0;
    uint64_t dropped = 0;
    bool gap = false;
    std::atomic<bool> armed{false};
    std::atomic<bool> held{false};
    std::atomic<size_t> cancelledBefore{0};
    device->usbDataHandler = [&](std::span<const uint8_t> data) {
        // The exchange lets exactly one delivery per arming take this branch; the deliveries after
        // it pass straight on.
        if (armed.exchange(false)) {
            held.store(true);
            // Holds the USB thread inside the handler until the reshape on the test thread has
            // asked for a cancellation. The mutex is not yet taken here, so the test thread is not
            // blocked meanwhile.
            EXPECT_TRUE(eventually([&] { return bus.cancelRequests() > cancelledBefore.load(); }));
        }
        std::lock_guard lock(mutex);
        if (!device->dataTransfersRun.load()) {
            dropped += data.size();
            return;
        }
        for (const uint8_t byte : data) {
            gap = gap || byte != static_cast<uint8_t>(bytes);
            ++bytes;
        }
    };
    const auto received = [&] {
        std::lock_guard lock(mutex);
        return bytes;
    };
    device->usbShutdownHandler = [] {};
    device->usbDataTransfersStart();
    ASSERT_TRUE(eventually([&] { return received() > 0; }));
    {
        // What the first transfers completed before the start set the flag is not the reshape's.
        std::lock_guard lock(mutex);
        dropped = 0;
    }
    // The ring starts with 32 transfers, so the two rounds cover shrinking to 8 and growing to 16.
    // Both really change the number and so lead to cancellations.
    for (const uint32_t count : {8U, 16U}) {
        SCOPED_TRACE(count);
        // The count must be stored before arming: the handler compares with it as soon as it sees
        // `armed`, and an old value would let it go before the reshape began.
        cancelledBefore.store(bus.cancelRequests());
        armed.store(true);
        // The reshape may start only when a delivery is being held; otherwise the old ring might
        // have nothing left to deliver during the cancellation.
        ASSERT_TRUE(eventually([&] { return held.load(); }));
        held.store(false);
        device->setTransfersNumber(count);
        EXPECT_EQ(device->active(), count);
        const uint64_t after = received();
        ASSERT_TRUE(eventually([&] { return received() > after + 100000; }));
    }
    // The same number again: nothing is cancelled.
    const size_t cancelled = bus.cancelRequests();
    device->setTransfersNumber(16);
    EXPECT_EQ(bus.cancelRequests(), cancelled);
    {
        // The ring is still running at this point, so both values need the mutex.
        std::lock_guard lock(mutex);
        EXPECT_EQ(dropped, 0U);
        EXPECT_FALSE(gap);
    }
    device->usbDataTransfersStop();
}

TEST_F(UsbDeviceTest, CancelledTransfersDeliverTheirData) {
    const auto id = bus.plug(cameraSpec());
    auto device = open(cameraSpec());
    Stream stream;
    stream.attach(*device);
    // Transfers cancelled by the stop carry part of a buffer: every byte the device sent reaches the handler.
    bus.dataOnCancel(id, 0x82, 100);
    device->usbDataTransfersStart();
    ASSERT_TRUE(eventually([&] { return stream.received() > 0; }));
    device->usbDataTransfersStop();
    uint64_t produced = 0;
    bus.withModel<GenericDeviceModel>(id, [&](GenericDeviceModel &model) { produced = model.produced(); });
    // The comparison is sound because the stop returns after the last transfer is gone. Data in
    // cancelled transfers counts like any other; ignoring it would leave the received total below
    // the produced one.
    EXPECT_EQ(stream.received(), produced);
    EXPECT_FALSE(stream.gap);
    EXPECT_TRUE(sink.has("All data transfers gone."));
    // Cancellation by a stop is a normal end and must not be reported like a failure of the
    // device.
    EXPECT_FALSE(sink.has("Exceptional shutdown"));
}

TEST_F(UsbDeviceTest, UnplugEndsTheRingWithOneShutdown) {
    const auto id = bus.plug(cameraSpec());
    auto device = open(cameraSpec());
    Stream stream;
    stream.attach(*device);
    device->usbDataTransfersStart();
    ASSERT_TRUE(eventually([&] { return stream.received() > 0; }));
    bus.unplug(id);
    ASSERT_TRUE(eventually([&] { return !device->dataTransfersRun.load(); }));
    // The flag falls before the remaining transfers have been collected, so the closing line is
    // awaited separately. It counts the whole default ring of 32.
    ASSERT_TRUE(eventually([&] { return sink.has("Exceptional shutdown completed, failed transfers: 32."); }));
    // All 32 transfers failed, yet the handler is called once for the ring and not once per
    // transfer.
    EXPECT_EQ(stream.shutdowns.load(), 1);
    EXPECT_THROW(device->USBDevice::spiConfigSend(1, 1, 1), ek::exceptions::RuntimeError);
    device->usbDataTransfersStop();
}

TEST_F(UsbDeviceTest, DebugPacketsAndDeviceMessages) {
    const auto id = bus.plug(cameraSpec());
    auto device = open(cameraSpec());
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> packets;
    // Packets whose first byte is 0 are device messages and end up in the log. The handler gets
    // the other kind, here the one that starts with 5.
    device->usbDebugHandler = [&](std::span<const uint8_t> packet) {
        std::lock_guard lock(mutex);
        packets.emplace_back(packet.begin(), packet.end());
    };
    device->usbDebugTransfersStart();
    EXPECT_THROW(device->usbDebugTransfersStart(), ek::exceptions::RuntimeError);

    // In a message, byte 1 is the code, bytes 2 to 5 are the device time with the low byte first,
    // and the text starts at byte 6. Four bytes of 0xFF give 4294967295, and 1, 0, 0, 0 give 1.
    bus.withModel<GenericDeviceModel>(id, [](GenericDeviceModel &model) {
        model.queueDebugPacket({0, 7, 0xFF, 0xFF, 0xFF, 0xFF, 'h', 'i', 0, 'x'});
        model.queueDebugPacket({0, 8, 1, 0, 0, 0, 'n', 'o', '\n', 'e', 'n', 'd'});
        model.queueDebugPacket({0, 9, 1});
        model.queueDebugPacket({0});
        model.queueDebugPacket({5, 1, 2});
    });
    // Waits for the effects of the last two packets queued. The messages before them have been
    // handled by then, so the checks below need no wait of their own.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !packets.empty() && sink.has("Malformed device message (1 bytes).");
    }));
    // The text ends at its zero byte, so the 'x' behind it is dropped. In the next message the
    // newline becomes a question mark, which keeps a device from breaking up log lines.
    EXPECT_TRUE(sink.has("Device message: 'hi' (code 7 at device time 4294967295).", LogLevel::ERROR));
    EXPECT_TRUE(sink.has("Device message: 'no?end' (code 8 at device time 1).", LogLevel::ERROR));
    // Three bytes hold the code but not the whole time, so the error can still name code 9. The
    // packet of a single byte has no code to name.
    EXPECT_TRUE(sink.has("Malformed device message (code 9, 3 bytes).", LogLevel::ERROR));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(packets, (std::vector<std::vector<uint8_t>>{{5, 1, 2}}));
    }
    device->usbDebugTransfersStop();
    EXPECT_TRUE(sink.has("EP1: All debug transfers gone."));
}

// ---- Closing ----

TEST_F(UsbDeviceTest, ClosingWaitsForRequestsAndStopsWhatRuns) {
    const auto id = bus.plug(cameraSpec());
    {
        auto device = open(cameraSpec());
        std::atomic<int> cancelled{0};
        // Set after opening, so that the requests of opening are still answered. The three
        // requests below stay pending until something cancels them.
        bus.delayAnswers(id, std::nullopt, 3);
        for (int i = 0; i < 3; ++i) {
            device->usbControlTransferOutAsync(0xB1, 0, 0, {}, [&](libusb_transfer_status status) {
                cancelled += status == LIBUSB_TRANSFER_CANCELLED ? 1 : 0;
            });
        }
        device->usbDataTransfersStart();
        // The destructor must cancel the pending requests and wait for their callbacks. These
        // write to the local counter by reference, so none may run after this line returns; the
        // check below finds all three already counted.
        device.reset();
        EXPECT_EQ(cancelled.load(), 3);
    }
    EXPECT_TRUE(sink.has("Data transfers still running at close, stopping them.", LogLevel::ERROR));
    EXPECT_EQ(bus.pendingTransfers(id), 0U);
    EXPECT_EQ(bus.openHandles(id), 0U);
}

TEST_F(UsbDeviceTest, AConstructorFailingAfterTheThreadStartedClosesEverything) {
    const auto id = bus.plug(cameraSpec());
    // Has to be set before opening, since it makes a transfer allocation during construction fail.
    // One failure is used up by the first attempt, which lets the second opening succeed.
    bus.failTransferAllocations(0, 1);
    EXPECT_THROW(open(cameraSpec()), ek::exceptions::BadAlloc);
    EXPECT_EQ(bus.openHandles(id), 0U);
    // The device is free again.
    EXPECT_NO_THROW(open(cameraSpec()));
}

TEST_F(UsbDeviceTest, SynchronousRequestsRefuseTheUsbThread) {
    bus.plug(cameraSpec());
    auto device = open(cameraSpec());
    std::atomic<bool> refused{false};
    // Completion callbacks run on the thread that handles libusb's events. A synchronous request
    // made there would wait for a completion that the same thread has to process, so the layer
    // throws instead of blocking.
    device->usbControlTransferOutAsync(0xB1, 0, 0, {}, [&](libusb_transfer_status) {
        // The exception is caught inside the callback, which keeps it from leaving through the
        // code that called it and turns it into a flag for the test thread.
        try {
            device->USBDevice::spiConfigSend(1, 1, 1);
        } catch (const ek::exceptions::RuntimeError &) {
            refused = true;
        }
    });
    EXPECT_TRUE(eventually([&] { return refused.load(); }));
}

} // namespace
