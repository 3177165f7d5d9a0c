#pragma once

// Moving events through a per-pixel table: where lens undistortion or stereo rectification puts the centre of every
// pixel of a camera is computed once, when the calibration is loaded, and each event then costs one look-up.

#include "ek-processing/core/transform_events.hpp"
#include "ek-processing/core/vector_instructions.hpp"
#include "ek-processing/data/event.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ek::calibration {

// Where a pixel's events go; (-1, -1) for nowhere.
struct TablePixel {
    int32_t x;
    int32_t y;

    bool operator==(const TablePixel &) const = default;
};

inline constexpr TablePixel OUTSIDE{-1, -1};

// How much of the image it makes a table or a pair of frame maps fills with a camera's pixel area: a lens whose
// calibration describes none sends nothing there, and the data it is given are lost; one that crowds the area onto a
// few pixels shows as little.
struct Coverage {
    int32_t width{0};
    int32_t height{0};
    // Pixels of width x height that the data reach: for a table the distinct pixels of the image that events land on,
    // for maps the pixels of the area that frames show.
    uint64_t landing{0};

    uint64_t pixels() const noexcept { return static_cast<uint64_t>(width) * static_cast<uint64_t>(height); }
    // The share landing, from 0 to 1.
    double share() const noexcept {
        return pixels() == 0 ? 0.0 : static_cast<double>(landing) / static_cast<double>(pixels());
    }
};

// How many of a camera's pixels a table or a pair of frame maps puts where their light comes from: a lens model that
// folds over (a strong negative radial term, a pole of the rational model) spreads events over the whole image, so
// that the coverage finds nothing amiss, while the position it gives most pixels is one from which the lens sends
// them no light. Counted on a sample of the camera's pixels spread evenly over its area.
struct RoundTrip {
    // Pixels of the sample whose corrected position lands in the image and, mapped back through the lens, returns
    // into the pixel.
    uint64_t returning{0};
    uint64_t sampled{0};

    // The share returning, from 0 to 1; 1 where nothing was sampled.
    double share() const noexcept {
        return sampled == 0 ? 1.0 : static_cast<double>(returning) / static_cast<double>(sampled);
    }
};

// The pixel that a moved centre falls in: each coordinate rounded to the nearest integer, halves to even, as the
// image library rounds; outside when that pixel is not one of width x height. A coordinate that is not finite or
// beyond the integer range rounds to the smallest integer, which is outside.
inline TablePixel tablePixel(cv::Point2f moved, int32_t width, int32_t height) {
    const int x = cvRound(moved.x);
    const int y = cvRound(moved.y);
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return OUTSIDE;
    }
    return {x, y};
}

// Events carry 16-bit coordinates: a table is for a size they can address.
inline void checkTableSize(int32_t width, int32_t height) {
    constexpr int32_t LARGEST = std::numeric_limits<int16_t>::max() + 1;
    if (width < 1 || height < 1 || width > LARGEST || height > LARGEST) {
        throw std::runtime_error("Invalid input size " + std::to_string(width) + " x " + std::to_string(height) +
                                 " for an event table.");
    }
}

// The centre of every pixel, row by row. The image library's lens functions and its remap put a pixel's centre at its
// integer coordinates, and an event at (x, y) is that pixel: so an event table built of these centres and frame maps
// built by the image library send each pixel to the same place, and a lens that moves nothing leaves every pixel where
// it is.
inline cv::Point2f pixelCentre(int32_t x, int32_t y) {
    return {static_cast<float>(x), static_cast<float>(y)};
}

inline std::vector<cv::Point2f> pixelCentres(int32_t width, int32_t height) {
    checkTableSize(width, height);
    std::vector<cv::Point2f> centres;
    centres.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int32_t y = 0; y < height; y++) {
        for (int32_t x = 0; x < width; x++) {
            centres.push_back(pixelCentre(x, y));
        }
    }
    return centres;
}

class PixelTable {
public:
    PixelTable() = default;

