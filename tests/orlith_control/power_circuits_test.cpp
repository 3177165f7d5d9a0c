// The SPI master, the analog access and the power circuits over the fake sensor transport: control words, polling,
// time-out, read-modify-write of analog fields inside their transfers, and the traffic of a full bring-up.

#include <orlith_control/orlith.hpp>

#include "failure_text.hpp"
#include "fake_sensor_transport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ek::test::failureText;
using ek::test::FakeSensorTransport;
using orlith_control::Orlith;
using orlith_control::SpiMaster;
using Lines = std::vector<std::string>;

// The fake transport also plays the sensor's SPI side: a transfer copies a value between a digital
// register and the analog one with the same number. Tests can therefore preset either side, run an
// operation and check the other.
class PowerCircuitsTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeSensorTransport> transport = std::make_shared<FakeSensorTransport>();
    std::unique_ptr<Orlith> orlith = Orlith::make(transport, 48, nullptr);
};

// A write transfer carries the digital register to the analog side, a read transfer the reverse.
// The control word goes to register 195, register 196 is polled until it reads 1, and a closing
// word with bit 0 clear ends the transfer.
TEST_F(PowerCircuitsTest, TransferWritesControlWordPollsAndCloses) {
    transport->setRegister(207, 0xDEAD);
    orlith->spiMaster.transfer(SpiMaster::Direction::write, 207);
    // In 0x02010201, bit 0 starts the transfer, the second byte is the address counted from 205
    // (207 gives 2), and bit 16 marks a write.
    EXPECT_EQ(transport->trace(), (Lines{"w 195 02010201", "r 196 00000001", "w 195 02010e00"}));
    EXPECT_EQ(transport->analogValue(207), 0xDEADu);

    transport->clearLog();
    transport->setAnalog(218, 0xBEEF);
    transport->setSpiPollsBeforeDone(2);
    orlith->spiMaster.transfer(SpiMaster::Direction::read, 218);
    EXPECT_EQ(transport->trace(),
              (Lines{"w 195 02000d01", "r 196 00000000", "r 196 00000000", "r 196 00000001", "w 195 02010e00"}));
    EXPECT_EQ(transport->registerValue(218), 0xBEEFu);

    transport->setSpiPollsBeforeDone(0);
    transport->clearLog();
    orlith->spiMaster.transfer(SpiMaster::Direction::read, 205);
    // 205 is the lowest address and gives index 0.
    EXPECT_EQ(transport->trace().front(), "w 195 02000001");
    // The values just below and just above the range, and the extremes of the 16-bit type. They
    // are refused before the control word is sent, so no transfer is left open.
    for (const uint16_t address : {204, 221, 0, 65535}) {
        transport->clearLog();
        EXPECT_EQ(
            failureText<std::out_of_range>([&] { orlith->spiMaster.transfer(SpiMaster::Direction::read, address); }),
            "posix:result_out_of_range:range exceeded");
        EXPECT_TRUE(transport->transactions().empty());
    }
    // 16 does not fit the field for this setting in the control word, so a transfer to a valid
    // address is refused too, again without traffic.
    orlith->spiMaster.parameter = 16;
    EXPECT_THROW(orlith->spiMaster.transfer(SpiMaster::Direction::read, 207), std::out_of_range);
    EXPECT_TRUE(transport->transactions().empty());
}

TEST_F(PowerCircuitsTest, TransferGivesUpWhenTheSensorNeverReportsDone) {
    // No value means that the fake never reports done, so this test really waits out the time-out.
    transport->setSpiPollsBeforeDone(std::nullopt);
    EXPECT_EQ(failureText<std::runtime_error>([&] { orlith->spiMaster.transfer(SpiMaster::Direction::write, 208); }),
              "SPI timeout");
    // One poll per 100 ms within the second, and no closing word.
    const auto trace = transport->trace();
    // Just the upper bound is tight: one control word and at most ten polls. A slow machine may
    // manage fewer polls, so a single one is enough.
    ASSERT_GE(trace.size(), 2u);
    EXPECT_LE(trace.size(), 11u);
    EXPECT_EQ(trace.front(), "w 195 02010301");
    for (std::size_t i = 1; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i], "r 196 00000000");
    }
}

