// The parts of the runtime test support that match the runtime's log lines: regular expressions are compiled here
// once instead of in every test that includes the headers.

#include "runtime_home.hpp"
#include "runtime_process.hpp"

#include <regex>

namespace ek::test {

std::string RuntimeHome::logMatch(const std::string &pattern) const {
    const std::string text = log();
    std::smatch match;
    return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string();
}

uint16_t RuntimeProcess::waitForPort(const std::filesystem::path &logFile) {
    const std::regex ready("Configuration server service ready on " +
                           std::regex_replace(address_, std::regex(R"([.\[\]])"), R"(\$&)") + R"(:(\d+)\.)");
    uint16_t port = 0;
    waitUntil(
        [&] {
            const std::string text = logFile.empty() ? standardOutput() : readFileText(logFile);
            std::smatch match;
            if (std::regex_search(text, match, ready)) {
                port = static_cast<uint16_t>(std::stoi(match[1].str()));
                return true;
            }
            return !running();
        },
        READY_LIMIT);
    return port;
}

} // namespace ek::test
