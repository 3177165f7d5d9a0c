// A module written on the class layer, for the tests of the module SDK and as a module ek-runtime
// can load: it declares an option of every kind, draws the events of its input into frames of
// the input's size and counts packets and events in rate-limited statistics. Its `failIn` and
// `failWith` options make one phase throw, so tests see the glue's reports through a real
// library.

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/exception.hpp"
#include "ek-processing/module.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

using ek::ConfigOption;
using ek::Config::BOOL;
using ek::Config::INT;
using ek::Config::LONG;
using ek::Config::STRING;

// The static functions declare inputs, outputs and options without an instance, so they can use no
// member. An instance then lives from the constructor through run() and configUpdate() to the
// destructor. The counts are kept in members and copied to the tree, which is never read back for
// them.
class SdkTestModule : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Draws events into frames; test module of the module SDK."; }

    static void initInputs(ek::InputDefinitionList &inputs) { inputs.addEventInput("events"); }

    static void initOutputs(ek::OutputDefinitionList &outputs) { outputs.addFrameOutput("frames"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("drawEvents", ConfigOption::boolOption("Draw the events into frames.", true));
        // An output of the module, not a setting for it: run() overwrites it for each packet it
        // receives.
        config.add("drawing", ConfigOption::boolOption("Whether the last packet was drawn.", false, true));
        config.add("clear", ConfigOption::buttonOption("Forget the counts.", "Clear"));
        // The range fits the uint8_t cast in run(), and its minimum of 1 keeps a drawn pixel
        // distinct from the background of 0.
        config.add("brightness", ConfigOption::intOption("Value of a pixel that saw an event.", 255, 1, 255));
        config.add("timeOffset", ConfigOption::longOption("Added to frame timestamps.", 0, -1000000, 1000000));
        config.add("gain", ConfigOption::floatOption("Unused gain.", 1.0F, 0.0F, 10.0F));
        config.add("threshold", ConfigOption::doubleOption("Unused threshold.", 0.5, 0.0, 1.0));
        config.add("label", ConfigOption::stringOption("Free text.", "events"));
        config.add("code", ConfigOption::stringOption("Short code.", "ab", 1, 8));
        // run() compares with "both" and "on" only; whatever else is chosen draws the off events,
        // so a new choice here needs a branch there.
        config.add("polarity", ConfigOption::listOption("Events drawn.", "both", {"both", "on", "off"}, false));
        config.add("palette", ConfigOption::listOption("Palettes.", 0, {"grey", "heat"}, true));
        config.add("replayFile", ConfigOption::fileOpenOption("Recording to replay.", "aedat4"));
        config.add("snapshotFile", ConfigOption::fileSaveOption("Where to save a frame.", "png"));
        config.add("outputDirectory", ConfigOption::directoryOption("Folder of exports."));
        ek::ConfigAttributes<INT> exposure{{1, 1000000}, "us"};
        config.add("exposure", ConfigOption::getOption<INT>("Unused exposure.", 1000, exposure, ek::Config::NORMAL));
        // Apart from "none", each choice must equal a phase string passed to failIf(); "none"
        // equals none of them, so nothing throws.
        config.add("failIn", ConfigOption::listOption("Phase that throws on purpose.", "none",
                                                      {"none", "constructor", "run", "config", "exit"}));
        config.add("failWith", ConfigOption::listOption("Kind of exception thrown.", "std", {"std", "ek"}));
        config.add("statistics/packets", ConfigOption::statisticOption("Packets received."));
        config.add("statistics/events", ConfigOption::statisticOption("Events received."));

        config.setPriorityOptions({"drawEvents", "polarity", "statistics/packets"});
    }

    SdkTestModule() {
        // Throws before the output is set up. No destructor runs for an object whose constructor
        // threw, so close() is not reached then.
        failIf("constructor");
        // Frames have the events' size and origin.
        outputs.getFrameOutput("frames").setup(inputs.getEventInput("events"));
        log.debug.format("Frames of {:d} x {:d} pixels.", outputs.getFrameOutput("frames").sizeX(),
                         outputs.getFrameOutput("frames").sizeY());
    }

    // No exception specification is declared here, so whether the throw of failIf() can leave the
    // destructor depends on that of ModuleBase's destructor.
    ~SdkTestModule() override {
        try {
            close();
        } catch (const std::exception &exception) {
            log.error.write(exception.what());
        }
        // Outside the try on purpose: the glue's own catch is under test here.
        failIf("exit");
    }

    void configUpdate() override {
        // With "config" chosen the throw comes first, so a pressed "clear" stays set and the
        // counts stay as they were.
        failIf("config");
        if (config.get<BOOL>("clear")) {
            packets = 0;
            events = 0;
            // Releases the button; left true, it would reset the counts again at the next update.
            config.set<BOOL>("clear", false);
        }
    }

    void run() override {
        failIf("run");

        const auto input = inputs.getEventInput("events").data();
        if (!input) {
            return;
        }
        // Counted before the decision to draw, so packets that are empty or not drawn count too.
        packets++;
        events += static_cast<int64_t>(input.size());
        config.set<LONG>("statistics/packets", packets);
        config.set<LONG>("statistics/events", events);

        // An empty packet must stop here, because the timestamp below is taken from input.front().
        const bool draw = config.get<BOOL>("drawEvents") && !input.empty();
        config.set<BOOL>("drawing", draw);
        if (!draw) {
            return;
        }

        auto frame = outputs.getFrameOutput("frames").data();
        cv::Mat image(frame.getMaxHeight(), frame.getMaxWidth(), CV_8UC1, cv::Scalar(0));
        const std::string &polarity = config.get<STRING>("polarity");
        const auto brightness = static_cast<uint8_t>(config.get<INT>("brightness"));
        for (const ek::Event &event : input) {
            // With "off" the comparison polarity == "on" is false, so it matches events whose
            // polarity is false; with "on" it is true and matches the others.
            const bool wanted = polarity == "both" || (polarity == "on") == event.polarity;
            // Mat::at does not check its indices in release builds, so an event outside the image
            // has to be dropped here.
            if (wanted && event.x >= 0 && event.x < image.cols && event.y >= 0 && event.y < image.rows) {
                image.at<uint8_t>(event.y, event.x) = brightness;
            }
        }
        // The time of the first event, shifted: 5000 with an offset of -1000 gives 4000.
        frame->timestamp = input.front().timestamp + config.get<LONG>("timeOffset");
        frame->source = ek::FrameSource::ACCUMULATION;
        // The image is moved from and must not be used afterwards. Pixels, timestamp and source
        // are all set before commit().
        frame.setMat(std::move(image));
        frame.commit();
    }

private:
    // The counts reach the tree when the module stops, whatever the limiter held back.
    void close() {
        config.set<LONG>("statistics/packets", packets, true);
        config.set<LONG>("statistics/events", events, true);
    }

    // Reads the option at every call, so a change takes effect at the next phase that checks it.
    // The comparison is by content, not by pointer.
    void failIf(const char *phase) {
        if (config.get<STRING>("failIn") != phase) {
            return;
        }
        if (config.get<STRING>("failWith") == "ek") {
            throw ek::exceptions::RuntimeError("Failing on request.");
        }
        throw std::out_of_range("Failing on request.");
    }

    int64_t packets = 0;
    int64_t events = 0;
};

} // namespace

// The class has internal linkage, so it can be registered only from this source file.
EK_REGISTER_MODULE_CLASS(SdkTestModule)
