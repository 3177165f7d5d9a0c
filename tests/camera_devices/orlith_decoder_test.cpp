// The Orlith stream decoder on streams from the encoder: round trips of every processing mode, the virtual-frame
// resynchronisation cases, the header checks with their diagnostic lines, payload sizes, the inverse wavelet transform
// and a mutation loop of damaged streams under the sanitizers.

#include "orlith_stream_encoder.hpp"

#include "ek-processing/io/camera/orlith_decoder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ek::test::OrlithStreamEncoder;
using orlith_decoder::FrameType;
using orlith_decoder::PeMode;
using orlith_decoder::Roi;
using Bytes = OrlithStreamEncoder::Bytes;

// Recorded and expected callbacks are both written through this function, so the tests compare
// plain strings: call("mbStart", {3, 0}) gives "mbStart 3 0". Arguments arrive as int, which makes
// an int8_t or uint8_t print as a number and not as a character.
std::string call(const std::string &name, std::initializer_list<int> arguments) {
    std::string text = name;
    for (const int argument : arguments) {
        text += ' ' + std::to_string(argument);
    }
    return text;
}

// Callbacks of all kinds go into one vector in the order they arrive, so comparing it with an
// expected vector checks the order as well as the arguments.
struct RecordingSink final : orlith_decoder::Sink {
    std::vector<std::string> calls;
    // Sizes of the virtual frames announced, apart from the decoding calls.
    std::vector<size_t> virtualFrames;

    // The size covers the whole virtual frame with its 4-byte header: the round trip compares it
    // with the sizes of the frames that were fed.
    void virtualFrameStart(std::span<const uint8_t> virtualFrame) override {
        virtualFrames.push_back(virtualFrame.size());
    }

    // The cast to int would print a timestamp of 2^31 or more as negative. expectedCalls casts the
    // same way, so both sides still agree.
    void frameStart(uint32_t timestamp32, FrameType frameType, PeMode mode, Roi roi) override {
        calls.push_back(
            call("frameStart", {static_cast<int>(timestamp32), static_cast<int>(frameType), static_cast<int>(mode),
                                roi.startRow, roi.endRow, roi.startCol, roi.endCol}));
    }
    void frameEnd() override { calls.emplace_back("frameEnd"); }
    void macroblockStart(int column, int row) override { calls.push_back(call("mbStart", {column, row})); }
    void macroblockEnd() override { calls.emplace_back("mbEnd"); }
    void halfRowDiscarded(int row, int first, int last) override {
        calls.push_back(call("discarded", {row, first, last}));
    }
    void onEvent(int c, int r, int x, int y) override { calls.push_back(call("on", {c, r, x, y})); }
    void offEvent(int c, int r, int x, int y) override { calls.push_back(call("off", {c, r, x, y})); }
    void differenceEvent(int c, int r, int x, int y, int8_t v) override {
        calls.push_back(call("diff", {c, r, x, y, v}));
    }
    void intensityEvent(int c, int r, int x, int y, uint8_t v) override {
        calls.push_back(call("int", {c, r, x, y, v}));
    }
    void waveletCoeff(int c, int r, int x, int y, int8_t v) override { calls.push_back(call("wav", {c, r, x, y, v})); }
    void motionVector(int c, int r, int8_t dx, int8_t dy) override { calls.push_back(call("motion", {c, r, dx, dy})); }
    void waveletMotionCoeff(int c, int r, int x, int y, int8_t v) override {
        calls.push_back(call("wavm", {c, r, x, y, v}));
    }
    void rawPixel(int c, int r, int x, int y, uint8_t v) override { calls.push_back(call("raw", {c, r, x, y, v})); }
};

// Sign-extends a 4-bit two's complement number: 7 stays 7, 8 becomes -8 and 15 becomes -1. The
// argument must already be reduced to 0..15, which the callers do by masking or shifting; with
// higher bits set the result would be wrong.
int nibble(const int value) {
    return (value & 8) != 0 ? value - 16 : value;
}

