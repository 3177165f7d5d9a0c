/*
 * Forwards the camera layer's USB calls to libusb and hands its result codes back unchanged, so
 * callers judge errors by libusb's own values. Contexts and devices are libusb's pointers under
 * another type, not wrapper objects. Control runs from initContext through getDeviceList to open,
 * whose handle the configuration, interface and endpoint calls take; handleEvents then drives
 * submitted transfers to completion. The log callback is the one piece of state, shared by every
 * context.
 */
#pragma once

// The USB seam over libusb itself: every call forwards to the library. Contexts, devices and handles are libusb's,
// seen through the seam's opaque types.

#include "ek-processing/io/camera/usb_backend.hpp"

#include <atomic>
#include <vector>

namespace ek::io::camera::usb {

class LibusbBackend final : public Backend {
public:
    int initContext(Context **context, const int logLevel, const LogCallback callback) override {
        libusb_context *created = nullptr;
        // libusb 1.0.26 has no libusb_init_context: the options follow the plain initialisation.
        if (const int result = libusb_init(&created); result != LIBUSB_SUCCESS) {
            // The caller's pointer stays unset on failure, and a callback stored earlier stays in
            // force.
            return result;
        }
        // Stored before forwardLog is installed, so the first message from this context already
        // finds its callback. As the slot is shared, a later initContext replaces the callback for
        // earlier contexts too.
        logCallback_.store(callback, std::memory_order_release);
        libusb_set_log_cb(created, &LibusbBackend::forwardLog, LIBUSB_LOG_CB_CONTEXT);
        libusb_set_option(created, LIBUSB_OPTION_LOG_LEVEL, logLevel);
        *context = reinterpret_cast<Context *>(created);
        return LIBUSB_SUCCESS;
    }

    // libusb expects every device handle of the context to be closed before this call.
    void exitContext(Context *context) noexcept override { libusb_exit(native(context)); }

    int setLogLevel(Context *context, const int logLevel) override {
        return libusb_set_option(native(context), LIBUSB_OPTION_LOG_LEVEL, logLevel);
    }

    int getDeviceList(Context *context, DeviceList **list) override {
        libusb_device **devices = nullptr;
        const ssize_t count = libusb_get_device_list(native(context), &devices);
        // A negative count is a libusb error code and comes with no list to free. A count of 0 is
        // a success, and its list must still go to freeDeviceList.
        if (count < 0) {
            return static_cast<int>(count);
        }
        *list = new NativeList(devices, count);
        return static_cast<int>(count);
    }

    // Also drops the list's references to its devices: one that is needed later must be opened
    // first, since an open handle keeps its own reference.
    void freeDeviceList(DeviceList *list) noexcept override { delete static_cast<NativeList *>(list); }

    int getMaxPacketSize(Device *device, const uint8_t endpoint) override {
        return libusb_get_max_packet_size(reinterpret_cast<libusb_device *>(device), endpoint);
    }

    int open(Device *device, DeviceHandle **handle) override {
        libusb_device_handle *opened = nullptr;
        const int result = libusb_open(reinterpret_cast<libusb_device *>(device), &opened);
        if (result == LIBUSB_SUCCESS) {
            *handle = fromLibusb(opened);
        }
        return result;
    }

    void close(DeviceHandle *handle) noexcept override { libusb_close(toLibusb(handle)); }

    // Adds no reference, so the result should not be used after the handle is closed.
    Device *getDevice(DeviceHandle *handle) noexcept override {
        return reinterpret_cast<Device *>(libusb_get_device(toLibusb(handle)));
    }

    int getConfiguration(DeviceHandle *handle, int *configuration) override {
        return libusb_get_configuration(toLibusb(handle), configuration);
    }

    int setConfiguration(DeviceHandle *handle, const int configuration) override {
        return libusb_set_configuration(toLibusb(handle), configuration);
    }

    int claimInterface(DeviceHandle *handle, const int interfaceNumber) override {
        return libusb_claim_interface(toLibusb(handle), interfaceNumber);
    }

    int releaseInterface(DeviceHandle *handle, const int interfaceNumber) override {
        return libusb_release_interface(toLibusb(handle), interfaceNumber);
    }

    int getStringDescriptorAscii(DeviceHandle *handle, const uint8_t index, unsigned char *data,
                                 const int length) override {
        return libusb_get_string_descriptor_ascii(toLibusb(handle), index, data, length);
    }

