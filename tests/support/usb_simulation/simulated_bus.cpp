/*
 * Stands in for libusb behind the seam: it keeps simulated devices, contexts, handles and
 * transfers in memory and plays faults that tests or a scenario file ask for. Submitting a
 * transfer only queues it, and a control request is answered by the device's model at that moment.
 * Transfers end in handleEvents, which applies due faults, asks the models for data, and then runs
 * the callbacks. The bus has no thread of its own, so nothing completes unless someone handles
 * events. One mutex guards the bus state, and methods ending in Locked expect it to be held;
 * callbacks run without it.
 */
#include "simulated_bus.hpp"
#include "word_stream_camera.hpp"

#include "ek-processing/io/camera/usb_backend_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ek::test::usb {

// ---- Generic device model ----

GenericDeviceModel::GenericDeviceModel(const DeviceSpec &spec)
    : generator_(spec.generator), bytesPerSecond_(spec.bytesPerSecond) {}

// A register that was never written reads as 0.
uint64_t GenericDeviceModel::registerValue(uint16_t module, uint16_t parameter) const {
    const auto found = registers_.find({module, parameter});
    return found == registers_.end() ? 0 : found->second;
}

// Keeps a register table that 0xBF reads or writes one value at a time and 0xC2 writes in bulk.
// Refusals are reported as a stall in the answer, never as an exception.
ControlAnswer GenericDeviceModel::control(const ControlSetup &setup, std::span<const uint8_t> outData) {
    ControlAnswer answer;
    switch (setup.bRequest) {
    case 0xBF:
        if (setup.wLength != 4 && setup.wLength != 8) {
            answer.status = LIBUSB_TRANSFER_STALL;
        } else if (setup.in()) {
            const uint64_t value = registerValue(setup.wValue, setup.wIndex);
            // Most significant byte first: with wLength 4, the value 0x01020304 goes out as 01 02
            // 03 04. The write branch below uses the same order.
            for (int i = setup.wLength - 1; i >= 0; --i) {
                answer.data.push_back(static_cast<uint8_t>(value >> (8 * i)));
            }
        } else {
            uint64_t value = 0;
            for (const uint8_t byte : outData) {
                value = (value << 8) | byte;
            }
            registers_[{setup.wValue, setup.wIndex}] = value;
        }
        break;
    case 0xC2:
        // wValue is the number of 6-byte records, so a wValue of 2 needs exactly 12 bytes. The
        // check also keeps the loop below from reading past the end of a cut record.
        if (setup.in() || outData.size() != static_cast<size_t>(setup.wValue) * 6) {
            answer.status = LIBUSB_TRANSFER_STALL;
            break;
        }
        // Each record is a module byte, a parameter byte and a 32-bit value, high byte first: 00
        // 05 00 00 01 00 writes 256 to module 0, parameter 5.
        for (size_t at = 0; at < outData.size(); at += 6) {
            const uint32_t value = (static_cast<uint32_t>(outData[at + 2]) << 24) |
                                   (static_cast<uint32_t>(outData[at + 3]) << 16) |
                                   (static_cast<uint32_t>(outData[at + 4]) << 8) | outData[at + 5];
            registers_[{outData[at], outData[at + 1]}] = value;
        }
        break;
    // Accepted without any effect, so a driver that sends these can carry on.
    case 0xB1:
    case 0xC6:
        break;
    default:
        answer.status = LIBUSB_TRANSFER_STALL;
    }
    return answer;
}

// Returns the number of bytes written to the buffer, where 0 means there is nothing yet and the
// transfer stays pending. Endpoint 0x81 hands out queued debug packets, and the generator serves
// whatever other endpoint is asked for.
size_t GenericDeviceModel::read(uint8_t endpoint, std::span<uint8_t> buffer, Clock::time_point now) {
    if (endpoint == 0x81) {
        if (debugPackets_.empty()) {
            return 0;
        }
        const std::vector<uint8_t> packet = std::move(debugPackets_.front());
        debugPackets_.pop_front();
        // One packet per read, as on a real bus. The packet has already left the queue, so
        // whatever doesn't fit in the buffer is lost.
        const size_t length = std::min(packet.size(), buffer.size());
        std::copy_n(packet.begin(), length, buffer.begin());
        return length;
    }
    if (generator_ == "null") {
        // Full buffers of whatever they held: the cost of a completion without the cost of making data.
        produced_ += buffer.size();
        return buffer.size();
    }
    if (generator_ != "counter") {
        return 0;
    }
    size_t length = buffer.size();
    // The allowance grows from the first read, which therefore yields nothing itself. At 1000000
    // bytes per second, 2500 µs allow 2500 bytes; if 2000 were already produced, this read gets at
    // most 500. A rate of 0 means no limit.
    if (bytesPerSecond_ != 0) {
        if (!start_) {
            start_ = now;
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - *start_).count();
        const uint64_t allowed = static_cast<uint64_t>(elapsed) * bytesPerSecond_ / 1000000;
        length = static_cast<size_t>(std::min<uint64_t>(length, allowed > produced_ ? allowed - produced_ : 0));
    }
    for (size_t i = 0; i < length; ++i) {
        // Each byte is its position in the stream modulo 256, continuing from one read to the
        // next, so a receiver can notice lost or reordered data.
        buffer[i] = static_cast<uint8_t>(produced_ + i);
    }
    produced_ += length;
    return length;
}

// ---- Bus state ----

namespace {

// The mutex and the table are function-local statics, so they exist as soon as a static
// initialiser in another source file registers its model, whatever order those initialisers run
// in.
std::mutex &factoriesMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, DeviceModelFactory> &factories() {
    static std::map<std::string, DeviceModelFactory> table{
        {"generic", [](const DeviceSpec &spec) { return std::make_unique<GenericDeviceModel>(spec); }}};
    return table;
}

// Lets `skip` occurrences pass and then marks the next `count` as faulty: with skip 2 and count 1,
// only the third is hit. Once count is used up, nothing more is hit until a new Countdown is
// stored.
struct Countdown {
    int skip = 0;
    int count = 0;

    // True when this occurrence is one of the faulty ones.
    bool hit() {
        if (count <= 0) {
            return false;
        }
        if (skip > 0) {
            --skip;
            return false;
        }
        --count;
        return true;
    }
};

} // namespace

