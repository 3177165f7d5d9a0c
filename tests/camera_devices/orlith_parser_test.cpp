// The Orlith parser behind the decoder, on frames from the encoder: host timestamps with wraps, the frame records,
// events and the reconstruction of every mode, and the timestamp error that passes through the decoder.

#include "orlith_stream_encoder.hpp"

#include "ek-processing/exception.hpp"
#include "ek-processing/io/camera/orlith_decoder.hpp"
#include "ek-processing/io/camera/parsers/orlith.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using ek::io::camera::parser::ParsedData;
using ek::io::camera::parser::Orlith::OrlithData;
using ek::io::camera::parser::Orlith::Parser;
using ek::test::OrlithStreamEncoder;
using Block = OrlithStreamEncoder::Macroblock;

constexpr int64_t H = 1'700'000'000'000'000;

int64_t fixedClock() noexcept {
    return H;
}

struct Harness {
    Parser parser;
    std::ostringstream diagnostics;
    orlith_decoder::Decoder<Parser> decoder{parser, diagnostics};
    std::vector<ParsedData> batches;
    std::vector<std::string> logs;
    uint8_t realId = 0;

    Harness() {
        parser.setWallClock(&fixedClock);
        parser.setTimeInterval(std::chrono::microseconds(1));
        parser.dataCommitCallback = [this](ParsedData data) { batches.push_back(std::move(data)); };
        parser.logCallback = [this](bool, std::string_view text) { logs.emplace_back(text); };
    }

    // Feeds the frame, then an empty frame without output one microsecond later, whose timestamp commits the first
    // frame's batch.
    void feed(const OrlithStreamEncoder::RealFrame &frame) {
        decode(frame);
        const bool reconstruction = parser.outputReconstruction;
        const bool iFrames = parser.outputIFrames;
        parser.outputReconstruction = false;
        parser.outputIFrames = false;
        decode({frame.timestamp + 1, 0, 0, 0, 0, 0, 0, {}});
        parser.outputReconstruction = reconstruction;
        parser.outputIFrames = iFrames;
    }

    void decode(const OrlithStreamEncoder::RealFrame &frame) {
        for (const auto &virtualFrame : OrlithStreamEncoder::split(OrlithStreamEncoder::encode(frame), realId)) {
            decoder(virtualFrame);
        }
        ++realId;
    }

    const ek::Frame &reconstruction() const { return batches.back().frames.back(); }
    const OrlithData &record() const { return std::any_cast<const OrlithData &>(batches.back().custom.back()); }
};

OrlithStreamEncoder::RealFrame frameOf(const uint32_t timestamp, const int mode, std::vector<Block> blocks,
                                       const int startRow = 0, const int endRow = 59) {
    return {timestamp, 0, mode, startRow, endRow, 0, 79, std::move(blocks)};
}

// Sets the 64 pixels of macroblock (column, row) through an intensity frame.
Block fill(const int column, const int row, const uint8_t value) {
    return {column, row, ~0ULL, 0, 0, std::vector<uint8_t>(64, value)};
}

TEST(OrlithParser, HostTimestampsAndWraps) {
    Harness harness;
    harness.feed(frameOf(5000, 2, {{1, 0, 1, 0, 0, {}}}));
    harness.feed(frameOf(15000, 2, {{1, 0, 1, 0, 0, {}}}));
    ASSERT_EQ(harness.batches.size(), 2U);
    EXPECT_EQ(harness.batches[0].events.at(0).timestamp, H);
    EXPECT_EQ(harness.batches[1].events.at(0).timestamp - harness.batches[0].events.at(0).timestamp, 10000);

    Harness wrap;
    wrap.feed(frameOf(static_cast<uint32_t>((int64_t{1} << 32) - 296), 2, {{1, 0, 1, 0, 0, {}}}));
    wrap.feed(frameOf(200, 2, {{1, 0, 1, 0, 0, {}}}));
    ASSERT_EQ(wrap.batches.size(), 2U);
    EXPECT_EQ(wrap.batches[1].events.at(0).timestamp - wrap.batches[0].events.at(0).timestamp, 496);
    EXPECT_EQ(wrap.logs, std::vector<std::string>{
                             "Device timestamp overflow detected; new value is [200], previous [4294967001]"});

    // (The previous value is the empty frame that committed the first one.)
    // A second real frame with the same device timestamp is the parser base's error, not a decoding error: it leaves
    // the decoder.
    Harness same;
    same.decode(frameOf(7000, 2, {}, 0, 0));
    EXPECT_THROW(same.decode(frameOf(7000, 2, {}, 0, 0)), ek::exceptions::RuntimeError);
}

