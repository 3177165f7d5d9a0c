#pragma once

// Type identifiers and their numeric ids, and the two placeholder types every type system has:
// "NULL", which a failed lookup answers, and "ANYT", which an input declares to accept any type.

#include "ek-sdk/module.h"

#include <cstdint>
#include <string_view>

namespace ek {

// The first four characters packed big-endian ("EVTS" is 0x45565453); a shorter text fills the
// low bytes only.
constexpr uint32_t typeIdOf(std::string_view identifier) noexcept {
    uint32_t id = 0;
    for (const char character : identifier.substr(0, 4)) {
        // Through unsigned char, so that a byte above 127 cannot sign-extend over the others.
        id = (id << 8) | static_cast<unsigned char>(character);
    }
    return id;
}

inline constexpr ekType NULL_TYPE{
    typeIdOf("NULL"), "NULL", "Placeholder for errors.", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
inline constexpr ekType ANY_TYPE{
    typeIdOf("ANYT"), "ANYT", "Placeholder for any valid type.", 0, nullptr, nullptr, nullptr, nullptr,
    nullptr,          nullptr};

} // namespace ek
