#pragma once

// The text form of a camera enumeration: its value indexes a table of names, and a value outside the table prints
// as empty text (devices report values this code may not know).

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ek::io::camera {

template <typename Enum, size_t N>
constexpr std::string_view enumerationText(const Enum value, const std::array<std::string_view, N> &names) noexcept {
    const auto index = std::to_underlying(value);
    if constexpr (std::is_signed_v<decltype(index)>) {
        if (index < 0) {
            return {};
        }
    }
    return static_cast<size_t>(index) < N ? names[static_cast<size_t>(index)] : std::string_view{};
}

} // namespace ek::io::camera
