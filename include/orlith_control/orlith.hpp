#pragma once
// The control object of one Orlith sensor: owns the register access and everything built on it (SPI master, analog
// access, sequencer, level shifters, the 21 power circuits), offers the one-purpose register operations (clock
// enables, soft resets, initialisation flags, SRAM power, PBCU clock) and keeps the clock frequencies the sequencer
// timing is computed from. It takes no lock and starts no thread: its owner serialises calls.

#include <orlith_control/digital_access.hpp>
#include <orlith_control/frequency.hpp>
#include <orlith_control/i2c_interface.hpp>
#include <orlith_control/orlith_access_logger.hpp>
#include <orlith_control/orlith_i2c_access.hpp>
#include <orlith_control/power_circuits.hpp>
#include <orlith_control/register_images.hpp>
#include <orlith_control/sequencer.hpp>
#include <orlith_control/spi_master.hpp>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orlith_control {

class Orlith {
public:
    static constexpr uint32_t spiParameter = 2;
    static constexpr std::chrono::milliseconds spiTimeout{1000};
    static constexpr int32_t fixedPbcuSourceHertz = 500000000;

    // Sends nothing: the sensor is first touched by the caller's operations. An empty logger gets one whose hooks do
    // nothing.
    static std::unique_ptr<Orlith> make(std::shared_ptr<I2cInterface> transport, uint8_t deviceAddress,
                                        std::shared_ptr<OrlithAccessLogger> logger) {
        return std::unique_ptr<Orlith>(
            new Orlith(std::make_unique<OrlithI2cAccess>(std::move(transport), deviceAddress, std::move(logger))));
    }

    Orlith(const Orlith &) = delete;
    Orlith &operator=(const Orlith &) = delete;

    uint32_t readRegister(uint16_t index) { return access->readRegister(index, 1).front(); }

    void orlithClockEnable(bool enable) {
        modifyRegister<CLOCK_CTRL>(*access, [&](CLOCK_CTRL &image) { image.orlithClockEnable = enable; });
    }
    void chargePumpClockEnable(bool enable) {
        modifyRegister<CLOCK_CTRL>(*access, [&](CLOCK_CTRL &image) { image.chargePumpClockEnable = enable; });
    }
    void sensorInitDone(bool done) {
        modifyRegister<CLOCK_CTRL>(*access, [&](CLOCK_CTRL &image) { image.sensorInitDone = done; });
    }
    void mipiEnable(bool enable) {
        modifyRegister<CLOCK_CTRL>(*access, [&](CLOCK_CTRL &image) { image.mipiEnable = enable; });
    }
    void mipiInitDone(bool done) {
        modifyRegister<MIPI>(*access, [&](MIPI &image) { image.initDone = done; });
    }

    void holdSensorSoftReset(bool hold) {
        modifyRegister<SRST>(*access, [&](SRST &image) { image.sensorSoftReset = hold; });
    }
    void holdMipiSoftReset(bool hold) {
        modifyRegister<SRST>(*access, [&](SRST &image) { image.mipiSoftReset = hold; });
    }
    // Holds or releases the selected PBCUs and leaves the others as they are.
    void holdPbcuSoftReset(bool hold, std::bitset<10> pbcus) {
        modifyRegister<SRST>(*access, [&](SRST &image) {
            const std::bitset<10> current(image.pbcuSoftReset);
            image.pbcuSoftReset = static_cast<uint32_t>((hold ? current | pbcus : current & ~pbcus).to_ulong());
        });
    }

    void powerUpSram(bool first, bool second) {
        modifyRegister<SRAM_PD>(*access, [&](SRAM_PD &image) {
            image.firstPowerDown = !first;
            image.secondPowerDown = !second;
        });
    }

    void holdRowDriverReset(bool hold) {
        analogAccess.modifyRegister<SENSOR_CTRL0>([&](SENSOR_CTRL0 &image) { image.rowDriverReset = hold; });
    }
    void holdSerializerReset(bool hold) {
        analogAccess.modifyRegister<SENSOR_CTRL2>([&](SENSOR_CTRL2 &image) { image.serializerRun = !hold; });
    }

