#pragma once

// The files that running modules write, claimed for the whole process: two modules of one runtime, from the same
// library or from different ones, must never write one file, or one of their outputs would be lost without a word.
// A module claims what it writes when it starts and releases it when it stops, also after a failure.

#include "ek-sdk/config_node.h"
#include "ek-sdk/config_types.h"
#include "ek-sdk/module.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Claims the file at `path` for the module: the path is made absolute and canonical first (the links and the ".."
// of the existing part resolved), so that every spelling of one file names the same claim. Returns the claim's
// number, never 0. Returns 0 when a module holds the file already; `*holder` then receives that module's name.
// `*claimedPath` (both may be null) receives the canonical path in either case. Texts are freed by the caller.
// Also 0, with `*holder` null, when memory runs out.
EK_SDK_EXPORT uint64_t ekModuleClaimOutputFile(ekModuleData moduleData, const char *path, char **claimedPath,
                                               char **holder);

// Ends a claim; 0 and a number already released are ignored.
EK_SDK_EXPORT void ekModuleReleaseOutputFile(uint64_t claim);

#ifdef __cplusplus
}
#endif
