// The control object: construction without traffic, its one-purpose register operations (one read and one write
// each, analog ones inside their SPI transfers) and the PBCU clock set-up.

#include <orlith_control/orlith.hpp>

#include "failure_text.hpp"
#include "fake_sensor_transport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ek::test::failureText;
using ek::test::FakeSensorTransport;
using orlith_control::Frequency;
using orlith_control::Orlith;
using Lines = std::vector<std::string>;

// Joins a new control object to a fake transport that keeps register values and logs each access.
// Tests preset registers, call one operation and then look at the resulting value, the traffic, or
// both. No clock is set here, so tests that need one set it themselves.
class OrlithTest : public ::testing::Test {
protected:
    // Declared first because members are initialized in order and the next one needs it.
    std::shared_ptr<FakeSensorTransport> transport = std::make_shared<FakeSensorTransport>();
    std::unique_ptr<Orlith> orlith = Orlith::make(transport, 48, nullptr);
};

TEST_F(OrlithTest, MakeSendsNothingAndStartsInCciModeWithoutClocks) {
    EXPECT_TRUE(transport->transactions().empty());
    EXPECT_EQ(orlith->access->getMode(), orlith_control::DigitalAccess::Mode::cci);
    EXPECT_FALSE(orlith->externalClock() || orlith->mainClock());
    EXPECT_FALSE(orlith->sequencer.mainClock() || orlith->sequencer.pbcuClock());
    // The default logger takes the traffic.
    transport->setRegister(7, 0x1234);
    EXPECT_EQ(orlith->readRegister(7), 0x1234u);
    // The 48 given to make is the device address that each transaction carries.
    EXPECT_EQ(transport->transactions().at(0).deviceAddress, 48);
}

