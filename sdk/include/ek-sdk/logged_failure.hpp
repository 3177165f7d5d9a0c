#pragma once

// The failure of a module whose reason the module has already logged (a file reader names the file and what was
// wrong with it, then the module gives up). The module glue reports it to the runtime as the module's failure like
// any other, but logs its own line about it only at DEBUG, so that the reason stays the last line a user reads.
//
//     if (!loadTables(path)) {          // logged why at ERROR
//         throw ek::LoggedFailure("Could not load calibration data.");
//     }

#include <stdexcept>

namespace ek {

// Default visibility: modules are built with hidden symbols, yet the glue of every module must recognise it.
class __attribute__((visibility("default"))) LoggedFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace ek
