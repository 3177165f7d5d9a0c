// What every camera module does alike, in-process on the process's simulated bus with one camera of each family: a
// module that falls behind its camera says what the camera's queues overwrote while it runs and sums it up when it
// closes, a stream whose device time goes back is one readable ERROR line (the exception's summary, never its
// source path or stack trace), each text given by mistake to a list option of the camera gets one answer, and a save
// holds every setting of the camera whether it runs, was unplugged or is not there.

#include "list_option_mistakes.hpp"
#include "module_harness.hpp"
#include "orlith_camera_model.hpp"
#include "pelgrin_camera_model.hpp"
#include "pelgrin_m_camera_model.hpp"
#include "process_bus.hpp"
#include "process_runner.hpp"
#include "quarl_camera_model.hpp"
#include "saved_settings.hpp"
#include "simulated_bus.hpp"
#include "tarin_camera_model.hpp"
#include "temporary_directory.hpp"
#include "word_stream_camera.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace camera_modules_test {

using ek::test::ModuleHarness;
using ek::test::waitUntil;
using ek::test::usb::DeviceModel;
using ek::test::usb::DeviceSpec;
using ek::test::usb::SimulatedBus;
using namespace ek::test::usb;

constexpr std::chrono::seconds TIMEOUT{120};
// The modules' time interval: one batch per millisecond of device time.
constexpr int32_t INTERVAL_US = 1000;

struct ModuleCase {
    const char *name;
    const char *library;
    DeviceSpec spec;
    // Batches' worth of data the camera sent so far: device time in intervals, or real frames (one batch each).
    std::function<int64_t(DeviceModel &)> progress;
    // The camera's next data goes back in device time.
    std::function<void(DeviceModel &)> timeGoesBack;
};

std::ostream &operator<<(std::ostream &out, const ModuleCase &module) {
    return out << module.name;
}

const std::array<ModuleCase, 5> &modules() {
    static const std::array<ModuleCase, 5> cases{{
        {"tarin", EK_TARIN_MODULE, TarinCameraModel::spec(),
         [](DeviceModel &m) { return dynamic_cast<WordStreamCamera &>(m).deviceTime() / INTERVAL_US; },
         // Timestamps 1 µs into the wrap, twice, after a later one.
         [](DeviceModel &m) {
             dynamic_cast<TarinCameraModel &>(m).injectWords({0x8001, 0x8001});
         }},
        {"pelgrin", EK_PELGRIN_MODULE, PelgrinCameraModel::spec(),
         [](DeviceModel &m) { return dynamic_cast<WordStreamCamera &>(m).deviceTime() / INTERVAL_US; },
         [](DeviceModel &m) {
             dynamic_cast<PelgrinCameraModel &>(m).injectWords({0x8001, 0x8001});
         }},
        // The SX960 sensor: the SX640's parser drops a slot that goes back as a fault of the slot.
        {"pelgrin_m", EK_PELGRIN_M_MODULE, PelgrinMCameraModel::spec(PelgrinMCameraModel::SX960),
         [](DeviceModel &m) {
             return static_cast<int64_t>(dynamic_cast<PelgrinMCameraModel &>(m).millisecondsSent()) * 1000 /
                    INTERVAL_US;
         },
         [](DeviceModel &m) { dynamic_cast<PelgrinMCameraModel &>(m).repeatReference(); }},
        {"quarl", EK_QUARL_MODULE, QuarlCameraModel::spec(),
         [](DeviceModel &m) { return dynamic_cast<QuarlCameraModel &>(m).deviceTime() / INTERVAL_US; },
         [](DeviceModel &m) { dynamic_cast<QuarlCameraModel &>(m).sendEarlierTimestamp(); }},
        {"orlith", EK_ORLITH_MODULE, OrlithCameraModel::spec(),
         [](DeviceModel &m) { return static_cast<int64_t>(dynamic_cast<OrlithCameraModel &>(m).realFramesSent()); },
         [](DeviceModel &m) { dynamic_cast<OrlithCameraModel &>(m).repeatTimestamp(); }},
    }};
    return cases;
}

// One camera of each family on the process's bus, for all tests.
class Cameras {
public:
    static Cameras &instance() {
        static Cameras cameras;
        return cameras;
    }

    SimulatedBus::DeviceId id(const std::string &name) const { return ids_.at(index(name)); }

    void unplug(const std::string &name) { ek::test::processBus()->unplug(id(name)); }

    // The camera back on the bus, for the tests after: a new camera of the same kind.
    void replug(const std::string &name) {
        const size_t at = index(name);
        ids_.at(at) = ek::test::processBus()->plug(modules().at(at).spec);
    }

private:
    static size_t index(const std::string &name) {
        const auto found = std::find_if(modules().begin(), modules().end(),
                                        [&name](const ModuleCase &module) { return module.name == name; });
        return static_cast<size_t>(found - modules().begin());
    }

