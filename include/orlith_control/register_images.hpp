/*
 * Gives each register a type that joins its index, its default word and named bit ranges over one
 * 32-bit value. Assigning to a view changes its bits in that value, and the code that moves the
 * word takes the register from the static index. The sequencer builds table words from fresh
 * images, while the power circuits load the word read, change a field and write it back. The
 * choice of start matters: a fresh image carries defaults in its other bits and would overwrite
 * the sensor's present settings.
 */
#pragma once
// Register images of the Orlith sensor: one type per register that carries configuration fields, holding the whole
// register word and a range-tested view per field. An image is made fresh from the register's default word or loaded
// with the word just read (read-modify-write); its `value` is what goes back to the sensor.

#include <orlith_control/util/BitView>

#include <cstdint>

namespace orlith_control {

// The default word is a template argument, so registers with equal defaults share a base type. The
// index stays in the derived type, which is what tells them apart.
template <uint32_t defaultImage>
struct RegisterImage {
    // The single copy of the register's bits. Bits without a view travel in it too, so a loaded
    // word goes back with them unchanged.
    uint32_t value = defaultImage;

    constexpr RegisterImage() = default;
    // Replaces the default entirely; nothing is merged. Being explicit, it keeps a plain number
    // from turning into an image unnoticed.
    constexpr explicit RegisterImage(uint32_t word) : value(word) {}
};

// A field of the image type Image, bits msb..lsb.
template <typename Image, uint64_t msb, uint64_t lsb = msb>
using Field = BitView<uint32_t, &Image::value, msb, lsb>;

// Clock enables and initialisation-done flags.
struct CLOCK_CTRL : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 1;
    // The attribute lets views without data of their own take no extra space. Views in one image
    // differ in bit range and hence in type, which is what allows them to share an address.
    [[no_unique_address]] Field<CLOCK_CTRL, 0> orlithClockEnable;
    [[no_unique_address]] Field<CLOCK_CTRL, 4> chargePumpClockEnable;
    [[no_unique_address]] Field<CLOCK_CTRL, 8> sensorInitDone;
    [[no_unique_address]] Field<CLOCK_CTRL, 16> mipiEnable;
    // Four bits, 0 to 15, in the same word as the clock enables. Setting it from a fresh image
    // would clear those enables.
    [[no_unique_address]] Field<CLOCK_CTRL, 27, 24> powerUp;
};

// In the default word only the top bit is set, so methodParameter starts at 0x80 (128) and the
// other two fields at 0.
struct METHOD : RegisterImage<0x80000000> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 2;
    [[no_unique_address]] Field<METHOD, 2, 0> pMode;
    [[no_unique_address]] Field<METHOD, 17, 16> methodSelect;
    [[no_unique_address]] Field<METHOD, 31, 24> methodParameter;
};

// Region of interest in macroblock units.
template <uint16_t registerIndex>
struct RoiImage : RegisterImage<0x3B004F00> {
    using RegisterImage::RegisterImage;
    // Taking the index as a parameter makes ROI_P and ROI_I distinct types with one layout, so the
    // type alone selects register 3 or 4.
    static constexpr uint16_t index = registerIndex;
    [[no_unique_address]] Field<RoiImage, 6, 0> columnStart;
    [[no_unique_address]] Field<RoiImage, 14, 8> columnEnd;
    [[no_unique_address]] Field<RoiImage, 21, 16> rowStart;
    [[no_unique_address]] Field<RoiImage, 29, 24> rowEnd;
};
using ROI_P = RoiImage<3>;
using ROI_I = RoiImage<4>;

struct I_FRAME : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 5;
    // Ten bits, so the ratio can reach 1023.
    [[no_unique_address]] Field<I_FRAME, 9, 0> pToIRatio;
    [[no_unique_address]] Field<I_FRAME, 18, 16> iMode;
};

// As an example, dataType 42, virtualChannelId 1 and initDone 1 give 0x2A + 0x100 + 0x1000 =
// 0x112A, with the frame size in the upper half.
struct MIPI : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 8;
    [[no_unique_address]] Field<MIPI, 5, 0> dataType;
    [[no_unique_address]] Field<MIPI, 9, 8> virtualChannelId;
    [[no_unique_address]] Field<MIPI, 12> initDone;
    [[no_unique_address]] Field<MIPI, 31, 16> virtualFrameSize;
};

