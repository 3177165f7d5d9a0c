// The Orlith camera module: opens one Orlith camera (the first one found, or the one `serialNumber` names), applies
// the option groups `system/`, `frames/`, `events/` and `imu/` to it through one attribute listener each, and in every
// cycle moves what the camera's USB thread decoded to the nine outputs: reconstructed frames, the I- and P-frame
// images with their motion vectors and rendered views, events, IMU samples and supply-rail power measurements.
//
// Failure: no camera, or a camera that fails to open or to take the system, events or IMU settings, fails the start
// and disables the module; a frames setting the camera refuses is one warning and leaves the camera as it was. A
// listener's error goes back to whoever changed the attribute. An unplugged camera stops the module.
//
// Lock order: the groups are applied through `OptionGroups` (modules/cameras/common/option_groups.hpp). A listener
// runs holding its node's lock and then takes the configuration mutex, so nothing done under the mutex waits for a
// node: each apply reads its group's node alone before it takes the mutex, and the frames group writes the applied
// exposure back into the tree after the mutex is released. Listeners of sibling groups then never take each other's
// locks (refreshing the whole option table would). The table itself is refreshed by the module's configuration step
// before `configUpdate`.

#include "cameras/common/camera_log_adapter.hpp"
#include "cameras/common/camera_options.hpp"
#include "cameras/common/device_discovery_hook.hpp"
#include "cameras/common/option_groups.hpp"

#include "ek-processing/data/power_measurement.hpp"
#include "ek-processing/io/camera/orlith.hpp"
#include "ek-processing/visualization/orlith_visualizer.hpp"

#include "ek-sdk/module_base.hpp"
#include "ek-sdk/module_statics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ek_runtime {

namespace {

using Device = ek::io::camera::Orlith;
using PeMode = orlith_control::PeMode;
using Flatten = ek::io::camera::CameraInputBase::Flatten;

constexpr size_t SYSTEM = 0;
constexpr size_t FRAMES = 1;
constexpr size_t EVENTS = 2;
constexpr size_t IMU = 3;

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

Flatten flattenMode(const std::string &name) {
    if (name == "all ON") {
        return Flatten::ALL_ON;
    }
    if (name == "ON only") {
        return Flatten::ON_ONLY;
    }
    if (name == "OFF only") {
        return Flatten::OFF_ONLY;
    }
    return Flatten::NONE;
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

// The value of a text among the names, or the fallback for any other text.
uint64_t choiceValue(const std::string &text, const std::vector<std::pair<std::string_view, uint64_t>> &choices,
                     const uint64_t fallback) {
    const auto found = std::find_if(choices.begin(), choices.end(), [&text](const auto &c) { return c.first == text; });
    return found == choices.end() ? fallback : found->second;
}

// Microseconds of the given share of one frame period, truncated.
int64_t periodShare(const double fps, const double share) {
    return static_cast<int64_t>(1000000.0 / fps * share);
}

void copyFrame(const ek::Frame &from, ek::OutputDataWrapper<ek::Frame> &to) {
    ek::copyFrameDescription(from, *to);
    to->image = from.image;
}

template <typename Packet, typename Element>
void commitBatch(const ek::RuntimeOutputs &outputs, const std::string &name, std::vector<Element> &&batch) {
    auto packet = outputs.getVectorOutput<Packet, Element>(name).data();
    packet = std::move(batch);
    packet.commit();
}

} // namespace

class Orlith : public ek::ModuleBase {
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
        configIMUCreate(config);
        config.add(
            "system/timeInterval",
            ConfigOption::intOption("Time interval in µs for data parsing and forwarding.", 10000, 1, 120000000));
        config.setPriorityOptions({"system/"});
    }

    static void configFramesCreate(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("frames/iFrameMode", ConfigOption::listOption("I-Frame mode.", "Wavelet", FRAME_MODES));
        config.add("frames/pFrameMode", ConfigOption::listOption("P-Frame mode.", "PolarityEvent", FRAME_MODES));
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
        config.add("frames/cropStartX",
                   ConfigOption::intOption("Horizontal (X axis) start of ROI.", 0, 0, Device::WIDTH - 1));
        config.add("frames/cropStartY",
                   ConfigOption::intOption("Vertical (Y axis) start of ROI.", 0, 0, Device::HEIGHT - 1));
        config.add("frames/cropWidth", ConfigOption::intOption("ROI width.", Device::WIDTH, 1, Device::WIDTH));
        config.add("frames/cropHeight", ConfigOption::intOption("ROI height.", Device::HEIGHT, 1, Device::HEIGHT));
        config.setPriorityOptions(
            {"frames/iFrameMode", "frames/pFrameMode", "frames/pToIRatio", "frames/fps", "frames/exposureUs"});
    }

