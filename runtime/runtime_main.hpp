#pragma once

// The ek-runtime program: start-up in its fixed order, the main loop and the orderly shutdown.

#include <chrono>

namespace ek {

// Runs ek-runtime with its command line and returns the exit status: 0 after an ordinary shutdown, 1 when the
// runtime cannot start (a signal handler refused, the configuration server unable to listen, another start-up
// error). Help, version and command-line errors end the process from inside. A shutdown that makes no progress for
// `shutdownStallLimit` is ended by the shutdown watch (ShutdownWatch), with status 1.
int runtimeMain(int argc, char *argv[], std::chrono::milliseconds shutdownStallLimit);

} // namespace ek