// Checks that each switch changes its own bit and nothing else, and does so with exactly one read
// followed by one write of the same register.
TEST_F(OrlithTest, OneBitOperationsCostOneReadAndOneWrite) {
    struct Case {
        std::string name;
        std::function<void(Orlith &, bool)> operation;
        uint16_t index;
        uint32_t bit;
    };
    const Case cases[] = {
        {"orlithClockEnable", [](Orlith &o, bool v) { o.orlithClockEnable(v); }, 1, 0},
        {"chargePumpClockEnable", [](Orlith &o, bool v) { o.chargePumpClockEnable(v); }, 1, 4},
        {"sensorInitDone", [](Orlith &o, bool v) { o.sensorInitDone(v); }, 1, 8},
        {"mipiEnable", [](Orlith &o, bool v) { o.mipiEnable(v); }, 1, 16},
        {"mipiInitDone", [](Orlith &o, bool v) { o.mipiInitDone(v); }, 8, 12},
        {"holdSensorSoftReset", [](Orlith &o, bool v) { o.holdSensorSoftReset(v); }, 9, 8},
        {"holdMipiSoftReset", [](Orlith &o, bool v) { o.holdMipiSoftReset(v); }, 9, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The first background already has bits 0 and 8 set, the second has all bits set. Setting
        // a bit that is already set must still cost a read and a write.
        for (const uint32_t background : {0x00000101u, 0xFFFFFFFFu}) {
            transport->setRegister(c.index, background);
            // The second pass starts from the result of the first. The background is still the
            // right reference, because just the tested bit may have changed.
            for (const bool value : {true, false}) {
                transport->clearLog();
                c.operation(*orlith, value);
                // The shift binds tighter than the bitwise or. For mipiEnable on 0x101, true gives
                // 0x101 | 0x10000 = 0x10101.
                const uint32_t expected = value ? background | 1u << c.bit : background & ~(1u << c.bit);
                EXPECT_EQ(transport->registerValue(c.index), expected);
                const auto accesses = transport->accesses();
                // An assertion rather than an expectation, since the lines below index both
                // entries.
                ASSERT_EQ(accesses.size(), 2u);
                EXPECT_EQ(accesses[0].kind, FakeSensorTransport::Kind::read);
                EXPECT_EQ(accesses[0].address, c.index);
                EXPECT_EQ(accesses[1].kind, FakeSensorTransport::Kind::write);
                EXPECT_EQ(accesses[1].address, c.index);
            }
        }
    }
    transport->setRegister(1, 0x101);
    orlith->mipiEnable(true);
    EXPECT_EQ(transport->registerValue(1), 0x10101u);
}

// Both operations must keep the other bits of their registers, so the presets put ones where a
// careless write would lose them.
TEST_F(OrlithTest, SramPowerAndPbcuResetsWorkOnTheirBitsOnly) {
    transport->setRegister(29, 0x00010000);
    // The bits mean power down, so true clears them. The first argument drives bit 0 and the
    // second bit 16; here bit 0 gets set and the preset bit 16 is cleared.
    orlith->powerUpSram(false, true);
    EXPECT_EQ(transport->registerValue(29), 0x00000001u);
    orlith->powerUpSram(true, true);
    EXPECT_EQ(transport->registerValue(29), 0u);
    transport->clearLog();
    orlith->powerUpSram(false, false);
    EXPECT_EQ(transport->trace(), (Lines{"r 29 00000000", "w 29 00010001"}));

    // The ten mask bits land on register bits 20 to 29, so 0b101 becomes 0x00500000.
    orlith->holdPbcuSoftReset(true, 0b0000000101);
    EXPECT_EQ(transport->registerValue(9), 0x00500000u);
    // The mask selects which resets are touched: just bit 20 is released and bit 22 stays held.
    orlith->holdPbcuSoftReset(false, 0b0000000001);
    EXPECT_EQ(transport->registerValue(9), 0x00400000u);
    // Bits 30 and 31 and the low 20 bits lie outside the mask field and must survive. Mask bit 9
    // adds bit 29, which turns 0xC into 0xE.
    transport->setRegister(9, 0xC00FFFFF);
    orlith->holdPbcuSoftReset(true, 0b1000000000);
    EXPECT_EQ(transport->registerValue(9), 0xE00FFFFFu);
}

TEST_F(OrlithTest, AnalogResetsGoThroughOneTransferEachWay) {
    transport->setAnalog(208, 0xFFFFFFFF);
    orlith->holdSerializerReset(true);
    // Holding this reset clears bit 7, so the line is active low.
    EXPECT_EQ(transport->analogValue(208), 0xFFFFFF7Fu);
    // An SPI transfer first brings the analog value into register 208, where it is read and
    // changed; a second transfer takes it back. Each transfer is a control word, a poll and a
    // closing word.
    EXPECT_EQ(transport->trace(), (Lines{"w 195 02000301", "r 196 00000001", "w 195 02010e00", "r 208 ffffffff",
                                         "w 208 ffffff7f", "w 195 02010301", "r 196 00000001", "w 195 02010e00"}));
    orlith->holdSerializerReset(false);
    EXPECT_EQ(transport->analogValue(208), 0xFFFFFFFFu);

    transport->setAnalog(206, 0x20000000);
    orlith->holdRowDriverReset(true);
    // The polarity is the opposite here: holding sets bit 30. The preset bit 29 belongs to the
    // level shifters and must stay.
    EXPECT_EQ(transport->analogValue(206), 0x60000000u);
    orlith->holdRowDriverReset(false);
    EXPECT_EQ(transport->analogValue(206), 0x20000000u);
}

TEST_F(OrlithTest, PbcuClockFromEitherSource) {
    transport->setRegister(198, 0xFF000000);
    orlith->setPbcuClock(true, 5);
    // The divider 5 sits at bit 16, and the top byte is kept. Dividing by 5 gives 100 MHz without
    // any external clock being set.
    EXPECT_EQ(transport->registerValue(198), 0xFF051110u);
    EXPECT_EQ(orlith->sequencer.pbcuClock(), Frequency(100000000));

    orlith->setExternalClockFrequency(Frequency(25000000));
    orlith->setPbcuClock(false, 3);
    // Switching the source replaces the earlier selection bits 0x1110 instead of adding to them.
    EXPECT_EQ(transport->registerValue(198), 0xFF030001u);
    // 25000000 / 3, cut to whole hertz.
    EXPECT_EQ(orlith->sequencer.pbcuClock(), Frequency(8333333));

    orlith->setMainClockFrequency(Frequency(25000000));
    EXPECT_EQ(orlith->mainClock(), Frequency(25000000));
    // Setting the main clock also passes it on to the sequencer, which keeps its own value.
    EXPECT_EQ(orlith->sequencer.mainClock(), Frequency(25000000));
}

TEST_F(OrlithTest, PbcuClockFailures) {
    transport->clearLog();
    EXPECT_EQ(failureText<std::invalid_argument>([&] { orlith->setPbcuClock(true, 0); }), "pbcuClockDiv");
    EXPECT_EQ(failureText<std::invalid_argument>([&] { orlith->setPbcuClock(true, -3); }), "pbcuClockDiv");
    // A divider below 1 is refused before the register is even read.
    EXPECT_TRUE(transport->transactions().empty());

    // The divider field has three bits, so 7 is the largest that fits. The refusal comes after the
    // read, while the new word is built, and so before the write.
    EXPECT_EQ(failureText<std::out_of_range>([&] { orlith->setPbcuClock(true, 8); }),
              "posix:result_out_of_range:range exceeded");
    EXPECT_EQ(transport->trace(), Lines{"r 198 00000000"});
    EXPECT_FALSE(orlith->sequencer.pbcuClock());

    // Without an external clock the register is written before the refusal.
    transport->clearLog();
    EXPECT_EQ(failureText<std::runtime_error>([&] { orlith->setPbcuClock(false, 1); }),
              "External clock frequency must be set before using it as PBCU clock source");
    EXPECT_EQ(transport->trace(), (Lines{"r 198 00000000", "w 198 00010001"}));

    // 6 Hz divided by 7 is cut to 0, which Frequency refuses. The register has been written by
    // then, but the sequencer gets no clock.
    orlith->setExternalClockFrequency(Frequency(6));
    EXPECT_EQ(failureText<std::invalid_argument>([&] { orlith->setPbcuClock(false, 7); }),
              "Frequency must be positive");
    EXPECT_EQ(transport->registerValue(198), 0x00070001u);
    EXPECT_FALSE(orlith->sequencer.pbcuClock());

    for (const int32_t hertz : {0, -1}) {
        EXPECT_EQ(failureText<std::invalid_argument>([&] { Frequency{hertz}; }), "Frequency must be positive");
    }
}

} // namespace