    static void configEventsCreate(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("events/threshold",
                   ConfigOption::listOption("Event threshold mapping.", "EKS", {"EKS", "Low", "Medium", "High"}));
        config.add("events/flatten",
                   ConfigOption::listOption("Flatten events control.", 0, {"none", "all ON", "ON only", "OFF only"}));
        config.setPriorityOptions({"events/threshold"});
    }

    static void configIMUCreate(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("imu/runAccelerometer", ConfigOption::boolOption("Enable accelerometer.", true, false));
        config.add("imu/runGyroscope", ConfigOption::boolOption("Enable gyroscope.", true, false));
        config.add("imu/runTemperature", ConfigOption::boolOption("Enable temperature sensor.", true, false));
        config.add("imu/accelDataRate", ConfigOption::listOption("Accelerometer bandwidth configuration.", "800 Hz",
                                                                 {"12.5 Hz", "25 Hz", "50 Hz", "100 Hz", "200 Hz",
                                                                  "400 Hz", "800 Hz", "1600 Hz"}));
        config.add("imu/accelFilter", ConfigOption::listOption("Accelerometer filter configuration.", "Normal",
                                                               {"Normal", "OSR2", "OSR4"}));
        config.add("imu/accelRange", ConfigOption::listOption("Accelerometer range configuration.", "±4G",
                                                              {"±2G", "±4G", "±8G", "±16G"}));
        config.add("imu/gyroDataRate", ConfigOption::listOption("Gyroscope bandwidth configuration.", "800 Hz",
                                                                {"25 Hz", "50 Hz", "100 Hz", "200 Hz", "400 Hz",
                                                                 "800 Hz", "1600 Hz", "3200 Hz"}));
        config.add("imu/gyroFilter",
                   ConfigOption::listOption("Gyroscope filter configuration.", "Normal", {"Normal", "OSR2", "OSR4"}));
        config.add("imu/gyroRange",
                   ConfigOption::listOption("Gyroscope range configuration.", "±500°/s",
                                            {"±125°/s", "±250°/s", "±500°/s", "±1000°/s", "±2000°/s"}));
        config.setPriorityOptions({"imu/runAccelerometer", "imu/runGyroscope"});
    }

    Orlith()
        : device(openDevice()), sourceInfo(moduleNode.getRelativeNode("sourceInfo/")),
          groups(moduleNode, {{{"system/", "system"}, {"frames/", "frames"}, {"events/", "events"}, {"imu/", "imu"}}},
                 sharedLog, configMutex,
                 [this](const size_t group, const GroupSnapshot &values) { apply(group, values); }) {
        createOutputInformation();
        createSourceInformation();
        // The frames group's write-back of the exposure is no change to apply.
        groups.setWriteBack([this](const size_t group) { writeBackExposure(group); },
                            [this](const size_t group) {
                                return group == FRAMES && exposureWriteBack.load() == std::this_thread::get_id();
                            });
        groups.attach();
    }

    ~Orlith() override {
        groups.detach();
        try {
            sourceInfo.removeAllAttributes();
        } catch (const std::exception &exception) {
            sharedLog.format(ek::logLevel::ERROR, "Removing the device information failed: {}", exception.what());
        }
    }

    Orlith(const Orlith &) = delete;
    Orlith &operator=(const Orlith &) = delete;

    void configUpdate() override {
        std::lock_guard lock(configMutex);
        // The camera keeps its own level when it refuses the request; the host-side levels apply regardless.
        device->setLogLevel(cameraUsbLevel(config.getCopy<ek::Config::STRING>("logLevel")));
    }

