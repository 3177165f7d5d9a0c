#pragma once

// The ek-runtime program: start-up in its fixed order, the main loop and the orderly shutdown.

namespace ek {

// Runs ek-runtime with its command line and returns the exit status: 0 after an ordinary shutdown, 1 when the
// runtime cannot start (a signal handler refused, the configuration server unable to listen, another start-up
// error). Help, version and command-line errors end the process from inside.
int runtimeMain(int argc, char *argv[]);

} // namespace ek