// The callbacks a sound decoder makes for a frame, from its description.
std::vector<std::string> expectedCalls(const OrlithStreamEncoder::RealFrame &frame) {
    std::vector<std::string> calls{call("frameStart", {static_cast<int>(frame.timestamp), frame.frameType, frame.mode,
                                                       frame.startRow, frame.endRow, frame.startCol, frame.endCol})};
    // Works on a copy, because the description may list its macroblocks in any order while the
    // decoder reports them by row, then column. That order also puts the left half row (columns 0
    // to 39) before the right one (40 to 79).
    auto blocks = frame.macroblocks;
    std::sort(blocks.begin(), blocks.end(),
              [](const auto &a, const auto &b) { return std::pair(a.row, a.column) < std::pair(b.row, b.column); });
    for (const auto &block : blocks) {
        const int c = block.column;
        const int r = block.row;
        calls.push_back(call("mbStart", {c, r}));
        // Values are packed: the k-th value belongs to the k-th set bit, not to bit k. Mask 0x5
        // with values {7, 9} gives 7 at x 0 and 9 at x 2. Bit b stands for x = b & 7 and y = b >>
        // 3, so bit 10 is x 2, y 1. The block must hold at least as many values as its mask has
        // set bits.
        const auto masked = [&](const std::string &name, const bool isSigned) {
            size_t k = 0;
            for (int b = 0; b < 64; ++b) {
                if (((block.mask >> b) & 1U) != 0) {
                    // The same byte reads differently by mode: 0xFF is -1 for a signed value and
                    // 255 for an intensity.
                    const int value = isSigned ? static_cast<int8_t>(block.values[k]) : block.values[k];
                    calls.push_back(call(name, {c, r, b & 7, b >> 3, value}));
                    ++k;
                }
            }
        };
        switch (frame.mode) {
        // Raw macroblocks ignore the mask, so the description must give all 64 values, in
        // row-major order.
        case 1:
            for (int k = 0; k < 64; ++k) {
                calls.push_back(call("raw", {c, r, k & 7, k >> 3, block.values[static_cast<size_t>(k)]}));
            }
            break;
        // All on events of a macroblock come before its off events, hence two passes over the
        // bits. A pixel set in both masks is expected twice.
        case 2:
            for (int b = 0; b < 64; ++b) {
                if (((block.mask >> b) & 1U) != 0) {
                    calls.push_back(call("on", {c, r, b & 7, b >> 3}));
                }
            }
            for (int b = 0; b < 64; ++b) {
                if (((block.offMask >> b) & 1U) != 0) {
                    calls.push_back(call("off", {c, r, b & 7, b >> 3}));
                }
            }
            break;
        case 3:
            masked("diff", true);
            break;
        case 4:
            masked("int", false);
            break;
        case 6:
            masked("wav", true);
            break;
        // The motion vector precedes the coefficients. Its low nibble is dx and its high nibble
        // dy, so 0xF8 gives dx -8 and dy -1.
        case 7:
            calls.push_back(call("motion", {c, r, nibble(block.motion & 15), nibble(block.motion >> 4)}));
            masked("wavm", true);
            break;
        // Mode 0 lands here: such a macroblock is expected as a bare mbStart and mbEnd pair.
        default:
            break;
        }
        calls.emplace_back("mbEnd");
    }
    calls.emplace_back("frameEnd");
    return calls;
}

// One decoder with everything it produces. The decoder writes into the sink and the diagnostics
// stream declared above it, and members are built in declaration order, so it has to stay below
// them.
struct Harness {
    RecordingSink sink;
    std::ostringstream diagnostics;
    orlith_decoder::Decoder<RecordingSink> decoder{sink, diagnostics};
    std::vector<Bytes> records;

    // Passes the virtual frames to the decoder one at a time and returns the records finished
    // during this call, while the records member gathers those of all calls. The decoder keeps its
    // state between calls, so a test may spread one real frame over several of them.
    std::vector<Bytes> feed(const std::vector<Bytes> &frames) {
        std::vector<Bytes> produced;
        for (const auto &frame : frames) {
            for (auto &record : decoder(frame)) {
                produced.push_back(std::move(record));
            }
        }
        records.insert(records.end(), produced.begin(), produced.end());
        return produced;
    }

    // Splits the diagnostics into messages. The newline after the last message adds no empty
    // entry, and a silent decoder gives an empty vector.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(diagnostics.str());
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
};