// A device stays in devices_ after an unplug and is only marked as gone, so ids, which are
// indexes, and the raw pointers held by DeviceRef stay valid for the life of the bus. The maps
// hold pending faults, keyed by request or by endpoint.
struct SimulatedBus::Device {
    DeviceId id = 0;
    DeviceSpec spec;
    std::unique_ptr<DeviceModel> model;
    bool plugged = true;
    // Bumped by every unplug: handles opened before are dead.
    int generation = 0;
    // The handle that holds the claim, or null. There is one claim per device, whatever interface
    // number is asked for.
    Handle *claimedBy = nullptr;
    std::vector<BusRecord> records;
    std::map<uint8_t, Countdown> stalls;
    // The number of bytes to keep, and how many more answers are to be cut.
    std::map<uint8_t, std::pair<size_t, int>> shortAnswers;
    // When this is empty while delayedAnswers is above 0, the answer never arrives.
    std::optional<std::chrono::milliseconds> answerDelay;
    int delayedAnswers = 0;
    std::map<uint8_t, Countdown> submitFailures;
    std::map<uint8_t, int> zeroLength;
    // The most bytes a cancelled transfer may still carry. Unlike the counted faults, an entry
    // isn't used up.
    std::map<uint8_t, size_t> cancelData;
};

// What the caller holds as an opaque context pointer. It owns the DeviceRefs, so device pointers
// from a scan are valid until the context exits, not just until the list is freed.
struct SimulatedBus::ContextState {
    int level = 0;
    seam::LogCallback callback = nullptr;
    std::vector<std::unique_ptr<DeviceRef>> devices;
    size_t openHandles = 0;
};

// One device as seen by one context; its address is the device pointer handed to the caller. Two
// contexts get different pointers for the same device.
struct SimulatedBus::DeviceRef {
    Device *device = nullptr;
    ContextState *context = nullptr;
    size_t openHandles = 0;
};

// An open handle. It copies the device's generation when opened, and a mismatch later means that
// the device was unplugged in between, even if it is back by now.
struct SimulatedBus::Handle {
    DeviceRef *ref = nullptr;
    int generation = 0;
    // Kept per handle, so a change through one handle isn't visible through another.
    int configuration = 1;
    size_t pending = 0;
};

// A submitted transfer that hasn't completed. The transfer itself belongs to the caller and must
// outlive this entry.
struct SimulatedBus::Pending {
    libusb_transfer *transfer = nullptr;
    Handle *handle = nullptr;
    bool control = false;
    bool cancelled = false;
    // Control requests: the answer and when it is due (never when empty).
    ControlAnswer answer;
    std::optional<Clock::time_point> dueAt;
    // Empty when the transfer has no timeout.
    std::optional<Clock::time_point> deadline;
};

// A fault read from a scenario. `at` starts as an offset from the load, and loadScenario turns it
// into a time since the clock's epoch.
struct SimulatedBus::TimedFault {
    Clock::duration at{};
    // Set for a fault that waits for a file instead of a time: it applies once the file exists.
    std::filesystem::path trigger;
    std::string kind;
    DeviceId device = 0;
    std::map<std::string, std::string> arguments;
};

namespace {

// A snapshot of one scan, which later plugging doesn't change. The caller gives it back through
// freeDeviceList.
class SimulatedDeviceList final : public seam::DeviceList {
public:
    std::span<const seam::DeviceInfo> devices() const noexcept override { return infos; }
    std::vector<seam::DeviceInfo> infos;
};

seam::Context *asSeam(void *state) {
    return static_cast<seam::Context *>(state);
}

} // namespace

SimulatedBus::SimulatedBus(ClockMode mode) : mode_(mode), virtualNow_(Clock::now()) {}

// Frees the contexts that were never exited.
SimulatedBus::~SimulatedBus() {
    std::lock_guard lock(mutex_);
    for (ContextState *context : contexts_) {
        delete context;
    }
}

// Registering a family again replaces its factory for later plugs; devices already plugged keep
// their model.
void SimulatedBus::registerDeviceModel(const std::string &family, DeviceModelFactory factory) {
    std::lock_guard lock(factoriesMutex());
    factories()[family] = std::move(factory);
}

// Call with mutex_ held: in virtual mode, handleEvents moves the time under that lock.
Clock::time_point SimulatedBus::now() const {
    return mode_ == ClockMode::VIRTUAL ? virtualNow_ : Clock::now();
}

// Throws for an unknown id, so a wrong id in a test shows up at once. The caller holds mutex_.
SimulatedBus::Device &SimulatedBus::deviceLocked(DeviceId id) const {
    if (id < 0 || static_cast<size_t>(id) >= devices_.size()) {
        throw std::out_of_range(fmt::format("No simulated device {}.", id));
    }
    return *devices_[static_cast<size_t>(id)];
}

// Notes a misuse of the API and goes on rather than throwing, since noexcept methods such as close
// and freeTransfer report through it. The caller holds mutex_.
void SimulatedBus::violation(std::string text) {
    std::fprintf(stderr, "Simulated USB bus: %s\n", text.c_str());
    violations_.push_back(std::move(text));
}

// Keeps the entry in memory and, if a path is set, also writes it as a line such as "1-7 OUT 0xB3
// 0x0000 0x0000 0", followed by any data bytes. The file is reopened for appending each time, so
// every entry has been written out when this returns.
void SimulatedBus::record(Device &device, BusRecord entry) {
    if (!requestLogPath_.empty()) {
        std::ofstream out(requestLogPath_, std::ios::app);
        if (entry.kind == BusRecord::Kind::LOG_LEVEL) {
            out << fmt::format("{}-{} level {}\n", device.spec.busNumber, device.spec.deviceAddress, entry.level);
        } else {
            out << fmt::format("{}-{} {} 0x{:02X} 0x{:04X} 0x{:04X} {}", device.spec.busNumber,
                               device.spec.deviceAddress, entry.in ? "IN" : "OUT", entry.bRequest, entry.wValue,
                               entry.wIndex, entry.wLength);
            for (const uint8_t byte : entry.data) {
                out << fmt::format(" {:02X}", byte);
            }
            out << '\n';
        }
    }
    device.records.push_back(std::move(entry));
}

