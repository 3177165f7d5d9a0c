#pragma once

// The notice that the process is shutting down, for module code that waits on something outside its own threads (a
// child process, say): the runtime gives it the moment its shutdown begins, from a signal handler too, and such a wait
// watches the descriptor beside what it waits for, so that it can end at once instead of holding up the shutdown.

#include "ek-sdk/config_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Gives the notice; later calls change nothing. Async-signal-safe.
EK_SDK_EXPORT void ekShutdownNoticeGive(void);

// A descriptor that polls readable (POLLIN) from the notice on, for ever; nothing may read from it or close it. -1 when
// the system gave the library none (then nothing waits on it).
EK_SDK_EXPORT int ekShutdownNoticeDescriptor(void);

#ifdef __cplusplus
}
#endif
