// The run times each benchmark program keeps for the comparison it prints after Google
// Benchmark's own table.
#pragma once

#include <benchmark/benchmark.h>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace glyphor::bench {

// Adjusted to the benchmark's display unit, as the table shows them.
struct RunTimes {
    double real = 0;
    double cpu = 0;
};

// Keeps the console output and remembers each run's times under the name the table shows
// (arguments and "/real_time" included, e.g. "glyphorEncode/10").
class TimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // A failed run's time says nothing; leaving it out drops the ratios built on it.
            if (run.error_occurred) {
                continue;
            }
            const RunTimes times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    medians_[run.run_name.str()] = times;
                }
            } else {
                single_[run.run_name.str()] = times;
            }
        }
    }

    // With --benchmark_repetitions the median stands for the run, not whichever repetition came
    // last; nullopt when the run was filtered out or failed.
    std::optional<RunTimes> find(const std::string& name) const {
        for (const auto* times : {&medians_, &single_}) {
            if (const auto it = times->find(name); it != times->end()) {
                return it->second;
            }
        }
        return std::nullopt;
    }

private:
    std::map<std::string, RunTimes> medians_;
    std::map<std::string, RunTimes> single_;
};

// The whole main() of a benchmark program: runs what the command line selects, then lets
// `printRatios` compare the times.
inline int runBenchmarks(int argc, char** argv,
                         const std::function<void(const TimesReporter&)>& printRatios) {
    benchmark::Initialize(&argc, argv);
    TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace glyphor::bench