    // Clocks the PBCUs from the 500 MHz source or from the external clock, divided by `divider` (1 to 7). The register
    // is written before the resulting frequency is checked.
    void setPbcuClock(bool useFixedSource, int divider) {
        if (divider <= 0) {
            throw std::invalid_argument("pbcuClockDiv");
        }
        modifyRegister<PBCU_CLK_CTRL>(*access, [&](PBCU_CLK_CTRL &image) {
            image.externalSource = !useFixedSource;
            image.fixedSource0 = useFixedSource;
            image.fixedSource1 = useFixedSource;
            image.fixedSource2 = useFixedSource;
            image.divider = static_cast<uint32_t>(divider);
        });
        int32_t source = fixedPbcuSourceHertz;
        if (!useFixedSource) {
            if (!externalClock_) {
                throw std::runtime_error("External clock frequency must be set before using it as PBCU clock source");
            }
            source = externalClock_->hertz();
        }
        sequencer.setPbcuClock(Frequency(source / divider));
    }

    void setExternalClockFrequency(Frequency frequency) { externalClock_ = frequency; }
    void setMainClockFrequency(Frequency frequency) {
        mainClock_ = frequency;
        sequencer.setMainClock(frequency);
    }

    const std::optional<Frequency> &externalClock() const { return externalClock_; }
    const std::optional<Frequency> &mainClock() const { return mainClock_; }

    // Members in construction order; everything after `access` refers to it.
    std::unique_ptr<DigitalAccess> access;
    SpiMaster spiMaster;
    AnalogAccess analogAccess;
    Sequencer sequencer;
    LevelShifters levelShifters;
    LdoIBias ldoIBias;
    LdoVRef ldoVRef;
    LdoRdNegVRef ldoRdNegVRef;
    ChargePumpPos chargePumpPos;
    ChargePumpNeg chargePumpNeg;
    ChargePumpLpcPos chargePumpLpcPos;
    ChargePumpLpcNeg chargePumpLpcNeg;
    LdoCp ldoCp;
    LdoRdPosGrst ldoRdPosGrst;
    LdoRdPosTx1 ldoRdPosTx1;
    LdoRdPosSel ldoRdPosSel;
    LdoRdPosTx2 ldoRdPosTx2;
    LdoRdNegGrst ldoRdNegGrst;
    LdoRdNegSel ldoRdNegSel;
    LdoRdNegTx ldoRdNegTx;
    Bandgap bandgap;
    TempComp tempComp;
    Ptat ptat;
    LdoAna ldoAna;
    Ramp ramp;
    AdcArray adcArray;

private:
    explicit Orlith(std::unique_ptr<DigitalAccess> digitalAccess)
        : access(std::move(digitalAccess)), spiMaster(access.get(), spiParameter, spiTimeout),
          analogAccess(access.get(), &spiMaster), sequencer(access.get()), levelShifters(&analogAccess),
          ldoIBias(&analogAccess), ldoVRef(&analogAccess), ldoRdNegVRef(&analogAccess), chargePumpPos(&analogAccess),
          chargePumpNeg(&analogAccess), chargePumpLpcPos(&analogAccess), chargePumpLpcNeg(&analogAccess),
          ldoCp(&analogAccess), ldoRdPosGrst(&analogAccess), ldoRdPosTx1(&analogAccess), ldoRdPosSel(&analogAccess),
          ldoRdPosTx2(&analogAccess), ldoRdNegGrst(&analogAccess), ldoRdNegSel(&analogAccess),
          ldoRdNegTx(&analogAccess), bandgap(&analogAccess), tempComp(&analogAccess), ptat(&analogAccess),
          ldoAna(&analogAccess), ramp(&analogAccess), adcArray(&analogAccess) {}

    std::optional<Frequency> externalClock_;
    std::optional<Frequency> mainClock_;
};

} // namespace orlith_control
