// The calibration files: the lens calibration file as the undistortion, stereo rectification and calibration modules
// open it and read its entries (every camera entry the file holds, the older single-camera layout, each as a lens
// for inputs of a size, the stereo geometry in both forms the readers take, the 3 x 3 matrices), and the colour
// calibration file as the colour calibration module reads and fits it. Whatever the bytes (XML, YAML or JSON), the
// readers answer with a reason or with entries the lens functions can take, within bounded memory and stack.

#include "fuzz_support.hpp"

#include "color_calibration.hpp"

#include "ek-processing/calibration/calibration_file.hpp"

#include "ek-sdk/log.hpp"
#include "ek-sdk/logger.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using ek::calibration::CalibrationFile;
using ek::calibration::CalibrationFileKind;
using ek::calibration::LensEntry;
using ek::calibration::LensInput;
using ek::calibration::StereoRotation;

// A file holds a few cameras; a document of many keys costs its parse, not a reader per key.
constexpr size_t MAX_CAMERAS = 16;

void readEntries(const CalibrationFile &file) {
    (void)file.type();
    const bool fisheye = file.usesFisheyeModel();

    std::vector<std::string> keys;
    try {
        keys = file.storage().root().keys();
    } catch (const cv::Exception &) {
        // A root that is no map holds no camera entry.
    }
    keys.resize(std::min(keys.size(), MAX_CAMERAS));
    // As a module loads a lens for its inputs, which the size an entry states must fit.
    const std::vector<LensInput> inputs{{"events", cv::Size(346, 260)}, {"frames", cv::Size(640, 480)}};
    for (const std::string &key : keys) {
        for (const bool withImageSize : {true, false}) {
            if (const auto camera = file.camera(key, withImageSize, fisheye); !camera) {
                file.reportCamera(key, camera.error(), ek::logLevel::ERROR);
            }
        }
        for (const LensEntry where : {LensEntry::CAMERA_WITH_SIZE, LensEntry::CAMERA}) {
            (void)file.lensFor(key, where, fisheye, inputs);
        }
    }
    if (const auto camera = file.topLevelCamera(fisheye); !camera) {
        file.report("Calibration data", camera.error(), ek::logLevel::WARNING);
    }
    (void)file.lensFor("", LensEntry::TOP_LEVEL, fisheye, inputs);
    for (const StereoRotation rotation : {StereoRotation::MATRIX_OR_VECTOR, StereoRotation::MATRIX}) {
        if (const auto stereo = file.stereoGeometry(rotation); !stereo) {
            file.report("Stereo calibration data", stereo.error(), ek::logLevel::ERROR);
        }
    }
    for (const char *key : {"R", "E", "F", "camera_matrix"}) {
        if (const auto matrix = file.matrix3x3(key); !matrix) {
            file.report(key, matrix.error(), ek::logLevel::ERROR);
        }
    }
}

// The parser is a library the fuzzer does not see into, so that a deeper document would look like any other: a loop run
// once per bit of the document's depth gives every doubling of it a coverage feature of its own. Found without
// recursion, looking at a bounded number of values.
void noteDepth(const cv::FileNode &root) {
    constexpr size_t MAX_VISITED = size_t{1} << 20;
    std::vector<std::pair<cv::FileNode, size_t>> pending{{root, 1}};
    size_t deepest = 0;
    for (size_t visited = 0; !pending.empty() && visited < MAX_VISITED; visited++) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (node.isSeq() || node.isMap()) {
            for (auto child = node.begin(); child != node.end(); ++child) {
                pending.emplace_back(*child, depth + 1);
            }
        }
    }
    [[maybe_unused]] static volatile size_t bits = 0;
    for (size_t bit = 0; bit < static_cast<size_t>(std::bit_width(deepest)); bit++) {
        bits = bit;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ek::fuzz::quietRuntime();
    // The colour calibration takes ".yml" and ".yaml" files only; the lens readers look at the text, not the name.
    const std::string path = ek::fuzz::scratchFile("calibration.yml", {data, size}).string();

    static ek::Logger log;
    if (const std::optional<CalibrationFile> file = CalibrationFile::open(path, CalibrationFileKind::STEREO, log)) {
        noteDepth(file->storage().root());
        readEntries(*file);
    }

    static ek::color_calibration::ColorCalibration colors;
    (void)colors.openCalibration(path);
    return 0;
}
