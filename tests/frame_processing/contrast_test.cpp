// The contrast steps as plain functions on fixed frames with known answers and on random frames against a reference
// written here from the steps (OpenCV's own calls where the steps name them), and the ek_frame_contrast module
// in-process: grey and BGR frames with their metadata, the algorithm switched while running, the frames that stop it.

#include "contrast_steps.hpp"
#include "frame_module_fixture.hpp"
#include "frame_processing_reference.hpp"

#include "ek-processing/data/frame.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using ek::Frame;
using ek::logLevel;
using ek::frame_contrast::contrastCLAHE;
using ek::frame_contrast::contrastEqualize;
using ek::frame_contrast::contrastNormalize;
using ek::test::sameImage;

// The cumulative single-precision histogram, as the steps build it.
std::vector<float> cumulative(const cv::Mat &image) {
    std::vector<float> bins(256, 0.0f);
    for (int row = 0; row < image.rows; row++) {
        for (int col = 0; col < image.cols; col++) {
            bins[image.at<uchar>(row, col)] += 1.0f;
        }
    }
    for (size_t i = 1; i < bins.size(); i++) {
        bins[i] += bins[i - 1];
    }
    return bins;
}

cv::Mat referenceNormalize(const cv::Mat &image) {
    const std::vector<float> bins = cumulative(image);
    const float total = bins[255];
    const float clip = (total / 100.0f) * 0.5f;
    int lower = 0;
    while (clip > bins[static_cast<size_t>(lower)]) {
        lower++;
    }
    int upper = 255;
    while (bins[static_cast<size_t>(upper)] >= total - clip) {
        upper--;
    }
    const double scale = 255.0 / (upper - lower);
    cv::Mat result;
    image.convertTo(result, -1, scale, -lower * scale);
    return result;
}

cv::Mat referenceEqualize(const cv::Mat &image) {
    const std::vector<float> bins = cumulative(image);
    float cdfMin = 0.0f;
    for (const float count : bins) {
        if (count > 0.0f) {
            cdfMin = count;
            break;
        }
    }
    cv::Mat table(bins, true);
    cv::subtract(table, cv::Scalar::all(cdfMin), table);
    table.convertTo(table, -1, 1.0 / static_cast<double>(bins[255] - cdfMin));
    table.convertTo(table, -1, 255.0);
    cv::Mat result = cv::Mat::zeros(image.size(), CV_8UC1);
    for (int row = 0; row < image.rows; row++) {
        for (int col = 0; col < image.cols; col++) {
            result.at<uchar>(row, col) =
                static_cast<uchar>(static_cast<int>(table.at<float>(image.at<uchar>(row, col))));
        }
    }
    return result;
}

cv::Mat uniform(int width, int height, int value, int type = CV_8UC1) {
    return cv::Mat(height, width, type, cv::Scalar::all(value));
}

TEST(ContrastStepsTest, NormalizationStretchesBetweenTheClippedLimits) {
    // Each value once: the limits are 1 and 253.
    cv::Mat ramp(16, 16, CV_8UC1);
    for (int i = 0; i < 256; i++) {
        ramp.at<uchar>(i / 16, i % 16) = static_cast<uchar>(i);
    }
    const cv::Mat stretched = contrastNormalize(ramp);
    cv::Mat expected;
    ramp.convertTo(expected, -1, 255.0 / 252.0, -255.0 / 252.0);
    EXPECT_TRUE(sameImage(stretched, expected));
    EXPECT_EQ(stretched.at<uchar>(0, 0), 0);
    EXPECT_EQ(stretched.at<uchar>(0, 1), 0);
    EXPECT_EQ(stretched.at<uchar>(253 / 16, 253 % 16), 255);
    EXPECT_EQ(stretched.at<uchar>(15, 15), 255);

    // One value v: the limits are v and v - 1, and every pixel becomes 0.
    EXPECT_EQ(cv::countNonZero(contrastNormalize(uniform(20, 10, 77))), 0);

    // Black frames, and frames of almost only black, have nothing to stretch: they come out as they are.
    const cv::Mat black = uniform(64, 48, 0);
    EXPECT_TRUE(sameImage(contrastNormalize(black), black));
    cv::Mat nearlyBlack = uniform(100, 100, 0);
    nearlyBlack(cv::Rect(0, 0, 4, 10)).setTo(255);
    EXPECT_TRUE(sameImage(contrastNormalize(nearlyBlack), nearlyBlack));
}

