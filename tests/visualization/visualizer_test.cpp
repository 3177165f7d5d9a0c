// The frame window module (ek_visualizer) through the module harness, on SDL's dummy video driver with the
// software renderer, whose pictures are read back from the window: placement, letterbox and background, the
// channel and depth conversions, clipping, close requests routed to the right one of two windows, and what stops
// the module.

#include "module_harness.hpp"

#include "ek-processing/data/frame.hpp"

#include <gtest/gtest.h>

#include <SDL.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using ek::Config::BOOL;
using ek::Config::FLOAT;
using ek::Config::INT;
using ek::Config::STRING;
using ek::test::ModuleHarness;

// OpenCV keeps colour pixels as blue, green, red, so BLUE has its 255 in the first channel. The
// backgroundColor option is written RRGGBB instead: "00FF00" is GREEN, but "FF0000" would be RED
// here.
const cv::Vec3b BLUE(255, 0, 0);
const cv::Vec3b GREEN(0, 255, 0);
const cv::Vec3b RED(0, 0, 255);
const cv::Vec3b WHITE(255, 255, 255);

// The dummy driver's only display mode.
constexpr int SCREEN_WIDTH = 1024;
// Window options are percentages of this mode, cut down to whole pixels: the default 20 % gives
// 204 (of 204.8) by 153 (of 153.6).
constexpr int SCREEN_HEIGHT = 768;

// The timestamp is the same for every frame, so no test here may depend on frame times. Passing a
// cv::Mat by value copies only its header; the pixels stay shared with the caller's image.
ek::Frame frameOf(cv::Mat image) {
    ek::Frame frame;
    frame.timestamp = 1000;
    frame.image = std::move(image);
    return frame;
}

// Takes columns first, as sizes are written in the tests, and swaps them for the cv::Mat
// constructor, which wants rows first.
cv::Mat solid(int cols, int rows, const cv::Vec3b &color) {
    return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(color[0], color[1], color[2]));
}

// The module's window, found by its title: the module's name.
SDL_Window *windowTitled(const std::string &title) {
    // SDL has no lookup by title, so the ids are tried in turn. Id 0 is never a window, and ids
    // without a window give null and are passed over. The upper bound ends the search when the
    // window is gone, which several tests expect.
    for (Uint32 id = 1; id < 100000; id++) {
        SDL_Window *window = SDL_GetWindowFromID(id);
        if (window != nullptr && title == SDL_GetWindowTitle(window)) {
            return window;
        }
    }
    return nullptr;
}

// What the window shows now, blue-green-red.
cv::Mat screenshot(SDL_Window *window) {
    // The renderer belongs to the module that drew the window; it is only borrowed here and must
    // not be destroyed.
    SDL_Renderer *renderer = SDL_GetRenderer(window);
    int width = 0;
    int height = 0;
    // The output size in pixels decides the size of the picture, so tests can check the window's
    // size through cols and rows. On failure the test is marked failed and an empty image is
    // returned.
    if (renderer == nullptr || SDL_GetRendererOutputSize(renderer, &width, &height) != 0) {
        ADD_FAILURE() << "no renderer: " << SDL_GetError();
        return {};
    }
    cv::Mat picture(height, width, CV_8UC3);
    // BGR24 puts the bytes in the order of cv::Vec3b, so pixels compare directly with the
    // constants above. The row length in bytes is passed as the pitch, which keeps rows aligned
    // even if the matrix pads them.
    if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_BGR24, picture.data, static_cast<int>(picture.step)) !=
        0) {
        ADD_FAILURE() << "cannot read the window: " << SDL_GetError();
    }
    return picture;
}

// Each test builds its windows with makeWindow, sets options on the node, starts the module, and
// then drives it by hand: show feeds and runs one frame, and the push helpers put requests in
// SDL's queue, which all windows of the process share.
class VisualizerTest : public ::testing::Test {
protected:
    // SDL reads these variables when its video part starts, so they must be set before the first
    // module does. They stay set for the whole process.
    static void SetUpTestSuite() {
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        ::setenv("SDL_RENDER_DRIVER", "software", 1);
    }

