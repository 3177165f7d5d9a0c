#pragma once

// The files that running modules read and write, claimed for the whole process: a module must never write a file that
// another module of the runtime (from the same library or from a different one) reads or writes, or one of them would
// lose its data without a word. Two readers of one file are fine. A module claims what it reads or writes when it
// starts and releases it when it stops, also after a failure.
//
// A file is known by what it is, not by how its path is spelled: by its device and inode where it exists, and by its
// resolved path (links, "." and ".." of the existing part resolved, a dangling link followed to the file it would
// create) in every case. Two claims name the same file when either of the two matches; a claim made before its file
// existed learns the file's device and inode once the file is there.

#include "ek-sdk/config_node.h"
#include "ek-sdk/config_types.h"
#include "ek-sdk/module.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ekFileAccess {
    EK_FILE_READ = 0,
    EK_FILE_WRITE = 1,
};

// Claims the file at `path` (relative paths are taken from the working directory) for the module. Returns the claim's
// number, never 0. Returns 0 when `access` is EK_FILE_WRITE and a module reads or writes that file already: `*holder`
// then receives that module's name, `*holderPath` the file's path as that module claimed it and `*holderWrites`
// whether it writes. `*claimedPath` receives the resolved path in either case. Every out pointer may be null; texts
// are freed by the caller. Also 0, with `*holder` null, when memory runs out or an argument is null.
EK_SDK_EXPORT uint64_t ekModuleClaimFile(ekModuleData moduleData, const char *path, enum ekFileAccess access,
                                         char **claimedPath, char **holder, char **holderPath, bool *holderWrites);

// Claims every file in the folder `directory` whose name starts with `prefix`: the numbered files a module writes
// there, which exist only one by one. The folder is known by what it is, as a file is (another spelling, a link to it
// or a bind mount of it name the same folder), and the claim is refused (0, as above) when a module writes or reads a
// file of that folder whose name starts with the prefix, or has claimed the same folder with the same prefix. Prefixes
// that differ name different files: a module that claims a prefix numbers its files with a fixed width after it. The
// paths given out for such claims are the folder's resolved path and the prefix followed by "*".
EK_SDK_EXPORT uint64_t ekModuleClaimFiles(ekModuleData moduleData, const char *directory, const char *prefix,
                                          enum ekFileAccess access, char **claimedPath, char **holder,
                                          char **holderPath, bool *holderWrites);

// Ends a claim; 0 and a number already released are ignored.
EK_SDK_EXPORT void ekModuleReleaseFile(uint64_t claim);

#ifdef __cplusplus
}
#endif