// Copies the factory under its own lock and builds the model before taking mutex_, so the two
// locks are never held together and a model's constructor runs under neither.
SimulatedBus::DeviceId SimulatedBus::plug(const DeviceSpec &spec) {
    DeviceModelFactory factory;
    {
        std::lock_guard lock(factoriesMutex());
        const auto found = factories().find(spec.family);
        if (found == factories().end()) {
            throw std::invalid_argument(fmt::format("No simulated device model of family '{}'.", spec.family));
        }
        factory = found->second;
    }
    auto device = std::make_unique<Device>();
    device->spec = spec;
    device->model = factory(spec);
    std::lock_guard lock(mutex_);
    // Only models that take part in clock synchronisation are joined to a cable; others are
    // plugged without one.
    if (auto *member = dynamic_cast<SyncCableMember *>(device->model.get())) {
        cable_.connect(*member, spec.cableGroup);
    }
    device->id = static_cast<DeviceId>(devices_.size());
    devices_.push_back(std::move(device));
    return devices_.back()->id;
}

// Transfers still pending on the device end with LIBUSB_TRANSFER_NO_DEVICE the next time their
// context handles events. Handles stay allocated until they are closed.
void SimulatedBus::unplug(DeviceId id) {
    std::lock_guard lock(mutex_);
    Device &device = deviceLocked(id);
    device.plugged = false;
    // Without this, a handle from before the unplug would work again after a replug.
    ++device.generation;
    device.claimedBy = nullptr;
    wake_.notify_all();
}

// Brings back the same device with its model's state, its records and its remaining faults. Old
// handles stay dead because the generation isn't put back, so a driver has to open the device
// again.
void SimulatedBus::replug(DeviceId id, std::optional<uint8_t> newAddress) {
    std::lock_guard lock(mutex_);
    Device &device = deviceLocked(id);
    device.plugged = true;
    if (newAddress) {
        device.spec.deviceAddress = *newAddress;
    }
    wake_.notify_all();
}

// The action runs with mutex_ held, which keeps the model still but also means that it must not
// call bus methods that take the lock. The wake-up lets a waiting handleEvents see data the action
// made available.
void SimulatedBus::withModel(DeviceId id, const std::function<void(DeviceModel &)> &action) {
    std::lock_guard lock(mutex_);
    action(*deviceLocked(id).model);
    wake_.notify_all();
}

// Replaces whatever was left of an earlier stall for the same request.
void SimulatedBus::stallRequests(DeviceId id, uint8_t bRequest, int count) {
    std::lock_guard lock(mutex_);
    deviceLocked(id).stalls[bRequest] = Countdown{0, count};
}

void SimulatedBus::shortenAnswers(DeviceId id, uint8_t bRequest, size_t bytes, int count) {
    std::lock_guard lock(mutex_);
    deviceLocked(id).shortAnswers[bRequest] = {bytes, count};
}

// An empty delay means that the next `count` control requests are never answered; they can then
// end only by cancellation, timeout or unplugging.
void SimulatedBus::delayAnswers(DeviceId id, std::optional<std::chrono::milliseconds> delay, int count) {
    std::lock_guard lock(mutex_);
    Device &device = deviceLocked(id);
    device.answerDelay = delay;
    device.delayedAnswers = count;
}

// Counts only the first submission of each transfer, not resubmissions from a callback: with skip
// 2 and count 1, the third new transfer on the endpoint fails.
void SimulatedBus::failSubmissions(DeviceId id, uint8_t endpoint, int skip, int count) {
    std::lock_guard lock(mutex_);
    deviceLocked(id).submitFailures[endpoint] = Countdown{skip, count};
}

void SimulatedBus::zeroLengthPackets(DeviceId id, uint8_t endpoint, int count) {
    std::lock_guard lock(mutex_);
    deviceLocked(id).zeroLength[endpoint] = count;
    wake_.notify_all();
}

void SimulatedBus::dataOnCancel(DeviceId id, uint8_t endpoint, size_t bytes) {
    std::lock_guard lock(mutex_);
    deviceLocked(id).cancelData[endpoint] = bytes;
}

// Gathers the callbacks under the lock and calls them after releasing it, so that a callback may
// use the bus. A context gets the message if it has this device open and its level is at least
// `level`.
void SimulatedBus::logFromDevice(DeviceId id, int level, const std::string &message) {
    std::vector<std::pair<ContextState *, seam::LogCallback>> targets;
    {
        std::lock_guard lock(mutex_);
        Device &device = deviceLocked(id);
        for (ContextState *context : contexts_) {
            if (context->openHandles == 0 || context->callback == nullptr || level > context->level) {
                continue;
            }
            for (const auto &ref : context->devices) {
                if (ref->device == &device && ref->openHandles != 0) {
                    targets.emplace_back(context, context->callback);
                    // One message per context is enough.
                    break;
                }
            }
        }
    }
    for (const auto &[context, callback] : targets) {
        callback(asSeam(context), level, message.c_str());
    }
}

std::vector<BusRecord> SimulatedBus::records(DeviceId id) const {
    std::lock_guard lock(mutex_);
    return deviceLocked(id).records;
}

std::vector<std::string> SimulatedBus::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

// Includes cancelled transfers until handleEvents has completed them.
size_t SimulatedBus::pendingTransfers(DeviceId id) const {
    std::lock_guard lock(mutex_);
    const Device &device = deviceLocked(id);
    return static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(), [&device](const auto &pending) {
        return pending->handle->ref->device == &device;
    }));
}

// Counts every call to cancelTransfer, including those that found nothing to cancel.
size_t SimulatedBus::cancelRequests() const {
    std::lock_guard lock(mutex_);
    return cancelRequests_;
}

// Sums over all contexts. Handles that an unplug has killed still count until they are closed.
size_t SimulatedBus::openHandles(DeviceId id) const {
    std::lock_guard lock(mutex_);
    const Device &device = deviceLocked(id);
    size_t count = 0;
    for (ContextState *context : contexts_) {
        for (const auto &ref : context->devices) {
            if (ref->device == &device) {
                count += ref->openHandles;
            }
        }
    }
    return count;
}

// An empty path turns the file log off.
void SimulatedBus::setRequestLogPath(const std::filesystem::path &path) {
    std::lock_guard lock(mutex_);
    requestLogPath_ = path;
}

