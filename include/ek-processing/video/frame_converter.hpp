#pragma once

// Frames into an encoder's pictures: the frame's image (8-bit grey, BGR or BGRA) is scaled, bilinear, into a
// picture of the encoder's format and size. A frame of the size its producer declares fills the picture; any other
// is drawn at its position on a black canvas of the declared size first. Include only where FFmpeg is linked
// (ek_ffmpeg).
//
// libswscale's vector code works in whole blocks: it writes past the end of the rows and planes of its destination
// and reads past the end of the last row of its source (up to 32 bytes on x86-64). Pictures therefore come with
// FFmpeg's own alignment and padding (allocatePicture), and the scaler reads only images with room behind their
// last row: a view into a larger image in place, any other image from a copy.

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "ek-processing/data/frame.hpp"
#include "ek-processing/frame_check.hpp"
#include "ek-processing/video/ffmpeg_pointers.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace ek::video {

// Room behind the last row of an image that the scaler reads, with a margin over what it was measured to read.
constexpr size_t SOURCE_PADDING = 64;

// What the converter takes: 8-bit grey, BGR and BGRA images.
inline const FrameKinds ENCODED_FRAMES{{CV_8U}, {1, 3, 4}, 1, 1, 0, "Unsupported OpenCV type"};

// The packed FFmpeg layout of an image; only 8-bit grey, BGR and BGRA images are frames of this kind, and reading
// any other depth or channel count as one of them would fill the video with garbage. Throws std::runtime_error
// "Unsupported OpenCV type".
inline AVPixelFormat sourcePixelFormat(const int openCVType) {
    switch (FrameFormatFromOpenCVType(openCVType)) {
    case FrameFormat::GRAY:
        return AV_PIX_FMT_GRAY8;
    case FrameFormat::BGR:
        return AV_PIX_FMT_BGR24;
    case FrameFormat::BGRA:
        return AV_PIX_FMT_BGRA;
    }
    throw std::runtime_error("Unsupported OpenCV type");
}

// A picture with its own image buffer, laid out as FFmpeg lays out the pictures it makes (alignment for this CPU,
// rows padded to whole vector blocks, room behind the last plane), so that the scaler may write whole blocks.
// Throws std::runtime_error "Could not allocate encoding frame." or "Could not allocate encoding frame image data.".
inline PicturePointer allocatePicture(const AVPixelFormat format, const int width, const int height) {
    PicturePointer picture(av_frame_alloc());
    if (!picture) {
        throw std::runtime_error("Could not allocate encoding frame.");
    }
    picture->format = format;
    picture->width = width;
    picture->height = height;
    if (av_frame_get_buffer(picture.get(), 0) < 0) {
        throw std::runtime_error("Could not allocate encoding frame image data.");
    }
    return picture;
}

class FrameConverter {
public:
    // Fetches a scaler from 8-bit grey to `format` at width x height (bicubic), a check that the scaler takes the
    // size before the first frame comes. Throws std::runtime_error "Could not allocate scaling context." or "Could
    // not allocate original frame.".
    FrameConverter(const int width, const int height, const AVPixelFormat format) {
        scaler_.reset(sws_getCachedContext(nullptr, width, height, AV_PIX_FMT_GRAY8, width, height, format, SWS_BICUBIC,
                                           nullptr, nullptr, nullptr));
        if (!scaler_) {
            throw std::runtime_error("Could not allocate scaling context.");
        }
        source_.reset(av_frame_alloc());
        if (!source_) {
            throw std::runtime_error("Could not allocate original frame.");
        }
    }

    // Scales the frame's image into all of `picture`, in the picture's format and at its size; `sizeX` and `sizeY`
    // are the size the frame's producer declares. The frame must have an image. Throws std::runtime_error
    // "Unsupported OpenCV type", "Could not fill original frame image data." or "Could not get updated scaling
    // context.".
    void convert(const Frame &frame, const int32_t sizeX, const int32_t sizeY, AVFrame &picture) {
        const AVPixelFormat sourceFormat = sourcePixelFormat(frame.image.type());
        const cv::Mat image = readable(frame, sizeX, sizeY);

        // The row step, not the width, separates rows: an image may be a view into a wider one.
        if (av_image_fill_arrays(source_->data, source_->linesize, image.data, sourceFormat, image.cols, image.rows,
                                 1) < 0 ||
            image.step[0] > static_cast<size_t>(std::numeric_limits<int>::max())) {
            throw std::runtime_error("Could not fill original frame image data.");
        }
        source_->linesize[0] = static_cast<int>(image.step[0]);

        scaler_.reset(sws_getCachedContext(scaler_.release(), image.cols, image.rows, sourceFormat, picture.width,
                                           picture.height, static_cast<AVPixelFormat>(picture.format), SWS_BILINEAR,
                                           nullptr, nullptr, nullptr));
        if (!scaler_) {
            throw std::runtime_error("Could not get updated scaling context.");
        }
        sws_scale(scaler_.get(), source_->data, source_->linesize, 0, image.rows, picture.data, picture.linesize);
    }

private:
    // The image the scaler reads: the frame's own when it has the declared size and room behind its last row, else
    // a copy, or the canvas, in the reused buffer.
    cv::Mat readable(const Frame &frame, const int32_t sizeX, const int32_t sizeY) {
        const cv::Mat &image = frame.image;
        if (image.cols != sizeX || image.rows != sizeY) {
            // Black outside the frame; the part of the frame outside the canvas is left out.
            cv::Mat canvas = buffered(std::max(sizeY, 0), std::max(sizeX, 0), image.type());
            canvas.setTo(cv::Scalar::all(0));
            const cv::Rect placed(frame.positionX, frame.positionY, image.cols, image.rows);
            const cv::Rect visible = placed & cv::Rect(0, 0, canvas.cols, canvas.rows);
            if (!visible.empty()) {
                image(visible - placed.tl()).copyTo(canvas(visible));
            }
            return canvas;
        }
        if (static_cast<size_t>(image.datalimit - image.dataend) >= SOURCE_PADDING) {
            return image;
        }
        cv::Mat copy = buffered(image.rows, image.cols, image.type());
        image.copyTo(copy);
        return copy;
    }

    // A matrix with tightly packed rows in the buffer, followed by SOURCE_PADDING zero bytes. Only the buffer's
    // capacity stays from frame to frame.
    cv::Mat buffered(const int rows, const int cols, const int type) {
        const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols) * CV_ELEM_SIZE(type);
        if (buffer_.size() < bytes + SOURCE_PADDING) {
            buffer_.resize(bytes + SOURCE_PADDING);
        }
        std::fill_n(buffer_.begin() + static_cast<std::ptrdiff_t>(bytes), SOURCE_PADDING, uint8_t{0});
        return cv::Mat(rows, cols, type, buffer_.data());
    }

    ScalerPointer scaler_;
    // Points into the current image; owns no pixels.
    PicturePointer source_;
    std::vector<uint8_t> buffer_;
};

} // namespace ek::video
