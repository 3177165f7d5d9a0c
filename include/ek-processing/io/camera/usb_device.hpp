#pragma once

// The USB side of every camera device class: discovery of attached cameras, opening and verifying one, the USB
// thread that runs every completion, the rings of data and debug transfers, and vendor control requests with the
// register (SPI configuration) access built on them. All USB access goes through the seam (usb_backend.hpp).
//
// Threads: the owner's thread opens, configures and closes; the USB thread handles events and runs every completion
// and handler; any thread may issue control requests, but the synchronous ones and the ring stops refuse to run on
// the USB thread, which would wait for itself. Locks, in the order taken: usbThreadMutex, dataTransfersMutex, then the
// leaves: the control-request registry's mutex, the libusb log map's lock, loggerLock. The USB thread never takes
// usbThreadMutex. Which data each lock guards, which functions need it held and which lock comes after which, the
// attributes below say (docs/locking.md).

#include "ek-processing/exception.hpp"
#include "ek-processing/io/camera/camera_model.hpp"
#include "ek-processing/io/camera/failure_text.hpp"
#include "ek-processing/io/camera/usb_backend.hpp"
#include "ek-processing/io/camera/usb_backend_selection.hpp"

#include "ek-sdk/mutex.hpp"
#include "ek-sdk/portable.h"
#include "ek-sdk/thread_annotations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ek::io::camera {

// High byte of the device descriptor's bcdDevice; the low byte is the firmware version.
using USBDeviceType = uint8_t;

class USBDevice {
public:
    // Same numbering as libusb's levels; a device forwards a message when its own level is at least the message's.
    enum class LogLevel : uint8_t {
        ERROR = 1,
        WARNING = 2,
        INFO = 3,
        DEBUG = 4,
    };

    using loggerCallbackType = std::function<void(LogLevel, std::string_view deviceName, std::string_view message)>;
    using compatibleCameraCallbackType =
        std::function<std::optional<CameraModel>(uint16_t vendorId, uint16_t productId, USBDeviceType deviceType)>;
    using controlInCallbackType = std::function<void(libusb_transfer_status, std::span<const uint8_t>)>;
    using controlOutCallbackType = std::function<void(libusb_transfer_status)>;

    // One attached camera; also says which camera to open.
    struct DeviceDescriptor {
        std::string serialNumber;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        USBDeviceType deviceType = 0;
        CameraModel cameraModel = CameraModel::QUARL;
        uint8_t busNumber = 0;
        uint8_t deviceAddress = 0;
        uint8_t firmwareVersion = 0;
    };

    // One entry of a multiple register write, as it goes on the wire (value big-endian once sent).
    struct __attribute__((packed)) SPIConfigurationParameters {
        uint8_t moduleAddress;
        uint8_t parameterAddress;
        uint32_t value;
    };
    static_assert(sizeof(SPIConfigurationParameters) == 6);

    // Largest data stage of a control request.
    static constexpr size_t CONTROL_DATA_MAX = 4096;
    // Synchronous control requests give up after this long (a configuration save to flash takes seconds); a request
    // that hangs would otherwise hold its caller, often the configuration server with tree locks, for ever.
    static constexpr std::chrono::milliseconds SYNCHRONOUS_CONTROL_TIMEOUT{10000};
    // The destructor cancels asynchronous control requests that have not completed by then.
    static constexpr std::chrono::milliseconds CONTROL_DRAIN_TIMEOUT{1000};

    static constexpr uint8_t DEBUG_END_POINT = 0x81;
    static constexpr uint32_t DEBUG_TRANSFERS_NUMBER = 8;
    static constexpr uint32_t DEBUG_TRANSFERS_SIZE = 64;

    static constexpr uint8_t REQUEST_REGISTER = 0xBF;
    static constexpr uint8_t REQUEST_REGISTER_MULTIPLE = 0xC2;
    static constexpr uint8_t REQUEST_LOG_LEVEL = 0xB1;
    static constexpr uint8_t REQUEST_CLEANUP = 0xC6;

    static constexpr std::string_view FIRMWARE_DOCUMENTATION_URL = "README.md#camera-firmware";

private:
    struct TransferDeleter {
        usb::Backend *backend = nullptr;
        void operator()(libusb_transfer *transfer) const noexcept { backend->freeTransfer(transfer); }
    };

public:
    using TransferPtr = std::unique_ptr<libusb_transfer, TransferDeleter>;

    // ---- Discovery ----

    // The check of a family that one vendor, product and device type name.
    static compatibleCameraCallbackType exactCamera(const uint16_t vendor, const uint16_t product,
                                                    const USBDeviceType type, const CameraModel model) {
        return [vendor, product, type, model](const uint16_t vendorId, const uint16_t productId,
                                              const USBDeviceType deviceType) -> std::optional<CameraModel> {
            if (vendorId == vendor && productId == product && deviceType == type) {
                return model;
            }
            return std::nullopt;
        };
    }

    static std::vector<DeviceDescriptor> findCompatibleDevices(const compatibleCameraCallbackType &compatible,
                                                               loggerCallbackType logger) {
        if (!compatible) {
            throw exceptions::RuntimeError("Compatible camera callback must be defined.");
        }
        usb::Backend &backend = usb::activeBackend();
        const ContextPtr context = createContext(backend, 2, [logger](LogLevel level, std::string_view message) {
            if (logger) {
                logger(level, "usb_discovery", message);
            }
        });

        const DeviceListPtr list = listDevices(backend, context.get());
        std::vector<DeviceDescriptor> found;
        for (const usb::DeviceInfo &info : list->devices()) {
            if (!info.descriptorRead) {
                continue;
            }
            const auto deviceType = static_cast<USBDeviceType>(info.bcdDevice >> 8);
            const std::optional<CameraModel> model = compatible(info.vendorId, info.productId, deviceType);
            if (!model) {
                continue;
            }
            DeviceDescriptor descriptor{
                {},     info.vendorId,  info.productId,     deviceType,
                *model, info.busNumber, info.deviceAddress, static_cast<uint8_t>(info.bcdDevice & 0xFF)};
            usb::DeviceHandle *handle = nullptr;
            if (backend.open(info.device, &handle) == LIBUSB_SUCCESS) {
                descriptor.serialNumber =
                    serialNumberOf(backend, handle, info.iSerialNumber, info.busNumber, info.deviceAddress)
                        .value_or(std::string());
                backend.close(handle);
            }
            found.push_back(std::move(descriptor));
        }
        return found;
    }

    // The same list; with a serial number, only the cameras whose serial number equals it (same length, same bytes).
    static std::vector<DeviceDescriptor> findCompatibleDevices(const compatibleCameraCallbackType &compatible,
                                                               const std::string_view serialNumber,
                                                               loggerCallbackType logger) {
        std::vector<DeviceDescriptor> found = findCompatibleDevices(compatible, std::move(logger));
        if (!serialNumber.empty()) {
            std::erase_if(found, [serialNumber](const DeviceDescriptor &d) { return d.serialNumber != serialNumber; });
        }
        return found;
    }

    // ---- Opening and closing ----

