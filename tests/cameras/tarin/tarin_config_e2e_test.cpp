// ek_tarin's settings inside the real ek-runtime on simulated TARIN cameras: what the module publishes, how each
// change of a group re-sends the whole group, automatic exposure and its read-only attribute, the bias families and
// the options that depend on the camera.

#include "tarin_runtime_fixture.hpp"

#include "ek-sdk/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ek::ConfigAction;
using ek::ConfigType;
using ek::test::RegisterWrite;

// Runs the module against a simulated camera and judges it by two things: the register writes the
// camera received and the option values in the configuration tree. Each test describes its camera
// with scenario() first, since startCamera() opens what was described, and then changes an option
// or inspects the start-up traffic. A RegisterWrite is module, parameter and value; ofModule()
// narrows the traffic to one module number, 1 for events, 2 for frames and 5 for biases. The
// family tests repeat one check of the bias options over several sensor variants.
class TarinConfigTest : public ek::test::TarinRuntimeTest {};

TEST_F(TarinConfigTest, Tarin346IsListedOpenedAndPublished) {
    scenario({TARIN346});
    ASSERT_TRUE(startCamera());

    // The device node carries bus and address, here 1-3, which the usbBusNumber and
    // usbDeviceAddress checks below repeat as separate values.
    EXPECT_EQ(get("/system/devices/tarin_1-3/", "OpenWithModule"), "ek_tarin");
    EXPECT_EQ(get(camNode("cam", "sourceInfo/"), "serialNumber"), "00000042");
    EXPECT_EQ(get(camNode("cam", "sourceInfo/"), "usbBusNumber"), "1");
    EXPECT_EQ(get(camNode("cam", "sourceInfo/"), "usbDeviceAddress"), "3");
    EXPECT_EQ(get(camNode("cam", "sourceInfo/"), "logicVersion"), "18");
    EXPECT_EQ(get(camNode("cam", "sourceInfo/"), "source"), "TARIN346_00000042");
    EXPECT_EQ(get(camNode("cam", "sourceInfo/"), "syncStatus"), "NO_SYNC");
    EXPECT_EQ(get(camNode("cam", "outputs/events/info/"), "sizeX"), "346");
    EXPECT_EQ(get(camNode("cam", "outputs/events/info/"), "sizeY"), "260");
    EXPECT_EQ(get(camNode("cam", "outputs/frames/info/"), "source"), "TARIN346_00000042");
    EXPECT_EQ(get(camNode("cam", "outputs/events/info/"), "eventsPixelArrangement"), "0");
    EXPECT_EQ(get(camNode("cam", "outputs/triggers/info/"), "source"), "TARIN346_00000042");

    // Dynamic options: filters present, crop ranges from the resolution, the TARIN346 biases.
    EXPECT_EQ(get(camNode("cam", "events/"), "backgroundActivityFilter"), "8");
    EXPECT_EQ(get(camNode("cam", "events/"), "skipFilter"), "0");
    // The range reads as minimum|maximum, and the maximum is the sensor's width, the 346 published
    // as sizeX above.
    EXPECT_EQ(request(ConfigAction::GET_RANGES, camNode("cam", "events/"), "cropWidth").ranges.value_or(""), "1|346");
    EXPECT_TRUE(exists(camNode("cam", "bias/"), "ApsOverflowLevel"));
    // This bias is a single value, so it has no Coarse half, unlike BiasBuffer, which is split
    // into Coarse and Fine. The Adjust switches belong to variant 7.
    EXPECT_FALSE(exists(camNode("cam", "bias/"), "ApsOverflowLevelCoarse"));
    EXPECT_TRUE(exists(camNode("cam", "bias/"), "BiasBufferFine"));
    EXPECT_FALSE(exists(camNode("cam", "bias/"), "AdjustOVG1Low"));
}

