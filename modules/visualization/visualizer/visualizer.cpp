// The module "Visualizer" (ek_visualizer): shows one frame stream in a window of its own. Every frame is copied
// into a streaming texture and drawn as large as the window allows with its aspect ratio kept, centred on a
// background colour. Closing the window stops the module. A frame of another channel count than 1, 3 or 4 is skipped,
// said once and then counted.

#include "sdl_session.hpp"
#include "texture_limit.hpp"
#include "window_geometry.hpp"

#include <ek-processing/data/frame.hpp>
#include <ek-processing/frame_check.hpp>
#include <ek-processing/module.hpp>
#include <ek-processing/visualization/hex_color.hpp>

#include <SDL.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using ek::Config::BOOL;
using ek::Config::FLOAT;
using ek::Config::STRING;

// Brings an image of any depth to 8 bits: unsigned integers keep their high byte, signed integers are shifted
// so that 0 shows as mid-grey, floating-point images are taken to span 0 to 1.
void toEightBits(const cv::Mat &image, cv::Mat &converted) {
    double scale = 1.0;
    double offset = 0.0;
    switch (image.depth()) {
    case CV_8S:
        offset = 128.0;
        break;
    case CV_16U:
        scale = 1.0 / 256.0;
        break;
    case CV_16S:
        scale = 1.0 / 256.0;
        offset = 128.0;
        break;
    case CV_32S:
        scale = 1.0 / 16777216.0;
        offset = 128.0;
        break;
    default:
        scale = 255.0;
        break;
    }
    image.convertTo(converted, CV_8U, scale, offset);
}

} // namespace

class Visualizer : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Simple, lightweight frame visualizer using SDL2."; }

    static void initInputs(ek::InputDefinitionList &in) { in.addFrameInput("frames"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("fullscreen", ConfigOption::boolOption("Enable fullscreen mode.", false, false));
        config.add("windowPositionX",
                   ConfigOption::floatOption("Window position X-axis coordinate in % of screen width.", 0, 0, 100));
        config.add("windowPositionY",
                   ConfigOption::floatOption("Window position Y-axis coordinate in % of screen height.", 0, 0, 100));
        config.add("windowWidth", ConfigOption::floatOption("Window width in % of screen width.", 20, 2, 100));
        config.add("windowHeight", ConfigOption::floatOption("Window height in % of screen height.", 20, 2, 100));
        config.add("backgroundColor",
                   ConfigOption::stringOption("Background color in hex format #RRGGBB.", "FFFFFF", 6, 6));
    }

    // The window shows up centred at 640 x 480 until the first configuration update places it. The input's
    // size is read before any SDL call, so a missing description opens no window.
    Visualizer() : framesInput_(inputs.getFrameInput("frames")) {
        const std::string title = moduleNode.getName();
        textureHeight_ = framesInput_.sizeY();
        textureWidth_ = framesInput_.sizeX();

        std::string driver;
        {
            const ek::MutexLock guard(ek::SdlSession::mutex);
            try {
                createWindow(title);
            } catch (...) {
                releaseSdl();
                throw;
            }
            const char *name = SDL_GetCurrentVideoDriver();
            driver = (name != nullptr) ? name : "";
        }
        log.debug.format("Initialized SDL visualizer with video driver: {}", driver);
    }

    ~Visualizer() override {
        const ek::MutexLock guard(ek::SdlSession::mutex);
        releaseSdl();
    }

    Visualizer(const Visualizer &) = delete;
    Visualizer &operator=(const Visualizer &) = delete;

    // A colour that does not parse stops here, before the window is touched.
    void configUpdate() override {
        const ek::ColorBGR background = ek::parseHexColor("backgroundColor", config.get<STRING>("backgroundColor"));
        const bool fullscreen = config.get<BOOL>("fullscreen");
        const float positionX = config.get<FLOAT>("windowPositionX");
        const float positionY = config.get<FLOAT>("windowPositionY");
        const float width = config.get<FLOAT>("windowWidth");
        const float height = config.get<FLOAT>("windowHeight");

        const ek::MutexLock guard(ek::SdlSession::mutex);
        SDL_SetRenderDrawColor(renderer_, background.red, background.green, background.blue, 255);

        SDL_DisplayMode mode{};
        if (fullscreen) {
            SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN);
            SDL_GetCurrentDisplayMode(0, &mode);
            windowPixelWidth_ = mode.w;
            windowPixelHeight_ = mode.h;
        } else {
            SDL_SetWindowFullscreen(window_, 0);
            SDL_GetCurrentDisplayMode(0, &mode);
            const ek::PixelRect placement = ek::windowPlacement(mode.w, mode.h, positionX, positionY, width, height);
            SDL_SetWindowPosition(window_, placement.x, placement.y);
            SDL_SetWindowSize(window_, placement.width, placement.height);
            windowPixelWidth_ = placement.width;
            windowPixelHeight_ = placement.height;
        }

        // A window waiting for its first frame shows the background, not whatever its memory held.
        if (!shownFrame_) {
            SDL_RenderClear(renderer_);
            SDL_RenderPresent(renderer_);
        }
    }

    // Window events are looked at only when a frame arrives, so a close request takes effect with the next
    // frame.
    void run() override {
        bool closeRequested = false;
        {
            const ek::MutexLock guard(ek::SdlSession::mutex);
            closeRequested = ek::SdlSession::pumpCloseRequested(windowId_);
        }
        if (closeRequested) {
            throw std::runtime_error("Requested window closing.");
        }

        const std::shared_ptr<const ek::Frame> frame = framesInput_.getUnwrapped();
        if (!frame || frame->image.empty() || !shown_.accepts(*frame)) {
            return;
        }
        show(displayable(frame->image));
    }