TEST(ContrastStepsTest, EqualizationMapsTheCumulativeDistribution) {
    cv::Mat twoValues = uniform(32, 16, 50);
    twoValues(cv::Rect(0, 8, 32, 8)).setTo(200);
    const cv::Mat equalized = contrastEqualize(twoValues);
    EXPECT_EQ(equalized.at<uchar>(0, 0), 0);
    EXPECT_EQ(equalized.at<uchar>(15, 31), 255);
    EXPECT_EQ(cv::countNonZero(equalized), 256);

    // One value: no spread to map onto, every pixel 0 (no 0/0 reaches the table).
    EXPECT_EQ(cv::countNonZero(contrastEqualize(uniform(20, 10, 130))), 0);
}

TEST(ContrastStepsTest, RandomFramesEqualTheReferenceSteps) {
    cv::RNG random(18);
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        cv::Mat image(37 + i * 11, 53 + i * 7, CV_8UC1);
        // Narrow and wide spreads, so that the limits and the table vary.
        const int low = random.uniform(0, 100);
        random.fill(image, cv::RNG::NORMAL, cv::Scalar(low + 60), cv::Scalar(5 + i * 8));
        EXPECT_TRUE(sameImage(contrastNormalize(image), referenceNormalize(image)));
        EXPECT_TRUE(sameImage(contrastEqualize(image), referenceEqualize(image)));

        cv::Mat clahe;
        cv::createCLAHE(4.0, cv::Size(8, 8))->apply(image, clahe);
        EXPECT_TRUE(sameImage(contrastCLAHE(image), clahe));
    }
}

TEST(ContrastStepsTest, StepsTakeOnlyGreyBytes) {
    const cv::Mat colour = uniform(8, 8, 10, CV_8UC3);
    EXPECT_THROW(static_cast<void>(contrastNormalize(colour)), cv::Exception);
    EXPECT_THROW(static_cast<void>(contrastEqualize(colour)), cv::Exception);
    EXPECT_THROW(static_cast<void>(contrastCLAHE(colour)), cv::Exception);
}

class FrameContrastTest : public ek::test::FrameModuleTest {
protected:
    void SetUp() override { load("contrast", EK_FRAME_CONTRAST_MODULE); }

    void setAlgorithm(const std::string &name) { module->node().put<ek::Config::STRING>("contrastAlgorithm", name); }

    // The one frame the module made of `frame`.
    Frame processed(const Frame &frame) {
        module->clearCommitted();
        process(frame);
        const auto frames = module->committed<Frame>("frames");
        EXPECT_EQ(frames.size(), 1U);
        return frames.empty() ? Frame{} : *frames[0];
    }
};