    USBDevice(const DeviceDescriptor &descriptor, loggerCallbackType logger, const LogLevel level,
              const std::string_view shortName, const std::string_view familyName,
              const compatibleCameraCallbackType &compatible, const int32_t requiredFirmwareVersion)
        : logLevel(level), loggerCallback(std::move(logger)), backend_(&usb::activeBackend()),
          context(nullptr, ContextDeleter{backend_}), handle(nullptr, HandleDeleter{backend_}),
          serialNumber(descriptor.serialNumber), vendorId(descriptor.vendorId), productId(descriptor.productId),
          deviceType(descriptor.deviceType), cameraModel(descriptor.cameraModel), busNumber(descriptor.busNumber),
          deviceAddress(descriptor.deviceAddress), firmwareVersion(descriptor.firmwareVersion) {
        if (!compatible) {
            throw exceptions::RuntimeError("Compatible camera callback must be defined.");
        }
        const std::optional<CameraModel> model =
            compatible(descriptor.vendorId, descriptor.productId, descriptor.deviceType);
        if (!model) {
            throw exceptions::InvalidArgument<uint16_t>(
                "Invalid VID/PID/Device Type in opening descriptor (PID reported here).", descriptor.productId);
        }
        if (*model != descriptor.cameraModel) {
            throw exceptions::InvalidArgument<CameraModel>("Invalid camera model in opening descriptor.",
                                                           descriptor.cameraModel);
        }

        const std::string provisional =
            descriptor.serialNumber.empty() ? temporarySerial(busNumber, deviceAddress) : descriptor.serialNumber;
        setNames(shortName, familyName, provisional);

        context = createContext(*backend_, libusbLevel(level),
                                [this](LogLevel messageLevel, std::string_view text) { log(messageLevel, text); });

        openMatchingDevice(descriptor, shortName, familyName);

        if (!descriptor.serialNumber.empty() && descriptor.serialNumber != serialNumber) {
            throw exceptions::RuntimeError(fmt::format("Failed to verify serial number (expected: '{}', found: '{}').",
                                                       descriptor.serialNumber, serialNumber));
        }
        if (requiredFirmwareVersion >= 0 && static_cast<uint8_t>(requiredFirmwareVersion & 0xFF) != firmwareVersion) {
            throw exceptions::RuntimeError(
                fmt::format("Device firmware version incorrect. You have version {}; but version {} is required. "
                            "Please update by following the Purlex documentation at '{}'.",
                            firmwareVersion, requiredFirmwareVersion, FIRMWARE_DOCUMENTATION_URL));
        }

        int configuration = 0;
        if (const int result = backend_->getConfiguration(handle.get(), &configuration); result < 0) {
            throw exceptions::RuntimeError(errorPrint("Failed to get active USB configuration.", result));
        }
        if (configuration != 1) {
            if (const int result = backend_->setConfiguration(handle.get(), 1); result < 0) {
                throw exceptions::RuntimeError(errorPrint("Failed to set active USB configuration to 1.", result));
            }
        }
        if (const int result = backend_->claimInterface(handle.get(), 0); result < 0) {
            throw exceptions::RuntimeError(errorPrint("Failed to claim USB interface 0. This usually happens because "
                                                      "the device is already in use by another running program.",
                                                      result));
        }
        interfaceClaimed_ = true;

        usbThreadStart();
        // From here on a failure must not leave the thread running: the members' destructors cannot stop it.
        try {
            try {
                usbControlTransferOut(REQUEST_LOG_LEVEL, static_cast<uint16_t>(logLevel.load()), 0, {});
            } catch (const exceptions::RuntimeError &) {
                // The device keeps its own log level.
            }
            cleanupBuffers();
        } catch (...) {
            closeQuietly();
            throw;
        }
    }

