// Hostile recordings: every truncation of a small recording and random byte flips in it are opened and played to
// their end. Whatever the damage, the player refuses or skips, and never reads outside its buffers (run under ASan).

#include "playback_fixture.hpp"

#include <random>

namespace {

using ek::CompressionType;
using ek::test::SyntheticRecording;

namespace fs = std::filesystem;

class PlaybackMutationTest : public ek::test::PlaybackFixture, public ::testing::WithParamInterface<CompressionType> {
protected:
    void SetUp() override {
        player.node().put<ek::Config::LONG>("timeDelay", 0);
        // Small limits, so that damaged sizes are refused rather than allocated.
        player.node().put<ek::Config::LONG>("maxPacketSize", 65536);
        player.node().put<ek::Config::LONG>("maxDataTableSize", 65536);
    }

    // Three streams over about 30 ms: a few windows per play.
    std::vector<uint8_t> smallRecording() {
        SyntheticRecording file(
            directory, "original", GetParam(),
            {{0, "events", "EVTS", 64, 48, "TARIN SN: 1, x"}, {1, "frames", "FRME", 64, 48}, {2, "imu", "IMUS"}});
        for (int64_t i = 0; i < 3; i++) {
            const ek::EventPacket events = ek::test::eventRun(i * 10'000, 20, 400);
            file.add(0, ek::test::systemType("EVTS"), &events);
        }
        ek::Frame frame;
        frame.timestamp = 12'000;
        frame.image = cv::Mat(6, 8, CV_8UC1, cv::Scalar(7));
        file.add(1, ek::test::systemType("FRME"), &frame);
        ek::IMUPacket imu;
        imu.elements.push_back({5'000, 1.0F, 0.0F, 0.0F, 1.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F});
        imu.elements.push_back({25'000, 1.0F, 0.0F, 0.0F, 1.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F});
        file.add(2, ek::test::systemType("IMUS"), &imu);
        return ek::test::readBytes(file.close());
    }

    // Opens the bytes as a new file (the listener parses it) and plays what it can; the number of windows played.
    int play(const std::vector<uint8_t> &bytes) {
        const fs::path path = directory / ((round++ % 2 == 0) ? "even.aedat4" : "odd.aedat4");
        ek::test::writeBytes(path, bytes);
        player.node().put<ek::Config::STRING>("file", path.string());

        int windows = 0;
        if (player.start()) {
            for (int i = 0; i < 50 && player.isRunning(); i++) {
                windows += player.step() ? 1 : 0;
            }
            if (player.isRunning()) {
                player.stop();
            }
        }
        player.clearCommitted();
        player.clearLogs();
        return windows;
    }

    size_t round{0};
};

TEST_P(PlaybackMutationTest, TruncatedAndFlippedRecordingsNeverCrash) {
    const std::vector<uint8_t> original = smallRecording();
    ASSERT_EQ(play(original), 3);

    for (size_t length = 0; length < original.size(); length++) {
        play({original.begin(), original.begin() + static_cast<ptrdiff_t>(length)});
    }

    std::mt19937_64 random(20240601 + static_cast<uint64_t>(GetParam()));
    int played = 0;
    for (int iteration = 0; iteration < 400; iteration++) {
        std::vector<uint8_t> bytes = original;
        const int flips = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < flips; i++) {
            bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1 + random() % 255);
        }
        played += (play(bytes) > 0) ? 1 : 0;
    }
    // Damage in packets and descriptions still plays, damage in the framing is refused: both kinds occur.
    EXPECT_GT(played, 40);
    EXPECT_LT(played, 360);

    // Still a working player afterwards.
    EXPECT_EQ(play(original), 3);
}

INSTANTIATE_TEST_SUITE_P(Compressions, PlaybackMutationTest,
                         ::testing::Values(CompressionType::NONE, CompressionType::LZ4, CompressionType::ZSTD));

TEST(PacketVerification, FramingAndSystemVerifiers) {
    flatbuffers::FlatBufferBuilder builder;
    const ek::EventPacket packet = ek::test::eventRun(0, 4);
    const ekType type = ek::test::systemType("EVTS");
    builder.FinishSizePrefixed(flatbuffers::Offset<void>(type.pack(&builder, &packet)), "EVTS");
    const ek::ByteBuffer good(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    const ek::InputChecks checks = ek::test::defaultChecks();

    EXPECT_TRUE(ek::verifyPacket(checks, "EVTS", good.data(), good.size()));
    EXPECT_FALSE(ek::verifyPacket(checks, "FRME", good.data(), good.size()));
    EXPECT_FALSE(ek::verifyPacket(ek::InputChecks{}, "EVTS", good.data(), good.size()));
    EXPECT_FALSE(ek::verifyPacket(checks, "EVTS", good.data(), 11));

    // A module's own type: the generic checks only.
    ek::ByteBuffer user = good;
    std::memcpy(user.data() + 8, "USR1", 4);
    EXPECT_TRUE(ek::verifyPacket(checks, "USR1", user.data(), user.size()));

    uint32_t rootOffset = 0;
    std::memcpy(&rootOffset, good.data() + 4, sizeof(rootOffset));
    for (const auto &[identifier, base] : {std::pair{"EVTS", good}, std::pair{"USR1", user}}) {
        const auto damaged = [&base = base](const size_t offset, const uint32_t value) {
            ek::ByteBuffer bytes = base;
            std::memcpy(bytes.data() + offset, &value, sizeof(value));
            return bytes;
        };
        // Size prefix, root offsets into the preamble, past the end and misaligned, a vtable outside the buffer.
        for (const ek::ByteBuffer &bytes :
             {damaged(0, static_cast<uint32_t>(good.size())), damaged(4, 4),
              damaged(4, static_cast<uint32_t>(good.size())), damaged(4, 14), damaged(4 + rootOffset, 0x7FFFFFF0)}) {
            EXPECT_FALSE(ek::verifyPacket(checks, identifier, bytes.data(), bytes.size())) << identifier;
        }
    }
}

} // namespace
