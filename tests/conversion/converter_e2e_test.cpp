// The converter inside the real ek-runtime, recorded by the file output module: for an AEDAT 3.1, an AEDAT 3.0 and
// an AEDAT 2 recording, the AEDAT 4 file holds exactly the recording's events, frames, IMU samples and triggers, in
// order and moved to its start time; played back by the file input module into another recorder, it gives the same
// again. Started again, the converter emits the whole recording a second time (shown once, for AEDAT 3.1). An AEDAT 2
// recording whose time stands still is converted in packets of a bounded size, every event of which plays back.

#include "legacy_aedat_writer.hpp"
#include "recorded_objects.hpp"
#include "runtime_graph_fixture.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/trigger.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#if defined(EK_RUNTIME_PATH)

namespace {

namespace fs = std::filesystem;
using ek::ConfigType;
using ek::test::LegacyRecording;
using ek::test::waitUntil;

// 2020-01-01 00:00:00 UTC.
constexpr int64_t START_SECONDS = 1'577'836'800;
constexpr int64_t START = START_SECONDS * 1'000'000;

struct Expected {
    std::vector<ek::Event> events;
    std::vector<ek::Frame> frames;
    std::vector<ek::IMU> imu;
    std::vector<ek::Trigger> triggers;
};

struct Family {
    LegacyRecording file;
    Expected expected;
};

// Four packets of 50 events 100 µs apart, two triggers, two IMU samples and a 4 x 3 frame (RGB in 3.1, grey in 3.0).
Family aedat3Family(const char *version) {
    const bool v30 = std::string(version) == "3.0";
    Family family{LegacyRecording::aedat3(version, "1: TARIN346", {"#Start-Time: 2020-01-01 00:00:00 (TZZ)"}), {}};
    LegacyRecording &file = family.file;
    Expected &expected = family.expected;
    for (int32_t packet = 0; packet < 4; packet++) {
        std::vector<uint8_t> events;
        for (int32_t i = 0; i < 50; i++) {
            const int32_t time = packet * 10'000 + i * 100;
            const auto x = static_cast<int16_t>((packet * 50 + i) % 346);
            const auto y = static_cast<int16_t>((i * 7) % 260);
            const bool on = (i % 3) == 0;
            events = LegacyRecording::concat({events, LegacyRecording::polarity(x, y, on, time)});
            expected.events.push_back({START + time, x, static_cast<int16_t>(v30 ? 259 - y : y), on});
        }
        file.packetOf(1, 8, events);

        if (packet == 1) {
            file.packetOf(
                0, 8,
                LegacyRecording::concat({LegacyRecording::special(2, 15'000), LegacyRecording::special(17, 15'001)}));
            expected.triggers = {{START + 15'000, ek::TriggerType::EXTERNAL_INPUT_RISING_EDGE},
                                 {START + 15'001, ek::TriggerType::EXPOSURE_END}};

            const int channels = v30 ? 1 : 3;
            std::vector<uint16_t> samples;
            for (int s = 0; s < 12 * channels; s++) {
                samples.push_back(static_cast<uint16_t>(256 * (s + 1)));
            }
            file.packetOf(2, 36 + 2 * 12 * channels,
                          LegacyRecording::frame(v30 ? 1 : 3, 12'000, 13'000, 4, 3, samples));
            ek::Frame frame;
            frame.timestamp = START + 12'000;
            frame.exposure = 1000;
            if (v30) {
                cv::Mat grey(3, 4, CV_8UC1);
                for (int s = 0; s < 12; s++) {
                    // Rows stored from the bottom.
                    grey.at<uint8_t>(2 - s / 4, s % 4) = static_cast<uint8_t>(s + 1);
                }
                frame.image = grey;
            } else {
                cv::Mat bgr(3, 4, CV_8UC3);
                for (int p = 0; p < 12; p++) {
                    bgr.at<cv::Vec3b>(p / 4, p % 4) =
                        cv::Vec3b(static_cast<uint8_t>(3 * p + 3), static_cast<uint8_t>(3 * p + 2),
                                  static_cast<uint8_t>(3 * p + 1));
                }
                frame.image = bgr;
            }
            expected.frames.push_back(frame);
        }
        if (packet == 2) {
            file.packetOf(3, 36,
                          LegacyRecording::concat({LegacyRecording::imu6(25'000, {0.5F, 1, 2, 3, 4, 5, 30.5F}),
                                                   LegacyRecording::imu6(25'010, {-0.5F, -1, -2, -3, -4, -5, 31})}));
            expected.imu = {{START + 25'000, 30.5F, 0.5F, 1, 2, 3, 4, 5, 0, 0, 0},
                            {START + 25'010, 31, -0.5F, -1, -2, -3, -4, -5, 0, 0, 0}};
        }
    }
    return family;
}

// A TARIN 128 with events 250 µs apart over 50 ms, a trigger, a frame from a few reset and signal reads and two IMU
// samples of seven words each.
Family aedat2Family() {
    Family family;
    LegacyRecording &file = family.file;
    Expected &expected = family.expected;
    file.line("#!AER-DAT2.0").line("# AEChip: eu.seebetter.ek.TARIN128");
    file.line("# DataStartTime: System.currentTimeMillis() " + std::to_string(START_SECONDS * 1000));

    // Time, order of writing, word.
    std::vector<std::tuple<uint32_t, int, uint32_t>> records;
    const auto add = [&](const uint32_t time, const uint32_t word) {
        records.emplace_back(time, static_cast<int>(records.size()), word);
    };
    for (uint32_t i = 0; i < 200; i++) {
        const uint32_t x = i % 128;
        const uint32_t y = (i * 3) % 128;
        const bool on = (i % 2) == 0;
        add(i * 250, LegacyRecording::tarinEvent(x, y, on));
        expected.events.push_back({START + i * 250, static_cast<int16_t>(x), static_cast<int16_t>(127 - y), on});
    }
    add(5'001, LegacyRecording::tarinTrigger(true));
    add(5'002, LegacyRecording::tarinTrigger(false));
    expected.triggers = {{START + 5'001, ek::TriggerType::EXTERNAL_INPUT_RISING_EDGE},
                         {START + 5'002, ek::TriggerType::EXTERNAL_GENERATOR_FALLING_EDGE}};

    add(20'001, LegacyRecording::tarinAps(0, 1, 0, 900));
    add(20'001, LegacyRecording::tarinAps(0, 2, 0, 900));
    add(21'001, LegacyRecording::tarinAps(1, 1, 0, 100));
    add(21'002, LegacyRecording::tarinAps(1, 2, 0, 500));
    add(21'003, LegacyRecording::tarinAps(1, 0, 0, 0));
    ek::Frame frame;
    frame.timestamp = START + 20'001;
    frame.exposure = 1000;
    frame.image = cv::Mat(128, 128, CV_8UC1, cv::Scalar(0));
    frame.image.at<uint8_t>(127, 0) = 255;
    frame.image.at<uint8_t>(127, 1) = 200;
    frame.image.at<uint8_t>(127, 2) = 100;
    expected.frames.push_back(frame);

    for (uint32_t sample = 0; sample < 2; sample++) {
        ek::IMU imu;
        for (uint32_t quantity = 0; quantity < 7; quantity++) {
            const auto value = static_cast<int16_t>(100 * (quantity + 1) + static_cast<int>(sample));
            add(30'001 + sample * 10 + quantity, LegacyRecording::tarinImu(quantity, value));
            const float v = value;
            float *fields[] = {&imu.accelerometerX, &imu.accelerometerY, &imu.accelerometerZ, &imu.temperature,
                               &imu.gyroscopeX,     &imu.gyroscopeY,     &imu.gyroscopeZ};
            *fields[quantity] = (quantity == 3) ? v / 340.0F + 35.0F : v / ((quantity < 3) ? 4096.0F : 32.768F);
        }
        imu.timestamp = START + 30'007 + sample * 10;
        expected.imu.push_back(imu);
    }

    std::sort(records.begin(), records.end());
    for (const auto &[time, order, word] : records) {
        file.record(word, time);
    }
    return family;
}

// 250 000 QUARL events, all at the recording's start: more than two batches' worth of records.
Family stillTimeFamily() {
    Family family;
    family.file.line("#!AER-DAT2.0").line("# AEChip: ch.unizh.QUARL128");
    family.file.line("# DataStartTime: System.currentTimeMillis() " + std::to_string(START_SECONDS * 1000));
    for (uint32_t i = 0; i < 250'000; i++) {
        const uint32_t x = i % 128;
        const uint32_t y = (i / 128) % 128;
        const bool on = (i % 3) == 0;
        family.file.record(LegacyRecording::quarlEvent(x, y, on), 0);
        family.expected.events.push_back({START, static_cast<int16_t>(x), static_cast<int16_t>(127 - y), on});
    }
    return family;
}

// AEDAT 3.1: one packet of 100 001 events at the recording's start (more than a committed packet holds), then one
// whose time goes back (20 µs, then 10 µs).
Family aedat3StillTimeFamily() {
    Family family{LegacyRecording::aedat3("3.1", "1: TARIN346", {"#Start-Time: 2020-01-01 00:00:00 (TZZ)"}), {}};
    std::vector<uint8_t> still;
    for (uint32_t i = 0; i <= 100'000; i++) {
        const uint32_t x = i % 346;
        const uint32_t y = (i / 346) % 260;
        const bool on = (i % 3) == 0;
        const std::vector<uint8_t> event = LegacyRecording::polarity(x, y, on, 0);
        still.insert(still.end(), event.begin(), event.end());
        family.expected.events.push_back({START, static_cast<int16_t>(x), static_cast<int16_t>(y), on});
    }
    family.file.packetOf(1, 8, still);
    family.file.packetOf(1, 8,
                         LegacyRecording::concat(
                             {LegacyRecording::polarity(1, 2, true, 20), LegacyRecording::polarity(3, 4, false, 10)}));
    family.expected.events.push_back({START + 10, 3, 4, false});
    family.expected.events.push_back({START + 20, 1, 2, true});
    return family;
}

template <typename Packet, typename Element>
std::vector<Element> elements(const fs::path &recording, const char *identifier, const int32_t stream) {
    std::vector<Element> all;
    for (const Packet &packet : ek::test::recordedPackets<Packet>(recording, identifier, stream)) {
        all.insert(all.end(), packet.elements.begin(), packet.elements.end());
    }
    return all;
}

// Streams 0 to 3 of a recorder fed with events, frames, IMU samples and triggers.
void expectRecording(const fs::path &recording, const Expected &expected) {
    SCOPED_TRACE(recording.string());
    EXPECT_EQ((elements<ek::EventPacket, ek::Event>(recording, "EVTS", 0)), expected.events);
    EXPECT_EQ((elements<ek::IMUPacket, ek::IMU>(recording, "IMUS", 2)), expected.imu);
    EXPECT_EQ((elements<ek::TriggerPacket, ek::Trigger>(recording, "TRIG", 3)), expected.triggers);
    const std::vector<ek::Frame> frames = ek::test::recordedPackets<ek::Frame>(recording, "FRME", 1);
    ASSERT_EQ(frames.size(), expected.frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].timestamp, expected.frames[i].timestamp);
        EXPECT_EQ(frames[i].exposure, expected.frames[i].exposure);
        ASSERT_EQ(frames[i].image.type(), expected.frames[i].image.type());
        ASSERT_EQ(frames[i].image.size(), expected.frames[i].image.size());
        EXPECT_EQ(cv::norm(frames[i].image, expected.frames[i].image, cv::NORM_INF), 0);
    }
}

class ConverterChainTest : public ek::test::RuntimeGraphTest {
protected:
    // The recorders' files in the order they named them.
    std::vector<fs::path> recordingsOf(const std::string &recorder) const {
        std::vector<fs::path> files;
        const std::regex pattern(recorder + R"(: Writing data to file '([^']+)'\.)");
        for (const std::string &line : logLines(recorder + ": Writing data to file")) {
            std::smatch match;
            if (std::regex_search(line, match, pattern)) {
                files.emplace_back(match[1].str());
            }
        }
        return files;
    }

    // The n-th file of the recorder, once it is complete; empty (with a failure) when it does not come.
    fs::path completeRecording(const std::string &recorder, const size_t n) {
        fs::path file;
        const bool complete = waitUntil(
            [&] {
                const std::vector<fs::path> files = recordingsOf(recorder);
                file = (files.size() > n) ? files[n] : fs::path();
                return ek::test::hasDataTable(file);
            },
            TIMEOUT);
        EXPECT_TRUE(complete) << recorder << " did not complete recording " << n << "; log:\n" << log();
        return complete ? file : fs::path();
    }

    static ek::test::GraphModule recorder(const std::string &name, const std::string &source, const fs::path &home,
                                          const bool running = true) {
        return {name,
                "ek_output_file",
                {{"running", "bool", running ? "true" : "false"},
                 {"directory", "string", home.string()},
                 {"prefix", "string", name}},
                {{"output0", source + "[events]"},
                 {"output1", source + "[frames]"},
                 {"output2", source + "[imu]"},
                 {"output3", source + "[triggers]"}}};
    }

    // Converts the recording into AEDAT 4, checks it, plays that back into another recorder and checks that copy.
    // With `restart`, also starts the converter a second time. Returns the converted file.
    fs::path convertAndPlay(const Family &family, const bool restart = false,
                            const std::vector<ek::test::GraphModule::Attribute> &playerOptions = {}) {
        const fs::path old = home.path() / "old.aedat";
        family.file.write(old);
        if (!start({{"conv", "ek_converter", {{"running", "bool", "true"}, {"file", "string", old.string()}}, {}},
                    recorder("rec", "conv", home.path())})) {
            return {};
        }
        const fs::path converted = completeRecording("rec", 0);
        // The converter's stop ends once its consumers have stopped: the recorder may close its file first.
        EXPECT_TRUE(waitUntil([&] { return get("/mainloop/conv/", "isRunning") == "false"; }, TIMEOUT)) << log();
        EXPECT_EQ(get("/mainloop/conv/", "processedSize"), std::to_string(family.file.size()));
        expectRecording(converted, family.expected);
        EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();

        // Started again, the whole recording once more.
        if (restart) {
            put("/mainloop/rec/", "running", ConfigType::BOOL, "true");
            put("/mainloop/conv/", "running", ConfigType::BOOL, "true");
            expectRecording(completeRecording("rec", 1), family.expected);
        }
        stop();

        std::vector<ek::test::GraphModule::Attribute> player{
            {"running", "bool", "true"}, {"timeDelay", "long", "0"}, {"file", "string", converted.string()}};
        player.insert(player.end(), playerOptions.begin(), playerOptions.end());
        if (!start({{"player", "ek_input_file", player, {}}, recorder("replay", "player", home.path())})) {
            return converted;
        }
        waitForLog("player: End of File reached, shutting down.");
        expectRecording(completeRecording("replay", 0), family.expected);
        stop();
        EXPECT_TRUE(logLines(": ERROR: ").empty()) << log();
        EXPECT_TRUE(logLines("WARNING: player: ").empty()) << log();
        return converted;
    }
};

TEST_F(ConverterChainTest, Aedat31) {
    convertAndPlay(aedat3Family("3.1"));
}

TEST_F(ConverterChainTest, Aedat30) {
    convertAndPlay(aedat3Family("3.0"));
}

TEST_F(ConverterChainTest, Aedat2) {
    convertAndPlay(aedat2Family());
}

TEST_F(ConverterChainTest, Aedat2WhoseTimeStandsStill) {
    // A player that skips packets beyond 2 MiB: one packet of the whole recording (4 MB of events) would not play.
    const fs::path converted = convertAndPlay(stillTimeFamily(), false, {{"maxPacketSize", "long", "2097152"}});
    ASSERT_FALSE(converted.empty());
    // Packets of at most one batch's records, as the converter committed them.
    const std::vector<ek::EventPacket> packets = ek::test::recordedPackets<ek::EventPacket>(converted, "EVTS", 0);
    EXPECT_GE(packets.size(), 3U);
    for (const ek::EventPacket &packet : packets) {
        EXPECT_LE(packet.elements.size(), 100'000U);
    }
}

TEST_F(ConverterChainTest, Aedat3PacketsLargerThanABatchOrGoingBackInTime) {
    // A player that skips packets beyond 2 MiB: the file's first packet (1.6 MB of events) whole would not play.
    const fs::path converted = convertAndPlay(aedat3StillTimeFamily(), false, {{"maxPacketSize", "long", "2097152"}});
    ASSERT_FALSE(converted.empty());
    EXPECT_EQ(logLines("WARNING: conv: Non-monotonic timestamp encountered: -10 µs").size(), 1U) << log();
    const std::vector<ek::EventPacket> packets = ek::test::recordedPackets<ek::EventPacket>(converted, "EVTS", 0);
    EXPECT_GE(packets.size(), 3U);
    for (const ek::EventPacket &packet : packets) {
        EXPECT_LE(packet.elements.size(), 100'000U);
    }
}

} // namespace

#endif
