#pragma once

// Paints one slice of events onto a blue-green-red canvas: a plain background, then every event's pixel in
// the colour of its polarity, so each pixel shows the polarity of its last event in the slice.

#include <ek-processing/core/addressable_event_storage.hpp>
#include <ek-processing/data/event.hpp>
#include <ek-processing/visualization/hex_color.hpp>

#include <opencv2/core/mat.hpp>

#include <cstdint>

namespace ek {

struct EventColors {
    ColorBGR background;
    // ON events.
    ColorBGR positive;
    // OFF events.
    ColorBGR negative;
};

// Works on any 8-bit three-channel canvas; events outside it (also negative coordinates) are skipped.
inline void paintSlice(cv::Mat &canvas, const EventStore &slice, const EventColors &colors) {
    CV_Assert(canvas.type() == CV_8UC3);
    canvas.setTo(cv::Scalar(colors.background.blue, colors.background.green, colors.background.red));

    const cv::Vec3b positive(colors.positive.blue, colors.positive.green, colors.positive.red);
    const cv::Vec3b negative(colors.negative.blue, colors.negative.green, colors.negative.red);
    // One unsigned comparison per axis also rejects negative coordinates.
    const auto width = static_cast<uint32_t>(canvas.cols);
    const auto height = static_cast<uint32_t>(canvas.rows);
    uint8_t *const base = canvas.data;
    const auto step = static_cast<std::size_t>(canvas.step[0]);

    // View by view over the raw events: the store's iterator would check for the view's end at every event.
    for (const auto &view : slice.partials()) {
        for (const Event *event = view.begin(); event != view.end(); ++event) {
            const auto x = static_cast<uint32_t>(static_cast<int32_t>(event->x));
            const auto y = static_cast<uint32_t>(static_cast<int32_t>(event->y));
            if (x >= width || y >= height) {
                continue;
            }
            *reinterpret_cast<cv::Vec3b *>(base + y * step + x * 3) = event->polarity ? positive : negative;
        }
    }
}

} // namespace ek
