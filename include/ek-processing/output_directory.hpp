#pragma once

// The folder a module writes its files into, made ready when the module starts (and again before a late write, in
// case it went away): created with its missing parents, and checked to take new files. A folder the module cannot
// use fails the start, naming the option, the folder and the system's reason, before any work is done that would be
// lost with it.

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace ek {

// Creates `directory` and its missing parents. Throws std::runtime_error: "Option directory: cannot create
// '/data/x': Not a directory.".
inline void createOutputDirectory(const std::string_view option, const std::filesystem::path &directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (!error && !std::filesystem::is_directory(directory, error) && !error) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
        throw std::runtime_error(
            fmt::format("Option {:s}: cannot create '{:s}': {:s}.", option, directory.string(), error.message()));
    }
}

// As createOutputDirectory, and checks that files can be made in it, for a module that writes only later: "Option
// directory: cannot write in '/data': Read-only file system.".
inline void prepareOutputDirectory(const std::string_view option, const std::filesystem::path &directory) {
    createOutputDirectory(option, directory);
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        throw std::runtime_error(fmt::format("Option {:s}: cannot write in '{:s}': {:s}.", option, directory.string(),
                                             std::strerror(errno)));
    }
}

} // namespace ek
