#pragma once

// A 24-patch colour checker chart drawn for the colour calibration tests: the patches in the MACBETH layout (four
// rows of six, 8-bit sRGB reference colours), separated by dark gaps on a dark board, on a grey background, seen
// through a colour cast (a factor per channel).

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>

namespace ek::test {

// R, G, B of the patches, row by row.
inline constexpr std::array<std::array<int, 3>, 24> MACBETH_RGB{{
    {115, 82, 68},   {194, 150, 130}, {98, 122, 157},  {87, 108, 67},   {133, 128, 177}, {103, 189, 170},
    {214, 126, 44},  {80, 91, 166},   {193, 90, 99},   {94, 60, 108},   {157, 188, 64},  {224, 163, 46},
    {56, 61, 150},   {70, 148, 73},   {175, 54, 60},   {231, 199, 31},  {187, 86, 149},  {8, 133, 161},
    {243, 243, 243}, {200, 200, 200}, {160, 160, 160}, {122, 122, 122}, {85, 85, 85},    {52, 52, 52},
}};

struct ColorCast {
    double red{1.0};
    double green{1.0};
    double blue{1.0};
};

struct ChartLayout {
    cv::Size image{800, 600};
    int patch{70};
    int gap{14};

    cv::Rect board() const {
        const cv::Size size(6 * patch + 7 * gap, 4 * patch + 5 * gap);
        return {(image.width - size.width) / 2, (image.height - size.height) / 2, size.width, size.height};
    }

    cv::Rect patchRect(int index) const {
        const cv::Rect area = board();
        return {area.x + gap + (index % 6) * (patch + gap), area.y + gap + (index / 6) * (patch + gap), patch, patch};
    }

    // The middle of a patch, away from its edges.
    cv::Rect patchCentre(int index) const {
        const cv::Rect whole = patchRect(index);
        return {whole.x + patch / 4, whole.y + patch / 4, patch / 2, patch / 2};
    }
};

// The colour a patch is drawn in: its reference colour through the cast, as BGR.
inline cv::Vec3b castColour(int index, const ColorCast &cast) {
    const auto &rgb = MACBETH_RGB[static_cast<size_t>(index)];
    const auto channel = [](int value, double factor) { return cv::saturate_cast<uchar>(value * factor); };
    return {channel(rgb[2], cast.blue), channel(rgb[1], cast.green), channel(rgb[0], cast.red)};
}

inline cv::Mat chartImage(const ColorCast &cast = {}, const ChartLayout &layout = {}) {
    cv::Mat image(layout.image, CV_8UC3, cv::Scalar::all(128));
    cv::rectangle(image, layout.board(), cv::Scalar::all(20), cv::FILLED);
    for (int i = 0; i < 24; i++) {
        const cv::Vec3b colour = castColour(i, cast);
        cv::rectangle(image, layout.patchRect(i), cv::Scalar(colour[0], colour[1], colour[2]), cv::FILLED);
    }
    return image;
}

// Mean distance (8-bit units, RGB) of the patches' centres in a BGR image from the patches' reference colours.
inline double distanceFromReference(const cv::Mat &image, const ChartLayout &layout = {}) {
    double sum = 0.0;
    for (int i = 0; i < 24; i++) {
        const cv::Scalar mean = cv::mean(image(layout.patchCentre(i)));
        const auto &rgb = MACBETH_RGB[static_cast<size_t>(i)];
        sum += cv::norm(cv::Vec3d(mean[2] - rgb[0], mean[1] - rgb[1], mean[0] - rgb[2]));
    }
    return sum / 24.0;
}

} // namespace ek::test
