#pragma once
// The sensor's two hardware sequencers: the global one counts main-clock cycles, the readout one PBCU-clock cycles.
// The control object records both clocks here as it sets them up.

#include <orlith_control/digital_access.hpp>
#include <orlith_control/frequency.hpp>

#include <optional>

namespace orlith_control {

class Sequencer {
public:
    explicit Sequencer(DigitalAccess *access) : access_(access) {}

    void setMainClock(Frequency clock) { mainClock_ = clock; }
    void setPbcuClock(Frequency clock) { pbcuClock_ = clock; }
    const std::optional<Frequency> &mainClock() const { return mainClock_; }
    const std::optional<Frequency> &pbcuClock() const { return pbcuClock_; }

private:
    DigitalAccess *access_;
    std::optional<Frequency> mainClock_;
    std::optional<Frequency> pbcuClock_;
};

} // namespace orlith_control
