#pragma once

// The converter module run through the module harness on a recording written into a temporary directory: started,
// stepped until it stops itself, and its committed packets gathered per output.

#include "legacy_aedat_writer.hpp"
#include "module_harness.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/data/event.hpp"
#include "ek-processing/data/frame.hpp"
#include "ek-processing/data/imu.hpp"
#include "ek-processing/data/trigger.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace ek::test {

// Every element of a vector output, in commit order.
template <typename Packet, typename Element>
std::vector<Element> committedElements(const ModuleHarness &module, const std::string &output) {
    std::vector<Element> elements;
    for (const auto &packet : module.committed<Packet>(output)) {
        elements.insert(elements.end(), packet->elements.begin(), packet->elements.end());
    }
    return elements;
}

class ConverterTest : public ::testing::Test {
protected:
    // More cycles than any fixture here has packets or batches: a module still running after them hangs.
    static constexpr int MAX_CYCLES = 100'000;

    std::filesystem::path write(const LegacyRecording &recording, const std::string &name = "recording.aedat") {
        const std::filesystem::path path = directory.path() / name;
        recording.write(path);
        return path;
    }

    // The converter on the file, started (or not: `started` tells); its outputs' information nodes are filled while
    // it runs. One module serves a whole test: what it committed and logged before is cleared.
    ModuleHarness *open(const std::filesystem::path &path) {
        if (!module_) {
            module_ = std::make_unique<ModuleHarness>("converter", EK_CONVERTER_MODULE);
        }
        if (module_->isRunning()) {
            module_->stop();
        }
        module_->clearCommitted();
        module_->clearLogs();
        // Chosen anew even where the name is the same (the file is another): a change of the configuration, after
        // which the module's lines are news again rather than repeats it counts.
        module_->node().put<Config::STRING>("file", "");
        module_->node().put<Config::STRING>("file", path.string());
        started = module_->start();
        return module_.get();
    }

    // The same, stepped until it stops itself.
    ModuleHarness *convert(const std::filesystem::path &path) {
        ModuleHarness *module = open(path);
        runToEnd(*module);
        return module;
    }

    // The same, and how long it took (which bounds the summaries of a flood of one message).
    ModuleHarness *convert(const std::filesystem::path &path, std::chrono::steady_clock::duration &elapsed) {
        const auto begin = std::chrono::steady_clock::now();
        ModuleHarness *module = convert(path);
        elapsed = std::chrono::steady_clock::now() - begin;
        return module;
    }

    // Steps a started converter until it stops; false when it is still running after MAX_CYCLES.
    static bool runToEnd(ModuleHarness &module) {
        for (int cycle = 0; module.isRunning() && cycle < MAX_CYCLES; cycle++) {
            module.step();
        }
        EXPECT_FALSE(module.isRunning()) << "the converter does not stop";
        return !module.isRunning();
    }

    static std::vector<Event> events(const ModuleHarness &module) {
        return committedElements<EventPacket, Event>(module, "events");
    }
    static std::vector<IMU> imu(const ModuleHarness &module) {
        return committedElements<IMUPacket, IMU>(module, "imu");
    }
    static std::vector<Trigger> triggers(const ModuleHarness &module) {
        return committedElements<TriggerPacket, Trigger>(module, "triggers");
    }
    static std::vector<std::shared_ptr<const Frame>> frames(const ModuleHarness &module) {
        return module.committed<Frame>("frames");
    }

    // A flood of one message, the lines of `level` that begin with `prefix`: the first occurrence as it is, then
    // summaries that count the rest, the last of them at the end with the `total`; at most one summary a second
    // besides that one, in a conversion that took `elapsed`.
    static void expectCountedFlood(const ModuleHarness &module, const logLevel level, const std::string &prefix,
                                   const std::string &first, const uint64_t total,
                                   const std::chrono::steady_clock::duration elapsed) {
        std::vector<std::string> lines;
        for (const std::string &message : module.messages(level)) {
            if (message.starts_with(prefix)) {
                lines.push_back(message);
            }
        }
        ASSERT_GE(lines.size(), 2U);
        EXPECT_EQ(lines.front(), first);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        EXPECT_LE(lines.size(), static_cast<size_t>(2 + seconds)) << lines.back();
        static const std::regex summary(R"(\(repeated ([0-9]+) times since the last report, ([0-9]+) in all\)$)");
        uint64_t counted = 1;
        for (size_t i = 1; i < lines.size(); i++) {
            std::smatch match;
            ASSERT_TRUE(std::regex_search(lines[i], match, summary)) << lines[i];
            counted += std::stoull(match[1].str());
            EXPECT_EQ(std::stoull(match[2].str()), counted) << lines[i];
        }
        EXPECT_EQ(counted, total) << lines.back();
    }

    static std::string info(const ModuleHarness &module, const std::string &output, const std::string &key) {
        const Config::Node node = module.outputInfoNode(output);
        return node.exists<Config::STRING>(key) ? node.get<Config::STRING>(key) : "(none)";
    }
    static int32_t size(const ModuleHarness &module, const std::string &output, const std::string &key) {
        return module.outputInfoNode(output).get<Config::INT>(key);
    }

    // Removes the module (the next open makes a new one) and hands its whole log to `sink`, what its removal logged
    // included.
    void removeModule(std::vector<HarnessLogEntry> &sink) {
        if (module_) {
            module_->keepLogsAfterRemoval(&sink);
            module_.reset();
        }
    }

    TemporaryDirectory directory{"ek-converter-test"};
    bool started{false};

private:
    std::unique_ptr<ModuleHarness> module_;
};

} // namespace ek::test
