// The module "Accumulator" (ek_accumulator): turns an event stream into a frame stream. Events are cut into
// slices every fixed time or every fixed number of events; each slice is integrated into a potential image and
// published as one 8-bit frame, optionally demosaiced into colour.

#include <ek-processing/core/accumulator.hpp>
#include <ek-processing/core/addressable_event_storage.hpp>
#include <ek-processing/core/stream_slicer.hpp>
#include <ek-processing/core/time_window.hpp>
#include <ek-processing/data/event.hpp>
#include <ek-processing/data/frame.hpp>
#include <ek-processing/module.hpp>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace {

using ek::Config::BOOL;
using ek::Config::DOUBLE;
using ek::Config::FLOAT;
using ek::Config::INT;
using ek::Config::STRING;

// The OpenCV Bayer conversions from cv::COLOR_BayerBG2BGR on, in the order of the pixel arrangements RGBG, GRGB,
// GBGR and BGRG.
constexpr int FIRST_BAYER_CODE = cv::COLOR_BayerBG2BGR;
static_assert(cv::COLOR_BayerBG2BGR == 46 && cv::COLOR_BayerGR2BGR == 49);

} // namespace

class Accumulator : public ek::ModuleBase {
public:
    static const char *initDescription() {
        return "Accumulates events into a frame. Provides various configurations to tune the integration process";
    }

    static void initInputs(ek::InputDefinitionList &in) { in.addEventInput("events"); }

