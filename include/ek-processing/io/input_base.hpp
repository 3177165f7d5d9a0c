#pragma once

// Common root of the inputs through which modules read devices.

namespace ek::io {

class InputBase {
public:
    InputBase() = default;
    InputBase(const InputBase &) = delete;
    InputBase &operator=(const InputBase &) = delete;
    virtual ~InputBase() = default;
};

} // namespace ek::io
