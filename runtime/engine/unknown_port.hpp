#pragma once

// The one error for an input or output name that a module does not have, shared by the engine's
// port operations and the test harness that stands in for them.

#include <string_view>

namespace ek {

enum class PortKind { INPUT, OUTPUT };

// Throws std::out_of_range "Input with name '<name>' doesn't exist." (or "Output ...").
[[noreturn]] void throwUnknownPort(PortKind kind, std::string_view name);

} // namespace ek