    // From the moved centre of every pixel of width x height, in the order of pixelCentres.
    PixelTable(std::span<const cv::Point2f> moved, int32_t width, int32_t height) : width_(width), height_(height) {
        checkTableSize(width, height);
        if (moved.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
            throw std::invalid_argument("A pixel table needs one moved centre per pixel.");
        }
        // The four-byte form first; the two-byte one replaces it when every pixel stays near.
        entries_.reserve(moved.size());
        coverage_ = {width, height, 0};
        std::vector<bool> reached(moved.size(), false);
        bool near = true;
        for (int32_t y = 0; y < height; y++) {
            for (int32_t x = 0; x < width; x++) {
                const TablePixel pixel = tablePixel(moved[entries_.size()], width, height);
                if (pixel != OUTSIDE) {
                    const size_t at =
                        static_cast<size_t>(pixel.y) * static_cast<size_t>(width) + static_cast<size_t>(pixel.x);
                    coverage_.landing += reached[at] ? 0U : 1U;
                    reached[at] = true;
                }
                near = near && (pixel == OUTSIDE ||
                                (std::abs(pixel.x - x) <= SHIFT_LIMIT && std::abs(pixel.y - y) <= SHIFT_LIMIT));
                entries_.push_back(static_cast<uint32_t>(static_cast<uint16_t>(pixel.x)) |
                                   (static_cast<uint32_t>(static_cast<uint16_t>(pixel.y)) << 16));
            }
        }
        if (!near) {
            return;
        }
        shifts_.reserve(entries_.size() + 1);
        for (int32_t y = 0; y < height; y++) {
            for (int32_t x = 0; x < width; x++) {
                const uint32_t entry = entries_[shifts_.size()];
                const auto moveX = static_cast<uint8_t>(static_cast<int32_t>(entry & 0xFFFFU) - x);
                const auto moveY = static_cast<uint8_t>(static_cast<int32_t>(entry >> 16) - y);
                shifts_.push_back(entry == NOWHERE ? NO_SHIFT : static_cast<uint16_t>(moveX | (moveY << 8)));
            }
        }
        // A gather reads four bytes from an entry's start: the last one is followed by two more.
        shifts_.push_back(0);
        entries_ = {};
    }

    int32_t width() const noexcept { return width_; }
    int32_t height() const noexcept { return height_; }
    // The pixels of the image that the table's events reach.
    const Coverage &coverage() const noexcept { return coverage_; }
    // Bytes per pixel: 2 when every pixel moves by at most SHIFT_LIMIT columns and rows, else 4.
    size_t entryBytes() const noexcept { return shifts_.empty() ? sizeof(uint32_t) : sizeof(uint16_t); }

    // Appends the moved events to `out`, in order, without those that go nowhere; polarity becomes 0 or 1. An event
    // outside the table's size throws std::out_of_range and appends nothing: its stream is not the one the table
    // was made for.
    void moveEvents(std::span<const Event> events, std::vector<Event> &out) const {
        const bool widest = hasAvx512();
        const bool wide = hasAvx2();
        if (!detail::appendInParts(events, out, [&](std::span<const Event> part, Event *destination) {
                if (widest) {
                    return moveEventsAvx512(part, destination);
                }
                return wide ? moveEventsAvx2(part, destination) : moveEventsPortable(part, destination);
            })) {
            throwOutside(events);
        }
    }

