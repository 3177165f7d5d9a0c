#pragma once

// Test support for runs of the real ek-runtime (and ek-control): a temporary directory that is their HOME, so the
// runtime's log and ek-control's history land in it, with a folder of the module libraries a test chooses
// (EK_MODULES_PATH). Everything in it goes when the home goes away, so it outlives the processes that use it.

#include "file_text.hpp"
#include "temporary_directory.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace ek::test {

class RuntimeHome {
public:
    explicit RuntimeHome(const std::string &prefix) : directory_(prefix) {
        std::filesystem::create_directory(modules());
    }

    const std::filesystem::path &path() const noexcept { return directory_.path(); }

    std::filesystem::path modules() const { return path() / "modules"; }

    // Copies a module library into the modules folder under its own file name.
    void addModule(const std::filesystem::path &library) const {
        std::filesystem::copy_file(library, modules() / library.filename());
    }

    // HOME and EK_MODULES_PATH, for ProcessOptions::environment.
    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"HOME", path().string()}, {"EK_MODULES_PATH", modules().string()}};
    }

    // Where the runtime logs when no log file is configured.
    std::filesystem::path logPath() const { return path() / ".ek-runtime.log"; }

    std::string log() const { return readFileText(logPath()); }

    bool logContains(const std::string &text) const { return log().find(text) != std::string::npos; }

    // The first group the regular expression `pattern` captures in the log; empty while the log holds no match.
    std::string logMatch(const std::string &pattern) const;

private:
    TemporaryDirectory directory_;
};

} // namespace ek::test
