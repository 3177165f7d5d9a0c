#pragma once

// Name lists the flat interface hands out (child names, attribute keys) as one malloc'd block:
// the pointer array, then the NUL-terminated texts it points to, so that one free releases all.

#include "error.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

// The keys of `map` whose value `keep` accepts, in map order, with their number in *count. The
// caller holds the lock that guards the map. NULL with *count 0 when no key is kept (ENOENT) or
// after the fatal report of a failed allocation.
template <typename Map, typename Keep>
const char **ekConfigNameArray(const Map &map, Keep keep, size_t *count, std::string_view functionName) {
    *count = 0;

    size_t kept = 0;
    size_t textBytes = 0;
    for (const auto &entry : map) {
        if (keep(entry.second)) {
            kept++;
            textBytes += entry.first.size() + 1;
        }
    }

    if (kept == 0) {
        errno = ENOENT;
        return nullptr;
    }

    void *block = std::malloc(kept * sizeof(char *) + textBytes);
    if (!ekConfigMemoryCheck(block, functionName)) {
        return nullptr;
    }

    auto **pointers = static_cast<const char **>(block);
    char *text = static_cast<char *>(block) + kept * sizeof(char *);
    size_t index = 0;
    for (const auto &entry : map) {
        if (keep(entry.second)) {
            std::memcpy(text, entry.first.c_str(), entry.first.size() + 1);
            pointers[index++] = text;
            text += entry.first.size() + 1;
        }
    }

    *count = kept;
    return pointers;
}
