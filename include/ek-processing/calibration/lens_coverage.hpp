#pragma once

// What a loaded calibration does with a camera's pixels, judged once its tables or maps are built: the entries of a
// file can be finite and in range and still describe a lens that sends nothing into the image (a distortion of a
// million, a skew of a billion, tangential terms that crowd the image onto two pixels), or one whose model folds
// over and spreads the pixels over the whole image at positions from which the lens sends them no light, and no
// list of bad values can name them all. So the readers that undistort or rectify measure the result twice: the share
// of the image that the camera's area reaches (frames as the maps show the area, events as the distinct pixels they
// land on), and the share of the camera's pixels whose corrected position, mapped back through the lens, returns to
// them. Judged by the worse of the two: where it is none, the load is refused, naming the file, the entries and the
// share; below half, the load warns once with the share.

#include "ek-processing/calibration/calibration_file.hpp"
#include "ek-processing/calibration/pixel_table.hpp"

#include "ek-sdk/logger.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ek::calibration {

// Below this share of a camera's area landing in the image, a load warns that most of what the camera sees is lost.
inline constexpr double LOW_COVERAGE = 0.5;

enum class LandingVerdict {
    // None of the area lands: nothing would come out.
    NONE,
    // Less than LOW_COVERAGE of it.
    MOSTLY_OUTSIDE,
    ENOUGH,
};

inline LandingVerdict verdict(const Coverage &coverage) {
    if (coverage.landing == 0) {
        return LandingVerdict::NONE;
    }
    return coverage.share() < LOW_COVERAGE ? LandingVerdict::MOSTLY_OUTSIDE : LandingVerdict::ENOUGH;
}

inline LandingVerdict verdict(const RoundTrip &roundTrip) {
    if (roundTrip.sampled != 0 && roundTrip.returning == 0) {
        return LandingVerdict::NONE;
    }
    return roundTrip.share() < LOW_COVERAGE ? LandingVerdict::MOSTLY_OUTSIDE : LandingVerdict::ENOUGH;
}

// A share as a percentage: "12.3 %", never rounded up to the threshold it is compared with, and with two significant
// digits below 1 % so that a share above zero never reads as 0.
inline std::string percentage(double share) {
    const double percent = 100.0 * share;
    if (percent >= 1.0) {
        return fmt::format("{:.1f} %", std::floor(percent * 10.0) / 10.0);
    }
    return fmt::format("{:.2g} %", percent);
}

// Where the area of one table or pair of maps goes, as a reader says it.
struct Landing {
    Coverage coverage;
    RoundTrip roundTrip;
    // Whose pixels: "the events input", "camera left".
    std::string pixels;
    // Where they should land: "the undistorted image", "its rectified image".
    std::string image;
    // What is lost of the pixels outside it: "the events of the other pixels are dropped".
    std::string loss;
    // What becomes of the pixels that do not return: "the events of the other pixels are dropped or put where the
    // lens sends none of their light".
    std::string misplaced;

    // Whether the pixels put where their light does not come from decide the landing, rather than the area reached.
    bool misplacing() const noexcept { return roundTrip.share() < coverage.share(); }
    // The worse share.
    double share() const noexcept { return misplacing() ? roundTrip.share() : coverage.share(); }
};

// The landing of a table or a pair of frame maps `made` (lens_tables.hpp), whose view's round trip is `roundTrip`.
template <typename Made>
Landing landingOf(const Made &made, const RoundTrip &roundTrip, std::string pixels, std::string image) {
    return {coverage(made), roundTrip, std::move(pixels), std::move(image), lostOutside(made), misplaced(made)};
}

// The landing judged by the worse of its measures.
inline LandingVerdict verdict(const Landing &landing) {
    return landing.misplacing() ? verdict(landing.roundTrip) : verdict(landing.coverage);
}

// The entries that decide a landing, under the subject that CalibrationFile::report names them with.
struct LandingEntries {
    // "Calibration data for camera left", "Calibration data", "Stereo calibration data".
    std::string subject;
    // "'left/camera_matrix' and 'left/distortion_coefficients'".
    std::string entries;
};

// The lens of one camera: its entry of a new-style file (`cameraID`), or the top level of an older one (empty ID).
inline LandingEntries lensEntries(const std::string &cameraID, bool fisheye) {
    const std::string prefix = cameraID.empty() ? std::string() : cameraID + "/";
    return {cameraID.empty() ? std::string("Calibration data") : "Calibration data for camera " + cameraID,
            fmt::format("'{0:s}{1:s}' and '{0:s}{2:s}'{3:s}", prefix, CAMERA_MATRIX, DISTORTION_COEFFICIENTS,
                        fisheye ? " (fisheye model)" : "")};
}

