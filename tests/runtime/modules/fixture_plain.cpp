// A shared library that is not a module.

#include "fixture_support.hpp"

EK_FIXTURE_EXPORT int ekTestPlainLibraryAnswer(void) {
    return 42;
}

EK_FIXTURE_MARK_LOADED
