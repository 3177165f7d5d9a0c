// The simulated Pelgrin M camera read straight off its endpoints, its data fed to the sensor's parser: the register
// store, the stream of either sensor (scene positions, the first slot at sub-time 0, the 22-bit reference wrap), the
// camera's own flips on the SX960, injected protocol faults that cost exactly their slot, IMU messages and flash saves;
// then the camera on the bus, through the USB device layer, until it is unplugged.

#include "pelgrin_m_camera_model.hpp"
#include "process_runner.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/io/camera/parsers/sx640.hpp"
#include "ek-processing/io/camera/parsers/sx960.hpp"
#include "ek-processing/io/camera/usb_device.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelgrin_m_camera_model_test {

using ek::Event;
using ek::io::camera::parser::ParsedData;
using ek::io::camera::parser::ParserBase;
using ek::test::usb::Clock;
using ek::test::usb::ControlSetup;
using ek::test::usb::PelgrinMCameraModel;
using Fault = PelgrinMCameraModel::Fault;

// The value travels as eight bytes, most significant first, so 1 becomes seven zero bytes and then
// 0x01. Request type 0x40 is a vendor request from host to device, and the returned status tells
// whether the model accepted it.
libusb_transfer_status writeRegister(PelgrinMCameraModel &model, const uint16_t module, const uint16_t parameter,
                                     const uint64_t value) {
    std::vector<uint8_t> data;
    for (int shift = 56; shift >= 0; shift -= 8) {
        data.push_back(static_cast<uint8_t>(value >> shift));
    }
    return model.control(ControlSetup{0x40, 0xBF, module, parameter, 8}, data).status;
}

// Request type 0xC0 is the same vendor request in the device-to-host direction. The bytes are
// folded back most significant first, mirroring writeRegister. An answer without data yields 0, so
// a read that returns nothing looks the same as a register holding zero.
uint64_t readRegister(PelgrinMCameraModel &model, const uint16_t module, const uint16_t parameter) {
    const auto answer = model.control(ControlSetup{0xC0, 0xBF, module, parameter, 8}, {});
    uint64_t value = 0;
    for (const uint8_t byte : answer.data) {
        value = (value << 8) | byte;
    }
    return value;
}

// The direct tests read with Clock::now() in tight loops and expect data on each call while
// readout is on, so the model is set to pace 0 before it is handed over.
std::unique_ptr<PelgrinMCameraModel> camera(const int variant) {
    auto model = std::make_unique<PelgrinMCameraModel>(PelgrinMCameraModel::spec(variant));
    model->setPace(0);
    return model;
}

// A parser whose pending events can be read.
template <typename Parser>
class Exposed : public Parser {
public:
    // The base class is a template parameter, so `this->` is needed for the compiler to look
    // currentData up in it.
    [[nodiscard]] const std::vector<Event> &pending() const { return this->currentData.events; }
};

// The parser of the camera's sensor over everything the camera sends.
struct Reception {
    // Events reach this vector when the parser commits a batch. What it has gathered since then
    // stays inside the parser, so a complete count needs both places.
    std::vector<Event> events;
    std::vector<std::string> debug;
    std::unique_ptr<ParserBase> parser;
    std::function<const std::vector<Event> &()> pending;

    // The callbacks capture `this`, so a Reception has to stay where it was constructed. The
    // sensor is chosen once, from the size the model reports at that moment, so changes to that
    // size belong before this point.
    explicit Reception(const PelgrinMCameraModel &model) {
        if (model.wideSensor()) {
            auto wide = std::make_unique<Exposed<ek::io::camera::parser::SX960::Parser>>();
            // The raw pointer is taken before ownership moves into `parser`. Moving a unique_ptr
            // does not move the object, so the pointer stays valid as long as `parser` keeps it.
            // The function object hides which of the two parser types is behind it.
            pending = [raw = wide.get()]() -> const std::vector<Event> & { return raw->pending(); };
            parser = std::move(wide);
        } else {
            auto small = std::make_unique<Exposed<ek::io::camera::parser::SX640::Parser>>();
            pending = [raw = small.get()]() -> const std::vector<Event> & { return raw->pending(); };
            parser = std::move(small);
        }
        parser->logCallback = [this](const bool isDebug, const std::string_view text) {
            if (isDebug) {
                debug.emplace_back(text);
            }
        };
        parser->dataCommitCallback = [this](ParsedData data) {
            events.insert(events.end(), data.events.begin(), data.events.end());
        };
    }

    void parse(const std::span<const uint8_t> bytes) { parser->parseData(bytes, false); }

