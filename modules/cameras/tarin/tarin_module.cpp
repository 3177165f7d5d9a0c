// ek_tarin: lifecycle, outputs and cycle of the TARIN camera module (see tarin_module.hpp).

#include "tarin_module.hpp"

#include "cameras/common/device_discovery_hook.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/trigger.hpp"

#include "ek-sdk/module_statics.hpp"

#include <exception>
#include <optional>

namespace ek_runtime {

void TARIN::initOutputs(ek::OutputDefinitionList &list) {
    list.addEventOutput("events");
    list.addFrameOutput("frames");
    list.addIMUOutput("imu");
    list.addTriggerOutput("triggers");
}

// ---- Construction ----

TARIN::TARIN() : CameraModule("TARIN") {
    describeOutput(eventsOutput, device.getEventResolution().value_or(cv::Size()));
    describeOutput(framesOutput, device.getFrameResolution().value_or(cv::Size()));
    describeOutput(imuOutput);
    describeOutput(triggersOutput);

    sensorModel = static_cast<int32_t>(device.getSensorModel());

    publishCamera();
    sourceInfo.create<ek::Config::INT>("framesPixelArrangement", static_cast<int32_t>(device.getFrameColorFilter()),
                                       {0, 4}, ek::Config::READ_ONLY | ek::Config::NO_EXPORT,
                                       "Frame sensor initial color-filter pattern.");
    eventsOutput.infoNode().create<ek::Config::INT>(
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

    groups.setWriteBack([this](const size_t group) { writeBack(group); },
                        [this](const GroupChange &change) { return ownWrite(change); });
    attachGroups(groups, [this] { exposureUpdater.add(groups.node(FRAMES), this); });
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

void TARIN::ExposureUpdater::add(const ek::Config::Node frames, TARIN *module) {
    frames.attributeUpdaterAdd("exposureDuration", ek::Config::INT, &TARIN::configFramesExposureUpdater, module, false);
    node_ = frames;
    module_ = module;
}

void TARIN::ExposureUpdater::remove() noexcept {
    if (module_ != nullptr) {
        ekConfigNodeAttributeUpdaterRemove(node_, "exposureDuration", EK_CONFIG_INT,
                                           &TARIN::configFramesExposureUpdater, module_);
        module_ = nullptr;
    }
}

// ---- Cycle ----

bool TARIN::deliver() {
    return anyTaken({handOver(device.getNextEvents(), eventsOutput), handOver(device.getNextFrame(), framesOutput),
                     handOver(device.getNextImuBatch(), imuOutput),
                     handOver(device.getNextTriggerBatch(), triggersOutput)});
}

// ---- Destruction ----

TARIN::~TARIN() {
    close();
}

void TARIN::close() noexcept {
    // Listeners and the updater go first: the exposure save below writes `frames/` while holding the option table.
    groups.detach();
    exposureUpdater.remove();
    try {
        // Stopped, the camera chooses no exposure: the option is the user's again (writable, saved), and takes the
        // exposure in use also when the camera chose it.
        configFramesSetupExposure(groups.node(FRAMES), false);
    } catch (const std::exception &) {
        // The module glue declares the option as the class does once the module is gone.
    }
    try {
        const auto exposure = static_cast<int32_t>(device.getExposureDuration().count());
        config.set<ek::Config::INT>("frames/exposureDuration", exposure);
    } catch (const std::exception &) {
        // A camera that is gone keeps the value the tree holds.
    }
}

} // namespace ek_runtime

EK_REGISTER_MODULE_CLASS(ek_runtime::TARIN)
EK_CAMERA_DISCOVERY_HOOK(ek::io::camera::TARIN, "tarin_", "ek_tarin")