TEST_F(TarinConfigTest, ChangingOneEventOptionResendsTheWholeEventGroupInOrder) {
    scenario({TARIN346});
    ASSERT_TRUE(startCamera());

    const std::vector<RegisterWrite> sent = ofModule(writesOfPut("events/", "cropWidth", ConfigType::INT, "100"), 1);
    // Parameters 43 and 44 take the last column and row, not a size: 346 - 1 = 345 and 260 - 1 =
    // 259. Parameter 3, the event readout, goes to 0 before the region changes and back to 1 after
    // it.
    const std::vector<RegisterWrite> fullRegion{{1, 3, 0},  {1, 41, 0},   {1, 43, 345},
                                                {1, 42, 0}, {1, 44, 259}, {1, 3, 1}};
    // The comparison below is of whole vectors, so order, repeats and count all matter. Parameter
    // 32 carries the background activity level 8 between writes of 0 and 1 to parameter 31.
    std::vector<RegisterWrite> expected{{1, 5, 0},  {1, 3, 1},  {1, 31, 0}, {1, 32, 8}, {1, 31, 1},
                                        {1, 33, 0}, {1, 34, 1}, {1, 33, 1}, {1, 51, 0}, {1, 52, 0},
                                        {1, 51, 0}, {1, 62, 0}, {1, 63, 0}};
    // Both flips re-send the region, then the new crop area.
    expected.insert(expected.end(), fullRegion.begin(), fullRegion.end());
    expected.insert(expected.end(), fullRegion.begin(), fullRegion.end());
    // Start 0 and width 100 end at column 0 + 100 - 1 = 99; the height is untouched, so the last
    // row stays 259.
    expected.insert(expected.end(), {{1, 3, 0}, {1, 41, 0}, {1, 43, 99}, {1, 42, 0}, {1, 44, 259}, {1, 3, 1}});
    EXPECT_EQ(sent, expected);

    // A region that does not fit is a warning; the camera keeps the one it has.
    const std::vector<RegisterWrite> refused =
        ofModule(writesOfPut("events/", "cropStartX", ConfigType::INT, "300"), 1);
    EXPECT_TRUE(waitForLog("Invalid events crop area setting"));
    // The width is still 100 from the change above, so start 300 would end at column 399, past the
    // last column 345. The rest of the group may be sent, but never this start.
    EXPECT_EQ(std::find(refused.begin(), refused.end(), RegisterWrite{1, 41, 300}), refused.end());
}

TEST_F(TarinConfigTest, ExternalAERTurnsEventReadoutOffAndRunEventsFalse) {
    scenario({TARIN346});
    ASSERT_TRUE(startCamera());

    const std::vector<RegisterWrite> sent =
        ofModule(writesOfPut("events/", "externalAERControl", ConfigType::BOOL, "true"), 1);
    ASSERT_GE(sent.size(), 2U);
    // Position matters: parameter 5 hands control to external AER first, and the readout is
    // switched off straight after it.
    EXPECT_EQ(sent[0], (RegisterWrite{1, 5, 1}));
    EXPECT_EQ(sent[1], (RegisterWrite{1, 3, 0}));
    EXPECT_TRUE(waitFor(camNode("cam", "events/"), "runEvents", "false"));

    // Switched on again, it is undone while external AER stays on.
    const std::vector<RegisterWrite> again = ofModule(writesOfPut("events/", "runEvents", ConfigType::BOOL, "true"), 1);
    ASSERT_GE(again.size(), 2U);
    // Index 1 is the readout again, because the whole group is re-sent with parameter 5 in front.
    // It still carries 0 although the option was just set to true.
    EXPECT_EQ(again[1], (RegisterWrite{1, 3, 0}));
    EXPECT_TRUE(waitFor(camNode("cam", "events/"), "runEvents", "false"));
}

TEST_F(TarinConfigTest, ExposureIsWritableOnlyWithoutAutomaticExposure) {
    scenario({TARIN346});
    ASSERT_TRUE(startCamera());
    const std::string frames = camNode("cam", "frames/");
    // While the camera's automatic exposure owns the value, the option is both read-only and left
    // out of exports, so the put below must fail.
    EXPECT_EQ(request(ConfigAction::GET_FLAGS, frames, "exposureDuration").flags,
              ek::Config::READ_ONLY | ek::Config::NO_EXPORT);
    EXPECT_TRUE(tryPut(frames, "exposureDuration", ConfigType::INT, "5000").isError());

    // Off: writable, and the stored exposure goes to the camera (30 MHz ADC clock).
    const std::vector<RegisterWrite> off =
        ofModule(writesOfPut("frames/", "autoExposure", ConfigType::BOOL, "false"), 2);
    EXPECT_EQ(request(ConfigAction::GET_FLAGS, frames, "exposureDuration").flags, ek::Config::NORMAL);
    // Automatic exposure may have moved the value before it was switched off, so the expected
    // write is computed from what the tree holds now, not from a constant.
    const int32_t held = std::stoi(get(frames, "exposureDuration"));
    EXPECT_NE(std::find(off.begin(), off.end(), RegisterWrite{2, 12, static_cast<uint32_t>(held * 30)}), off.end());
    const std::vector<RegisterWrite> manual =
        ofModule(writesOfPut("frames/", "exposureDuration", ConfigType::INT, "5000"), 2);
    // 5000 µs at 30 clock cycles per µs is 150000.
    EXPECT_NE(std::find(manual.begin(), manual.end(), RegisterWrite{2, 12, 150000}), manual.end());

    // On again: read-only, and the updater follows the camera without sending the frame group again.
    put(frames, "autoExposure", ConfigType::BOOL, "true");
    EXPECT_EQ(request(ConfigAction::GET_FLAGS, frames, "exposureDuration").flags,
              ek::Config::READ_ONLY | ek::Config::NO_EXPORT);
    // Marks the current end of the request log, so the frame group sent for switching autoExposure
    // on is not counted below.
    const size_t since = requestLines().size();
    // 5000 was the last value set by hand, so any other value must come from the updater.
    EXPECT_TRUE(ek::test::waitUntil([&] { return get(frames, "exposureDuration") != "5000"; }, TIMEOUT))
        << "the exposure never followed the camera";
    for (const RegisterWrite &write : ofModule(writes("1-3", since), 2)) {
        // Parameter 12 is the exposure itself; a re-sent group would show other frame parameters,
        // such as the readout in parameter 4.
        EXPECT_EQ(write.parameter, 12) << "frame group re-sent: " << write;
    }
}

