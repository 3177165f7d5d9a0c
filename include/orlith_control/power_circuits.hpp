/*
 * Turns a call such as ldocp_trimbias_3_0(5) into a change of one bit field in one analog
 * register. Each circuit class hands the shared base a member pointer, from whose type the base
 * works out the register; the analog access then runs a small function that alters just that
 * field. Circuits share registers, so a change must start from the word the sensor holds, not from
 * a default. The level shifters work apart from the base, changing three bits in two adjacent
 * registers together. No order between calls is enforced here, so power-up sequencing rests with
 * the caller.
 */
#pragma once
// The on-chip power circuits of the Orlith sensor (bias and reference generators, LDO regulators, charge pumps, the
// ramp generator, the ADC array) and the level shifters. Each circuit writes its own enable flags and trim fields of
// the analog registers, one read-modify-write through the analog access per call; the sensor holds all state.

#include <orlith_control/register_images.hpp>
#include <orlith_control/spi_master.hpp>

#include <array>
#include <cstdint>
#include <span>

namespace orlith_control {

// The circuits derive from this with the private inheritance that `class` gives by default, so
// outside code sees only a circuit's own setters and cannot convert the circuit to this base.
class PowerCircuitBase {
public:
    // Inherited by the circuits through their using-declarations. The pointer is stored unchecked,
    // so it has to be valid before the first setter call.
    explicit PowerCircuitBase(AnalogAccess *analogAccess) : analogAccess(analogAccess) {}
    virtual ~PowerCircuitBase() = default;

protected:
    // Field: a pointer to a view of one of the analog register images.
    template <auto Field>
    void setFlagParameter(bool value) {
        // The bool widens to 1 or 0 and is stored without inversion, so a setter's argument is the
        // literal level of its bit.
        setField<Field>(value);
    }

    template <auto Field>
    void setTrimParameter(uint8_t value) {
        // Nothing is masked or clamped on the way down: a 6-bit trim takes 0 to 63, although the
        // uint8_t parameter would admit 255. Limits are left to the field's view.
        setField<Field>(value);
    }

    // Not owned: the destructor leaves it alone, so the access object must outlive the circuits
    // that use it.
    AnalogAccess *analogAccess;

private:
    // The register is found from the class part of the member pointer's type. A field must
    // therefore be declared in the register type itself; a member inherited from RegisterImage
    // would name that base, which has no index.
    template <auto Field>
    void setField(uint32_t value) {
        using Image = typename detail::MemberOwner<decltype(Field)>::type;
        // Only the selected field is assigned, so neighbouring bits keep the levels just read. Two
        // overlapping calls on the same register could still lose one change, as each writes back
        // the whole word.
        analogAccess->modifyRegister<Image>([value](Image &image) { image.*Field = value; });
    }
};

class Bandgap : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void bandgap_en(bool value) { setFlagParameter<&SENSOR_CTRL1::bandgap_en>(value); }
};

class TempComp : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void tempcomp_en(bool value) { setFlagParameter<&SENSOR_CTRL1::tempcomp_en>(value); }
};

// The enable flag and the trims sit in different registers (207 and 218), so enabling and trimming
// are separate transfers.
class Ptat : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void ptat_en(bool value) { setFlagParameter<&SENSOR_CTRL1::ptat_en>(value); }
    void ptat_trim_iptat_4_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL12::ptat_trim_iptat_4_0>(value); }
    // This field is eight bits wide, so the whole uint8_t range fits; the iptat field above it has
    // five bits and takes 0 to 31.
    void ptat_trim_vptat_7_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL12::ptat_trim_vptat_7_0>(value); }
};

class LdoIBias : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void ldoibias_en(bool value) { setFlagParameter<&SENSOR_CTRL1::ldoibias_en>(value); }
};

class LdoVRef : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void ldovref_en(bool value) { setFlagParameter<&SENSOR_CTRL1::ldovref_en>(value); }
    // Shares register 208 with the ramp flags and the serialiser's run bit, which the
    // read-modify-write leaves as they were.
    void ldovref_trim_5_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL2::ldovref_trim_5_0>(value); }
};

class LdoRdNegVRef : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void ldordnegvref_en(bool value) { setFlagParameter<&SENSOR_CTRL1::ldordnegvref_en>(value); }
    void ldordnegvref_trim_5_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL2::ldordnegvref_trim_5_0>(value); }
};

// The three trims fill the top byte of register 208. For example trimbias 5, trimilim 2 and
// trimcap 3 give 0x05000000, 0x20000000 and 0xC0000000, together 0xE5000000, after three separate
// writes.
class LdoCp : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void ldocp_en(bool value) { setFlagParameter<&SENSOR_CTRL1::ldocp_en>(value); }
    void ldocp_trimcap_1_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL2::ldocp_trimcap_1_0>(value); }
    void ldocp_trimbias_3_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL2::ldocp_trimbias_3_0>(value); }
    void ldocp_trimilim_1_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL2::ldocp_trimilim_1_0>(value); }
};

// Its trims lie in the low half of register 218, below the two Ptat trims in the upper half.
// Setting either circuit must keep the other's bits.
class LdoAna : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void ldoana_en(bool value) { setFlagParameter<&SENSOR_CTRL1::ldoana_en>(value); }
    void ldoana_trimcap_1_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL12::ldoana_trimcap_1_0>(value); }
    void ldoana_trimbias_3_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL12::ldoana_trimbias_3_0>(value); }
    void ldoana_trimilim_1_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL12::ldoana_trimilim_1_0>(value); }
    void ldoana_trimvldo_2_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL12::ldoana_trimvldo_2_0>(value); }
};

