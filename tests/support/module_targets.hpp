#pragma once

// Test support for tests that run every module: the files and folders a module writes, and the files it reads, found
// from its own attributes (the file choosers of its options), and a place for each inside a folder of the test's.

#include "ek-sdk/config.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace ek::test {

// A file or folder the module writes (an option with a file chooser that saves, or one that picks a folder), or a file
// it reads (one that opens).
struct Target {
    std::string key;
    bool directory;
    // The first extension the chooser allows, "" for none.
    std::string extension;
};

namespace detail {

// The options whose file chooser is of one of `kinds` ("DIRECTORY", "SAVE", "OPEN").
inline std::vector<Target> choosersOf(const Config::Node &node, const std::vector<std::string> &kinds) {
    std::vector<Target> targets;
    const std::string suffix = "FileChooser";
    for (const std::string &hint : node.getAttributeKeys()) {
        if (!hint.starts_with('_') || !hint.ends_with(suffix)) {
            continue;
        }
        const std::string key = hint.substr(1, hint.size() - 1 - suffix.size());
        const std::string chooser = node.get<Config::STRING>(hint);
        for (const std::string &kind : kinds) {
            if (!chooser.starts_with(kind)) {
                continue;
            }
            const size_t colon = chooser.find(':');
            const std::string extensions = (colon == std::string::npos) ? "" : chooser.substr(colon + 1);
            const bool directory = kind == "DIRECTORY";
            targets.push_back({key, directory, directory ? "" : extensions.substr(0, extensions.find(','))});
        }
    }
    return targets;
}

} // namespace detail

inline std::vector<Target> targetsOf(const Config::Node &node) {
    return detail::choosersOf(node, {"DIRECTORY", "SAVE"});
}

// The files the module reads: the options with a file chooser that opens.
inline std::vector<Target> sourcesOf(const Config::Node &node) {
    return detail::choosersOf(node, {"OPEN"});
}

// Where a target is written: inside `folder`, which works or, under a plain file, cannot be made.
inline std::string placeIn(const std::filesystem::path &folder, const Target &target) {
    return target.directory
               ? (folder / target.key).string()
               : (folder / (target.key + (target.extension.empty() ? "" : "." + target.extension))).string();
}

} // namespace ek::test