    int clearHalt(DeviceHandle *handle, const uint8_t endpoint) override {
        return libusb_clear_halt(toLibusb(handle), endpoint);
    }

    // Zero isochronous packets: the transfer suits control, bulk and interrupt endpoints only.
    libusb_transfer *allocTransfer() noexcept override { return libusb_alloc_transfer(0); }
    void freeTransfer(libusb_transfer *transfer) noexcept override { libusb_free_transfer(transfer); }
    int submitTransfer(libusb_transfer *transfer) override { return libusb_submit_transfer(transfer); }
    // Cancelling is asynchronous: the transfer may be freed only after its callback has run, which
    // needs handleEvents to keep being called.
    int cancelTransfer(libusb_transfer *transfer) override { return libusb_cancel_transfer(transfer); }

    int handleEvents(Context *context, const std::chrono::microseconds timeout) override {
        timeval wait{};
        // Split because timeval keeps whole seconds apart from the microseconds below one million:
        // 2500000 µs becomes 2 s and 500000 µs.
        wait.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
        wait.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
        return libusb_handle_events_timeout_completed(native(context), &wait, nullptr);
    }

#if defined(LIBUSB_API_VERSION) && (LIBUSB_API_VERSION >= 0x0100010A)
    // RAW_IO arrived after libusb 1.0.26; built only against a library that has it.
    int endpointSupportsRawIo(DeviceHandle *handle, const uint8_t endpoint) override {
        return libusb_endpoint_supports_raw_io(toLibusb(handle), endpoint);
    }
    int maxRawIoTransferSize(DeviceHandle *handle, const uint8_t endpoint) override {
        return libusb_get_max_raw_io_transfer_size(toLibusb(handle), endpoint);
    }
    int endpointSetRawIo(DeviceHandle *handle, const uint8_t endpoint, const bool enable) override {
        return libusb_endpoint_set_raw_io(toLibusb(handle), endpoint, enable ? 1 : 0);
    }
#endif

private:
    // Owns libusb's array and a copy of each device's identity; copying is deleted because two
    // owners would free the array twice.
    class NativeList final : public DeviceList {
    public:
        NativeList(libusb_device **devices, const ssize_t count) : devices_(devices) {
            infos_.reserve(static_cast<size_t>(count));
            for (ssize_t i = 0; i < count; ++i) {
                DeviceInfo info;
                info.device = reinterpret_cast<Device *>(devices[i]);
                // Zeroed first, so a failed read leaves IDs of 0 with descriptorRead false. The
                // device stays in the list, which keeps its length equal to the count returned.
                libusb_device_descriptor descriptor{};
                info.descriptorRead = libusb_get_device_descriptor(devices[i], &descriptor) == LIBUSB_SUCCESS;
                info.vendorId = descriptor.idVendor;
                info.productId = descriptor.idProduct;
                info.bcdDevice = descriptor.bcdDevice;
                info.iSerialNumber = descriptor.iSerialNumber;
                info.busNumber = libusb_get_bus_number(devices[i]);
                info.deviceAddress = libusb_get_device_address(devices[i]);
                infos_.push_back(info);
            }
        }
        // The 1 makes libusb drop one reference per device as well as free the array.
        ~NativeList() override { libusb_free_device_list(devices_, 1); }
        NativeList(const NativeList &) = delete;
        NativeList &operator=(const NativeList &) = delete;

        // The span points into this list and ends with it.
        std::span<const DeviceInfo> devices() const noexcept override { return infos_; }

    private:
        libusb_device **devices_;
        std::vector<DeviceInfo> infos_;
    };

    static libusb_context *native(Context *context) noexcept {
        return reinterpret_cast<libusb_context *>(context);
    }

    // libusb's callback carries no user data; the layer installs the same function on every context.
    static void LIBUSB_CALL forwardLog(libusb_context *context, const libusb_log_level level, const char *message) {
        // Loaded once into a local, so the pointer tested is the one called even if another thread
        // stores a new one in between.
        if (const LogCallback callback = logCallback_.load(std::memory_order_acquire); callback != nullptr) {
            callback(reinterpret_cast<Context *>(context), static_cast<int>(level), message);
        }
    }

    // Static because forwardLog has no object to reach it through; null until a context is first
    // initialised, and messages are dropped while it is null.
    static inline std::atomic<LogCallback> logCallback_{nullptr};
};

} // namespace ek::io::camera::usb
