// Register images: every field of every image type at its position and width, range refusals that leave the image
// unchanged, and the default images.

#include <orlith_control/register_images.hpp>

#include "failure_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

using namespace orlith_control;

// Checks that the field behind `field` covers exactly bits msb..lsb of its image.
template <auto field>
void expectField(uint32_t msb, uint32_t lsb) {
    using Image = typename detail::MemberOwner<decltype(field)>::type;
    // The helper runs for many fields from one place in the source, so a failure message needs the
    // image and bit range to tell which field broke.
    SCOPED_TRACE(::testing::Message() << "image " << Image::index << " bits " << msb << ".." << lsb);
    // Worked out in 64 bits because a field of 32 bits would shift by 32, which is undefined for a
    // 32-bit operand. Bits 13 to 8 give a width of 6 and a maximum of 63, and the mask below
    // becomes 63 << 8 = 0x3F00.
    const uint64_t maximum = (uint64_t{1} << (msb - lsb + 1)) - 1;
    const auto mask = static_cast<uint32_t>(maximum << lsb);
    // Zeros reveal bits set outside the field, ones reveal bits cleared outside it, and the mixed
    // pattern reveals a read from the wrong position.
    for (const uint32_t pattern : {0u, 0xFFFFFFFFu, 0xA5C3963Cu}) {
        Image image(pattern);
        EXPECT_EQ(static_cast<uint32_t>(image.*field), (pattern & mask) >> lsb);
        // Writing the maximum and then 0 drives each bit of the field both ways, while the rest of
        // the pattern must stay as it was.
        image.*field = static_cast<uint32_t>(maximum);
        EXPECT_EQ(image.value, pattern | mask);
        image.*field = 0;
        EXPECT_EQ(image.value, pattern & ~mask);
        // A field over the full word has no value that is too large: maximum + 1 would wrap to 0
        // and be accepted.
        if (maximum < 0xFFFFFFFFu) {
            EXPECT_EQ(
                ek::test::failureText<std::out_of_range>([&] { image.*field = static_cast<uint32_t>(maximum + 1); }),
                "posix:result_out_of_range:range exceeded");
            // The image still holds the result of writing 0, so the refused value has left no
            // partial bits behind.
            EXPECT_EQ(image.value, pattern & ~mask);
            // setHolder reports the same refusal as a returned result, while the assignment above
            // throws.
            const auto refused = (image.*field).setHolder(static_cast<uint32_t>(maximum + 1));
            // ASSERT leaves the helper on failure, so error() is not asked of a result that holds
            // no error.
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().code(), error::Codes::result_out_of_range);
        }
    }
}

