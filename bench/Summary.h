#pragma once

// The console reporter of keymgmt_bench. It shows the median of each
// benchmark's repetitions as the run goes and keeps every repetition's time;
// PrintSummary then prints each figure next to its reference, measured in the
// same run, with their ratio and the goal it is held to.
//
// Times are per operation: wall-clock time for the benchmarks that use real
// time (those that wait for the file system), CPU time of the process for
// the others. A figure is the median of its repetitions; its spread,
// (slowest - fastest) / median, shows how noisy the machine was meanwhile.

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

class SummaryReporter final : public benchmark::ConsoleReporter {
public:
    // Plain text: the output is as often a log file as a terminal.
    SummaryReporter() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override;

    // Prints the table of figures, references, ratios and goals. Rows whose
    // benchmarks did not run (filtered out) are left out.
    void PrintSummary(std::ostream& out) const;

    // True when some benchmark reported an error.
    bool HadErrors() const { return !errors_.empty(); }

private:
    struct Samples {
        std::vector<double> seconds;  // one per repetition
        bool wallClock = false;       // else CPU time
        double Median() const;
        double Spread() const;
    };
    static std::string Timed(const Samples& samples);

    std::map<std::string, Samples> samples_;
    std::map<std::string, std::string> errors_;
};

}  // namespace bench