    // A frame window for frames of the given size, not started.
    std::unique_ptr<ModuleHarness> makeWindow(const std::string &name, int32_t sizeX, int32_t sizeY) {
        // The name given here becomes the window title, so it must differ between windows alive at
        // once for windowTitled to find the right one.
        auto window = std::make_unique<ModuleHarness>(name, EK_VISUALIZER_MODULE);
        EXPECT_TRUE(window->staticInitSucceeded());
        const ek::Config::Node info = window->connectInput("frames");
        // These attributes describe the stream before any frame arrives. The module sizes its
        // texture from them at the start: larger frames are clipped to it, and a width of 0 makes
        // the start fail.
        info.create<INT>("sizeX", sizeX, {sizeX, sizeX}, ek::Config::READ_ONLY, "Width.");
        info.create<INT>("sizeY", sizeY, {sizeY, sizeY}, ek::Config::READ_ONLY, "Height.");
        info.create<STRING>("source", "Test camera", {0, 8192}, ek::Config::READ_ONLY, "Origin.");
        return window;
    }

    // One frame, one cycle.
    static void show(ModuleHarness &window, cv::Mat image) {
        // The frame must be fed before the step, since a step without input does not run the
        // module's frame handling.
        window.feed("frames", frameOf(std::move(image)));
        window.step();
    }

    // Not a plain query: it runs one more cycle, in which a module that asked to stop is shut
    // down. Both the module's state and its "running" option must then be false, so that what a
    // user reads in the configuration agrees.
    static bool stopped(ModuleHarness &window) {
        window.step();
        return !window.isRunning() && !window.node().get<BOOL>("running");
    }

    static void pushWindowEvent(SDL_Window *window, uint8_t kind) {
        SDL_Event event{};
        event.type = SDL_WINDOWEVENT;
        // The window id is what lets a module tell its own requests from those meant for another
        // window.
        event.window.windowID = SDL_GetWindowID(window);
        event.window.event = kind;
        // SDL_PushEvent gives 1 when the event was queued, 0 when a filter dropped it and a
        // negative number on error, so only 1 will do.
        ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    }

    // Unlike a window event, SDL_QUIT carries no window id.
    static void pushQuit() {
        SDL_Event event{};
        event.type = SDL_QUIT;
        ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    }
};

TEST_F(VisualizerTest, WindowIsPlacedByTheOptionsAndShowsTheFrameLetterboxed) {
    const auto module = makeWindow("frameWindow", 640, 480);
    const ek::Config::Node node = module->node();
    // Three of the four placement options are set; windowHeight keeps its default of 20 %, which
    // gives the 153 rows expected below.
    ASSERT_TRUE(node.put<FLOAT>("windowPositionX", 10));
    ASSERT_TRUE(node.put<FLOAT>("windowPositionY", 50));
    ASSERT_TRUE(node.put<FLOAT>("windowWidth", 50));
    ASSERT_TRUE(node.put<STRING>("backgroundColor", "00FF00"));
    ASSERT_TRUE(module->start());

    SDL_Window *window = windowTitled("frameWindow");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE((SDL_GetWindowFlags(window) & SDL_WINDOW_BORDERLESS) != 0);
    bool logged = false;
    for (const ek::test::HarnessLogEntry &entry : module->logs()) {
        logged = logged || entry.message == "Initialized SDL visualizer with video driver: dummy";
    }
    EXPECT_TRUE(logged);

    // Red with a blue top-left quarter.
    cv::Mat image = solid(640, 480, RED);
    // The Rect selects a view on the same pixels, so setTo paints into image itself.
    image(cv::Rect(0, 0, 320, 240)).setTo(cv::Scalar(255, 0, 0));
    show(*module, image);
    ASSERT_TRUE(module->isRunning());

    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    SDL_GetWindowPosition(window, &x, &y);
    SDL_GetWindowSize(window, &width, &height);
    // Integer division matches the module's truncation: 10 % of 1024 is 102.4, placed at 102.
    EXPECT_EQ(x, SCREEN_WIDTH / 10);
    EXPECT_EQ(y, SCREEN_HEIGHT / 2);
    EXPECT_EQ(width, 512);
    EXPECT_EQ(height, 153);

    // 640 x 480 fits 512 x 153 as 204 x 153 at x 154.
    const cv::Mat picture = screenshot(window);
    ASSERT_EQ(picture.cols, 512);
    ASSERT_EQ(picture.rows, 153);
    // at() takes the row first, then the column. The picture covers columns 154 to 357, so 10 and
    // 150 lie in the left bar, 362 and 500 in the right one. Its blue quarter ends at about column
    // 255 and row 76: (30, 200) is inside it, (120, 300) is not.
    EXPECT_EQ(picture.at<cv::Vec3b>(76, 10), GREEN);
    EXPECT_EQ(picture.at<cv::Vec3b>(76, 150), GREEN);
    EXPECT_EQ(picture.at<cv::Vec3b>(30, 200), BLUE);
    EXPECT_EQ(picture.at<cv::Vec3b>(120, 300), RED);
    EXPECT_EQ(picture.at<cv::Vec3b>(76, 362), GREEN);
    EXPECT_EQ(picture.at<cv::Vec3b>(76, 500), GREEN);

    module->stop();
    EXPECT_EQ(windowTitled("frameWindow"), nullptr);
}

