// The registry of claimed output files: a handful of entries at most (one per running export module), so a list
// searched in full is all it needs.

#include "ek-sdk/output_files.h"

#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Claim {
    uint64_t number;
    std::string path;
    std::string holder;
};

struct Registry {
    ek::Mutex mutex;
    std::vector<Claim> claims EK_GUARDED_BY(mutex);
    uint64_t lastNumber EK_GUARDED_BY(mutex) = 0;
};

// Never destroyed: modules may stop while the process ends.
Registry &registry() {
    static Registry *const instance = new Registry();
    return *instance;
}

// The existing part of the path resolved, the rest normalised; where even that fails (a directory without search
// permission on the way), the normalised absolute path, which still catches the plain spellings.
std::string canonicalPath(const char *text) {
    std::error_code error;
    fs::path path = fs::absolute(fs::path(text), error);
    if (error) {
        path = fs::path(text);
    }
    const fs::path canonical = fs::weakly_canonical(path, error);
    return (error ? path.lexically_normal() : canonical.lexically_normal()).string();
}

// Null when memory runs out.
char *duplicate(const std::string &text) {
    return strdup(text.c_str());
}

void give(char **target, const std::string &text) {
    if (target != nullptr) {
        *target = duplicate(text);
    }
}

} // namespace

uint64_t ekModuleClaimOutputFile(ekModuleData moduleData, const char *path, char **claimedPath, char **holder) {
    if (claimedPath != nullptr) {
        *claimedPath = nullptr;
    }
    if (holder != nullptr) {
        *holder = nullptr;
    }
    if (moduleData == nullptr || path == nullptr) {
        return 0;
    }
    try {
        const std::string canonical = canonicalPath(path);
        give(claimedPath, canonical);
        Registry &claims = registry();
        ek::MutexLock lock(claims.mutex);
        for (const Claim &claim : claims.claims) {
            if (claim.path == canonical) {
                give(holder, claim.holder);
                return 0;
            }
        }
        const char *name = ekConfigNodeGetName(moduleData->moduleNode);
        claims.claims.push_back(Claim{++claims.lastNumber, canonical, (name != nullptr) ? name : ""});
        return claims.lastNumber;
    } catch (...) {
        return 0;
    }
}

void ekModuleReleaseOutputFile(const uint64_t claim) {
    if (claim == 0) {
        return;
    }
    Registry &claims = registry();
    ek::MutexLock lock(claims.mutex);
    std::erase_if(claims.claims, [claim](const Claim &entry) { return entry.number == claim; });
}