    // The copies of the loop for each instruction set, for the tests that compare them.
    std::optional<size_t> moveEventsPortable(std::span<const Event> events, Event *out) const {
        return moveEventsBody<false>(events, out);
    }
    EK_TARGET_AVX2 std::optional<size_t> moveEventsAvx2(std::span<const Event> events, Event *out) const {
        return moveEventsBody<true>(events, out);
    }
    // In the two-byte form, eight events at a time from reading to writing: the moves gathered, the kept events
    // packed together in registers and written with one store per four; the four-byte form, and the events after the
    // last whole eight, as in the AVX2 copy.
    EK_TARGET_AVX512 std::optional<size_t> moveEventsAvx512(std::span<const Event> events, Event *out) const {
#if EK_HAS_AVX2_VARIANTS
        if (shifts_.empty()) {
            return moveEventsAvx2(events, out);
        }
        const __m256i width = _mm256_set1_epi32(width_);
        const __m256i height = _mm256_set1_epi32(height_);
        const __m256i lowHalf = _mm256_set1_epi32(0xFFFF);
        const __m256i noShift = _mm256_set1_epi32(NO_SHIFT);
        const __m256i polarityByte = _mm256_set1_epi32(0xFF);
        const __m256i one = _mm256_set1_epi32(1);
        // Each move's column and row bytes into the high bytes of the halves of its word, other bytes zero: shifted
        // right by 8 with the sign, the halves hold the moves of x and y.
        const __m256i spread =
            _mm256_setr_epi8(-128, 0, -128, 1, -128, 4, -128, 5, -128, 8, -128, 9, -128, 12, -128, 13, -128, 0, -128, 1,
                             -128, 4, -128, 5, -128, 8, -128, 9, -128, 12, -128, 13);
        // Words 2 (coordinates) and then 3 (polarity) of eight events in two registers.
        const __m512i pick = _mm512_setr_epi32(2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
        // The new words 2 and 3 of the first and the last four events, from the moved coordinates and the
        // polarities.
        constexpr __mmask16 NEW_WORDS = 0xCCCC;
        const __m512i firstWords = _mm512_setr_epi32(0, 0, 0, 8, 0, 0, 1, 9, 0, 0, 2, 10, 0, 0, 3, 11);
        const __m512i lastWords = _mm512_setr_epi32(0, 0, 4, 12, 0, 0, 5, 13, 0, 0, 6, 14, 0, 0, 7, 15);
        // (The masked forms of extracting and inserting halves below avoid the unmasked ones' undefined start values,
        // which the compiler warns of.)
        auto *const first = reinterpret_cast<unsigned char *>(out);
        auto *next = first;
        unsigned outside = 0;
        size_t i = 0;
        for (; i + 8 <= events.size(); i += 8) {
            const __m512i firstFour = _mm512_loadu_si512(events.data() + i);
            const __m512i lastFour = _mm512_loadu_si512(events.data() + i + 4);
            const __m512i words = _mm512_permutex2var_epi32(firstFour, pick, lastFour);
            const __m256i coordinates = _mm512_maskz_extracti64x4_epi64(0xFF, words, 0);
            const __m256i polarity = _mm512_maskz_extracti64x4_epi64(0xFF, words, 1);
            // As unsigned 16-bit values, negative coordinates are outside as well.
            const __m256i x = _mm256_and_si256(coordinates, lowHalf);
            const __m256i y = _mm256_srli_epi32(coordinates, 16);
            const __mmask8 inside = _mm256_cmplt_epu32_mask(x, width) & _mm256_cmplt_epu32_mask(y, height);
            outside |= static_cast<uint8_t>(~inside);
            const __m256i positions = _mm256_add_epi32(_mm256_mullo_epi32(y, width), x);
            const __m256i shifts =
                _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), inside, positions, shifts_.data(), 2);
            const __mmask8 kept = _mm256_mask_cmpneq_epi32_mask(inside, _mm256_and_si256(shifts, lowHalf), noShift);
            const __m256i moved =
                _mm256_add_epi16(coordinates, _mm256_srai_epi16(_mm256_shuffle_epi8(shifts, spread), 8));
            const __m256i on = _mm256_maskz_mov_epi32(_mm256_test_epi32_mask(polarity, polarityByte), one);
            const __m512i written = _mm512_maskz_inserti64x4(0xFF, _mm512_castsi256_si512(moved), on, 1);
            next =
                writeKept(_mm512_mask_permutexvar_epi32(firstFour, NEW_WORDS, firstWords, written), kept & 0xFU, next);
            next = writeKept(_mm512_mask_permutexvar_epi32(lastFour, NEW_WORDS, lastWords, written), kept >> 4U, next);
        }
        const std::optional<size_t> rest = moveEventsAvx2(events.subspan(i), reinterpret_cast<Event *>(next));
        if (outside != 0 || !rest) {
            return std::nullopt;
        }
        return static_cast<size_t>(next - first) / sizeof(Event) + *rest;
#else
        return moveEventsAvx2(events, out);
#endif
    }

    // The largest move, in columns or rows, that the two-byte form of the table holds.
    static constexpr int32_t SHIFT_LIMIT = 127;