    // Never throws: rings the owner left running are stopped (and reported), control requests still in flight are
    // waited for and cancelled when late, then the thread stops and the device closes.
    ~USBDevice() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closeQuietly();
    }

    USBDevice(const USBDevice &) = delete;
    USBDevice &operator=(const USBDevice &) = delete;

    std::string getDeviceName() const {
        ReadLock lock(loggerLock);
        return deviceName;
    }

    // The opened camera as discovery describes it; the serial number is the one read from the camera.
    [[nodiscard]] DeviceDescriptor getDeviceDescriptor() const {
        return {serialNumber, vendorId, productId, deviceType, cameraModel, busNumber, deviceAddress, firmwareVersion};
    }

    // Whether a message of this level would be passed on.
    bool logs(const LogLevel level) const noexcept {
        return static_cast<uint8_t>(logLevel.load(std::memory_order_relaxed)) >= static_cast<uint8_t>(level);
    }

    void log(const LogLevel level, const std::string_view message) const {
        if (!logs(level)) {
            return;
        }
        ReadLock lock(loggerLock);
        if (loggerCallback) {
            loggerCallback(level, deviceName, message);
        }
    }

    // The device's level, libusb's (never above info: its debug output floods the log) and the camera's own.
    void setLogLevel(const LogLevel level) {
        logLevel.store(level);
        backend_->setLogLevel(context.get(), libusbLevel(level));
        try {
            usbControlTransferOut(REQUEST_LOG_LEVEL, static_cast<uint16_t>(static_cast<uint8_t>(level) & 7), 0, {});
        } catch (const exceptions::RuntimeError &) {
            // The camera keeps its level; the host-side filter above already applies.
        }
    }

    static std::string errorPrint(const std::string_view text, const int code) {
        return fmt::format("{} Error code: {}.", text, usb::Backend::errorName(code));
    }

    // ---- Transfer rings ----

    std::vector<TransferPtr> usbAllocateTransfers(const uint32_t count, const uint32_t size, const uint8_t endpoint,
                                                  const libusb_transfer_type type,
                                                  const libusb_transfer_cb_fn callback) {
        std::vector<TransferPtr> transfers;
        transfers.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            TransferPtr transfer(backend_->allocTransfer(), TransferDeleter{backend_});
            if (!transfer) {
                log(LogLevel::ERROR, fmt::format("Unable to allocate libusb transfer ({} of {}).", i, count));
                break;
            }
            auto *buffer = static_cast<unsigned char *>(std::malloc(size == 0 ? 1 : size));
            if (buffer == nullptr) {
                log(LogLevel::ERROR,
                    fmt::format("Unable to allocate buffer for libusb transfer ({} of {}).", i, count));
                break;
            }
            transfer->dev_handle = usb::toLibusb(handle.get());
            transfer->endpoint = endpoint;
            transfer->type = static_cast<unsigned char>(type);
            transfer->timeout = 0;
            transfer->buffer = buffer;
            transfer->length = static_cast<int>(size);
            transfer->callback = callback;
            transfer->user_data = this;
            transfer->flags = LIBUSB_TRANSFER_FREE_BUFFER;
            if (const int result = backend_->submitTransfer(transfer.get()); result < 0) {
                log(LogLevel::ERROR,
                    errorPrint(fmt::format("Unable to submit libusb transfer ({} of {}).", i, count), result));
                break;
            }
            transfers.push_back(std::move(transfer));
        }
        if (transfers.empty()) {
            log(LogLevel::ERROR, "Unable to allocate any libusb transfers. Transfers stopped.");
            throw exceptions::RuntimeError("Unable to allocate any libusb transfers.");
        }
        return transfers;
    }

    void usbDataTransfersStart() {
        MutexLock threadLock(usbThreadMutex);
        MutexLock dataLock(dataTransfersMutex);
        if (!usbThreadRun.load()) {
            throw exceptions::RuntimeError("USB thread must be running first.");
        }
        if (dataTransfersRun.load()) {
            throw exceptions::RuntimeError("Data transfers already running.");
        }
        usbAllocateDataTransfersNLCK();
    }

    void usbDataTransfersStop() {
        refuseOnUsbThread();
        MutexLock threadLock(usbThreadMutex);
        MutexLock dataLock(dataTransfersMutex);
        usbCancelAndDeallocateDataTransfersNLCK(dataLock);
    }

    void usbDebugTransfersStart() {
        MutexLock lock(usbThreadMutex);
        if (!usbThreadRun.load()) {
            throw exceptions::RuntimeError("USB thread must be running first.");
        }
        // Replacing a ring whose transfers are still submitted would free them under libusb.
        if (activeDebugTransfers.load() != 0) {
            throw exceptions::RuntimeError("Debug transfers already running.");
        }
        std::vector<TransferPtr> transfers =
            usbAllocateTransfers(DEBUG_TRANSFERS_NUMBER, DEBUG_TRANSFERS_SIZE, DEBUG_END_POINT,
                                 LIBUSB_TRANSFER_TYPE_INTERRUPT, &USBDevice::usbDebugTransferCallback);
        activeDebugTransfers.store(static_cast<uint32_t>(transfers.size()));
        debugTransfers = std::move(transfers);
    }

    void usbDebugTransfersStop() {
        refuseOnUsbThread();
        MutexLock lock(usbThreadMutex);
        while (activeDebugTransfers.load() != 0) {
            cancelAll(debugTransfers);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        debugTransfers.clear();
    }

    // Whether `stopTransferRings` reports a ring that failed to stop, as "Stopping the {ring} transfers failed:
    // {text}".
    enum class StopFailures : uint8_t {
        IGNORE,
        LOG,
    };

    // Stops the rings named, each whatever became of the other, then waits for every asynchronous control request
    // (a device class's callbacks use its members). For destructors and failed start-ups: never throws. A ring left
    // running is cancelled when the device closes.
    void stopTransferRings(const bool debug, const bool data,
                           const StopFailures failures = StopFailures::IGNORE) noexcept {
        if (debug) {
            stopRing("debug", &USBDevice::usbDebugTransfersStop, failures);
        }
        if (data) {
            stopRing("data", &USBDevice::usbDataTransfersStop, failures);
        }
        try {
            waitForControlTransfers();
        } catch (...) {
            // Closing the device cancels whatever is left.
        }
    }

    // For a device class's destructor, once its camera's streams are off: stops the rings (the debug ring where named),
    // waits for every control request, then lets go of the handlers into the device class. Never throws.
    void stopStreaming(const bool debug, const StopFailures failures = StopFailures::IGNORE) noexcept {
        stopTransferRings(debug, true, failures);
        usbDataHandler = nullptr;
        usbShutdownHandler = nullptr;
        usbDebugHandler = nullptr;
    }

    // For a device class's data handler: the bytes of a data transfer go to the family's parser while the device runs
    // (`running`) and its data ring is on. A parser that fails stops the device, whose data cannot be trusted after
    // that; nothing reaches libusb.
    template <typename Parser>
    void parseTransfer(Parser &parser, const std::span<const uint8_t> data, std::atomic<bool> &running) {
        if (!running.load() || !dataTransfersRun.load()) {
            return;
        }
        try {
            parser.parseData(data, false);
        } catch (const std::exception &exception) {
            running.store(false);
            log(LogLevel::ERROR,
                fmt::format("Parsing the camera's data failed, the camera stops: {}", failureText(exception)));
        } catch (...) {
            running.store(false);
            log(LogLevel::ERROR, "Parsing the camera's data failed with an unknown exception, the camera stops.");
        }
    }

    void setTransfersNumber(const uint32_t number) {
        refuseOnUsbThread();
        MutexLock threadLock(usbThreadMutex);
        MutexLock dataLock(dataTransfersMutex);
        reshapeNLCK(usbTransfersNumber, number, dataLock);
    }

    void setTransfersSize(const uint32_t size) {
        refuseOnUsbThread();
        MutexLock threadLock(usbThreadMutex);
        MutexLock dataLock(dataTransfersMutex);
        reshapeNLCK(usbTransfersSize, size, dataLock);
    }

    void usbAllocateDataTransfersNLCK() EK_REQUIRES(usbThreadMutex, dataTransfersMutex) {
        configureRawIo();
        std::vector<TransferPtr> transfers =
            usbAllocateTransfers(usbTransfersNumber, usbTransfersSize, dataEndPoint, LIBUSB_TRANSFER_TYPE_BULK,
                                 &USBDevice::usbDataTransferCallback);
        dataTransfers = std::move(transfers);
        activeDataTransfers = static_cast<uint32_t>(dataTransfers.size());
        dataTransfersRun.store(true);
    }

    // `dataLock` holds dataTransfersMutex; it is given up while the completions account for the ending transfers.
    void usbCancelAndDeallocateDataTransfersNLCK(MutexLock &dataLock) EK_REQUIRES(usbThreadMutex, dataTransfersMutex) {
        dataTransfersRun.store(false);
        cancelAndFreeDataRingNLCK(dataLock);
    }

    // Cancels every data transfer, waits until none is active and frees them, leaving `dataTransfersRun` as it is:
    // what the ring still completes meanwhile reaches the data handler only while the flag stays set. Each pass
    // cancels the whole ring again (a transfer resubmitted meanwhile) and waits at most 10 ms for the last
    // completion, with `dataLock` given up.
    void cancelAndFreeDataRingNLCK(MutexLock &dataLock) EK_REQUIRES(usbThreadMutex, dataTransfersMutex) {
        while (activeDataTransfers != 0) {
            cancelAll(dataTransfers);
            dataLock.waitFor(dataRingIdle_, std::chrono::milliseconds(10),
                             [this]() EK_REQUIRES(dataTransfersMutex) { return activeDataTransfers == 0; });
        }
        dataTransfers.clear();
    }

    static void LIBUSB_CALL usbDataTransferCallback(libusb_transfer *transfer) {
        transferCompleted(transfer, Ring::DATA);
    }

    static void LIBUSB_CALL usbDebugTransferCallback(libusb_transfer *transfer) {
        transferCompleted(transfer, Ring::DEBUG);
    }

    // ---- Control requests ----

    void usbControlTransferOutAsync(const uint8_t bRequest, const uint16_t wValue, const uint16_t wIndex,
                                    const std::span<const uint8_t> data, controlOutCallbackType callback) const {
        submitControlOut(bRequest, wValue, wIndex, data, std::move(callback), std::chrono::milliseconds{0});
    }

    void usbControlTransferInAsync(const uint8_t bRequest, const uint16_t wValue, const uint16_t wIndex,
                                   const size_t size, controlInCallbackType callback) const {
        submitControlIn(bRequest, wValue, wIndex, size, std::move(callback), std::chrono::milliseconds{0});
    }

    void usbControlTransferOut(const uint8_t bRequest, const uint16_t wValue, const uint16_t wIndex,
                               const std::span<const uint8_t> data) const {
        const auto state = std::make_shared<SyncState>();
        refuseSynchronous();
        submitControlOut(
            bRequest, wValue, wIndex, data, [state](libusb_transfer_status status) { state->finish(status, {}, {}); },
            SYNCHRONOUS_CONTROL_TIMEOUT);
        const SyncResult result = state->wait();
        if (result.status != LIBUSB_TRANSFER_COMPLETED) {
            throw exceptions::RuntimeError(errorPrint("Failed USB control transfer OUT", result.status));
        }
    }

    // Fills `data` only when exactly its size arrived (a short answer leaves it as it was); returns the number of
    // bytes the device sent, so callers can tell a short answer from zeros.
    size_t usbControlTransferIn(const uint8_t bRequest, const uint16_t wValue, const uint16_t wIndex,
                                const std::span<uint8_t> data) const {
        const auto state = std::make_shared<SyncState>();
        refuseSynchronous();
        submitControlIn(
            bRequest, wValue, wIndex, data.size(),
            [state, data](libusb_transfer_status status, std::span<const uint8_t> received) {
                state->finish(status, received, data);
            },
            SYNCHRONOUS_CONTROL_TIMEOUT);
        const SyncResult result = state->wait();
        if (result.status != LIBUSB_TRANSFER_COMPLETED) {
            throw exceptions::RuntimeError(errorPrint("Failed USB control transfer IN", result.status));
        }
        return result.received;
    }

    void spiConfigSend(const uint8_t moduleAddress, const uint16_t parameterAddress, const uint32_t value) const {
        registerWrite(moduleAddress, parameterAddress, value);
    }

    uint32_t spiConfigReceive(const uint8_t moduleAddress, const uint16_t parameterAddress) const {
        return registerRead<uint32_t>(moduleAddress, parameterAddress);
    }

    // A short answer completes with LIBUSB_TRANSFER_ERROR and value 0 (and an error line): the callback must not take
    // it for the register's value.
    void spiConfigReceiveAsync(const uint8_t moduleAddress, const uint16_t parameterAddress,
                               std::function<void(libusb_transfer_status, uint32_t)> callback) const {
        usbControlTransferInAsync(
            REQUEST_REGISTER, moduleAddress, parameterAddress, 4,
            [this, moduleAddress, parameterAddress, callback = std::move(callback)](libusb_transfer_status status,
                                                                                    std::span<const uint8_t> received) {
                if (!callback) {
                    return;
                }
                uint32_t value = 0;
                if (status == LIBUSB_TRANSFER_COMPLETED && received.size() != 4) {
                    log(LogLevel::ERROR, shortRegisterAnswer(moduleAddress, parameterAddress, received.size(), 4));
                    status = LIBUSB_TRANSFER_ERROR;
                } else if (status == LIBUSB_TRANSFER_COMPLETED) {
                    value = fromBigEndian<uint32_t>(received);
                }
                log(LogLevel::DEBUG,
                    fmt::format("Received Async SPI config from module {} with param {}: {} (status {})", moduleAddress,
                                parameterAddress, value, static_cast<int>(status)));
                callback(status, value);
            });
    }

    void spiConfigSendAsync(const uint8_t moduleAddress, const uint16_t parameterAddress, const uint32_t value,
                            controlOutCallbackType callback) const {
        log(LogLevel::DEBUG, fmt::format("Sending Async SPI config to module {} with param {}: {}", moduleAddress,
                                         parameterAddress, value));
        const auto bytes = toBigEndian(value);
        usbControlTransferOutAsync(REQUEST_REGISTER, moduleAddress, parameterAddress, bytes, std::move(callback));
    }

    // The entries' values are left in their wire form (big-endian).
    void spiConfigSendMultiple(const std::span<SPIConfigurationParameters> entries) const {
        if (entries.empty()) {
            return;
        }
        for (SPIConfigurationParameters &entry : entries) {
            const uint32_t value = entry.value;
            entry.value = toWire(value);
        }
        log(LogLevel::DEBUG, fmt::format("Sending SPI Multiple config with length: {}", entries.size()));
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(entries.data()), entries.size_bytes());
        usbControlTransferOut(REQUEST_REGISTER_MULTIPLE, static_cast<uint16_t>(entries.size()), 0, bytes);
    }

    static void LIBUSB_CALL usbControlOutCallback(libusb_transfer *transfer) { controlCompleted(transfer); }

    static void LIBUSB_CALL usbControlInCallback(libusb_transfer *transfer) { controlCompleted(transfer); }

    // ---- Log map ----

    static void LIBUSB_CALL libusbLogCallback(usb::Context *libusbContext, const int level, const char *message) {
        try {
            ReadLock lock(LIBUSB_LOG_MAP_LOCK);
            const auto entry = LIBUSB_LOG_MAP.find(libusbContext);
            if (entry == LIBUSB_LOG_MAP.end() || message == nullptr) {
                return;
            }
            std::string_view text(message);
            // libusb ends its lines itself; the log makes lines of its own.
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                text.remove_suffix(1);
            }
            entry->second(static_cast<LogLevel>(std::clamp(level, 1, 4)), text);
        } catch (...) {
            // Nothing may leave a libusb callback; the message is lost.
        }
    }