TEST(OrlithParser, EventsAndEventReconstruction) {
    Harness harness;
    harness.parser.eventThresholdLut[250] = 10;
    harness.parser.eventThresholdLut[5] = 10;
    harness.feed(frameOf(1000, 4, {fill(0, 0, 250), fill(1, 0, 5)}, 0, 0));
    harness.parser.flattenAll = true;
    harness.feed(frameOf(2000, 2, {{0, 0, 1, 0, 0, {}}, {1, 0, 0, 1, 0, {}}}, 0, 0));
    const auto &batch = harness.batches.back();
    ASSERT_EQ(batch.events.size(), 2U);
    EXPECT_EQ(batch.events[0], (ek::Event{batch.events[0].timestamp, 0, 0, true}));
    EXPECT_EQ(batch.events[1], (ek::Event{batch.events[0].timestamp, 8, 0, true}));
    const auto &image = harness.record().frame.image;
    EXPECT_EQ(image.type(), CV_8SC1);
    EXPECT_EQ(image.at<int8_t>(0, 0), 1);
    EXPECT_EQ(image.at<int8_t>(0, 8), -1);
    const auto &reconstruction = harness.reconstruction().image;
    EXPECT_EQ(reconstruction.at<uint8_t>(0, 0), 255);
    EXPECT_EQ(reconstruction.at<uint8_t>(0, 8), 0);
    EXPECT_EQ(reconstruction.at<uint8_t>(1, 1), 250);
    // Outside the region the emitted reconstruction is 0.
    EXPECT_EQ(reconstruction.at<uint8_t>(8, 0), 0);
}

TEST(OrlithParser, WaveletReconstruction) {
    Harness harness;
    harness.feed(frameOf(1000, 6, {{2, 1, 1, 0, 0, {10}}}));
    EXPECT_EQ(cv::countNonZero(harness.reconstruction().image(cv::Rect(16, 8, 8, 8)) != 138), 0);
    EXPECT_EQ(harness.reconstruction().image.at<uint8_t>(0, 0), 128);
    EXPECT_EQ(harness.record().frame.image.at<int8_t>(8, 16), 10);

    // A gradient in the reference, then motion (2, -1) without coefficients: pixel (x, y) takes (x - 2, y + 1).
    std::vector<Block> ramp;
    for (int column = 0; column < 4; ++column) {
        Block block{column, 0, ~0ULL, 0, 0, {}};
        for (int k = 0; k < 64; ++k) {
            block.values.push_back(static_cast<uint8_t>(column * 8 + (k & 7) + 40 * (k >> 3)));
        }
        ramp.push_back(block);
    }
    harness.feed(frameOf(2000, 4, ramp, 0, 0));
    const cv::Mat before = harness.parser.referenceImage().clone();
    harness.feed(frameOf(3000, 7, {{2, 0, 0, 0, 0xF2, {}}, {0, 0, 0, 0, 0x03, {}}}, 0, 0));
    const auto &reconstruction = harness.reconstruction().image;
    for (int y = 0; y < 8; ++y) {
        for (int x = 16; x < 24; ++x) {
            EXPECT_EQ(reconstruction.at<uint8_t>(y, x), before.at<uint8_t>(std::min(y + 1, 479), x - 2))
                << x << ',' << y;
        }
        // Column 0 moved by (3, 0) reads the border column.
        EXPECT_EQ(reconstruction.at<uint8_t>(y, 0), before.at<uint8_t>(y, 0));
        EXPECT_EQ(reconstruction.at<uint8_t>(y, 4), before.at<uint8_t>(y, 1));
    }
    ASSERT_TRUE(harness.record().motion.has_value());
    using Motion = cv::Vec<int8_t, 2>;
    EXPECT_EQ(harness.record().motion->image.at<Motion>(0, 2), Motion(2, -1));
}

