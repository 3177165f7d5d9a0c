// The whole viewing chain as a person runs it: ek-runtime on a virtual X screen (Xvfb) with a stand-in camera,
// the event visualizer and two frame windows side by side, each on its own module thread; and a recording played
// into the event visualizer and a window, paused, moved and resumed. Everything is started and stopped with
// ek-control. The screen is read from Xvfb's frame-buffer file and checked pixel by pixel.

#include "file_text.hpp"
#include "graph_module.hpp"
#include "module_harness.hpp"
#include "process_runner.hpp"
#include "runtime_home.hpp"
#include "runtime_process.hpp"
#include "synthetic_recording.hpp"

#include "ek-processing/data/event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using ek::test::ChildProcess;
using ek::test::ProcessOptions;
using ek::test::readFileText;
using ek::test::RuntimeProcess;
using ek::test::waitUntil;

#if defined(EK_RUNTIME_PATH) && defined(EK_CONTROL_PATH)

// Generous: everything runs under the sanitizers.
constexpr auto TIMEOUT = 60s;
const char *const XVFB = "/usr/bin/Xvfb";

// SDL's X11 back end and the libraries under it (D-Bus, Xlib's input methods, the GL driver) keep memory until
// the process ends, reached only through frames that the sanitizer's fast unwinder cannot follow, so it can be
// neither suppressed nor unwound fully at a bearable speed. The run inside ek-runtime therefore goes without leak
// detection; the modules' own SDL objects are leak-checked by the dummy-driver tests.

struct Rgb {
    uint8_t red;
    uint8_t green;
    uint8_t blue;

    bool operator==(const Rgb &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Rgb &color) {
    return out << "rgb(" << int(color.red) << ", " << int(color.green) << ", " << int(color.blue) << ")";
}

const Rgb MAGENTA{255, 0, 255};
const Rgb CYAN{0, 255, 255};
const Rgb WHITE{255, 255, 255};
const Rgb BLACK{0, 0, 0};
// The event visualizer's default ON and OFF colours.
const Rgb ON_COLOR{0x00, 0x5D, 0xB7};
const Rgb OFF_COLOR{0x2B, 0x2B, 0x2B};

// The screen as Xvfb keeps it in its frame-buffer file: an XWD image, header in big-endian order, pixels in the
// order the header names.
class Screen {
public:
    explicit Screen(const fs::path &file) {
        const std::string bytes = readFileText(file.string());
        if (bytes.size() < 100) {
            return;
        }
        const auto field = [&](size_t index) {
            const auto *p = reinterpret_cast<const unsigned char *>(bytes.data()) + index * 4;
            return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
        };
        const uint32_t headerSize = field(0);
        width_ = field(4);
        height_ = field(5);
        lsbFirst_ = field(7) == 0;
        bitsPerPixel_ = field(11);
        bytesPerLine_ = field(12);
        masks_[0] = field(14);
        masks_[1] = field(15);
        masks_[2] = field(16);
        const uint32_t colors = field(19);
        const size_t start = size_t(headerSize) + size_t(colors) * 12;
        if (field(1) != 7 || bitsPerPixel_ != 32 || start + size_t(bytesPerLine_) * height_ > bytes.size()) {
            return;
        }
        pixels_ = bytes.substr(start, size_t(bytesPerLine_) * height_);
    }

    bool valid() const { return !pixels_.empty(); }

