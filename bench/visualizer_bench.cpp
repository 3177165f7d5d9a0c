// The viewing path's hot spots: painting event slices onto the canvas, the background fill plus the frame's copy
// of the canvas at 640x480, and the frame window showing 1280x720 three-channel frames (the real ek_visualizer
// module run through the module harness). Baselines in the same run: reading the same events and writing one
// byte each, a plain memset and memcpy of the canvas bytes, and the bare SDL upload-and-present loop.
//
// The window uses the display named by DISPLAY (run under `xvfb-run -s "-screen 0 1280x720x24"` for an X
// screen), or SDL's dummy driver without one. Allocations per shown frame are counted by replacing malloc in
// this program; builds with AddressSanitizer cannot count them.

#include "event_painter.hpp"
#include "summary_reporter.hpp"

#include <ek-processing/core/addressable_event_storage.hpp>
#include <ek-processing/data/event.hpp>
#include <ek-processing/data/frame.hpp>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#if defined(EK_VISUALIZER_MODULE)
#include "module_harness.hpp"
#endif

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Also switches the counter code in windowShowsFrames on or off. Without it glAllocationsPerFrame
// keeps its -1 and the summary says that allocations were not counted.
#define EK_COUNT_ALLOCATIONS 1

extern "C" {
// glibc's own entry points, declared here by hand. The replacements below must forward to these:
// calling malloc from inside malloc would recurse without end.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
}

namespace {
// Off except around the measured step, so start-up, test data and the benchmark library's own work
// stay out of the count.
std::atomic<bool> glCounting{false};
std::atomic<uint64_t> glAllocations{0};

// Relaxed order is enough, as the number guards no other data. While the flag is on, allocations
// from every thread are counted, not only those of the benchmark's thread.
void counted() {
    if (glCounting.load(std::memory_order_relaxed)) {
        glAllocations.fetch_add(1, std::memory_order_relaxed);
    }
}
} // namespace

// Every allocation of the process, the module's and the libraries' included, goes through these.
extern "C" {
void *malloc(size_t size) {
    counted();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    counted();
    return __libc_calloc(count, size);
}
// Counts as one allocation per call, even when the block grows in place.
void *realloc(void *pointer, size_t size) {
    counted();
    return __libc_realloc(pointer, size);
}
// Not counted, but it has to be replaced along with the others, so that blocks from the __libc_
// functions go back to the same heap.
void free(void *pointer) {
    __libc_free(pointer);
}
// Failure is reported through the return value, unlike the other functions here, which return
// null.
int posix_memalign(void **pointer, size_t alignment, size_t size) {
    counted();
    *pointer = __libc_memalign(alignment, size);
    return (*pointer == nullptr) ? ENOMEM : 0;
}
void *aligned_alloc(size_t alignment, size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}
void *memalign(size_t alignment, size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}
}
#endif

