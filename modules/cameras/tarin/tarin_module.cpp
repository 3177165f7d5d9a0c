// ek_tarin: lifecycle, outputs and run loop of the TARIN camera module (see tarin_module.hpp).

#include "tarin_module.hpp"

#include "cameras/common/camera_log_adapter.hpp"
#include "cameras/common/camera_options.hpp"
#include "cameras/common/device_discovery_hook.hpp"
#include "cameras/common/time_sync.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/trigger.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace ek_runtime {

namespace {

// Idle wait of a cycle in which no stream had data.
constexpr std::chrono::microseconds IDLE_SLEEP{500};

void sleepIdle() {
    timespec remaining{0, std::chrono::duration_cast<std::chrono::nanoseconds>(IDLE_SLEEP).count()};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

} // namespace

// ---- Registrations ----

void TARIN::Registrations::addListener(const ek::Config::Node node, void *userData,
                                       const ekConfigAttributeListenerFunction function) {
    // Recorded first: a listener the tree holds must always be removable.
    listeners_.push_back({node, userData, function});
    node.addAttributeListener(userData, function);
}

void TARIN::Registrations::removeListener(void *userData, const ekConfigAttributeListenerFunction function) {
    for (auto entry = listeners_.begin(); entry != listeners_.end(); ++entry) {
        if (entry->userData == userData && entry->function == function) {
            entry->node.removeAttributeListener(userData, function);
            listeners_.erase(entry);
            return;
        }
    }
}

void TARIN::Registrations::addExposureUpdater(const ek::Config::Node frames, TARIN *module) {
    updaterNode_ = frames;
    updaterModule_ = module;
    frames.attributeUpdaterAdd("exposureDuration", ek::Config::INT, &TARIN::configFramesExposureUpdater, module, false);
}

void TARIN::Registrations::release() noexcept {
    if (updaterNode_ != nullptr) {
        ekConfigNodeAttributeUpdaterRemove(updaterNode_, "exposureDuration", EK_CONFIG_INT,
                                           &TARIN::configFramesExposureUpdater, updaterModule_);
        updaterNode_ = ek::Config::Node();
    }
    while (!listeners_.empty()) {
        const Listener &last = listeners_.back();
        last.node.removeAttributeListener(last.userData, last.function);
        listeners_.pop_back();
    }
}

// ---- Static declarations ----

void TARIN::initOutputs(ek::OutputDefinitionList &list) {
    list.addEventOutput("events");
    list.addFrameOutput("frames");
    list.addIMUOutput("imu");
    list.addTriggerOutput("triggers");
}

TARIN::UsbLogLevel TARIN::usbLogLevel(const std::string_view logLevel) noexcept {
    if (logLevel == "ERROR" || logLevel == "EMERGENCY" || logLevel == "ALERT" || logLevel == "CRITICAL") {
        return UsbLogLevel::ERROR;
    }
    if (logLevel == "WARNING") {
        return UsbLogLevel::WARNING;
    }
    if (logLevel == "DEBUG") {
        return UsbLogLevel::DEBUG;
    }
    return UsbLogLevel::INFO;
}

// ---- Construction ----

TARIN::Device TARIN::openDevice(const std::vector<Device::DeviceDescriptor> &found, const ek::SharedLog &log,
                                const UsbLogLevel level) {
    if (found.empty()) {
        throw std::out_of_range("No TARIN camera found.");
    }
    return Device(found.front(), cameraLogAdapter(log), level);
}

TARIN::Device TARIN::openCamera(const ek::RuntimeConfig &config, const ek::SharedLog &log) {
    const UsbLogLevel level = usbLogLevel(config.getCopy<ek::Config::STRING>("logLevel"));
    return openDevice(Device::findDevices(config.getCopy<ek::Config::STRING>("serialNumber"), cameraLogAdapter(log)),
                      log, level);
}

TARIN::TARIN() : device(openCamera(config, sharedLog)) {
    const std::string name = device.getCameraName();
    const cv::Size eventSize = device.getEventResolution().value_or(cv::Size());
    const cv::Size frameSize = device.getFrameResolution().value_or(cv::Size());

    const auto events = outputs.getEventOutput("events");
    const auto frames = outputs.getFrameOutput("frames");
    events.createSourceAttribute(name);
    events.createSizeAttributes(eventSize.width, eventSize.height);
    frames.createSourceAttribute(device.getCameraName());
    frames.createSizeAttributes(frameSize.width, frameSize.height);
    outputs.getIMUOutput("imu").createSourceAttribute(device.getCameraName());
    outputs.getTriggerOutput("triggers").createSourceAttribute(device.getCameraName());

    sensorModel = static_cast<int32_t>(device.getSensorModel());

    TimeSync::checkConfigFields(moduleNode, device);
    sourceInfoNode = moduleNode.getRelativeNode("sourceInfo/");
    createSourceInfo(sourceInfoNode);
    events.infoNode().create<ek::Config::INT>(
        "eventsPixelArrangement", static_cast<int32_t>(device.getEventColorFilter()), {0, 4},
        ek::Config::READ_ONLY | ek::Config::NO_EXPORT, "Event sensor initial color-filter pattern.");

    probeFilters();

    configEventsCreateDynamic();
    configFramesCreateDynamic();
    configBiasCreateDynamic();

    if (sensorModel == static_cast<int32_t>(Device::SensorModel::TARIN240C) &&
        device.getDeviceDescriptor().deviceType == 3 && config.getCopy<ek::Config::BOOL>("events/runEvents")) {
        // This sensor cannot read events and frames out at the same time on this board.
        config.set<ek::Config::BOOL>("frames/runFrames", false);
    }

    // Changes made by clients from here on are counted, so none is lost between a group's first apply and the
    // moment its listener exists.
    for (size_t group = 0; group < GROUP_COUNT; ++group) {
        groupNodes[group] = moduleNode.getRelativeNode(GROUP_NODES[group]);
        startupWatches[group].owner = std::this_thread::get_id();
        registrations.addListener(groupNodes[group], &startupWatches[group], &TARIN::startupCounter);
    }
    applyAll();
    registerListeners();
}

void TARIN::createSourceInfo(const ek::Config::Node sourceInfo) {
    constexpr int flags = ek::Config::READ_ONLY | ek::Config::NO_EXPORT;
    const int32_t logic = device.getLogicVersion();
    const int32_t patch = device.getLogicPatchLevel();
    const std::string source = device.getCameraName();
    const auto length = static_cast<int32_t>(source.size());
    createIdentityAttributes(sourceInfo, device);
    sourceInfo.create<ek::Config::INT>("logicVersion", logic, {logic, logic}, flags, "Device FPGA logic version.");
    sourceInfo.create<ek::Config::INT>("logicPatchLevel", patch, {patch, patch}, flags,
                                       "Device FPGA logic patch level.");
    sourceInfo.create<ek::Config::STRING>("source", source, {length, length}, flags, "Device source information.");
    TimeSync::createSourceInfoAttributes(sourceInfo, device);
    sourceInfo.create<ek::Config::INT>("framesPixelArrangement", static_cast<int32_t>(device.getFrameColorFilter()),
                                       {0, 4}, flags, "Frame sensor initial color-filter pattern.");
}

void TARIN::probeFilters() {
    try {
        static_cast<void>(device.getBackgroundActivityFilter());
        backgroundActivityFilterSupported = true;
    } catch (const std::exception &) {
        // No such filter on this camera: no options for it.
    }
    try {
        static_cast<void>(device.getSkipFilter());
        skipFilterSupported = true;
    } catch (const std::exception &) {
    }
}

void TARIN::applyAll() {
    for (size_t group = 0; group < GROUP_COUNT; ++group) {
        apply(static_cast<Group>(group));
    }
}

void TARIN::registerListeners() {
    std::array<uint32_t, GROUP_COUNT> seen{};
    for (size_t group = 0; group < GROUP_COUNT; ++group) {
        seen[group] = startupWatches[group].changes.load();
        registrations.addListener(groupNodes[group], this, trampoline(static_cast<Group>(group)));
    }
    registrations.addExposureUpdater(groupNodes[FRAMES], this);
    registrations.addListener(sourceInfoNode, &tsOffsetChanged, &TimeSync::offsetNotify);

    // A change counted up to here may have come after the group's first apply and before its listener; those
    // counted later reach the listener too, and one more apply is harmless.
    for (size_t group = 0; group < GROUP_COUNT; ++group) {
        if (startupWatches[group].changes.load() != 0 || seen[group] != 0) {
            apply(static_cast<Group>(group));
        }
    }
    for (size_t group = 0; group < GROUP_COUNT; ++group) {
        registrations.removeListener(&startupWatches[group], &TARIN::startupCounter);
    }
}

void TARIN::startupCounter(ekConfigNode, void *userData, enum ekConfigAttributeEvents, const char *,
                           enum ekConfigAttributeType, union ekConfigAttributeValue) {
    auto *watch = static_cast<StartupWatch *>(userData);
    if (std::this_thread::get_id() != watch->owner) {
        watch->changes.fetch_add(1);
    }
}

// ---- Run loop ----

void TARIN::run() {
    if (!device.isRunning()) {
        config.set<ek::Config::BOOL>("running", false);
        return;
    }

    bool moved = false;
    if (std::optional<std::vector<ek::Event>> batch = device.getNextEvents()) {
        moved = true;
        auto packet = outputs.getEventOutput("events").data();
        packet.getPacket()->elements = std::move(*batch);
        packet.commit();
    }
    if (std::optional<ek::Frame> frame = device.getNextFrame()) {
        moved = true;
        auto out = outputs.getFrameOutput("frames").data();
        out->timestamp = frame->timestamp;
        out->positionX = frame->positionX;
        out->positionY = frame->positionY;
        out->image = std::move(frame->image);
        out->exposure = frame->exposure;
        out->source = frame->source;
        out.commit();
    }
    if (std::optional<std::vector<ek::IMU>> imu = device.getNextImuBatch()) {
        moved = true;
        auto packet = outputs.getIMUOutput("imu").data();
        packet.getPacket()->elements = std::move(*imu);
        packet.commit();
    }
    if (std::optional<std::vector<ek::Trigger>> triggers = device.getNextTriggerBatch()) {
        moved = true;
        auto packet = outputs.getTriggerOutput("triggers").data();
        packet.getPacket()->elements = std::move(*triggers);
        packet.commit();
    }
    if (!moved) {
        sleepIdle();
    }
}

void TARIN::configUpdate() {
    const UsbLogLevel level = usbLogLevel(config.getCopy<ek::Config::STRING>("logLevel"));
    // Not under `configLock`: the synchronisation reads and writes this and other modules' nodes, and a group
    // listener may hold one of them while it waits for that lock. Both device calls carry their own locks.
    device.setLogLevel(level);
    TimeSync::execute(moduleNode, device, tsOffsetChanged, log);
}

// ---- Destruction ----

TARIN::~TARIN() {
    close();
}

void TARIN::close() noexcept {
    // Listeners and the updater go first: the exposure save below writes `frames/` while holding the option table.
    registrations.release();
    try {
        const auto exposure = static_cast<int32_t>(device.getExposureDuration().count());
        config.set<ek::Config::INT>("frames/exposureDuration", exposure);
    } catch (const std::exception &) {
        // A camera that is gone keeps the value the tree holds.
    }
    const auto losses = device.getPacketLosses();
    if (losses.events + losses.frames + losses.imu + losses.triggers != 0) {
        sharedLog.format(ek::logLevel::WARNING,
                         "Data overwritten before it was sent on: {} event batches, {} frames, {} IMU batches, {} "
                         "trigger batches.",
                         losses.events, losses.frames, losses.imu, losses.triggers);
    }
    try {
        sourceInfoNode.removeAllAttributes();
        TimeSync::resetConfigFields(moduleNode);
    } catch (const std::exception &exception) {
        sharedLog.format(ek::logLevel::ERROR, "Closing failed: {}", exception.what());
    }
}

} // namespace ek_runtime

EK_REGISTER_MODULE_CLASS(ek_runtime::TARIN)
EK_CAMERA_DISCOVERY_HOOK(ek::io::camera::TARIN, "tarin_", "ek_tarin")