    std::optional<Rgb> at(uint32_t x, uint32_t y) const {
        if (!valid() || x >= width_ || y >= height_) {
            return std::nullopt;
        }
        const auto *p = reinterpret_cast<const unsigned char *>(pixels_.data()) + size_t(y) * bytesPerLine_ + x * 4;
        const uint32_t value = lsbFirst_
                                   ? (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]
                                   : (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        return Rgb{channel(value, masks_[0]), channel(value, masks_[1]), channel(value, masks_[2])};
    }

private:
    static uint8_t channel(uint32_t value, uint32_t mask) {
        if (mask == 0) {
            return 0;
        }
        const int shift = __builtin_ctz(mask);
        return uint8_t(((value & mask) >> shift) * 255 / (mask >> shift));
    }

    std::string pixels_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t bitsPerPixel_ = 0;
    uint32_t bytesPerLine_ = 0;
    uint32_t masks_[3] = {0, 0, 0};
    bool lsbFirst_ = true;
};

struct Probe {
    const char *where;
    int x;
    int y;
    Rgb expected;
};

// A source, the event visualizer and two windows: the left half of the screen with magenta bars, the right half
// with cyan ones. The 160 x 60 picture fits a 320 x 480 window as 320 x 120 at y 180.
const std::string GRAPH_XML = ek::test::graphXml({
    {"camera", "ek_visualization_test_source", {}, {}},
    {"events", "ek_event_visualizer", {}, {{"events", "camera[events]"}}},
    {"left",
     "ek_visualizer",
     {{"windowWidth", "float", "50"}, {"windowHeight", "float", "100"}, {"backgroundColor", "string", "FF00FF"}},
     {{"frames", "events[frames]"}}},
    {"right",
     "ek_visualizer",
     {{"windowPositionX", "float", "50"},
      {"windowWidth", "float", "50"},
      {"windowHeight", "float", "100"},
      {"backgroundColor", "string", "00FFFF"}},
     {{"frames", "events[frames]"}}},
});

class ViewingChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(XVFB)) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        home.addModule(EK_VISUALIZATION_SOURCE_MODULE);
        startDisplay();
    }

    void TearDown() override {
        runtime.reset();
        display.reset();
    }

    // A free display number: Xvfb ends at once when the number is taken.
    void startDisplay() {
        const fs::path frameBuffers = home.path() / "screen";
        fs::create_directory(frameBuffers);
        for (int attempt = 0; attempt < 40 && !display; attempt++) {
            const int number = 100 + (::getpid() + attempt * 7) % 400;
            if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
                continue;
            }
            const std::string name = std::string(":") + std::to_string(number);
            ProcessOptions options;
            options.arguments = {name,        "-screen", "0",   "640x480x24", "-fbdir", frameBuffers.string(),
                                 "-nolisten", "tcp",     "-br", "-noreset"};
            auto server = std::make_unique<ChildProcess>(XVFB, options);
            const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
            waitUntil([&] { return !server->running() || (fs::exists(socket) && Screen(screenFile()).valid()); },
                      TIMEOUT);
            if (server->running() && fs::exists(socket)) {
                display = std::move(server);
                displayName = name;
            }
        }
        ASSERT_TRUE(display) << "no virtual screen could be started";
    }

    fs::path screenFile() const { return home.path() / "screen" / "Xvfb_screen0"; }

    std::string log() const { return home.log(); }

    uint16_t startRuntime(const std::string &graph = GRAPH_XML) {
        const fs::path config = home.path() / "viewing.xml";
        std::ofstream(config) << graph;
        const char *asanOptions = std::getenv("ASAN_OPTIONS");
        const std::string inherited =
            (asanOptions != nullptr && *asanOptions != 0) ? std::string(asanOptions) + ":" : "";
        ProcessOptions options;
        options.arguments = {"--config", config.string()};
        options.environment = home.environment();
        options.environment.insert({{"DISPLAY", displayName},
                                    {"SDL_VIDEODRIVER", "x11"},
                                    {"SDL_RENDER_DRIVER", std::nullopt},
                                    {"ASAN_OPTIONS", inherited + "detect_leaks=0"}});
        options.workingDirectory = home.path().string();
        runtime = std::make_unique<RuntimeProcess>(EK_RUNTIME_PATH, options);

        const uint16_t port = runtime->waitForPort(home.logPath());
        EXPECT_NE(port, 0) << "not ready; log:\n" << log() << "\nerror output:\n" << runtime->standardError();
        return port;
    }

    // One ek-control command in script mode; its output.
    std::string control(uint16_t port, const std::vector<std::string> &command) {
        ProcessOptions options;
        options.arguments = {"--port", std::to_string(port), "--script"};
        options.arguments.insert(options.arguments.end(), command.begin(), command.end());
        options.environment = {{"HOME", home.path().string()}};
        ChildProcess client(EK_CONTROL_PATH, options);
        const auto ended = client.waitForExit(TIMEOUT);
        EXPECT_TRUE(ended && ended->exited() && ended->status == 0)
            << "ek-control failed: " << client.standardOutput() << client.standardError();
        return client.standardOutput();
    }

    // Ends ek-runtime as a person would, through ek-control: it must end normally, no window having been closed by
    // request and no module having failed on the way.
    void quitWithControl(uint16_t port) {
        control(port, {"put", "/system/", "running", "false"});
        const auto ended = runtime->waitForExit(TIMEOUT);
        ASSERT_TRUE(ended) << "ek-runtime did not stop";
        EXPECT_TRUE(ended->exited() && ended->status == 0) << runtime->standardError();
        const std::string text = log();
        EXPECT_EQ(text.find(": ERROR: "), std::string::npos) << text;
        EXPECT_EQ(text.find("Requested window closing."), std::string::npos) << text;
    }

    // Waits until every probe shows its colour; reports the ones that do not.
    void expectScreen(const std::vector<Probe> &probes) {
        std::string mismatches;
        const bool shown = waitUntil(
            [&] {
                const Screen screen(screenFile());
                std::ostringstream report;
                for (const Probe &probe : probes) {
                    const std::optional<Rgb> seen = screen.at(probe.x, probe.y);
                    if (!seen || *seen != probe.expected) {
                        report << probe.where << " at (" << probe.x << ", " << probe.y << "): expected "
                               << probe.expected << ", seen ";
                        if (seen) {
                            report << *seen;
                        } else {
                            report << "nothing";
                        }
                        report << "\n";
                    }
                }
                mismatches = report.str();
                return mismatches.empty();
            },
            TIMEOUT);
        EXPECT_TRUE(shown) << mismatches << "log:\n" << log();
    }

    const ek::test::RuntimeHome home{"ek-viewing"};
    std::unique_ptr<ChildProcess> display;
    std::string displayName;
    std::unique_ptr<RuntimeProcess> runtime;
};

