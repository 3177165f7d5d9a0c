#pragma once

// Test support for end-to-end tests of the system's programs: starts a program as a child process with its own
// arguments, environment changes, working directory and standard input, standard output and standard error each
// captured in a file, and waits for it, signals it or kills it, every wait bounded by a time-out. A child still running
// when its ChildProcess goes away is killed and reaped, and a child outlives neither the test process nor the thread
// that started it, so no test leaves a process behind.

#include "file_text.hpp"
#include "temporary_directory.hpp"

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char **environ;

namespace ek::test {

struct ProcessOptions {
    std::vector<std::string> arguments;
    // Variables to set (a value) or to remove (nullopt); the rest of the test's environment is inherited.
    std::map<std::string, std::optional<std::string>> environment;
    // Empty: the test's working directory.
    std::string workingDirectory;
    // Signals the child starts with ignored (as under nohup); all others start with their default action,
    // whatever the test process does with them.
    std::vector<int> ignoredSignals;
    // What the child reads on its standard input, from a file, so that the end of the text is the end of the input;
    // nothing: /dev/null.
    std::optional<std::string> standardInput;
    // The child leads a process group of its own, as under `timeout`, so that signalGroup() reaches it and not the
    // test.
    bool ownProcessGroup = false;
};

// How a child ended: its exit status, or the signal that ended it.
struct ProcessExit {
    int status = -1;
    int signal = 0;

