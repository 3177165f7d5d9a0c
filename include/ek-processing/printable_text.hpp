#pragma once

// The SDK's escaping of outside text for log lines and terminals, under the name the processing library's users
// include.

#include "ek-sdk/printable_text.hpp"