struct SRST : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 9;
    [[no_unique_address]] Field<SRST, 8> sensorSoftReset;
    // Ten bits for PBCUs 0 to 9, assigned as a mask and not as a number: 9 selects PBCUs 0 and 3,
    // which puts 0x00900000 in the word.
    [[no_unique_address]] Field<SRST, 16> mipiSoftReset;
    // PBCU k at bit 20 + k.
    [[no_unique_address]] Field<SRST, 29, 20> pbcuSoftReset;
};

// SRAM power-down: 1 keeps a bank powered down.
struct SRAM_PD : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 29;
    // A fresh image has both bits 0, so setting only one of them also releases the other bank from
    // power-down.
    [[no_unique_address]] Field<SRAM_PD, 0> firstPowerDown;
    [[no_unique_address]] Field<SRAM_PD, 16> secondPowerDown;
};

// Describes one table word; `index` is the first of 20 registers, 31 to 50. The readout table
// begins at 51, so a longer table would run into it, which the sequencer prevents by testing
// tableSize before writing.
struct GLOBAL_STATUS0 : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 31;
    static constexpr uint16_t tableSize = 20;
    // 27 bits of clock cycles, at most 134217727. A word with duration 3 and flags 5 is 3 * 32 + 5
    // = 101.
    [[no_unique_address]] Field<GLOBAL_STATUS0, 31, 5> duration;
    [[no_unique_address]] Field<GLOBAL_STATUS0, 4, 0> flags;
};

// One word of the table in registers 51 to 178, directly below I2C_CTRL at 179. It has fewer
// duration bits than the global table because it carries more flags.
struct READOUT_STATUS0 : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 51;
    static constexpr uint16_t tableSize = 128;
    // 20 bits, so a single word holds its levels for at most 1048575 cycles.
    [[no_unique_address]] Field<READOUT_STATUS0, 31, 12> duration;
    // Twelve bits for eleven signals, as the sequencer gives signal 2 one bit in the first half of
    // the table and another in the second.
    [[no_unique_address]] Field<READOUT_STATUS0, 11, 0> flags;
};

struct I2C_CTRL : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 179;
    // 1 selects I2C framing, 0 CCI framing.
    [[no_unique_address]] Field<I2C_CTRL, 24> mode;
};

// Wavelet threshold coefficients, one per byte; which coefficient goes to which byte is up to the writer.
template <uint16_t registerIndex, uint32_t defaultImage>
struct WaveletCtrl0 : RegisterImage<defaultImage> {
    using RegisterImage<defaultImage>::RegisterImage;
    // The default comes from the template arguments too: 0x00010200 for WAVELET_CTRL0 means byte0
    // 0, byte1 2 and byte2 1. The top byte has no view here.
    static constexpr uint16_t index = registerIndex;
    [[no_unique_address]] Field<WaveletCtrl0, 7, 0> byte0;
    [[no_unique_address]] Field<WaveletCtrl0, 15, 8> byte1;
    [[no_unique_address]] Field<WaveletCtrl0, 23, 16> byte2;
};

// Same scheme with all four bytes in use: 0x0201030A gives byte0 10, byte1 3, byte2 1 and byte3 2.
// The base depends on a template parameter, so its constructors must be named with the full base
// type.
template <uint16_t registerIndex, uint32_t defaultImage>
struct WaveletCtrl1 : RegisterImage<defaultImage> {
    using RegisterImage<defaultImage>::RegisterImage;
    static constexpr uint16_t index = registerIndex;
    [[no_unique_address]] Field<WaveletCtrl1, 7, 0> byte0;
    [[no_unique_address]] Field<WaveletCtrl1, 15, 8> byte1;
    [[no_unique_address]] Field<WaveletCtrl1, 23, 16> byte2;
    [[no_unique_address]] Field<WaveletCtrl1, 31, 24> byte3;
};

using WAVELET_CTRL0 = WaveletCtrl0<180, 0x00010200>;
using WAVELET_CTRL1 = WaveletCtrl1<181, 0x0201030A>;
using MWAVELET_CTRL0 = WaveletCtrl0<182, 0x00000200>;
using MWAVELET_CTRL1 = WaveletCtrl1<183, 0x01010300>;