protected:
    // Asks the camera to drop buffered data; a camera that refuses has its data endpoint's halt cleared instead.
    void cleanupBuffers() const {
        try {
            usbControlTransferOut(REQUEST_CLEANUP, 0, 0, {});
        } catch (const exceptions::RuntimeError &) {
            backend_->clearHalt(handle.get(), dataEndPoint);
        }
    }

    // Until every asynchronous control request of this device has completed; those still out after
    // CONTROL_DRAIN_TIMEOUT are cancelled. Device classes call it before they let go of what their callbacks use.
    void waitForControlTransfers() {
        MutexLock lock(controlMutex_);
        const auto idle = [this]() EK_REQUIRES(controlMutex_) { return pendingControl_.empty(); };
        if (lock.waitFor(controlIdle_, CONTROL_DRAIN_TIMEOUT, idle)) {
            return;
        }
        for (libusb_transfer *transfer : pendingControl_) {
            backend_->cancelTransfer(transfer);
        }
        // A cancelled transfer always completes, so this wait ends once the USB thread has handled them.
        lock.wait(controlIdle_, idle);
    }

    void usbThreadStart() {
        MutexLock lock(usbThreadMutex);
        if (usbThreadRun.load()) {
            throw exceptions::RuntimeError("USB thread already running.");
        }
        usbThread = std::thread(&USBDevice::usbThreadFunc, this);
        while (!usbThreadRun.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    void usbThreadStop() {
        MutexLock lock(usbThreadMutex);
        if (dataTransfersRun.load()) {
            throw exceptions::RuntimeError("Data transfers must be stopped first.");
        }
        if (!usbThreadRun.load()) {
            throw exceptions::RuntimeError("USB thread already stopped.");
        }
        usbThreadRun.store(false);
        usbThread.join();
    }

    void usbThreadFunc() {
        log(LogLevel::DEBUG, "USB thread starting ...");
        portable_thread_set_name(deviceIdentifier.c_str());
        // Not every account may raise priorities; the thread runs all the same.
        portable_thread_set_priority_highest();
        usbThreadRun.store(true);
        log(LogLevel::DEBUG, "USB thread running.");
        while (usbThreadRun.load()) {
            if (const int result = backend_->handleEvents(context.get(), std::chrono::milliseconds(10)); result < 0) {
                log(LogLevel::WARNING, errorPrint("USB event handling failed.", result));
            }
        }
        log(LogLevel::DEBUG, "USB thread shut down.");
    }

private:
    struct ContextDeleter {
        usb::Backend *backend = nullptr;
        void operator()(usb::Context *context) const noexcept { libusbContextDeleter(*backend, context); }
    };
    struct HandleDeleter {
        usb::Backend *backend = nullptr;
        void operator()(usb::DeviceHandle *handle) const noexcept { backend->close(handle); }
    };
    struct DeviceListDeleter {
        usb::Backend *backend = nullptr;
        void operator()(usb::DeviceList *list) const noexcept { backend->freeDeviceList(list); }
    };
    using ContextPtr = std::unique_ptr<usb::Context, ContextDeleter>;
    using DeviceListPtr = std::unique_ptr<usb::DeviceList, DeviceListDeleter>;

    // One asynchronous control request: setup packet and data stage, the caller's completion; released by the
    // completion function.
    struct ControlRequest {
        std::array<uint8_t, LIBUSB_CONTROL_SETUP_SIZE + CONTROL_DATA_MAX> buffer{};
        size_t dataLength = 0;
        controlInCallbackType inCallback;
        controlOutCallbackType outCallback;
        const USBDevice *device = nullptr;
    };

    // What a synchronous request ended with.
    struct SyncResult {
        libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
        size_t received = 0;
    };

    // A synchronous request's rendezvous with its completion; shared, so a late completion never touches a frame
    // that is gone.
    struct SyncState {
        ek::Mutex mutex;
        std::condition_variable done;
        bool finished EK_GUARDED_BY(mutex) = false;
        SyncResult result EK_GUARDED_BY(mutex);

        void finish(const libusb_transfer_status status, const std::span<const uint8_t> bytes,
                    const std::span<uint8_t> destination) {
            MutexLock lock(mutex);
            result = {status, bytes.size()};
            if (status == LIBUSB_TRANSFER_COMPLETED && bytes.size() == destination.size() && !bytes.empty()) {
                std::memcpy(destination.data(), bytes.data(), bytes.size());
            }
            finished = true;
            done.notify_all();
        }

        SyncResult wait() {
            MutexLock lock(mutex);
            // Bounded by the transfer's own time-out, which the USB thread enforces.
            lock.wait(done, [this]() EK_REQUIRES(mutex) { return finished; });
            return result;
        }
    };

    static uint8_t libusbLevel(const LogLevel level) noexcept {
        const auto value = static_cast<uint8_t>(level);
        return value == 4 ? uint8_t{3} : value;
    }

    static std::string temporarySerial(const uint8_t bus, const uint8_t address) {
        return fmt::format("TMP{:05}", (static_cast<unsigned>(bus) << 8) | address);
    }

    // Serial numbers end up in tree attributes and log lines: no control characters.
    static std::string printableSerial(std::string_view text) {
        std::string serial(text);
        for (char &c : serial) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) {
                c = '?';
            }
        }
        return serial;
    }

    // The serial by the layer's rule: the string descriptor (at most 8 characters) when the device names one, else
    // "TMP" with bus and address; empty when the descriptor cannot be read.
    static std::optional<std::string> serialNumberOf(usb::Backend &backend, usb::DeviceHandle *deviceHandle,
                                                     const uint8_t index, const uint8_t bus, const uint8_t address) {
        if (index == 0) {
            return temporarySerial(bus, address);
        }
        return fetchSerialNumber(backend, deviceHandle, index);
    }

