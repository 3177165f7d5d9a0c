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

#include <filesystem>
#include <memory>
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

    static std::string info(const ModuleHarness &module, const std::string &output, const std::string &key) {
        const Config::Node node = module.outputInfoNode(output);
        return node.exists<Config::STRING>(key) ? node.get<Config::STRING>(key) : "(none)";
    }
    static int32_t size(const ModuleHarness &module, const std::string &output, const std::string &key) {
        return module.outputInfoNode(output).get<Config::INT>(key);
    }

    TemporaryDirectory directory{"ek-converter-test"};
    bool started{false};

private:
    std::unique_ptr<ModuleHarness> module_;
};

} // namespace ek::test
