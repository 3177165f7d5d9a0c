// A module of an older interface: it exports only the older info entry.

#include "fixture_support.hpp"

namespace {

struct OlderInfo {
    int version;
    const char *description;
};

const OlderInfo info{1, "Module of an older interface."};

} // namespace

EK_FIXTURE_EXPORT const void *ekModuleGetInfo150(void) {
    return &info;
}

EK_FIXTURE_MARK_LOADED
