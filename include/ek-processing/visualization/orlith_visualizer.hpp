#pragma once

// Display images of decoded Orlith frames: events and differences as green (positive) and red (negative) pixels, raw
// and intensity frames as grey, wavelet coefficients as a labelled mosaic of their ten bands, and motion vectors as
// arrows coloured by direction, drawn only where neighbouring macroblocks agree, with a colour-wheel legend.
// Pulls in OpenCV's imgproc: include it only where images are drawn.

#include "ek-processing/io/camera/parsers/orlith.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <numbers>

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
        cv::Mat image = cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC3);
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
            forEachSigned(frame, [&](const int x, const int y, const int v) {
                bands_[static_cast<size_t>(WAVELET_BANDS[static_cast<size_t>(y % 8)][static_cast<size_t>(x % 8)])]
                    .at<int32_t>(y / 8, x / 8) += v;
            });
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
                cv::Mat small = cv::Mat::zeros(BLOCK_ROWS, BLOCK_COLUMNS, CV_8UC3);
                for (int r = 0; r < BLOCK_ROWS; ++r) {
                    const auto *row = bands_[b].ptr<int32_t>(r);
                    for (int c = 0; c < BLOCK_COLUMNS; ++c) {
                        if (row[c] != 0) {
                            small.at<cv::Vec3b>(r, c)[row[c] > 0 ? 1 : 2] =
                                static_cast<uint8_t>(std::abs(row[c]) / h * 255.0);
                        }
                    }
                }
                cv::Mat scaled;
                cv::resize(small, scaled, tile.rect.size(), 0, 0, cv::INTER_NEAREST);
                scaled.copyTo(image(tile.rect));
            }
            cv::rectangle(image, tile.rect, cv::Scalar(50, 50, 50), 1, cv::LINE_8);
            label(image, tile.first, {tile.rect.x + 3, tile.rect.y + 12});
            label(image, tile.second, {tile.rect.x + 3, tile.rect.y + 23});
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
                const cv::Vec3b colour = directionColor(dx, dy);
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

    static void label(cv::Mat &image, const char *text, const cv::Point origin) {
        cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.3, cv::Scalar(0, 0, 0), 2, cv::LINE_AA);
        cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.3, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
    }

    [[nodiscard]] bool coherent(const cv::Mat &motion, const int row, const int column, const int dx, const int dy,
                                const double cosine) const {
        const double u = std::hypot(dx, dy);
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
                const double t = std::hypot(ndx, ndy);
                if (t >= minNeighbourMagnitude && dx * ndx + dy * ndy >= cosine * u * t &&
                    std::abs(u - t) <= maxMagnitudeDifference) {
                    ++agreeing;
                }
            }
        }
        return agreeing >= minAgreeingNeighbours;
    }

    std::array<cv::Mat, 10> bands_;
};

} // namespace ek::visualization