// A field setter fetches the analog register, replaces its own bits and sends the word back. The
// backgrounds are chosen so that damage to a neighbouring field would show.
TEST_F(PowerCircuitsTest, FieldSettersReadModifyWriteInsideTheirTransfers) {
    orlith->bandgap.bandgap_en(true);
    EXPECT_EQ(transport->trace(), (Lines{"w 195 02000201", "r 196 00000001", "w 195 02010e00", "r 207 00000000",
                                         "w 207 04000000", "w 195 02010201", "r 196 00000001", "w 195 02010e00"}));
    EXPECT_EQ(transport->analogValue(207), 0x04000000u);

    // A trim that does not fit: read transfer and read, then the range error; nothing written.
    transport->setAnalog(208, 0xFFFF00FF);
    transport->clearLog();
    EXPECT_EQ(failureText<std::out_of_range>([&] { orlith->ldoVRef.ldovref_trim_5_0(64); }),
              "posix:result_out_of_range:range exceeded");
    EXPECT_EQ(transport->trace(), (Lines{"w 195 02000301", "r 196 00000001", "w 195 02010e00", "r 208 ffff00ff"}));
    // 63 fills the six bits from bit 8, turning 0x00 into 0x3F, with the two bits above them left
    // at 0.
    orlith->ldoVRef.ldovref_trim_5_0(63);
    EXPECT_EQ(transport->analogValue(208), 0xFFFF3FFFu);

    // Every 8-bit value fits the 8-bit trim; other fields stay.
    transport->setAnalog(218, 0x00ABCDEF);
    orlith->ptat.ptat_trim_vptat_7_0(255);
    EXPECT_EQ(transport->analogValue(218), 0xFFABCDEFu);
    // 19 is 10011 in binary and replaces the low five bits of 0xAB, which gives 0xB3. The next
    // call puts 2 into bits 8 to 10, so 0xCD becomes 0xCA.
    orlith->ptat.ptat_trim_iptat_4_0(19);
    orlith->ldoAna.ldoana_trimvldo_2_0(2);
    EXPECT_EQ(transport->analogValue(218), 0xFFB3CAEFu);
    orlith->ramp.ramp_trim_refc_value_3_0(11);
    EXPECT_EQ(transport->analogValue(214), 0xB0u);
    orlith->adcArray.vrefdac_5_0(35);
    orlith->adcArray.pgaga4_p(true);
    // 35 is 0x23 from bit 24 upwards, and the gain switch is bit 7 of the same register, so the
    // second setter must keep what the first one wrote.
    EXPECT_EQ(transport->analogValue(213), 0x23000080u);
}

TEST_F(PowerCircuitsTest, LevelShiftersTouchOnlyTheirThreeBits) {
    transport->setAnalog(206, 0xFFFFFFFF);
    transport->setAnalog(207, 0xFFFFFFFF);
    // Enabling clears the three bits, one in register 206 and two in 207; disabling sets them.
    orlith->levelShifters.enable(true);
    EXPECT_EQ(transport->analogValue(206), 0xDFFFFFFFu);
    EXPECT_EQ(transport->analogValue(207), 0xFCFFFFFFu);
    // Both registers travel in one transfer each way, so the pair costs ten calls instead of the
    // sixteen of two separate setters.
    EXPECT_EQ(transport->trace(),
              (Lines{"w 195 02000201", "r 196 00000001", "w 195 02010e00", "r 206 ffffffff", "r 207 ffffffff",
                     "w 206 dfffffff", "w 207 fcffffff", "w 195 02010201", "r 196 00000001", "w 195 02010e00"}));

    transport->setAnalog(206, 0);
    transport->setAnalog(207, 0);
    orlith->levelShifters.enable(false);
    EXPECT_EQ(transport->analogValue(206), 0x20000000u);
    EXPECT_EQ(transport->analogValue(207), 0x03000000u);

    transport->clearLog();
    // Three words from 219 would reach 221, which is outside the analog range, so the whole block
    // is refused before any traffic.
    const std::vector<uint32_t> three(3);
    EXPECT_THROW(orlith->analogAccess.writeRegisters(219, three), std::out_of_range);
    EXPECT_TRUE(transport->transactions().empty());
}