public:
    static std::optional<std::string> fetchSerialNumber(usb::Backend &backend, usb::DeviceHandle *deviceHandle,
                                                        const uint8_t index) {
        std::array<unsigned char, 9> buffer{};
        const int result =
            backend.getStringDescriptorAscii(deviceHandle, index, buffer.data(), static_cast<int>(buffer.size()));
        if (result < 0) {
            return std::nullopt;
        }
        const size_t length = std::min<size_t>(static_cast<size_t>(result), 8);
        return printableSerial(std::string_view(reinterpret_cast<const char *>(buffer.data()), length));
    }

    static void libusbContextDeleter(usb::Backend &backend, usb::Context *libusbContext) noexcept {
        backend.exitContext(libusbContext);
        try {
            WriteLock lock(LIBUSB_LOG_MAP_LOCK);
            LIBUSB_LOG_MAP.erase(libusbContext);
        } catch (...) {
            // Only a failing lock gets here; the entry of a context that is gone is never looked up again.
        }
    }

private:
    static ContextPtr createContext(usb::Backend &backend, const int level,
                                    std::function<void(LogLevel, std::string_view)> sink) {
        usb::Context *created = nullptr;
        if (const int result = backend.initContext(&created, level, &USBDevice::libusbLogCallback);
            result != LIBUSB_SUCCESS) {
            throw exceptions::RuntimeError(errorPrint("Failed to initialize libusb context.", result));
        }
        ContextPtr context(created, ContextDeleter{&backend});
        WriteLock lock(LIBUSB_LOG_MAP_LOCK);
        LIBUSB_LOG_MAP.insert_or_assign(created, std::move(sink));
        return context;
    }

    static DeviceListPtr listDevices(usb::Backend &backend, usb::Context *libusbContext) {
        usb::DeviceList *list = nullptr;
        if (const int count = backend.getDeviceList(libusbContext, &list); count < 0) {
            throw exceptions::RuntimeError(errorPrint("Failed to list USB devices.", count));
        }
        return DeviceListPtr(list, DeviceListDeleter{&backend});
    }

    void setNames(const std::string_view shortName, const std::string_view familyName, const std::string &serial) {
        deviceIdentifier = fmt::format("{}-{}", shortName, serial);
        WriteLock lock(loggerLock);
        deviceName = fmt::format("{}_{}", familyName, serial);
    }

    void openMatchingDevice(const DeviceDescriptor &descriptor, const std::string_view shortName,
                            const std::string_view familyName) {
        const DeviceListPtr list = listDevices(*backend_, context.get());
        for (const usb::DeviceInfo &info : list->devices()) {
            if (!info.descriptorRead || info.vendorId != vendorId || info.productId != productId ||
                static_cast<USBDeviceType>(info.bcdDevice >> 8) != deviceType || info.busNumber != busNumber ||
                info.deviceAddress != deviceAddress) {
                continue;
            }
            firmwareVersion = static_cast<uint8_t>(info.bcdDevice & 0xFF);
            usb::DeviceHandle *opened = nullptr;
            if (const int result = backend_->open(info.device, &opened); result != LIBUSB_SUCCESS) {
                throw exceptions::RuntimeError(
                    errorPrint("Failed to open USB device. This usually happens due to permissions or driver issues, "
                               "or because the device is already in use by another running program.",
                               result));
            }
            handle.reset(opened);
            const std::optional<std::string> serial =
                serialNumberOf(*backend_, opened, info.iSerialNumber, busNumber, deviceAddress);
            if (!serial) {
                throw exceptions::RuntimeError("Failed to get a valid USB serial number.");
            }
            serialNumber = *serial;
            setNames(shortName, familyName, serialNumber);
            return;
        }
        throw exceptions::RuntimeError(
            fmt::format("Could not find a device with VID={}, PID={} and USB Bus Address={}:{}.", descriptor.vendorId,
                        descriptor.productId, descriptor.busNumber, descriptor.deviceAddress));
    }

    // Everything the destructor does after its grace period; also the end of a constructor that fails once the
    // thread runs. Never throws.
    void closeQuietly() noexcept {
        try {
            if (dataTransfersRun.load() || activeDataTransfersLocked() != 0) {
                log(LogLevel::ERROR, "Data transfers still running at close, stopping them.");
                usbDataTransfersStop();
            }
            if (activeDebugTransfers.load() != 0) {
                log(LogLevel::ERROR, "Debug transfers still running at close, stopping them.");
                usbDebugTransfersStop();
            }
            waitForControlTransfers();
            if (usbThreadRun.load()) {
                usbThreadStop();
            }
        } catch (const std::exception &exception) {
            log(LogLevel::ERROR, fmt::format("Closing the USB device failed: {}", failureText(exception)));
        } catch (...) {
            log(LogLevel::ERROR, "Closing the USB device failed with an unknown exception.");
        }
        if (usbThread.joinable()) {
            // Only a failure above leaves it running; the members it uses go next.
            usbThreadRun.store(false);
            usbThread.join();
        }
        MutexLock threadLock(usbThreadMutex);
        MutexLock dataLock(dataTransfersMutex);
        dataTransfers.clear();
        debugTransfers.clear();
        if (interfaceClaimed_) {
            backend_->releaseInterface(handle.get(), 0);
            interfaceClaimed_ = false;
        }
    }

    uint32_t activeDataTransfersLocked() {
        MutexLock lock(dataTransfersMutex);
        return activeDataTransfers;
    }

    // Both directions: the caller's completion (IN with the bytes received, at most the data stage asked for), then
    // the request goes before the device learns that it is done, since a closing device may go right after.
    static void controlCompleted(libusb_transfer *transfer) {
        std::unique_ptr<ControlRequest> request(static_cast<ControlRequest *>(transfer->user_data));
        const USBDevice *device = request->device;
        try {
            if (request->inCallback) {
                const size_t received = static_cast<size_t>(std::max(transfer->actual_length, 0));
                request->inCallback(transfer->status,
                                    std::span<const uint8_t>(libusb_control_transfer_get_data(transfer),
                                                             std::min(received, request->dataLength)));
            } else if (request->outCallback) {
                request->outCallback(transfer->status);
            }
        } catch (const std::exception &exception) {
            device->log(LogLevel::ERROR, fmt::format("Control request completion failed: {}", failureText(exception)));
        } catch (...) {
            device->log(LogLevel::ERROR, "Control request completion failed with an unknown exception.");
        }
        request.reset();
        device->controlFinished(transfer);
    }

    void controlFinished(libusb_transfer *transfer) const noexcept {
        backend_->freeTransfer(transfer);
        MutexLock lock(controlMutex_);
        pendingControl_.erase(transfer);
        if (pendingControl_.empty()) {
            controlIdle_.notify_all();
        }
    }

    bool onUsbThread() const noexcept { return std::this_thread::get_id() == usbThread.get_id(); }

    void stopRing(const std::string_view ring, void (USBDevice::*stop)(), const StopFailures failures) noexcept {
        std::string failure;
        try {
            (this->*stop)();
            return;
        } catch (const std::exception &exception) {
            failure = failureText(exception);
        } catch (...) {
        }
        if (failures == StopFailures::IGNORE) {
            return;
        }
        try {
            log(LogLevel::ERROR, failure.empty() ? fmt::format("Stopping the {} transfers failed.", ring)
                                                 : fmt::format("Stopping the {} transfers failed: {}", ring, failure));
        } catch (...) {
            // Nothing more to tell it with.
        }
    }

    void refuseOnUsbThread() const {
        if (onUsbThread()) {
            throw exceptions::RuntimeError("USB transfers cannot be stopped or reshaped on the USB thread.");
        }
    }

    void refuseSynchronous() const {
        if (onUsbThread()) {
            throw exceptions::RuntimeError("Synchronous USB control transfers cannot run on the USB thread.");
        }
        if (!usbThreadRun.load()) {
            throw exceptions::RuntimeError("USB thread must be running first.");
        }
    }

    void submitControlOut(const uint8_t bRequest, const uint16_t wValue, const uint16_t wIndex,
                          const std::span<const uint8_t> data, controlOutCallbackType callback,
                          const std::chrono::milliseconds timeout) const {
        if (data.size() > CONTROL_DATA_MAX) {
            throw exceptions::InvalidArgument<uint64_t>("Invalid control transfer OUT data portion size.",
                                                        static_cast<uint64_t>(data.size()));
        }
        auto request = std::make_unique<ControlRequest>();
        request->outCallback = std::move(callback);
        if (!data.empty()) {
            std::memcpy(request->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data.data(), data.size());
        }
        log(LogLevel::DEBUG,
            fmt::format("Sending vendor request OUT with bRequest=0x{:02X}, wValue=0x{:04X}, wIndex=0x{:04X}, "
                        "wLength={}",
                        bRequest, wValue, wIndex, data.size()));
        submitControl(std::move(request), LIBUSB_ENDPOINT_OUT, bRequest, wValue, wIndex, data.size(), timeout,
                      &USBDevice::usbControlOutCallback, "Failed to submit USB transfer OUT");
    }

    void submitControlIn(const uint8_t bRequest, const uint16_t wValue, const uint16_t wIndex, const size_t size,
                         controlInCallbackType callback, const std::chrono::milliseconds timeout) const {
        if (size > CONTROL_DATA_MAX) {
            throw exceptions::InvalidArgument<uint64_t>("Invalid control transfer IN data portion size.",
                                                        static_cast<uint64_t>(size));
        }
        auto request = std::make_unique<ControlRequest>();
        request->inCallback = std::move(callback);
        log(LogLevel::DEBUG,
            fmt::format("Sending vendor request IN with bRequest=0x{:02X}, wValue=0x{:04X}, wIndex=0x{:04X}, "
                        "wLength={}",
                        bRequest, wValue, wIndex, size));
        submitControl(std::move(request), LIBUSB_ENDPOINT_IN, bRequest, wValue, wIndex, size, timeout,
                      &USBDevice::usbControlInCallback, "Failed to submit USB transfer IN");
    }

    void submitControl(std::unique_ptr<ControlRequest> request, const uint8_t direction, const uint8_t bRequest,
                       const uint16_t wValue, const uint16_t wIndex, const size_t size,
                       const std::chrono::milliseconds timeout, const libusb_transfer_cb_fn completion,
                       const std::string_view failureText) const {
        TransferPtr transfer(backend_->allocTransfer(), TransferDeleter{backend_});
        if (!transfer) {
            throw exceptions::BadAlloc();
        }
        request->dataLength = size;
        request->device = this;
        libusb_fill_control_setup(
            request->buffer.data(),
            static_cast<uint8_t>(direction | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE), bRequest, wValue,
            wIndex, static_cast<uint16_t>(size));
        libusb_fill_control_transfer(transfer.get(), usb::toLibusb(handle.get()), request->buffer.data(), completion,
                                     request.get(), static_cast<unsigned int>(timeout.count()));
        {
            // Registered before the submission: the completion may run before submitTransfer returns.
            MutexLock lock(controlMutex_);
            pendingControl_.insert(transfer.get());
        }
        if (const int result = backend_->submitTransfer(transfer.get()); result < 0) {
            MutexLock lock(controlMutex_);
            pendingControl_.erase(transfer.get());
            if (pendingControl_.empty()) {
                controlIdle_.notify_all();
            }
            throw exceptions::RuntimeError(errorPrint(failureText, result));
        }
        // Both belong to the completion function now.
        transfer.release();
        request.release();
    }

    void cancelAll(const std::vector<TransferPtr> &transfers) const {
        for (const TransferPtr &transfer : transfers) {
            const int result = backend_->cancelTransfer(transfer.get());
            if (result < 0 && result != LIBUSB_ERROR_NOT_FOUND) {
                log(LogLevel::ERROR, errorPrint("Unable to cancel libusb transfer.", result));
            }
        }
    }

    // A reshape whose new ring gets no transfer brings back the old shape rather than leave a dead ring behind a
    // device that counts as running; only when that fails too does the ring end as after a failure. `setting` is
    // usbTransfersNumber or usbTransfersSize.
    void reshapeNLCK(uint32_t &setting, const uint32_t value, MutexLock &dataLock)
        EK_REQUIRES(usbThreadMutex, dataTransfersMutex) {
        if (setting == value) {
            return;
        }
        const uint32_t previous = setting;
        setting = value;
        if (!dataTransfersRun.load()) {
            return;
        }
        // The stream goes on across the new ring: the running flag stays set while the old ring is cancelled, so
        // the data its transfers complete meanwhile still reach the data handler (the device classes drop data
        // once the flag is clear). A stream decoder that lost those bytes could lose time marks with them.
        cancelAndFreeDataRingNLCK(dataLock);
        try {
            usbAllocateDataTransfersNLCK();
        } catch (const exceptions::RuntimeError &) {
            setting = previous;
            try {
                usbAllocateDataTransfersNLCK();
            } catch (const exceptions::RuntimeError &) {
                dataTransfersRun.store(false);
                if (usbShutdownHandler) {
                    usbShutdownHandler();
                }
            }
            throw;
        }
    }

    void configureRawIo() EK_REQUIRES(dataTransfersMutex) {
        if (backend_->endpointSupportsRawIo(handle.get(), dataEndPoint) != 1) {
            return;
        }
        const int packetSize = backend_->getMaxPacketSize(backend_->getDevice(handle.get()), dataEndPoint);
        const int rawIoMax = backend_->maxRawIoTransferSize(handle.get(), dataEndPoint);
        const bool enable = packetSize >= 1 && rawIoMax >= 1 &&
                            usbTransfersSize % static_cast<uint32_t>(packetSize) == 0 &&
                            usbTransfersSize <= static_cast<uint32_t>(rawIoMax);
        if (const int result = backend_->endpointSetRawIo(handle.get(), dataEndPoint, enable); result < 0) {
            log(LogLevel::WARNING, errorPrint("Failed to configure RAW_IO on data endpoint.", result));
            return;
        }
        log(LogLevel::INFO, fmt::format("RAW_IO on data endpoint {}.", enable ? "enabled" : "disabled"));
    }

    // The rings a completion belongs to.
    enum class Ring : uint8_t {
        DATA,
        DEBUG,
    };

    static void transferCompleted(libusb_transfer *transfer, const Ring ring) {
        auto *device = static_cast<USBDevice *>(transfer->user_data);
        const std::string_view name = ring == Ring::DATA ? "data" : "debug";
        try {
            device->completion(transfer, ring);
        } catch (const std::exception &exception) {
            device->log(LogLevel::ERROR, fmt::format("USB {} completion failed: {}", name, failureText(exception)));
        } catch (...) {
            device->log(LogLevel::ERROR, fmt::format("USB {} completion failed with an unknown exception.", name));
        }
    }

    // The one completion of both rings: what a transfer carried goes to its handler (a debug packet that starts
    // with 0 is a device message), a completed transfer is submitted again at once, and one that ends leaves its
    // ring's count. USB thread only.
    void completion(libusb_transfer *transfer, const Ring ring) {
        // The debug ring's messages name its endpoint.
        const std::string_view prefix = ring == Ring::DEBUG ? "EP1: " : "";
        const libusb_transfer_status status = transfer->status;
        if ((status == LIBUSB_TRANSFER_COMPLETED || status == LIBUSB_TRANSFER_CANCELLED) &&
            transfer->actual_length > 0) {
            const auto length = static_cast<size_t>(std::min(transfer->actual_length, transfer->length));
            const std::span<const uint8_t> bytes(transfer->buffer, length);
            if (ring == Ring::DATA) {
                deliver(usbDataHandler, bytes, "data");
            } else if (bytes[0] == 0) {
                logDeviceMessage(bytes);
            } else {
                deliver(usbDebugHandler, bytes, "debug");
            }
            // Formatted only when shown: this runs for every buffer.
            if (logs(LogLevel::DEBUG)) {
                log(LogLevel::DEBUG, fmt::format("{}Got USB data buffer with length: {}.", prefix, length));
            }
        }
        if (status == LIBUSB_TRANSFER_COMPLETED) {
            const int result = backend_->submitTransfer(transfer);
            if (result == LIBUSB_SUCCESS) {
                return;
            }
            log(LogLevel::DEBUG, errorPrint(fmt::format("{}Failed to re-submit USB transfer.", prefix), result));
        }
        log(LogLevel::DEBUG, errorPrint(fmt::format("{}USB transfer failure.", prefix), status));
        if (ring == Ring::DATA) {
            dataTransferEnded(status);
        } else if (activeDebugTransfers.fetch_sub(1) == 1) {
            log(LogLevel::INFO, "EP1: All debug transfers gone.");
        }
    }

    // The last data transfer to end after a failure shuts the ring down: the device class hears of it, and a stop
    // then finds the ring stopped.
    void dataTransferEnded(const libusb_transfer_status status) {
        MutexLock lock(dataTransfersMutex);
        --activeDataTransfers;
        if (status != LIBUSB_TRANSFER_CANCELLED) {
            ++failedDataTransfers;
        }
        if (activeDataTransfers != 0) {
            return;
        }
        dataRingIdle_.notify_all();
        log(LogLevel::INFO, "All data transfers gone.");
        if (failedDataTransfers == 0) {
            return;
        }
        dataTransfersRun.store(false);
        if (usbShutdownHandler) {
            try {
                usbShutdownHandler();
            } catch (const std::exception &exception) {
                log(LogLevel::ERROR, fmt::format("USB shutdown handler failed: {}", failureText(exception)));
            } catch (...) {
                log(LogLevel::ERROR, "USB shutdown handler failed with an unknown exception.");
            }
        }
        log(LogLevel::INFO, fmt::format("Exceptional shutdown completed, failed transfers: {}.", failedDataTransfers));
        failedDataTransfers = 0;
    }

    // Marker 0, code, device time (32 bits little-endian), text up to a NUL within the packet. The device sends what
    // it likes: short packets are reported as such, and the text keeps no control characters.
    void logDeviceMessage(const std::span<const uint8_t> packet) const {
        if (packet.size() < 6) {
            if (packet.size() < 2) {
                log(LogLevel::ERROR, fmt::format("Malformed device message ({} bytes).", packet.size()));
            } else {
                log(LogLevel::ERROR,
                    fmt::format("Malformed device message (code {}, {} bytes).", packet[1], packet.size()));
            }
            return;
        }
        const uint32_t time = static_cast<uint32_t>(packet[2]) | (static_cast<uint32_t>(packet[3]) << 8) |
                              (static_cast<uint32_t>(packet[4]) << 16) | (static_cast<uint32_t>(packet[5]) << 24);
        const auto *textStart = reinterpret_cast<const char *>(packet.data() + 6);
        std::string text(textStart, strnlen(textStart, packet.size() - 6));
        for (char &c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) {
                c = '?';
            }
        }
        log(LogLevel::ERROR, fmt::format("Device message: '{}' (code {} at device time {}).", text, packet[1], time));
    }

    void deliver(const std::function<void(std::span<const uint8_t>)> &handler, const std::span<const uint8_t> bytes,
                 const std::string_view ring) const {
        if (!handler) {
            return;
        }
        try {
            handler(bytes);
        } catch (const std::exception &exception) {
            log(LogLevel::ERROR, fmt::format("USB {} handler failed: {}", ring, failureText(exception)));
        } catch (...) {
            log(LogLevel::ERROR, fmt::format("USB {} handler failed with an unknown exception.", ring));
        }
    }

