// ek_pelgrin and ek_pelgrin_m on the real module engine, in-process, on one simulated Pelgrin and one Pelgrin M
// camera: while both modules start, stream and stop, one thread keeps changing several option groups of both (events,
// IMU, triggers, system), so group listeners on that thread and the modules' own start-up applies meet. Nothing may
// deadlock or race, and the last value of every watched option reaches its camera, as the bus's request log shows.
// Also built with ThreadSanitizer.

#include "engine_fixture.hpp"
#include "simulated_bus.hpp"

#include "ek-processing/io/camera/usb_backend_selection.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef EK_PELGRIN_MODULE
#error "EK_PELGRIN_MODULE must name the ek_pelgrin library"
#endif
#ifndef EK_PELGRIN_M_MODULE
#error "EK_PELGRIN_M_MODULE must name the ek_pelgrin_m library"
#endif

// A module's group listeners run while their group node's lock is held, and removing the module node takes its
// children's locks after its own. The module removes its listeners before its node can go, so the two never run at
// once; the lock-order graph, which keeps every order ever seen, would still call it a cycle.
extern "C" const char *__tsan_default_suppressions() {
    return "deadlock:clearSubTree\n";
}

namespace pelgrin_modules_stress {

using ek::test::usb::SimulatedBus;

// One option the writer cycles through `values`, and the register write (module, parameter) each value becomes.
struct Watched {
    std::string group;
    std::string key;
    ek::Config::AttributeType type;
    std::vector<std::string> values;
    uint16_t module;
    uint16_t parameter;
    std::vector<uint32_t> codes;
};

struct Camera {
    std::string name;
    std::string library;
    std::string serial;
    // "bus-address" as the request log names the device.
    std::string address;
    std::vector<Watched> watched;
};

std::vector<std::string> numbers(const int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        texts.push_back(std::to_string(i));
    }
    return texts;
}

std::vector<uint32_t> identity(const uint32_t count) {
    std::vector<uint32_t> codes;
    for (uint32_t i = 0; i < count; ++i) {
        codes.push_back(i);
    }
    return codes;
}

const std::vector<std::string> ACCEL_RATES{"12.5 Hz", "25 Hz",  "50 Hz",  "100 Hz",
                                           "200 Hz",  "400 Hz", "800 Hz", "1600 Hz"};

const std::array<Camera, 2> CAMERAS{{
    {"pelgrin",
     "ek_pelgrin",
     "00000042",
     "1-4",
     {
         // The 640-wide sensor writes thresholds up to 8 as they are, to its register 0x1C.
         {"events/", "contrastThresholdOn", ek::Config::INT, numbers(9), 5, 0x1C, identity(9)},
         {"imu/", "accelDataRate", ek::Config::STRING, ACCEL_RATES, 3, 5, identity(8)},
         {"triggers/", "detectorRisingEdges", ek::Config::BOOL, {"false", "true"}, 4, 1, identity(2)},
     }},
    {"pelgrinm",
     "ek_pelgrin_m",
     "00000077",
     "1-6",
     {
         {"events/", "globalReset", ek::Config::BOOL, {"false", "true"}, 1, 9, identity(2)},
         {"events/", "flatten", ek::Config::STRING, {"none", "all ON", "ON only", "OFF only"}, 1, 4, identity(4)},
         {"imu/", "accelDataRate", ek::Config::STRING, ACCEL_RATES, 3, 5, {5, 6, 7, 8, 9, 10, 11, 12}},
     }},
}};

class PelgrinStressTest : public ek::test::EngineFixture {
protected:
    static void SetUpTestSuite() {
        EngineFixture::SetUpTestSuite();
        // A folder with the two modules alone, so that the module scan loads no other product module.
        std::string folder = (std::filesystem::temp_directory_path() / "ek-pelgrin-stress-XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        moduleFolder() = folder;
        for (const std::filesystem::path library : {EK_PELGRIN_MODULE, EK_PELGRIN_M_MODULE}) {
            std::filesystem::create_symlink(library, moduleFolder() / library.filename());
        }
    }

    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(moduleFolder(), ignored);
        EngineFixture::TearDownTestSuite();
    }

    void SetUp() override {
        EngineFixture::SetUp();
        const ek::Config::Node modules = ek::Config::GLOBAL.getNode("/system/modules/");
        modules.put<ek::Config::STRING>("modulesSearchPath",
                                        std::string(EK_ENGINE_MODULES_DIR) + "|" + moduleFolder().string());
        ek::ModulesUpdateInformation();
    }

    static std::filesystem::path &moduleFolder() {
        static std::filesystem::path path;
        return path;
    }

    static std::filesystem::path requestLog() { return moduleFolder() / "requests.log"; }

    // The process's bus: both cameras, every request logged. The modules' USB layer uses the same bus.
    static SimulatedBus *bus() {
        static SimulatedBus *const simulated = [] {
            const std::filesystem::path scenario = moduleFolder() / "bus.scenario";
            std::ofstream(scenario)
                << "requestLog " << requestLog().string() << "\n"
                << "device a family=Pelgrin product=0x8419 bcdDevice=0x0309 bus=1 address=4 serial=00000042 "
                   "variant=20\n"
                << "device b family=PelgrinM product=0x8419 bcdDevice=0x040A bus=1 address=6 serial=00000077 "
                   "variant=0\n";
            ::setenv("EK_USB_SCENARIO", scenario.c_str(), 1);
            return dynamic_cast<SimulatedBus *>(ek::io::camera::usb::simulatedBusFromEnvironment());
        }();
        return simulated;
    }

