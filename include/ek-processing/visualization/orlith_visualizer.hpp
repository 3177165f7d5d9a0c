#pragma once

// Display images of decoded Orlith frames: events and differences as green (positive) and red (negative) pixels, raw
// and intensity frames as grey, wavelet coefficients as a labelled mosaic of their ten bands, and motion vectors as
// arrows coloured by direction, drawn only where neighbouring macroblocks agree, with a colour-wheel legend.
// Pulls in OpenCV's imgproc: include it only where images are drawn.

#include "ek-processing/core/image_pool.hpp"
#include "ek-processing/io/camera/parsers/orlith.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <string_view>
#include <vector>

namespace ek::visualization {

class OrlithVisualizer {
public:
    static constexpr int WIDTH = 640;
    static constexpr int HEIGHT = 480;
    static constexpr int BLOCK_ROWS = 60;
    static constexpr int BLOCK_COLUMNS = 80;

    // Band of each position of a macroblock's coefficient block: 0 the average, then per level (coarse, medium,
    // fine) the left/right, top/bottom and diagonal differences.
    static constexpr std::array<std::array<int, 8>, 8> WAVELET_BANDS{{
        {0, 1, 4, 4, 7, 7, 7, 7},
        {2, 3, 4, 4, 7, 7, 7, 7},
        {5, 5, 6, 6, 7, 7, 7, 7},
        {5, 5, 6, 6, 7, 7, 7, 7},
        {8, 8, 8, 8, 9, 9, 9, 9},
        {8, 8, 8, 8, 9, 9, 9, 9},
        {8, 8, 8, 8, 9, 9, 9, 9},
        {8, 8, 8, 8, 9, 9, 9, 9},
    }};

    int neighbourRadius = 1;
    float minNeighbourMagnitude = 1.0F;
    int minAgreeingNeighbours = 4;
    float maxAngleDegrees = 30.0F;
    float maxMagnitudeDifference = 2.0F;

    OrlithVisualizer() {
        for (auto &band : bands_) {
            band = cv::Mat::zeros(BLOCK_ROWS, BLOCK_COLUMNS, CV_32SC1);
        }
    }

    static cv::Vec3b directionColor(const double dx, const double dy) {
        const int index = static_cast<int>((std::atan2(dy, dx) + std::numbers::pi) / (2.0 * std::numbers::pi) * 179.0);
        return hueToBgr()[static_cast<size_t>(std::clamp(index, 0, 179))];
    }

    cv::Mat generateImage(const io::camera::parser::Orlith::OrlithData &data) {
        using orlith_decoder::PeMode;
        // Recycled once whoever it was handed to has let go of it; every pixel starts black.
        cv::Mat image = images_.acquire(HEIGHT, WIDTH, CV_8UC3);
        image.setTo(cv::Scalar::all(0));
        const cv::Mat &frame = data.frame.image;
        switch (data.mode) {
        case PeMode::RAW:
        case PeMode::INTENSITY_EVENT:
            if (frame.type() == CV_8UC1 && frame.size() == image.size()) {
                cv::cvtColor(frame, image, cv::COLOR_GRAY2BGR);
            }
            break;
        case PeMode::POLARITY_EVENT:
            forEachSigned(frame, [&](const int x, const int y, const int v) {
                if (v != 0) {
                    image.at<cv::Vec3b>(y, x)[v > 0 ? 1 : 2] = 255;
                }
            });
            break;
        case PeMode::DIFFERENCE_EVENT:
            forEachSigned(frame, [&](const int x, const int y, const int v) {
                image.at<cv::Vec3b>(y, x)[v >= 0 ? 1 : 2] =
                    static_cast<uint8_t>(std::sqrt(std::abs(v) * 0.0078125) * 255.0);
            });
            break;
        case PeMode::WAVELET:
            accumulateBands(frame);
            renderWaveletBands(image);
            for (auto &band : bands_) {
                band.setTo(0);
            }
            break;
        case PeMode::WAVELET_MOTION:
            // Without a motion image there is nothing to draw: the image stays black.
            if (data.motion && data.motion->image.type() == CV_8SC2 &&
                data.motion->image.size() == cv::Size(BLOCK_COLUMNS, BLOCK_ROWS)) {
                renderMotion(image, data.motion->image);
            }
            break;
        default:
            break;
        }
        return image;
    }