// Entries of a stereo file of the cameras `first` and `second`: the lenses of both, which together decide the
// rectified projection, the geometry between them, or all of these.
inline LandingEntries stereoEntries(const std::string &first, const std::string &second, bool lenses, bool geometry,
                                    bool fisheye) {
    std::vector<std::string> names;
    if (lenses) {
        for (const std::string *camera : {&first, &second}) {
            for (const char *key : {CAMERA_MATRIX, DISTORTION_COEFFICIENTS}) {
                names.push_back(fmt::format("'{:s}/{:s}'", *camera, key));
            }
        }
    }
    if (geometry) {
        for (const char *key : {STEREO_ROTATION, STEREO_TRANSLATION}) {
            names.push_back(fmt::format("'{:s}'", key));
        }
    }
    std::string entries = listed(names);
    if (lenses && fisheye) {
        entries += " (fisheye model)";
    }
    return {"Stereo calibration data", std::move(entries)};
}

namespace landing_detail {

inline std::string said(const LandingEntries &entries, const Landing &landing, std::string_view amount) {
    return fmt::format("with {:s}, {:s} of the {:d} x {:d} pixels of {:s} land in {:s}", entries.entries, amount,
                       landing.coverage.width, landing.coverage.height, landing.pixels, landing.image);
}

// What the round trip found, after the share of pixels that land where their light comes from.
inline std::string misplacedSaid(const Landing &landing, std::string_view others) {
    return fmt::format(" where their light comes from{:s}: {:s} land in it, but for {:s} the corrected position, "
                       "mapped back through the lens, does not return to the pixel",
                       landing.roundTrip.returning == 0 ? " (0 %)" : "", percentage(landing.coverage.share()), others);
}

} // namespace landing_detail

// The ERROR that refuses a load none of whose area lands in the image: "{subject} in file {path} cannot be used: with
// {entries}, none of the W x H pixels of {pixels} land in {image} (0 %)."; or none of whose pixels land where their
// light comes from: "... land in {image} where their light comes from (0 %): 98.3 % land in it, but for all of them
// the corrected position, mapped back through the lens, does not return to the pixel.".
inline void refuseLanding(const CalibrationFile &file, const LandingEntries &entries, const Landing &landing) {
    const std::string found =
        landing.misplacing() ? landing_detail::misplacedSaid(landing, "all of them") : " (" + percentage(0.0) + ")";
    file.report(entries.subject, EntryError{false, landing_detail::said(entries, landing, "none") + found},
                logLevel::ERROR);
}

// The WARNING of a load most of whose area falls outside the image: "{subject} in file {path}: with {entries}, only
// 12.3 % of the W x H pixels of {pixels} land in {image}; {loss}."; or most of whose pixels land where their light
// does not come from: "... only 8.8 % of the W x H pixels of {pixels} land in {image} where their light comes from:
// 99.4 % land in it, but for the others the corrected position, mapped back through the lens, does not return to the
// pixel; {misplaced}.".
inline std::string landingWarning(const CalibrationFile &file, const LandingEntries &entries, const Landing &landing) {
    const bool misplacing = landing.misplacing();
    return fmt::format("{:s} in file {:s}: {:s}{:s}; {:s}.", entries.subject, file.path(),
                       landing_detail::said(entries, landing, "only " + percentage(landing.share())),
                       misplacing ? landing_detail::misplacedSaid(landing, "the others") : "",
                       misplacing ? landing.misplaced : landing.loss);
}

// Judges one landing of a load: false, after refuseLanding, when none of its area lands; its warning appended to
// `warnings` when most of it falls outside. `entriesOf()` names the entries that decide it, asked only then.
template <typename EntriesOf>
bool judgeLanding(const CalibrationFile &file, const Landing &landing, EntriesOf &&entriesOf,
                  std::vector<std::string> &warnings) {
    switch (verdict(landing)) {
    case LandingVerdict::NONE:
        refuseLanding(file, entriesOf(), landing);
        return false;
    case LandingVerdict::MOSTLY_OUTSIDE:
        warnings.push_back(landingWarning(file, entriesOf(), landing));
        return true;
    case LandingVerdict::ENOUGH:
        break;
    }
    return true;
}

// The warnings of the loads of one module: a load that warns as the one before it did (every option change reloads)
// says nothing again.
class LandingWarnings {
public:
    void write(Logger &log, std::vector<std::string> warnings) {
        if (warnings == last_) {
            return;
        }
        for (const std::string &warning : warnings) {
            log.warning.write(warning);
        }
        last_ = std::move(warnings);
    }

private:
    std::vector<std::string> last_;
};

} // namespace ek::calibration
