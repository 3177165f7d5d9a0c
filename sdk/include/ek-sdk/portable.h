#pragma once

// Small helpers that hide platform differences: home directory, executable location, clocks,
// naming and prioritising the calling thread, a call on a thread with a stack of a given size,
// login name. Texts are UTF-8; returned texts are
// allocated with malloc and released by the caller with free. Failures show only in the result.

#include "ek-sdk/config_types.h"

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// HOME, else the home of the effective user's account, else the temporary directory; the first
// that is an existing directory, canonical. Null when none qualifies.
EK_SDK_EXPORT char *portable_get_user_home_directory(void);

// Canonical path of the running program's file (not of this library), or null.
EK_SDK_EXPORT char *portable_get_executable_location(void);

EK_SDK_EXPORT bool portable_clock_gettime_monotonic(struct timespec *tp);
// Time since 1970-01-01 UTC.
EK_SDK_EXPORT bool portable_clock_gettime_realtime(struct timespec *tp);

// Names the calling thread; names longer than the system's 15 bytes are shortened.
EK_SDK_EXPORT bool portable_thread_set_name(const char *name);

// True when the calling thread's priority was raised; needs the right to raise priorities.
EK_SDK_EXPORT bool portable_thread_set_priority_highest(void);

// Runs run(argument) on a thread of its own whose stack holds at least stackBytes, and returns
// when it has ended: for calls that may need more stack than a thread has by default. The stack
// is only reserved; what the call does not touch costs no memory. 0 when the call ran, else the
// system's error number for why no such thread could be made (ENOMEM: no room for the stack).
// run must not throw.
EK_SDK_EXPORT int portable_thread_run_with_stack(size_t stackBytes, void (*run)(void *argument), void *argument);

// Login name of the user the process runs as; never fails only because the account is unknown.
EK_SDK_EXPORT char *portable_get_user_name(void);

#ifdef __cplusplus
}
#endif
