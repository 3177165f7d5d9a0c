// The USB device layer on the simulated bus: data completions of a running ring into a null handler (against the
// simulator's own completion loop with no device layer above it, resubmitting from a bare callback), and one
// synchronous register read (against one simulated control transfer issued and handled on the calling thread).

#include "summary_reporter.hpp"

#include "simulated_bus.hpp"

#include "ek-processing/io/camera/usb_device.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

using ek::io::camera::CameraModel;
using ek::io::camera::USBDevice;
using ek::test::usb::DeviceSpec;
using ek::test::usb::SimulatedBus;
namespace seam = ek::io::camera::usb;

// Both ring benchmarks wait for this many completions per iteration, so the summary must multiply
// by it to turn time per iteration into completions per second.
constexpr int COMPLETIONS_PER_ITERATION = 1000;

DeviceSpec benchSpec() {
    DeviceSpec spec;
    spec.generator = "null";
    spec.serialNumber = "BENCH";
    return spec;
}

// Ignores its three arguments and accepts any device, so the ids in the spec never decide whether
// the open succeeds.
const USBDevice::compatibleCameraCallbackType COMPATIBLE = [](uint16_t, uint16_t, uint8_t) {
    return std::optional<CameraModel>(CameraModel::TARIN);
};

// The first using-declaration makes the handler public here, so deviceDataRing can assign it from
// outside; the second inherits the constructors that make_unique calls.
class BenchDevice : public USBDevice {
public:
    using USBDevice::usbDataHandler;
    using USBDevice::USBDevice;
};

std::unique_ptr<BenchDevice> openDevice(const DeviceSpec &spec) {
    // The device's address and ids come from the spec that was plugged in, so both must describe
    // the same device. The release number is split into its bytes: 0x0102 would give 1 for the
    // high field and 2 for the low one.
    const USBDevice::DeviceDescriptor descriptor{"",
                                                 spec.vendorId,
                                                 spec.productId,
                                                 static_cast<uint8_t>(spec.bcdDevice >> 8),
                                                 CameraModel::TARIN,
                                                 spec.busNumber,
                                                 spec.deviceAddress,
                                                 static_cast<uint8_t>(spec.bcdDevice & 0xFF)};
    return std::make_unique<BenchDevice>(descriptor, nullptr, USBDevice::LogLevel::ERROR, "bench", "BENCH", COMPATIBLE,
                                         -1);
}

// A handle on the bus without the device layer.
struct BareHandle {
    // Needs a device already plugged into the bus, because it opens entry 0 of the list. The list
    // is freed only after the open has used that entry.
    explicit BareHandle(SimulatedBus &bus) : bus(bus) {
        bus.initContext(&context, 0, nullptr);
        seam::DeviceList *list = nullptr;
        bus.getDeviceList(context, &list);
        bus.open(list->devices()[0].device, &handle);
        bus.freeDeviceList(list);
    }
    ~BareHandle() {
        bus.close(handle);
        bus.exitContext(context);
    }
    // Held by reference and used again in the destructor, so the bus must be declared before the
    // handle and outlive it.
    SimulatedBus &bus;
    seam::Context *context = nullptr;
    seam::DeviceHandle *handle = nullptr;
};

// Shared between the benchmark loop and bareCompletion through user_data. The fields are plain,
// not atomic, which relies on the callback running inside handleEvents on the loop's own thread.
struct BareRing {
    SimulatedBus *bus = nullptr;
    uint64_t completions = 0;
    bool stopping = false;
    // Transfers still circulating: a successful resubmission leaves the count alone, and a
    // transfer that is not resubmitted lowers it by one.
    int pending = 0;
};

void LIBUSB_CALL bareCompletion(libusb_transfer *transfer) {
    auto *ring = static_cast<BareRing *>(transfer->user_data);
    ++ring->completions;
    // The order matters: submitTransfer runs only if the ring is not stopping and the transfer
    // completed normally, so a cancelled transfer is not put back.
    if (ring->stopping || transfer->status != LIBUSB_TRANSFER_COMPLETED || ring->bus->submitTransfer(transfer) != 0) {
        --ring->pending;
    }
}

void simulatorCompletionLoop(benchmark::State &state) {
    SimulatedBus bus;
    bus.plug(benchSpec());
    BareHandle bare(bus);
    BareRing ring{&bus};
    std::vector<libusb_transfer *> transfers;
    for (int i = 0; i < 32; ++i) {
        libusb_transfer *transfer = bus.allocTransfer();
        libusb_fill_bulk_transfer(transfer, seam::toLibusb(bare.handle), 0x82,
                                  static_cast<unsigned char *>(std::malloc(8192)), 8192, &bareCompletion, &ring, 0);
        // Makes freeing the transfer release its buffer with free, which is why the buffer comes
        // from malloc.
        transfer->flags = LIBUSB_TRANSFER_FREE_BUFFER;
        bus.submitTransfer(transfer);
        ++ring.pending;
        transfers.push_back(transfer);
    }
    for (auto _ : state) {
        // Counted from the current total, since one handleEvents call may overshoot: if an
        // iteration ends at 1003, the next target is 2003 and the surplus is not credited to it.
        const uint64_t target = ring.completions + COMPLETIONS_PER_ITERATION;
        while (ring.completions < target) {
            bus.handleEvents(bare.context, std::chrono::milliseconds(10));
        }
    }
    // Set before cancelling, so that a transfer that still completes normally is not resubmitted.
    // The transfers and the ring must stay alive until pending reaches zero, as late callbacks use
    // both.
    ring.stopping = true;
    for (libusb_transfer *transfer : transfers) {
        bus.cancelTransfer(transfer);
    }
    while (ring.pending > 0) {
        bus.handleEvents(bare.context, std::chrono::milliseconds(10));
    }
    for (libusb_transfer *transfer : transfers) {
        bus.freeTransfer(transfer);
    }
}
BENCHMARK(simulatorCompletionLoop)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", ek::bench::minimum);

