// ek_frame_histogram: draws the histogram of every incoming frame as line graphs into a 256 x 128 BGR image and
// publishes it as a frame of its own (source VISUALIZATION, the input frame's timestamp): grey frames in white, the
// three planes of BGR frames in blue, green and red. Frames with 2 or 4 channels give a black image. `numBins` is
// read for every frame. The input frames are not passed on. The histogram counts 8- and 16-bit unsigned and 32-bit
// float values: frames of other depths are skipped, said once and then counted.

#include "ek-processing/data/frame.hpp"
#include "ek-processing/frame_check.hpp"
#include "ek-processing/module.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

using ek::Config::INT;

constexpr int32_t OUTPUT_WIDTH = 256;
constexpr int32_t OUTPUT_HEIGHT = 128;

// Counts of one plane in `bins` equal bins over 0..255, as floats.
cv::Mat planeHistogram(const cv::Mat &plane, int bins) {
    const int sizes[] = {bins};
    const float range[] = {0.0f, 256.0f};
    const float *ranges[] = {range};
    cv::Mat histogram;
    cv::calcHist(&plane, 1, nullptr, cv::Mat(), histogram, 1, sizes, ranges, true, false);
    return histogram;
}

cv::Mat histogramImage(const cv::Mat &image, int bins) {
    // Images without pixels, or with other than 1 or 3 channels, have no graph.
    std::vector<cv::Mat> histograms;
    if (!image.empty() && image.channels() == 1) {
        histograms.push_back(planeHistogram(image, bins));
    } else if (!image.empty() && image.channels() == 3) {
        std::array<cv::Mat, 3> planes;
        cv::split(image, planes.data());
        for (const cv::Mat &plane : planes) {
            histograms.push_back(planeHistogram(plane, bins));
        }
    }

    cv::Mat canvas = cv::Mat::zeros(bins / 2, bins, CV_8UC3);
    const int rows = canvas.rows;
    for (cv::Mat &histogram : histograms) {
        cv::normalize(histogram, histogram, 0, rows, cv::NORM_MINMAX);
    }
    const std::array<cv::Scalar, 3> planeColours{cv::Scalar(255, 0, 0), cv::Scalar(0, 255, 0), cv::Scalar(0, 0, 255)};
    const cv::Scalar white(255, 255, 255);
    for (int i = 1; i < bins; i++) {
        for (size_t h = 0; h < histograms.size(); h++) {
            const auto *counts = histograms[h].ptr<float>();
            cv::line(canvas, cv::Point(i - 1, rows - cvRound(counts[i - 1])), cv::Point(i, rows - cvRound(counts[i])),
                     histograms.size() == 1 ? white : planeColours[h], 1, cv::LINE_8, 0);
        }
    }
    cv::resize(canvas, canvas, cv::Size(OUTPUT_WIDTH, OUTPUT_HEIGHT), 0, 0, cv::INTER_LINEAR);
    return canvas;
}

} // namespace

class FrameHistogram : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Display a histogram of the incoming frame"; }

    static void initInputs(ek::InputDefinitionList &in) { in.addFrameInput("frames"); }

    static void initOutputs(ek::OutputDefinitionList &out) { out.addFrameOutput("histograms"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("numBins", ek::ConfigOption::intOption("Number of bins in which to divide values up.", 256, 4, 256));
    }

    FrameHistogram()
        : output_(outputs.getFrameOutput("histograms")), input_(inputs.getFrameInput("frames")),
          counted_(moduleData, "frames", ek::FrameKinds{{CV_8U, CV_16U, CV_32F}, {}}) {
        output_.createSourceAttribute(input_.getOriginDescription());
        output_.createSizeAttributes(OUTPUT_WIDTH, OUTPUT_HEIGHT);
    }

    void run() override {
        const auto input = input_.getUnwrapped();
        if (!input || !counted_.accepts(*input)) {
            return;
        }
        auto frame = output_.data();
        frame->timestamp = input->timestamp;
        frame->source = ek::FrameSource::VISUALIZATION;
        frame.setMat(histogramImage(input->image, config.get<INT>("numBins")));
        frame.commit();
    }

private:
    ek::RuntimeOutput<ek::Frame> output_;
    ek::RuntimeInput<ek::Frame> input_;
    // What the histogram counts.
    ek::FrameCheck counted_;
};

EK_REGISTER_MODULE_CLASS(FrameHistogram)