    static void initOutputs(ek::OutputDefinitionList &out) { out.addFrameOutput("frames"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("sliceMethod",
                   ConfigOption::listOption(
                       "Method for slicing events, elapsed time between frames or number of events per frame",
                       std::size_t{0}, {"TIME", "NUMBER"}, false));
        config.add("rectifyPolarity", ConfigOption::boolOption("All events have positive contribution", false, false));
        config.add("eventContribution",
                   ConfigOption::floatOption("The contribution of a single event", 0.15f, 0.0f, 1.0f));
        config.add("maxPotential",
                   ConfigOption::floatOption("Value at which to clip the integration", 1.0f, 0.0f, 1.0f));
        config.add("neutralPotential",
                   ConfigOption::floatOption("Value to which the decay tends over time", 0.0f, 0.0f, 1.0f));
        config.add("minPotential",
                   ConfigOption::floatOption("Value at which to clip the integration", 0.0f, 0.0f, 1.0f));
        ConfigOption decay = ConfigOption::listOption("The decay function to be used", std::size_t{2},
                                                      {"None", "Linear", "Exponential", "Step"}, false);
        // Another text decays nothing, unlike the default.
        decay.setFallbackChoice("None");
        config.add("decayFunction", std::move(decay));
        config.add("decayParam",
                   ConfigOption::doubleOption("Slope for linear decay, tau for exponential decay, time for step decay",
                                              1000000.0, 0.0, 10000000000.0));
        config.add("synchronousDecay", ConfigOption::boolOption("Decay at frame generation time", false, false));
        config.add("accumulationTime", ConfigOption::intOption("Time in ms to accumulate events over", 33, 1, 1000));
        config.add("accumulationNumber",
                   ConfigOption::intOption("Number of events to accumlate for a frame", 100000, 1, 2147483647));
        config.add("colorDemosaicing", ConfigOption::boolOption("Apply color demosaicing filter", false, false));

        config.setPriorityOptions(
            {"sliceMethod", "decayFunction", "decayParam", "synchronousDecay", "colorDemosaicing"});
    }

    // A sliceMethod that stands for neither choice fails the start, naming the text and the choices.
    Accumulator()
        : sliceMethod_(config.requiredChoice("sliceMethod", "Unknown slice method selected.")),
          eventsInput_(inputs.getEventInput("events")), framesOutput_(outputs.getFrameOutput("frames")),
          accumulator_(describeOutput()) {
        if (sliceMethod_ == "TIME") {
            interval_ = timeInterval();
            jobId_ = slicer_.doEveryTimeInterval(
                std::chrono::microseconds(interval_),
                TimeCallback([this](const ek::TimeWindow &window, const ek::EventStore &slice) {
                    doPerFrameTime(window, slice);
                }));
        } else {
            jobId_ = slicer_.doEveryNumberOfElements(
                numberInterval(), NumberCallback([this](ek::EventStore &slice) { doPerEventNumber(slice); }));
        }
    }

    void run() override {
        // The store shares the packet; the slicer keeps it until every job is done with its events.
        slicer_.accept(ek::EventStore(eventsInput_.getUnwrapped()));
    }

    // Frames go on from the first event of the new time, integrated from the neutral value.
    void timeStartsAnew() override {
        slicer_.startAnew();
        accumulator_.startAnew();
    }

    // Every change restarts the potential from the neutral value, whichever option changed.
    void configUpdate() override {
        accumulator_.setRectifyPolarity(config.get<BOOL>("rectifyPolarity"));
        accumulator_.setEventContribution(config.get<FLOAT>("eventContribution"));
        accumulator_.setMaxPotential(config.get<FLOAT>("maxPotential"));
        accumulator_.setNeutralPotential(config.get<FLOAT>("neutralPotential"));
        accumulator_.setMinPotential(config.get<FLOAT>("minPotential"));
        accumulator_.setDecayFunction(decayOf(config.choice("decayFunction")));
        accumulator_.setDecayParam(config.get<DOUBLE>("decayParam"));
        accumulator_.setSynchronousDecay(config.get<BOOL>("synchronousDecay"));

        if (config.get<FLOAT>("maxPotential") <= config.get<FLOAT>("minPotential")) {
            log.warning.write("'maxPotential' must be greater than 'minPotential'; frames stay black until it is.");
        }

        const std::expected<std::string, std::string> wanted =
            config.strictChoice("sliceMethod", config.get<STRING>("sliceMethod"));
        if (!wanted) {
            log.warning.format("{:s} Slicing stays '{:s}'; a start with this text fails.", wanted.error(),
                               sliceMethod_);
        } else if (*wanted != sliceMethod_) {
            log.warning.write("Please restart the module for 'sliceMethod' changes to take effect.");
        }
        if (sliceMethod_ == "TIME") {
            interval_ = timeInterval();
            slicer_.setTimeInterval(jobId_, std::chrono::microseconds(interval_));
        } else {
            slicer_.setNumberInterval(jobId_, numberInterval());
        }

        demosaicCode_ = 0;
        if (config.get<BOOL>("colorDemosaicing")) {
            if (const std::optional<int> code = bayerCode()) {
                demosaicCode_ = *code;
            } else {
                config.set<BOOL>("colorDemosaicing", false);
            }
        }
    }

private:
    using TimeCallback = std::function<void(const ek::TimeWindow &, const ek::EventStore &)>;
    using NumberCallback = std::function<void(ek::EventStore &)>;

    // Copies the input's description (size, origin, colour filter) to the output and returns the image size.
    cv::Size describeOutput() const {
        framesOutput_.setup(eventsInput_);
        return {eventsInput_.sizeX(), eventsInput_.sizeY()};
    }

    int64_t timeInterval() const { return static_cast<int64_t>(config.get<INT>("accumulationTime")) * 1000; }

    // The option's range starts at 1; a slice of 0 events would never end.
    uint64_t numberInterval() const {
        const int32_t number = config.get<INT>("accumulationNumber");
        return number < 1 ? 1 : static_cast<uint64_t>(number);
    }

    static ek::Accumulator::Decay decayOf(const std::string &name) {
        if (name == "Linear") {
            return ek::Accumulator::Decay::LINEAR;
        }
        if (name == "Exponential") {
            return ek::Accumulator::Decay::EXPONENTIAL;
        }
        if (name == "Step") {
            return ek::Accumulator::Decay::STEP;
        }
        return ek::Accumulator::Decay::NONE;
    }

    // The Bayer conversion for the input's colour filter, or nothing when the events have no colour pattern.
    std::optional<int> bayerCode() {
        const ek::PixelArrangementReading reading = ek::readPixelArrangement(eventsInput_.infoNode());
        if (reading.unknownCode) {
            log.warning.format("Unknown color filter {:d} on input 'events'; disabling color demosaicing.",
                               *reading.unknownCode);
            return std::nullopt;
        }
        if (reading.arrangement == ek::PixelArrangement::MONO) {
            return std::nullopt;
        }
        return FIRST_BAYER_CODE +
               (static_cast<int>(reading.arrangement) - static_cast<int>(ek::PixelArrangement::RGBG));
    }

    // Frames are stamped with their window's start and exposed for its length.
    void doPerFrameTime(const ek::TimeWindow &window, const ek::EventStore &slice) {
        frameTime_ = window.startTime;
        elaborateFrame(slice, window.endTime - window.startTime);
    }

    void doPerEventNumber(const ek::EventStore &slice) {
        frameTime_ = slice.lowestTime();
        elaborateFrame(slice, slice.highestTime() - slice.lowestTime());
    }

    void elaborateFrame(const ek::EventStore &slice, int64_t exposure) {
        accumulator_.accumulate(slice);
        ek::Frame generated = accumulator_.generateFrame();

        ek::OutputDataWrapper<ek::Frame> frame = framesOutput_.data();
        frame->timestamp = frameTime_;
        frame->exposure = exposure;
        frame->source = ek::FrameSource::ACCUMULATION;
        if (demosaicCode_ != 0 && !generated.image.empty()) {
            cv::Mat color;
            cv::cvtColor(generated.image, color, demosaicCode_);
            frame.setMat(std::move(color));
        } else {
            frame.setMat(std::move(generated.image));
        }
        frame.commit();
    }

    std::string sliceMethod_;
    ek::RuntimeVectorInput<ek::EventPacket, ek::Event> eventsInput_;
    ek::RuntimeOutput<ek::Frame> framesOutput_;
    ek::Accumulator accumulator_;
    ek::StreamSlicer<ek::EventStore> slicer_;
    int jobId_{0};
    // OpenCV colour conversion applied to every frame; 0 for none.
    int demosaicCode_{0};
    // Microseconds while slicing by time; -1 while slicing by number.
    int64_t interval_{-1};
    // Timestamp of the frame being made.
    int64_t frameTime_{-1};
};

EK_REGISTER_MODULE_CLASS(Accumulator)