TEST(RegisterImagesTest, EveryFieldSitsAtItsBitsAndRefusesWhatDoesNotFit) {
    // Each call gives the highest bit first, then the lowest; a single-bit flag has the same
    // number twice, accepts 0 and 1 and refuses 2.
    expectField<&CLOCK_CTRL::orlithClockEnable>(0, 0);
    expectField<&CLOCK_CTRL::chargePumpClockEnable>(4, 4);
    expectField<&CLOCK_CTRL::sensorInitDone>(8, 8);
    expectField<&CLOCK_CTRL::mipiEnable>(16, 16);
    expectField<&CLOCK_CTRL::powerUp>(27, 24);
    expectField<&METHOD::pMode>(2, 0);
    expectField<&METHOD::methodSelect>(17, 16);
    expectField<&METHOD::methodParameter>(31, 24);
    expectField<&ROI_P::columnStart>(6, 0);
    expectField<&ROI_P::columnEnd>(14, 8);
    expectField<&ROI_P::rowStart>(21, 16);
    expectField<&ROI_I::rowEnd>(29, 24);
    expectField<&I_FRAME::pToIRatio>(9, 0);
    expectField<&I_FRAME::iMode>(18, 16);
    expectField<&MIPI::dataType>(5, 0);
    expectField<&MIPI::virtualChannelId>(9, 8);
    expectField<&MIPI::initDone>(12, 12);
    expectField<&MIPI::virtualFrameSize>(31, 16);
    expectField<&SRST::sensorSoftReset>(8, 8);
    expectField<&SRST::mipiSoftReset>(16, 16);
    expectField<&SRST::pbcuSoftReset>(29, 20);
    expectField<&SRAM_PD::firstPowerDown>(0, 0);
    expectField<&SRAM_PD::secondPowerDown>(16, 16);
    // The two status images use the whole word: 27 + 5 bits here and 20 + 12 in READOUT_STATUS0. A
    // duration beyond its limit has no spare bits to go to, so it must be refused.
    expectField<&GLOBAL_STATUS0::duration>(31, 5);
    expectField<&GLOBAL_STATUS0::flags>(4, 0);
    expectField<&READOUT_STATUS0::duration>(31, 12);
    expectField<&READOUT_STATUS0::flags>(11, 0);
    // This is the bit that selects the framing on the bus, written as 1u << 24 to register 179 in
    // the register access tests.
    expectField<&I2C_CTRL::mode>(24, 24);
    expectField<&WAVELET_CTRL0::byte0>(7, 0);
    expectField<&WAVELET_CTRL0::byte1>(15, 8);
    expectField<&MWAVELET_CTRL0::byte2>(23, 16);
    expectField<&WAVELET_CTRL1::byte0>(7, 0);
    expectField<&WAVELET_CTRL1::byte1>(15, 8);
    expectField<&MWAVELET_CTRL1::byte2>(23, 16);
    expectField<&MWAVELET_CTRL1::byte3>(31, 24);
    expectField<&SPI_MST_CTRL::start>(0, 0);
    expectField<&SPI_MST_CTRL::registerField>(11, 8);
    expectField<&SPI_MST_CTRL::direction>(16, 16);
    expectField<&SPI_MST_CTRL::parameter>(27, 24);
    expectField<&DATA_MUX_CTRL::startRow>(2, 0);
    expectField<&DATA_MUX_CTRL::dataMuxSelect0>(9, 8);
    expectField<&DATA_MUX_CTRL::dataMuxSelect1>(13, 12);
    expectField<&DATA_MUX_CTRL::evenBias>(21, 16);
    expectField<&DATA_MUX_CTRL::oddBias>(29, 24);
    expectField<&PBCU_CLK_CTRL::externalSource>(0, 0);
    expectField<&PBCU_CLK_CTRL::fixedSource0>(4, 4);
    expectField<&PBCU_CLK_CTRL::fixedSource1>(8, 8);
    expectField<&PBCU_CLK_CTRL::fixedSource2>(12, 12);
    expectField<&PBCU_CLK_CTRL::divider>(18, 16);
    expectField<&SENSOR_CTRL0::levelShifterDisable>(29, 29);
    expectField<&SENSOR_CTRL0::rowDriverReset>(30, 30);
    // The positions are not contiguous: the list skips bits 7, 16 to 23, 29 and 31, so a flag's
    // place cannot be found by counting lines.
    expectField<&SENSOR_CTRL1::ldoibias_en>(0, 0);
    expectField<&SENSOR_CTRL1::ldovref_en>(1, 1);
    expectField<&SENSOR_CTRL1::ldordnegvref_en>(2, 2);
    expectField<&SENSOR_CTRL1::cp_cppos_en>(3, 3);
    expectField<&SENSOR_CTRL1::cp_cpneg_en>(4, 4);
    expectField<&SENSOR_CTRL1::cp_lpcpos_en>(5, 5);
    expectField<&SENSOR_CTRL1::cp_lpcneg_en>(6, 6);
    expectField<&SENSOR_CTRL1::ldocp_en>(8, 8);
    expectField<&SENSOR_CTRL1::ldordposgrst_en>(9, 9);
    expectField<&SENSOR_CTRL1::ldordpostx1_en>(10, 10);
    expectField<&SENSOR_CTRL1::ldordpossel_en>(11, 11);
    expectField<&SENSOR_CTRL1::ldordpostx2_en>(12, 12);
    expectField<&SENSOR_CTRL1::ldordneggrst_en>(13, 13);
    expectField<&SENSOR_CTRL1::ldordnegsel_en>(14, 14);
    expectField<&SENSOR_CTRL1::ldordnegtx_en>(15, 15);
    expectField<&SENSOR_CTRL1::levelShifterDisable0>(24, 24);
    expectField<&SENSOR_CTRL1::levelShifterDisable1>(25, 25);
    expectField<&SENSOR_CTRL1::bandgap_en>(26, 26);
    expectField<&SENSOR_CTRL1::tempcomp_en>(27, 27);
    expectField<&SENSOR_CTRL1::ptat_en>(28, 28);
    expectField<&SENSOR_CTRL1::ldoana_en>(30, 30);
    expectField<&SENSOR_CTRL2::ramp_en_bias>(0, 0);
    expectField<&SENSOR_CTRL2::ramp_en_buf_opamp>(1, 1);
    expectField<&SENSOR_CTRL2::ramp_buf_pd_vrefi>(2, 2);
    expectField<&SENSOR_CTRL2::ramp_buf_pd_vrefo>(3, 3);
    expectField<&SENSOR_CTRL2::ramp_en_tia_opamp>(4, 4);
    expectField<&SENSOR_CTRL2::ramp_en_irefcal>(5, 5);
    expectField<&SENSOR_CTRL2::bias_active_pp>(6, 6);
    expectField<&SENSOR_CTRL2::serializerRun>(7, 7);
    // The number pair that ends a trim name matches the field's width, not its place in the
    // register: 5_0 means six bits, here at 13 to 8, and 1_0 means two.
    expectField<&SENSOR_CTRL2::ldovref_trim_5_0>(13, 8);
    expectField<&SENSOR_CTRL2::ldordnegvref_trim_5_0>(21, 16);
    expectField<&SENSOR_CTRL2::ldocp_trimbias_3_0>(27, 24);
    expectField<&SENSOR_CTRL2::ldocp_trimilim_1_0>(29, 28);
    expectField<&SENSOR_CTRL2::ldocp_trimcap_1_0>(31, 30);
    expectField<&SENSOR_CTRL7::biascompp_5_0>(5, 0);
    expectField<&SENSOR_CTRL7::pgaga2_p>(6, 6);
    expectField<&SENSOR_CTRL7::pgaga4_p>(7, 7);
    expectField<&SENSOR_CTRL7::biaspgap_5_0>(13, 8);
    expectField<&SENSOR_CTRL7::biassfp_5_0>(21, 16);
    expectField<&SENSOR_CTRL7::vrefdac_5_0>(29, 24);
    expectField<&SENSOR_CTRL8::ramp_trim_refc_value_3_0>(7, 4);
    expectField<&SENSOR_CTRL12::ldoana_trimbias_3_0>(7, 4);
    expectField<&SENSOR_CTRL12::ldoana_trimvldo_2_0>(10, 8);
    expectField<&SENSOR_CTRL12::ldoana_trimilim_1_0>(13, 12);
    expectField<&SENSOR_CTRL12::ldoana_trimcap_1_0>(15, 14);
    expectField<&SENSOR_CTRL12::ptat_trim_iptat_4_0>(20, 16);
    expectField<&SENSOR_CTRL12::ptat_trim_vptat_7_0>(31, 24);
    expectField<&MIPI_PHY_ANA_REG04::control0>(0, 0);
    expectField<&MIPI_PHY_ANA_REG04::control1>(1, 1);
    expectField<&MIPI_PHY_ANA_REG04::control2>(2, 2);
    expectField<&MIPI_PHY_DIG_REG00::control0>(0, 0);
    expectField<&MIPI_PHY_DIG_REG00::control7>(7, 7);
    expectField<&MIPI_CSI_TX_REG000::control0>(0, 0);
}

