#pragma once

// Reading the texts of a received message the way ek-control prints them.

#include <ek-schemas/config_action_data_generated.h>

#include <optional>
#include <string_view>

namespace ek::control {

// An absent text reads as the empty text.
inline std::string_view textOf(const flatbuffers::String *text) noexcept {
    return (text == nullptr) ? std::string_view() : text->string_view();
}

// "bool", "int", "long", "float", "double" or "string"; nothing for a type outside 0 to 5 (a reply
// can carry any number there).
std::optional<std::string_view> typeName(ConfigType type) noexcept;

} // namespace ek::control