TEST_F(VisualizerTest, FullScreenCoversTheDisplayModeWhateverTheWindowOptions) {
    const auto module = makeWindow("fullWindow", 640, 480);
    // A width of 3 % would be 30 pixels, so a full-size picture below can only come from the
    // full-screen option.
    ASSERT_TRUE(module->node().put<FLOAT>("windowWidth", 3));
    ASSERT_TRUE(module->node().put<BOOL>("fullscreen", true));
    ASSERT_TRUE(module->start());
    show(*module, solid(640, 480, BLUE));

    SDL_Window *window = windowTitled("fullWindow");
    ASSERT_NE(window, nullptr);
    // SDL's desktop full-screen flag contains this bit too, so the test holds for either kind of
    // full screen.
    EXPECT_TRUE((SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0);
    // 640 x 480 is in proportion with 1024 x 768: no bars.
    const cv::Mat picture = screenshot(window);
    ASSERT_EQ(picture.cols, SCREEN_WIDTH);
    ASSERT_EQ(picture.rows, SCREEN_HEIGHT);
    EXPECT_EQ(picture.at<cv::Vec3b>(0, 0), BLUE);
    // Opposite corners, the last being row 767 and column 1023, rule out a bar on any side.
    EXPECT_EQ(picture.at<cv::Vec3b>(767, 1023), BLUE);

    // Back to a window of 20 % x 20 %.
    ASSERT_TRUE(module->node().put<BOOL>("fullscreen", false));
    // The options change while the module runs and take effect with the next frame. The same SDL
    // window is used on, so the pointer found earlier stays valid.
    ASSERT_TRUE(module->node().put<FLOAT>("windowWidth", 20));
    show(*module, solid(640, 480, RED));
    EXPECT_EQ((SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN), 0U);
    const cv::Mat windowed = screenshot(window);
    EXPECT_EQ(windowed.cols, 204);
    EXPECT_EQ(windowed.rows, 153);
}

TEST_F(VisualizerTest, EveryChannelCountAndDepthIsShownInItsColours) {
    const auto module = makeWindow("channels", 64, 48);
    ASSERT_TRUE(module->node().put<FLOAT>("windowWidth", 100));
    ASSERT_TRUE(module->node().put<FLOAT>("windowHeight", 100));
    ASSERT_TRUE(module->start());
    SDL_Window *window = windowTitled("channels");
    ASSERT_NE(window, nullptr);

    struct Case {
        const char *what;
        cv::Mat image;
        cv::Vec3b shown;
    };
    // Every depth is brought to 8 bits over its full range: 0x8000 of 0xFFFF becomes 128, 0x1000
    // becomes 16 and float 1.0 becomes 255. Signed 0 is the middle of its range, hence 128 and not
    // black. The alpha of 0 must not darken the colour.
    const std::vector<Case> cases{
        {"blue-green-red", cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 20, 30)), cv::Vec3b(10, 20, 30)},
        {"grey", cv::Mat(48, 64, CV_8UC1, cv::Scalar(100)), cv::Vec3b(100, 100, 100)},
        {"with alpha", cv::Mat(48, 64, CV_8UC4, cv::Scalar(40, 50, 60, 0)), cv::Vec3b(40, 50, 60)},
        {"16-bit grey", cv::Mat(48, 64, CV_16UC1, cv::Scalar(0x8000)), cv::Vec3b(128, 128, 128)},
        {"16-bit colour", cv::Mat(48, 64, CV_16UC3, cv::Scalar(0xFFFF, 0, 0x1000)), cv::Vec3b(255, 0, 16)},
        {"float grey", cv::Mat(48, 64, CV_32FC1, cv::Scalar(1.0)), cv::Vec3b(255, 255, 255)},
        {"signed 16-bit grey", cv::Mat(48, 64, CV_16SC1, cv::Scalar(0)), cv::Vec3b(128, 128, 128)},
    };
    for (const Case &testCase : cases) {
        show(*module, testCase.image);
        ASSERT_TRUE(module->isRunning()) << testCase.what;
        const cv::Mat picture = screenshot(window);
        EXPECT_EQ(picture.at<cv::Vec3b>(picture.rows / 2, picture.cols / 2), testCase.shown) << testCase.what;
    }

    // Two channels: skipped, said once, and the window goes on.
    module->clearLogs();
    show(*module, cv::Mat(48, 64, CV_8UC2, cv::Scalar(1, 2)));
    // The same frame again, to prove that the warning is not repeated: the list compared below
    // must hold exactly one message.
    show(*module, cv::Mat(48, 64, CV_8UC2, cv::Scalar(1, 2)));
    EXPECT_EQ(module->messages(ek::logLevel::WARNING),
              std::vector<std::string>{"Invalid color channel number. Input 'frames': frames of 8-bit unsigned, 2 "
                                       "channels skipped: this module takes images of 1, 3 or 4 channels."});
    EXPECT_TRUE(module->isRunning());
    show(*module, cv::Mat(48, 64, CV_8UC1, cv::Scalar(70)));
    const cv::Mat picture = screenshot(window);
    EXPECT_EQ(picture.at<cv::Vec3b>(picture.rows / 2, picture.cols / 2), cv::Vec3b(70, 70, 70));
}

