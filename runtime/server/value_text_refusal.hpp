#pragma once

// Whether a client's value text is a value of an attribute's type exactly as written. The tree's own reading, kept
// for configuration files, takes every text other than "true" as false and reads a number only up to the first
// character that is not part of one, so "1", "yes" and "TRUE" would store false and "12abc" or "1.5" would store 12
// and 1: the configuration server refuses such texts instead of storing what the client never sent.

#include "ek-sdk/config_types.h"

#include <optional>
#include <string>
#include <string_view>

namespace ek {

// Nothing when `text` is exactly one value of `type` (a STRING takes any text); else what the type takes, to
// complete "… takes {}, not '<text>'." ("only 'true' or 'false'", "a whole number from … to …", …).
std::optional<std::string> valueTextRefusal(ekConfigAttributeType type, std::string_view text);

} // namespace ek
