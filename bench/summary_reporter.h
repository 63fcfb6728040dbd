// The console reporter of both benchmark programs, which also keeps each
// benchmark's time for their summary tables.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// Collects the median (or the single run) of every benchmark, and its
// minimum where repetitions give one, in microseconds of CPU time per
// iteration.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if (median || single) us[r.run_name.function_name] = r.GetAdjustedCPUTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min")
                min_us[r.run_name.function_name] = r.GetAdjustedCPUTime();
        }
    }
    std::map<std::string, double> us, min_us;
};
