// Module options on the hot path: reading an option from the option table (a lookup that must
// not allocate, whatever the key's length), setting a statistic once per packet while its
// limiter holds tree writes back, and refreshing a camera module's table of 80 options, as its
// group listeners do at every change. Each is printed with its ratio to a baseline measured in
// the same run: a locked hash-map lookup for get, the tree write every packet would cost without
// the limiter for set, the 80 attribute reads themselves for the refresh. Allocations inside the
// timed loops are counted (allocs/op).

#include "summary_reporter.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_node.h"
#include "ek-sdk/config_option.hpp"
#include "ek-sdk/config_tree.h"
#include "ek-sdk/runtime_config.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

std::atomic<uint64_t> allocations{0};

} // namespace

// The replacements stay out of line: inlined into a caller, GCC pairs malloc() and free() with the caller's new and
// delete and warns of a mismatch that is not there.
[[gnu::noinline]] void *operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void *memory) noexcept {
    std::free(memory);
}

[[gnu::noinline]] void operator delete(void *memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

using ek::ConfigOption;
using ek::RuntimeConfig;
using namespace ek::Config;

// A module's table of about the usual size, in a private tree.
struct ModuleSetup {
    ModuleSetup() : tree(ekConfigTreeNew()), node(ekConfigTreeGetNode(tree, "/mainloop/module/")), config(node) {
        for (int i = 0; i < 24; i++) {
            config.add("option" + std::to_string(i), ConfigOption::intOption("Filler.", i, 0, 100));
        }
        config.add("threshold", ConfigOption::intOption("Threshold.", 7, 0, 100));
        config.add("statistics/hotPixelFilteredOn", ConfigOption::longOption("Long key.", 3, 0, 100));
        config.add("colour", ConfigOption::stringOption("Colour.", "FF00FF"));
        config.add("statistics/packets", ConfigOption::statisticOption("Packets."));
    }
    ~ModuleSetup() { ekConfigTreeDelete(tree); }

    ekConfigTree tree;
    Node node;
    RuntimeConfig config;
};

void countAllocations(benchmark::State &state, uint64_t before) {
    state.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(allocations.load(std::memory_order_relaxed) - before), benchmark::Counter::kAvgIterations);
}

void BM_OptionGet(benchmark::State &state) {
    ModuleSetup setup;
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.config.get<INT>("threshold"));
    }
    countAllocations(state, before);
}
BENCHMARK(BM_OptionGet);

// A key longer than the string's inline buffer: building a string from it would allocate.
void BM_OptionGetLongKey(benchmark::State &state) {
    ModuleSetup setup;
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.config.get<LONG>("statistics/hotPixelFilteredOn"));
    }
    countAllocations(state, before);
}
BENCHMARK(BM_OptionGetLongKey);

void BM_OptionGetString(benchmark::State &state) {
    ModuleSetup setup;
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.config.get<STRING>("colour").size());
    }
    countAllocations(state, before);
}
BENCHMARK(BM_OptionGetString);

// The same value read from the tree, which the cache spares the module.
void BM_TreeGet(benchmark::State &state) {
    ModuleSetup setup;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ekConfigNodeGetInt(setup.node, "threshold"));
    }
}
BENCHMARK(BM_TreeGet);

// One statistic set per packet, with a changing count as modules make it.
void BM_StatisticSet(benchmark::State &state) {
    ModuleSetup setup;
    int64_t packets = 0;
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        setup.config.set<LONG>("statistics/packets", ++packets);
    }
    countAllocations(state, before);
}
BENCHMARK(BM_StatisticSet);

// A camera module's table: 80 options of every type, spread over the module node and its groups.
struct CameraSetup {
    static constexpr int OPTIONS = 80;

    CameraSetup() : tree(ekConfigTreeNew()), node(ekConfigTreeGetNode(tree, "/mainloop/camera/")), config(node) {
        static const char *const groups[] = {"", "events/", "frames/", "imu/", "bias/"};
        for (int i = 0; i < OPTIONS; i++) {
            const std::string key = std::string(groups[i % 5]) + "option" + std::to_string(i);
            switch (i % 4) {
            case 0:
                config.add(key, ConfigOption::intOption("Integer.", i, 0, 1000));
                break;
            case 1:
                config.add(key, ConfigOption::boolOption("Flag.", (i % 3) == 0));
                break;
            case 2:
                config.add(key, ConfigOption::longOption("Long.", i, 0, 1000000));
                break;
            default:
                config.add(key, ConfigOption::stringOption("Text.", "value" + std::to_string(i)));
                break;
            }
            keys.emplace_back(config.getNode(), key);
        }
    }
    ~CameraSetup() { ekConfigTreeDelete(tree); }