TEST_F(ViewingChainTest, TwoWindowsShowTheEventStreamAndStopWithTheirModules) {
    const uint16_t port = startRuntime();
    ASSERT_NE(port, 0);
    // A stopped module has no window.
    expectScreen({{"empty screen", 320, 240, BLACK}});

    for (const char *module : {"camera", "events", "left", "right"}) {
        control(port, {"put", std::string("/mainloop/") + module + "/", "running", "true"});
    }
    const std::vector<Probe> left{
        {"left bar above", 160, 90, MAGENTA},   {"left bar below", 160, 400, MAGENTA},
        {"left ON quarter", 80, 210, ON_COLOR}, {"left OFF quarter", 240, 270, OFF_COLOR},
        {"left background", 240, 210, WHITE},   {"left background", 80, 270, WHITE},
    };
    const std::vector<Probe> right{
        {"right bar above", 480, 90, CYAN},       {"right bar below", 480, 400, CYAN},
        {"right ON quarter", 400, 210, ON_COLOR}, {"right OFF quarter", 560, 270, OFF_COLOR},
        {"right background", 560, 210, WHITE},
    };
    std::vector<Probe> both = left;
    both.insert(both.end(), right.begin(), right.end());
    expectScreen(both);

    // Stopping one window removes it and leaves the other one drawing.
    control(port, {"put", "/mainloop/right/", "running", "false"});
    std::vector<Probe> leftOnly = left;
    leftOnly.push_back({"right half after its stop", 480, 90, BLACK});
    leftOnly.push_back({"right half after its stop", 400, 210, BLACK});
    expectScreen(leftOnly);
    EXPECT_NE(control(port, {"get", "/mainloop/left/", "isRunning"}).find("true"), std::string::npos);

    quitWithControl(port);
}

// A recording of a 32 x 16 array: every 30 ms the picture of the stand-in camera (ON events over the top-left
// quarter, OFF events over the bottom-right one), drawn one event per microsecond, for its first 20 seconds, then
// the picture with the polarities swapped for another 20 seconds.
constexpr int16_t RECORDED_X = 32;
constexpr int16_t RECORDED_Y = 16;
constexpr int64_t RECORDED_FIRST = 1'000'000;
constexpr int64_t RECORDED_PERIOD = 30'000;
constexpr int64_t RECORDED_SWAP = 20'000'000;
constexpr int64_t RECORDED_LENGTH = 40'000'000;