TEST_F(TarinConfigTest, OneBiasChangeResendsAllTwentyFourBiases) {
    scenario({TARIN346});
    ASSERT_TRUE(startCamera());

    const std::vector<RegisterWrite> sent = ofModule(writesOfPut("bias/", "DiffFine", ConfigType::INT, "77"), 5);
    // One write per bias: 19 coarse and fine pairs, each packed into a single register, plus 5
    // voltages make 24.
    ASSERT_EQ(sent.size(), 24U);
    // Diff is entry 10: coarse 4 of the empty tree in bits 14-12, the new fine value in bits 11-4, the entry's
    // enable and mode bits unchanged.
    const auto diff = std::find_if(sent.begin(), sent.end(), [](const RegisterWrite &w) { return w.parameter == 10; });
    ASSERT_NE(diff, sent.end());
    // The shift also keeps bits above 14, so a stray high bit would fail too. Together with the
    // fine value 77 (0x4D) the register must lie between 0x44D0 and 0x44DF.
    EXPECT_EQ(diff->value >> 12, 4U);
    EXPECT_EQ((diff->value >> 4) & 0xFFU, 77U);
    EXPECT_EQ(sent.front().parameter, 0);
    // The 24 writes span parameters 0 to 34, so the numbering has gaps and cannot be used as an
    // index into the writes.
    EXPECT_EQ(sent.back().parameter, 34);

    // Out of range: refused by the tree, nothing sent.
    EXPECT_TRUE(tryPut(camNode("cam", "bias/"), "DiffCoarse", ConfigType::INT, "8").isError());
}

TEST_F(TarinConfigTest, StoredValuesWinOverTheCameraDefaults) {
    // A tree from an earlier, larger camera: its crop width does not fit and falls back; a stored bias is sent.
    scenario({"device cam family=TARIN variant=2 bus=1 address=3 serial=00000042 bcdDevice=0x0006"});
    // These values are in the tree before the module starts: 346 lies outside this camera's range
    // of 1 to 240, while 200 is a valid fine value.
    ASSERT_TRUE(startCamera({{"events/cropWidth", "int", "346"}, {"bias/DiffFine", "int", "200"}}));

    EXPECT_EQ(request(ConfigAction::GET_RANGES, camNode("cam", "events/"), "cropWidth").ranges.value_or(""), "1|240");
    EXPECT_EQ(get(camNode("cam", "events/"), "cropWidth"), "240");
    EXPECT_EQ(get(camNode("cam", "bias/"), "DiffFine"), "200");
    // TARIN240: Diff is entry 0; its last write carries 200.
    uint32_t diff = 0;
    // Searches the start-up traffic and keeps the last match, since the final write is what the
    // camera holds. Without any match diff stays 0 and the check fails.
    for (const RegisterWrite &write : ofModule(writes(), 5)) {
        if (write.parameter == 0) {
            diff = write.value;
        }
    }
    EXPECT_EQ((diff >> 4) & 0xFFU, 200U);
}

TEST_F(TarinConfigTest, SystemGroupIsResentWhileTheTransferNumberStaysTheSame) {
    scenario({TARIN346});
    ASSERT_TRUE(startCamera());
    const std::vector<RegisterWrite> sent = writesOfPut("system/", "usbEarlyPacketDelay", ConfigType::INT, "2000");
    // 2000 µs at the camera's 80 MHz USB clock; the transfer ring is left alone and data keeps flowing.
    EXPECT_NE(std::find(sent.begin(), sent.end(), RegisterWrite{9, 1, 160000}), sent.end());
    EXPECT_EQ(get(camNode(), "isRunning"), "true");
}

