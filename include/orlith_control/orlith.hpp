#pragma once
// The control object of one Orlith sensor: owns the register access and everything built on it (SPI master, analog
// access, sequencer, level shifters, the 21 power circuits), offers the one-purpose register operations (clock
// enables, soft resets, initialisation flags, SRAM power, PBCU clock) and keeps the clock frequencies the sequencer
// timing is computed from. It takes no lock and starts no thread: its owner serialises calls.

#include <orlith_control/digital_access.hpp>
#include <orlith_control/frequency.hpp>
#include <orlith_control/i2c_interface.hpp>
#include <orlith_control/orlith_access_logger.hpp>
#include <orlith_control/orlith_configuration.hpp>
#include <orlith_control/orlith_i2c_access.hpp>
#include <orlith_control/power_circuits.hpp>
#include <orlith_control/register_images.hpp>
#include <orlith_control/sequencer.hpp>
#include <orlith_control/spi_master.hpp>

#include <array>
#include <bitset>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orlith_control {

class Orlith {
public:
    static constexpr uint32_t spiParameter = 2;
    static constexpr std::chrono::milliseconds spiTimeout{1000};
    static constexpr int32_t fixedPbcuSourceHertz = 500000000;
    // Main-clock cycles per frame.
    static constexpr uint16_t frameCycleRegister = 11;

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