TEST(OrlithParser, RegionsDiscardsAndSwitchedOffOutput) {
    Harness harness;
    // Region rows 10 to 19: only pixel rows 80 to 159 of the reference change.
    std::vector<Block> blocks;
    for (int row = 10; row < 20; ++row) {
        blocks.push_back(fill(5, row, 9));
    }
    harness.feed(frameOf(1000, 1, blocks, 10, 19));
    const cv::Mat &reference = harness.parser.referenceImage();
    EXPECT_EQ(cv::countNonZero(reference.rowRange(0, 80) != 128), 0);
    EXPECT_EQ(cv::countNonZero(reference.rowRange(160, 480) != 128), 0);
    EXPECT_EQ(reference.at<uint8_t>(80, 40), 9);
    EXPECT_EQ(reference.at<uint8_t>(80, 0), 0);

    // P frames off: no record, reconstruction still updated.
    harness.parser.outputPFrames = false;
    auto pFrame = frameOf(2000, 4, {fill(5, 10, 77)}, 10, 10);
    pFrame.frameType = 1;
    harness.feed(pFrame);
    EXPECT_TRUE(harness.batches.back().custom.empty());
    EXPECT_EQ(harness.reconstruction().image.at<uint8_t>(80, 40), 77);

    // A discarded half row in a wavelet frame restores the previous reconstruction for 8 rows x 320 columns.
    auto encoded = OrlithStreamEncoder::encode(frameOf(3000, 6, {{3, 10, 1, 0, 0, {50}}}, 10, 10));
    encoded.bytes[encoded.halfRowStarts[0] + 6] = static_cast<uint8_t>(encoded.bytes[encoded.halfRowStarts[0] + 6] + 4);
    encoded.bytes.insert(encoded.bytes.begin() + static_cast<std::ptrdiff_t>(encoded.halfRowStarts[1]), 4, 0);
    encoded.halfRowStarts[1] += 4;
    for (const auto &frame : OrlithStreamEncoder::split(encoded, harness.realId++)) {
        harness.decoder(frame);
    }
    harness.feed(frameOf(3500, 0, {}, 0, 0));
    harness.batches.pop_back();
    const auto &image = harness.reconstruction().image;
    EXPECT_EQ(image.at<uint8_t>(80, 40), 77);
    EXPECT_EQ(image.at<uint8_t>(80, 24), reference.at<uint8_t>(80, 24));
    EXPECT_EQ(image.at<uint8_t>(80, 400), 128);
}

// Images are recycled once every holder has let go of them: a recycled image starts as a new one would, and an image
// still held downstream is never written again.
TEST(OrlithParser, RecycledImagesStartCleanAndHeldOnesStayUntouched) {
    Harness harness;
    const auto rawFrame = [](const uint32_t timestamp, const uint8_t value, const int startRow, const int endRow,
                             const int rows) {
        std::vector<Block> blocks;
        for (int row = startRow; row < startRow + rows; ++row) {
            for (int column = 0; column < 80; ++column) {
                blocks.push_back({column, row, 0, 0, 0, std::vector<uint8_t>(64, value)});
            }
        }
        return frameOf(timestamp, 1, blocks, startRow, endRow);
    };
    harness.feed(rawFrame(1000, 200, 0, 59, 60));
    const uint8_t *firstRecord = harness.record().frame.image.data;
    const uint8_t *firstReconstruction = harness.reconstruction().image.data;
    harness.batches.clear();

    // One row of blocks in region rows 10 to 19: everything else of both images is 0, as in new images.
    harness.feed(rawFrame(2000, 7, 10, 19, 1));
    const OrlithData held = harness.record();
    const ek::Frame heldReconstruction = harness.reconstruction();
    ASSERT_EQ(held.frame.image.data, firstRecord);
    ASSERT_EQ(heldReconstruction.image.data, firstReconstruction);
    for (const cv::Mat &image : {held.frame.image, heldReconstruction.image}) {
        EXPECT_EQ(cv::countNonZero(image.rowRange(80, 88) != 7), 0);
        EXPECT_EQ(cv::countNonZero(image.rowRange(0, 80)), 0);
        EXPECT_EQ(cv::countNonZero(image.rowRange(88, 480)), 0);
    }
    harness.batches.clear();

    // The next frame gets other images while the last ones are held, and leaves those as they were.
    harness.feed(rawFrame(3000, 50, 0, 59, 60));
    EXPECT_NE(harness.record().frame.image.data, held.frame.image.data);
    EXPECT_NE(harness.reconstruction().image.data, heldReconstruction.image.data);
    EXPECT_EQ(cv::countNonZero(held.frame.image), 640 * 8);
    EXPECT_EQ(cv::countNonZero(heldReconstruction.image), 640 * 8);
}

} // namespace
