#pragma once

// The claim of a running module on the file it writes (ek-sdk/output_files.h): held from the module's start to its
// stop, so that a second module of the runtime given the same file fails its start instead of overwriting the first
// one's output. Declare it before the file it guards, so that the file is closed before the claim goes.

#include "ek-processing/quoted_path.hpp"

#include "ek-sdk/c_memory.hpp"
#include "ek-sdk/module.h"
#include "ek-sdk/output_files.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace ek {

class OutputFileClaim {
public:
    // Throws std::runtime_error naming the file and the module that writes it, when another module does.
    OutputFileClaim(ekModuleData moduleData, const std::filesystem::path &path) {
        char *claimedPath = nullptr;
        char *holder = nullptr;
        claim_ = ekModuleClaimOutputFile(moduleData, path.c_str(), &claimedPath, &holder);
        const bool held = holder != nullptr;
        const std::string claimed = takeText(claimedPath);
        const std::string holderName = takeText(holder);
        if (claim_ == 0) {
            if (!held) {
                throw std::runtime_error("Output file " + quotedPath(path) + " could not be claimed: out of memory.");
            }
            throw std::runtime_error("Output file " + quotedPath(claimed) + " is written by module '" + holderName +
                                     "' already: give each module a file of its own.");
        }
    }

    OutputFileClaim(OutputFileClaim &&other) noexcept : claim_(std::exchange(other.claim_, 0)) {}
    OutputFileClaim(const OutputFileClaim &) = delete;
    OutputFileClaim &operator=(const OutputFileClaim &) = delete;
    OutputFileClaim &operator=(OutputFileClaim &&) = delete;

    ~OutputFileClaim() { ekModuleReleaseOutputFile(claim_); }

private:
    uint64_t claim_ = 0;
};

} // namespace ek
