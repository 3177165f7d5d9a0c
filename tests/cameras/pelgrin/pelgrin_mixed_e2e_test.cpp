// The Pelgrin module beside other modules inside the real ek-runtime: a Pelgrin secondary on the sync cable of a TARIN
// master, the two recorded, and a configuration file holding a choice the camera it finds does not offer.

#include "recorded_objects.hpp"
#include "tarin_runtime_fixture.hpp"

#include "ek-processing/data/event.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using ek::ConfigType;

class PelgrinMixedTest : public ek::test::TarinRuntimeTest {
protected:
    // The packets a recorder has written so far.
    long writtenPackets(const std::string &recorder) {
        const std::string written = get(camNode(recorder), "writtenPacketsNumber");
        return written.empty() ? 0 : std::stol(written);
    }
};

// The distinct timestamps of the events a camera made on the time base `offset` (host time of device time 0): the
// recording's tail whose timestamps lie on the device-time steps after it. A camera on another time base, or data of
// the time before the reset, ends the tail.
std::set<int64_t> onTimeBase(const std::vector<ek::Event> &events, const int64_t offset, const int64_t step) {
    std::set<int64_t> times;
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        if (event->timestamp < offset || (event->timestamp - offset) % step != 0) {
            break;
        }
        times.insert(event->timestamp);
    }
    return times;
}

TEST_F(PelgrinMixedTest, TarinMasterAndPelgrinSecondaryShareOneTimeBase) {
    // Each camera on its own device time (counted in steps of 1000 µs, whatever the machine's speed); what their
    // rings drop on a busy machine leaves gaps, but every event both record after the handshake lies on the steps of
    // the common time base.
    scenario({"device tarin family=TARIN variant=5 bus=1 address=3 serial=00000042 product=0x841A bcdDevice=0x0006 "
              "master=1 cable=1 frames=10",
              "device pelgrin family=Pelgrin product=0x8419 bcdDevice=0x0309 bus=1 address=4 serial=0000000B master=0 "
              "cable=1"});
    const auto recorder = [&](const std::string &name, const std::string &source) {
        return ek::test::GraphModule{
            name,
            "ek_output_file",
            {{"running", "bool", "true"}, {"directory", "string", home.path().string()}, {"prefix", "string", name}},
            {{"output0", source + "[events]"}}};
    };
    ASSERT_TRUE(start(
        {{"tarin",
          "ek_tarin",
          {{"serialNumber", "string", "00000042"}, {"frames/runFrames", "bool", "false"}, {"running", "bool", "true"}},
          {}},
         {"pelgrin", "ek_pelgrin", {{"serialNumber", "string", "0000000B"}, {"running", "bool", "true"}}, {}},
         recorder("recTarin", "tarin"),
         recorder("recPelgrin", "pelgrin")}));
    ASSERT_TRUE(waitForCamera("tarin"));
    ASSERT_TRUE(waitForCamera("pelgrin"));
    // A recorder a few packets behind its camera at most: the packets it writes soon after the handshake are of the
    // common time base, whatever the machine's speed (what is still queued at the stop is not recorded).
    for (const char *recorderName : {"recTarin", "recPelgrin"}) {
        put(camNode(recorderName, "inputs/output0/"), "queueLimit", ConfigType::INT, "8");
    }
    EXPECT_EQ(get(camNode("tarin", "sourceInfo/"), "deviceIsMaster"), "true");
    EXPECT_EQ(get(camNode("pelgrin", "sourceInfo/"), "deviceIsMaster"), "false");

    put(camNode("tarin"), "syncWith", ConfigType::STRING, "pelgrin");
    put(camNode("tarin"), "syncTime", ConfigType::BOOL, "true");
    ASSERT_TRUE(waitFor(camNode("tarin", "sourceInfo/"), "syncStatus", "SYNC_OK"));
    ASSERT_TRUE(waitFor(camNode("pelgrin", "sourceInfo/"), "syncStatus", "SYNC_OK"));
    const std::string offset = get(camNode("tarin", "sourceInfo/"), "tsOffset");
    ASSERT_EQ(get(camNode("pelgrin", "sourceInfo/"), "tsOffset"), offset);

    // Both record a while on the common time base.
    const long tarinBefore = writtenPackets("recTarin");
    const long pelgrinBefore = writtenPackets("recPelgrin");
    ASSERT_TRUE(ek::test::waitUntil(
        [&] {
            return writtenPackets("recTarin") >= tarinBefore + 20 && writtenPackets("recPelgrin") >= pelgrinBefore + 20;
        },
        TIMEOUT))
        << log();
    const std::filesystem::path tarinFile = recordingOf("recTarin");
    const std::filesystem::path pelgrinFile = recordingOf("recPelgrin");
    ASSERT_FALSE(tarinFile.empty() || pelgrinFile.empty()) << log();
    stop();

    // Since the common reset both cameras make their events at whole steps of device time after the master's offset:
    // the last events each recorded lie on that grid (a camera left on a time base of its own would end its tail at
    // its last event).
    const int64_t base = std::stoll(offset);
    const std::set<int64_t> tarin = onTimeBase(ek::test::recordedEvents(tarinFile), base, 1000);
    const std::set<int64_t> pelgrin = onTimeBase(ek::test::recordedEvents(pelgrinFile), base, 1000);
    EXPECT_GE(tarin.size(), 10U);
    EXPECT_GE(pelgrin.size(), 10U);
}

TEST_F(PelgrinMixedTest, AStoredChoiceTheCameraLacksStartsItWithNone) {
    // A tree saved with a 640-wide camera, loaded with the 320-wide one attached.
    scenario({"device cam family=Pelgrin product=0x8419 bcdDevice=0x0309 bus=1 address=4 serial=00000042 variant=19"});
    ASSERT_TRUE(start(
        {{"cam", "ek_pelgrin", {{"running", "bool", "true"}, {"events/subsampleHorizontal", "string", "1/8"}}, {}}}));
    ASSERT_TRUE(waitForCamera("cam"));
    EXPECT_TRUE(waitForLog("sub-sampling 1/8 is not available on this camera, using none."));
    EXPECT_EQ(get(camNode("cam", "events/"), "subsampleHorizontal"), "1/8");
    // None on this chip is the field value 1 in bits 2..0 of 0x3204, next to the vertical field's 1.
    EXPECT_EQ(ek::test::lastWrite(writes("1-4"), 5, 0x3204), 9U);
    EXPECT_EQ(get(camNode("cam"), "running"), "true");
    stop();
}

} // namespace
