// The read-ahead under every access pattern playback makes: front-to-back scans with spans running over stretch
// ends, seeks, whole reads of large spans and the end of the file; every byte handed out must be the file's, and the
// file must never be read on two threads at once.

#include "ek-processing/io/read_ahead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

constexpr size_t STRETCH = 64 << 10;
constexpr size_t OVERLAP = 8 << 10;

// A file in memory whose reads note any overlap with another read.
class FakeFile {
public:
    explicit FakeFile(const size_t size) : bytes(size) {
        std::mt19937 random(3);
        std::generate(bytes.begin(), bytes.end(), [&random] { return static_cast<uint8_t>(random()); });
    }

    ek::ReadAhead::ReadFunction reader() {
        return [this](const int64_t offset, uint8_t *destination, const size_t count) -> std::optional<size_t> {
            if (busy.exchange(true)) {
                overlaps++;
            }
            reads++;
            std::optional<size_t> read;
            if (failing) {
                busy = false;
                throw std::runtime_error("read failed");
            }
            if (offset >= 0 && static_cast<size_t>(offset) <= bytes.size()) {
                read = std::min(count, bytes.size() - static_cast<size_t>(offset));
                std::memcpy(destination, bytes.data() + offset, *read);
            }
            busy = false;
            return read;
        };
    }

    bool matches(const uint8_t *span, const int64_t offset, const size_t count) const {
        return span != nullptr && std::memcmp(span, bytes.data() + offset, count) == 0;
    }

    std::vector<uint8_t> bytes;
    std::atomic<bool> busy{false};
    std::atomic<int> overlaps{0};
    std::atomic<int> reads{0};
    std::atomic<bool> failing{false};
};

TEST(ReadAheadStress, FrontToBackScanReadsEachStretchOnce) {
    FakeFile file(40 * STRETCH + 123);
    std::mt19937 random(11);
    {
        ek::ReadAhead reader(file.reader(), STRETCH, OVERLAP);
        int64_t offset = 0;
        while (true) {
            // Packets up to the overlap with small headers between them, as in a recording.
            const size_t count = 1 + random() % OVERLAP;
            if (static_cast<size_t>(offset) + count > file.bytes.size()) {
                EXPECT_EQ(reader.bytesAt(offset, count), nullptr);
                break;
            }
            const uint8_t *span = reader.bytesAt(offset, count);
            ASSERT_TRUE(file.matches(span, offset, count)) << "at " << offset;
            offset += static_cast<int64_t>(count + 12);
        }
    }
    EXPECT_EQ(file.overlaps, 0);
    // One stretch per step of STRETCH - OVERLAP bytes, and the one read ahead past the last.
    EXPECT_LE(file.reads, static_cast<int>(file.bytes.size() / (STRETCH - OVERLAP)) + 2);
}

TEST(ReadAheadStress, SeeksLargeSpansAndTheEndOfTheFileGiveTheFilesBytes) {
    FakeFile file(10 * STRETCH + 7);
    std::mt19937 random(5);
    {
        ek::ReadAhead reader(file.reader(), STRETCH, OVERLAP);
        std::vector<uint8_t> whole;
        for (int step = 0; step < 2500; step++) {
            const int64_t offset = static_cast<int64_t>(random() % (file.bytes.size() + 100));
            switch (random() % 4) {
            case 0: {
                // Larger than the overlap, up to a whole stretch: read again where it starts when it straddles.
                const size_t count = 1 + random() % STRETCH;
                const uint8_t *span = reader.bytesAt(offset, count);
                if (static_cast<size_t>(offset) + count <= file.bytes.size()) {
                    ASSERT_TRUE(file.matches(span, offset, count)) << offset << " " << count;
                } else {
                    EXPECT_EQ(span, nullptr);
                }
                break;
            }
            case 1: {
                const size_t count = 1 + random() % (3 * STRETCH);
                whole.resize(count);
                const bool read = reader.readExact(offset, whole.data(), count);
                ASSERT_EQ(read, static_cast<size_t>(offset) + count <= file.bytes.size());
                if (read) {
                    ASSERT_TRUE(file.matches(whole.data(), offset, count));
                }
                break;
            }
            default: {
                // A run of small spans from here on, as playback after a seek.
                int64_t at = offset;
                for (int i = 0; i < 50 && static_cast<size_t>(at) + OVERLAP <= file.bytes.size(); i++) {
                    const size_t count = 1 + random() % OVERLAP;
                    ASSERT_TRUE(file.matches(reader.bytesAt(at, count), at, count));
                    at += static_cast<int64_t>(count);
                }
            }
            }
        }
        EXPECT_EQ(reader.bytesAt(-1, 10), nullptr);
        EXPECT_EQ(reader.bytesAt(0, STRETCH + 1), nullptr);
    }
    EXPECT_EQ(file.overlaps, 0);
}

TEST(ReadAheadStress, FailingReadsGiveNothingAndReadingGoesOnAfterwards) {
    FakeFile file(8 * STRETCH);
    ek::ReadAhead reader(file.reader(), STRETCH, OVERLAP);
    ASSERT_TRUE(file.matches(reader.bytesAt(100, 10), 100, 10));

    // Also the stretch being read ahead right now may fail: whichever read fails, nothing wrong comes out.
    file.failing = true;
    EXPECT_EQ(reader.bytesAt(3 * STRETCH, 10), nullptr);
    std::vector<uint8_t> whole(10);
    EXPECT_FALSE(reader.readExact(0, whole.data(), whole.size()));

    file.failing = false;
    EXPECT_TRUE(file.matches(reader.bytesAt(3 * STRETCH, 10), 3 * STRETCH, 10));
    EXPECT_TRUE(file.matches(reader.bytesAt(4 * STRETCH, OVERLAP), 4 * STRETCH, OVERLAP));
}

} // namespace