    void renderWaveletBands(cv::Mat &image) const {
        struct Tile {
            cv::Rect rect;
            const char *first;
            const char *second;
        };
        static const std::array<Tile, 10> tiles{{
            {{80, 0, 160, 120}, "DC", "avg"},
            {{80, 120, 160, 120}, "coarse", "vert"},
            {{240, 120, 160, 120}, "coarse", "horiz"},
            {{400, 120, 160, 120}, "coarse", "diag"},
            {{80, 240, 160, 120}, "medium", "vert"},
            {{240, 240, 160, 120}, "medium", "horiz"},
            {{400, 240, 160, 120}, "medium", "diag"},
            {{80, 360, 160, 120}, "fine", "vert"},
            {{240, 360, 160, 120}, "fine", "horiz"},
            {{400, 360, 160, 120}, "fine", "diag"},
        }};
        for (size_t b = 0; b < tiles.size(); ++b) {
            const auto &tile = tiles[b];
            double minimum = 0;
            double maximum = 0;
            cv::minMaxLoc(bands_[b], &minimum, &maximum);
            const double h = std::max(std::abs(minimum), std::abs(maximum));
            if (h > 0) {
                // The 60 x 80 tile scaled to 120 x 160 by nearest neighbour: every element becomes a 2 x 2 block.
                cv::Mat target = image(tile.rect);
                for (int r = 0; r < BLOCK_ROWS; ++r) {
                    const auto *row = bands_[b].ptr<int32_t>(r);
                    auto *top = target.ptr<cv::Vec3b>(2 * r);
                    auto *bottom = target.ptr<cv::Vec3b>(2 * r + 1);
                    for (int c = 0; c < BLOCK_COLUMNS; ++c) {
                        cv::Vec3b colour(0, 0, 0);
                        if (row[c] != 0) {
                            colour[row[c] > 0 ? 1 : 2] = static_cast<uint8_t>(std::abs(row[c]) / h * 255.0);
                        }
                        top[2 * c] = colour;
                        top[2 * c + 1] = colour;
                        bottom[2 * c] = colour;
                        bottom[2 * c + 1] = colour;
                    }
                }
            }
            cv::rectangle(image, tile.rect, cv::Scalar(50, 50, 50), 1, cv::LINE_8);
            stampLabel(image, tile.first, {tile.rect.x + 3, tile.rect.y + 12});
            stampLabel(image, tile.second, {tile.rect.x + 3, tile.rect.y + 23});
        }
    }

    void renderMotion(cv::Mat &image, const cv::Mat &motion) const {
        const double cosine = std::cos(maxAngleDegrees * std::numbers::pi_v<float> / 180.0F);
        for (int row = 0; row < motion.rows; ++row) {
            for (int column = 0; column < motion.cols; ++column) {
                const auto vector = motion.at<cv::Vec<int8_t, 2>>(row, column);
                const int dx = vector[0];
                const int dy = vector[1];
                if ((dx == 0 && dy == 0) || !coherent(motion, row, column, dx, dy, cosine)) {
                    continue;
                }
                const cv::Point centre(column * 8 + 4, row * 8 + 4);
                const cv::Vec3b colour = colourOf(dx, dy);
                cv::arrowedLine(image, centre - cv::Point(dx, dy), centre, cv::Scalar(colour[0], colour[1], colour[2]),
                                1, cv::LINE_AA, 0, 0.4);
            }
        }
        const auto &legend = wheel();
        legend.image.copyTo(image(cv::Rect(581 - 53, 59 - 53, 107, 107)), legend.mask);
    }

private:
    struct Wheel {
        cv::Mat image;
        cv::Mat mask;
    };

    static const std::array<cv::Vec3b, 180> &hueToBgr() {
        static const std::array<cv::Vec3b, 180> table = [] {
            cv::Mat hsv(1, 180, CV_8UC3);
            for (int i = 0; i < 180; ++i) {
                hsv.at<cv::Vec3b>(0, i) = cv::Vec3b(static_cast<uint8_t>(i), 255, 255);
            }
            cv::Mat bgr;
            cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
            std::array<cv::Vec3b, 180> colours{};
            for (int i = 0; i < 180; ++i) {
                colours[static_cast<size_t>(i)] = bgr.at<cv::Vec3b>(0, i);
            }
            return colours;
        }();
        return table;
    }