namespace {

constexpr int CANVAS_WIDTH = 640;
constexpr int CANVAS_HEIGHT = 480;
// Must stay divisible by 4: slice() makes four packets of a quarter each, 250,000 events, while
// the event rates are computed from this full number.
constexpr int64_t SLICE_EVENTS = 1'000'000;
constexpr int FRAME_WIDTH = 1280;
constexpr int FRAME_HEIGHT = 720;

const ek::EventColors COLORS{{255, 255, 255}, {0xB7, 0x5D, 0x00}, {0x2B, 0x2B, 0x2B}};

// A slice of random events over the canvas, in four packets as a camera would send it.
const ek::EventStore &slice() {
    // Built once, on the first call, then shared, so paintSlice and paintBaseline read the very
    // same events.
    static const ek::EventStore store = [] {
        // The fixed seed repeats the same events in each run, which keeps figures comparable.
        std::mt19937_64 random(11);
        // Both bounds are inclusive, hence the -1. paintBaseline indexes its plane with no bounds
        // check and relies on this: the last pixel, 479 * 640 + 639 = 307199, is the last of
        // 307200 bytes.
        std::uniform_int_distribution<int> column(0, CANVAS_WIDTH - 1);
        std::uniform_int_distribution<int> row(0, CANVAS_HEIGHT - 1);
        std::bernoulli_distribution polarity(0.5);
        ek::EventStore events;
        for (int p = 0; p < 4; p++) {
            auto packet = std::make_shared<ek::EventPacket>();
            for (int64_t e = 0; e < SLICE_EVENTS / 4; e++) {
                // The first field rises through the whole slice, with a gap between packets:
                // packet 0 covers 0 to 249,999, packet 1 starts at 1,000,000.
                packet->elements.push_back(ek::Event{p * SLICE_EVENTS + e,
                                                     static_cast<int16_t>(column(random)),
                                                     static_cast<int16_t>(row(random)),
                                                     polarity(random),
                                                     {}});
            }
            events.add(ek::EventStore(std::move(packet)));
        }
        return events;
    }();
    return store;
}

void paintSlice(benchmark::State &state) {
    // Allocated once outside the loop, so that only the painting is timed.
    cv::Mat canvas(CANVAS_HEIGHT, CANVAS_WIDTH, CV_8UC3);
    for (auto _ : state) {
        ek::paintSlice(canvas, slice(), COLORS);
        // Together with ClobberMemory this makes the compiler treat the pixels as read; otherwise
        // it could drop writes whose result nobody uses.
        benchmark::DoNotOptimize(canvas.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * SLICE_EVENTS);
}

// Reading every event and storing one byte at its pixel: the least any painter must do.
void paintBaseline(benchmark::State &state) {
    std::vector<uint8_t> plane(static_cast<size_t>(CANVAS_WIDTH) * CANVAS_HEIGHT);
    for (auto _ : state) {
        // The store hands out its events as several contiguous views, so a plain pointer walk
        // inside each one is enough.
        for (const auto &view : slice().partials()) {
            for (const ek::Event *event = view.begin(); event != view.end(); ++event) {
                plane[static_cast<size_t>(event->y) * CANVAS_WIDTH + static_cast<size_t>(event->x)] =
                    static_cast<uint8_t>(event->polarity);
            }
        }
        benchmark::DoNotOptimize(plane.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * SLICE_EVENTS);
}

// An empty slice: background fill, then the deep copy that becomes the frame's image.
void fillAndCopy(benchmark::State &state) {
    cv::Mat canvas(CANVAS_HEIGHT, CANVAS_WIDTH, CV_8UC3);
    const ek::EventStore empty;
    for (auto _ : state) {
        ek::paintSlice(canvas, empty, COLORS);
        // clone() allocates a new image in each iteration; the baseline allocates its copy inside
        // the loop too, to pay the same cost.
        cv::Mat frame = canvas.clone();
        benchmark::DoNotOptimize(frame.data);
        benchmark::ClobberMemory();
    }
}

void fillAndCopyBaseline(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(CANVAS_WIDTH) * CANVAS_HEIGHT * 3;
    std::vector<uint8_t> canvas(bytes);
    for (auto _ : state) {
        std::memset(canvas.data(), 0xFF, bytes);
        // new[] without an initialiser leaves the bytes unset. std::make_unique would zero them
        // first and charge the baseline for an extra pass over 921,600 bytes.
        std::unique_ptr<uint8_t[]> frame(new uint8_t[bytes]);
        std::memcpy(frame.get(), canvas.data(), bytes);
        benchmark::DoNotOptimize(frame.get());
        benchmark::ClobberMemory();
    }
}

cv::Mat testFrame() {
    cv::Mat image(FRAME_HEIGHT, FRAME_WIDTH, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
    return image;
}

// Must run before SDL's video subsystem starts, since SDL picks its driver then. An empty DISPLAY
// counts as none, and an SDL_VIDEODRIVER already set is overwritten in that case.
bool useDummyDriver() {
    const char *display = std::getenv("DISPLAY");
    if (display == nullptr || *display == 0) {
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        return true;
    }
    return false;
}

#if defined(EK_VISUALIZER_MODULE)
// Negative means not measured, which keeps a true result of zero allocations distinct. Each run of
// the benchmark overwrites it, so the summary shows the last one.
double glAllocationsPerFrame = -1.0;

// The real module through the harness: one frame fed and shown per iteration, in a window covering the screen.
void windowShowsFrames(benchmark::State &state) {
    useDummyDriver();
    ek::test::ModuleHarness window("benchWindow", EK_VISUALIZER_MODULE);
    const ek::Config::Node info = window.connectInput("frames");
    // Equal lower and upper limits pin the value to the size of the frames fed below.
    info.create<ek::Config::INT>("sizeX", FRAME_WIDTH, {FRAME_WIDTH, FRAME_WIDTH}, ek::Config::READ_ONLY, "Width.");
    info.create<ek::Config::INT>("sizeY", FRAME_HEIGHT, {FRAME_HEIGHT, FRAME_HEIGHT}, ek::Config::READ_ONLY, "Height.");
    info.create<ek::Config::STRING>("source", "Bench", {0, 8192}, ek::Config::READ_ONLY, "Origin.");
    window.node().put<ek::Config::FLOAT>("windowWidth", 100);
    window.node().put<ek::Config::FLOAT>("windowHeight", 100);
    if (!window.start()) {
        state.SkipWithError("the frame window did not start");
        return;
    }
    ek::Frame frame;
    frame.image = testFrame();

    [[maybe_unused]] uint64_t allocations = 0;
    for (auto _ : state) {
        // Fed before counting starts: the time of feeding is part of the iteration, its
        // allocations are not.
        window.feed("frames", frame);
#if defined(EK_COUNT_ALLOCATIONS)
        // Cleared before the flag goes up, and read only after it is down again, so the number
        // covers exactly this step.
        glAllocations.store(0);
        glCounting.store(true);
#endif
        window.step();
#if defined(EK_COUNT_ALLOCATIONS)
        glCounting.store(false);
        allocations += glAllocations.load();
#endif
    }
    // A module that stopped midway would leave iterations that showed nothing, and their short
    // times would pass for a high frame rate.
    if (!window.isRunning()) {
        state.SkipWithError("the frame window stopped");
    }
    state.SetItemsProcessed(state.iterations());
#if defined(EK_COUNT_ALLOCATIONS)
    glAllocationsPerFrame = static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["allocs/frame"] = glAllocationsPerFrame;
#endif
}
#endif

// Upload, clear, scaled copy and present with SDL alone, in a window of the same size.
void windowBaseline(benchmark::State &state) {
    useDummyDriver();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) < 0) {
        state.SkipWithError("no video");
        return;
    }
    SDL_DisplayMode mode{};
    SDL_GetCurrentDisplayMode(0, &mode);
    SDL_Window *window = SDL_CreateWindow("baseline", 0, 0, mode.w, mode.h, SDL_WINDOW_BORDERLESS);
    // Each object is created only if the one before it exists, so the single test of texture below
    // covers all three. No vsync flag is given, so presenting is not asked to wait for the
    // display's refresh.
    SDL_Renderer *renderer = (window != nullptr) ? SDL_CreateRenderer(window, -1, 0) : nullptr;
    SDL_Texture *texture =
        (renderer != nullptr)
            ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_BGR24, SDL_TEXTUREACCESS_STREAMING, FRAME_WIDTH, FRAME_HEIGHT)
            : nullptr;
    if (texture != nullptr) {
        const cv::Mat image = testFrame();
        const SDL_Rect source{0, 0, FRAME_WIDTH, FRAME_HEIGHT};
        const SDL_Rect destination{0, 0, mode.w, mode.h};
        for (auto _ : state) {
            void *pixels = nullptr;
            int pitch = 0;
            if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) == 0) {
                // Copied row by row because the texture's pitch may exceed the 1280 * 3 = 3840
                // bytes of a row.
                for (int row = 0; row < FRAME_HEIGHT; row++) {
                    std::memcpy(static_cast<uint8_t *>(pixels) + static_cast<ptrdiff_t>(row) * pitch, image.ptr(row),
                                FRAME_WIDTH * 3);
                }
                SDL_UnlockTexture(texture);
            }
            SDL_RenderClear(renderer);
            SDL_RenderCopy(renderer, texture, &source, &destination);
            SDL_RenderPresent(renderer);
        }
        state.SetItemsProcessed(state.iterations());
    } else {
        // Read before the clean-up below, whose SDL calls could replace the message.
        state.SkipWithError(SDL_GetError());
    }
    // Released in reverse order of creation: destroying the renderer also frees its textures, so
    // the texture has to go first.
    if (texture != nullptr) {
        SDL_DestroyTexture(texture);
    }
    if (renderer != nullptr) {
        SDL_DestroyRenderer(renderer);
    }
    if (window != nullptr) {
        SDL_DestroyWindow(window);
    }
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

} // namespace

