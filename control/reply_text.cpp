/*
 * Makes the texts and type numbers of a received message fit to print.
 */
#include "reply_text.hpp"

#include <ek-sdk/config_helper.h>
#include <ek-sdk/printable_text.hpp>

namespace ek::control {

std::string shownText(const flatbuffers::String *text) {
    return printable(textOf(text));
}

std::optional<std::string_view> typeName(ConfigType type) noexcept {
    const int number = static_cast<int>(type);
    // Tested before the conversion because a reply can carry any number: 6 or -1 gives nothing and
    // never reaches the converter.
    if (number < static_cast<int>(ConfigType::BOOL) || number > static_cast<int>(ConfigType::STRING)) {
        return std::nullopt;
    }
    // The wire numbers are those of ekConfigAttributeType.
    return ekConfigHelperTypeToStringConverter(static_cast<ekConfigAttributeType>(number));
}

} // namespace ek::control
