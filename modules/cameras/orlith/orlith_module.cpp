// The Orlith camera module: opens one Orlith camera (the first one found, or the one `serialNumber` names), applies
// the option groups `system/`, `frames/`, `events/` and `imu/` to it through one attribute listener each, and in every
// cycle moves what the camera's USB thread decoded to the nine outputs: reconstructed frames, the I- and P-frame
// images with their motion vectors and rendered views, events, IMU samples and supply-rail power measurements.
//
// Failure: no camera, or a camera that fails to open or to take the system, events or IMU settings, fails the start
// and disables the module; a frames setting the camera refuses is one warning and leaves the camera as it was. A
// listener's error goes back to whoever changed the attribute. An unplugged camera stops the module.
//
// Lock order (docs/locking.md): a group listener holds its node's lock and then takes the configuration lock, so
// nothing done under the lock waits for a group node: each apply reads its group's node alone before it takes the lock
// (OptionGroups, modules/cameras/common/option_groups.hpp), and the frames group writes the applied exposure back into
// the tree after the lock is released.

#include "cameras/common/camera_module.hpp"
#include "cameras/common/camera_options.hpp"
#include "cameras/common/device_discovery_hook.hpp"
#include "cameras/common/failure_text.hpp"
#include "cameras/common/imu_options.hpp"
#include "cameras/common/option_groups.hpp"

#include "ek-processing/data/power_measurement.hpp"
#include "ek-processing/io/camera/orlith.hpp"
#include "ek-processing/visualization/orlith_visualizer.hpp"

#include "ek-sdk/module_statics.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ek_runtime {

namespace {

using Device = ek::io::camera::Orlith;
using PeMode = orlith_control::PeMode;

const std::vector<std::string> FRAME_MODES{"Raw",     "PolarityEvent", "DifferenceEvent", "IntensityEvent",
                                           "Wavelet", "WaveletMotion"};

PeMode frameMode(const std::string &name) {
    if (name == "PolarityEvent") {
        return PeMode::polarity_event;
    }
    if (name == "DifferenceEvent") {
        return PeMode::difference_event;
    }
    if (name == "IntensityEvent") {
        return PeMode::intensity_event;
    }
    if (name == "Wavelet") {
        return PeMode::wavelet;
    }
    if (name == "WaveletMotion") {
        return PeMode::wavelet_motion;
    }
    return PeMode::raw;
}

const std::vector<orlith_control::EventThresholdInterval> &thresholdPreset(const std::string &name) {
    if (name == "Low") {
        return Device::EVENT_THRESHOLD_UNIFORM_LOW;
    }
    if (name == "Medium") {
        return Device::EVENT_THRESHOLD_UNIFORM_MEDIUM;
    }
    if (name == "High") {
        return Device::EVENT_THRESHOLD_UNIFORM_HIGH;
    }
    return Device::EVENT_THRESHOLD_EKS;
}

// Microseconds of the given share of one frame period, truncated.
int64_t periodShare(const double fps, const double share) {
    return static_cast<int64_t>(1000000.0 / fps * share);
}

} // namespace

class Orlith : public CameraModule<Device> {
public:
    static const char *initDescription() { return "Morvane Orlith camera support."; }

    static void initOutputs(ek::OutputDefinitionList &out) {
        for (const char *name :
             {"frames", "iFrames", "pFrames", "motionVectors", "iFramesVisualization", "pFramesVisualization"}) {
            out.addFrameOutput(name);
        }
        out.addEventOutput("events");
        out.addIMUOutput("imu");
        out.addOutput("powerMeasurements", "PWRM");
    }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("serialNumber", ConfigOption::stringOption("USB serial number restriction.", "", 0,
                                                              std::numeric_limits<int32_t>::max()));
        config.add("outputVisualizeIFrames",
                   ConfigOption::boolOption("Enable visualization output for I-Frames.", true, false));
        config.add("outputVisualizePFrames",
                   ConfigOption::boolOption("Enable visualization output for P-Frames.", true, false));
        configFramesCreate(config);
        configEventsCreate(config);
        addImuOptions(config);
        config.add(
            "system/timeInterval",
            ConfigOption::intOption("Time interval in µs for data parsing and forwarding.", 10000, 1, 120000000));
        config.setPriorityOptions({"system/"});
    }

    Orlith() : CameraModule("Orlith") {
        const cv::Size size(Device::WIDTH, Device::HEIGHT);
        for (const ek::RuntimeOutput<ek::Frame> *frameOutput :
             {&frames, &iFrames, &pFrames, &iFramesVisualization, &pFramesVisualization}) {
            describeOutput(*frameOutput, size);
        }
        describeOutput(motionVectors, cv::Size(Device::WIDTH / 8, Device::HEIGHT / 8));
        describeOutput(eventsOutput, size);
        describeOutput(imuOutput);
        describeOutput(powerOutput);
        publishCamera();
        // The frames group's write-back of the exposure is no change to apply.
        groups.setWriteBack([this](const size_t group) { writeBackExposure(group); },
                            [this](const GroupChange &change) {
                                return change.group == FRAMES && exposureWriteBack.load() == std::this_thread::get_id();
                            });
        attachGroups(groups);
    }

    Orlith(const Orlith &) = delete;
    Orlith &operator=(const Orlith &) = delete;