TEST_F(VisualizerTest, LargerFramesAreClippedToTheTextureAndEmptyOnesSkipped) {
    const auto module = makeWindow("clipping", 64, 48);
    ASSERT_TRUE(module->node().put<FLOAT>("windowWidth", 100));
    ASSERT_TRUE(module->node().put<FLOAT>("windowHeight", 100));
    ASSERT_TRUE(module->start());
    SDL_Window *window = windowTitled("clipping");
    ASSERT_NE(window, nullptr);

    // Only the blue top-left 64 x 48 fits; at 1024 x 768 it fills the window.
    cv::Mat image = solid(640, 480, RED);
    image(cv::Rect(0, 0, 64, 48)).setTo(cv::Scalar(255, 0, 0));
    show(*module, image);
    ASSERT_TRUE(module->isRunning());
    cv::Mat picture = screenshot(window);
    cv::Mat notBlue;
    // inRange marks the pixels that are exactly blue, so a count equal to the whole window means
    // that no red from outside the clipped area got in.
    cv::inRange(picture, cv::Scalar(255, 0, 0), cv::Scalar(255, 0, 0), notBlue);
    EXPECT_EQ(cv::countNonZero(notBlue), picture.rows * picture.cols);

    // Larger in one direction only.
    show(*module, solid(32, 480, GREEN));
    ASSERT_TRUE(module->isRunning());
    picture = screenshot(window);
    EXPECT_EQ(picture.at<cv::Vec3b>(384, 512), GREEN);

    // Two forms of empty: a matrix with no size at all, and one with a width and a type but no
    // rows. Neither may stop the module or wipe the green picture.
    show(*module, cv::Mat());
    show(*module, cv::Mat(0, 64, CV_8UC3));
    EXPECT_TRUE(module->isRunning());
    EXPECT_EQ(screenshot(window).at<cv::Vec3b>(384, 512), GREEN);
}