private:
    void createWindow(const std::string &title) EK_REQUIRES(ek::SdlSession::mutex) {
        if (!ek::SdlSession::initVideo()) {
            throw std::runtime_error("Failed to initialize SDL video subsystem.");
        }
        videoInitialized_ = true;
        // Without a display SDL falls back to drivers that draw into memory: the module would run and show nothing.
        if (!ek::SdlSession::videoShowsWindows()) {
            throw std::runtime_error("No display to show the window on: DISPLAY is not set or names no reachable X "
                                     "server (a virtual one, such as Xvfb, will do).");
        }

        window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640, 480,
                                   SDL_WINDOW_BORDERLESS);
        if (window_ == nullptr) {
            throw std::runtime_error("Failed to create window.");
        }
        windowId_ = SDL_GetWindowID(window_);
        ek::SdlSession::watchWindow(windowId_);

        renderer_ = SDL_CreateRenderer(window_, -1, 0);
        if (renderer_ == nullptr) {
            throw std::runtime_error("Failed to create renderer.");
        }
        SDL_RendererInfo renderer{};
        if (SDL_GetRendererInfo(renderer_, &renderer) == 0) {
            const std::string tooLarge = ek::textureLimitProblem(
                textureWidth_, textureHeight_, renderer.max_texture_width, renderer.max_texture_height);
            if (!tooLarge.empty()) {
                throw std::runtime_error(tooLarge);
            }
        }

        texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_BGR24, SDL_TEXTUREACCESS_STREAMING, textureWidth_,
                                     textureHeight_);
        if (texture_ == nullptr) {
            throw std::runtime_error("Failed to create texture.");
        }
        SDL_SetTextureBlendMode(texture_, SDL_BLENDMODE_NONE);
    }

    // Releases whatever exists, in reverse order of creation.
    void releaseSdl() noexcept EK_REQUIRES(ek::SdlSession::mutex) {
        if (texture_ != nullptr) {
            SDL_DestroyTexture(texture_);
            texture_ = nullptr;
        }
        if (renderer_ != nullptr) {
            SDL_DestroyRenderer(renderer_);
            renderer_ = nullptr;
        }
        if (window_ != nullptr) {
            ek::SdlSession::forgetWindow(windowId_);
            SDL_DestroyWindow(window_);
            window_ = nullptr;
        }
        if (videoInitialized_) {
            ek::SdlSession::quitVideo();
            videoInitialized_ = false;
        }
    }

    // The image (of 1, 3 or 4 channels) as 8-bit blue-green-red: a three-channel 8-bit image as it is, others
    // converted into buffers kept across frames.
    const cv::Mat &displayable(const cv::Mat &image) {
        const int channels = image.channels();
        const cv::Mat *source = &image;
        if (image.depth() != CV_8U) {
            toEightBits(image, eightBits_);
            source = &eightBits_;
        }
        if (channels == 3) {
            return *source;
        }
        cv::cvtColor(*source, converted_, (channels == 4) ? cv::COLOR_BGRA2BGR : cv::COLOR_GRAY2BGR);
        return converted_;
    }

    // Only the part of the image that fits the texture is shown; producers describe their frames' size on
    // their output, so a larger frame is the producer's mistake and must not write past the texture.
    void show(const cv::Mat &image) {
        const int32_t cols = std::min(image.cols, textureWidth_);
        const int32_t rows = std::min(image.rows, textureHeight_);
        const auto rowBytes = static_cast<std::size_t>(cols) * 3;
        const SDL_Rect source{0, 0, cols, rows};
        const ek::PixelRect fit = ek::letterbox(cols, rows, windowPixelWidth_, windowPixelHeight_);
        const SDL_Rect destination{fit.x, fit.y, fit.width, fit.height};

        const ek::MutexLock guard(ek::SdlSession::mutex);
        void *pixels = nullptr;
        int pitch = 0;
        if (SDL_LockTexture(texture_, &source, &pixels, &pitch) == 0) {
            auto *target = static_cast<uint8_t *>(pixels);
            for (int32_t row = 0; row < rows; row++) {
                std::memcpy(target + static_cast<std::ptrdiff_t>(row) * pitch, image.ptr(row), rowBytes);
            }
            SDL_UnlockTexture(texture_);
        }
        SDL_RenderClear(renderer_);
        SDL_RenderCopy(renderer_, texture_, &source, &destination);
        SDL_RenderPresent(renderer_);
        shownFrame_ = true;
    }

    ek::RuntimeInput<ek::Frame> framesInput_;
    // Any depth; grey, blue-green-red, or with alpha.
    ek::FrameCheck shown_{moduleData, "frames",
                          ek::FrameKinds{{}, {1, 3, 4}, 1, 1, 0, "Invalid color channel number."}};
    SDL_Window *window_{nullptr};
    SDL_Renderer *renderer_{nullptr};
    SDL_Texture *texture_{nullptr};
    uint32_t windowId_{0};
    bool videoInitialized_{false};
    int32_t textureWidth_{0};
    int32_t textureHeight_{0};
    // The area frames are fitted into; 0 until the first configuration update.
    int32_t windowPixelWidth_{0};
    int32_t windowPixelHeight_{0};
    bool shownFrame_{false};
    // Conversion buffers, reallocated only when the frames' size or type changes.
    cv::Mat eightBits_;
    cv::Mat converted_;
};

EK_REGISTER_MODULE_CLASS(Visualizer)
