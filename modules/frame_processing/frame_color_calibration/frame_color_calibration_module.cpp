// ek_frame_color_calibration: calibrates the colours of a camera against a colour checker chart held up in its
// frames, and outputs every frame colour-corrected (`runColorCorrection`) or unchanged. The buttons drive the work:
// `addColorChecker` searches the current frame for a chart, `calibrate` fits the correction to every chart found
// since the last `reset`, `save` and `open` keep a calibration in a YAML file, `openTarin` loads the built-in one of
// TARIN colour cameras. A failed save, open or calibrate is logged and leaves the buttons after it for the next
// update; a frame that cannot be corrected switches the correction off. The folder of `fileOut` is made at start;
// a save that fails to write says why and keeps the calibration for the next press. Frames that are not 8-bit BGR pass
// uncorrected, frames larger than the input's size are skipped, and the chart search skips frames it cannot take;
// each kind said once, then counted. Output frames carry the input's timestamp, position, exposure and source.

#include "color_calibration.hpp"

#include "ek-processing/data/frame.hpp"
#include "ek-processing/frame_check.hpp"
#include "ek-processing/home_directory.hpp"
#include "ek-processing/module.hpp"
#include "ek-processing/module_stop.hpp"
#include "ek-processing/output_directory.hpp"

#include "ek-sdk/exception_name.hpp"

#include <opencv2/core.hpp>

#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

using ek::color_calibration::ColorCalibration;
using ek::Config::BOOL;
using ek::Config::STRING;

constexpr const char *DEFAULT_FILE_NAME = "/path_to_color_calibration.yml";

// The chart detector takes 8-bit BGR images. It scales an image's shorter side up to 1000 pixels first, so its work
// grows with the ratio of the sides: a frame a pixel wide and 260 high becomes a quarter of a billion pixels, and the
// search runs for minutes while its memory grows by gigabytes. A ratio of 4 (wider than any camera's 32:9) bounds it at
// a few seconds; an image smaller than 16 pixels a side cannot show the chart's 6 x 4 patches.
const ek::FrameKinds CHART_FRAMES{{CV_8U}, {3}, 16, 16, 4};

// The option's text is UTF-8 on every platform; "~" stands for the home directory. Or why it names no path.
std::expected<std::filesystem::path, std::string> pathOf(const std::string &option) {
    const std::expected<std::string, std::string> text = ek::expandHomeDirectory(option);
    if (!text) {
        return std::unexpected(text.error());
    }
    return std::filesystem::path(std::u8string(text->begin(), text->end()));
}

} // namespace