TEST_F(VisualizerTest, CloseRequestStopsTheModuleWhenTheNextFrameArrives) {
    const auto module = makeWindow("closing", 64, 48);
    ASSERT_TRUE(module->start());
    show(*module, solid(64, 48, RED));
    ASSERT_TRUE(module->isRunning());

    pushQuit();
    // No frame, no run: the request waits.
    module->step();
    EXPECT_TRUE(module->isRunning());
    show(*module, solid(64, 48, RED));
    EXPECT_TRUE(stopped(*module));
    EXPECT_TRUE(module->contains(ek::logLevel::ERROR, "Requested window closing."));
    EXPECT_EQ(windowTitled("closing"), nullptr);

    // A new start has a new window that knows nothing of the old request.
    module->clearLogs();
    ASSERT_TRUE(module->start());
    // A frame is needed for this check, because a left-over request would only show its effect
    // when one arrives.
    show(*module, solid(64, 48, RED));
    EXPECT_TRUE(module->isRunning());
    EXPECT_NE(windowTitled("closing"), nullptr);
}

TEST_F(VisualizerTest, TwoWindowsEachGetTheirOwnCloseRequest) {
    const auto first = makeWindow("firstWindow", 64, 48);
    const auto second = makeWindow("secondWindow", 64, 48);
    ASSERT_TRUE(first->node().put<STRING>("backgroundColor", "0000FF"));
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(second->start());
    SDL_Window *firstWindow = windowTitled("firstWindow");
    SDL_Window *secondWindow = windowTitled("secondWindow");
    ASSERT_NE(firstWindow, nullptr);
    ASSERT_NE(secondWindow, nullptr);
    ASSERT_NE(firstWindow, secondWindow);

    // The first window empties the queue and must keep the second one's request for it.
    pushWindowEvent(secondWindow, SDL_WINDOWEVENT_CLOSE);
    // This event is queued behind the other window's request, so the first window has to get past
    // a foreign event to reach its own.
    pushWindowEvent(firstWindow, SDL_WINDOWEVENT_FOCUS_GAINED);
    show(*first, solid(64, 48, RED));
    EXPECT_TRUE(first->isRunning());
    show(*second, solid(64, 48, GREEN));
    EXPECT_TRUE(stopped(*second));
    EXPECT_TRUE(second->contains(ek::logLevel::ERROR, "Requested window closing."));
    EXPECT_FALSE(first->contains(ek::logLevel::ERROR, "Requested window closing."));

    // The first window still draws, in its own colours.
    show(*first, solid(64, 48, GREEN));
    ASSERT_TRUE(first->isRunning());
    const cv::Mat picture = screenshot(firstWindow);
    EXPECT_EQ(picture.at<cv::Vec3b>(picture.rows / 2, picture.cols / 2), GREEN);

    // SDL_QUIT concerns every window.
    ASSERT_TRUE(second->start());
    // Pushed once only. The second window runs first and takes its stop from it, yet the first
    // must still learn of it.
    pushQuit();
    show(*second, solid(64, 48, GREEN));
    show(*first, solid(64, 48, GREEN));
    EXPECT_TRUE(stopped(*first));
    EXPECT_TRUE(stopped(*second));
}