private:
    // OUTSIDE as stored: x and y as 16-bit halves of one word.
    static constexpr uint32_t NOWHERE = 0xFFFF'FFFFU;
    // OUTSIDE in the two-byte form: a move of -128 columns and rows, which no pixel makes.
    static constexpr uint16_t NO_SHIFT = 0x8080U;
    // For each set of kept events among four, bit e meaning event e, the two 8-byte halves of each.
    static constexpr uint8_t EVENT_QUADWORDS[16] = {0x00, 0x03, 0x0C, 0x0F, 0x30, 0x33, 0x3C, 0x3F,
                                                    0xC0, 0xC3, 0xCC, 0xCF, 0xF0, 0xF3, 0xFC, 0xFF};

    // The position of a pixel's entry, 0 for one outside the table (as unsigned 16-bit values, a negative coordinate
    // is as far out as one beyond the size, at most 32768).
    uint32_t position(uint32_t coordinates, uint32_t &inside) const noexcept {
        const uint32_t x = coordinates & 0xFFFFU;
        const uint32_t y = coordinates >> 16;
        inside = static_cast<uint32_t>(x < static_cast<uint32_t>(width_)) &
                 static_cast<uint32_t>(y < static_cast<uint32_t>(height_));
        return (y * static_cast<uint32_t>(width_) + x) & (0U - inside);
    }

    // A block of events read apart, and the positions of their entries (0 past its end).
    struct PreparedBlock {
        detail::EventLanes lanes;
        uint32_t positions[detail::EVENT_BLOCK];
    };

    // Reads `count` events into `block`; returns 1 when one of them lies outside the table.
    template <bool WIDE>
    [[gnu::always_inline]] inline uint32_t prepareBlock(const Event *events, size_t count, PreparedBlock &block) const {
        detail::readLanes<WIDE>(events, count, block.lanes);
        uint32_t outside = 0;
        for (size_t i = 0; i < count; i++) {
            uint32_t inside = 0;
            block.positions[i] = position(block.lanes.coordinates[i], inside);
            outside |= inside ^ 1U;
        }
        std::fill(block.positions + count, block.positions + detail::EVENT_BLOCK, 0U);
        return outside;
    }

#if EK_HAS_AVX2_VARIANTS
    // The kept ones of four events (bit e of `kept` for event e) written from `next` on, packed together; returns the
    // write position after them. The store covers all four events' room.
    EK_TARGET_AVX512 static unsigned char *writeKept(__m512i four, unsigned kept, unsigned char *next) {
        _mm512_storeu_si512(next, _mm512_maskz_compress_epi64(EVENT_QUADWORDS[kept], four));
        return next + static_cast<size_t>(__builtin_popcount(kept)) * sizeof(Event);
    }
