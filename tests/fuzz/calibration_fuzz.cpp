// The calibration files: the lens calibration file as the undistortion, stereo rectification and calibration modules
// open it and read its entries (every camera entry the file holds, the older single-camera layout, each as a lens
// for inputs of a size, the stereo geometry in both forms the readers take, the 3 x 3 matrices), and the colour
// calibration file as the colour calibration module reads and fits it. Whatever the bytes (XML, YAML or JSON), the
// readers answer with a reason or with entries the lens functions can take, within bounded memory and stack; a
// document the parse worker answered is answered alike, byte for byte, by the same parse here. An input that starts
// as the worker's answers do is read as one: whatever the worker sends, the module reads it back as a document its
// readers take, or refuses it.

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
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using ek::calibration::CalibrationFile;
using ek::calibration::CalibrationFileKind;
using ek::calibration::EntryError;
using ek::calibration::LensEntry;
using ek::calibration::LensInput;
using ek::calibration::StereoRotation;
using ek::calibration::StorageNode;

// A file holds a few cameras; a document of many keys costs its parse, not a reader per key.
constexpr size_t MAX_CAMERAS = 16;

// Every entry the readers look for in the document `root`, what they refuse handed to `report` with the reader's
// words for it.
template <typename Report>
void readEntries(const StorageNode &root, Report report) {
    (void)ek::calibration::fileType(root);
    const bool fisheye = ek::calibration::usesFisheyeModel(root);

    std::vector<std::string> keys = root.keys();
    keys.resize(std::min(keys.size(), MAX_CAMERAS));
    for (const std::string &key : keys) {
        for (const bool withImageSize : {true, false}) {
            if (const auto camera = ek::calibration::readCamera(root, key, withImageSize, fisheye); !camera) {
                report("Calibration data for camera " + key, camera.error());
            }
        }
    }
    for (const bool withImageSize : {true, false}) {
        if (const auto camera = ek::calibration::readTopLevelCamera(root, fisheye, withImageSize); !camera) {
            report("Calibration data", camera.error());
        }
    }
    for (const StereoRotation rotation : {StereoRotation::MATRIX_OR_VECTOR, StereoRotation::MATRIX}) {
        if (const auto stereo = ek::calibration::readStereoGeometry(root, rotation); !stereo) {
            report("Stereo calibration data", stereo.error());
        }
    }
}

void readEntries(const CalibrationFile &file) {
    readEntries(file.root(), [&file](const std::string &subject, const EntryError &error) {
        file.report(subject, error, ek::logLevel::ERROR);
    });
    // As a module loads a lens for its inputs, which the size an entry states must fit.
    const bool fisheye = file.usesFisheyeModel();
    const std::vector<LensInput> inputs{{"events", cv::Size(346, 260)}, {"frames", cv::Size(640, 480)}};
    std::vector<std::string> keys = file.root().keys();
    keys.resize(std::min(keys.size(), MAX_CAMERAS));
    for (const std::string &key : keys) {
        for (const LensEntry where : {LensEntry::CAMERA_WITH_SIZE, LensEntry::CAMERA}) {
            (void)file.lensFor(key, where, fisheye, inputs);
        }
    }
    (void)file.lensFor("", LensEntry::TOP_LEVEL, fisheye, inputs);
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

// A document that the worker answered is parsed here too, on a stack of its length, and answered alike.
void parseHereAlike(const std::string &text) {
    namespace detail = ek::calibration::storage_detail;
    if (detail::refusedUnparsed(text)) {
        return;
    }
    const std::expected<std::string, std::string> answered =
        detail::parseWorker().run(text, ek::calibration::storageParseLimits(text.size()));
    if (!answered || !answered->starts_with(std::string(detail::ANSWER_START) + static_cast<char>(detail::DOCUMENT))) {
        return;
    }
    const size_t stack = ek::readerStack(text.size(), ek::calibration::STORAGE_STACK_PER_LEVEL);
    const std::expected<std::string, std::error_code> here = ek::callOnStack(stack, [&text] {
        const cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        noteDepth(storage.root());
        return detail::documentAnswer(storage);
    });
    if (here && *here != *answered) {
        std::fprintf(stderr, "The parse here answers otherwise than the worker.\n");
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ek::fuzz::quietRuntime();
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    if (bytes.starts_with(ek::calibration::storage_detail::ANSWER_START)) {
        if (const auto root = ek::calibration::readStorageAnswer(bytes, ek::calibration::MAX_STORAGE_BYTES)) {
            readEntries(*root, [](const std::string &, const EntryError &) {});
        }
        return 0;
    }

    // The colour calibration takes ".yml" and ".yaml" files only; the lens readers look at the text, not the name.
    const std::string path = ek::fuzz::scratchFile("calibration.yml", {data, size}).string();

    static ek::Logger log;
    if (const std::optional<CalibrationFile> file = CalibrationFile::open(path, CalibrationFileKind::STEREO, log)) {
        readEntries(*file);
    }
    parseHereAlike(std::string(bytes));

    static ek::color_calibration::ColorCalibration colors;
    (void)colors.openCalibration(path);
    return 0;
}
