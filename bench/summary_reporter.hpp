#pragma once

// Console reporter that also keeps each benchmark's time per iteration, so a program can close with its figures
// and their ratios to the baselines measured in the same run, and the main of such a program.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ek::bench {

// A statistic for ComputeStatistics("min", ek::bench::minimum): with repetitions, the best one damps the noise of a
// busy machine, and the reporter takes it as the benchmark's figure.
inline double minimum(const std::vector<double> &values) {
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// A rate relative to a baseline's from their times per iteration: 1.0 is as fast as the baseline, 0 when either did
// not run.
inline double relativeRate(double ns, double baselineNs) {
    return (ns > 0.0) ? baselineNs / ns : 0.0;
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const int rank = standing(run);
            if (rank < 0) {
                continue;
            }
            const std::string name = nameOf(run);
            const auto known = ranks.find(name);
            if (known == ranks.end() || known->second <= rank) {
                ranks[name] = rank;
                nanoseconds[name] = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
    }

    // Nanoseconds per iteration; 0 for a benchmark that did not run.
    [[nodiscard]] double get(const std::string &name) const {
        const auto found = nanoseconds.find(name);
        return found == nanoseconds.end() ? 0.0 : found->second;
    }

    // By the benchmark's name and arguments ("BM_Get", "BM_Read/64"), without the settings the library appends
    // (min_time, iterations, repeats, real_time, threads).
    std::map<std::string, double> nanoseconds;

private:
    // What stands for a benchmark: its "min" statistic, else its mean over repetitions, else its single run; -1 for
    // a run that does not count (failed, or another statistic).
    static int standing(const Run &run) {
        if (run.error_occurred) {
            return -1;
        }
        if (run.run_type == Run::RT_Iteration) {
            return run.iterations > 0 ? 0 : -1;
        }
        if (run.aggregate_name == "mean") {
            return 1;
        }
        return run.aggregate_name == "min" ? 2 : -1;
    }

    static std::string nameOf(const Run &run) {
        return run.run_name.args.empty() ? run.run_name.function_name
                                         : run.run_name.function_name + "/" + run.run_name.args;
    }

    std::map<std::string, int> ranks;
};

// A benchmark program's main: takes only the library's own options, runs `prepare` (false ends the program with
// status 1), then the benchmarks the options select, and hands their figures to `summarise`.
inline int runBenchmarks(int argc, char **argv, const std::function<void(const SummaryReporter &)> &summarise,
                         const std::function<bool()> &prepare = {}) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (prepare && !prepare()) {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    summarise(reporter);
    return 0;
}

} // namespace ek::bench
