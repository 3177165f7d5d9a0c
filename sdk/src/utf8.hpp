#pragma once

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF) whose
// single bytes are TAB, LF, CR or printable ASCII. The check ends at the first NUL byte,
// as the text's C readers would.

#include <cstddef>
#include <optional>
#include <string_view>

bool utf8_validate(std::string_view text) noexcept;

// A control character that makes an otherwise well-formed text fail the check (any byte below 0x20 but TAB, LF and
// CR, or DEL): its code and its offset, so that a refusal can name it. Nothing for a text that passes the check or
// that is malformed UTF-8 besides.
struct Utf8Control {
    unsigned char code;
    size_t offset;
};
std::optional<Utf8Control> utf8_refused_control(std::string_view text);