// A small frame with one macroblock in each kind of half row: column 3 of row 0 on the left,
// column 45 of the last row on the right. With endRow 0 both fall in row 0. The number of values
// matches the set bits of each mask, one for 0x1 and two for 0x3.
OrlithStreamEncoder::RealFrame simpleFrame(const uint32_t timestamp, const int mode = 6, const int endRow = 59) {
    OrlithStreamEncoder::RealFrame frame{timestamp, 0, mode, 0, endRow, 0, 79, {}};
    frame.macroblocks.push_back({3, 0, 0x1ULL, 0, 0, {10}});
    frame.macroblocks.push_back({45, endRow, 0x3ULL, 0, 0, {1, 2}});
    return frame;
}

// Encodes random frames, splits them into virtual frames, feeds these in order and compares calls,
// records and sizes with what the frame descriptions predict. One harness serves all frames of a
// mode, so state left over from one frame would show up in the next.
TEST(OrlithDecoder, RoundTripEveryMode) {
    std::mt19937 rng(7);
    for (const int mode : {0, 1, 2, 3, 4, 6, 7}) {
        SCOPED_TRACE(mode);
        Harness harness;
        std::vector<std::string> expected;
        std::vector<Bytes> encodedRecords;
        std::vector<size_t> virtualFrameSizes;
        // The id is a uint8_t and wraps: the loop runs through 252, 253, 254, 255, 0 and 1, which
        // takes the real frame id across its overflow.
        for (uint8_t id = 252; id != 2; ++id) {
            // The ranges keep each frame valid. The start row is at most 29 and the end row at
            // most 29 more, so 58 at the highest; the end column reaches 78 at most. An end never
            // lies before its start, because the added part is zero or more.
            const int startRow = static_cast<int>(rng() % 30);
            const int startCol = static_cast<int>(rng() % 40);
            auto frame = OrlithStreamEncoder::randomFrame(rng, mode, 1000U * id + 5, startRow,
                                                          startRow + static_cast<int>(rng() % 30), startCol,
                                                          startCol + static_cast<int>(rng() % 40));
            const auto encoded = OrlithStreamEncoder::encode(frame);
            const auto virtualFrames = OrlithStreamEncoder::split(encoded, id);
            harness.feed(virtualFrames);
            for (const auto &virtualFrame : virtualFrames) {
                virtualFrameSizes.push_back(virtualFrame.size());
            }
            const auto calls = expectedCalls(frame);
            expected.insert(expected.end(), calls.begin(), calls.end());
            encodedRecords.push_back(encoded.bytes);
        }
        EXPECT_EQ(harness.sink.calls, expected);
        // A record is the real frame's bytes put together again, without the virtual frame
        // headers.
        EXPECT_EQ(harness.records, encodedRecords);
        EXPECT_EQ(harness.sink.virtualFrames, virtualFrameSizes);
        EXPECT_EQ(harness.diagnostics.str(), "");
    }
}

// The frame of virtual frames 0, 1, 3... of one real frame.
struct Resync {
    const char *name;
    std::vector<Bytes> (*stream)();
    std::vector<std::string> lines;
    size_t frameEnds;
    size_t frameStarts;
};

// A full-size raw frame that spreads over several virtual frames. The generator is seeded with the
// timestamp, so bigFrame(7, 100) and bigFrame(3, 100) describe the same frame and differ in the
// real frame id given to split.
std::vector<Bytes> bigFrame(const uint8_t id, const uint32_t timestamp) {
    std::mt19937 rng(timestamp);
    return OrlithStreamEncoder::split(
        OrlithStreamEncoder::encode(OrlithStreamEncoder::randomFrame(rng, 1, timestamp, 0, 59, 0, 79, 0.2)), id);
}

