#pragma once

// The Linux forms behind the exported portable_* functions, taking the account as an argument
// so that the fallbacks for accounts without a password-database entry can be exercised.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace ek::portable {

// HOME, then the account's home directory, then the temporary directory: the first that is an
// existing directory, canonical. Empty when none qualifies or canonicalisation fails.
std::optional<std::string> userHomeDirectory(uid_t uid);

// The account's login name, else USER, else LOGNAME, else the decimal uid.
std::string userName(uid_t uid);

// At most the 15 bytes a thread name holds on Linux, never cutting a UTF-8 sequence in two.
std::string_view shortenThreadName(std::string_view name);

} // namespace ek::portable
