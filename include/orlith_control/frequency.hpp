#pragma once
// A clock frequency of the Orlith sensor in hertz; always positive.

#include <cstdint>
#include <stdexcept>

namespace orlith_control {

class Frequency {
public:
    explicit Frequency(int32_t hertz) : hertz_(hertz) {
        if (hertz <= 0) {
            throw std::invalid_argument("Frequency must be positive");
        }
    }

    int32_t hertz() const { return hertz_; }

    friend bool operator==(Frequency, Frequency) = default;

private:
    int32_t hertz_;
};

} // namespace orlith_control