private:
    // ---- Options ----

    static void configFramesCreate(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        // The camera takes a mode outside the list as raw.
        const auto frameModeOption = [](const char *description, const std::string &defaultMode) {
            ConfigOption option = ConfigOption::listOption(description, defaultMode, FRAME_MODES);
            option.setFallbackChoice("Raw");
            return option;
        };
        config.add("frames/iFrameMode", frameModeOption("I-Frame mode.", "Wavelet"));
        config.add("frames/pFrameMode", frameModeOption("P-Frame mode.", "PolarityEvent"));
        config.add("frames/pToIRatio", ConfigOption::intOption("Number of P-Frames for every I-Frame.", 100, 1, 1000));
        config.add("frames/fps",
                   ConfigOption::floatOption("Number of frames per second (FPS).", 100.0F, 1.0F, 1000.0F));
        config.add("frames/fpsMaximizeExposure",
                   ConfigOption::boolOption("Change exposure to maximum value allowed by current FPS setting."));
        config.add("frames/exposureUs",
                   ConfigOption::intOption("Length of exposure in microseconds.", 8000, 5, 1000000));
        config.add("frames/outputIFrames", ConfigOption::boolOption("Enable I-Frames data output.", true, false));
        config.add("frames/outputPFrames", ConfigOption::boolOption("Enable P-Frames data output.", true, false));
        config.add("frames/outputReconstruction",
                   ConfigOption::boolOption("Enable reconstructed frames output.", true, false));
        addCropOptions(config, cv::Size(Device::WIDTH, Device::HEIGHT), "frames/");
        config.setPriorityOptions(
            {"frames/iFrameMode", "frames/pFrameMode", "frames/pToIRatio", "frames/fps", "frames/exposureUs"});
    }

    static void configEventsCreate(ek::RuntimeConfig &config) {
        config.add("events/threshold",
                   ek::ConfigOption::listOption("Event threshold mapping.", "EKS", {"EKS", "Low", "Medium", "High"}));
        config.add("events/flatten", flattenOption());
        config.setPriorityOptions({"events/threshold"});
    }

    // ---- Cycle ----

    bool deliver() override {
        return anyTaken({handOver(device.getNextFrame(), frames), commitDecoded(device.popDecodedData()),
                         handOver(device.getNextEvents(), eventsOutput), handOver(device.getNextImuBatch(), imuOutput),
                         handOver(device.popPowerMeasurements(), powerOutput)});
    }

    // A decoded I- or P-frame: its rendered view when asked for, the frame itself, and its motion vectors.
    bool commitDecoded(const std::optional<Device::OrlithData> &data) {
        if (!data) {
            return false;
        }
        const bool iFrame = data->frameType == orlith_decoder::FrameType::I_FRAME;
        if (config.getCopy<ek::Config::BOOL>(iFrame ? "outputVisualizeIFrames" : "outputVisualizePFrames")) {
            auto view = (iFrame ? iFramesVisualization : pFramesVisualization).data();
            ek::copyFrameDescription(data->frame, *view);
            view->source = ek::FrameSource::VISUALIZATION;
            view->image = visualizer.generateImage(*data);
            view.commit();
        }
        handOver(std::optional<ek::Frame>(data->frame), iFrame ? iFrames : pFrames);
        if (data->motion) {
            handOver(std::optional<ek::Frame>(*data->motion), motionVectors);
        }
        return true;
    }

    // ---- Groups ----

    enum Group : size_t { SYSTEM, FRAMES, EVENTS, IMU, GROUPS };

    void applyGroup(const size_t group, const GroupSnapshot &values) override EK_REQUIRES(configLock) {
        switch (group) {
        case SYSTEM:
            device.setTimeInterval(std::chrono::microseconds(values.get<ek::Config::INT>("timeInterval")));
            break;
        case FRAMES:
            configFrames(values);
            break;
        case EVENTS:
            configEvents(values);
            break;
        default:
            applyImu(device, values, BOSCH_IMU_CODES, config);
            break;
        }
    }

    // A setting the camera refuses is a warning and leaves the camera as it was.
    void configFrames(const GroupSnapshot &values) EK_REQUIRES(configLock) {
        const FrameSettings settings = readFrameSettings(values);
        try {
            appliedExposure.store(applyFrameSettings(settings));
            exposureWriter.store(std::this_thread::get_id());
        } catch (const std::exception &exception) {
            sharedLog.write(ek::logLevel::WARNING, failureText(exception));
        }
        applyCropWindow(
            values, [this](const cv::Rect area) { device.setCropArea(area); }, sharedLog, "");
    }

    // Outside the lock (see docs/locking.md), by the thread whose frames apply took an exposure, unless a later
    // apply took one: the newest applied value.
    void writeBackExposure(const size_t group) {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id writer = self;
        if (group != FRAMES || !exposureWriter.compare_exchange_strong(writer, std::thread::id())) {
            return;
        }
        exposureWriteBack.store(self);
        const auto done = [this, self] {
            std::thread::id expected = self;
            exposureWriteBack.compare_exchange_strong(expected, std::thread::id());
        };
        try {
            groups.node(FRAMES).put<ek::Config::INT>("exposureUs", static_cast<int32_t>(appliedExposure.load()));
        } catch (...) {
            done();
            throw;
        }
        done();
    }

    void configEvents(const GroupSnapshot &values) EK_REQUIRES(configLock) {
        orlith_control::OrlithConfiguration next = device.getConfiguration();
        next.eventThresholds =
            thresholdPreset(config.choice("events/threshold", values.get<ek::Config::STRING>("threshold")));
        device.applyConfiguration(next);
        device.setParserEventThresholdLut();
        device.setFlatten(flattenMode(config, values.get<ek::Config::STRING>("flatten")));
    }

    // The frames group as the tree held it.
    struct FrameSettings {
        PeMode iMode;
        PeMode pMode;
        int32_t ratio;
        bool outputIFrames;
        bool outputPFrames;
        bool outputReconstruction;
        int32_t exposureUs;
        bool maximizeExposure;
        double fps;
    };

    FrameSettings readFrameSettings(const GroupSnapshot &values) const {
        using namespace ek::Config;
        return {frameMode(config.choice("frames/iFrameMode", values.get<STRING>("iFrameMode"))),
                frameMode(config.choice("frames/pFrameMode", values.get<STRING>("pFrameMode"))),
                values.get<INT>("pToIRatio"),
                values.get<BOOL>("outputIFrames"),
                values.get<BOOL>("outputPFrames"),
                values.get<BOOL>("outputReconstruction"),
                values.get<INT>("exposureUs"),
                values.get<BOOL>("fpsMaximizeExposure"),
                values.get<FLOAT>("fps")};
    }

    // The frame modes, the parser's output switches, the exposure and the frame rate; returns the exposure applied.
    int64_t applyFrameSettings(const FrameSettings &settings) EK_REQUIRES(configLock) {
        device.setFrameModes(settings.iMode, settings.pMode, settings.ratio);

        ek::io::camera::parser::Orlith::Parser &parser = device.getParser();
        parser.outputIFrames.store(settings.outputIFrames);
        parser.outputPFrames.store(settings.outputPFrames);
        parser.outputReconstruction.store(settings.outputReconstruction);

        orlith_control::OrlithConfiguration next = device.getConfiguration();
        next.exposure = std::chrono::microseconds(std::min<int64_t>(settings.exposureUs, periodShare(next.fps, 0.99)));
        device.applyConfiguration(next);
        parser.exposure.store(device.getConfiguration().exposure.count());

        const bool maximize = settings.maximizeExposure;
        const double fps = settings.fps;
        next = device.getConfiguration();
        next.fps = fps;
        next.exposure = std::chrono::microseconds(
            maximize ? periodShare(fps, 0.98) : std::min<int64_t>(next.exposure.count(), periodShare(fps, 0.99)));
        device.applyConfiguration(next);
        // Frames carry the exposure the camera uses now, also when the frame rate shortened it.
        const int64_t exposure = device.getConfiguration().exposure.count();
        parser.exposure.store(exposure);
        return exposure;
    }

    // The exposure the camera took last, the thread whose frames apply took it (until it wrote it back), and the
    // thread writing it back, whose change of the frames group its listener ignores.
    std::atomic<int64_t> appliedExposure{0};
    std::atomic<std::thread::id> exposureWriter{};
    std::atomic<std::thread::id> exposureWriteBack{};
    ek::visualization::OrlithVisualizer visualizer;
    ek::RuntimeOutput<ek::Frame> frames{"frames", moduleData};
    ek::RuntimeOutput<ek::Frame> iFrames{"iFrames", moduleData};
    ek::RuntimeOutput<ek::Frame> pFrames{"pFrames", moduleData};
    ek::RuntimeOutput<ek::Frame> motionVectors{"motionVectors", moduleData};
    ek::RuntimeOutput<ek::Frame> iFramesVisualization{"iFramesVisualization", moduleData};
    ek::RuntimeOutput<ek::Frame> pFramesVisualization{"pFramesVisualization", moduleData};
    ek::RuntimeVectorOutput<ek::EventPacket, ek::Event> eventsOutput{"events", moduleData};
    ek::RuntimeVectorOutput<ek::IMUPacket, ek::IMU> imuOutput{"imu", moduleData};
    ek::RuntimeVectorOutput<ek::PowerMeasurementPacket, ek::PowerMeasurement> powerOutput{"powerMeasurements",
                                                                                          moduleData};
    // Last: its listeners go first.
    OptionGroups<GROUPS> groups =
        optionGroups<GROUPS>({{{"system/", "system"}, {"frames/", "frames"}, {"events/", "events"}, {"imu/", "imu"}}});
};

} // namespace ek_runtime

EK_REGISTER_MODULE_CLASS(ek_runtime::Orlith)
EK_CAMERA_DISCOVERY_HOOK(ek::io::camera::Orlith, "orlith_", "ek_orlith")
