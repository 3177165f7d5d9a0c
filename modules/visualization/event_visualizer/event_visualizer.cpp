// The module "EventVisualizer" (ek_event_visualizer): renders an event stream for viewing. Every 33 ms of event
// time becomes one colour frame showing that slice alone, ON and OFF events in their colours on a plain
// background.

#include "event_painter.hpp"

#include <ek-processing/core/addressable_event_storage.hpp>
#include <ek-processing/core/stream_slicer.hpp>
#include <ek-processing/data/event.hpp>
#include <ek-processing/data/frame.hpp>
#include <ek-processing/module.hpp>
#include <ek-processing/visualization/hex_color.hpp>

#include <opencv2/core/mat.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

namespace {

// Length of one slice, and so the exposure of every frame.
constexpr int64_t SLICE_TIME_US = 33000;

} // namespace

class EventVisualizer : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Simple event visualizer."; }

    static void initInputs(ek::InputDefinitionList &in) { in.addEventInput("events"); }

    static void initOutputs(ek::OutputDefinitionList &out) { out.addFrameOutput("frames"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("backgroundColor",
                   ConfigOption::stringOption("Background color in hex format #RRGGBB.", "FFFFFF", 6, 6));
        config.add("positiveColor",
                   ConfigOption::stringOption("Positive (ON) event color in hex format #RRGGBB.", "005DB7", 6, 6));
        config.add("negativeColor",
                   ConfigOption::stringOption("Negative (OFF) event color in hex format #RRGGBB.", "2B2B2B", 6, 6));
    }

    EventVisualizer() : eventsInput_(inputs.getEventInput("events")), framesOutput_(outputs.getFrameOutput("frames")) {
        slicer_.doEveryTimeInterval(
            std::chrono::microseconds(SLICE_TIME_US),
            std::function<void(const ek::EventStore &)>([this](const ek::EventStore &slice) { renderFrame(slice); }));
        canvas_.create(eventsInput_.sizeY(), eventsInput_.sizeX(), CV_8UC3);
        framesOutput_.setup(eventsInput_);
    }

    // A colour that does not parse stops here; the colours parsed before it keep their new values.
    void configUpdate() override {
        colors_.background = ek::parseHexColor("backgroundColor", config.get<ek::Config::STRING>("backgroundColor"));
        colors_.positive = ek::parseHexColor("positiveColor", config.get<ek::Config::STRING>("positiveColor"));
        colors_.negative = ek::parseHexColor("negativeColor", config.get<ek::Config::STRING>("negativeColor"));
    }

    // Slices go on from the first event of the new time; the slice of the earlier time not yet complete is dropped.
    void timeStartsAnew() override {
        slicer_.startAnew();
        lastTimestamp_ = 0;
    }

    // The store shares the packet; the slicer keeps it until every slice touching it is rendered.
    void run() override { slicer_.accept(ek::EventStore(eventsInput_.getUnwrapped())); }

private:
    // Frames are stamped with their first event, not with their window's start; an empty slice repeats the
    // previous stamp.
    void renderFrame(const ek::EventStore &slice) {
        ek::paintSlice(canvas_, slice, colors_);
        if (!slice.isEmpty()) {
            lastTimestamp_ = slice.lowestTime();
        }

        ek::OutputDataWrapper<ek::Frame> frame = framesOutput_.data();
        frame->timestamp = lastTimestamp_;
        frame->positionX = 0;
        frame->positionY = 0;
        frame->exposure = SLICE_TIME_US;
        frame->source = ek::FrameSource::VISUALIZATION;
        // The frame gets its own copy, so the canvas is free for the next slice at once.
        frame.setMat(canvas_.clone());
        frame.commit();
    }

    ek::RuntimeVectorInput<ek::EventPacket, ek::Event> eventsInput_;
    ek::RuntimeOutput<ek::Frame> framesOutput_;
    ek::StreamSlicer<ek::EventStore> slicer_;
    // Allocated once with the input's size and reused for every slice.
    cv::Mat canvas_;
    // Black until the first configuration update.
    ek::EventColors colors_;
    // Microseconds; stamp of the last frame produced.
    int64_t lastTimestamp_{0};
};

EK_REGISTER_MODULE_CLASS(EventVisualizer)