TEST(OrlithDecoder, Resynchronisation) {
    // Compares whole strings, so it finds calls recorded without arguments, such as frameEnd. The
    // frameStart entries carry arguments and need the prefix match of the next lambda.
    const auto counts = [](const Harness &harness, const std::string &name) {
        return static_cast<size_t>(std::count(harness.sink.calls.begin(), harness.sink.calls.end(), name));
    };
    const auto starts = [](const Harness &harness) {
        return static_cast<size_t>(std::count_if(harness.sink.calls.begin(), harness.sink.calls.end(),
                                                 [](const std::string &c) { return c.rfind("frameStart", 0) == 0; }));
    };
    {
        SCOPED_TRACE("first virtual frame with id 3, then a newer real frame");
        Harness harness;
        const auto first = bigFrame(7, 100);
        ASSERT_GT(first.size(), 4U);
        // Joining in the middle of a real frame must stay silent. Without virtual frame 0 the
        // decoder has no real frame header, so it makes no decoding calls and waits for a new real
        // frame.
        harness.feed({first[3], first[4]});
        EXPECT_TRUE(harness.sink.calls.empty());
        EXPECT_EQ(harness.decoder.state(), orlith_decoder::DecoderState::AwaitNewRealFrame);
        harness.feed(OrlithStreamEncoder::split(OrlithStreamEncoder::encode(simpleFrame(200)), 8));
        EXPECT_EQ(starts(harness), 1U);
        EXPECT_EQ(harness.records.size(), 1U);
        EXPECT_TRUE(harness.lines().empty());
    }
    {
        SCOPED_TRACE("255 then 0; 10 then 9");
        Harness harness;
        // Going from 255 to 0 counts as the next id, so both frames are decoded. Going from 10 to
        // 9 below counts as a decrease, which is reported and costs the decoder its sync.
        harness.feed(OrlithStreamEncoder::split(OrlithStreamEncoder::encode(simpleFrame(1, 6, 0)), 255));
        harness.feed(OrlithStreamEncoder::split(OrlithStreamEncoder::encode(simpleFrame(2, 6, 0)), 0));
        EXPECT_EQ(harness.records.size(), 2U);
        Harness down;
        auto ten = OrlithStreamEncoder::split(OrlithStreamEncoder::encode(simpleFrame(1)), 10);
        down.feed({ten[0]});
        down.feed({OrlithStreamEncoder::split(OrlithStreamEncoder::encode(simpleFrame(2)), 9)[0]});
        EXPECT_EQ(down.lines(), std::vector<std::string>{"Unexpected Virtual Frame header: Real Frame ID decreased."});
        EXPECT_EQ(counts(down, "frameEnd"), 1U);
        EXPECT_FALSE(down.decoder.synced());
    }
    {
        SCOPED_TRACE("virtual id 4 twice");
        Harness harness;
        const auto frames = bigFrame(3, 100);
        // The second frames[4] repeats the header of the first, so the virtual frame id does not
        // increase. The real frame must be closed exactly once all the same.
        harness.feed({frames[0], frames[1], frames[2], frames[3], frames[4], frames[4]});
        EXPECT_EQ(harness.lines(),
                  std::vector<std::string>{
                      "Unexpected Virtual Frame header: Virtual Frame ID for the same Real Frame did not increase."});
        EXPECT_EQ(counts(harness, "frameEnd"), 1U);
        EXPECT_FALSE(harness.decoder.synced());
    }
    {
        SCOPED_TRACE("0, 1, 3 with offset 0 and with offset 100");
        const auto frames = bigFrame(3, 100);
        Harness silent;
        auto third = frames[3];
        // The first two header bytes are the low and high byte of the offset. With both at zero
        // the decoder has no half-row header to resume at after the gap, so it ends the frame and
        // loses sync, without a message.
        third[0] = third[1] = 0;
        silent.feed({frames[0], frames[1], third});
        EXPECT_TRUE(silent.lines().empty());
        EXPECT_EQ(counts(silent, "frameEnd"), 1U);
        EXPECT_FALSE(silent.decoder.synced());

        // With an offset the decoder resumes at the half-row header it points at; the half row cut by the gap is
        // never finished.
        OrlithStreamEncoder::RealFrame frame{100, 0, 3, 0, 59, 0, 79, {}};
        // Fills each half row with 20 macroblocks of 16 bytes (an 8-byte mask and 8 values). With
        // its 8-byte header a half row takes 328 bytes, so half-row headers come at short, regular
        // distances and the virtual frame after the gap can point at one.
        for (int row = 0; row < 60; ++row) {
            for (int column = 0; column < 80; column += 2) {
                frame.macroblocks.push_back({column, row, 0xFFULL, 0, 0, std::vector<uint8_t>(8, 1)});
            }
        }
        const auto encoded = OrlithStreamEncoder::encode(frame);
        const auto split = OrlithStreamEncoder::split(encoded, 3);
        ASSERT_GT(split.size(), 3U);
        const size_t offset = split[3][0] | (split[3][1] << 8);
        // The offset counts from the start of the virtual frame, header included, so 4 is the
        // first payload byte. A smaller value would point into the header and make the subtraction
        // below come out wrong.
        ASSERT_GE(offset, 4U);
        // Turns the offset into a position in the encoded real frame: three full payloads come
        // before virtual frame 3, and its own 4 header bytes are not part of the real frame.
        // Offset 100 thus means 96 bytes into the fourth payload.
        const size_t start = 3 * (OrlithStreamEncoder::VIRTUAL_FRAME_SIZE - 4) + offset - 4;
        ASSERT_NE(std::find(encoded.halfRowStarts.begin(), encoded.halfRowStarts.end(), start),
                  encoded.halfRowStarts.end());
        Harness resumed;
        resumed.feed({split[0], split[1], split[3]});
        EXPECT_TRUE(resumed.lines().empty());
        EXPECT_TRUE(resumed.decoder.synced());
        // Byte 5 of a half-row header is the address: the low bit selects the half and the rest is
        // the row, so 7 means row 3 from column 40. Columns 0 and 40 are both filled in this
        // frame, so the resumed half row must begin with that macroblock.
        const int address = encoded.bytes[start + 5];
        EXPECT_NE(std::find(resumed.sink.calls.begin(), resumed.sink.calls.end(),
                            call("mbStart", {(address & 1) * 40, address >> 1})),
                  resumed.sink.calls.end());
    }
    {
        SCOPED_TRACE("incomplete frame, then the next frame's virtual frame 0");
        Harness harness;
        const auto first = bigFrame(3, 100);
        harness.feed({first[0]});
        const auto second = OrlithStreamEncoder::split(OrlithStreamEncoder::encode(simpleFrame(200)), 4);
        // Drops the calls of the first frame, so that index 0 below is the decoder's first
        // reaction to the new one: it has to close the open frame before it starts the next.
        harness.sink.calls.clear();
        harness.feed({second[0]});
        ASSERT_GE(harness.sink.calls.size(), 2U);
        EXPECT_EQ(harness.sink.calls[0], "frameEnd");
        EXPECT_EQ(harness.sink.calls[1].rfind("frameStart 200", 0), 0U);
    }
    {
        SCOPED_TRACE("tail counter and its zero word");
        Harness harness;
        // A frame whose last half row ends exactly at the end of its last virtual frame.
        harness.feed(OrlithStreamEncoder::split(OrlithStreamEncoder::encode(simpleFrame(1, 6, 0)), 1));
        EXPECT_EQ(harness.decoder.frameTailCounter(), 1);
        // The next real frame preceded by a zero word in the same real id: skipped, frame decoded.
        auto next = OrlithStreamEncoder::encode(simpleFrame(2, 6, 0));
        next.bytes.insert(next.bytes.begin(), 4, 0);
        auto frames = OrlithStreamEncoder::split(next, 2);
        harness.feed(frames);
        EXPECT_EQ(harness.records.size(), 2U);
        // The skipped zero word still counts as part of the record, as next.bytes already includes
        // the four inserted bytes.
        EXPECT_EQ(harness.records[1].size(), next.bytes.size());
        EXPECT_EQ(harness.decoder.frameTailCounter(), 2);
        // Eight zero bytes stop the step without a message.
        harness.feed({Bytes{0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}});
        EXPECT_TRUE(harness.lines().empty());
        // The eight zero bytes after the 4-byte header are not consumed; they stay in the buffer.
        EXPECT_EQ(harness.decoder.unreadBytes(), 8);
    }
}