    Cameras() {
        SimulatedBus *bus = ek::test::processBus();
        for (const ModuleCase &module : modules()) {
            ids_.push_back(bus->plug(module.spec));
        }
    }

    std::vector<SimulatedBus::DeviceId> ids_;
};

class CameraModulesTest : public ::testing::TestWithParam<ModuleCase> {
protected:
    void SetUp() override {
        ASSERT_NE(ek::test::processBus(), nullptr);
        id_ = Cameras::instance().id(GetParam().name);
        if (GetParam().spec.family == "Orlith") {
            // Frames are the Orlith's batches; a few hundred of them suffice.
            withCamera([](DeviceModel &m) {
                auto &model = dynamic_cast<OrlithCameraModel &>(m);
                model.setRealFrameRateLimit(30);
                model.setStreaming(true);
            });
        }
    }

    void withCamera(const std::function<void(DeviceModel &)> &action) const {
        ek::test::processBus()->withModel(id_, action);
    }

    int64_t progress() const {
        int64_t value = 0;
        withCamera([&](DeviceModel &model) { value = GetParam().progress(model); });
        return value;
    }

    // The module with its interval at one batch per millisecond, started.
    void start(ModuleHarness &module) const {
        ASSERT_TRUE(module.staticInitSucceeded());
        module.node().getRelativeNode("system/").put<ek::Config::INT>("timeInterval", INTERVAL_US);
        ASSERT_TRUE(module.start());
    }

    // Steps the module whenever the camera sent `batches` more batches' worth of data (a new time base starts the
    // count anew) until `done` holds or the module stopped.
    bool stepBehind(ModuleHarness &module, const int64_t batches, const std::function<bool()> &done) const {
        int64_t last = progress();
        return waitUntil(
            [&] {
                const int64_t now = progress();
                if (now < last) {
                    last = now;
                } else if (now >= last + batches) {
                    module.step();
                    last = now;
                }
                return done() || !module.isRunning();
            },
            TIMEOUT);
    }

    static std::vector<std::string> containing(const ModuleHarness &module, const ek::logLevel level,
                                               const std::string &part) {
        std::vector<std::string> found;
        for (const std::string &message : module.messages(level)) {
            if (message.find(part) != std::string::npos) {
                found.push_back(message);
            }
        }
        return found;
    }

    SimulatedBus::DeviceId id_ = 0;
};

// A module stepped once for every four batches the camera makes falls behind: the queues overwrite their oldest
// entries, which the module says while it runs (with the counts since its last line) and sums up when it closes.
TEST_P(CameraModulesTest, AModuleThatFallsBehindSaysWhatWasOverwritten) {
    ModuleHarness module(std::string(GetParam().name) + "_behind", GetParam().library);
    start(module);
    const std::string running = "Data overwritten before it was sent on, since the last report: ";
    ASSERT_TRUE(stepBehind(module, 4, [&] { return !containing(module, ek::logLevel::WARNING, running).empty(); }));
    ASSERT_TRUE(module.isRunning()) << "the camera kept streaming";
    const std::vector<std::string> lines = containing(module, ek::logLevel::WARNING, running);
    ASSERT_EQ(lines.size(), 1U) << "at most one a second";
    EXPECT_NE(lines.front().find(" event batches, "), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find("(the module falls behind the camera)."), std::string::npos) << lines.front();
    EXPECT_EQ(lines.front().find(running + "0 event batches, 0 frames, 0 IMU batches, 0 trigger batches ("),
              std::string::npos)
        << "a line says what was lost";

    module.stop();
    const std::vector<std::string> summary =
        containing(module, ek::logLevel::WARNING, "Data overwritten before it was sent on: ");
    ASSERT_EQ(summary.size(), 1U);
    EXPECT_NE(summary.front().find(" trigger batches"), std::string::npos) << summary.front();
}