TEST_F(VisualizerTest, ColourWithoutHexadecimalDigitStopsTheModule) {
    const auto module = makeWindow("badColour", 64, 48);
    ASSERT_TRUE(module->start());
    // Changed after a good start, so the refusal comes from reading the options in the running
    // module. The pair "GG" holds no digit to convert.
    ASSERT_TRUE(module->node().put<STRING>("backgroundColor", "GG0000"));
    show(*module, solid(64, 48, RED));
    EXPECT_TRUE(stopped(*module));
    EXPECT_EQ(module->messages(ek::logLevel::ERROR),
              std::vector<std::string>{"moduleConfig(): 'Option backgroundColor: cannot read "
                                       "'GG0000' as a colour (six hexadecimal digits RRGGBB are needed).', disabling "
                                       "module."});
}

TEST_F(VisualizerTest, TextureThatCannotBeMadeFailsTheStartAndLeavesNoWindow) {
    // SDL makes no texture with a side of 0, which forces the failure after the window already
    // exists.
    const auto module = makeWindow("noTexture", 0, 48);
    EXPECT_FALSE(module->start());
    EXPECT_TRUE(module->contains(ek::logLevel::ERROR, "Failed to create texture."));
    EXPECT_FALSE(module->node().get<BOOL>("running"));
    // Looking up windows needs SDL's video part running. SDL counts its users, so the matching
    // quit gives back only what this test took.
    SDL_InitSubSystem(SDL_INIT_VIDEO);
    EXPECT_EQ(windowTitled("noTexture"), nullptr);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// Restores an environment variable when the test ends.
class ScopedEnvironment {
public:
    // Saves the value and then removes the variable. Only the pointer to the name is kept, so the
    // name must outlive the object, as a string literal does.
    explicit ScopedEnvironment(const char *name) : name_(name) {
        const char *value = std::getenv(name);
        if (value != nullptr) {
            // Copied at once, since the text getenv points to may go away when the environment
            // changes.
            saved_ = value;
        }
        ::unsetenv(name);
    }
    // A variable that was absent stays absent; the optional tells that apart from one set to an
    // empty text.
    ~ScopedEnvironment() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        }
    }
    // A copy would restore the variable a second time, perhaps after someone else had changed it.
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    const char *name_;
    std::optional<std::string> saved_;
};

TEST_F(VisualizerTest, StartWithoutADisplayFailsNamingDisplay) {
    const auto module = makeWindow("noDisplay", 64, 48);
    // No driver named and no display to reach: SDL can only fall back to drawing into memory.
    const ScopedEnvironment driver("SDL_VIDEODRIVER");
    // SDL's X11 and Wayland drivers find their server through these two variables, so both have to
    // go. The guards restore them, and the suite's dummy driver, on every way out of the test,
    // including a skip or a failure.
    const ScopedEnvironment display("DISPLAY");
    const ScopedEnvironment wayland("WAYLAND_DISPLAY");
    // A successful start is judged by the driver named in the log: one that really shows windows
    // skips the test, one that draws only into memory fails it.
    if (module->start()) {
        static const std::string marker = "Initialized SDL visualizer with video driver: ";
        std::string driver;
        for (const ek::test::HarnessLogEntry &entry : module->logs()) {
            if (entry.message.starts_with(marker)) {
                driver = entry.message.substr(marker.size());
            }
        }
        if (driver != "offscreen" && driver != "dummy" && driver != "evdev") {
            GTEST_SKIP() << "this machine shows windows without DISPLAY, on the video driver '" << driver << "'";
        }
        FAIL() << "started on the video driver '" << driver << "', which shows nothing";
    }
    bool explained = false;
    for (const std::string &message : module->messages(ek::logLevel::ERROR)) {
        explained = explained || message.find("DISPLAY") != std::string::npos;
    }
    EXPECT_TRUE(explained) << ::testing::PrintToString(module->messages(ek::logLevel::ERROR));
    EXPECT_FALSE(module->node().get<BOOL>("running"));
}

} // namespace
