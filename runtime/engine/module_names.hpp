#pragma once

// The names of modules and of their inputs and outputs: which texts the runtime accepts, and where
// a module's node lives in the tree.

#include <string>
#include <string_view>

namespace ek {

// Letters, digits, '-', '_' and '.', at least one: the rule for module, input and output names.
bool isValidName(std::string_view text);

// "/mainloop/<moduleName>/".
std::string modulePath(std::string_view moduleName);

} // namespace ek