    bool exited() const { return signal == 0 && status >= 0; }
};

// Polls `condition` every few milliseconds until it holds or the time-out passes; its last answer.
inline bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class ChildProcess {
public:
    // Starts `program`; std::runtime_error when it cannot be started (the reason of exec included).
    ChildProcess(const std::string &program, const ProcessOptions &options = {}) {
        const std::filesystem::path directory = makeTemporaryDirectory("ek-child");
        outputDirectory_ = directory.string();
        stdoutPath_ = (directory / "stdout").string();
        stderrPath_ = (directory / "stderr").string();

        // Everything the child needs is prepared before fork: between fork and exec only async-signal-safe calls.
        std::vector<std::string> argumentTexts{program};
        argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
        std::vector<char *> argv;
        for (std::string &text : argumentTexts) {
            argv.push_back(text.data());
        }
        argv.push_back(nullptr);

        std::vector<std::string> environmentTexts = buildEnvironment(options.environment);
        std::vector<char *> envp;
        for (std::string &text : environmentTexts) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);

        std::string stdinPath = "/dev/null";
        if (options.standardInput) {
            stdinPath = (directory / "stdin").string();
            std::ofstream(stdinPath, std::ios::binary) << *options.standardInput;
        }
        const int stdoutFd = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int stderrFd = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int stdinFd = ::open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
        int errorPipe[2] = {-1, -1};
        if (stdoutFd < 0 || stderrFd < 0 || stdinFd < 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
            const int error = errno;
            closeAll({stdoutFd, stderrFd, stdinFd, errorPipe[0], errorPipe[1]});
            discardOutput();
            throw std::system_error(error, std::generic_category(), "cannot prepare the child's files");
        }

        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            // Dies with the thread that started it, so a crashed or killed test leaves nothing running.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(127);
            }
            for (int number = 1; number < NSIG; number++) {
                if (number != SIGKILL && number != SIGSTOP) {
                    ::signal(number, SIG_DFL);
                }
            }
            for (const int number : options.ignoredSignals) {
                ::signal(number, SIG_IGN);
            }
            if (options.ownProcessGroup && ::setpgid(0, 0) != 0) {
                reportExecFailure(errorPipe[1]);
            }
            sigset_t all;
            ::sigfillset(&all);
            ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
            ::dup2(stdinFd, STDIN_FILENO);
            ::dup2(stdoutFd, STDOUT_FILENO);
            ::dup2(stderrFd, STDERR_FILENO);
            if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
                reportExecFailure(errorPipe[1]);
            }
            ::execve(argv[0], argv.data(), envp.data());
            reportExecFailure(errorPipe[1]);
        }

        const int forkError = errno;
        closeAll({stdoutFd, stderrFd, stdinFd, errorPipe[1]});
        if (child < 0) {
            ::close(errorPipe[0]);
            discardOutput();
            throw std::system_error(forkError, std::generic_category(), "fork");
        }
        pid_ = child;

        int childErrno = 0;
        ssize_t readBytes = 0;
        do {
            readBytes = ::read(errorPipe[0], &childErrno, sizeof(childErrno));
        } while (readBytes < 0 && errno == EINTR);
        ::close(errorPipe[0]);
        if (readBytes > 0) {
            reap(std::chrono::milliseconds(-1));
            discardOutput();
            throw std::runtime_error("cannot start '" + program + "': " + std::strerror(childErrno));
        }
    }

    virtual ~ChildProcess() {
        kill();
        discardOutput();
    }

    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }

    // Whether the child has not ended yet (an ended child is reaped here).
    bool running() {
        if (exit_) {
            return false;
        }
        return !reap(std::chrono::milliseconds(0));
    }

    void signal(int number) {
        if (!exit_) {
            ::kill(pid_, number);
        }
    }

    // To the child's process group (ProcessOptions::ownProcessGroup).
    void signalGroup(int number) {
        if (!exit_) {
            ::kill(-pid_, number);
        }
    }

    // How the child ended, or nothing when it still runs after the time-out.
    std::optional<ProcessExit> waitForExit(std::chrono::milliseconds timeout) {
        if (!exit_) {
            reap(timeout);
        }
        return exit_;
    }

    // SIGKILL and reap; nothing when it has ended already.
    void kill() {
        if (!exit_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap(std::chrono::milliseconds(-1));
        }
    }

    std::string standardOutput() const { return readFileText(stdoutPath_); }
    std::string standardError() const { return readFileText(stderrPath_); }

    // The test's environment with `changes` made: "NAME=value" texts for execve, prepared before a fork.
    static std::vector<std::string> buildEnvironment(const std::map<std::string, std::optional<std::string>> &changes) {
        std::vector<std::string> result;
        for (char **entry = environ; *entry != nullptr; entry++) {
            const std::string text(*entry);
            const std::string name = text.substr(0, text.find('='));
            if (changes.count(name) == 0) {
                result.push_back(text);
            }
        }
        for (const auto &[name, value] : changes) {
            if (value) {
                result.push_back(name + "=" + *value);
            }
        }
        return result;
    }

private:
    void discardOutput() noexcept {
        std::error_code error;
        std::filesystem::remove_all(outputDirectory_, error);
    }

    static void closeAll(std::initializer_list<int> descriptors) {
        for (const int fd : descriptors) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    [[noreturn]] static void reportExecFailure(int pipeFd) {
        const int error = errno;
        (void)!::write(pipeFd, &error, sizeof(error));
        ::_exit(127);
    }

    // Waits for the child's end (a negative time-out waits for ever); true when it has ended.
    bool reap(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t result = ::waitpid(pid_, &status, (timeout.count() < 0) ? 0 : WNOHANG);
            if (result == pid_) {
                ProcessExit ended;
                if (WIFEXITED(status)) {
                    ended.status = WEXITSTATUS(status);
                } else if (WIFSIGNALED(status)) {
                    ended.signal = WTERMSIG(status);
                }
                exit_ = ended;
                return true;
            }
            if (result < 0 && errno != EINTR) {
                // Not our child any more: nothing left to wait for.
                exit_ = ProcessExit{};
                return true;
            }
            if (timeout.count() >= 0 && std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            if (result == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    pid_t pid_ = -1;
    std::optional<ProcessExit> exit_;
    std::string outputDirectory_;
    std::string stdoutPath_;
    std::string stderrPath_;
};

} // namespace ek::test
