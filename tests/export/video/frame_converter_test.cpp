// The conversion of frames into encoder pictures, under guard pages: frames of the sizes at which the scaler's vector
// code runs past its buffers (odd sizes, a single column), in every source format, read from images that end at a
// guard page and written into pictures whose buffers do, and each picture equal to the frame's own conversion.

#include "frame_sink_fixture.hpp"
#include "guarded_memory.hpp"
#include "video_files.hpp"

#include "ek-processing/data/frame.hpp"
#include "ek-processing/video/frame_converter.hpp"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using ek::Frame;
using ek::test::GuardedBytes;

TEST(FrameConverterTest, FramesOfEverySizeStayInsideTheImageAndThePicture) {
    const struct {
        int width;
        int height;
    } sizes[] = {{3, 3}, {7, 3}, {5, 5}, {1, 9999}, {6, 6}, {1, 1}, {2, 2}, {17, 1}, {346, 260}};
    for (const auto &[width, height] : sizes) {
        for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
            SCOPED_TRACE(testing::Message() << width << "x" << height << " type " << type);
            std::unique_ptr<GuardedBytes> bytes;
            Frame frame;
            frame.image = ek::test::guardedImage(height, width, type, bytes);
            ek::video::PicturePointer picture = ek::video::allocatePicture(AV_PIX_FMT_YUV420P, width, height);
            ek::test::guardPicture(*picture);

            ek::video::FrameConverter converter(width, height, AV_PIX_FMT_YUV420P);
            converter.convert(frame, width, height, *picture);
            EXPECT_TRUE(ek::test::sameImage(ek::test::packedPicture(*picture), ek::test::yuv420Of(frame.image)));
        }
    }
}

TEST(FrameConverterTest, PlacedAndRescaledFramesStayInsideTheirBuffers) {
    const struct {
        // The frame, its position, the size its producer declares and the picture's size.
        int width, height, positionX, positionY, sizeX, sizeY, pictureWidth, pictureHeight;
    } cases[] = {
        {3, 3, 1, 1, 7, 5, 7, 5},       {3, 3, 5, 3, 7, 5, 7, 5},   {5, 5, 0, 0, 5, 5, 3, 3},
        {1, 9999, 0, 0, 1, 9999, 6, 6}, {2, 2, 10, 10, 3, 3, 3, 3},
    };
    for (const auto &[width, height, positionX, positionY, sizeX, sizeY, pictureWidth, pictureHeight] : cases) {
        for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
            SCOPED_TRACE(testing::Message()
                         << width << "x" << height << " at " << positionX << "," << positionY << " type " << type);
            std::unique_ptr<GuardedBytes> bytes;
            Frame frame;
            frame.image = ek::test::guardedImage(height, width, type, bytes);
            frame.positionX = static_cast<int16_t>(positionX);
            frame.positionY = static_cast<int16_t>(positionY);
            ek::video::PicturePointer picture =
                ek::video::allocatePicture(AV_PIX_FMT_YUV420P, pictureWidth, pictureHeight);
            ek::test::guardPicture(*picture);

            ek::video::FrameConverter converter(pictureWidth, pictureHeight, AV_PIX_FMT_YUV420P);
            converter.convert(frame, sizeX, sizeY, *picture);
            if (sizeX == pictureWidth && sizeY == pictureHeight) {
                cv::Mat canvas = cv::Mat::zeros(sizeY, sizeX, type);
                const cv::Rect placed(positionX, positionY, width, height);
                const cv::Rect visible = placed & cv::Rect(0, 0, sizeX, sizeY);
                if (!visible.empty()) {
                    frame.image(visible - placed.tl()).copyTo(canvas(visible));
                }
                EXPECT_TRUE(ek::test::sameImage(ek::test::packedPicture(*picture), ek::test::yuv420Of(canvas)));
            }
        }
    }
}

// The guard is what makes the tests above see the scaler's writes: into a picture without FFmpeg's padding (rows of
// exactly the picture's width, one byte apart), the scaler writes past the end and the program dies.
TEST(FrameConverterDeathTest, GuardSeesAScalerWritingPastAnUnpaddedPicture) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto convertIntoUnpadded = [] {
        const GuardedBytes bytes(static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, 3, 3, 1)));
        ek::video::PicturePointer picture(av_frame_alloc());
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = 3;
        picture->height = 3;
        av_image_fill_arrays(picture->data, picture->linesize, bytes.data(), AV_PIX_FMT_YUV420P, 3, 3, 1);
        Frame frame;
        frame.image = cv::Mat(3, 3, CV_8UC1, cv::Scalar(128));
        ek::video::FrameConverter converter(3, 3, AV_PIX_FMT_YUV420P);
        converter.convert(frame, 3, 3, *picture);
    };
    EXPECT_DEATH(convertIntoUnpadded(), "");
}

} // namespace