// printSummary looks results up by these function names, so a rename has to be made there as well.
BENCHMARK(paintSlice)->Unit(benchmark::kMillisecond);
BENCHMARK(paintBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(fillAndCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(fillAndCopyBaseline)->Unit(benchmark::kMicrosecond);
#if defined(EK_VISUALIZER_MODULE)
BENCHMARK(windowShowsFrames)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif
BENCHMARK(windowBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);

namespace {

// The figures and their ratios to the baselines, after the runs.
void printSummary(const ek::bench::SummaryReporter &reporter) {
    // Gives 0 when the baseline has no result, for example when a filter left it out, instead of
    // dividing by zero.
    const auto ratio = [](double ns, double baseline) { return baseline > 0.0 ? ns / baseline : 0.0; };
    const double paint = reporter.get("paintSlice");
    const double paintBase = reporter.get("paintBaseline");
    if (paint > 0.0) {
        // Times are nanoseconds per iteration, and events per nanosecond times 1000 is millions
        // per second: 10 ms per slice gives 1e6 / 1e7 * 1e3 = 100, just the target.
        std::printf("painting: %.1f M events/s (target >= 100), %.2fx the time of one byte store per event "
                    "(%.1f M events/s)\n",
                    SLICE_EVENTS / paint * 1e3, ratio(paint, paintBase),
                    paintBase > 0.0 ? SLICE_EVENTS / paintBase * 1e3 : 0.0);
    }
    const double fill = reporter.get("fillAndCopy");
    if (fill > 0.0) {
        std::printf("background fill + copy %dx%d: %.3f ms (target <= 0.5 ms), %.2fx memset + memcpy (%.3f ms)\n",
                    CANVAS_WIDTH, CANVAS_HEIGHT, fill / 1e6, ratio(fill, reporter.get("fillAndCopyBaseline")),
                    reporter.get("fillAndCopyBaseline") / 1e6);
    }
    const double base = reporter.get("windowBaseline");
    // Applies the same test as useDummyDriver, so the label agrees with the choice made there.
    const char *driver = (std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != 0) ? "X11" : "dummy";
#if defined(EK_VISUALIZER_MODULE)
    const double shown = reporter.get("windowShowsFrames");
    if (shown > 0.0) {
        // Ends without a newline: one of the two branches below finishes the line.
        std::printf("frame window %dx%d on %s: %.1f frames/s (target >= 60), %.2fx the time of bare SDL "
                    "(%.1f frames/s)",
                    FRAME_WIDTH, FRAME_HEIGHT, driver, 1e9 / shown, ratio(shown, base), base > 0.0 ? 1e9 / base : 0.0);
        if (glAllocationsPerFrame >= 0.0) {
            std::printf(", %.2f allocations per frame in the whole cycle\n", glAllocationsPerFrame);
        } else {
            std::printf(", allocations not counted in this build\n");
        }
    }
#else
    std::printf("bare SDL on %s: %.1f frames/s; the frame window needs the test harness (tests enabled)\n", driver,
                base > 0.0 ? 1e9 / base : 0.0);
#endif
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printSummary);
}
