#pragma once

// Test support for the readers of user-given files: what may stand where a file to read is named instead of a
// readable regular file (nothing, a folder, a named pipe, a socket, a link to nothing, a file without read
// permission), made in a folder of the test's, with the reason the one check of input files (ek-sdk/input_source.hpp)
// gives for it.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace ek::test {

struct InputTarget {
    std::string name;
    // Makes it at the path; null: nothing is made.
    std::function<void(const std::filesystem::path &)> make;
    std::string reason;
    // Whether it can be made to fail here: a missing read permission does not hold for root.
    bool applies{true};
};

// A socket file at `path` (its name within the limit of a socket address), left behind when the socket closes.
inline void makeSocketFile(const std::filesystem::path &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    (void)::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    ::close(fd);
}

// Every kind of wrong target. `contents` is what the readable file given no read permission holds.
inline std::vector<InputTarget> wrongInputTargets(const std::string &contents = "x") {
    namespace fs = std::filesystem;
    return {
        {"missing", nullptr, "no such file"},
        {"a folder", [](const fs::path &path) { fs::create_directory(path); }, "it is a directory, not a regular file"},
        {"a named pipe", [](const fs::path &path) { ::mkfifo(path.c_str(), 0600); },
         "it is a named pipe (FIFO), not a regular file"},
        {"a socket", makeSocketFile, "it is a socket, not a regular file"},
        {"a link to nothing", [](const fs::path &path) { fs::create_symlink(path.parent_path() / "nowhere", path); },
         "it is a symbolic link whose target does not exist"},
        {"no read permission",
         [contents](const fs::path &path) {
             std::ofstream(path) << contents;
             fs::permissions(path, fs::perms::none);
         },
         "it cannot be opened for reading: Permission denied", ::geteuid() != 0},
    };
}

} // namespace ek::test
