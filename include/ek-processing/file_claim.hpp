#pragma once

// The claim of a running module on a file it reads or writes (ek-sdk/file_claims.h): held from the module's start to
// its stop, so that a module of the runtime given a file that another one reads or writes fails its start instead of
// destroying the other one's data. Declare it before the file it guards, so that the file is closed before the claim
// goes.

#include "ek-processing/quoted_path.hpp"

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
        char *claimedPath = nullptr;
        char *holder = nullptr;
        char *holderPath = nullptr;
        bool holderWrites = false;
        claim_ =
            ekModuleClaimFile(moduleData, path.c_str(), (access == FileAccess::WRITE) ? EK_FILE_WRITE : EK_FILE_READ,
                              &claimedPath, &holder, &holderPath, &holderWrites);
        const bool held = holder != nullptr;
        const std::string claimed = takeText(claimedPath);
        const std::string holderName = takeText(holder);
        const std::string heldPath = takeText(holderPath);
        if (claim_ != 0) {
            return;
        }
        if (!held) {
            throw std::runtime_error("File " + quotedPath(path) + " could not be claimed: out of memory.");
        }
        // Another name of the same file (a hard link) is named too, or the refusal would look groundless.
        const std::string alias = (heldPath == claimed) ? std::string() : ", as " + quotedPath(heldPath);
        throw std::runtime_error("Output file " + quotedPath(claimed) + " is " + (holderWrites ? "written" : "read") +
                                 " by module '" + holderName + "' already" + alias +
                                 ": give each module a file of its own.");
    }

    FileClaim(FileClaim &&other) noexcept : claim_(std::exchange(other.claim_, 0)) {}
    FileClaim(const FileClaim &) = delete;
    FileClaim &operator=(const FileClaim &) = delete;
    FileClaim &operator=(FileClaim &&) = delete;

    ~FileClaim() { ekModuleReleaseFile(claim_); }

private:
    uint64_t claim_ = 0;
};

} // namespace ek