// ---- Scenario files ----

namespace {

// Reads the rest of the line. Each field is split at its first '=', so "a=b=c" gives key a with
// value "b=c", and a repeated key keeps its last value.
std::map<std::string, std::string> keyValues(std::istringstream &fields) {
    std::map<std::string, std::string> values;
    for (std::string field; fields >> field;) {
        const size_t equals = field.find('=');
        if (equals == std::string::npos) {
            throw std::invalid_argument(fmt::format("'{}' is not key=value", field));
        }
        values[field.substr(0, equals)] = field.substr(equals + 1);
    }
    return values;
}

// Base 0 lets the text choose its base: "0x82" is 130 and "010" is octal 8. A missing key gives
// the fallback, which isn't checked against the maximum.
unsigned long number(const std::map<std::string, std::string> &values, const std::string &key, unsigned long fallback,
                     unsigned long maximum) {
    const auto found = values.find(key);
    if (found == values.end()) {
        return fallback;
    }
    size_t used = 0;
    const unsigned long value = std::stoul(found->second, &used, 0);
    // stoul stops at the first character it can't use, so comparing the length is what rejects
    // text such as "12ms".
    if (used != found->second.size() || value > maximum) {
        throw std::invalid_argument(fmt::format("bad {} '{}'", key, found->second));
    }
    return value;
}

} // namespace

// Reads one entry per line and carries out "device" and "requestLog" entries at once, while "at"
// and "when" entries are stored as faults for later. The lock is taken only where the fault lists
// are touched, because plug and setRequestLogPath take it themselves.
void SimulatedBus::loadScenario(const std::filesystem::path &path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error(fmt::format("Cannot read USB scenario '{}'.", path.string()));
    }
    std::map<std::string, DeviceId> names;
    int lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        try {
            std::istringstream fields(line);
            std::string word;
            if (!(fields >> word) || word[0] == '#') {
                continue;
            }
            if (word == "requestLog") {
                std::string file;
                fields >> file;
                // Used as written, so a relative path starts from the working directory, unlike
                // the trigger files of "when", which start from the scenario's directory.
                setRequestLogPath(file);
            } else if (word == "device") {
                std::string name;
                fields >> name;
                const auto values = keyValues(fields);
                DeviceSpec spec;
                if (values.contains("family")) {
                    spec.family = values.at("family");
                }
                spec.vendorId = static_cast<uint16_t>(number(values, "vendor", spec.vendorId, 0xFFFF));
                spec.productId = static_cast<uint16_t>(number(values, "product", spec.productId, 0xFFFF));
                spec.bcdDevice = static_cast<uint16_t>(number(values, "bcdDevice", spec.bcdDevice, 0xFFFF));
                spec.busNumber = static_cast<uint8_t>(number(values, "bus", spec.busNumber, 0xFF));
                spec.deviceAddress = static_cast<uint8_t>(number(values, "address", spec.deviceAddress, 0xFF));
                // Both a missing key and "none" leave the device without a serial number.
                if (values.contains("serial") && values.at("serial") != "none") {
                    spec.serialNumber = values.at("serial");
                }
                spec.sensorVariant = static_cast<int>(number(values, "variant", 0, 0xFF));
                spec.master = number(values, "master", 1, 1) == 1;
                spec.cableGroup = static_cast<int>(number(values, "cable", 0, 0xFF));
                if (values.contains("generator")) {
                    spec.generator = values.at("generator");
                }
                spec.bytesPerSecond = number(values, "rate", 1000000, 1UL << 40);
                spec.eventFilters = number(values, "filters", 1, 1) == 1;
                // Without the key, the spec keeps its own default, as with "events" below.
                if (values.contains("pace")) {
                    spec.pace = std::stod(values.at("pace"));
                }
                if (values.contains("events")) {
                    spec.eventsPerStep = static_cast<int>(number(values, "events", 0, 1000000));
                }
                spec.framesPerSecond = static_cast<double>(number(values, "frames", 0, 100000));
                // Faults refer to devices by this name. If a name is used twice, later lines mean
                // the later device.
                names[name] = plug(spec);
            } else if (word == "at" || word == "when") {
                TimedFault fault;
                std::string device;
                bool read = false;
                if (word == "at") {
                    unsigned long milliseconds = 0;
                    read = static_cast<bool>(fields >> milliseconds);
                    fault.at = std::chrono::milliseconds(milliseconds);
                } else {
                    std::string trigger;
                    read = static_cast<bool>(fields >> trigger);
                    fault.trigger = path.parent_path() / trigger;
                }
                // The device must have been declared on an earlier line, since names are looked up
                // while reading.
                if (!(read && fields >> fault.kind >> device) || !names.contains(device)) {
                    throw std::invalid_argument(fmt::format("expected: {} <{}> <fault> <device> [key=value ...]", word,
                                                            word == "at" ? "ms" : "file"));
                }
                fault.device = names.at(device);
                fault.arguments = keyValues(fields);
                // A new kind of fault needs an entry here and a branch in applyFaultLocked; with
                // only the entry, it would be accepted and then do nothing.
                static const std::unordered_set<std::string> kinds{"unplug", "replug", "stall",      "short",
                                                                   "slow",   "zlp",    "stallWrite", "submitFailure"};
                if (!kinds.contains(fault.kind)) {
                    throw std::invalid_argument(fmt::format("unknown fault '{}'", fault.kind));
                }
                std::lock_guard lock(mutex_);
                (fault.trigger.empty() ? timedFaults_ : triggeredFaults_).push_back(std::move(fault));
            } else {
                throw std::invalid_argument(fmt::format("unknown entry '{}'", word));
            }
        } catch (const std::exception &error) {
            // Wraps errors from every step of the line, including number parsing and an unknown
            // family in plug, so that the message names the file and the line.
            throw std::runtime_error(
                fmt::format("USB scenario '{}', line {}: {}.", path.string(), lineNumber, error.what()));
        }
    }
    std::lock_guard lock(mutex_);
    // Times count from the load.
    const auto origin = now().time_since_epoch();
    // A fault written as "at 200" becomes due 200 ms after this moment, however long reading the
    // file took.
    for (TimedFault &fault : timedFaults_) {
        fault.at += origin;
    }
    // applyDueFaultsLocked and nextTimerLocked look only at the front, so the earliest fault must
    // come first. Faults with equal times have no guaranteed order.
    std::sort(timedFaults_.begin(), timedFaults_.end(),
              [](const TimedFault &a, const TimedFault &b) { return a.at < b.at; });
}