class FrameColorCalibrationModule : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Color calibration module."; }

    static void initInputs(ek::InputDefinitionList &in) { in.addFrameInput("frames"); }

    static void initOutputs(ek::OutputDefinitionList &out) { out.addFrameOutput("frames"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("fileIn", ConfigOption::fileOpenOption("Path to previous calibration.",
                                                          ek::homeDirectory() + DEFAULT_FILE_NAME, "yml"));
        config.add("fileOut", ConfigOption::fileSaveOption("Output path for saving calibration.",
                                                           ek::homeDirectory() + DEFAULT_FILE_NAME, "yml"));
        config.add("runColorCorrection",
                   ConfigOption::boolOption("Run color correction. Not real-time: a few frames per second at 800x600.",
                                            false));
        config.add("save", ConfigOption::buttonOption("Save color calibration.", "SAVE"));
        config.add("open", ConfigOption::buttonOption("Open color calibration.", "OPEN"));
        config.add("openTarin",
                   ConfigOption::buttonOption("Open default TARIN color calibration.", "OPEN DEFAULT TARIN"));
        config.add("reset", ConfigOption::buttonOption("Reset color calibration matrix.", "RESET"));
        config.add("calibrate",
                   ConfigOption::buttonOption("Run color calibration and create color calibration", "CALIBRATE"));
        config.add("addColorChecker",
                   ConfigOption::buttonOption("Search for color calibration matrix.", "ADD COLOR CHECKER"));
        config.add("colorChecker",
                   ConfigOption::listOption("Color checker to be used for calibration.", "SPYDER_CHECKER",
                                            {"SPYDER_CHECKER", "MACBETH_CHECKER"}, false));

        config.setPriorityOptions({"addColorChecker", "calibrate", "runColorCorrection", "fileIn", "fileOut", "save",
                                   "open", "openTarin", "reset"});
    }

    FrameColorCalibrationModule()
        : input_(inputs.getFrameInput("frames")), output_(outputs.getFrameOutput("frames")),
          passing_(moduleData, "frames", {}), chartFrames_(moduleData, "frames", CHART_FRAMES) {
        output_.setup(input_);
        passing_.limitTo(input_.sizeX(), input_.sizeY(), false, ek::FRAME_LARGER_THAN_OUTPUT);
        initModel();
        prepareSaveFolder();
    }

    void configUpdate() override {
        // In this order; a failure of save, open or calibrate leaves the buttons after it for the next update.
        if (takeButton("reset")) {
            config.set<BOOL>("runColorCorrection", false);
            initModel();
            log.info.format("Calibration reset.");
        }
        if (takeButton("save") && !save()) {
            return;
        }
        if (takeButton("open") && !open()) {
            return;
        }
        if (takeButton("openTarin")) {
            calibration_.openTarinDefaultCalibration();
            log.info.format("Default Tarin color calibration loaded.");
            config.set<BOOL>("runColorCorrection", true);
        }
        if (takeButton("calibrate") && !calibrate()) {
            return;
        }
        if (takeButton("addColorChecker")) {
            addColorChecker();
        }
    }

    void run() override {
        const auto input = input_.getUnwrapped();
        if (!input || !passing_.accepts(*input)) {
            return;
        }
        cv::Mat image = input->image.clone();
        auto frame = output_.data();
        ek::copyFrameDescription(*input, *frame);

        // The correction takes 8-bit BGR images only. An empty one passes as it is (it is not published): refused by
        // the correction, it would switch the correction off until it is switched on again by hand.
        const bool correcting = config.get<BOOL>("runColorCorrection") && !image.empty();
        if (correcting && image.type() == CV_8UC3) {
            try {
                image = calibration_.correctColor(image);
            } catch (const ek::exceptions::Exception &exception) {
                log.warning.write(ek::exceptionSummary(exception));
                log.error.format("Model not ready for inference. Run calibration first.");
                config.set<BOOL>("runColorCorrection", false);
                return;
            }
        } else if (correcting && !warnedUncorrectable_) {
            log.warning.format("Only 8-bit BGR frames can be color corrected; frames of type {:s} pass unchanged.",
                               cv::typeToString(image.type()));
            warnedUncorrectable_ = true;
        }
        frame.setMat(std::move(image));
        frame.commit();
    }

private:
    // Whether the button was pressed; it is released at once.
    bool takeButton(const std::string &key) {
        if (!config.get<BOOL>(key)) {
            return false;
        }
        config.set<BOOL>(key, false);
        return true;
    }

    // A text outside the choices is the default's, as the option table says in its warning.
    void initModel() {
        const bool macbeth = config.choice("colorChecker") == "MACBETH_CHECKER";
        calibration_ =
            ColorCalibration(macbeth ? ek::color_calibration::MACBETH_CHECKER : ek::color_calibration::SPYDER_CHECKER);
    }

    bool save() {
        const std::expected<std::filesystem::path, std::string> path = pathOf(config.get<STRING>("fileOut"));
        if (!path) {
            return failed(path.error(), "Could not save calibration.");
        }
        std::expected<void, std::string> written;
        try {
            written = calibration_.saveCalibration(*path);
        } catch (const ek::exceptions::Exception &exception) {
            return failed(std::string(exception.reason()), "Could not save calibration.");
        }
        if (!written) {
            log.error.format("Could not save calibration to {:s} The calibration is kept: press save to save it again.",
                             written.error());
            return false;
        }
        log.info.format("Calibration saved.");
        return true;
    }

    // The folder `save` writes into is made at start, so that a calibration does not meet a missing folder only once
    // it is done. The start goes on without it: the module corrects colours without ever saving.
    void prepareSaveFolder() {
        const std::expected<std::filesystem::path, std::string> path = pathOf(config.get<STRING>("fileOut"));
        if (!path || !path->has_parent_path()) {
            return;
        }
        try {
            ek::prepareOutputDirectory("fileOut", path->parent_path());
        } catch (const std::runtime_error &exception) {
            log.warning.format("{:s} Saving the calibration fails until fileOut names a usable folder.",
                               exception.what());
        }
    }

    bool open() {
        const std::expected<std::filesystem::path, std::string> path = pathOf(config.get<STRING>("fileIn"));
        const std::expected<void, std::string> opened =
            path ? calibration_.openCalibration(*path, ek::moduleStopAsked(moduleNode)) : std::unexpected(path.error());
        if (!opened) {
            return failed(opened.error(), "Could not open calibration.");
        }
        log.info.format("Previous calibration loaded.");
        config.set<BOOL>("runColorCorrection", true);
        return true;
    }

    bool calibrate() {
        double loss = 0.0;
        try {
            loss = calibration_.prepareColorCorrection();
        } catch (const ek::exceptions::LengthError &exception) {
            // No chart was kept: the button that keeps one is what the user looks for.
            return failed(std::string(exception.reason()) +
                              " Hold the chart in view and press addColorChecker until it says \"Color checker "
                              "found.\", then calibrate.",
                          "Calibration failed!");
        } catch (const ek::exceptions::Exception &exception) {
            return failed(std::string(exception.reason()), "Calibration failed!");
        }
        log.info.format("Calibration success! Loss: {:f}", loss);
        config.set<BOOL>("runColorCorrection", true);
        return true;
    }

    // A button whose work failed: one WARNING line, the button's own failure and why. False.
    bool failed(const std::string &reason, const char *failure) {
        log.warning.format("{:s} {:s}", failure, reason);
        return false;
    }

    void addColorChecker() {
        const auto input = input_.getUnwrapped();
        // A frame the module does not take at all is said as such (counted with the same line of run()).
        if (!input || !passing_.accepts(*input) || !chartFrames_.accepts(*input)) {
            return;
        }
        if (calibration_.findColorChecker(input->image.clone())) {
            log.info.format("Color checker found.");
        } else {
            log.warning.format("No color checker found in the frame.");
        }
    }

    ek::RuntimeInput<ek::Frame> input_;
    ek::RuntimeOutput<ek::Frame> output_;
    ColorCalibration calibration_;
    // Once per start.
    bool warnedUncorrectable_{false};
    // What the output takes, and what the chart detector takes.
    ek::FrameCheck passing_;
    ek::FrameCheck chartFrames_;
};

EK_REGISTER_MODULE_CLASS(FrameColorCalibrationModule)
