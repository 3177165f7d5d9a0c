#pragma once

// Attaches libeksdk's module and type gateway to this runtime.

namespace ek {

// Fills the 14-slot callback table of the runtime data and hands it to libeksdk. Called once at start-up,
// before any module is loaded.
void setupLibraryHooks();

} // namespace ek