    // Validates, then writes the whole configuration register by register; a failure after the first write leaves
    // what was written in place.
    void applyConfiguration(const OrlithConfiguration &configuration);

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

namespace detail {

// Register ROI_P or ROI_I, built from scratch.
template <typename Image>
void programRoiRegisters(Orlith &orlith, const Roi &roi) {
    Image image(0);
    image.columnStart = static_cast<uint32_t>(roi.columnStart);
    image.columnEnd = static_cast<uint32_t>(roi.columnEnd);
    image.rowStart = static_cast<uint32_t>(roi.rowStart);
    image.rowEnd = static_cast<uint32_t>(roi.rowEnd);
    writeImage(*orlith.access, image);
}

// 32 slots of (lower bound, threshold), four to a register: slot 4j + i in byte i of register 12 + j (lower bound)
// and of register 20 + j (threshold). Slots beyond the map repeat the last interval's upper bound and threshold.
// A slot value is cut to its byte, so an unchecked map can never reach a neighbouring slot.
inline void programEventThreshold(Orlith &orlith, const std::vector<EventThresholdInterval> &intervals) {
    constexpr uint16_t firstBoundRegister = 12;
    constexpr uint16_t firstThresholdRegister = 20;
    if (intervals.empty()) {
        throw std::invalid_argument("Event threshold interval map is empty");
    }
    std::array<uint32_t, 8> bounds{};
    std::array<uint32_t, 8> thresholds{};
    const EventThresholdInterval &last = intervals.back();
    for (std::size_t slot = 0; slot < 32; ++slot) {
        const bool fromMap = slot < intervals.size();
        const int32_t bound = fromMap ? intervals[slot].lowerBound : last.upperBound;
        const int32_t threshold = fromMap ? intervals[slot].threshold : last.threshold;
        const auto shift = 8 * (slot % 4);
        bounds[slot / 4] |= (static_cast<uint32_t>(bound) & 0xFF) << shift;
        thresholds[slot / 4] |= (static_cast<uint32_t>(threshold) & 0xFF) << shift;
    }
    for (uint16_t j = 0; j < 8; ++j) {
        orlith.access->writeRegister(firstBoundRegister + j, std::span<const uint32_t>(&bounds[j], 1));
        orlith.access->writeRegister(firstThresholdRegister + j, std::span<const uint32_t>(&thresholds[j], 1));
    }
}

// The two wavelet registers of one frame type, in the sensor's own coefficient order.
template <typename Control0, typename Control1>
void programThresholdCoeffRegisters(Orlith &orlith, const ThresholdCoefficients &coefficients) {
    const auto coefficient = [&](std::size_t index) { return static_cast<uint32_t>(coefficients.coefficients[index]); };
    Control0 control0(0);
    control0.byte2 = coefficient(0);
    control0.byte1 = coefficient(3);
    control0.byte0 = coefficient(5);
    Control1 control1(0);
    control1.byte3 = coefficient(2);
    control1.byte2 = coefficient(1);
    control1.byte1 = coefficient(4);
    control1.byte0 = coefficient(6);
    writeImage(*orlith.access, control0);
    writeImage(*orlith.access, control1);
}

// The global sequencer waveform around an exposure: time 0 is the end of signal 0's interval.
inline GlobalSequencerConfig globalTiming(const OrlithConfiguration &configuration) {
    using std::chrono::nanoseconds;
    const nanoseconds exposure = configuration.exposure;
    return GlobalSequencerConfig{
        .signals = {{
            {nanoseconds(0), -(exposure + nanoseconds(200)), false},
            {nanoseconds(-200), nanoseconds(-2000), true},
            {nanoseconds(-2400), nanoseconds(-2000), true},
            {nanoseconds(0), -nanoseconds(configuration.sysclken), true},
            {nanoseconds(0), -nanoseconds(configuration.ulpsexit), true},
        }},
        .leadTime = nanoseconds(200),
        .tailTime = nanoseconds(2000),
    };
}

} // namespace detail

inline void Orlith::applyConfiguration(const OrlithConfiguration &configuration) {
    const auto &c = configuration;
    std::ostringstream reason;
    if (!isValid(c, reason)) {
        throw std::invalid_argument(reason.str());
    }
    if (!mainClock_) {
        throw std::runtime_error("Main clock frequency must be set before applying configuration");
    }

    METHOD method(0);
    method.pMode = static_cast<uint32_t>(c.pFrameMode);
    method.methodSelect = static_cast<uint32_t>(c.methodSelect);
    method.methodParameter = static_cast<uint32_t>(c.methodParameter);
    writeImage(*access, method);

    detail::programRoiRegisters<ROI_P>(*this, c.pFrameRoi);
    detail::programRoiRegisters<ROI_I>(*this, c.iFrameRoi);

    I_FRAME iFrame(0);
    iFrame.pToIRatio = static_cast<uint32_t>(c.pToIRatio);
    iFrame.iMode = static_cast<uint32_t>(c.iFrameMode);
    writeImage(*access, iFrame);

    DATA_MUX_CTRL dataMux(0);
    dataMux.startRow = static_cast<uint32_t>(c.startRow);
    dataMux.dataMuxSelect0 = static_cast<uint32_t>(c.dataMuxSelect0);
    dataMux.dataMuxSelect1 = static_cast<uint32_t>(c.dataMuxSelect1);
    dataMux.evenBias = static_cast<uint32_t>(c.evenBias);
    dataMux.oddBias = static_cast<uint32_t>(c.oddBias);
    writeImage(*access, dataMux);

    modifyRegister<MIPI>(*access, [&](MIPI &mipi) {
        mipi.dataType = static_cast<uint32_t>(c.mipiDataType);
        mipi.virtualChannelId = static_cast<uint32_t>(c.mipiVirtualChannel);
        mipi.virtualFrameSize = static_cast<uint32_t>(c.virtualFrameSize);
    });

    detail::programEventThreshold(*this, c.eventThresholds);
    detail::programThresholdCoeffRegisters<WAVELET_CTRL0, WAVELET_CTRL1>(*this, c.iFrameCoefficients);
    detail::programThresholdCoeffRegisters<MWAVELET_CTRL0, MWAVELET_CTRL1>(*this, c.pFrameCoefficients);

    // Main-clock cycles per frame. Validation bounds the frame rate, not the clock: a period that does not fit the
    // register is refused rather than cut.
    const double framePeriod = std::trunc(static_cast<double>(mainClock_->hertz()) / c.fps);
    if (framePeriod > static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        throw std::out_of_range("posix:result_out_of_range:range exceeded");
    }
    const auto frameCycles = static_cast<uint32_t>(framePeriod);
    access->writeRegister(frameCycleRegister, std::span<const uint32_t>(&frameCycles, 1));

    sequencer.setGlobalConfig(detail::globalTiming(c));
}

} // namespace orlith_control
