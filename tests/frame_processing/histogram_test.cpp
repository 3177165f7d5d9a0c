// The ek_frame_histogram module in-process: its whole output image against a rendering of the histogram written here
// with OpenCV's calls, for grey and BGR frames and several bin counts; the spike of a one-valued frame; the black image
// of frames it draws nothing for; the output's fixed description.

#include "frame_module_fixture.hpp"
#include "frame_processing_reference.hpp"

#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace {

using ek::Frame;
using ek::test::referenceHistogramImage;
using ek::test::sameImage;
using namespace ek::Config;

class FrameHistogramTest : public ek::test::FrameModuleTest {
protected:
    void SetUp() override {
        load("histogram", EK_FRAME_HISTOGRAM_MODULE);
        connect("frames", 320, 240);
        ASSERT_TRUE(module->start());
    }

    // The one image the module drew of `image` with `bins` bins; checks the frame around it.
    cv::Mat drawn(const cv::Mat &image, int32_t bins) {
        module->node().put<INT>("numBins", bins);
        module->clearCommitted();
        Frame frame = ek::test::frameOf(image, 5, 6);
        frame.timestamp = 4'242;
        process(frame);
        const auto frames = module->committed<Frame>("histograms");
        EXPECT_EQ(frames.size(), 1U);
        if (frames.empty()) {
            return {};
        }
        EXPECT_EQ(frames[0]->timestamp, 4'242);
        EXPECT_EQ(frames[0]->source, ek::FrameSource::VISUALIZATION);
        EXPECT_EQ(frames[0]->positionX, 0);
        EXPECT_EQ(frames[0]->exposure, 0);
        EXPECT_EQ(frames[0]->image.size(), cv::Size(256, 128));
        EXPECT_EQ(frames[0]->image.type(), CV_8UC3);
        return frames[0]->image;
    }
};

TEST_F(FrameHistogramTest, ImagesEqualTheRenderedHistograms) {
    const Node info = module->outputInfoNode("histograms");
    EXPECT_EQ(info.get<INT>("sizeX"), 256);
    EXPECT_EQ(info.get<INT>("sizeY"), 128);
    EXPECT_EQ(info.get<STRING>("source"), "camera");

    cv::RNG random(104);
    for (const int type : {CV_8UC1, CV_8UC3}) {
        cv::Mat image(240, 320, type);
        random.fill(image, cv::RNG::NORMAL, cv::Scalar(90, 128, 170), cv::Scalar(20, 40, 30));
        for (const int32_t bins : {256, 5, 4}) {
            SCOPED_TRACE(testing::Message() << "channels " << image.channels() << ", bins " << bins);
            EXPECT_TRUE(sameImage(drawn(image, bins), referenceHistogramImage(image, bins)));
        }
    }
}

TEST_F(FrameHistogramTest, OneValueIsOneSpikeToTheTopRow) {
    constexpr int VALUE = 100;
    const cv::Mat image = drawn(cv::Mat(240, 320, CV_8UC1, cv::Scalar(VALUE)), 256);
    ASSERT_FALSE(image.empty());
    std::vector<cv::Point> lit;
    cv::Mat grey;
    cv::extractChannel(image, grey, 0);
    cv::findNonZero(grey, lit);
    ASSERT_FALSE(lit.empty());
    for (const cv::Point &point : lit) {
        EXPECT_GE(point.x, VALUE - 1);
        EXPECT_LE(point.x, VALUE + 1);
    }
    EXPECT_EQ(image.at<cv::Vec3b>(0, VALUE), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(cv::countNonZero(grey.row(0)), 1);
}

TEST_F(FrameHistogramTest, FramesOfOtherChannelCountsGiveABlackImage) {
    for (const int type : {CV_8UC2, CV_8UC4}) {
        SCOPED_TRACE(type);
        const cv::Mat image = drawn(ek::test::randomImage(32, 24, type), 256);
        EXPECT_TRUE(sameImage(image, cv::Mat::zeros(128, 256, CV_8UC3)));
    }
    EXPECT_TRUE(module->isRunning());
}

} // namespace