// Wraps a real frame in one virtual frame with virtual id 0 and offset 0, without splitting it, so
// hand-made or damaged bytes reach the decoder unchanged. The payload has to fit the decoder's
// buffer; one of 16385 bytes is refused in the test below.
Bytes single(const Bytes &realFrame, const uint8_t id = 1) {
    Bytes out;
    out.reserve(4 + realFrame.size());
    OrlithStreamEncoder::putLe32(out, OrlithStreamEncoder::virtualFrameHeader(id, 0, 0));
    out.insert(out.end(), realFrame.begin(), realFrame.end());
    return out;
}

TEST(OrlithDecoder, HeaderAndPayloadChecks) {
    {
        Harness harness;
        OrlithStreamEncoder::RealFrame frame{1, 0, 6, 60, 59, 0, 80, {}};
        Bytes bytes;
        OrlithStreamEncoder::putLe32(bytes, 1);
        OrlithStreamEncoder::putLe32(bytes, OrlithStreamEncoder::frameFlags(frame));
        // End row 59 is fine; start row 60 above it also trips the order check.
        harness.feed({single(bytes)});
        EXPECT_EQ(harness.lines(), (std::vector<std::string>{"RealFrameHeader: Invalid start row: 60",
                                                             "RealFrameHeader: Start row larger than end row.",
                                                             "RealFrameHeader: Invalid end col: 80",
                                                             "Detected corrupted Real Frame header data."}));
        // The header is checked before the sink hears of the frame, so a bad one leaves no
        // frameStart that would need a frameEnd.
        EXPECT_TRUE(harness.sink.calls.empty());
        EXPECT_FALSE(harness.decoder.synced());
    }
    {
        Harness harness;
        Bytes bytes;
        OrlithStreamEncoder::putLe32(bytes, 1);
        OrlithStreamEncoder::putLe32(bytes, OrlithStreamEncoder::frameFlags({1, 0, 6, 0, 0, 0, 79, {}}));
        OrlithStreamEncoder::putLe64(bytes, OrlithStreamEncoder::halfRowHeader(0, 0, 3000));
        harness.feed({single(bytes)});
        EXPECT_EQ(harness.lines(), (std::vector<std::string>{
                                       "Half row header: Invalid half row length: 3000 - maximum possible value 2928",
                                       "Detected corrupted half-row header data."}));
        // Here the real frame header was good and frameStart already reported, so the bad half-row
        // length must still lead to a frameEnd and a record.
        EXPECT_EQ(harness.sink.calls.back(), "frameEnd");
        EXPECT_EQ(harness.records.size(), 1U);
    }
    {
        SCOPED_TRACE("mode 0: macroblocks of length 8, empty half rows");
        Harness harness;
        OrlithStreamEncoder::RealFrame frame{1, 0, 0, 0, 0, 0, 79, {{5, 0, 0, 0, 0, {}}, {50, 0, 0, 0, 0, {}}}};
        harness.feed(OrlithStreamEncoder::split(OrlithStreamEncoder::encode(frame), 1));
        EXPECT_EQ(harness.sink.calls, expectedCalls(frame));
    }
    {
        SCOPED_TRACE("payload mismatch and padding");
        Harness harness;
        // The first macroblock has 8 mask bytes and 5 values, padded from 13 to 16 bytes; the
        // second has 8 and 4, which needs no padding.
        OrlithStreamEncoder::RealFrame frame{
            1, 0, 3, 0, 0, 0, 79, {{5, 0, 0x1FULL, 0, 0, {1, 2, 3, 4, 5}}, {50, 0, 0xFULL, 0, 0, {1, 2, 3, 4}}}};
        auto encoded = OrlithStreamEncoder::encode(frame);
        // Half row 0: 8 + 16 bytes of body. A padding byte of 7 there; the half row 1 header claims 4 bytes more than
        // its 12-byte payload.
        encoded.bytes[8 + 8 + 8 + 5 + 1] = 7;
        const size_t second = encoded.halfRowStarts[1];
        // The length includes the 8-byte half-row header, so this raises it from 20 to 24.
        encoded.bytes[second + 6] = static_cast<uint8_t>(encoded.bytes[second + 6] + 4);
        // Supplies the four extra bytes the header now claims, so the half row is complete in the
        // buffer and its parsed size can be compared with the claimed one.
        encoded.bytes.insert(encoded.bytes.end(), 4, 0);
        harness.feed({single(encoded.bytes)});
        EXPECT_EQ(harness.lines(),
                  (std::vector<std::string>{
                      "Detected non-zero padding byte, some data corruption has occurred.",
                      "Detected mismatch between actually parsed row data size and expected size from header. "
                      "Half-row data is corrupted - signalling sinks to discard half-row."}));
        const auto &calls = harness.sink.calls;
        // The size mismatch discards the right half of row 0. The padding error is reported too,
        // but the values of the left half row remain, as the next check shows with its fifth
        // value.
        EXPECT_NE(std::find(calls.begin(), calls.end(), "discarded 0 40 79"), calls.end());
        EXPECT_NE(std::find(calls.begin(), calls.end(), call("diff", {5, 0, 4, 0, 5})), calls.end());
        EXPECT_EQ(calls.back(), "frameEnd");
    }
    {
        SCOPED_TRACE("buffer limits: a payload larger than the buffer, a mask that promises more than the half row");
        Harness harness;
        harness.feed({Bytes(4 + 16385, 0)});
        EXPECT_EQ(harness.lines(),
                  std::vector<std::string>{"Virtual Frame payload does not fit into the decoder buffer."});
        EXPECT_FALSE(harness.decoder.synced());

        Harness overrun;
        Bytes bytes;
        OrlithStreamEncoder::putLe32(bytes, 1);
        OrlithStreamEncoder::putLe32(bytes, OrlithStreamEncoder::frameFlags({1, 0, 1, 0, 0, 0, 79, {}}));
        // Two raw macroblocks (128 bytes) declared in a body of 16: nothing is read past it.
        OrlithStreamEncoder::putLe64(bytes, OrlithStreamEncoder::halfRowHeader(0x3, 0, 24));
        bytes.insert(bytes.end(), 16, 9);
        OrlithStreamEncoder::putLe64(bytes, OrlithStreamEncoder::halfRowHeader(0, 1, 8));
        overrun.feed({single(bytes)});
        EXPECT_EQ(overrun.sink.calls,
                  (std::vector<std::string>{"frameStart 1 0 1 0 0 0 79", "discarded 0 0 39", "frameEnd"}));
        ASSERT_EQ(overrun.records.size(), 1U);
        // Of the 40 bytes fed the record has 24; the difference of 16 is the size of the unparsed
        // body.
        EXPECT_EQ(overrun.records[0].size(), 24U);
    }
    // Payload sizes by the number of set bits, motion nibbles and bit 63.
    EXPECT_EQ(OrlithStreamEncoder::payload(3, {0, 0, 0xFULL, 0, 0, {1, 2, 3, 4}}).size(), 12U);
    // Payloads are rounded up to a multiple of 4: 8 mask bytes and 5 values make 13, stored as 16.
    EXPECT_EQ(OrlithStreamEncoder::payload(3, {0, 0, 0x1FULL, 0, 0, {1, 2, 3, 4, 5}}).size(), 16U);
    EXPECT_EQ(OrlithStreamEncoder::payload(3, {0, 0, 0, 0, 0, {}}).size(), 8U);
    // Mode 7 adds one motion byte: 8 + 1 + 3 is exactly 12. The empty mask below needs 9 bytes and
    // is padded to 12 as well.
    EXPECT_EQ(OrlithStreamEncoder::payload(7, {0, 0, 0x7ULL, 0, 0, {1, 2, 3}}).size(), 12U);
    EXPECT_EQ(OrlithStreamEncoder::payload(7, {0, 0, 0, 0, 0, {}}).size(), 12U);
    {
        Harness harness;
        // Bit 63 is the last pixel, x 7 and y 7. The motion byte 0x7F has the low nibble 15,
        // giving dx -1, and the high nibble 7, giving dy 7.
        OrlithStreamEncoder::RealFrame frame{1, 0, 7,  0,
                                             0, 0, 79, {{1, 0, 1ULL << 63, 0, 0xF8, {9}}, {2, 0, 0, 0, 0x7F, {}}}};
        harness.feed({single(OrlithStreamEncoder::encode(frame).bytes)});
        const auto &calls = harness.sink.calls;
        EXPECT_NE(std::find(calls.begin(), calls.end(), "motion 1 0 -8 -1"), calls.end());
        EXPECT_NE(std::find(calls.begin(), calls.end(), "motion 2 0 -1 7"), calls.end());
        EXPECT_NE(std::find(calls.begin(), calls.end(), "wavm 1 0 7 7 9"), calls.end());
        EXPECT_TRUE(harness.lines().empty());
    }
}

