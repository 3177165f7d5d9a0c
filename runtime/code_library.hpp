#pragma once

// Pins the shared library that holds a piece of code, so that packets and outputs which will call a data
// type's construct or destruct function later keep that function's library loaded, whoever unloads or
// unregisters it meanwhile.

#include <memory>

namespace ek {

// One reference to the library containing `code`; null for the runtime's own code (the program it is linked
// into), for null and for addresses no loaded library contains.
std::shared_ptr<void> holdLibraryOfCode(const void *code);

} // namespace ek