TEST(RegisterImagesTest, DefaultImagesAndIndexes) {
    struct Case {
        uint32_t value;
        uint16_t index;
        uint32_t defaultImage;
        uint16_t defaultIndex;
    };
    // Actual values come first in each pair, expected ones second. With the field positions tested
    // above, 0x3B004F00 has 0x4F = 79 in bits 14 to 8 and 0x3B = 59 in bits 29 to 24, and 0x1000
    // is dataMuxSelect1 = 1.
    const Case cases[] = {
        {METHOD().value, METHOD::index, 0x80000000, 2},
        {ROI_P().value, ROI_P::index, 0x3B004F00, 3},
        {ROI_I().value, ROI_I::index, 0x3B004F00, 4},
        {I_FRAME().value, I_FRAME::index, 0, 5},
        {MIPI().value, MIPI::index, 0, 8},
        {SRST().value, SRST::index, 0, 9},
        {GLOBAL_STATUS0().value, GLOBAL_STATUS0::index, 0, 31},
        {READOUT_STATUS0().value, READOUT_STATUS0::index, 0, 51},
        {I2C_CTRL().value, I2C_CTRL::index, 0, 179},
        {WAVELET_CTRL0().value, WAVELET_CTRL0::index, 0x00010200, 180},
        {WAVELET_CTRL1().value, WAVELET_CTRL1::index, 0x0201030A, 181},
        {MWAVELET_CTRL0().value, MWAVELET_CTRL0::index, 0x00000200, 182},
        {MWAVELET_CTRL1().value, MWAVELET_CTRL1::index, 0x01010300, 183},
        {SPI_MST_CTRL().value, SPI_MST_CTRL::index, 0, 195},
        {DATA_MUX_CTRL().value, DATA_MUX_CTRL::index, 0x1000, 197},
        {PBCU_CLK_CTRL().value, PBCU_CLK_CTRL::index, 0, 198},
        {SENSOR_CTRL1().value, SENSOR_CTRL1::index, 0, 207},
        {SENSOR_CTRL2().value, SENSOR_CTRL2::index, 0, 208},
        {SENSOR_CTRL7().value, SENSOR_CTRL7::index, 0, 213},
        {SENSOR_CTRL8().value, SENSOR_CTRL8::index, 0, 214},
        {SENSOR_CTRL12().value, SENSOR_CTRL12::index, 0, 218},
        {MIPI_PHY_ANA_REG04().value, MIPI_PHY_ANA_REG04::index, 0xE3, 0x201},
        {MIPI_PHY_DIG_REG00().value, MIPI_PHY_DIG_REG00::index, 0x9F, 0x220},
        {MIPI_CSI_TX_REG000().value, MIPI_CSI_TX_REG000::index, 0x1, 0x600},
    };
    for (const auto &c : cases) {
        // The expected index names the failing row, as the loop would otherwise report only two
        // numbers.
        EXPECT_EQ(c.value, c.defaultImage) << "register " << c.defaultIndex;
        EXPECT_EQ(c.index, c.defaultIndex);
    }
    // The views add nothing to the register word.
    static_assert(sizeof(SENSOR_CTRL1) == sizeof(uint32_t) && sizeof(SENSOR_CTRL2) == sizeof(uint32_t));
}