    void run() override {
        if (!device->isRunning()) {
            config.set<ek::Config::BOOL>("running", false);
            return;
        }
        bool delivered = false;

        if (std::optional<ek::Frame> frame = device->getNextFrame()) {
            auto out = frames.data();
            copyFrame(*frame, out);
            out.commit();
            delivered = true;
        }

        if (std::optional<Device::OrlithData> data = device->popDecodedData()) {
            commitDecoded(*data);
            delivered = true;
        }

        if (std::optional<ek::EventPacket> events = device->popEventPacket()) {
            commitBatch<ek::EventPacket, ek::Event>(outputs, "events", std::move(events->elements));
            delivered = true;
        }

        if (std::optional<std::vector<ek::IMU>> imu = device->getNextImuBatch()) {
            commitBatch<ek::IMUPacket, ek::IMU>(outputs, "imu", std::move(*imu));
            delivered = true;
        }

        if (std::optional<ek::PowerMeasurementPacket> power = device->popPowerMeasurements()) {
            commitBatch<ek::PowerMeasurementPacket, ek::PowerMeasurement>(outputs, "powerMeasurements",
                                                                          std::move(power->elements));
            delivered = true;
        }

        if (!delivered) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    // ---- Option groups ----

    // Runs with the configuration mutex held, on values read from the group's node before (see option_groups.hpp).
    void apply(const size_t group, const GroupSnapshot &values) {
        switch (group) {
        case SYSTEM:
            device->setTimeInterval(std::chrono::microseconds(values.get<ek::Config::INT>("timeInterval")));
            break;
        case FRAMES:
            configFrames(values);
            break;
        case EVENTS:
            configEvents(values);
            break;
        default:
            configIMU(values);
            break;
        }
    }

    // A setting the camera refuses is a warning and leaves the camera as it was.
    void configFrames(const GroupSnapshot &values) {
        const FrameSettings settings = readFrameSettings(values);
        try {
            appliedExposure.store(applyFrameSettings(settings));
            exposureWriter.store(std::this_thread::get_id());
        } catch (const std::exception &exception) {
            sharedLog.format(ek::logLevel::WARNING, "{}", exception.what());
        }
        try {
            device->setCropArea(settings.crop);
        } catch (const std::exception &) {
            sharedLog.format(ek::logLevel::WARNING, "{}",
                             "Invalid crop area setting, verify that (cropStartX + cropWidth) is smaller than "
                             "sensor width and that (cropStartY + cropHeight) is smaller than sensor height.");
        }
    }

    // Outside the mutex (see the lock order above), by the thread whose frames apply took an exposure, unless a later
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
            moduleNode.getRelativeNode("frames/").put<ek::Config::INT>("exposureUs",
                                                                       static_cast<int32_t>(appliedExposure.load()));
        } catch (...) {
            done();
            throw;
        }
        done();
    }

    void configEvents(const GroupSnapshot &values) {
        orlith_control::OrlithConfiguration next = device->getConfiguration();
        next.eventThresholds = thresholdPreset(values.get<ek::Config::STRING>("threshold"));
        device->applyConfiguration(next);
        device->setParserEventThresholdLut();
        device->setFlatten(flattenMode(values.get<ek::Config::STRING>("flatten")));
    }

    void configIMU(const GroupSnapshot &values) {
        const auto text = [&values](const char *key) { return values.get<ek::Config::STRING>(key); };
        const auto flag = [&values](const char *key) -> uint64_t { return values.get<ek::Config::BOOL>(key) ? 1 : 0; };
        const std::array<std::pair<uint16_t, uint64_t>, 9> writes{{
            {5, choiceValue(text("accelDataRate"),
                            {{"12.5 Hz", 5},
                             {"25 Hz", 6},
                             {"50 Hz", 7},
                             {"100 Hz", 8},
                             {"200 Hz", 9},
                             {"400 Hz", 10},
                             {"800 Hz", 11}},
                            12)},
            {6, choiceValue(text("accelFilter"), {{"Normal", 2}, {"OSR2", 1}}, 0)},
            {7, choiceValue(text("accelRange"), {{"±2G", 3}, {"±4G", 5}, {"±8G", 8}}, 12)},
            {8, choiceValue(text("gyroDataRate"),
                            {{"25 Hz", 6},
                             {"50 Hz", 7},
                             {"100 Hz", 8},
                             {"200 Hz", 9},
                             {"400 Hz", 10},
                             {"800 Hz", 11},
                             {"1600 Hz", 12}},
                            13)},
            {9, choiceValue(text("gyroFilter"), {{"Normal", 2}, {"OSR2", 1}}, 0)},
            {10, choiceValue(text("gyroRange"), {{"±125°/s", 4}, {"±250°/s", 3}, {"±500°/s", 2}, {"±1000°/s", 1}}, 0)},
            {2, flag("runAccelerometer")},
            {3, flag("runGyroscope")},
            {4, flag("runTemperature")},
        }};
        for (const auto &[parameter, value] : writes) {
            device->spiConfigSend(3, parameter, value);
        }
    }

