#pragma once

// Random thinning of an event stream: every event is kept or dropped by one draw of a Park-Miller minimal standard
// generator (multiplier 48271, modulus 2^31 - 1) seeded with 1, so the same input always gives the same output.

#include "ek-processing/data/event.hpp"
#include "ek-processing/filters/kept_events.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace ek {

class DecimationFilter {
public:
    static constexpr uint64_t MULTIPLIER = 48271;
    static constexpr uint64_t MODULUS = 2147483647;
    // Not 2^31 / 100: at 100 % the draws from 100 times this value up still drop their event.
    static constexpr int32_t THRESHOLD_STEP = 21474836;

    // The next draw, from 1 to 2^31 - 2.
    uint32_t draw() noexcept {
        // Modulo 2^31 - 1 without a division: 2^31 is 1 modulo the modulus, so the high bits fold onto the low ones.
        const uint64_t product = static_cast<uint64_t>(state_) * MULTIPLIER;
        uint64_t folded = (product & MODULUS) + (product >> 31U);
        folded = folded >= MODULUS ? folded - MODULUS : folded;
        state_ = static_cast<uint32_t>(folded);
        return state_;
    }

    // Appends to `kept` the events whose draw lies below percentage x THRESHOLD_STEP; one draw per event.
    void filter(std::span<const Event> events, int32_t percentage, std::vector<Event> &kept) {
        // The option's range keeps the percentage within 0 to 100; the clamp keeps the product in range regardless.
        const int32_t threshold = std::clamp(percentage, 0, 100) * THRESHOLD_STEP;
        KeptEvents output(kept, events.size());
        for (const Event &event : events) {
            output.offer(event, static_cast<int32_t>(draw()) < threshold);
        }
    }

private:
    uint32_t state_{1};
};

} // namespace ek
