// Applying a configuration: the golden register log over the fake sensor transport, the event-threshold slots, the
// frame period, the global table from the exposure, and what is written before each kind of failure.

#include <orlith_control/orlith.hpp>

#include "default_configuration.hpp"
#include "failure_text.hpp"
#include "fake_sensor_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace orlith_control;
using ek::test::failureText;
using ek::test::FakeSensorTransport;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Each test gets its own fake transport, control object and default configuration, and gtest
// rebuilds the fixture for every test, so registers and log never carry over. Tests change fields,
// apply the configuration and compare the write log, which shows what had reached the transport
// when a call returned or threw.
class ApplyConfigurationTest : public ::testing::Test {
protected:
    ApplyConfigurationTest() {
        orlith->setMainClockFrequency(Frequency(25000000));
        // Bit 12 is preset so that the read-modify-write of register 8 can be seen. The golden
        // value 0x1800102A is the virtual frame size 6144 (0x1800) in the upper half, the kept bit
        // 12, and data type 42 (0x2A) at the bottom.
        transport->setRegister(8, 0x00001000);
    }

    // The register words written to the registers in [first, last].
    Writes writesTo(uint32_t first, uint32_t last) const {
        Writes selected;
        for (const auto &write : transport->registerWrites()) {
            if (write.first >= first && write.first <= last) {
                selected.push_back(write);
            }
        }
        return selected;
    }

    // Must stay declared before the control object, whose initializer uses it.
    std::shared_ptr<FakeSensorTransport> transport = std::make_shared<FakeSensorTransport>();
    std::unique_ptr<Orlith> orlith = Orlith::make(transport, 48, nullptr);
    OrlithConfiguration configuration = ek::test::defaultOrlithConfiguration();
};

TEST_F(ApplyConfigurationTest, WritesEveryRegisterInOrder) {
    configuration.eventThresholds = {{0, 255, 10}};
    orlith->applyConfiguration(configuration);

    // Registers 3 and 4 hold one region each, a byte per bound: 0x3B is row end 59 and 0x4F is
    // column end 79.
    Writes expected{{2, 0x80020007}, {3, 0x3B004F00}, {4, 0x3B004F00}, {5, 0x6001E}, {197, 0x1003}, {8, 0x1800102A}};
    for (uint32_t j = 0; j < 8; ++j) {
        // Four slots share a word, lowest byte first, and hold interval starts. The only interval
        // starts at 0, and the 31 unused slots read 0xFF.
        expected.emplace_back(12 + j, j == 0 ? 0xFFFFFF00 : 0xFFFFFFFF);
        expected.emplace_back(20 + j, 0x0A0A0A0A);
    }
    expected.insert(expected.end(), {{180, 0x10206}, {181, 0x201030A}, {182, 0x204}, {183, 0x2010408}, {11, 833333}});
    const std::vector<uint32_t> global{0xA1, 0x7A04E0, 0x644, 0xA0, 0x642, 0xA0, 0x641, 0};
    for (uint32_t k = 0; k < global.size(); ++k) {
        expected.emplace_back(31 + k, global[k]);
    }
    EXPECT_EQ(transport->registerWrites(), expected);

    // One read (register 8, before its write), one transport call per word with the camera's bridge.
    const auto trace = transport->trace();
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](const auto &line) { return line[0] == 'r'; }), 1);
    EXPECT_EQ(trace[5], "r 8 00001000");
    // 6 + 16 + 5 + 8 = 35 writes, plus the one read.
    EXPECT_EQ(transport->transactions().size(), 36u);
}

