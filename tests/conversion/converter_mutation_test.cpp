// Hostile recordings: small fixtures of every format cut at every offset, with random bytes flipped, and with the
// sizes and counts of their packet headers replaced by extremes. Under the sanitizers the converter must neither crash
// nor read outside its buffers; every run must end by itself within a bounded number of cycles, and no allocation may
// grow with what a file claims rather than with what it holds.

#include "converter_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define EK_WATCH_ALLOCATIONS 1
// From the sanitizer runtime (its header is not installed with the compiler here).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *, size_t),
                                                         void (*freeHook)(const volatile void *));
#endif

namespace {

using ek::test::ConverterTest;
using ek::test::LegacyRecording;

// Files here hold a few hundred bytes: no reader needs a buffer anywhere near this for them.
constexpr size_t LARGEST_ALLOCATION = size_t{8} << 20;

std::atomic<size_t> largestAllocation{0};

#if defined(EK_WATCH_ALLOCATIONS)
void watchAllocation(const volatile void *, const size_t size) {
    size_t seen = largestAllocation.load();
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
}

void ignoreFree(const volatile void *) {}
#endif

struct Fixture {
    LegacyRecording file;
    // Offsets of the AEDAT 3 packet headers, and of the frame events' width fields.
    std::vector<size_t> packets;
    std::vector<size_t> frameSizes;
};

Fixture aedat3Fixture(const char *version) {
    Fixture fixture{LegacyRecording::aedat3(version, "1: TARIN346", {"#Start-Time: 2020-01-01 00:00:00"}), {}, {}};
    LegacyRecording &file = fixture.file;
    const auto packet = [&](const int16_t type, const int32_t size, const std::vector<uint8_t> &events) {
        fixture.packets.push_back(file.size());
        file.packetOf(type, size, events);
    };
    packet(1, 8,
           LegacyRecording::concat(
               {LegacyRecording::polarity(1, 2, true, 10), LegacyRecording::polarity(3, 4, false, 11)}));
    packet(0, 8, LegacyRecording::special(2, 12));
    packet(3, 36, LegacyRecording::imu6(13, {1, 2, 3, 4, 5, 6, 7}));
    fixture.frameSizes.push_back(file.size() + 28 + 20);
    packet(2, 36 + 24, LegacyRecording::frame(3, 14, 20, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    packet(4, 12, std::vector<uint8_t>(24, 7));
    packet(1, 8, LegacyRecording::polarity(5, 6, true, 30));
    return fixture;
}

Fixture tarinFixture() {
    Fixture fixture;
    LegacyRecording &file = fixture.file;
    file.line("#!AER-DAT2.0").line("# AEChip: eu.TARIN128").line("# DataStartTime: System.currentTimeMillis() 1");
    file.record(LegacyRecording::tarinAps(0, 0, 0, 900), 10).record(LegacyRecording::tarinAps(0, 1, 0, 600), 10);
    file.record(LegacyRecording::tarinEvent(5, 6, true), 20).record(LegacyRecording::tarinTrigger(true), 30);
    file.record(LegacyRecording::tarinAps(1, 1, 0, 100), 40).record(LegacyRecording::tarinAps(1, 0, 0, 100), 50);
    for (uint32_t word = 0; word < 7; word++) {
        file.record(LegacyRecording::tarinImu(word, 100), 15'000 + word);
    }
    file.record(LegacyRecording::tarinEvent(7, 8, false), 30'000);
    return fixture;
}

Fixture quarlFixture() {
    Fixture fixture;
    fixture.file.line("# HardwareInterface: QUARL 1", "\n");
    for (uint32_t i = 0; i < 12; i++) {
        fixture.file.record(LegacyRecording::quarlEvent(i, 127 - i, (i % 2) == 0), i * 3000);
    }
    fixture.file.record(LegacyRecording::quarlTrigger(false), 40'000);
    return fixture;
}

Fixture fixtureNamed(const std::string &name) {
    if (name == "Aedat31") {
        return aedat3Fixture("3.1");
    }
    if (name == "Aedat30") {
        return aedat3Fixture("3.0");
    }
    return (name == "Tarin") ? tarinFixture() : quarlFixture();
}

class ConverterMutationTest : public ConverterTest, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
#if defined(EK_WATCH_ALLOCATIONS)
        static const bool hooked = __sanitizer_install_malloc_and_free_hooks(&watchAllocation, &ignoreFree) != 0;
        ASSERT_TRUE(hooked);
#endif
        largestAllocation = 0;
    }

    // Converts the bytes; the run must end by itself, whether the start failed or not.
    void survive(const std::vector<uint8_t> &bytes) {
        LegacyRecording::writeBytes(directory.path() / "mutated.aedat", bytes);
        const auto module = convert(directory.path() / "mutated.aedat");
        EXPECT_FALSE(module->isRunning());
    }

    void TearDown() override {
        EXPECT_LE(largestAllocation.load(), LARGEST_ALLOCATION);
    }
};

void put32(std::vector<uint8_t> &bytes, const size_t offset, const int32_t value) {
    if (offset + 4 <= bytes.size()) {
        std::memcpy(bytes.data() + offset, &value, sizeof(value));
    }
}

TEST_P(ConverterMutationTest, CutAtEveryOffset) {
    const Fixture fixture = fixtureNamed(GetParam());
    const std::vector<uint8_t> &whole = fixture.file.bytes();
    for (size_t length = 0; length <= whole.size(); length++) {
        survive({whole.begin(), whole.begin() + static_cast<ptrdiff_t>(length)});
        ASSERT_FALSE(HasFailure()) << "cut at " << length;
    }
}

TEST_P(ConverterMutationTest, FlippedBytes) {
    const Fixture fixture = fixtureNamed(GetParam());
    std::mt19937 random(38);
    for (int round = 0; round < 150; round++) {
        std::vector<uint8_t> bytes = fixture.file.bytes();
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int flip = 0; flip < flips; flip++) {
            bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
        }
        survive(bytes);
        ASSERT_FALSE(HasFailure()) << "round " << round;
    }
}

TEST_P(ConverterMutationTest, ExtremeSizesAndCounts) {
    // AEDAT 2 files hold no sizes or counts: their lists are empty.
    const Fixture fixture = fixtureNamed(GetParam());
    constexpr int32_t MIN = std::numeric_limits<int32_t>::min();
    constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
    const std::vector<int32_t> values{MIN, -1, 0, 1, 7, 35, 1 << 20, 1 << 28, MAX};
    for (const size_t packet : fixture.packets) {
        // Event size, timestamp overflow and event number.
        for (const size_t field : {4U, 12U, 20U}) {
            for (const int32_t value : values) {
                std::vector<uint8_t> bytes = fixture.file.bytes();
                put32(bytes, packet + field, value);
                survive(bytes);
                ASSERT_FALSE(HasFailure()) << "packet at " << packet << ", field " << field << " = " << value;
            }
        }
    }
    for (const size_t frame : fixture.frameSizes) {
        for (const int32_t width : values) {
            for (const int32_t height : {-1, 0, 2, 65535, MAX}) {
                std::vector<uint8_t> bytes = fixture.file.bytes();
                put32(bytes, frame, width);
                put32(bytes, frame + 4, height);
                survive(bytes);
                ASSERT_FALSE(HasFailure()) << "frame of " << width << " x " << height;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ConverterMutationTest, ::testing::Values("Aedat31", "Aedat30", "Tarin", "Quarl"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

} // namespace