// Runs on each device scan and on each round of handleEvents. Each fault is taken off its list
// before it is applied, so it happens once.
void SimulatedBus::applyDueFaultsLocked() {
    const auto current = now().time_since_epoch();
    while (!timedFaults_.empty() && timedFaults_.front().at <= current) {
        TimedFault fault = std::move(timedFaults_.front());
        timedFaults_.erase(timedFaults_.begin());
        applyFaultLocked(fault);
    }
    // In the order the scenario lists them, each once its file exists.
    while (!triggeredFaults_.empty()) {
        // With an error_code, exists gives false instead of throwing when the check fails, and the
        // check is repeated next time. Only the front entry is tested, so a later one waits even
        // if its file is already there.
        std::error_code error;
        if (!std::filesystem::exists(triggeredFaults_.front().trigger, error)) {
            break;
        }
        TimedFault fault = std::move(triggeredFaults_.front());
        triggeredFaults_.erase(triggeredFaults_.begin());
        applyFaultLocked(fault);
    }
}

// Does what the public fault methods do, but with mutex_ already held by the caller. Arguments
// that the scenario leaves out take the defaults given here, for example one zero-length packet on
// endpoint 0x82 for a bare "zlp".
void SimulatedBus::applyFaultLocked(const TimedFault &fault) {
    Device &device = deviceLocked(fault.device);
    const auto &values = fault.arguments;
    if (fault.kind == "unplug") {
        device.plugged = false;
        ++device.generation;
        device.claimedBy = nullptr;
    } else if (fault.kind == "replug") {
        device.plugged = true;
        if (values.contains("address")) {
            device.spec.deviceAddress = static_cast<uint8_t>(number(values, "address", 0, 0xFF));
        }
    } else if (fault.kind == "stall") {
        device.stalls[static_cast<uint8_t>(number(values, "request", 0, 0xFF))] =
            Countdown{0, static_cast<int>(number(values, "count", 1, 1000000))};
    } else if (fault.kind == "short") {
        device.shortAnswers[static_cast<uint8_t>(number(values, "request", 0, 0xFF))] = {
            number(values, "bytes", 0, 4096), static_cast<int>(number(values, "count", 1, 1000000))};
    } else if (fault.kind == "slow") {
        // The delay always has a value here, 0 if none is given, so a scenario can make answers
        // late but not leave them out for good.
        device.answerDelay = std::chrono::milliseconds(number(values, "delay", 0, 3600000));
        device.delayedAnswers = static_cast<int>(number(values, "count", 1, 1000000));
    } else if (fault.kind == "zlp") {
        device.zeroLength[static_cast<uint8_t>(number(values, "endpoint", 0x82, 0xFF))] =
            static_cast<int>(number(values, "count", 1, 1000000));
    } else if (fault.kind == "stallWrite") {
        // Only word stream cameras can refuse single register writes; for other models this fault
        // has no effect.
        if (auto *camera = dynamic_cast<WordStreamCamera *>(device.model.get())) {
            camera->stallWrites(static_cast<uint16_t>(number(values, "module", 0, 0xFFFF)),
                                static_cast<uint16_t>(number(values, "parameter", 0, 0xFFFF)),
                                static_cast<int>(number(values, "skip", 0, 1000000)),
                                static_cast<int>(number(values, "count", 1, 1000000)));
        }
    } else if (fault.kind == "submitFailure") {
        device.submitFailures[static_cast<uint8_t>(number(values, "endpoint", 0x82, 0xFF))] =
            Countdown{static_cast<int>(number(values, "skip", 0, 1000000)),
                      static_cast<int>(number(values, "count", 1, 1000000))};
    }
}

// ---- The seam ----

int SimulatedBus::initContext(seam::Context **context, int logLevel, seam::LogCallback callback) {
    // The address of this state is the context pointer the caller gets; exitContext frees it.
    auto *state = new ContextState{logLevel, callback, {}, 0};
    std::lock_guard lock(mutex_);
    contexts_.insert(state);
    *context = asSeam(state);
    return LIBUSB_SUCCESS;
}

// The context must not be used afterwards, nor the device pointers obtained through it, since its
// DeviceRefs go with it. Handles left open are noted as a violation.
void SimulatedBus::exitContext(seam::Context *context) noexcept {
    auto *state = reinterpret_cast<ContextState *>(context);
    std::lock_guard lock(mutex_);
    if (state->openHandles != 0) {
        violation(fmt::format("Context exited with {} handles open.", state->openHandles));
    }
    contexts_.erase(state);
    delete state;
}

int SimulatedBus::setLogLevel(seam::Context *context, int logLevel) {
    auto *state = reinterpret_cast<ContextState *>(context);
    std::lock_guard lock(mutex_);
    state->level = logLevel;
    // The change is recorded once for each device this context has open, however many handles it
    // has on it, so tests can see where it falls among the control requests.
    for (const auto &ref : state->devices) {
        if (ref->openHandles != 0) {
            BusRecord entry;
            entry.kind = BusRecord::Kind::LOG_LEVEL;
            entry.level = logLevel;
            record(*ref->device, std::move(entry));
        }
    }
    return LIBUSB_SUCCESS;
}