TEST_F(ApplyConfigurationTest, EventThresholdSlotsAndFramePeriod) {
    configuration.eventThresholds = {{0, 127, 20}, {128, 255, 30}};
    configuration.fps = 0.1;
    orlith->applyConfiguration(configuration);
    Writes expected;
    for (uint32_t j = 0; j < 8; ++j) {
        // The second interval starts at 128, hence 0x80 in the second byte.
        expected.emplace_back(12 + j, j == 0 ? 0xFFFF8000 : 0xFFFFFFFF);
    }
    for (uint32_t j = 0; j < 8; ++j) {
        // Thresholds 20 (0x14) and 30 (0x1E) take the first two slots; the last threshold is
        // repeated in the unused ones.
        expected.emplace_back(20 + j, j == 0 ? 0x1E1E1E14 : 0x1E1E1E1E);
    }
    auto slots = writesTo(12, 27);
    // The writes alternate between the two register blocks, so sorting by register number lets
    // them be compared block by block.
    std::ranges::sort(slots);
    EXPECT_EQ(slots, expected);
    EXPECT_EQ(writesTo(11, 11), (Writes{{11, 250000000}}));

    // Used alone, the helper keeps an unchecked bound inside its own byte.
    transport->clearLog();
    detail::programEventThreshold(*orlith, {{0, 127, 20}, {300, 255, 30}});
    // 300 is 0x12C; just its low byte 0x2C lands in slot 1, and slots 2 and 3 keep 0xFF.
    EXPECT_EQ(writesTo(12, 12), (Writes{{12, 0xFFFF2C00}}));
    EXPECT_THROW(detail::programEventThreshold(*orlith, {}), std::invalid_argument);
}

TEST_F(ApplyConfigurationTest, LongestExposureAtTheSlowestFrameRate) {
    configuration.fps = 0.1;
    configuration.exposure = 5368713us;
    orlith->applyConfiguration(configuration);
    EXPECT_EQ(writesTo(31, 31), (Writes{{31, 0xA1}}));
    // The upper 24 bits are all set, so this is the last exposure that fits; one microsecond more
    // is refused below, although the 10 s frame would have room for it.
    EXPECT_EQ(writesTo(32, 32), (Writes{{32, 0xFFFFFF00}}));

    transport->clearLog();
    configuration.exposure = 5368714us;
    EXPECT_EQ(failureText<std::out_of_range>([&] { orlith->applyConfiguration(configuration); }),
              "posix:result_out_of_range:range exceeded");
    EXPECT_EQ(writesTo(11, 11), (Writes{{11, 250000000}}));
    EXPECT_TRUE(writesTo(31, 50).empty());
    // 6 + 16 + 4 + 1 writes precede the refusal: everything up to the frame period is out, and no
    // word of the global table is.
    EXPECT_EQ(transport->registerWrites().size(), 27u);
}

TEST_F(ApplyConfigurationTest, FailuresAndWhatTheyLeaveWritten) {
    // 256 needs nine bits, but the parameter has the top byte of register 2, the first word
    // written, so nothing goes out.
    configuration.methodParameter = 256;
    EXPECT_EQ(failureText<std::out_of_range>([&] { orlith->applyConfiguration(configuration); }),
              "posix:result_out_of_range:range exceeded");
    EXPECT_TRUE(transport->transactions().empty());

    configuration = ek::test::defaultOrlithConfiguration();
    configuration.dataMuxSelect1 = 4;
    EXPECT_THROW(orlith->applyConfiguration(configuration), std::out_of_range);
    const auto written = transport->registerWrites();
    ASSERT_EQ(written.size(), 4u);
    // Registers 2 to 5 are already written when the word for register 197 is refused.
    EXPECT_EQ(written.back().first, 5u);

    // Validation first, then the clock; neither writes anything.
    transport->clearLog();
    const auto unclocked = Orlith::make(transport, 48, nullptr);
    configuration = ek::test::defaultOrlithConfiguration();
    // This object has no clock either, so getting the region error proves that validation comes
    // first.
    configuration.iFrameRoi.rowEnd = 60;
    EXPECT_EQ(failureText<std::invalid_argument>([&] { unclocked->applyConfiguration(configuration); }),
              "Invalid ROI\n");
    configuration = ek::test::defaultOrlithConfiguration();
    EXPECT_EQ(failureText<std::runtime_error>([&] { unclocked->applyConfiguration(configuration); }),
              "Main clock frequency must be set before applying configuration");
    EXPECT_TRUE(transport->transactions().empty());

    // A clock whose frame period does not fit the register is refused before register 11.
    orlith->setMainClockFrequency(Frequency(2147483647));
    // 2147483647 / 0.1 is about 21.5 billion cycles, far beyond 32 bits.
    configuration.fps = 0.1;
    EXPECT_THROW(orlith->applyConfiguration(configuration), std::out_of_range);
    EXPECT_TRUE(writesTo(11, 11).empty());
}

} // namespace