private:
    std::unique_ptr<Device> openDevice() {
        const auto level = cameraUsbLevel(config.get<ek::Config::STRING>("logLevel"));
        const std::vector<Device::DeviceDescriptor> found =
            Device::findDevices(config.get<ek::Config::STRING>("serialNumber"), nullptr);
        if (found.empty()) {
            throw std::out_of_range("No Orlith camera found, or none with the requested serial number.");
        }
        descriptor = found.front();
        return std::make_unique<Device>(descriptor, cameraLogAdapter(sharedLog), level);
    }

    void createOutputInformation() {
        const std::string name = device->getDeviceName();
        const int32_t width = Device::WIDTH;
        const int32_t height = Device::HEIGHT;
        for (const char *output :
             {"frames", "iFrames", "pFrames", "iFramesVisualization", "pFramesVisualization", "motionVectors"}) {
            const ek::RuntimeOutputCommon<ek::Frame> frameOutput(output, moduleData);
            frameOutput.createSourceAttribute(name);
            const bool motion = std::string_view(output) == "motionVectors";
            frameOutput.createSizeAttributes(motion ? width / 8 : width, motion ? height / 8 : height);
        }
        const ek::RuntimeOutputCommon<ek::EventPacket> events("events", moduleData);
        events.createSourceAttribute(name);
        events.createSizeAttributes(width, height);
        ek::RuntimeOutputCommon<ek::IMUPacket>("imu", moduleData).createSourceAttribute(name);
        ek::RuntimeOutputCommon<ek::PowerMeasurementPacket>("powerMeasurements", moduleData)
            .createSourceAttribute(name);
    }

    void createSourceInformation() {
        using namespace ek::Config;
        constexpr int flags = READ_ONLY | NO_EXPORT;
        const std::string name = device->getDeviceName();
        const auto nameLength = static_cast<int32_t>(name.size());
        createIdentityAttributes(sourceInfo, *device);
        sourceInfo.create<STRING>("source", name, {nameLength, nameLength}, flags, "Device source information.");
        sourceInfo.create<LONG>("tsOffset", device->getTimestampOffset().count(),
                                {0, std::numeric_limits<int64_t>::max()}, flags,
                                "Time offset of data stream starting point to Unix time in µs.");
    }

    // The frames group as the tree holds it, read before the configuration mutex is taken.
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
        cv::Rect crop;
    };

    static FrameSettings readFrameSettings(const GroupSnapshot &values) {
        using namespace ek::Config;
        return {frameMode(values.get<STRING>("iFrameMode")),
                frameMode(values.get<STRING>("pFrameMode")),
                values.get<INT>("pToIRatio"),
                values.get<BOOL>("outputIFrames"),
                values.get<BOOL>("outputPFrames"),
                values.get<BOOL>("outputReconstruction"),
                values.get<INT>("exposureUs"),
                values.get<BOOL>("fpsMaximizeExposure"),
                values.get<FLOAT>("fps"),
                cv::Rect(values.get<INT>("cropStartX"), values.get<INT>("cropStartY"), values.get<INT>("cropWidth"),
                         values.get<INT>("cropHeight"))};
    }

    // The frame modes, the parser's output switches, the exposure and the frame rate; returns the exposure applied.
    int64_t applyFrameSettings(const FrameSettings &settings) {
        device->setFrameModes(settings.iMode, settings.pMode, settings.ratio);

        ek::io::camera::parser::Orlith::Parser &parser = device->getParser();
        parser.outputIFrames.store(settings.outputIFrames);
        parser.outputPFrames.store(settings.outputPFrames);
        parser.outputReconstruction.store(settings.outputReconstruction);

        orlith_control::OrlithConfiguration next = device->getConfiguration();
        next.exposure = std::chrono::microseconds(std::min<int64_t>(settings.exposureUs, periodShare(next.fps, 0.99)));
        device->applyConfiguration(next);
        parser.exposure.store(device->getConfiguration().exposure.count());

        const bool maximize = settings.maximizeExposure;
        const double fps = settings.fps;
        next = device->getConfiguration();
        next.fps = fps;
        next.exposure = std::chrono::microseconds(
            maximize ? periodShare(fps, 0.98) : std::min<int64_t>(next.exposure.count(), periodShare(fps, 0.99)));
        device->applyConfiguration(next);
        // Frames carry the exposure the camera uses now, also when the frame rate shortened it.
        const int64_t exposure = device->getConfiguration().exposure.count();
        parser.exposure.store(exposure);
        return exposure;
    }

    void commitDecoded(const Device::OrlithData &data) {
        const bool iFrame = data.frameType == orlith_decoder::FrameType::I_FRAME;
        if (config.getCopy<ek::Config::BOOL>(iFrame ? "outputVisualizeIFrames" : "outputVisualizePFrames")) {
            auto view = (iFrame ? iFramesVisualization : pFramesVisualization).data();
            ek::copyFrameDescription(data.frame, *view);
            view->source = ek::FrameSource::VISUALIZATION;
            view->image = visualizer.generateImage(data);
            view.commit();
        }
        auto image = (iFrame ? iFrames : pFrames).data();
        copyFrame(data.frame, image);
        image.commit();
        if (data.motion) {
            auto motion = motionVectors.data();
            copyFrame(*data.motion, motion);
            motion.commit();
        }
    }

    Device::DeviceDescriptor descriptor;
    // Destroyed last: stops and closes the camera.
    std::unique_ptr<Device> device;
    ek::Config::Node sourceInfo;
    std::mutex configMutex;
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
    // Declared last: its listeners are removed first, also when the constructor fails.
    OptionGroups<4> groups;
};

} // namespace ek_runtime

EK_REGISTER_MODULE_CLASS(ek_runtime::Orlith)
EK_CAMERA_DISCOVERY_HOOK(ek::io::camera::Orlith, "orlith_", "ek_orlith")