// Device time that goes back is a fault of the stream: one ERROR line with the exception's reason.
TEST_P(CameraModulesTest, DeviceTimeThatGoesBackIsOneReadableErrorLine) {
    ModuleHarness module(std::string(GetParam().name) + "_back", GetParam().library);
    start(module);
    // The time base runs: the camera sent data after the start's timestamp reset.
    int64_t sent = 0;
    ASSERT_TRUE(stepBehind(module, 1, [&] { return ++sent > 3; }));
    withCamera(GetParam().timeGoesBack);
    std::vector<std::string> errors;
    ASSERT_TRUE(stepBehind(module, 1, [&] {
        errors = containing(module, ek::logLevel::ERROR, "monotonic device timestamp detected");
        return !errors.empty();
    }));
    ASSERT_FALSE(errors.empty());
    for (const std::string &line : errors) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find("Stacktrace"), std::string::npos) << line;
        EXPECT_EQ(line.find(".hpp"), std::string::npos) << line;
        EXPECT_EQ(line.find(".cpp"), std::string::npos) << line;
        EXPECT_NE(line.find(" failed, "), std::string::npos) << line;
        EXPECT_NE(line.find(": non "), std::string::npos) << line;
        EXPECT_EQ(line.find("RuntimeError"), std::string::npos) << line;
    }
    module.stop();
}

// Every list option of the camera, found from its table once the camera is open, given the texts a user gives by
// mistake from a configuration file and while it runs.
TEST_P(CameraModulesTest, EachMistakenTextOfAListOptionGetsOneAnswer) {
    const std::string library = GetParam().library;
    ek::test::checkEveryListOption(
        [&library](const std::string &name) { return std::make_unique<ModuleHarness>(name, library); },
        [](ModuleHarness &module) {
            module.node().getRelativeNode("system/").put<ek::Config::INT>("timeInterval", INTERVAL_US);
        },
        [](const std::string &) { return std::string(); });
}

// What the tree holds of a camera module, a save holds, whatever the camera does: a stop leaves every setting a
// setting, and every setting, those the camera declares once it is open among them, given another value while the
// module is stopped (the camera takes them all at the next start), is saved stopped, running, with the camera
// unplugged (the module failed) and stopped again. That save, loaded as a configuration file is before the camera is
// there, is saved again while the module finds no camera: the settings only an open camera declares are still in the
// tree, with the values the file gave, and so in the save. Left as they are: the serial number, which picks the
// camera, and the names of the cameras to synchronise with, which must name modules (and be empty on a camera that
// `setMaster` made secondary).
TEST_P(CameraModulesTest, TheSaveHoldsEverySettingWhateverTheCameraDoes) {
    const ek::test::TemporaryDirectory scratch("ek-camera-save");
    const std::filesystem::path tuned = scratch.path() / "tuned.xml";
    const std::string name = std::string(GetParam().name) + "_saved";
    std::vector<std::string> settings;
    // No frames: the camera's answers to the settings sent at a start would wait behind the parsing of its images.
    withCamera([](DeviceModel &model) {
        if (auto *tarin = dynamic_cast<TarinCameraModel *>(&model)) {
            tarin->setFramesEnabled(false);
        }
        if (auto *orlith = dynamic_cast<OrlithCameraModel *>(&model)) {
            orlith->setStreaming(false);
        }
    });
    {
        ModuleHarness module(name, GetParam().library);
        const std::set<std::string> declared = ek::test::settingsOf(module.node());
        // A run on the camera's defaults (automatic exposure, which makes the exposure the camera's) leaves every
        // setting a setting once it stops.
        start(module);
        module.stop();
        ek::test::expectSettingsKept(module.node(), declared, "after a stop");
        settings = ek::test::changeEverySetting(module.node(), {{}, {"serialNumber", "syncWith"}});
        ek::test::expectSaveHolds(module.node(), tuned, settings, "stopped");
        ASSERT_TRUE(module.start()) << module.lastProblem();
        module.runCycles(2);
        ek::test::expectSaveHolds(module.node(), tuned, settings, "running");

        Cameras::instance().unplug(GetParam().name);
        ASSERT_TRUE(waitUntil(
            [&] {
                module.step();
                return !module.isRunning();
            },
            TIMEOUT));
        EXPECT_TRUE(module.failed());
        ek::test::expectSaveHolds(module.node(), tuned, settings, "with its camera unplugged");
        module.stop();
        ek::test::expectSaveHolds(module.node(), tuned, settings, "stopped after the camera went away");
        ek::test::expectSettingsKept(module.node(), {settings.begin(), settings.end()}, "after the camera went away");
    }

    ASSERT_TRUE(ekConfigNodeImportSubTreeFromXML(ek::Config::GLOBAL.getNode("/"), tuned.c_str(), true));
    {
        ModuleHarness module(name, GetParam().library);
        EXPECT_FALSE(module.start());
        ek::test::expectFileValuesHeld(module.node(), tuned, settings);
        ek::test::expectSaveHolds(module.node(), scratch.path() / "again.xml", settings, "without a camera");
    }
    Cameras::instance().replug(GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Modules, CameraModulesTest, ::testing::ValuesIn(modules()),
                         [](const ::testing::TestParamInfo<ModuleCase> &info) { return std::string(info.param.name); });

} // namespace camera_modules_test