// Lists the plugged devices and returns their number. The list passes to the caller.
int SimulatedBus::getDeviceList(seam::Context *context, seam::DeviceList **list) {
    auto *state = reinterpret_cast<ContextState *>(context);
    auto made = std::make_unique<SimulatedDeviceList>();
    std::lock_guard lock(mutex_);
    // A scan sees the plugging and unplugging that is due, also while no device is open to handle events.
    applyDueFaultsLocked();
    for (const auto &device : devices_) {
        if (!device->plugged) {
            continue;
        }
        DeviceRef *ref = nullptr;
        // Reuses the DeviceRef of an earlier scan, so a device keeps the same pointer within a
        // context, even after a replug at a new address.
        for (const auto &known : state->devices) {
            if (known->device == device.get()) {
                ref = known.get();
            }
        }
        if (ref == nullptr) {
            state->devices.push_back(std::make_unique<DeviceRef>(DeviceRef{device.get(), state, 0}));
            ref = state->devices.back().get();
        }
        seam::DeviceInfo info;
        info.device = reinterpret_cast<seam::Device *>(ref);
        info.descriptorRead = true;
        info.vendorId = device->spec.vendorId;
        info.productId = device->spec.productId;
        info.bcdDevice = device->spec.bcdDevice;
        // A string index of 0 means that there is no serial number. A device with an unreadable
        // serial still announces one, and the failure comes only when getStringDescriptorAscii is
        // called.
        info.iSerialNumber = (device->spec.serialNumber || device->spec.serialUnreadable) ? 3 : 0;
        info.busNumber = device->spec.busNumber;
        info.deviceAddress = device->spec.deviceAddress;
        made->infos.push_back(info);
    }
    *list = made.release();
    return static_cast<int>((*list)->devices().size());
}

void SimulatedBus::freeDeviceList(seam::DeviceList *list) noexcept {
    delete static_cast<SimulatedDeviceList *>(list);
}

int SimulatedBus::getMaxPacketSize(seam::Device *device, uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    return reinterpret_cast<DeviceRef *>(device)->device->model->maxPacketSize(endpoint);
}

// Checks the current state of the device, not that of the scan: a device unplugged since then
// gives LIBUSB_ERROR_NO_DEVICE, and one plugged back in opens through the old pointer.
int SimulatedBus::open(seam::Device *device, seam::DeviceHandle **handle) {
    auto *ref = reinterpret_cast<DeviceRef *>(device);
    std::lock_guard lock(mutex_);
    if (!ref->device->plugged) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (ref->device->spec.openFails) {
        return LIBUSB_ERROR_ACCESS;
    }
    auto *opened = new Handle{ref, ref->device->generation, 1, 0};
    ++ref->context->openHandles;
    ++ref->openHandles;
    *handle = reinterpret_cast<seam::DeviceHandle *>(opened);
    return LIBUSB_SUCCESS;
}

// The handle is freed even with transfers pending, which is a violation because those entries
// still point to it. Every transfer has to be completed through handleEvents first.
void SimulatedBus::close(seam::DeviceHandle *handle) noexcept {
    auto *state = reinterpret_cast<Handle *>(handle);
    std::lock_guard lock(mutex_);
    if (state->pending != 0) {
        violation(fmt::format("Handle closed with {} transfers pending.", state->pending));
    }
    // Drops the claim only if this handle holds it; after a replug, another handle may have it.
    if (state->ref->device->claimedBy == state) {
        state->ref->device->claimedBy = nullptr;
    }
    --state->ref->context->openHandles;
    --state->ref->openHandles;
    delete state;
}

seam::Device *SimulatedBus::getDevice(seam::DeviceHandle *handle) noexcept {
    return reinterpret_cast<seam::Device *>(reinterpret_cast<Handle *>(handle)->ref);
}

int SimulatedBus::getConfiguration(seam::DeviceHandle *handle, int *configuration) {
    std::lock_guard lock(mutex_);
    *configuration = reinterpret_cast<Handle *>(handle)->configuration;
    return LIBUSB_SUCCESS;
}

int SimulatedBus::setConfiguration(seam::DeviceHandle *handle, int configuration) {
    std::lock_guard lock(mutex_);
    reinterpret_cast<Handle *>(handle)->configuration = configuration;
    return LIBUSB_SUCCESS;
}

// Claiming again with the same handle succeeds, while a second handle gets LIBUSB_ERROR_BUSY until
// the first releases or closes.
int SimulatedBus::claimInterface(seam::DeviceHandle *handle, int) {
    auto *state = reinterpret_cast<Handle *>(handle);
    std::lock_guard lock(mutex_);
    Device &device = *state->ref->device;
    if (!device.plugged || state->generation != device.generation) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (device.claimedBy != nullptr && device.claimedBy != state) {
        return LIBUSB_ERROR_BUSY;
    }
    device.claimedBy = state;
    return LIBUSB_SUCCESS;
}

int SimulatedBus::releaseInterface(seam::DeviceHandle *handle, int) {
    auto *state = reinterpret_cast<Handle *>(handle);
    std::lock_guard lock(mutex_);
    // Also the result after an unplug, which has already taken the claim away.
    if (state->ref->device->claimedBy != state) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    state->ref->device->claimedBy = nullptr;
    return LIBUSB_SUCCESS;
}

int SimulatedBus::getStringDescriptorAscii(seam::DeviceHandle *handle, uint8_t, unsigned char *data, int length) {
    auto *state = reinterpret_cast<Handle *>(handle);
    std::lock_guard lock(mutex_);
    const DeviceSpec &spec = state->ref->device->spec;
    if (spec.serialUnreadable || !spec.serialNumber) {
        return LIBUSB_ERROR_PIPE;
    }
    // As libusb: at most length - 1 characters and a terminating NUL.
    const int copied = std::min(static_cast<int>(spec.serialNumber->size()), length - 1);
    // With a length of 5, the serial "Q0000001" becomes "Q000" plus the NUL, and 4 is returned.
    std::memcpy(data, spec.serialNumber->data(), static_cast<size_t>(std::max(copied, 0)));
    data[std::max(copied, 0)] = 0;
    return copied;
}

int SimulatedBus::clearHalt(seam::DeviceHandle *, uint8_t) {
    return LIBUSB_SUCCESS;
}

// Lets `skip` allocations through and then makes the next `count` return null. A new call replaces
// what was left of the last one.
void SimulatedBus::failTransferAllocations(int skip, int count) {
    std::lock_guard lock(mutex_);
    allocationsToSkip_ = skip;
    allocationsToFail_ = count;
}

libusb_transfer *SimulatedBus::allocTransfer() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (allocationsToFail_ > 0) {
            if (allocationsToSkip_ > 0) {
                --allocationsToSkip_;
            } else {
                --allocationsToFail_;
                return nullptr;
            }
        }
    }
    // Zeroed memory gives the transfer null pointers, no flags and no timeout. There is no room
    // for isochronous packet descriptors.
    return static_cast<libusb_transfer *>(std::calloc(1, sizeof(libusb_transfer)));
}

