#pragma once

// A simulated USB bus behind the device layer's seam: attached devices with their descriptors, device models that
// answer vendor requests and produce bulk and interrupt data, and the faults a camera driver must survive (stalls,
// short answers, failing submissions, slow or missing answers, zero-length packets, unplugging and re-plugging).
// Unit tests install a bus of their own (virtual clock: time jumps to the next timed event whenever nothing is
// ready); ek-runtime uses the one bus of the process that EK_USB_SCENARIO names (real time), so all its camera
// modules share one bus and one sync cable.
//
// Rules a test can rely on: event handling returns as soon as a completion is ready; a claim is exclusive
// (LIBUSB_ERROR_BUSY); a cancelled transfer completes with LIBUSB_TRANSFER_CANCELLED; an unplug ends every pending
// transfer of the device with LIBUSB_TRANSFER_NO_DEVICE and refuses later submissions; closing a handle with
// transfers pending, or a context with handles open, is recorded as a violation.

#include "ek-processing/io/camera/usb_backend.hpp"
#include "sync_cable.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#define EK_USB_SIMULATION_EXPORT __attribute__((visibility("default")))

namespace ek::test::usb {

namespace seam = ek::io::camera::usb;
using Clock = std::chrono::steady_clock;

struct ControlSetup {
    uint8_t requestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool in() const noexcept { return (requestType & LIBUSB_ENDPOINT_IN) != 0; }
};

// A model's answer to one control request.
struct ControlAnswer {
    libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
    // The data stage of an IN request; longer answers are cut to wLength.
    std::vector<uint8_t> data;
};

// What sits behind a simulated device: its vendor requests, registers and data generators. Called with the bus's
// lock held, on whichever thread submits or handles events.
class EK_USB_SIMULATION_EXPORT DeviceModel {
public:
    virtual ~DeviceModel() = default;
    virtual ControlAnswer control(const ControlSetup &setup, std::span<const uint8_t> outData) = 0;
    // The next bytes of an IN endpoint into `buffer`; 0 when nothing is ready at `now`.
    virtual size_t read(uint8_t endpoint, std::span<uint8_t> buffer, Clock::time_point now) = 0;
    // Below 1: the device has no such endpoint, and transfers to it are refused.
    virtual int maxPacketSize(uint8_t) const { return 512; }
};

struct DeviceSpec {
    std::string family = "generic";
    uint16_t vendorId = 0x152A;
    uint16_t productId = 0x841A;
    uint16_t bcdDevice = 0x0006;
    uint8_t busNumber = 1;
    uint8_t deviceAddress = 1;
    // No serial: the descriptor's iSerialNumber is 0.
    std::optional<std::string> serialNumber;
    // The serial's string descriptor exists but cannot be read.
    bool serialUnreadable = false;
    // libusb_open fails (permissions, another driver).
    bool openFails = false;
    int sensorVariant = 0;
    bool master = true;
    int cableGroup = 0;
    // Generator of the bulk data endpoint ("counter": bytes 0, 1, ... 255, 0, ...; "null": full buffers left as they
    // are; "none") and its rate in bytes per second (0: as fast as transfers are submitted; "null" has no rate).
    std::string generator = "counter";
    uint64_t bytesPerSecond = 0;
    // Family models: whether the camera has its optional event filters, and events made per step of device time
    // (negative: the model's own choice).
    bool eventFilters = true;
    int eventsPerStep = -1;
    // Word-stream cameras: device time runs at most this many times as fast as the wall clock (negative: the
    // model's own choice).
    double pace = -1.0;
    // Frames at most this many per second (0: the model's own choice): TARIN frames per second of device time,
    // Orlith whole frames per second of wall-clock time.
    double framesPerSecond = 0;
};

// One entry of a device's request log.
struct BusRecord {
    enum class Kind { CONTROL, LOG_LEVEL };
    Kind kind = Kind::CONTROL;
    bool in = false;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    std::vector<uint8_t> data;
    int level = 0;
};

// The test device of the framework: registers of 4 or 8 bytes under (wValue, wIndex) for 0xBF, several 4-byte writes
// for 0xC2, 0xB1 and 0xC6 accepted, anything else stalled; its data endpoint runs the spec's generator, its debug
// endpoint hands out queued packets.
class EK_USB_SIMULATION_EXPORT GenericDeviceModel : public DeviceModel {
public:
    explicit GenericDeviceModel(const DeviceSpec &spec);

    ControlAnswer control(const ControlSetup &setup, std::span<const uint8_t> outData) override;
    size_t read(uint8_t endpoint, std::span<uint8_t> buffer, Clock::time_point now) override;

    void queueDebugPacket(std::vector<uint8_t> packet) { debugPackets_.push_back(std::move(packet)); }
    void setRegister(uint16_t module, uint16_t parameter, uint64_t value) { registers_[{module, parameter}] = value; }
    uint64_t registerValue(uint16_t module, uint16_t parameter) const;
    // Bytes the data generator has produced so far.
    uint64_t produced() const noexcept { return produced_; }

private:
    std::map<std::pair<uint16_t, uint16_t>, uint64_t> registers_;
    std::deque<std::vector<uint8_t>> debugPackets_;
    std::string generator_;
    uint64_t bytesPerSecond_;
    uint64_t produced_ = 0;
    std::optional<Clock::time_point> start_;
};

using DeviceModelFactory = std::function<std::unique_ptr<DeviceModel>(const DeviceSpec &)>;

class EK_USB_SIMULATION_EXPORT SimulatedBus final : public seam::Backend {
public:
    enum class ClockMode { VIRTUAL, REAL };
    using DeviceId = int;