    // At least `milliseconds` more steps of the camera.
    void receive(PelgrinMCameraModel &model, const uint64_t milliseconds) {
        // The target is relative to what the camera has already sent, so repeated calls add up.
        // One read can carry several steps, and the loop may therefore end past the target.
        const uint64_t until = model.millisecondsSent() + milliseconds;
        std::vector<uint8_t> buffer(4096);
        while (model.millisecondsSent() < until) {
            const size_t length = model.read(0x82, buffer, Clock::now());
            // ASSERT_GT returns from this function on failure, so an empty read fails the test
            // instead of looping forever on a camera that does not advance.
            ASSERT_GT(length, 0U);
            parse(std::span<const uint8_t>(buffer.data(), length));
        }
    }

    // Readout off, and what the camera still holds: every event it sent, committed or pending.
    std::vector<Event> finish(PelgrinMCameraModel &model) {
        // Readout goes off first. Otherwise the camera would keep producing data and the loop
        // below, which ends at the first empty read, would not finish.
        writeRegister(model, 1, 3, 0);
        std::vector<uint8_t> buffer(4096);
        for (size_t length = model.read(0x82, buffer, Clock::now()); length != 0;
             length = model.read(0x82, buffer, Clock::now())) {
            parse(std::span<const uint8_t>(buffer.data(), length));
        }
        // Committed events are older than pending ones, so appending in this order keeps the
        // timestamps ascending, as the tests on the result require. The pending events are copied
        // and stay in the parser.
        std::vector<Event> all = events;
        all.insert(all.end(), pending().begin(), pending().end());
        return all;
    }
};

// The SX640 emits a column at the next column word: the stream's last column (two events) is still gathered.
uint64_t heldBack(const PelgrinMCameraModel &model) {
    return model.wideSensor() ? 0 : 2;
}

