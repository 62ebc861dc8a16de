// keymgmt_bench: the library's operations beside the references they are held
// to, measured in one run; see Summary.h for what is printed.
//
// Unless told otherwise on the command line, every benchmark is repeated 9
// times and the repetitions of all benchmarks are interleaved in random
// order, so that a burst of load from elsewhere on the machine spreads over
// figures and references alike instead of striking one of them.

#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bench/Summary.h"

namespace {

bool Given(const std::vector<char*>& args, const char* flag) {
    const std::size_t n = std::strlen(flag);
    for (const char* arg : args) {
        if (std::strncmp(arg, flag, n) == 0 && (arg[n] == '=' || arg[n] == '\0')) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=9";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    if (!Given(args, "--benchmark_repetitions")) args.push_back(repetitions);
    if (!Given(args, "--benchmark_enable_random_interleaving")) args.push_back(interleaving);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);

    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    bench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary(std::cout);
    benchmark::Shutdown();
    return reporter.HadErrors() ? 1 : 0;
}