    explicit SimulatedBus(ClockMode mode = ClockMode::VIRTUAL);
    ~SimulatedBus() override;
    SimulatedBus(const SimulatedBus &) = delete;
    SimulatedBus &operator=(const SimulatedBus &) = delete;

    // Models of a family, for the devices attached after; "generic" is built in.
    static void registerDeviceModel(const std::string &family, DeviceModelFactory factory);

    // ---- Devices ----
    DeviceId plug(const DeviceSpec &spec);
    void unplug(DeviceId device);
    // Back on the bus, at the same address or a new one; the model keeps its state.
    void replug(DeviceId device, std::optional<uint8_t> newAddress = std::nullopt);
    // Runs `action` on the device's model under the bus's lock, then wakes event handling.
    void withModel(DeviceId device, const std::function<void(DeviceModel &)> &action);
    template <typename Model>
    void withModel(DeviceId device, const std::function<void(Model &)> &action) {
        withModel(device, [&action](DeviceModel &model) { action(dynamic_cast<Model &>(model)); });
    }

    // ---- Faults (counts are of the requests or transfers that follow) ----
    void stallRequests(DeviceId device, uint8_t bRequest, int count = 1);
    void shortenAnswers(DeviceId device, uint8_t bRequest, size_t bytes, int count = 1);
    // Control requests answered `delay` late; nullopt: never answered (the request's time-out ends it).
    void delayAnswers(DeviceId device, std::optional<std::chrono::milliseconds> delay, int count = 1);
    // Of the endpoint's next fresh submissions (resubmissions of completed transfers do not count), `skip` succeed,
    // then `count` fail with LIBUSB_ERROR_IO.
    void failSubmissions(DeviceId device, uint8_t endpoint, int skip, int count = 1);
    void zeroLengthPackets(DeviceId device, uint8_t endpoint, int count = 1);
    // Of the next transfer allocations (any device), `skip` succeed, then `count` give null.
    void failTransferAllocations(int skip, int count = 1);
    // Cancelled transfers of the endpoint still carry up to this many bytes of data.
    void dataOnCancel(DeviceId device, uint8_t endpoint, size_t bytes);
    // Sends a message through the log callback of every context that has the device open.
    void logFromDevice(DeviceId device, int level, const std::string &message);

    // ---- Observation ----
    std::vector<BusRecord> records(DeviceId device) const;
    std::vector<std::string> violations() const;
    size_t pendingTransfers(DeviceId device) const;
    // Cancellations asked for so far (of any transfer, pending or not).
    size_t cancelRequests() const;
    size_t openHandles(DeviceId device) const;
    Clock::time_point now() const;
    // Every request log line also goes to this file.
    void setRequestLogPath(const std::filesystem::path &path);

    // ---- Scenario files ----
    // Reads devices, timed faults and the request log's path; throws std::runtime_error naming the line on a fault.
    void loadScenario(const std::filesystem::path &path);

    // ---- The seam ----
    int initContext(seam::Context **context, int logLevel, seam::LogCallback callback) override;
    void exitContext(seam::Context *context) noexcept override;
    int setLogLevel(seam::Context *context, int logLevel) override;
    int getDeviceList(seam::Context *context, seam::DeviceList **list) override;
    void freeDeviceList(seam::DeviceList *list) noexcept override;
    int getMaxPacketSize(seam::Device *device, uint8_t endpoint) override;
    int open(seam::Device *device, seam::DeviceHandle **handle) override;
    void close(seam::DeviceHandle *handle) noexcept override;
    seam::Device *getDevice(seam::DeviceHandle *handle) noexcept override;
    int getConfiguration(seam::DeviceHandle *handle, int *configuration) override;
    int setConfiguration(seam::DeviceHandle *handle, int configuration) override;
    int claimInterface(seam::DeviceHandle *handle, int interfaceNumber) override;
    int releaseInterface(seam::DeviceHandle *handle, int interfaceNumber) override;
    int getStringDescriptorAscii(seam::DeviceHandle *handle, uint8_t index, unsigned char *data, int length) override;
    int clearHalt(seam::DeviceHandle *handle, uint8_t endpoint) override;
    libusb_transfer *allocTransfer() noexcept override;
    void freeTransfer(libusb_transfer *transfer) noexcept override;
    int submitTransfer(libusb_transfer *transfer) override;
    int cancelTransfer(libusb_transfer *transfer) override;
    int handleEvents(seam::Context *context, std::chrono::microseconds timeout) override;

private:
    struct Device;
    struct ContextState;
    struct Handle;
    struct DeviceRef;
    struct Pending;
    struct TimedFault;

    Device &deviceLocked(DeviceId id) const;
    void violation(std::string text);
    void record(Device &device, BusRecord entry);
    void applyDueFaultsLocked();
    void applyFaultLocked(const TimedFault &fault);
    std::optional<Clock::time_point> nextTimerLocked() const;
    bool completeLocked(Pending &pending, Clock::time_point now);

    ClockMode mode_;
    mutable std::mutex mutex_;
    size_t cancelRequests_ = 0;
    std::condition_variable wake_;
    Clock::time_point virtualNow_;
    // Models that join it are connected at plug time; it outlives them.
    SyncCable cable_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::unordered_set<ContextState *> contexts_;
    std::deque<std::unique_ptr<Pending>> pending_;
    std::unordered_map<libusb_transfer *, Pending *> pendingByTransfer_;
    // Transfers submitted before: a submission of one of them is a resubmission.
    std::unordered_set<libusb_transfer *> submittedBefore_;
    std::vector<TimedFault> timedFaults_;
    std::vector<TimedFault> triggeredFaults_;
    std::vector<std::string> violations_;
    std::filesystem::path requestLogPath_;
    int allocationsToSkip_ = 0;
    int allocationsToFail_ = 0;
};

} // namespace ek::test::usb