protected:
    // Register access of both address widths: the value travels big-endian in a data stage of its own size.
    template <typename T>
    void registerWrite(const uint16_t moduleAddress, const uint16_t parameterAddress, const T value) const {
        log(LogLevel::DEBUG,
            fmt::format("Sending SPI config to module {} with param {}: {}", moduleAddress, parameterAddress, value));
        const auto bytes = toBigEndian(value);
        usbControlTransferOut(REQUEST_REGISTER, moduleAddress, parameterAddress, bytes);
    }

    // A short answer is no value: read as 0 it would pass for one (a version 0, a feature that is off).
    template <typename T>
    T registerRead(const uint16_t moduleAddress, const uint16_t parameterAddress) const {
        std::array<uint8_t, sizeof(T)> bytes{};
        const size_t received = usbControlTransferIn(REQUEST_REGISTER, moduleAddress, parameterAddress, bytes);
        if (received != bytes.size()) {
            throw exceptions::RuntimeError(
                shortRegisterAnswer(moduleAddress, parameterAddress, received, bytes.size()));
        }
        const auto value = fromBigEndian<T>(bytes);
        log(LogLevel::DEBUG, fmt::format("Received SPI config from module {} with param {}: {}", moduleAddress,
                                         parameterAddress, value));
        return value;
    }

    static std::string shortRegisterAnswer(const uint16_t moduleAddress, const uint16_t parameterAddress,
                                           const size_t received, const size_t expected) {
        return fmt::format("Register read of module {} parameter {} failed: the device answered {} of {} bytes.",
                           moduleAddress, parameterAddress, received, expected);
    }

    template <typename T>
    static std::array<uint8_t, sizeof(T)> toBigEndian(const T value) noexcept {
        std::array<uint8_t, sizeof(T)> bytes{};
        for (size_t i = 0; i < sizeof(T); ++i) {
            bytes[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
        }
        return bytes;
    }

    template <typename T>
    static T fromBigEndian(const std::span<const uint8_t> bytes) noexcept {
        T value = 0;
        for (size_t i = 0; i < sizeof(T) && i < bytes.size(); ++i) {
            value = static_cast<T>((value << 8) | bytes[i]);
        }
        return value;
    }

    static uint32_t toWire(const uint32_t value) noexcept {
        if constexpr (std::endian::native == std::endian::little) {
            return std::byteswap(value);
        } else {
            return value;
        }
    }

    std::atomic<LogLevel> logLevel;
    // Innermost of the device's locks: its shared side is held while the logger callback runs.
    mutable SharedMutex loggerLock;
    std::string deviceName EK_GUARDED_BY(loggerLock);
    // Set at construction only; called under the read side.
    loggerCallbackType loggerCallback;

private:
    usb::Backend *backend_;

protected:
    ContextPtr context;
    std::unique_ptr<usb::DeviceHandle, HandleDeleter> handle;
    std::string serialNumber;
    uint16_t vendorId;
    uint16_t productId;
    USBDeviceType deviceType;
    CameraModel cameraModel;
    uint8_t busNumber;
    uint8_t deviceAddress;
    uint8_t firmwareVersion;
    std::string deviceIdentifier;
    // Started and joined under usbThreadMutex; its id tells the USB thread's own calls apart.
    std::thread usbThread;
    std::atomic<bool> usbThreadRun{false};
    // Serialises starting and stopping the thread and the rings. A device class's configuration lock comes before it;
    // the locks the device class takes on the USB thread come after it, since a stop holds it while it waits for the
    // completions (docs/locking.md).
    Mutex usbThreadMutex EK_ACQUIRED_BEFORE(dataTransfersMutex);
    uint8_t dataEndPoint = 0x82;
    std::atomic<bool> dataTransfersRun{false};
    // The data ring and its counts; the completions take it alone.
    Mutex dataTransfersMutex EK_ACQUIRED_BEFORE(controlMutex_);
    std::vector<TransferPtr> dataTransfers EK_GUARDED_BY(dataTransfersMutex);
    uint32_t activeDataTransfers EK_GUARDED_BY(dataTransfersMutex) = 0;
    uint32_t failedDataTransfers EK_GUARDED_BY(dataTransfersMutex) = 0;
    uint32_t usbTransfersNumber EK_GUARDED_BY(dataTransfersMutex) = 32;
    uint32_t usbTransfersSize EK_GUARDED_BY(dataTransfersMutex) = 8192;
    // Set by the device class before the rings start, cleared after they stop.
    std::function<void(std::span<const uint8_t>)> usbDataHandler;
    std::function<void()> usbShutdownHandler;
    std::vector<TransferPtr> debugTransfers EK_GUARDED_BY(usbThreadMutex);
    std::atomic<uint32_t> activeDebugTransfers{0};
    std::function<void(std::span<const uint8_t>)> usbDebugHandler;

private:
    bool interfaceClaimed_ = false;
    // Signalled when the last data transfer has ended.
    std::condition_variable dataRingIdle_;
    // Asynchronous control requests in flight, so that closing waits for them; a leaf lock, but for libusb's messages
    // about a cancellation made under it.
    mutable Mutex controlMutex_ EK_ACQUIRED_BEFORE(LIBUSB_LOG_MAP_LOCK);
    mutable std::condition_variable controlIdle_;
    mutable std::unordered_set<libusb_transfer *> pendingControl_ EK_GUARDED_BY(controlMutex_);

    // One per library that holds the layer: libusb's messages find their device through their context, whose log
    // sink runs under the shared side.
    static inline SharedMutex LIBUSB_LOG_MAP_LOCK EK_ACQUIRED_BEFORE(loggerLock);
    static inline std::unordered_map<usb::Context *, std::function<void(LogLevel, std::string_view)>>
        LIBUSB_LOG_MAP EK_GUARDED_BY(LIBUSB_LOG_MAP_LOCK);
};

// Devices with 16-bit module and parameter addresses and 64-bit register values.
class USBDeviceNextGen : public USBDevice {
public:
    using USBDevice::USBDevice;

    void spiConfigSend(const uint16_t moduleAddress, const uint16_t parameterAddress, const uint64_t value) const {
        registerWrite(moduleAddress, parameterAddress, value);
    }

    uint64_t spiConfigReceive(const uint16_t moduleAddress, const uint16_t parameterAddress) const {
        return registerRead<uint64_t>(moduleAddress, parameterAddress);
    }
};

} // namespace ek::io::camera
