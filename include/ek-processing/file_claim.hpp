#pragma once

// The claim of a running module on a file it reads or writes (ek-sdk/file_claims.h): held from the module's start to
// its stop, so that a module of the runtime given a file that another one reads or writes fails its start instead of
// destroying the other one's data. Declare it before the file it guards, so that the file is closed before the claim
// goes.

#include "ek-sdk/quoted_path.hpp"

#include "ek-sdk/c_memory.hpp"
#include "ek-sdk/file_claims.h"
#include "ek-sdk/module.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace ek {

enum class FileAccess { READ, WRITE };

class FileClaim {
public:
    // Throws std::runtime_error naming the file and the module that reads or writes it, when `access` is WRITE and
    // another module does.
    FileClaim(ekModuleData moduleData, const std::filesystem::path &path, const FileAccess access) {
        claim(path, false, [&](char **claimedPath, char **holder, char **holderPath, bool *holderWrites) {
            return ekModuleClaimFile(moduleData, path.c_str(),
                                     (access == FileAccess::WRITE) ? EK_FILE_WRITE : EK_FILE_READ, claimedPath, holder,
                                     holderPath, holderWrites);
        });
    }

    // The files in `directory` whose names start with `prefix` (numbered with a fixed width after it), written by the
    // module one by one. Throws std::runtime_error naming the files and the module that writes or reads one of them.
    FileClaim(ekModuleData moduleData, const std::filesystem::path &directory, const std::string &prefix) {
        claim(directory / (prefix + "*"), true,
              [&](char **claimedPath, char **holder, char **holderPath, bool *holderWrites) {
                  return ekModuleClaimFiles(moduleData, directory.c_str(), prefix.c_str(), EK_FILE_WRITE, claimedPath,
                                            holder, holderPath, holderWrites);
              });
    }

    FileClaim(FileClaim &&other) noexcept : claim_(std::exchange(other.claim_, 0)) {}
    FileClaim(const FileClaim &) = delete;
    FileClaim &operator=(const FileClaim &) = delete;
    FileClaim &operator=(FileClaim &&) = delete;

    ~FileClaim() { ekModuleReleaseFile(claim_); }

private:
    template <typename Claim>
    void claim(const std::filesystem::path &shown, const bool family, Claim &&makeClaim) {
        char *claimedPath = nullptr;
        char *holder = nullptr;
        char *holderPath = nullptr;
        bool holderWrites = false;
        claim_ = makeClaim(&claimedPath, &holder, &holderPath, &holderWrites);
        const bool held = holder != nullptr;
        const std::string claimed = takeText(claimedPath);
        const std::string holderName = takeText(holder);
        const std::string heldPath = takeText(holderPath);
        if (claim_ != 0) {
            return;
        }
        if (!held) {
            throw std::runtime_error(std::string(family ? "Files " : "File ") + quotedPath(shown) +
                                     " could not be claimed: out of memory.");
        }
        // Another name of the same file (a hard link) is named too, or the refusal would look groundless.
        const std::string alias = (heldPath == claimed) ? std::string() : ", as " + quotedPath(heldPath);
        const std::string what =
            family ? "Output files " + quotedPath(claimed) + " are " : "Output file " + quotedPath(claimed) + " is ";
        throw std::runtime_error(what + (holderWrites ? "written" : "read") + " by module '" + holderName +
                                 "' already" + alias + ": give each module " +
                                 (family ? "a folder or a prefix" : "a file") + " of its own.");
    }

    uint64_t claim_ = 0;
};

} // namespace ek
