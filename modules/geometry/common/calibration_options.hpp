#pragma once

// The options of the geometry modules that read a calibration file: `fitMorePixels`, the alpha of the undistorted or
// rectified view from 0 (only valid pixels) to 1 (every source pixel), and `calibrationFile`, an XML file in the
// user's home directory by default, which goes first among the options.

#include "ek-processing/home_directory.hpp"
#include "ek-processing/module.hpp"

namespace ek::geometry {

inline void declareCalibrationOptions(RuntimeConfig &config, const char *fitDescription, const char *fileDescription) {
    config.add("fitMorePixels", ConfigOption::floatOption(fitDescription, 0.0f, 0.0f, 1.0f));
    config.add("calibrationFile",
               ConfigOption::fileOpenOption(fileDescription, homeDirectory() + "/calibration_camera.xml", "xml"));
    config.setPriorityOptions({"calibrationFile"});
}

} // namespace ek::geometry
