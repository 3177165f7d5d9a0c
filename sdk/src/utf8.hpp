#pragma once

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF) whose
// single bytes are TAB, LF, CR or printable ASCII. The check ends at the first NUL byte,
// as the text's C readers would.

#include <string_view>

bool utf8_validate(std::string_view text) noexcept;