    static bool put(const ek::Config::Node &group, const Watched &option, const std::string &text) {
        switch (option.type) {
        case ek::Config::INT:
            return group.put<ek::Config::INT>(option.key, std::stoi(text));
        case ek::Config::BOOL:
            return group.put<ek::Config::BOOL>(option.key, text == "true");
        default:
            return group.put<ek::Config::STRING>(option.key, text);
        }
    }

    // The value of the last register write (module, parameter) the device at `address` received (4 bytes on the
    // Pelgrin, 8 on the Pelgrin M).
    static std::optional<uint64_t> lastWrite(const std::string &address, const uint16_t module,
                                             const uint16_t parameter) {
        const std::string prefix = fmt::format("{} OUT 0xBF 0x{:04X} 0x{:04X} ", address, module, parameter);
        std::optional<uint64_t> value;
        std::ifstream in(requestLog());
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(prefix)) {
                // The length, then the bytes.
                std::string bytes = line.substr(line.find(' ', prefix.size()) + 1);
                std::erase(bytes, ' ');
                value = std::stoull(bytes, nullptr, 16);
            }
        }
        return value;
    }
};

TEST_F(PelgrinStressTest, GroupChangesWhileTheModulesStartAndStreamAllReachTheCameras) {
    ASSERT_NE(bus(), nullptr);
    for (const Camera &camera : CAMERAS) {
        EXPECT_TRUE(ek::addModule(camera.name, camera.library, true)) << camera.name;
        moduleNode(camera.name).put<ek::Config::STRING>("serialNumber", camera.serial);
    }
    ek::test::engine::Probe &sink = add("sink", "engine_sink", "pelgrin[events]");
    setRunning("sink", true);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> stopWriting{false};
        std::atomic<int> rounds{0};
        // The index into `values` each watched option was last given.
        std::map<std::pair<size_t, size_t>, size_t> lastWritten;
        std::thread writer([&] {
            for (size_t i = (static_cast<size_t>(round) * 1000) + 1; !stopWriting.load(); ++i) {
                for (size_t c = 0; c < CAMERAS.size(); ++c) {
                    const ek::Config::Node node = moduleNode(CAMERAS[c].name);
                    for (size_t w = 0; w < CAMERAS[c].watched.size(); ++w) {
                        const Watched &option = CAMERAS[c].watched[w];
                        const size_t index = (i + w) % option.values.size();
                        const ek::Config::Node group = node.getRelativeNode(option.group);
                        if (put(group, option, option.values[index])) {
                            lastWritten[{c, w}] = index;
                        }
                    }
                    node.getRelativeNode("system/").put<ek::Config::INT>("timeInterval",
                                                                         1000 + static_cast<int32_t>(i % 10000));
                }
                rounds.fetch_add(1);
                // Every change sends requests over USB: paced, so the modules' own starts get their turns.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });

        for (const Camera &camera : CAMERAS) {
            setRunning(camera.name, true);
        }
        for (const Camera &camera : CAMERAS) {
            EXPECT_TRUE(ek::test::eventually([&] { return isRunning(camera.name); }, std::chrono::seconds(120)))
                << camera.name << " never ran";
        }
        const int64_t eventsBefore = sink.receivedEvents.load();
        EXPECT_TRUE(
            ek::test::eventually([&] { return sink.receivedEvents.load() > eventsBefore; }, std::chrono::seconds(120)))
            << "no events reached the consumer";
        // Changes also while both stream.
        const int roundsBefore = rounds.load();
        EXPECT_TRUE(
            ek::test::eventually([&] { return rounds.load() >= roundsBefore + 30; }, std::chrono::seconds(120)));
        stopWriting.store(true);
        writer.join();

        // The last value of each watched option reaches its camera, whichever path (start-up apply or listener)
        // carried it.
        for (size_t c = 0; c < CAMERAS.size(); ++c) {
            for (size_t w = 0; w < CAMERAS[c].watched.size(); ++w) {
                const Watched &option = CAMERAS[c].watched[w];
                ASSERT_TRUE(lastWritten.contains({c, w})) << option.key;
                const uint64_t expected = option.codes[lastWritten[{c, w}]];
                EXPECT_TRUE(ek::test::eventually(
                    [&] { return lastWrite(CAMERAS[c].address, option.module, option.parameter) == expected; },
                    std::chrono::seconds(30)))
                    << CAMERAS[c].name << " " << option.group << option.key << " holds "
                    << lastWrite(CAMERAS[c].address, option.module, option.parameter).value_or(UINT64_MAX) << ", not "
                    << expected;
            }
        }

        for (const Camera &camera : CAMERAS) {
            setRunning(camera.name, false);
            EXPECT_TRUE(ek::test::eventually([&] { return !isRunning(camera.name); }, std::chrono::seconds(120)))
                << camera.name << " never stopped";
        }
    }
}

} // namespace pelgrin_modules_stress