// Control word for transfers to the analog registers, which have their own images below. All
// fields share the word with the start bit.
struct SPI_MST_CTRL : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 195;
    [[no_unique_address]] Field<SPI_MST_CTRL, 0> start;
    // Index of the last analog register concerned, minus 205.
    [[no_unique_address]] Field<SPI_MST_CTRL, 11, 8> registerField;
    // For a transfer of registers 206 and 207 the field above is 207 - 205 = 2. Its four bits
    // reach up to register 220, enough for SENSOR_CTRL12 at 218.
    [[no_unique_address]] Field<SPI_MST_CTRL, 16> direction;
    [[no_unique_address]] Field<SPI_MST_CTRL, 27, 24> parameter;
};

// The default sets bit 12 alone, so dataMuxSelect1 starts at 1 and the other fields at 0.
struct DATA_MUX_CTRL : RegisterImage<0x1000> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 197;
    [[no_unique_address]] Field<DATA_MUX_CTRL, 2, 0> startRow;
    [[no_unique_address]] Field<DATA_MUX_CTRL, 9, 8> dataMuxSelect0;
    [[no_unique_address]] Field<DATA_MUX_CTRL, 13, 12> dataMuxSelect1;
    [[no_unique_address]] Field<DATA_MUX_CTRL, 21, 16> evenBias;
    [[no_unique_address]] Field<DATA_MUX_CTRL, 29, 24> oddBias;
};

struct PBCU_CLK_CTRL : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 198;
    // Bit 0 selects the external clock, bits 4, 8 and 12 the 500 MHz source.
    [[no_unique_address]] Field<PBCU_CLK_CTRL, 0> externalSource;
    [[no_unique_address]] Field<PBCU_CLK_CTRL, 4> fixedSource0;
    [[no_unique_address]] Field<PBCU_CLK_CTRL, 8> fixedSource1;
    [[no_unique_address]] Field<PBCU_CLK_CTRL, 12> fixedSource2;
    // Three bits, values 0 to 7. The source bits are independent of it and of each other; the
    // image does not check that a combination makes sense.
    [[no_unique_address]] Field<PBCU_CLK_CTRL, 18, 16> divider;
};

// Analog register 206: level shifters and the row-driver reset.
struct SENSOR_CTRL0 : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 206;
    [[no_unique_address]] Field<SENSOR_CTRL0, 29> levelShifterDisable;
    // Shares the word with the level shifter bit, so LevelShifters loads the current word before
    // changing its own bit.
    [[no_unique_address]] Field<SENSOR_CTRL0, 30> rowDriverReset;
};

// Shared by most of the power circuits. The level shifter bits are active low while the other
// fields are enables, so writing a fresh image of 0 would switch the circuits off and the level
// shifters on.
struct SENSOR_CTRL1 : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 207;
    [[no_unique_address]] Field<SENSOR_CTRL1, 0> ldoibias_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 1> ldovref_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 2> ldordnegvref_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 3> cp_cppos_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 4> cp_cpneg_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 5> cp_lpcpos_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 6> cp_lpcneg_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 8> ldocp_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 9> ldordposgrst_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 10> ldordpostx1_en;
    // The sel bit lies between tx1 and tx2 here, unlike in the negative group at bits 13 to 15, so
    // bit positions cannot be derived from a common pattern.
    [[no_unique_address]] Field<SENSOR_CTRL1, 11> ldordpossel_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 12> ldordpostx2_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 13> ldordneggrst_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 14> ldordnegsel_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 15> ldordnegtx_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 24> levelShifterDisable0;
    [[no_unique_address]] Field<SENSOR_CTRL1, 25> levelShifterDisable1;
    [[no_unique_address]] Field<SENSOR_CTRL1, 26> bandgap_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 27> tempcomp_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 28> ptat_en;
    [[no_unique_address]] Field<SENSOR_CTRL1, 30> ldoana_en;
};