    static const Wheel &wheel() {
        static const Wheel legend = [] {
            Wheel w{cv::Mat::zeros(107, 107, CV_8UC3), cv::Mat::zeros(107, 107, CV_8UC1)};
            for (int i = 0; i < 107; ++i) {
                for (int j = 0; j < 107; ++j) {
                    if ((j - 53) * (j - 53) + (i - 53) * (i - 53) <= 2809) {
                        w.image.at<cv::Vec3b>(i, j) = directionColor(j - 53, i - 53);
                        w.mask.at<uint8_t>(i, j) = 255;
                    }
                }
            }
            return w;
        }();
        return legend;
    }

    // Adds every coefficient to its band's element of its macroblock; a zero adds nothing, so no pixel is skipped
    // (skipping would cost more in mispredicted branches than the additions do).
    void accumulateBands(const cv::Mat &frame) {
        if (frame.type() != CV_8SC1 || frame.rows != HEIGHT || frame.cols != WIDTH) {
            return;
        }
        for (int y = 0; y < HEIGHT; ++y) {
            std::array<int32_t *, 8> targets{};
            for (size_t c = 0; c < 8; ++c) {
                targets[c] =
                    bands_[static_cast<size_t>(WAVELET_BANDS[static_cast<size_t>(y % 8)][c])].ptr<int32_t>(y / 8);
            }
            const auto *row = frame.ptr<int8_t>(y);
            for (int column = 0; column < BLOCK_COLUMNS; ++column) {
                const int8_t *pixels = row + column * 8;
                for (size_t c = 0; c < 8; ++c) {
                    targets[c][column] += pixels[c];
                }
            }
        }
    }

    template <typename Function>
    static void forEachSigned(const cv::Mat &frame, Function &&function) {
        if (frame.type() != CV_8SC1 || frame.rows != HEIGHT || frame.cols != WIDTH) {
            return;
        }
        for (int y = 0; y < frame.rows; ++y) {
            const auto *row = frame.ptr<int8_t>(y);
            for (int x = 0; x < frame.cols; ++x) {
                if (row[x] != 0) {
                    function(x, y, static_cast<int>(row[x]));
                }
            }
        }
    }

    // A band label as the tiles carry it: twice in the plain sans-serif font at scale 0.3 with anti-aliased
    // lines, black with thickness 2, then white with thickness 1 on top.
    static void drawLabel(cv::Mat &image, const char *text, const cv::Point origin) {
        cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.3, cv::Scalar(0, 0, 0), 2, cv::LINE_AA);
        cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.3, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
    }

    // What `drawLabel` does to the pixels of one label, measured once. Anti-aliased drawing blends each channel of a
    // pixel with the text colour by the pixel's coverage, reading nothing but that channel; black and white have
    // equal channels, so drawing the label maps every channel value v of a covered pixel to one value that depends
    // only on the pixel's place in the label and on v (a label moved by whole pixels rasterises alike). Drawing the
    // label once on each of the 256 grey backgrounds records that map exactly, and applying it gives the very pixels
    // that drawing would, without rasterising the strokes again for every image (which took most of the time of a
    // wavelet image).
    struct LabelStamp {
        struct Pixel {
            cv::Point offset;
            std::array<uint8_t, 256> value;
        };
        std::vector<Pixel> pixels;
    };