void SimulatedBus::freeTransfer(libusb_transfer *transfer) noexcept {
    if (transfer == nullptr) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (pendingByTransfer_.contains(transfer)) {
            violation("Transfer freed while pending.");
        }
        // The allocator may give the same address to a new transfer, which would otherwise be
        // taken for a resubmission and skip the submission faults.
        submittedBefore_.erase(transfer);
    }
    // The flag hands the buffer to the bus, so it must come from malloc or a relative. It goes
    // first because the transfer holds the pointer to it.
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0) {
        std::free(transfer->buffer);
    }
    std::free(transfer);
}

// Queues the transfer and returns; the callback never runs from here. For a control transfer, the
// model acts now and only the answer waits, so a request takes effect even if it is cancelled or
// times out afterwards.
int SimulatedBus::submitTransfer(libusb_transfer *transfer) {
    auto *handle = reinterpret_cast<Handle *>(transfer->dev_handle);
    std::lock_guard lock(mutex_);
    Device &device = *handle->ref->device;
    if (!device.plugged || handle->generation != device.generation) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (pendingByTransfer_.contains(transfer)) {
        return LIBUSB_ERROR_BUSY;
    }
    // A packet size below 1 is how a model says that it has no such endpoint.
    if (transfer->type != LIBUSB_TRANSFER_TYPE_CONTROL && device.model->maxPacketSize(transfer->endpoint) < 1) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    const bool fresh = submittedBefore_.insert(transfer).second;
    if (fresh) {
        const auto failures = device.submitFailures.find(transfer->endpoint);
        if (failures != device.submitFailures.end() && failures->second.hit()) {
            // Forgets the failed attempt, so a retry with the same transfer counts as a first
            // submission again.
            submittedBefore_.erase(transfer);
            return LIBUSB_ERROR_IO;
        }
    }

    auto pending = std::make_unique<Pending>();
    pending->transfer = transfer;
    pending->handle = handle;
    const Clock::time_point current = now();
    if (transfer->timeout != 0) {
        pending->deadline = current + std::chrono::milliseconds(transfer->timeout);
    }
    if (transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
        pending->control = true;
        // The setup packet at the start of the buffer is little-endian, as USB defines it, so its
        // 16-bit fields are converted to host order.
        const libusb_control_setup *setup = libusb_control_transfer_get_setup(transfer);
        ControlSetup request{setup->bmRequestType, setup->bRequest, libusb_le16_to_cpu(setup->wValue),
                             libusb_le16_to_cpu(setup->wIndex), libusb_le16_to_cpu(setup->wLength)};
        const std::span<const uint8_t> outData =
            request.in() ? std::span<const uint8_t>()
                         : std::span<const uint8_t>(libusb_control_transfer_get_data(transfer), request.wLength);
        // Recorded before any stall is decided, so refused requests appear in the log too. Data is
        // kept only for OUT requests.
        record(device,
               BusRecord{BusRecord::Kind::CONTROL, request.in(), request.bRequest, request.wValue, request.wIndex,
                         request.wLength, std::vector<uint8_t>(outData.begin(), outData.end()), 0});
        const auto stall = device.stalls.find(request.bRequest);
        // An injected stall never reaches the model, so the device's state stays as it was.
        if (stall != device.stalls.end() && stall->second.hit()) {
            pending->answer.status = LIBUSB_TRANSFER_STALL;
        } else {
            pending->answer = device.model->control(request, outData);
        }
        // A device can't send more than the host asked for.
        if (pending->answer.data.size() > request.wLength) {
            pending->answer.data.resize(request.wLength);
        }
        const auto shorter = device.shortAnswers.find(request.bRequest);
        if (shorter != device.shortAnswers.end() && shorter->second.second > 0) {
            --shorter->second.second;
            // The minimum keeps a fault from lengthening an answer: an 8-byte answer cut to 2
            // keeps 2, and one of 1 byte keeps 1.
            pending->answer.data.resize(std::min(pending->answer.data.size(), shorter->second.first));
        }
        // Due at once, but still delivered by the next handleEvents.
        pending->dueAt = current;
        if (device.delayedAnswers > 0) {
            --device.delayedAnswers;
            pending->dueAt = device.answerDelay ? std::optional(current + *device.answerDelay) : std::nullopt;
        }
    }
    // The map points into the entry that pending_ owns. Moving the unique_ptr below doesn't move
    // the entry, so the pointer holds until handleEvents erases both.
    pendingByTransfer_[transfer] = pending.get();
    ++handle->pending;
    pending_.push_back(std::move(pending));
    wake_.notify_all();
    return LIBUSB_SUCCESS;
}

// Only marks the transfer. It stays pending until handleEvents completes it with
// LIBUSB_TRANSFER_CANCELLED, so its memory must be kept until the callback. A second cancel gives
// LIBUSB_ERROR_NOT_FOUND.
int SimulatedBus::cancelTransfer(libusb_transfer *transfer) {
    std::lock_guard lock(mutex_);
    ++cancelRequests_;
    const auto found = pendingByTransfer_.find(transfer);
    if (found == pendingByTransfer_.end() || found->second->cancelled) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    found->second->cancelled = true;
    wake_.notify_all();
    return LIBUSB_SUCCESS;
}