TEST(RegisterImagesTest, MipiPhyImagesFromTheirDefaults) {
    struct Case {
        uint32_t bit0, bit1, bit2, expected;
    };
    // The default 0xE3 has bits 0 and 1 set and bit 2 clear. The upper part 0xE0 must survive each
    // case: adding bit 2 gives 0xE7, bit 2 alone 0xE4, and none of the three 0xE0.
    for (const auto &c : {Case{1, 1, 1, 0xE7}, Case{0, 0, 1, 0xE4}, Case{0, 0, 0, 0xE0}}) {
        // Built anew in each pass, so every case starts from the default and not from the previous
        // result.
        MIPI_PHY_ANA_REG04 image;
        image.control0 = c.bit0;
        image.control1 = c.bit1;
        image.control2 = c.bit2;
        EXPECT_EQ(image.value, c.expected);
    }
    MIPI_PHY_ANA_REG04 refused;
    // The field holds one bit, so 2 is refused instead of being cut to 0 or spilling into
    // control2.
    EXPECT_THROW(refused.control1 = 2, std::out_of_range);
    EXPECT_EQ(refused.value, 0xE3u);

    MIPI_PHY_DIG_REG00 digital;
    // The default 0x9F already has bits 0 and 7 set. Clearing bit 0 gives 0x9E, and writing 1 to
    // control7 changes nothing.
    digital.control0 = 0;
    digital.control7 = 1;
    EXPECT_EQ(digital.value, 0x9Eu);
    digital.control0 = 1;
    EXPECT_EQ(digital.value, 0x9Fu);
}

TEST(RegisterImagesTest, RangeLimitsOfTrimsTablesAndControlWords) {
    SENSOR_CTRL2 trims(0xFFFF);
    // The field covers bits 13 to 8: clearing it in 0xFFFF leaves 0xC0FF, and 32 << 8 = 0x2000
    // brings that to 0xE0FF.
    trims.ldovref_trim_5_0 = uint8_t{32};
    EXPECT_EQ(trims.value, 0xE0FFu);
    // 64 fits the uint8_t argument but not the six-bit field, so the limit comes from the field's
    // width and not from the argument's type.
    EXPECT_THROW(trims.ldovref_trim_5_0 = uint8_t{64}, std::out_of_range);
    EXPECT_EQ(trims.value, 0xE0FFu);

    SENSOR_CTRL12 vptat;
    // The counter is wider than the field on purpose: a uint8_t could not exceed 255 and the loop
    // would not end. An eight-bit field accepts each of these values, so a throw here fails the
    // test.
    for (unsigned v = 0; v <= 255; ++v) {
        vptat.ptat_trim_vptat_7_0 = static_cast<uint8_t>(v);
    }
    EXPECT_EQ(vptat.value, 0xFF000000u);

    SPI_MST_CTRL control;
    // The parameter has four bits, so 15 is its largest value.
    EXPECT_THROW(control.parameter = 16, std::out_of_range);
    EXPECT_EQ(control.value, 0u);

    GLOBAL_STATUS0 global;
    // The largest 27-bit count, moved up by the five flag bits, fills the word down to bit 5 and
    // leaves the flags at 0.
    global.duration = (1u << 27) - 1;
    EXPECT_EQ(global.value, 0xFFFFFFE0u);
    EXPECT_THROW(global.duration = 1u << 27, std::out_of_range);

    READOUT_STATUS0 readout;
    // The limit is 1048575. At 10 ns per cycle that is 10485750 ns, the longest span the sequencer
    // test accepts.
    readout.duration = (1u << 20) - 1;
    EXPECT_EQ(readout.value, 0xFFFFF000u);
    EXPECT_THROW(readout.duration = 1u << 20, std::out_of_range);

    // Copying one field from another image moves its bits only.
    ROI_P region(0);
    const ROI_P source(0x3B004F00);
    // Both sides are views onto a whole register word, so this assignment must go through the
    // field's value. Copying the view itself would bring along the 0x3B in the top byte; only 0x4F
    // at bits 14 to 8 may arrive.
    region.columnEnd = source.columnEnd;
    EXPECT_EQ(region.value, 0x00004F00u);
}

} // namespace
