// The registry of claimed files: a handful of entries at most (one per running module that reads or writes a file),
// so a list searched in full is all it needs.

#include "ek-sdk/file_claims.h"

#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The system's own bound on a chain of links.
constexpr int MAX_LINK_HOPS = 40;

struct Inode {
    dev_t device;
    ino_t inode;

    bool operator==(const Inode &) const = default;
};

// What a path names: its resolved path always, its device and inode once the file exists.
struct Identity {
    std::string path;
    std::optional<Inode> inode;
};

std::optional<Inode> inodeOf(const std::string &path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return Inode{status.st_dev, status.st_ino};
}

// The existing part of the path resolved and the rest normalised; a link at the end whose target does not exist
// yet is followed to that target, which is the file a write through the link creates. Where resolving fails (a
// directory without search permission on the way), the normalised absolute path, which still catches the plain
// spellings.
Identity identityOf(const char *text) {
    std::error_code error;
    fs::path path = fs::absolute(fs::path(text), error);
    if (error) {
        path = fs::path(text);
    }
    for (int hop = 0; hop <= MAX_LINK_HOPS; hop++) {
        const fs::path resolved = fs::weakly_canonical(path, error);
        path = (error ? path : resolved).lexically_normal();
        struct stat link {};
        if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            break;
        }
        // A link left unresolved is dangling: weakly_canonical resolves every link whose target exists.
        const fs::path target = fs::read_symlink(path, error);
        if (error) {
            break;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    Identity identity{path.string(), std::nullopt};
    identity.inode = inodeOf(identity.path);
    return identity;
}

// A file, or the files of a folder whose names start with a prefix (a family: the numbered files a module writes).
struct Claim {
    uint64_t number;
    // The file's; unused for a family.
    Identity identity;
    // The folder the file is in, or the family's folder.
    Identity folder;
    // The file's name, or the family's prefix.
    std::string name;
    bool family;
    std::string holder;
    bool writes;

    // The path shown for the claim: the file's, or the family's folder and prefix followed by "*".
    std::string shownPath() const { return family ? (fs::path(folder.path) / (name + "*")).string() : identity.path; }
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

// A claim made before its file existed learns the file's inode once it is there, so that a later spelling of the file
// through a hard link is known too.
bool sameFile(Identity &held, const Identity &wanted) {
    if (!held.inode) {
        held.inode = inodeOf(held.path);
    }
    return held.path == wanted.path || (held.inode && wanted.inode && *held.inode == *wanted.inode);
}

// Whether two claims name a file in common: two files the same file, two families the same folder and prefix (the
// files of a family are numbered with a fixed width after the prefix, so that families of different prefixes never
// share a name), a file and a family a file in the family's folder whose name starts with its prefix.
bool overlap(Claim &held, Claim &wanted) {
    if (!held.family && !wanted.family) {
        return sameFile(held.identity, wanted.identity);
    }
    if (held.family && wanted.family) {
        return held.name == wanted.name && sameFile(held.folder, wanted.folder);
    }
    const Claim &family = held.family ? held : wanted;
    const Claim &file = held.family ? wanted : held;
    return file.name.starts_with(family.name) && sameFile(held.folder, wanted.folder);
}

Claim fileClaim(const char *path) {
    Claim claim{};
    claim.identity = identityOf(path);
    const fs::path resolved(claim.identity.path);
    claim.folder = identityOf(resolved.parent_path().c_str());
    claim.name = resolved.filename().string();
    return claim;
}

Claim familyClaim(const char *directory, const char *prefix) {
    Claim claim{};
    claim.folder = identityOf(directory);
    claim.name = prefix;
    claim.family = true;
    return claim;
}

void give(char **target, const std::string &text) {
    if (target != nullptr) {
        // Null when memory runs out.
        *target = strdup(text.c_str());
    }
}

template <typename T>
void clear(T *target, T value) {
    if (target != nullptr) {
        *target = value;
    }
}

} // namespace

namespace {

// `makeClaim` runs outside the registry's lock: its mutex is taken alone.
template <typename MakeClaim>
uint64_t claimFiles(ekModuleData moduleData, MakeClaim &&makeClaim, const enum ekFileAccess access, char **claimedPath,
                    char **holder, char **holderPath, bool *holderWrites) {
    try {
        const char *name = ekConfigNodeGetName(moduleData->moduleNode);
        Claim claim = makeClaim();
        claim.holder = (name != nullptr) ? name : "";
        claim.writes = access == EK_FILE_WRITE;
        give(claimedPath, claim.shownPath());

        Registry &claims = registry();
        ek::MutexLock lock(claims.mutex);
        // Only a write is refused: two readers share a file, and a reader harms no writer.
        for (Claim &held : claims.claims) {
            if (claim.writes && overlap(held, claim)) {
                give(holder, held.holder);
                give(holderPath, held.shownPath());
                clear<bool>(holderWrites, held.writes);
                return 0;
            }
        }
        claim.number = ++claims.lastNumber;
        claims.claims.push_back(std::move(claim));
        return claims.lastNumber;
    } catch (...) {
        return 0;
    }
}

void clearResults(char **claimedPath, char **holder, char **holderPath, bool *holderWrites) {
    clear<char *>(claimedPath, nullptr);
    clear<char *>(holder, nullptr);
    clear<char *>(holderPath, nullptr);
    clear<bool>(holderWrites, false);
}

} // namespace

uint64_t ekModuleClaimFile(ekModuleData moduleData, const char *path, const enum ekFileAccess access,
                           char **claimedPath, char **holder, char **holderPath, bool *holderWrites) {
    clearResults(claimedPath, holder, holderPath, holderWrites);
    if (moduleData == nullptr || path == nullptr) {
        return 0;
    }
    return claimFiles(
        moduleData, [path] { return fileClaim(path); }, access, claimedPath, holder, holderPath, holderWrites);
}

uint64_t ekModuleClaimFiles(ekModuleData moduleData, const char *directory, const char *prefix,
                            const enum ekFileAccess access, char **claimedPath, char **holder, char **holderPath,
                            bool *holderWrites) {
    clearResults(claimedPath, holder, holderPath, holderWrites);
    if (moduleData == nullptr || directory == nullptr || prefix == nullptr) {
        return 0;
    }
    return claimFiles(
        moduleData, [directory, prefix] { return familyClaim(directory, prefix); }, access, claimedPath, holder,
        holderPath, holderWrites);
}

void ekModuleReleaseFile(const uint64_t claim) {
    if (claim == 0) {
        return;
    }
    Registry &claims = registry();
    ek::MutexLock lock(claims.mutex);
    std::erase_if(claims.claims, [claim](const Claim &entry) { return entry.number == claim; });
}