TEST(PelgrinMCameraModelTest, RegistersDescribeTheCamera) {
    const auto spec = PelgrinMCameraModel::spec();
    EXPECT_EQ(spec.vendorId, 0x152A);
    EXPECT_EQ(spec.productId, 0x8419);
    // The device release number carries two values: the high byte is the type that tells this
    // camera from the Pelgrin, and the low byte is the firmware version, so 0x040A reads as type
    // 4, version 10.
    EXPECT_EQ(spec.bcdDevice >> 8, 4);
    EXPECT_EQ(spec.bcdDevice & 0xFF, 10);

    auto small = camera(0);
    EXPECT_EQ(readRegister(*small, 1, 0), 640U);
    EXPECT_EQ(readRegister(*small, 1, 1), 480U);
    EXPECT_EQ(readRegister(*small, 1, 2), 0U);
    EXPECT_EQ(readRegister(*small, 3, 0), 3U);

    // The variant is a set of bits: one selects the larger sensor and two set the orientation.
    // With both orientation bits register 1,2 reads 0x5859, and with neither it reads 0 as on the
    // small camera above.
    auto wide =
        camera(PelgrinMCameraModel::SX960 | PelgrinMCameraModel::ORIENTATION_X | PelgrinMCameraModel::ORIENTATION_Y);
    EXPECT_EQ(readRegister(*wide, 1, 0), 960U);
    EXPECT_EQ(readRegister(*wide, 1, 1), 720U);
    EXPECT_EQ(readRegister(*wide, 1, 2), 0x5859U);
    EXPECT_TRUE(wide->wideSensor());

    EXPECT_EQ(writeRegister(*wide, 1, 24, 1), LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(readRegister(*wide, 1, 24), 1U);
    // Changing the reported size also changes the answer of wideSensor(), which is why the check
    // for the wide sensor stands before this call.
    wide->setReportedSize(600, 400);
    EXPECT_EQ(readRegister(*wide, 1, 0), 600U);
    EXPECT_FALSE(wide->wideSensor());

    // Both vendor requests complete, yet the counter ends at 1, so one of them counts as a save
    // and the other is merely accepted.
    EXPECT_EQ(small->control(ControlSetup{0x40, 0xC7, 0, 0, 0}, {}).status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(small->control(ControlSetup{0x40, 0xB1, 4, 0, 0}, {}).status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(small->flashSaves(), 1);
}

// Register 1,3 is the switch for the stream. Before it is set a read returns zero bytes and after
// it a read fills the whole buffer, and the step counter moves with the data that was read.
TEST(PelgrinMCameraModelTest, NothingStreamsBeforeReadoutIsEnabled) {
    auto model = camera(0);
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(model->read(0x82, buffer, Clock::now()), 0U);
    writeRegister(*model, 1, 3, 1);
    EXPECT_EQ(model->read(0x82, buffer, Clock::now()), buffer.size());
    EXPECT_GT(model->millisecondsSent(), 0U);
}

// Each sensor's stream becomes the scene's events: two per column at rows x mod H and (x + H / 2) mod H.
TEST(PelgrinMCameraModelTest, StreamsTheSceneOfEitherSensor) {
    // The braces turn the enumerator into an int, because both elements of the list must have the
    // same type.
    for (const int variant : {0, int{PelgrinMCameraModel::SX960}}) {
        SCOPED_TRACE(variant);
        auto model = camera(variant);
        writeRegister(*model, 1, 3, 1);
        Reception reception(*model);
        reception.receive(*model, 200);
        const std::vector<Event> events = reception.finish(*model);
        // The sizes must agree exactly before the contents are checked, so an event that is lost
        // or doubled is reported even if the remaining ones lie on the scene.
        ASSERT_EQ(events.size() + heldBack(*model), model->eventsSent());
        const int height = model->sensorHeight();
        int64_t previous = 0;
        for (const Event &event : events) {
            // On the SX640, column 500 may carry rows 500 % 480 = 20 and (500 + 240) % 480 = 260.
            // Even columns are ON and odd ones OFF, so column 500 must be ON.
            ASSERT_TRUE(event.y == event.x % height || event.y == (event.x + height / 2) % height)
                << event.x << "," << event.y;
            ASSERT_EQ(event.polarity, (event.x & 1) == 0);
            ASSERT_GE(event.timestamp, previous);
            previous = event.timestamp;
        }
        // Four slots a millisecond, 250 µs apart.
        EXPECT_EQ(events[4].timestamp - events[0].timestamp, 250);
    }
}

TEST(PelgrinMCameraModelTest, ReferenceWrapsAfter22Bits) {
    for (const int variant : {0, int{PelgrinMCameraModel::SX960}}) {
        SCOPED_TRACE(variant);
        auto model = camera(variant);
        // The range is 4194304, so the stream starts at 4194301 and wraps after 4194303. The ten
        // milliseconds that follow cross the wrap once, which is why exactly one debug message is
        // expected.
        model->setReference(PelgrinMCameraModel::REFERENCE_RANGE - 3);
        writeRegister(*model, 1, 3, 1);
        Reception reception(*model);
        reception.receive(*model, 10);
        const std::vector<Event> events = reception.finish(*model);
        EXPECT_EQ(events.size() + heldBack(*model), model->eventsSent());
        ASSERT_EQ(reception.debug.size(), 1U);
        EXPECT_EQ(reception.debug.front(),
                  "Reference timestamp overflow detected; new value is [0], previous [4194303]");
        // The parser has to carry time across the wrap. If it took the new reference 0 at face
        // value, the difference would jump far below zero. Neighbours may share a timestamp, and
        // none may be more than one slot of 250 µs apart.
        for (size_t i = 1; i < events.size(); ++i) {
            ASSERT_GE(events[i].timestamp - events[i - 1].timestamp, 0);
            ASSERT_LE(events[i].timestamp - events[i - 1].timestamp, 250);
        }
    }
}

TEST(PelgrinMCameraModelTest, Sx960AppliesItsOwnFlips) {
    auto model = camera(PelgrinMCameraModel::SX960);
    // Registers 1,24 and 1,25 are set before readout starts, so the stream is mirrored from its
    // first event and the check below needs no exception for early data.
    writeRegister(*model, 1, 24, 1);
    writeRegister(*model, 1, 25, 1);
    writeRegister(*model, 1, 3, 1);
    Reception reception(*model);
    reception.receive(*model, 20);
    const std::vector<Event> events = reception.finish(*model);
    ASSERT_EQ(events.size(), model->eventsSent());
    for (const Event &event : events) {
        // Mirroring back must land on the unflipped scene. An event in column 159 comes from
        // column 800, whose rows are 800 % 720 = 80 and (800 + 360) % 720 = 440, so it has to
        // appear in row 639 or 279.
        const int x = 959 - event.x;
        const int y = 719 - event.y;
        ASSERT_TRUE(y == x % 720 || y == (x + 360) % 720) << event.x << "," << event.y;
    }
}

// Every kind of fault costs its own slot and nothing else, and the parser goes on.
TEST(PelgrinMCameraModelTest, InjectedFaultsCostTheirSlot) {
    for (const int variant : {0, int{PelgrinMCameraModel::SX960}}) {
        for (const Fault fault :
             {Fault::DUPLICATE_GROUP, Fault::WRONG_SLOT_TAG, Fault::OUT_OF_SENSOR_GROUP, Fault::OUT_OF_SENSOR_COLUMN}) {
            SCOPED_TRACE(static_cast<int>(fault) + (10 * variant));
            auto model = camera(variant);
            writeRegister(*model, 1, 3, 1);
            Reception reception(*model);
            // Good data is parsed before and after the fault. The first part gives the parser a
            // running state to lose, and the second shows that it picks up the stream again.
            reception.receive(*model, 5);
            model->injectFault(fault);
            reception.receive(*model, 10);
            EXPECT_EQ(model->faultySlots(), 1U);
            // The totals still match after the fault, so no event outside the faulty slot was
            // dropped and none was taken from inside it.
            EXPECT_EQ(reception.finish(*model).size() + heldBack(*model), model->eventsSent());
        }
    }
}

TEST(PelgrinMCameraModelTest, ImuMessagesFollowTheRegisters) {
    auto model = camera(0);
    // These writes come before the message is built, since its range and valid fields follow the
    // registers. The loop sets parameters 2, 3 and 4 to obtain three valid flags.
    writeRegister(*model, 3, 7, 5);
    writeRegister(*model, 3, 10, 2);
    for (const uint16_t parameter : {2, 3, 4}) {
        writeRegister(*model, 3, parameter, 1);
    }
    // The values give round counts: 125 * 65.536 = 8192 = 0x2000, and (25 - 23) * 512 = 1024 =
    // 0x0400. Each is sent low byte first, so 8192 appears as 0x00, 0x20 and -8192 as 0x00, 0xE0.
    // The flag byte is 0xE0 + (1 << 3) + 2 = 0xEA.
    PelgrinMCameraModel::Motion motion;
    motion.acceleration = {1.0, 0.0, -1.0};
    motion.rotation = {0.0, 125.0, 0.0};
    motion.temperature = 25.0;
    model->setMotion(motion);
    // Flags: all three valid, ±4 g (1), ±500 °/s (2); gyroscope 0, 8192, 0 (65.536 counts per °/s); accelerometer
    // 8192, 0, -8192 (8192 counts per g); temperature 1024 (512 per °C above 23).
    EXPECT_EQ(model->imuMessage(),
              (std::vector<uint8_t>{0x01, 0xEA, 0, 0, 0x00, 0x20, 0, 0, 0x00, 0x20, 0, 0, 0x00, 0xE0, 0x00, 0x04}));

    writeRegister(*model, 1, 3, 1);
    std::vector<uint8_t> buffer(64);
    std::vector<uint8_t> data(4096);
    // The camera advances when its data endpoint is read, and that is what queues IMU messages.
    // Without this read the endpoint 0x81 below would have nothing to deliver.
    model->read(0x82, data, Clock::now());
    ASSERT_GT(model->imuMessagesSent(), 0U);
    ASSERT_EQ(model->read(0x81, buffer, Clock::now()), 16U);
    // The motion has not changed since it was set, so the message built now must equal the one
    // that was queued.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 16), model->imuMessage());
}

// ---- On the bus ----

using ek::io::camera::CameraModel;
using ek::io::camera::USBDevice;
using ek::io::camera::USBDeviceNextGen;
using ek::test::waitUntil;
using ek::test::usb::SimulatedBus;

// A bound only a fault reaches.
constexpr std::chrono::seconds TIMEOUT(60);

// The using declarations make the listed members public in this class, so a test can install
// handlers and start transfers itself without a full camera class. The last one inherits the
// constructors.
class BusDevice : public USBDeviceNextGen {
public:
    using USBDevice::spiConfigReceive;
    using USBDevice::spiConfigSend;
    using USBDevice::usbDataHandler;
    using USBDevice::usbDataTransfersStart;
    using USBDevice::usbDataTransfersStop;
    using USBDevice::usbDebugHandler;
    using USBDevice::usbDebugTransfersStart;
    using USBDevice::usbDebugTransfersStop;
    using USBDevice::usbShutdownHandler;
    using USBDeviceNextGen::USBDeviceNextGen;
};

const USBDevice::compatibleCameraCallbackType PELGRIN_M = [](const uint16_t vendor, const uint16_t product,
                                                             const uint8_t type) -> std::optional<CameraModel> {
    // Vendor and product match the Pelgrin as well, so the type decides. Anything else yields no
    // model and is left out of the search results.
    if (vendor == 0x152A && product == 0x8419 && type == 4) {
        return CameraModel::PELGRIN_M;
    }
    return std::nullopt;
};

TEST(PelgrinMCameraModelTest, StreamsOnTheBusUntilUnplugged) {
    SimulatedBus bus;
    // The backend is installed before the search and removed after the inner block, so the device
    // is created and destroyed while the simulated bus is in place.
    ek::io::camera::usb::installBackend(&bus);
    {
        const auto id = bus.plug(PelgrinMCameraModel::spec(PelgrinMCameraModel::SX960));
        const auto found = USBDevice::findCompatibleDevices(PELGRIN_M, {});
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found[0].serialNumber, "00000077");
        EXPECT_EQ(found[0].firmwareVersion, 10);
        EXPECT_EQ(found[0].cameraModel, CameraModel::PELGRIN_M);

        BusDevice device(found[0], {}, USBDevice::LogLevel::ERROR, "pgn_m", "PelgrinM", PELGRIN_M, 10);
        EXPECT_EQ(device.spiConfigReceive(1, 0), 960U);
        EXPECT_EQ(device.spiConfigReceive(1, 1), 720U);

        // Data is parsed on the thread that calls the handler while the test thread polls the
        // progress. The parser and `committed` are shared and need this lock, whereas the two
        // counters are atomic and do without it.
        std::mutex mutex;
        Exposed<ek::io::camera::parser::SX960::Parser> parser;
        size_t committed = 0;
        std::atomic<int> imuMessages{0};
        std::atomic<int> shutdowns{0};
        parser.dataCommitCallback = [&committed](ParsedData data) { committed += data.events.size(); };
        device.usbDataHandler = [&](const std::span<const uint8_t> data) {
            std::lock_guard lock(mutex);
            parser.parseData(data, false);
        };
        device.usbDebugHandler = [&imuMessages](const std::span<const uint8_t> packet) {
            if (packet.size() == 16 && packet[0] == 1) {
                ++imuMessages;
            }
        };
        device.usbShutdownHandler = [&shutdowns] { ++shutdowns; };
        // The handlers are installed before the transfers start, and the camera is told to stream
        // last, so no early packet arrives without a receiver.
        device.usbDebugTransfersStart();
        device.usbDataTransfersStart();
        device.spiConfigSend(1, 3, 1);
        device.spiConfigSend(3, 2, 1);
        ASSERT_TRUE(waitUntil(
            [&] {
                std::lock_guard lock(mutex);
                // Pending events count as well, because the parser may not have committed a batch
                // yet when enough data has arrived.
                return committed + parser.pending().size() >= 40 && imuMessages.load() > 0;
            },
            TIMEOUT));

        bus.unplug(id);
        ASSERT_TRUE(waitUntil([&] { return shutdowns.load() == 1; }, TIMEOUT));
        // Both kinds of transfer are stopped before the block ends. The handlers refer to the
        // mutex, parser and counters, which are declared after the device and so are destroyed
        // before it.
        device.usbDebugTransfersStop();
        device.usbDataTransfersStop();
    }
    ek::io::camera::usb::installBackend(nullptr);
    EXPECT_TRUE(bus.violations().empty());
}

// ek-runtime's way in: a scenario line names the family and, through the variant bits, sensor and orientation.
TEST(PelgrinMCameraModelTest, AScenarioDescribesTheCamera) {
    const ek::test::TemporaryDirectory directory("pelgrin-m-scenario");
    const std::filesystem::path scenario = directory.path() / "bus.scenario";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before loadScenario reads it. Variant 7 sets the three bits for sensor and orientation,
    // which explains the width of 960 and the 0x5859 below.
    std::ofstream(scenario) << "device camera family=PelgrinM product=0x8419 bcdDevice=0x040A bus=2 address=9 "
                               "serial=PM000001 variant=7\n";
    SimulatedBus bus;
    bus.loadScenario(scenario);
    ek::io::camera::usb::installBackend(&bus);
    {
        const auto found = USBDevice::findCompatibleDevices(PELGRIN_M, {});
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found[0].serialNumber, "PM000001");
        BusDevice device(found[0], {}, USBDevice::LogLevel::ERROR, "pgn_m", "PelgrinM", PELGRIN_M, 10);
        EXPECT_EQ(device.spiConfigReceive(1, 0), 960U);
        EXPECT_EQ(device.spiConfigReceive(1, 2), 0x5859U);
        device.spiConfigSend(1, 24, 1);
        EXPECT_EQ(device.spiConfigReceive(1, 24), 1U);
    }
    ek::io::camera::usb::installBackend(nullptr);
    // Violations are read after the device is gone, so that its closing requests are covered too.
    EXPECT_TRUE(bus.violations().empty());
}

} // namespace pelgrin_m_camera_model_test
