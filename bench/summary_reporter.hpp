#pragma once

// Console reporter that also keeps each benchmark's time per iteration, so a program can close with its figures
// and their ratios to the baselines measured in the same run.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace ek::bench {

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                nanoseconds[run.benchmark_name()] =
                    run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
    }

    // Nanoseconds per iteration; 0 for a benchmark that did not run.
    [[nodiscard]] double get(const std::string &name) const {
        const auto found = nanoseconds.find(name);
        return found == nanoseconds.end() ? 0.0 : found->second;
    }

    std::map<std::string, double> nanoseconds;
};

} // namespace ek::bench