    ekConfigTree tree;
    Node node;
    RuntimeConfig config;
    // Each option's node and attribute key, for the baseline.
    std::vector<std::pair<Node, std::string>> keys;
};

void BM_Update80(benchmark::State &state) {
    CameraSetup setup;
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        setup.config.update();
    }
    countAllocations(state, before);
}
BENCHMARK(BM_Update80)->Unit(benchmark::kMicrosecond);

// Baselines.

// The reads a refresh cannot avoid: every attribute of the table, straight from the tree.
void BM_BaselineRead80(benchmark::State &state) {
    CameraSetup setup;
    std::vector<std::pair<ekConfigNode, std::string>> attributes;
    for (const auto &[node, key] : setup.keys) {
        const size_t slash = key.rfind('/');
        attributes.emplace_back(slash == std::string::npos ? node : node.getRelativeNode(key.substr(0, slash + 1)),
                                slash == std::string::npos ? key : key.substr(slash + 1));
    }
    for (auto _ : state) {
        for (size_t i = 0; i < attributes.size(); i++) {
            static constexpr ekConfigAttributeType types[] = {EK_CONFIG_INT, EK_CONFIG_BOOL, EK_CONFIG_LONG,
                                                              EK_CONFIG_STRING};
            const ekConfigAttributeType type = types[i % 4];
            ekConfigAttributeValue value =
                ekConfigNodeGetAttribute(attributes[i].first, attributes[i].second.c_str(), type);
            if (type == EK_CONFIG_STRING) {
                std::free(value.stringValue);
            }
            benchmark::DoNotOptimize(value);
        }
    }
}
BENCHMARK(BM_BaselineRead80)->Unit(benchmark::kMicrosecond);

struct BaselineTable {
    BaselineTable() {
        for (int i = 0; i < 28; i++) {
            values.emplace("option" + std::to_string(i), i);
        }
        values.emplace("threshold", 7);
    }

    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };

    mutable std::shared_mutex lock;
    std::unordered_map<std::string, int32_t, Hash, std::equal_to<>> values;
};

void BM_BaselineOptionGet(benchmark::State &state) {
    BaselineTable table;
    for (auto _ : state) {
        std::shared_lock guard(table.lock);
        benchmark::DoNotOptimize(table.values.find(std::string_view("threshold"))->second);
    }
}
BENCHMARK(BM_BaselineOptionGet);

void BM_BaselineStatisticSet(benchmark::State &state) {
    ModuleSetup setup;
    const ekConfigNode statistics = ekConfigTreeGetNode(setup.tree, "/mainloop/module/statistics/");
    int64_t packets = 0;
    for (auto _ : state) {
        ekConfigNodeUpdateReadOnlyAttribute(statistics, "packets", EK_CONFIG_LONG,
                                            ekConfigAttributeValue{.longValue = ++packets});
    }
}
BENCHMARK(BM_BaselineStatisticSet);

void printRatios(const ek::bench::SummaryReporter &reporter) {
    const std::map<std::string, double> &nanoseconds = reporter.nanoseconds;
    struct Row {
        const char *name;
        const char *baseline;
        double limit;
    };
    std::printf("\n%-24s %10s %10s %8s %10s\n", "path", "ns/op", "baseline", "ratio", "target ns");
    for (const Row row :
         {Row{"BM_OptionGet", "BM_BaselineOptionGet", 50.0}, Row{"BM_OptionGetLongKey", "BM_BaselineOptionGet", 50.0},
          Row{"BM_OptionGetString", "BM_BaselineOptionGet", 50.0},
          Row{"BM_StatisticSet", "BM_BaselineStatisticSet", 200.0}, Row{"BM_Update80", "BM_BaselineRead80", 50000.0}}) {
        const auto measured = nanoseconds.find(row.name);
        const auto baseline = nanoseconds.find(row.baseline);
        if (measured != nanoseconds.end() && baseline != nanoseconds.end()) {
            std::printf("%-24s %10.1f %10.1f %8.2f %10.0f%s\n", row.name, measured->second, baseline->second,
                        measured->second / baseline->second, row.limit, measured->second <= row.limit ? "" : "  OVER");
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printRatios);
}