// One sensor variant and the bias options it must offer. The name becomes part of the test's name,
// so GoogleTest accepts only letters, digits and underscores in it.
struct FamilyCase {
    const char *name;
    int variant;
    // Each pair counts as two options, one ending in Coarse and one in Fine.
    int coarseFinePairs;
    int voltages;
    // Adds three boolean Adjust options when true.
    bool switches;
};

class TarinFamilyTest : public ek::test::TarinRuntimeTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(TarinFamilyTest, BiasOptionsAreThoseOfTheSensorFamily) {
    const FamilyCase &family = GetParam();
    scenario({fmt::format("device cam family=TARIN variant={} bus=1 address=3 serial=00000042", family.variant)});
    ASSERT_TRUE(startCamera());

    const std::string keys = request(ConfigAction::GET_ATTRIBUTES, camNode("cam", "bias/")).valueText();
    int coarse = 0;
    int all = 0;
    std::istringstream split(keys);
    for (std::string key; std::getline(split, key, '|');) {
        // Attributes starting with an underscore are not counted as bias options.
        if (key.starts_with('_')) {
            continue;
        }
        ++all;
        coarse += key.ends_with("Coarse") ? 1 : 0;
    }
    EXPECT_EQ(coarse, family.coarseFinePairs) << keys;
    // The totals are 2 * 18 = 36 for TARIN240C, 2 * 19 + 5 = 43 for TARIN346 and 2 * 22 + 8 + 3 =
    // 55 for CTARIN.
    EXPECT_EQ(all, 2 * family.coarseFinePairs + family.voltages + (family.switches ? 3 : 0)) << keys;
    if (family.variant == 7) {
        EXPECT_EQ(get(camNode("cam", "bias/"), "OVG1Low"), "63");
        EXPECT_EQ(get(camNode("cam", "bias/"), "DiffCoarse"), "3");
        EXPECT_EQ(get(camNode("cam", "bias/"), "DiffFine"), "135");
        EXPECT_EQ(get(camNode("cam", "bias/"), "AdjustOVG1Low"), "true");
        EXPECT_EQ(get(camNode("cam", "bias/"), "AdjustOVG2Low"), "false");
        EXPECT_EQ(get(camNode("cam", "bias/"), "AdjustTX2OVGHigh"), "false");
    }
}

INSTANTIATE_TEST_SUITE_P(Families, TarinFamilyTest,
                         ::testing::Values(FamilyCase{"TARIN240C", 2, 18, 0, false},
                                           FamilyCase{"TARIN346", 5, 19, 5, false},
                                           FamilyCase{"CTARIN", 7, 22, 8, true}),
                         [](const ::testing::TestParamInfo<FamilyCase> &info) { return info.param.name; });

TEST_F(TarinConfigTest, Tarin240COnDeviceType3StartsWithoutFrames) {
    scenario({"device cam family=TARIN variant=2 bus=1 address=3 serial=00000042 bcdDevice=0x0306"});
    // Both readouts are stored as on, so a false runFrames afterwards can only come from the
    // module overriding the stored value.
    ASSERT_TRUE(startCamera({{"events/runEvents", "bool", "true"}, {"frames/runFrames", "bool", "true"}}));
    EXPECT_EQ(get(camNode("cam", "frames/"), "runFrames"), "false");
    // Starts at 1 so that the test fails if parameter 4 is never written; the last write wins.
    uint32_t readout = 1;
    for (const RegisterWrite &write : ofModule(writes(), 2)) {
        if (write.parameter == 4) {
            readout = write.value;
        }
    }
    EXPECT_EQ(readout, 0U);
}

TEST_F(TarinConfigTest, CameraWithoutFiltersHasNoFilterOptionsAndStarts) {
    scenario({std::string(TARIN346) + " filters=0"});
    // The stored flatten value differs from the default "none", which gives the module a setting
    // it has to report as not applied.
    ASSERT_TRUE(startCamera({{"events/flatten", "string", "all ON"}}));
    for (const char *key : {"backgroundActivityFilter", "refractoryPeriodFilter", "skipFilter"}) {
        EXPECT_FALSE(exists(camNode("cam", "events/"), key)) << key;
    }
    for (const RegisterWrite &write : ofModule(writes(), 1)) {
        // With filters, the event group writes 31 to 34, 51, 52, 62 and 63, as the event group
        // test lists. The two excluded ranges cover these and leave the crop parameters 41 to 44
        // allowed.
        EXPECT_TRUE(write.parameter < 30 || write.parameter > 34) << write;
        EXPECT_TRUE(write.parameter < 50 || write.parameter > 63) << write;
    }
    EXPECT_TRUE(waitForLog("Flatten setting 'all ON' not applied"));
}

} // namespace