// The reference figure for the camera's bridge (one item per transfer): the transport calls of the power-circuit
// bring-up (level shifters, enables, trims and gains) with a sensor that finishes every SPI transfer at once.
TEST_F(PowerCircuitsTest, BringUpTransportCalls) {
    Orlith &o = *orlith;
    o.levelShifters.enable(true);
    o.bandgap.bandgap_en(true);
    o.tempComp.tempcomp_en(true);
    o.ptat.ptat_en(true);
    o.ldoIBias.ldoibias_en(true);
    o.ldoVRef.ldovref_en(true);
    o.ldoRdNegVRef.ldordnegvref_en(true);
    o.ldoCp.ldocp_en(true);
    o.ldoAna.ldoana_en(true);
    o.chargePumpLpcPos.cp_lpcpos_en(true);
    o.chargePumpLpcNeg.cp_lpcneg_en(true);
    o.chargePumpPos.cp_cppos_en(true);
    o.chargePumpNeg.cp_cpneg_en(true);
    // The two low-power pumps are switched off again after the main pumps are on. These calls
    // count like the others.
    o.chargePumpLpcPos.cp_lpcpos_en(false);
    o.chargePumpLpcNeg.cp_lpcneg_en(false);
    o.ldoRdNegGrst.ldordneggrst_en(true);
    o.ldoRdNegSel.ldordnegsel_en(true);
    o.ldoRdNegTx.ldordnegtx_en(true);
    o.ldoRdPosGrst.ldordposgrst_en(true);
    o.ldoRdPosSel.ldordpossel_en(true);
    o.ldoRdPosTx1.ldordpostx1_en(true);
    o.ldoRdPosTx2.ldordpostx2_en(true);
    o.ramp.ramp_en_bias(true);
    o.ramp.ramp_en_buf_opamp(true);
    o.ramp.ramp_buf_pd_vrefi(false);
    o.ramp.ramp_buf_pd_vrefo(false);
    o.ramp.ramp_en_tia_opamp(true);
    o.ramp.ramp_en_irefcal(true);
    o.adcArray.biascompp_5_0(11);
    o.adcArray.biaspgap_5_0(18);
    o.adcArray.vrefdac_5_0(35);
    o.adcArray.biassfp_5_0(11);
    o.adcArray.bias_active_pp(true);
    // Taken here to separate the two groups; the log is not cleared, so the later total includes
    // these calls.
    const std::size_t enables = transport->transactions().size();
    o.ptat.ptat_trim_iptat_4_0(19);
    o.ptat.ptat_trim_vptat_7_0(96);
    o.ldoAna.ldoana_trimbias_3_0(4);
    o.ldoAna.ldoana_trimvldo_2_0(2);
    o.ldoAna.ldoana_trimilim_1_0(3);
    o.ldoAna.ldoana_trimcap_1_0(0);
    o.ldoVRef.ldovref_trim_5_0(32);
    o.ldoRdNegVRef.ldordnegvref_trim_5_0(33);
    o.ldoCp.ldocp_trimbias_3_0(1);
    o.ldoCp.ldocp_trimilim_1_0(0);
    o.ldoCp.ldocp_trimcap_1_0(0);
    o.ramp.ramp_trim_refc_value_3_0(11);
    o.adcArray.pgaga2_p(true);
    o.adcArray.pgaga4_p(true);
    const std::size_t total = transport->transactions().size();
    // Each field: two SPI transfers of three calls each, one read, one write. The level shifters read and write
    // two registers.
    EXPECT_EQ(enables, 10u + 32 * 8);
    // Fourteen more setters add 112 calls, for a total of 378. Adding or removing a setter above
    // changes these figures.
    EXPECT_EQ(total - enables, 14u * 8);

    // Many setters share this register, so its final value shows that none undid another: bit 26
    // from the bandgap is set, and bits 24 and 25 are still clear from the level shifters.
    EXPECT_EQ(transport->analogValue(207), 0x5C00FF1Fu);
}

} // namespace
