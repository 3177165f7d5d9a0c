#pragma once

// The seam between the USB device layer and the USB stack: the subset of libusb's asynchronous interface that the
// layer uses, as one interface with two implementations, libusb itself (the only one in product builds) and the
// simulated bus of the tests. Transfers are libusb's own transfer records, so the layer fills and reads them with
// libusb's inline helpers whatever implementation runs them; contexts, devices and handles are opaque.

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <span>

namespace ek::io::camera::usb {

struct Context;
struct Device;
struct DeviceHandle;

// Called with the context the message belongs to, libusb's level (1 error ... 4 debug) and the text.
using LogCallback = void (*)(Context *context, int level, const char *message);

// What enumeration tells of one attached device.
struct DeviceInfo {
    Device *device = nullptr;
    // False when the device descriptor could not be read; the fields below are then meaningless.
    bool descriptorRead = false;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0;
    uint8_t iSerialNumber = 0;
    uint8_t busNumber = 0;
    uint8_t deviceAddress = 0;
};

// Owns the devices of one enumeration (they stay valid for opening until it is released).
class DeviceList {
public:
    virtual ~DeviceList() = default;
    virtual std::span<const DeviceInfo> devices() const noexcept = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    // A context with libusb's log level and a log callback for its messages (libusb error code on failure).
    virtual int initContext(Context **context, int logLevel, LogCallback callback) = 0;
    virtual void exitContext(Context *context) noexcept = 0;
    virtual int setLogLevel(Context *context, int logLevel) = 0;

    // A negative libusb error code, or the number of devices with `list` set.
    virtual int getDeviceList(Context *context, DeviceList **list) = 0;
    virtual void freeDeviceList(DeviceList *list) noexcept = 0;
    virtual int getMaxPacketSize(Device *device, uint8_t endpoint) = 0;

    virtual int open(Device *device, DeviceHandle **handle) = 0;
    virtual void close(DeviceHandle *handle) noexcept = 0;
    virtual Device *getDevice(DeviceHandle *handle) noexcept = 0;
    virtual int getConfiguration(DeviceHandle *handle, int *configuration) = 0;
    virtual int setConfiguration(DeviceHandle *handle, int configuration) = 0;
    virtual int claimInterface(DeviceHandle *handle, int interfaceNumber) = 0;
    virtual int releaseInterface(DeviceHandle *handle, int interfaceNumber) = 0;
    // ASCII string descriptor into `data` (at most `length` bytes); the number of bytes or a libusb error code.
    virtual int getStringDescriptorAscii(DeviceHandle *handle, uint8_t index, unsigned char *data, int length) = 0;
    virtual int clearHalt(DeviceHandle *handle, uint8_t endpoint) = 0;

    // Transfers: their `dev_handle` is the seam's handle. A completion runs inside handleEvents of the context that
    // opened the handle, on the thread that calls it.
    virtual libusb_transfer *allocTransfer() noexcept = 0;
    virtual void freeTransfer(libusb_transfer *transfer) noexcept = 0;
    virtual int submitTransfer(libusb_transfer *transfer) = 0;
    virtual int cancelTransfer(libusb_transfer *transfer) = 0;

    // Handles events until one completion has run or the time-out has passed (libusb error code on failure).
    virtual int handleEvents(Context *context, std::chrono::microseconds timeout) = 0;

    // RAW_IO of an endpoint: 1 supported, 0 not, negative an error; libusb 1.0.26 has none of it.
    virtual int endpointSupportsRawIo(DeviceHandle *, uint8_t) { return 0; }
    virtual int maxRawIoTransferSize(DeviceHandle *, uint8_t) { return LIBUSB_ERROR_NOT_SUPPORTED; }
    virtual int endpointSetRawIo(DeviceHandle *, uint8_t, bool) { return LIBUSB_ERROR_NOT_SUPPORTED; }

    static const char *errorName(int code) noexcept { return libusb_error_name(code); }
};

inline libusb_device_handle *toLibusb(DeviceHandle *handle) noexcept {
    return reinterpret_cast<libusb_device_handle *>(handle);
}

inline DeviceHandle *fromLibusb(libusb_device_handle *handle) noexcept {
    return reinterpret_cast<DeviceHandle *>(handle);
}

} // namespace ek::io::camera::usb