// Mixes ramp flags, an ADC flag, the serialiser's run bit and trims of three LDO circuits. Each
// writer must keep the others' bits; a fresh image would put the serialiser into reset.
struct SENSOR_CTRL2 : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 208;
    [[no_unique_address]] Field<SENSOR_CTRL2, 0> ramp_en_bias;
    [[no_unique_address]] Field<SENSOR_CTRL2, 1> ramp_en_buf_opamp;
    [[no_unique_address]] Field<SENSOR_CTRL2, 2> ramp_buf_pd_vrefi;
    [[no_unique_address]] Field<SENSOR_CTRL2, 3> ramp_buf_pd_vrefo;
    [[no_unique_address]] Field<SENSOR_CTRL2, 4> ramp_en_tia_opamp;
    [[no_unique_address]] Field<SENSOR_CTRL2, 5> ramp_en_irefcal;
    [[no_unique_address]] Field<SENSOR_CTRL2, 6> bias_active_pp;
    // 0 holds the serialiser in reset.
    [[no_unique_address]] Field<SENSOR_CTRL2, 7> serializerRun;
    [[no_unique_address]] Field<SENSOR_CTRL2, 13, 8> ldovref_trim_5_0;
    [[no_unique_address]] Field<SENSOR_CTRL2, 21, 16> ldordnegvref_trim_5_0;
    [[no_unique_address]] Field<SENSOR_CTRL2, 27, 24> ldocp_trimbias_3_0;
    [[no_unique_address]] Field<SENSOR_CTRL2, 29, 28> ldocp_trimilim_1_0;
    [[no_unique_address]] Field<SENSOR_CTRL2, 31, 30> ldocp_trimcap_1_0;
};

// Each byte holds a 6-bit bias or reference value, and the two flags use the spare top bits of
// byte 0. With biascompp 32 and pgaga2_p set, that byte is 0x20 + 0x40 = 0x60.
struct SENSOR_CTRL7 : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 213;
    [[no_unique_address]] Field<SENSOR_CTRL7, 5, 0> biascompp_5_0;
    [[no_unique_address]] Field<SENSOR_CTRL7, 6> pgaga2_p;
    [[no_unique_address]] Field<SENSOR_CTRL7, 7> pgaga4_p;
    [[no_unique_address]] Field<SENSOR_CTRL7, 13, 8> biaspgap_5_0;
    [[no_unique_address]] Field<SENSOR_CTRL7, 21, 16> biassfp_5_0;
    [[no_unique_address]] Field<SENSOR_CTRL7, 29, 24> vrefdac_5_0;
};

struct SENSOR_CTRL8 : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 214;
    // Sits in the upper half of the low byte, so a trim of 9 appears in the word as 0x90.
    [[no_unique_address]] Field<SENSOR_CTRL8, 7, 4> ramp_trim_refc_value_3_0;
};

// Divided between two circuits: bits 4 to 15 belong to LdoAna, bits 16 to 31 hold the Ptat trims.
// Bits 0 to 3, 11 and 21 to 23 have no view and keep whatever was loaded.
struct SENSOR_CTRL12 : RegisterImage<0> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 218;
    [[no_unique_address]] Field<SENSOR_CTRL12, 7, 4> ldoana_trimbias_3_0;
    [[no_unique_address]] Field<SENSOR_CTRL12, 10, 8> ldoana_trimvldo_2_0;
    [[no_unique_address]] Field<SENSOR_CTRL12, 13, 12> ldoana_trimilim_1_0;
    [[no_unique_address]] Field<SENSOR_CTRL12, 15, 14> ldoana_trimcap_1_0;
    [[no_unique_address]] Field<SENSOR_CTRL12, 20, 16> ptat_trim_iptat_4_0;
    [[no_unique_address]] Field<SENSOR_CTRL12, 31, 24> ptat_trim_vptat_7_0;
};

// The default 0xE3 sets control0 and control1, clears control2 and also sets bits 5 to 7, which
// have no view. Starting from 0 instead would lose those three bits.
struct MIPI_PHY_ANA_REG04 : RegisterImage<0xE3> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 0x201;
    [[no_unique_address]] Field<MIPI_PHY_ANA_REG04, 0> control0;
    [[no_unique_address]] Field<MIPI_PHY_ANA_REG04, 1> control1;
    [[no_unique_address]] Field<MIPI_PHY_ANA_REG04, 2> control2;
};

// In 0x9F both viewed bits are 1, and so are bits 1 to 4, which only the default or a loaded word
// can supply.
struct MIPI_PHY_DIG_REG00 : RegisterImage<0x9F> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 0x220;
    [[no_unique_address]] Field<MIPI_PHY_DIG_REG00, 0> control0;
    [[no_unique_address]] Field<MIPI_PHY_DIG_REG00, 7> control7;
};

struct MIPI_CSI_TX_REG000 : RegisterImage<0x1> {
    using RegisterImage::RegisterImage;
    static constexpr uint16_t index = 0x600;
    [[no_unique_address]] Field<MIPI_CSI_TX_REG000, 0> control0;
};

} // namespace orlith_control
