#pragma once

// The processes the test process has started and not yet collected (those that have ended too, until then), as the
// system lists them: for tests of work done in processes of their own, which must leave none behind.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace ek::test {

inline std::vector<pid_t> childProcesses() {
    std::vector<pid_t> all;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(task.path() / "children");
        for (pid_t pid = 0; file >> pid;) {
            all.push_back(pid);
        }
    }
    return all;
}

} // namespace ek::test