TEST(OrlithDecoder, InverseHaarTransform) {
    orlith_decoder::CoefficientBlock block{};
    block[0][0] = 3;
    block[7][7] = -2;
    const auto out = orlith_decoder::invHaarTransform(block, 128, 1);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // The coefficient at [0][0] adds 3 to the base of 128 everywhere, giving 131. The one
            // at [7][7] is a checkerboard on the last 2 x 2 cell: -2 on its diagonal gives 129,
            // and the opposite sign off it gives 133.
            const int expected = (y < 6 || x < 6) ? 131 : ((x == 6) == (y == 6) ? 129 : 133);
            EXPECT_EQ(out[y][x], expected) << x << ',' << y;
        }
    }
    orlith_decoder::CoefficientBlock leftRight{};
    leftRight[0][1] = 1;
    // The coefficient at [0][1] is positive on the left four columns and negative on the right
    // four. The third argument multiplies it, so scale 2 gives 2 and -2.
    for (const int scale : {1, 2}) {
        const auto halves = orlith_decoder::invHaarTransform(leftRight, 0, scale);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                EXPECT_EQ(halves[y][x], x < 4 ? scale : -scale);
            }
        }
    }
    // Every basis function is exact: a cell-level top/bottom coefficient touches only its 2 x 2 cell.
    orlith_decoder::CoefficientBlock cell{};
    cell[5][2] = 1;
    const auto local = orlith_decoder::invHaarTransform(cell, 0, 1);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // Row 5 is 4 + 1, the lower half of the coefficients, and picks the second cell down
            // (y 2 and 3); column 2 picks the third cell across (x 4 and 5). The upper row of the
            // cell gets 1 and the lower row -1.
            const bool inside = y >= 2 && y <= 3 && x >= 4 && x <= 5;
            EXPECT_EQ(local[y][x], inside ? (y == 2 ? 1 : -1) : 0);
        }
    }
}

