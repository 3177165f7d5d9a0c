#pragma once

// Test support for tests that talk to the real ek-runtime program: starts it with "-p 0" on a given address, so the
// system picks a free port, and reads that port back from the runtime's ready line. The caller's environment
// (HOME, EK_MODULES_PATH) and further arguments are passed on as they are.

#include "file_text.hpp"
#include "process_runner.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ek::test {

class RuntimeProcess : public ChildProcess {
public:
    // `options.arguments` follow the address and port options.
    RuntimeProcess(const std::string &program, ProcessOptions options, const std::string &address = "127.0.0.1")
        : ChildProcess(program, onFreePort(std::move(options), address)), address_(address) {}

    // The port the configuration server listens on, or 0 when the runtime ended first or hung on its way (nothing for
    // READY_LIMIT, far beyond what a start takes on a loaded machine under the sanitizers). The ready line is read
    // from `logFile` when one is named (with its console off the runtime writes it only there), else from standard
    // output.
    uint16_t waitForPort(const std::filesystem::path &logFile = {});

    static constexpr std::chrono::minutes READY_LIMIT{4};

private:
    static ProcessOptions onFreePort(ProcessOptions options, const std::string &address) {
        std::vector<std::string> arguments{"-i", address, "-p", "0"};
        arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
        options.arguments = std::move(arguments);
        return options;
    }

    std::string address_;
};

} // namespace ek::test