void deviceDataRing(benchmark::State &state) {
    SimulatedBus bus;
    // The backend is installed before the device opens, and the inner block destroys the device
    // before the backend is removed and the bus goes away.
    seam::installBackend(&bus);
    bus.plug(benchSpec());
    {
        auto device = openDevice(benchSpec());
        std::atomic<uint64_t> completions{0};
        std::atomic<uint64_t> target{0};
        device->usbDataHandler = [&](std::span<const uint8_t> data) {
            benchmark::DoNotOptimize(data.data());
            // Until the waiter moves the target on, every completion past it wakes the waiter.
            if (completions.fetch_add(1, std::memory_order_release) + 1 >= target.load(std::memory_order_acquire)) {
                completions.notify_one();
            }
        };
        // A target the count cannot reach keeps the handler from notifying while nobody waits.
        target.store(UINT64_MAX);
        device->usbDataTransfersStart();
        for (auto _ : state) {
            const uint64_t goal = completions.load() + COMPLETIONS_PER_ITERATION;
            target.store(goal);
            // wait returns at once if the count no longer equals seen, so a completion between the
            // load and the wait is not missed. From 5000 completions the goal is 6000, and the
            // handler starts notifying there.
            for (uint64_t seen = completions.load(); seen < goal; seen = completions.load()) {
                completions.wait(seen);
            }
            target.store(UINT64_MAX);
        }
        // The handler refers to completions and target, which are destroyed before the device, so
        // the transfers have to stop inside this block.
        device->usbDataTransfersStop();
    }
    seam::installBackend(nullptr);
}
// Wall time is used because the benchmark thread sleeps in wait, and its CPU time would leave that
// out.
BENCHMARK(deviceDataRing)->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("min", ek::bench::minimum);

void LIBUSB_CALL flagCompletion(libusb_transfer *transfer) {
    *static_cast<bool *>(transfer->user_data) = true;
}

void directControlTransfer(benchmark::State &state) {
    SimulatedBus bus;
    bus.plug(benchSpec());
    BareHandle bare(bus);
    std::array<unsigned char, LIBUSB_CONTROL_SETUP_SIZE + 4> buffer{};
    for (auto _ : state) {
        bool done = false;
        libusb_transfer *transfer = bus.allocTransfer();
        // The setup packet must be written first: libusb_fill_control_transfer reads the data
        // length from it. Here 8 setup bytes plus 4 data bytes give a 12-byte transfer, exactly
        // the buffer's size.
        libusb_fill_control_setup(buffer.data(), uint8_t{LIBUSB_ENDPOINT_IN} | uint8_t{LIBUSB_REQUEST_TYPE_VENDOR},
                                  0xBF, 1, 1, 4);
        libusb_fill_control_transfer(transfer, seam::toLibusb(bare.handle), buffer.data(), &flagCompletion, &done, 0);
        bus.submitTransfer(transfer);
        while (!done) {
            bus.handleEvents(bare.context, std::chrono::milliseconds(10));
        }
        bus.freeTransfer(transfer);
    }
}
BENCHMARK(directControlTransfer)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", ek::bench::minimum);

void synchronousRegisterRead(benchmark::State &state) {
    SimulatedBus bus;
    seam::installBackend(&bus);
    bus.plug(benchSpec());
    {
        // Opened outside the timed loop, so only the register reads are measured.
        auto device = openDevice(benchSpec());
        for (auto _ : state) {
            benchmark::DoNotOptimize(device->spiConfigReceive(1, 1));
        }
    }
    seam::installBackend(nullptr);
}
BENCHMARK(synchronousRegisterRead)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("min", ek::bench::minimum);

void printSummary(const ek::bench::SummaryReporter &reporter) {
    const double ring = reporter.get("deviceDataRing");
    const double loop = reporter.get("simulatorCompletionLoop");
    // Both figures must be positive, which also keeps zero out of the divisions below.
    if (ring > 0 && loop > 0) {
        // Times are in nanoseconds per iteration: 4,000,000 for the ring gives 1000 * 1e9 /
        // 4,000,000 = 250000/s, and against 1,000,000 for the bare loop the ratio is 4.00x.
        std::printf("data completions into a null handler: %.0f/s (target >= 200000/s), %.2fx the time of the "
                    "simulator's bare completion loop (%.0f/s)\n",
                    COMPLETIONS_PER_ITERATION * 1e9 / ring, ring / loop, COMPLETIONS_PER_ITERATION * 1e9 / loop);
    }
    const double read = reporter.get("synchronousRegisterRead");
    const double direct = reporter.get("directControlTransfer");
    if (read > 0 && direct > 0) {
        std::printf("synchronous register read: %.1f us (target <= 50 us), %.2fx one control transfer issued "
                    "directly (%.1f us)\n",
                    read / 1000, read / direct, direct / 1000);
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
