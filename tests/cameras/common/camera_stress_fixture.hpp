#pragma once

// The camera modules' stress programs (*_stress.cpp) on the real module engine, in-process: a module folder holding
// only the camera module under test, EK_CAMERA_MODULE (so that the module scan loads no other product module), the
// process's
// simulated bus with every request logged, which the modules' USB layer also uses, and the option-change rounds the
// programs share: a writer thread that keeps changing watched options while the modules start, stream and stop, after
// which the last value of every watched option must have reached its camera. Also built with ThreadSanitizer.

#include "engine_fixture.hpp"
#include "file_text.hpp"
#include "process_bus.hpp"
#include "register_writes.hpp"
#include "simulated_bus.hpp"

#include "ek-sdk/config.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ek::test {

#ifndef EK_CAMERA_MODULE
#error "EK_CAMERA_MODULE must name the library of the camera module under test"
#endif

class CameraStressTest : public EngineFixture {
protected:
    static void SetUpTestSuite() {
        EngineFixture::SetUpTestSuite();
        std::string folder = (std::filesystem::temp_directory_path() / "ek-camera-stress-XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        moduleFolder() = folder;
        const std::filesystem::path library(EK_CAMERA_MODULE);
        std::filesystem::create_symlink(library, moduleFolder() / library.filename());
    }

    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(moduleFolder(), ignored);
        EngineFixture::TearDownTestSuite();
    }

    void SetUp() override {
        EngineFixture::SetUp();
        Config::GLOBAL.getNode("/system/modules/")
            .put<Config::STRING>("modulesSearchPath",
                                 std::string(EK_ENGINE_MODULES_DIR) + "|" + moduleFolder().string());
        ModulesUpdateInformation();
    }

    static std::filesystem::path &moduleFolder() {
        static std::filesystem::path path;
        return path;
    }

    static std::filesystem::path requestLog() { return moduleFolder() / "requests.log"; }

    // The process's bus, made at the first call from the scenario's device lines, with every request logged.
    static usb::SimulatedBus *bus(const std::vector<std::string> &devices = {}) {
        std::vector<std::string> lines{"requestLog " + requestLog().string()};
        lines.insert(lines.end(), devices.begin(), devices.end());
        return processBus(lines);
    }

    // The value of the last write (module, parameter) camera `device` ("bus-address") received; nothing before any.
    static std::optional<uint64_t> lastWrite(const std::string &device, const uint16_t module,
                                             const uint16_t parameter) {
        const uint64_t value = ek::test::lastWrite(registerWrites(readLines(requestLog()), device), module, parameter);
        return value == UINT64_MAX ? std::nullopt : std::optional<uint64_t>(value);
    }

    // One option the writer cycles through `values`, and the register write (module, parameter) each value becomes.
    struct Watched {
        std::string group;
        std::string key;
        Config::AttributeType type;
        std::vector<std::string> values;
        uint16_t module;
        uint16_t parameter;
        std::vector<uint64_t> codes;
    };

    struct Camera {
        // The module's name; the module is added (not yet running) and given the serial number.
        std::string name;
        std::string library;
        std::string serial;
        // "bus-address" as the request log names the device.
        std::string device;
        std::vector<Watched> watched;
    };

    // Adds the camera's module, not yet running, for the camera of its serial number.
    static void addCamera(const Camera &camera) {
        EXPECT_TRUE(addModule(camera.name, camera.library, true)) << camera.name;
        moduleNode(camera.name).put<Config::STRING>("serialNumber", camera.serial);
    }

    static std::vector<std::string> numbers(const int count) {
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) {
            texts.push_back(std::to_string(i));
        }
        return texts;
    }

    static std::vector<uint64_t> identity(const uint64_t count) {
        std::vector<uint64_t> codes;
        for (uint64_t i = 0; i < count; ++i) {
            codes.push_back(i);
        }
        return codes;
    }

    // Rounds in which one thread keeps changing every watched option (and `system/timeInterval`) of `cameras` while
    // they start, stream into `consumer` (a running sink fed by the first camera) and stop; after each round the last
    // value of every watched option, whichever path carried it (start-up apply or listener), is on its camera.
    void groupChangeRounds(const std::vector<Camera> &cameras, const engine::Probe &consumer, const int rounds) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(round);
            std::atomic<bool> stopWriting{false};
            std::atomic<int> written{0};
            // The index into `values` each watched option was last given.
            std::map<std::pair<size_t, size_t>, size_t> lastWritten;
            std::thread writer([&] {
                for (size_t i = (static_cast<size_t>(round) * 1000) + 1; !stopWriting.load(); ++i) {
                    for (size_t c = 0; c < cameras.size(); ++c) {
                        const Config::Node node = moduleNode(cameras[c].name);
                        for (size_t w = 0; w < cameras[c].watched.size(); ++w) {
                            const Watched &option = cameras[c].watched[w];
                            const size_t index = (i + w) % option.values.size();
                            if (put(node.getRelativeNode(option.group), option, option.values[index])) {
                                lastWritten[{c, w}] = index;
                            }
                        }
                        node.getRelativeNode("system/").put<Config::INT>("timeInterval",
                                                                         1000 + static_cast<int32_t>(i % 10000));
                    }
                    written.fetch_add(1);
                    // Every change sends requests over USB: paced, so the modules' own starts get their turns.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });

            for (const Camera &camera : cameras) {
                setRunning(camera.name, true);
            }
            for (const Camera &camera : cameras) {
                EXPECT_TRUE(eventually([&] { return isRunning(camera.name); }, STUCK_AFTER))
                    << camera.name << " never ran";
            }
            const int64_t eventsBefore = consumer.receivedEvents.load();
            EXPECT_TRUE(eventually([&] { return consumer.receivedEvents.load() > eventsBefore; }, STUCK_AFTER))
                << "no events reached the consumer";
            // Changes also while the cameras stream.
            const int writtenBefore = written.load();
            EXPECT_TRUE(eventuallyWhileProgressing([&] { return written.load() >= writtenBefore + 30; },
                                                   [&] { return written.load(); }, STUCK_AFTER));
            stopWriting.store(true);
            writer.join();

            for (size_t c = 0; c < cameras.size(); ++c) {
                for (size_t w = 0; w < cameras[c].watched.size(); ++w) {
                    const Watched &option = cameras[c].watched[w];
                    ASSERT_TRUE(lastWritten.contains({c, w})) << option.key;
                    const uint64_t expected = option.codes[lastWritten[{c, w}]];
                    EXPECT_TRUE(eventually(
                        [&] { return lastWrite(cameras[c].device, option.module, option.parameter) == expected; },
                        STUCK_AFTER))
                        << cameras[c].name << " " << option.group << option.key << " holds "
                        << lastWrite(cameras[c].device, option.module, option.parameter).value_or(UINT64_MAX)
                        << ", not " << expected;
                }
            }

            for (const Camera &camera : cameras) {
                setRunning(camera.name, false);
                EXPECT_TRUE(eventually([&] { return !isRunning(camera.name); }, STUCK_AFTER))
                    << camera.name << " never stopped";
            }
        }
    }

private:
    static bool put(const Config::Node &group, const Watched &option, const std::string &text) {
        switch (option.type) {
        case Config::INT:
            return group.put<Config::INT>(option.key, std::stoi(text));
        case Config::BOOL:
            return group.put<Config::BOOL>(option.key, text == "true");
        default:
            return group.put<Config::STRING>(option.key, text);
        }
    }
};

} // namespace ek::test