    static LabelStamp measureLabel(const char *text) {
        int baseline = 0;
        const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.3, 2, &baseline);
        constexpr int MARGIN = 8;
        const cv::Point origin(MARGIN, MARGIN + size.height);
        const cv::Size canvasSize(size.width + 2 * MARGIN, size.height + baseline + 2 * MARGIN);
        std::vector<cv::Mat> drawn;
        drawn.reserve(256);
        for (int v = 0; v < 256; ++v) {
            cv::Mat canvas(canvasSize, CV_8UC3, cv::Scalar::all(v));
            drawLabel(canvas, text, origin);
            drawn.push_back(canvas);
        }
        LabelStamp stamp;
        for (int y = 0; y < canvasSize.height; ++y) {
            for (int x = 0; x < canvasSize.width; ++x) {
                LabelStamp::Pixel pixel{cv::Point(x, y) - origin, {}};
                bool covered = false;
                for (int v = 0; v < 256; ++v) {
                    pixel.value[static_cast<size_t>(v)] = drawn[static_cast<size_t>(v)].at<cv::Vec3b>(y, x)[0];
                    covered = covered || pixel.value[static_cast<size_t>(v)] != v;
                }
                if (covered) {
                    stamp.pixels.push_back(pixel);
                }
            }
        }
        return stamp;
    }

    static const LabelStamp &labelStamp(const std::string_view text) {
        static const std::map<std::string_view, LabelStamp> stamps = [] {
            std::map<std::string_view, LabelStamp> measured;
            for (const char *label : {"DC", "avg", "coarse", "medium", "fine", "vert", "horiz", "diag"}) {
                measured.emplace(label, measureLabel(label));
            }
            return measured;
        }();
        return stamps.at(text);
    }

    static void stampLabel(cv::Mat &image, const char *text, const cv::Point origin) {
        for (const auto &pixel : labelStamp(text).pixels) {
            const cv::Point at = origin + pixel.offset;
            if (at.x < 0 || at.y < 0 || at.x >= image.cols || at.y >= image.rows) {
                continue;
            }
            auto &bgr = image.at<cv::Vec3b>(at);
            for (int c = 0; c < 3; ++c) {
                bgr[c] = pixel.value[bgr[c]];
            }
        }
    }

    // Magnitudes and colours of the vectors the sensor can send (components -8 to 7), computed once with the very
    // functions they stand for; the filter asks for every magnitude up to nine times.
    struct SmallVectors {
        static constexpr int MIN = -8;
        static constexpr int MAX = 7;
        std::array<double, 256> magnitude{};
        std::array<cv::Vec3b, 256> colour{};

        static bool holds(const int dx, const int dy) noexcept {
            return dx >= MIN && dx <= MAX && dy >= MIN && dy <= MAX;
        }

        static size_t index(const int dx, const int dy) noexcept {
            return static_cast<size_t>((dy - MIN) * 16 + (dx - MIN));
        }
    };

    static const SmallVectors &smallVectors() {
        static const SmallVectors table = [] {
            SmallVectors vectors;
            for (int dy = SmallVectors::MIN; dy <= SmallVectors::MAX; ++dy) {
                for (int dx = SmallVectors::MIN; dx <= SmallVectors::MAX; ++dx) {
                    vectors.magnitude[SmallVectors::index(dx, dy)] = std::hypot(dx, dy);
                    vectors.colour[SmallVectors::index(dx, dy)] = directionColor(dx, dy);
                }
            }
            return vectors;
        }();
        return table;
    }

    static double magnitude(const int dx, const int dy) {
        return SmallVectors::holds(dx, dy) ? smallVectors().magnitude[SmallVectors::index(dx, dy)] : std::hypot(dx, dy);
    }

    static cv::Vec3b colourOf(const int dx, const int dy) {
        return SmallVectors::holds(dx, dy) ? smallVectors().colour[SmallVectors::index(dx, dy)]
                                           : directionColor(dx, dy);
    }

    [[nodiscard]] bool coherent(const cv::Mat &motion, const int row, const int column, const int dx, const int dy,
                                const double cosine) const {
        const double u = magnitude(dx, dy);
        int agreeing = 0;
        for (int r = std::max(0, row - neighbourRadius); r <= std::min(motion.rows - 1, row + neighbourRadius); ++r) {
            for (int c = std::max(0, column - neighbourRadius);
                 c <= std::min(motion.cols - 1, column + neighbourRadius); ++c) {
                if (r == row && c == column) {
                    continue;
                }
                const auto neighbour = motion.at<cv::Vec<int8_t, 2>>(r, c);
                const int ndx = neighbour[0];
                const int ndy = neighbour[1];
                if (ndx == 0 && ndy == 0) {
                    continue;
                }
                const double t = magnitude(ndx, ndy);
                if (t >= minNeighbourMagnitude && dx * ndx + dy * ndy >= cosine * u * t &&
                    std::abs(u - t) <= maxMagnitudeDifference) {
                    ++agreeing;
                }
            }
        }
        return agreeing >= minAgreeingNeighbours;
    }

    std::array<cv::Mat, 10> bands_;
    // Output images: a few, for the module's outputs that may still hold the last ones.
    ImagePool images_{4};
};

} // namespace ek::visualization
