#pragma once

// The options of the geometry modules that read a calibration file: `fitMorePixels`, the alpha of the undistorted or
// rectified view from 0 (only valid pixels) to 1 (every source pixel), and `calibrationFile`, an XML file in the
// user's home directory by default, which goes first among the options; and when a change of the options reloads the
// file.

#include "ek-processing/home_directory.hpp"
#include "ek-processing/module.hpp"

#include <optional>
#include <string>
#include <utility>

namespace ek::geometry {

inline void declareCalibrationOptions(RuntimeConfig &config, const char *fitDescription, const char *fileDescription) {
    config.add("fitMorePixels", ConfigOption::floatOption(fitDescription, 0.0f, 0.0f, 1.0f));
    config.add("calibrationFile",
               ConfigOption::fileOpenOption(fileDescription, homeDirectory() + "/calibration_camera.xml", "xml"));
    config.setPriorityOptions({"calibrationFile"});
}

// Every change of an option reloads the file, so that a rewritten file is taken up by touching any option. The
// runtime also configures a module once before its first run, whatever changed: that call finds the file the start
// has just loaded, and loads it again (saying its lines a second time) only when the file or the view was changed
// since.
class CalibrationReload {
public:
    // The start has loaded the file with the options as they are.
    void loadedAtStart(const RuntimeConfig &config) { atStart_ = loadedWith(config); }

    // Whether this configuration call loads the file.
    bool wanted(const RuntimeConfig &config) {
        const std::optional<Options> atStart = std::exchange(atStart_, std::nullopt);
        return !atStart || *atStart != loadedWith(config);
    }

private:
    using Options = std::pair<std::string, float>;

    static Options loadedWith(const RuntimeConfig &config) {
        return {config.get<Config::STRING>("calibrationFile"), config.get<Config::FLOAT>("fitMorePixels")};
    }

    std::optional<Options> atStart_;
};

} // namespace ek::geometry
