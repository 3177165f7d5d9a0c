#pragma once

// Reading the texts of a received message the way ek-control prints them.

#include <ek-schemas/config_action_data_generated.h>

#include <optional>
#include <string>
#include <string_view>

namespace ek::control {

// An absent text reads as the empty text.
inline std::string_view textOf(const flatbuffers::String *text) noexcept {
    return (text == nullptr) ? std::string_view() : text->string_view();
}

// A text of the server as ek-control prints it: control characters and malformed UTF-8 escaped as
// "\xNN", so that no server can write terminal sequences or forge lines.
std::string shownText(const flatbuffers::String *text);

// "bool", "int", "long", "float", "double" or "string"; nothing for a type outside 0 to 5 (a reply
// can carry any number there).
std::optional<std::string_view> typeName(ConfigType type) noexcept;

} // namespace ek::control