#endif

    // The block's new coordinates (NOWHERE for none) from its entries; in the four-byte form, those of `following`
    // are requested meanwhile.
    [[gnu::always_inline]] inline void lookUp(PreparedBlock &block, size_t count, const uint32_t *following) const {
        if (!shifts_.empty()) {
            const uint16_t *shifts = shifts_.data();
            // Small enough to stay in the caches near the core: requesting entries early only costs instructions.
            for (size_t i = 0; i < count; i++) {
                block.lanes.moved[i] = shifts[block.positions[i]];
            }
            // The moves added to the coordinates.
            for (size_t i = 0; i < count; i++) {
                const uint32_t shift = block.lanes.moved[i];
                const uint32_t coordinates = block.lanes.coordinates[i];
                const uint32_t x = coordinates + static_cast<uint32_t>(static_cast<int8_t>(shift & 0xFFU));
                const uint32_t y = (coordinates >> 16) + static_cast<uint32_t>(static_cast<int8_t>(shift >> 8));
                const uint32_t moved = (x & 0xFFFFU) | (y << 16);
                block.lanes.moved[i] = shift == NO_SHIFT ? NOWHERE : moved;
            }
        } else {
            const uint32_t *entries = entries_.data();
            for (size_t i = 0; i < count; i++) {
                __builtin_prefetch(entries + following[i]);
                block.lanes.moved[i] = entries[block.positions[i]];
            }
        }
        // Only NOWHERE has the top bit set: rows end below 32768.
        static_assert(NOWHERE >> 31 == 1U);
        for (size_t i = 0; i < count; i++) {
            block.lanes.advance[i] = ((block.lanes.moved[i] >> 31) ^ 1U) * static_cast<uint32_t>(sizeof(Event));
        }
    }

    // The moved events written from `out` on, those going nowhere overwritten by the next; how many were kept, or
    // nothing when an event lies outside the table (what was written is then meaningless). Blocks are read apart and
    // turned into table positions (in loops the compiler vectorises) one block ahead, the entries then read one by
    // one, and each block written out as the placement of events does. The four-byte form of the table is larger than
    // the caches nearest the core and the events' pixels follow no order, so there the entries of a block are
    // requested while the block before it is looked up.
    template <bool WIDE>
    [[gnu::always_inline]] inline std::optional<size_t> moveEventsBody(std::span<const Event> events,
                                                                       Event *out) const {
        PreparedBlock blocks[2];
        auto *const first = reinterpret_cast<unsigned char *>(out);
        auto *next = first;
        const auto countFrom = [&events](size_t start) { return std::min(detail::EVENT_BLOCK, events.size() - start); };
        uint32_t outside = 0;
        if (!events.empty()) {
            outside |= prepareBlock<WIDE>(events.data(), countFrom(0), blocks[0]);
            // Nothing comes before the first block: its entries are requested at once.
            for (size_t i = 0; i < detail::EVENT_BLOCK && !entries_.empty(); i++) {
                __builtin_prefetch(entries_.data() + blocks[0].positions[i]);
            }
        }
        size_t current = 0;
        for (size_t start = 0; start < events.size(); start += detail::EVENT_BLOCK) {
            PreparedBlock &block = blocks[current];
            PreparedBlock &following = blocks[current ^ 1U];
            const size_t after = start + detail::EVENT_BLOCK;
            if (after < events.size()) {
                outside |= prepareBlock<WIDE>(events.data() + after, countFrom(after), following);
            } else {
                std::fill(std::begin(following.positions), std::end(following.positions), 0U);
            }
            const size_t count = countFrom(start);
            lookUp(block, count, following.positions);
            next = detail::writeLanes<WIDE>(events.data() + start, count, block.lanes, next);
            current ^= 1U;
        }
        if (outside != 0) {
            return std::nullopt;
        }
        return static_cast<size_t>(next - first) / sizeof(Event);
    }

    [[noreturn]] void throwOutside(std::span<const Event> events) const {
        for (const Event &event : events) {
            if (event.x < 0 || event.y < 0 || event.x >= width_ || event.y >= height_) {
                throw std::out_of_range("Event at (" + std::to_string(event.x) + ", " + std::to_string(event.y) +
                                        ") lies outside the input's " + std::to_string(width_) + " x " +
                                        std::to_string(height_) + " pixels.");
            }
        }
        throw std::logic_error("No event outside the table.");
    }

    int32_t width_{0};
    int32_t height_{0};
    Coverage coverage_;
    // Row by row, the entry of pixel (x, y) at y * width + x, in one of two forms (the other one empty). Where its
    // events go, x in the low half:
    std::vector<uint32_t> entries_;
    // or how far they move, columns in the low byte, rows in the high one: half the size, so more of the table
    // stays in the caches near the core.
    std::vector<uint16_t> shifts_;
};

} // namespace ek::calibration
