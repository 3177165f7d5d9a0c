#pragma once

// The whole of ek-control: options, connection, history, then one script command or the prompt
// loop. Returns the exit status.

namespace ek::control {

int controlMain(int argc, char *argv[]);

} // namespace ek::control