class ChargePumpPos : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void cp_cppos_en(bool value) { setFlagParameter<&SENSOR_CTRL1::cp_cppos_en>(value); }
};

class ChargePumpNeg : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void cp_cpneg_en(bool value) { setFlagParameter<&SENSOR_CTRL1::cp_cpneg_en>(value); }
};

class ChargePumpLpcPos : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void cp_lpcpos_en(bool value) { setFlagParameter<&SENSOR_CTRL1::cp_lpcpos_en>(value); }
};

class ChargePumpLpcNeg : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void cp_lpcneg_en(bool value) { setFlagParameter<&SENSOR_CTRL1::cp_lpcneg_en>(value); }
};

// This and the other LdoRdPos and LdoRdNeg switches occupy bits 9 to 15 of register 207, one bit
// each. Switching several takes one transfer per call, so they change one after another in the
// order called.
class LdoRdPosGrst : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void ldordposgrst_en(bool value) { setFlagParameter<&SENSOR_CTRL1::ldordposgrst_en>(value); }
};

class LdoRdPosSel : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void ldordpossel_en(bool value) { setFlagParameter<&SENSOR_CTRL1::ldordpossel_en>(value); }
};

class LdoRdPosTx1 : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void ldordpostx1_en(bool value) { setFlagParameter<&SENSOR_CTRL1::ldordpostx1_en>(value); }
};

class LdoRdPosTx2 : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void ldordpostx2_en(bool value) { setFlagParameter<&SENSOR_CTRL1::ldordpostx2_en>(value); }
};

class LdoRdNegGrst : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void ldordneggrst_en(bool value) { setFlagParameter<&SENSOR_CTRL1::ldordneggrst_en>(value); }
};

class LdoRdNegSel : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void ldordnegsel_en(bool value) { setFlagParameter<&SENSOR_CTRL1::ldordnegsel_en>(value); }
};

class LdoRdNegTx : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void ldordnegtx_en(bool value) { setFlagParameter<&SENSOR_CTRL1::ldordnegtx_en>(value); }
};

// Its flags are the low six bits of register 208, while the trim is in register 214.
class Ramp : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void ramp_en_bias(bool value) { setFlagParameter<&SENSOR_CTRL2::ramp_en_bias>(value); }
    void ramp_en_buf_opamp(bool value) { setFlagParameter<&SENSOR_CTRL2::ramp_en_buf_opamp>(value); }
    void ramp_buf_pd_vrefi(bool value) { setFlagParameter<&SENSOR_CTRL2::ramp_buf_pd_vrefi>(value); }
    void ramp_buf_pd_vrefo(bool value) { setFlagParameter<&SENSOR_CTRL2::ramp_buf_pd_vrefo>(value); }
    void ramp_en_tia_opamp(bool value) { setFlagParameter<&SENSOR_CTRL2::ramp_en_tia_opamp>(value); }
    void ramp_en_irefcal(bool value) { setFlagParameter<&SENSOR_CTRL2::ramp_en_irefcal>(value); }
    void ramp_trim_refc_value_3_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL8::ramp_trim_refc_value_3_0>(value); }
};

// Spans two registers: bias_active_pp is in register 208 beside the ramp flags, the remaining
// fields in 213.
class AdcArray : PowerCircuitBase {
public:
    using PowerCircuitBase::PowerCircuitBase;
    void bias_active_pp(bool value) { setFlagParameter<&SENSOR_CTRL2::bias_active_pp>(value); }
    void pgaga2_p(bool value) { setFlagParameter<&SENSOR_CTRL7::pgaga2_p>(value); }
    void pgaga4_p(bool value) { setFlagParameter<&SENSOR_CTRL7::pgaga4_p>(value); }
    void biascompp_5_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL7::biascompp_5_0>(value); }
    void biaspgap_5_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL7::biaspgap_5_0>(value); }
    void biassfp_5_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL7::biassfp_5_0>(value); }
    void vrefdac_5_0(uint8_t value) { setTrimParameter<&SENSOR_CTRL7::vrefdac_5_0>(value); }
};

// Three control bits without a field name, all active low: bit 29 of register 206, bits 24 and 25 of register 207.
class LevelShifters {
public:
    explicit LevelShifters(AnalogAccess *analogAccess) : analogAccess(analogAccess) {}

    // Works on both registers at once instead of through three single-field changes. With enable
    // true, bits 29, 24 and 25 become 0; with false they become 1, adding 0x20000000 to register
    // 206 and 0x03000000 to register 207 if they were clear.
    void enable(bool enable) {
        // Both registers in one read and one write, bracketed by one transfer each way.
        const auto words = analogAccess->readRegisters(SENSOR_CTRL0::index, 2);
        // Loading the words read, rather than starting from default images, preserves
        // rowDriverReset in register 206 and the circuit enables in 207.
        SENSOR_CTRL0 control0(words[0]);
        // The second word belongs to register 207 only because the two indices are consecutive;
        // the pairing depends on that.
        SENSOR_CTRL1 control1(words[1]);
        control0.levelShifterDisable = !enable;
        control1.levelShifterDisable0 = !enable;
        control1.levelShifterDisable1 = !enable;
        // The order must match the read: element 0 goes to register 206 and element 1 to 207.
        const std::array<uint32_t, 2> updated{control0.value, control1.value};
        analogAccess->writeRegisters(SENSOR_CTRL0::index, updated);
    }

    AnalogAccess *analogAccess;
};

} // namespace orlith_control
