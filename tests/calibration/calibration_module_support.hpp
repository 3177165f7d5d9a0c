#pragma once

// What the calibration module's tests share: counting what the module logged, a reviewer that presses `keep` or
// `discard` from a thread of its own while the module waits, as a client does, and the keys of a saved file.

#include "module_harness.hpp"

#include "ek-sdk/config.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ek::test {

inline size_t countMessages(const ModuleHarness &module, logLevel level, const std::string &text) {
    size_t count = 0;
    for (const std::string &message : module.messages(level)) {
        count += (message.find(text) != std::string::npos) ? 1 : 0;
    }
    return count;
}

// Judges the views of a review from a thread of its own, through the tree as a client does: the decision for the
// n-th judgement is pressed while the module waits (both buttons false). A press the module wipes before showing the
// next view is pressed again; the module logs each judgement before it lets the buttons rest, so a judgement is
// never taken for the next view. Both buttons are pressed as two writes, which the module may see apart: tests press
// both on the module's own thread instead (pressBothOnce).
class Reviewer {
public:
    enum class Decision { KEEP, DISCARD, BOTH };

    Reviewer(const ModuleHarness &module, std::vector<Decision> decisions)
        : module_(module), decisions_(std::move(decisions)), before_(judged()), thread_([this] { judge(); }) {}

    ~Reviewer() {
        stop_ = true;
        thread_.join();
    }

    Reviewer(const Reviewer &) = delete;
    Reviewer &operator=(const Reviewer &) = delete;

    static Reviewer keepingAll(const ModuleHarness &module, size_t count) {
        return Reviewer(module, std::vector<Decision>(count, Decision::KEEP));
    }

private:
    size_t judged() const {
        return countMessages(module_, ek::logLevel::INFO, "Keeping image") +
               countMessages(module_, ek::logLevel::INFO, "Discarding image") +
               countMessages(module_, ek::logLevel::WARNING, "Selecting both 'keep' and 'discard'");
    }

    void judge() {
        const ek::Config::Node node = module_.node();
        while (!stop_) {
            // The buttons first: a judgement is logged before they rest.
            const bool waiting = !node.get<ek::Config::BOOL>("keep") && !node.get<ek::Config::BOOL>("discard");
            const size_t done = judged() - before_;
            if (done >= decisions_.size()) {
                return;
            }
            if (waiting) {
                const Decision decision = decisions_[done];
                if (decision != Decision::DISCARD) {
                    node.put<ek::Config::BOOL>("keep", true);
                }
                if (decision != Decision::KEEP) {
                    node.put<ek::Config::BOOL>("discard", true);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    const ModuleHarness &module_;
    std::vector<Decision> decisions_;
    size_t before_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A saved file's top-level keys in order, and those of its first node.
inline std::pair<std::vector<std::string>, std::vector<std::string>> fileKeys(const std::filesystem::path &path) {
    std::ifstream text(path);
    std::vector<std::string> topLevel;
    std::vector<std::string> firstNode;
    for (std::string line; std::getline(text, line);) {
        std::smatch match;
        if (std::regex_search(line, match, std::regex(R"(^<([A-Za-z_][\w-]*))")) && match[1] != "opencv_storage") {
            topLevel.push_back(match[1]);
        } else if (std::regex_search(line, match, std::regex(R"(^  <([A-Za-z_]\w*))")) && topLevel.size() == 1) {
            firstNode.push_back(match[1]);
        }
    }
    return {topLevel, firstNode};
}

} // namespace ek::test