TEST_F(FrameContrastTest, GreyAndBgrFramesAreEnhancedWithTheirMetadata) {
    connect("frames", 64, 48);
    ASSERT_TRUE(module->start());
    EXPECT_EQ(module->outputInfoNode("frames").get<ek::Config::STRING>("source"), "camera");
    EXPECT_EQ(module->outputInfoNode("frames").get<ek::Config::INT>("sizeX"), 64);

    const cv::Mat grey = ek::test::randomImage(64, 48, CV_8UC1);
    Frame frame = ek::test::frameOf(grey, 3, 4);
    Frame out = processed(frame);
    EXPECT_TRUE(sameImage(out.image, contrastNormalize(grey)));
    EXPECT_EQ(out.timestamp, frame.timestamp);
    EXPECT_EQ(out.positionX, 3);
    EXPECT_EQ(out.positionY, 4);
    EXPECT_EQ(out.exposure, frame.exposure);
    EXPECT_EQ(out.source, ek::FrameSource::SENSOR);

    // Switched while running: from the next frame on, without a restart.
    const cv::Mat bgr = ek::test::randomImage(40, 30, CV_8UC3);
    setAlgorithm("histogram_equalization");
    out = processed(ek::test::frameOf(bgr));
    EXPECT_TRUE(sameImage(out.image, ek::test::contrastOnLuma(bgr, contrastEqualize)));
    setAlgorithm("clahe");
    out = processed(ek::test::frameOf(bgr));
    EXPECT_TRUE(sameImage(out.image, ek::test::contrastOnLuma(bgr, contrastCLAHE)));
    // Texts it does not know select the normalisation; a choice in other letter case is that choice.
    setAlgorithm("sharpen");
    out = processed(ek::test::frameOf(bgr));
    EXPECT_TRUE(sameImage(out.image, ek::test::contrastOnLuma(bgr, contrastNormalize)));
    setAlgorithm("CLAHE");
    out = processed(ek::test::frameOf(bgr));
    EXPECT_TRUE(sameImage(out.image, ek::test::contrastOnLuma(bgr, contrastCLAHE)));

    // A grey picture in BGR stays grey: only the luma changes.
    cv::Mat greyBgr;
    cv::cvtColor(grey, greyBgr, cv::COLOR_GRAY2BGR);
    out = processed(ek::test::frameOf(greyBgr));
    std::vector<cv::Mat> planes;
    cv::split(out.image, planes);
    EXPECT_TRUE(sameImage(planes[0], planes[1]));
    EXPECT_TRUE(sameImage(planes[1], planes[2]));
    EXPECT_GT(cv::norm(planes[0], grey, cv::NORM_INF), 0.0);
    EXPECT_TRUE(module->isRunning());
}

// The module keeps its working images from frame to frame: a view into a larger image (rows not contiguous) of an
// odd size, then a frame of another size, must come out as if each were the only one.
TEST_F(FrameContrastTest, BgrFramesOfChangingSizesAndViewsAreEnhancedAlike) {
    connect("frames", 64, 48);
    ASSERT_TRUE(module->start());
    const cv::Mat large = ek::test::randomImage(64, 48, CV_8UC3);
    const cv::Mat view = large(cv::Rect(5, 3, 37, 23));
    ASSERT_FALSE(view.isContinuous());
    const cv::Mat other = ek::test::randomImage(40, 30, CV_8UC3);
    struct Case {
        const char *algorithm;
        cv::Mat (*step)(const cv::Mat &);
    };
    for (const Case &test : {Case{"normalization", contrastNormalize}, Case{"histogram_equalization", contrastEqualize},
                             Case{"clahe", contrastCLAHE}}) {
        SCOPED_TRACE(test.algorithm);
        setAlgorithm(test.algorithm);
        for (const cv::Mat &image : {view, other, view}) {
            EXPECT_TRUE(
                sameImage(processed(ek::test::frameOf(image)).image, ek::test::contrastOnLuma(image, test.step)));
        }
    }
    EXPECT_TRUE(module->isRunning());
}

// One ERROR, naming the frame's type.
TEST_F(FrameContrastTest, FramesItCannotTakeStopTheModule) {
    for (const int type : {CV_8UC4, CV_16UC1, CV_16UC3, CV_32FC1}) {
        const std::string name = cv::typeToString(type);
        SCOPED_TRACE(name);
        load("contrast", EK_FRAME_CONTRAST_MODULE);
        connect("frames", 16, 16);
        ASSERT_TRUE(module->start());
        process(ek::test::frameOf(uniform(16, 16, 9, type)));
        EXPECT_EQ(module->messages(logLevel::ERROR),
                  std::vector<std::string>{"moduleRun(): 'Only 8-bit grey or BGR frames can be "
                                           "enhanced; a frame of type " +
                                           name + " cannot.', disabling module."});
        EXPECT_TRUE(module->committedPackets("frames").empty());
        EXPECT_FALSE(module->node().get<ek::Config::BOOL>("running"));
    }
}

} // namespace