fs::path recordPictures(const fs::path &directory) {
    ek::test::SyntheticRecording recording(directory, "pictures", ek::CompressionType::LZ4,
                                           {{0, "events", "EVTS", RECORDED_X, RECORDED_Y, "Picture camera"}});
    const ekType eventType = ek::test::systemType("EVTS");
    for (int64_t time = 0; time < RECORDED_LENGTH; time += RECORDED_PERIOD) {
        const bool swapped = time >= RECORDED_SWAP;
        ek::EventPacket packet;
        for (int16_t y = 0; y < RECORDED_Y; y++) {
            for (int16_t x = 0; x < RECORDED_X; x++) {
                const bool left = x < RECORDED_X / 2;
                const bool top = y < RECORDED_Y / 2;
                if (left == top) {
                    const auto order = static_cast<int64_t>(packet.elements.size());
                    packet.elements.push_back({RECORDED_FIRST + time + order, x, y, top != swapped, {}});
                }
            }
        }
        recording.add(0, eventType, &packet);
    }
    return recording.close();
}

// The recording played at its own pace into the event visualizer and one window filling the screen: the 32 x 16
// picture fits it as 640 x 320 at y 80, with magenta bars above and below.
std::string playbackGraph(const fs::path &recording) {
    return ek::test::graphXml({
        {"player", "ek_input_file", {{"file", "string", recording.string()}}, {}},
        {"events", "ek_event_visualizer", {}, {{"events", "player[events]"}}},
        {"window",
         "ek_visualizer",
         {{"windowWidth", "float", "100"}, {"windowHeight", "float", "100"}, {"backgroundColor", "string", "FF00FF"}},
         {{"frames", "events[frames]"}}},
    });
}

TEST_F(ViewingChainTest, ARecordingIsWatchedPausedMovedAndResumed) {
    const uint16_t port = startRuntime(playbackGraph(recordPictures(home.path())));
    ASSERT_NE(port, 0);
    expectScreen({{"empty screen", 320, 240, BLACK}});

    for (const char *module : {"player", "events", "window"}) {
        control(port, {"put", std::string("/mainloop/") + module + "/", "running", "true"});
    }
    const std::vector<Probe> bars{{"bar above", 320, 40, MAGENTA}, {"bar below", 320, 440, MAGENTA}};
    const auto picture = [&bars](const Rgb &topLeft, const Rgb &bottomRight) {
        std::vector<Probe> probes = bars;
        probes.push_back({"top-left quarter", 160, 160, topLeft});
        probes.push_back({"bottom-right quarter", 480, 320, bottomRight});
        probes.push_back({"top-right quarter", 480, 160, WHITE});
        probes.push_back({"bottom-left quarter", 160, 320, WHITE});
        return probes;
    };
    expectScreen(picture(ON_COLOR, OFF_COLOR));

    // Paused, the window keeps the last picture.
    control(port, {"put", "/mainloop/player/", "pause", "true"});
    expectScreen(picture(ON_COLOR, OFF_COLOR));

    // Moved into the part with swapped polarities while paused, onto one of its pictures, and resumed from there.
    const int64_t position = (RECORDED_SWAP / RECORDED_PERIOD + 70) * RECORDED_PERIOD;
    control(port, {"put", "/mainloop/player/", "seek", std::to_string(position)});
    control(port, {"put", "/mainloop/player/", "pause", "false"});
    expectScreen(picture(OFF_COLOR, ON_COLOR));
    EXPECT_NE(control(port, {"get", "/mainloop/events/", "isRunning"}).find("true"), std::string::npos);

    // Stopping the window closes it.
    control(port, {"put", "/mainloop/window/", "running", "false"});
    expectScreen({{"screen after the stop", 320, 240, BLACK}, {"screen after the stop", 160, 160, BLACK}});

    quitWithControl(port);
}

#endif

} // namespace
