#pragma once

// Test support for tests that run every module: the files and folders a module writes and the files it reads, found
// from its own attributes (the file choosers of its options), and a place for each target inside a folder of the
// test's.

#include "ek-sdk/config.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace ek::test {

// A file or folder the module writes: an option with a file chooser that saves, or one that picks a folder.
struct Target {
    std::string key;
    bool directory;
    // The first extension the chooser allows, "" for none.
    std::string extension;
};

inline std::vector<Target> targetsOf(const Config::Node &node) {
    std::vector<Target> targets;
    const std::string suffix = "FileChooser";
    for (const std::string &hint : node.getAttributeKeys()) {
        if (!hint.starts_with('_') || !hint.ends_with(suffix)) {
            continue;
        }
        const std::string key = hint.substr(1, hint.size() - 1 - suffix.size());
        const std::string chooser = node.get<Config::STRING>(hint);
        if (chooser.starts_with("DIRECTORY")) {
            targets.push_back({key, true, ""});
        } else if (chooser.starts_with("SAVE")) {
            const size_t colon = chooser.find(':');
            const std::string extensions = (colon == std::string::npos) ? "" : chooser.substr(colon + 1);
            targets.push_back({key, false, extensions.substr(0, extensions.find(','))});
        }
    }
    return targets;
}

// The files a module reads: the keys of its options with a file chooser that opens.
inline std::vector<std::string> filesReadBy(const Config::Node &node) {
    std::vector<std::string> keys;
    const std::string suffix = "FileChooser";
    for (const std::string &hint : node.getAttributeKeys()) {
        if (hint.starts_with('_') && hint.ends_with(suffix) && node.get<Config::STRING>(hint).starts_with("OPEN")) {
            keys.push_back(hint.substr(1, hint.size() - 1 - suffix.size()));
        }
    }
    return keys;
}

// Where a target is written: inside `folder`, which works or, under a plain file, cannot be made.
inline std::string placeIn(const std::filesystem::path &folder, const Target &target) {
    return target.directory
               ? (folder / target.key).string()
               : (folder / (target.key + (target.extension.empty() ? "" : "." + target.extension))).string();
}

} // namespace ek::test