// Decides whether a pending transfer ends now and fills in its result.
bool SimulatedBus::completeLocked(Pending &pending, Clock::time_point current) {
    libusb_transfer &transfer = *pending.transfer;
    Device &device = *pending.handle->ref->device;
    transfer.actual_length = 0;
    // The order of the checks is their precedence: a missing device beats a cancellation, which
    // beats an answer or data, which beats a timeout.
    if (!device.plugged || pending.handle->generation != device.generation) {
        transfer.status = LIBUSB_TRANSFER_NO_DEVICE;
        return true;
    }
    const size_t room = static_cast<size_t>(std::max(transfer.length, 0));
    if (pending.cancelled) {
        transfer.status = LIBUSB_TRANSFER_CANCELLED;
        // A cancelled transfer can still carry data that arrived before the cancel took hold. The
        // bytes are taken from the model's stream, so a driver that ignores them has a gap.
        const auto carried = device.cancelData.find(transfer.endpoint);
        if (!pending.control && carried != device.cancelData.end()) {
            transfer.actual_length = static_cast<int>(device.model->read(
                transfer.endpoint, std::span<uint8_t>(transfer.buffer, std::min(room, carried->second)), current));
        }
        return true;
    }
    if (pending.control) {
        if (pending.dueAt && *pending.dueAt <= current) {
            transfer.status = pending.answer.status;
            if (transfer.status == LIBUSB_TRANSFER_COMPLETED) {
                // The length of a control transfer includes the 8 setup bytes at the front of its
                // buffer: one of length 12 has room for 4 bytes of data.
                const size_t length = std::min(pending.answer.data.size(), room - LIBUSB_CONTROL_SETUP_SIZE);
                std::copy_n(pending.answer.data.begin(), length, libusb_control_transfer_get_data(&transfer));
                transfer.actual_length = static_cast<int>(length);
            }
            return true;
        }
    } else {
        auto zeroLength = device.zeroLength.find(transfer.endpoint);
        if (zeroLength != device.zeroLength.end() && zeroLength->second > 0) {
            // Completes with no data and without asking the model, so the stream itself loses
            // nothing.
            --zeroLength->second;
            transfer.status = LIBUSB_TRANSFER_COMPLETED;
            return true;
        }
        const size_t read = device.model->read(transfer.endpoint, std::span<uint8_t>(transfer.buffer, room), current);
        // A read of 0 bytes leaves the transfer pending, to be tried again on the next round.
        if (read > 0) {
            transfer.status = LIBUSB_TRANSFER_COMPLETED;
            transfer.actual_length = static_cast<int>(read);
            return true;
        }
    }
    // Checked last, so data or an answer that is ready at the deadline still wins.
    if (pending.deadline && *pending.deadline <= current) {
        transfer.status = LIBUSB_TRANSFER_TIMED_OUT;
        return true;
    }
    return false;
}

// Finds the next moment at which something could change: an answer, a timeout or a fault.
// handleEvents jumps to it in virtual mode and sleeps no longer than that in real mode.
std::optional<Clock::time_point> SimulatedBus::nextTimerLocked() const {
    std::optional<Clock::time_point> next;
    const Clock::time_point current = now();
    // Only future events: a due one of another context is that context's to handle.
    const auto earlier = [&next, current](Clock::time_point candidate) {
        if (candidate > current && (!next || candidate < *next)) {
            next = candidate;
        }
    };
    for (const auto &pending : pending_) {
        if (pending->control && pending->dueAt) {
            earlier(*pending->dueAt);
        }
        if (pending->deadline) {
            earlier(*pending->deadline);
        }
    }
    if (!timedFaults_.empty()) {
        // The list is sorted, so the front is the earliest.
        earlier(Clock::time_point(timedFaults_.front().at));
    }
    if (!triggeredFaults_.empty()) {
        // A file has no wake-up of its own: look for it every few milliseconds.
        earlier(now() + std::chrono::milliseconds(5));
    }
    return next;
}

// Loops until at least one transfer of this context completes or the timeout runs out. Transfers
// of other contexts are left for their own calls, but due faults are applied for the whole bus.
int SimulatedBus::handleEvents(seam::Context *context, std::chrono::microseconds timeout) {
    auto *state = reinterpret_cast<ContextState *>(context);
    // The timeout runs on the real clock in both modes.
    const auto realDeadline = Clock::now() + timeout;
    std::vector<libusb_transfer *> done;
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            applyDueFaultsLocked();
            const Clock::time_point current = now();
            // Goes through the transfers in the order they were submitted, so several reads queued
            // on one endpoint receive the stream in that order.
            for (auto it = pending_.begin(); it != pending_.end();) {
                Pending &pending = **it;
                if (pending.handle->ref->context != state || !completeLocked(pending, current)) {
                    ++it;
                    continue;
                }
                done.push_back(pending.transfer);
                --pending.handle->pending;
                // The transfer leaves the books before its callback runs; otherwise a callback
                // that resubmits it would get LIBUSB_ERROR_BUSY.
                pendingByTransfer_.erase(pending.transfer);
                it = pending_.erase(it);
            }
            if (!done.empty()) {
                break;
            }
            const std::optional<Clock::time_point> next = nextTimerLocked();
            if (mode_ == ClockMode::VIRTUAL && next) {
                // Jumps straight to the next event instead of sleeping, so a timeout of 100 ms
                // passes at once. The maximum keeps virtual time from going back.
                virtualNow_ = std::max(virtualNow_, *next);
                continue;
            }
            const auto realNow = Clock::now();
            if (realNow >= realDeadline) {
                break;
            }
            // Pending reads of generators with a rate are looked at again every millisecond.
            auto wakeAt = std::min(realDeadline, realNow + std::chrono::milliseconds(1));
            if (mode_ == ClockMode::REAL && next) {
                wakeAt = std::min(wakeAt, *next);
            }
            // The wait releases the lock, so other threads can submit, cancel or unplug; their
            // notification ends it early.
            wake_.wait_until(lock, wakeAt);
        }
    }
    for (libusb_transfer *transfer : done) {
        // Called without the lock, because callbacks usually submit or free transfers, which takes
        // it. A callback may free its transfer, so nothing touches it afterwards.
        transfer->callback(transfer);
    }
    return LIBUSB_SUCCESS;
}

} // namespace ek::test::usb

namespace ek::io::camera::usb {

// Gives the one bus of the process, or null if no scenario is set. The environment is read on the
// first call only, so later changes to the variable have no effect.
Backend *simulatedBusFromEnvironment() {
    static Backend *const bus = []() -> Backend * {
        const char *scenario = std::getenv("EK_USB_SCENARIO");
        if (scenario == nullptr || scenario[0] == '\0') {
            return nullptr;
        }
        // Never destroyed: modules may use it until the process ends.
        auto *simulated = new ek::test::usb::SimulatedBus(ek::test::usb::SimulatedBus::ClockMode::REAL);
        try {
            simulated->loadScenario(scenario);
        } catch (const std::exception &error) {
            // A scenario that can't be loaded is only reported. The bus is still returned, with
            // the devices declared before the bad line.
            std::fprintf(stderr, "%s\n", error.what());
        }
        return simulated;
    }();
    return bus;
}

} // namespace ek::io::camera::usb
