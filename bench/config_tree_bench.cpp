// Hot paths of the configuration tree: the INT put and get every packet statistic goes
// through (no listeners), and resolving an existing three-level path. Each is printed with its
// ratio to a baseline of the same work done on a bare locked std::map in the same run; and the rate limiter that
// spares statistics most of those writes, against the write.

#include "summary_reporter.hpp"

#include "ek-sdk/config_node.h"
#include "ek-sdk/config_tree.h"
#include "ek-sdk/rate_limiter.hpp"

#include "statistics.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct TreeSetup {
    TreeSetup() : tree(ekConfigTreeNew()), node(ekConfigTreeGetNode(tree, "/mainloop/module/statistics/")) {
        ekConfigNodeCreateInt(node, "packetsPerSecond", 0, 0, 1 << 30, 0, "Packets per second.");
    }
    ~TreeSetup() { ekConfigTreeDelete(tree); }

    ekConfigTree tree;
    ekConfigNode node;
};

void BM_PutInt(benchmark::State &state) {
    TreeSetup setup;
    int32_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ekConfigNodePutInt(setup.node, "packetsPerSecond", ++value & 0xFFFF));
    }
}
BENCHMARK(BM_PutInt);

void BM_GetInt(benchmark::State &state) {
    TreeSetup setup;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ekConfigNodeGetInt(setup.node, "packetsPerSecond"));
    }
}
BENCHMARK(BM_GetInt);

void BM_GetNode3(benchmark::State &state) {
    TreeSetup setup;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ekConfigTreeGetNode(setup.tree, "/mainloop/module/statistics/"));
    }
}
BENCHMARK(BM_GetNode3);

// Baselines: the least a locked keyed store must do.
struct BaselineStore {
    std::mutex lock;
    std::map<std::string, int32_t, std::less<>> values{{"packetsPerSecond", 0}};
};

void BM_BaselinePutInt(benchmark::State &state) {
    BaselineStore store;
    int32_t value = 0;
    for (auto _ : state) {
        std::lock_guard guard(store.lock);
        store.values.find(std::string_view("packetsPerSecond"))->second = ++value & 0xFFFF;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BaselinePutInt);

void BM_BaselineGetInt(benchmark::State &state) {
    BaselineStore store;
    for (auto _ : state) {
        std::lock_guard guard(store.lock);
        benchmark::DoNotOptimize(store.values.find(std::string_view("packetsPerSecond"))->second);
    }
}
BENCHMARK(BM_BaselineGetInt);

struct BaselineNode {
    std::shared_mutex lock;
    std::map<std::string, BaselineNode *, std::less<>> children;
};

void BM_BaselineGetNode3(benchmark::State &state) {
    BaselineNode root, a, b, c;
    root.children["mainloop"] = &a;
    a.children["module"] = &b;
    b.children["statistics"] = &c;
    const std::string_view names[] = {"mainloop", "module", "statistics"};
    for (auto _ : state) {
        BaselineNode *node = &root;
        for (const auto name : names) {
            std::shared_lock guard(node->lock);
            node = node->children.find(name)->second;
        }
        benchmark::DoNotOptimize(node);
    }
}
BENCHMARK(BM_BaselineGetNode3);

// What a statistic pays per packet to decide whether to write: the runtime's limiters read the coarse clock.
void BM_StatisticsLimiter(benchmark::State &state) {
    ek::RateLimiter limiter(1.0F / 300.0F, 1.0F, &ek::statistics::coarseNanoseconds);
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiter.take());
    }
}
BENCHMARK(BM_StatisticsLimiter);

// The same with the precise clock, for comparison.
void BM_PreciseClockLimiter(benchmark::State &state) {
    ek::RateLimiter limiter(1.0F / 300.0F, 1.0F);
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiter.take());
    }
}
BENCHMARK(BM_PreciseClockLimiter);

void printRatios(const ek::bench::SummaryReporter &reporter) {
    const std::map<std::string, double> &nanoseconds = reporter.nanoseconds;
    std::printf("\n%-16s %10s %10s %8s\n", "path", "ns/op", "baseline", "ratio");
    for (const char *name : {"PutInt", "GetInt", "GetNode3"}) {
        const auto measured = nanoseconds.find(std::string("BM_") + name);
        const auto baseline = nanoseconds.find(std::string("BM_Baseline") + name);
        if (measured != nanoseconds.end() && baseline != nanoseconds.end()) {
            std::printf("%-16s %10.1f %10.1f %8.2f\n", name, measured->second, baseline->second,
                        measured->second / baseline->second);
        }
    }
    const auto write = nanoseconds.find("BM_PutInt");
    const auto limiter = nanoseconds.find("BM_StatisticsLimiter");
    const auto precise = nanoseconds.find("BM_PreciseClockLimiter");
    if (write != nanoseconds.end() && limiter != nanoseconds.end() && precise != nanoseconds.end()) {
        std::printf("\nstatistics limiter %.1f ns per check, %.2fx the unlistened tree write it saves (target < 1); "
                    "with the precise clock %.1f ns, %.2fx\n",
                    limiter->second, limiter->second / write->second, precise->second, precise->second / write->second);
    }
}

} // namespace

int main(int argc, char **argv) {
    return ek::bench::runBenchmarks(argc, argv, &printRatios);
}