// Damaged streams of every kind must never crash, read or write outside the buffer, or let the buffer grow.
TEST(OrlithDecoder, MutatedStreams) {
    std::mt19937 rng(42);
    // One decoder lives through all rounds, so each new stream meets whatever state the damage
    // before it left behind.
    Harness harness;
    for (int round = 0; round < 150; ++round) {
        const int mode = std::array{0, 1, 2, 3, 4, 6, 7}[rng() % 7];
        auto frames = OrlithStreamEncoder::split(
            OrlithStreamEncoder::encode(OrlithStreamEncoder::randomFrame(rng, mode, static_cast<uint32_t>(round), 0,
                                                                         static_cast<int>(rng() % 60), 0, 79, 0.1)),
            static_cast<uint8_t>(round), 64 + rng() % 8000);
        for (auto &frame : frames) {
            // Values 4 and 5 fall to the default and leave the frame intact, so about a third of
            // the virtual frames arrive undamaged and the decoder can get past its header checks.
            switch (rng() % 6) {
            case 0:
                OrlithStreamEncoder::corrupt(frame, rng() % frame.size(), static_cast<uint8_t>(1U << (rng() % 8)));
                break;
            case 1:
                // The new size runs from 0 to the full size, so empty frames and frames shorter
                // than their 4-byte header occur as well.
                frame.resize(rng() % (frame.size() + 1));
                break;
            case 2:
                for (auto &byte : frame) {
                    byte = static_cast<uint8_t>(rng());
                }
                break;
            case 3:
                // Adds up to 19999 bytes, enough to exceed the largest payload the decoder's
                // buffer takes.
                frame.resize(frame.size() + rng() % 20000, static_cast<uint8_t>(rng()));
                break;
            default:
                break;
            }
        }
        // Loss and repetition act on whole virtual frames, after the byte damage. A stream of a
        // single frame is left alone, since dropping it would leave nothing to feed.
        if (rng() % 3 == 0 && frames.size() > 1) {
            frames = (rng() & 1) != 0 ? OrlithStreamEncoder::drop(frames, rng() % frames.size())
                                      : OrlithStreamEncoder::repeat(frames, rng() % frames.size());
        }
        harness.feed(frames);
        harness.records.clear();
        harness.sink.calls.clear();
        // Empties the text but keeps the stream object, which the decoder goes on writing to.
        harness.diagnostics.str("");
        ASSERT_LE(harness.decoder.unreadBytes(), orlith_decoder::Decoder<RecordingSink>::BUFFER_SIZE);
        // A real frame that never ends properly must not pile up record bytes without limit over
        // the rounds; the bound is 1048576 bytes.
        ASSERT_LT(harness.decoder.pendingRecordSize(), 1U << 20);
    }
}

} // namespace
