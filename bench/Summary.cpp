/*
 * Gathers the time of every benchmark repetition under its name and prints a table that sets each
 * figure's median beside its reference's median, with the ratio and, where a row has one, whether
 * the goal was met. The benchmark library calls ReportRuns as runs finish. ReportRuns fills
 * samples_ and errors_ and hands only errored runs, single runs and median aggregates to the
 * console reporter. PrintSummary reads them through kRows, so it must run after
 * RunSpecifiedBenchmarks.
 */
#include "bench/Summary.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>

namespace bench {

namespace {

// How a figure is set against its reference.
enum class Compare {
    kTime,   // figure time / reference time: lower is better
    kSpeed,  // reference time per byte / figure time per byte: throughput ratio, higher is better
};

// One line of the summary: figure and reference are keys as Key builds them, so a benchmark with
// an argument must be spelled with it. The byte counts matter only for kSpeed, where the two may
// handle different amounts per operation, as a 64 MiB file against a 1 MiB buffer.
struct Row {
    const char* figure;
    const char* reference;
    Compare compare;
    std::int64_t figureBytes;     // bytes per operation, for kSpeed
    std::int64_t referenceBytes;
    double goal;                  // 0: none; kTime: ratio at most this, kSpeed: at least this
};

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

// Every figure with the reference measured beside it. The goals are those of
// the library's performance targets.
const Row kRows[] = {
    {"BufferEncrypt/16", "RawGcm/16", Compare::kSpeed, 16, 16, 0},
    {"BufferDecrypt/16", "RawGcm/16", Compare::kSpeed, 16, 16, 0},
    {"BufferEncrypt/1024", "RawGcm/1024", Compare::kSpeed, KiB, KiB, 0},
    {"BufferDecrypt/1024", "RawGcm/1024", Compare::kSpeed, KiB, KiB, 0},
    {"BufferEncrypt/65536", "RawGcm/65536", Compare::kSpeed, 64 * KiB, 64 * KiB, 0},
    {"BufferDecrypt/65536", "RawGcm/65536", Compare::kSpeed, 64 * KiB, 64 * KiB, 0},
    {"BufferEncrypt/1048576", "RawGcm/1048576", Compare::kSpeed, MiB, MiB, 0.85},
    {"BufferDecrypt/1048576", "RawGcm/1048576", Compare::kSpeed, MiB, MiB, 0.85},
    {"BufferEncryptNewKey/16", "RawGcmFreshContext/16", Compare::kTime, 0, 0, 0},
    {"BufferDecryptNewKey/16", "RawGcmFreshContext/16", Compare::kTime, 0, 0, 0},
    {"FileEncrypt/67108864", "RawGcm/1048576", Compare::kSpeed, 64 * MiB, MiB, 0},
    {"FileDecrypt/67108864", "RawGcm/1048576", Compare::kSpeed, 64 * MiB, MiB, 0},
    {"EncryptString/16", "EncryptStringFloor", Compare::kTime, 0, 0, 1.3},
    {"EncryptString/16", "RawGcmFreshContext/16", Compare::kTime, 0, 0, 0},
    {"EncryptStringFloor", "RawGcmFreshContext/16", Compare::kTime, 0, 0, 0},
    {"DecryptString/16", "RawGcmFreshContext/16", Compare::kTime, 0, 0, 0},
    {"EncryptString/1024", "RawGcmFreshContext/16", Compare::kTime, 0, 0, 0},
    {"DecryptString/1024", "RawGcmFreshContext/16", Compare::kTime, 0, 0, 0},
    {"EncryptStream/268435456", "RawGcm/1048576", Compare::kSpeed, 256 * MiB, MiB, 0},
    {"DecryptStream/268435456", "RawGcm/1048576", Compare::kSpeed, 256 * MiB, MiB, 0},
    {"EncryptFileWholeForm/1048576", "RawGcm/1048576", Compare::kSpeed, MiB, MiB, 0},
    {"DecryptFileWholeForm/1048576", "RawGcm/1048576", Compare::kSpeed, MiB, MiB, 0},
    {"EncryptFileWholeForm/67108864", "RawGcm/1048576", Compare::kSpeed, 64 * MiB, MiB, 0},
    {"DecryptFileWholeForm/67108864", "RawGcm/1048576", Compare::kSpeed, 64 * MiB, MiB, 0},
    {"EncryptFileWholeForm/1073741824", "RawGcm/1048576", Compare::kSpeed, 1024 * MiB, MiB, 0},
    {"DecryptFileWholeForm/1073741824", "RawGcm/1048576", Compare::kSpeed, 1024 * MiB, MiB, 0},
    {"DecryptFileStreamForm/67108864", "DecryptFileWholeForm/67108864", Compare::kTime, 0, 0, 1.2},
    {"GetKey/1", "RawGcmFreshContext/16", Compare::kTime, 0, 0, 0},
    {"GetKey/1000", "RawGcmFreshContext/16", Compare::kTime, 0, 0, 0},
    {"GetKey/100000", "RawGcmFreshContext/16", Compare::kTime, 0, 0, 0.5},
    {"LibraryPbkdf2Sha256", "Pbkdf2Sha256", Compare::kTime, 0, 0, 0},
    {"Initialize/1", "Pbkdf2Sha256", Compare::kTime, 0, 0, 0},
    {"Initialize/1000", "Pbkdf2Sha256", Compare::kTime, 0, 0, 1.1},
    {"Initialize/100000", "Pbkdf2Sha256", Compare::kTime, 0, 0, 1.5},
    {"Initialize/100000", "LibraryPbkdf2Sha256", Compare::kTime, 0, 0, 0},
    {"CreateKey/1", "DurableReplace/1", Compare::kTime, 0, 0, 0},
    {"CreateKey/1000", "DurableReplace/1000", Compare::kTime, 0, 0, 1.3},
    {"CreateKey/100000", "DurableReplace/100000", Compare::kTime, 0, 0, 0},
};

// Builds the name under which samples are stored and looked up in kRows: the function name alone
// without arguments, otherwise function/args, e.g. "Initialize/1000". Repetition and time-type
// suffixes are left out, so all repetitions of a benchmark gather in one Samples.
std::string Key(const benchmark::BenchmarkReporter::Run& run) {
    const auto& name = run.run_name;
    return name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
}

// Picks the largest unit in which the value is at least 1: 0.0025 s prints "2.500 ms". Below a
// microsecond it keeps one decimal of nanoseconds, so 4.2e-8 prints "42.0 ns".
std::string FormatTime(double seconds) {
    char text[32];
    if (seconds >= 1) {
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    } else if (seconds >= 1e-3) {
        std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    } else if (seconds >= 1e-6) {
        std::snprintf(text, sizeof text, "%.3f us", seconds * 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
    }
    return text;
}

// Rounds to a whole percent: 0.034 prints "3%".
std::string FormatPercent(double fraction) {
    char text[16];
    std::snprintf(text, sizeof text, "%.0f%%", fraction * 100);
    return text;
}

// The first three fields of /proc/loadavg are the 1, 5 and 15 minute load averages. Where the file
// cannot be read, as off Linux, "unknown" is printed instead.
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

}  // namespace

std::string SummaryReporter::Timed(const Samples& samples) {
    return FormatTime(samples.Median()) + (samples.wallClock ? " wall" : " cpu");
}

// Sorts a copy so the samples keep their order. With an even count it averages the middle two: {1,
// 3, 2, 4} sorts to 1, 2, 3, 4 and gives 2.5.
double SummaryReporter::Samples::Median() const {
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// The range relative to the median: fastest 1.0, slowest 1.2 and median 1.1 give 0.18, printed as
// 18%. A zero median yields 0 instead of dividing by it.
double SummaryReporter::Samples::Spread() const {
    const auto [lo, hi] = std::minmax_element(seconds.begin(), seconds.end());
    const double median = Median();
    return median > 0 ? (*hi - *lo) / median : 0;
}

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
    std::vector<Run> shown;
    for (const Run& run : runs) {
        if (run.error_occurred) {
            // A later error under the same key replaces the earlier message. Errored runs still
            // reach the console.
            errors_[Key(run)] = run.error_message;
            shown.push_back(run);
            continue;
        }
        if (run.run_type == Run::RT_Iteration) {
            // Benchmarks that wait (file system, fsync) are timed by the
            // clock; the others by the process's CPU time, which the other
            // programs on a shared machine disturb far less.
            Samples& samples = samples_[Key(run)];
            // A non-empty time_type marks a benchmark registered with UseRealTime, as the file,
            // stream and fsync benchmarks are.
            samples.wallClock = !run.run_name.time_type.empty();
            const double time = samples.wallClock ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
            // Adjusted times are per iteration in the run's time_unit; dividing by the unit's
            // multiplier gives seconds, e.g. 250 in nanoseconds becomes 2.5e-7.
            samples.seconds.push_back(time / benchmark::GetTimeUnitMultiplier(run.time_unit));
            // With repetitions, only the median aggregate goes to the console, giving one line per
            // benchmark instead of nine.
            if (run.repetitions <= 1) shown.push_back(run);
        } else if (run.aggregate_name == "median") {
            shown.push_back(run);
        }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
}

void SummaryReporter::PrintSummary(std::ostream& out) const {
    std::size_t repetitions = 0;
    // The largest sample count equals the repetition count unless every benchmark lost repetitions
    // to errors.
    for (const auto& [name, samples] : samples_) repetitions = std::max(repetitions, samples.seconds.size());
    out << "\n== Summary: each figure beside its reference, measured in this run\n"
        << "   " << std::thread::hardware_concurrency() << " cores, load average now " << LoadAverage() << "; "
        << repetitions << " interleaved repetitions; medians of the time per operation, by the\n"
        << "   process's CPU time (cpu) or, where the operation waits for the file system, the\n"
        << "   clock (wall); spread = (slowest - fastest) / median. Ratio: time / reference\n"
        << "   time (x), or for throughput figures (speed) reference time per byte / time per byte.\n\n";

    char line[256];
    // The header uses the same widths as the data lines so the columns line up.
    std::snprintf(line, sizeof line, "%-31s %16s %6s  %-30s %16s %6s  %11s %6s  %-7s\n", "figure", "median",
                  "spread", "reference", "median", "spread", "ratio", "goal", "");
    out << line;
    int met = 0;
    int missed = 0;
    for (const Row& row : kRows) {
        const auto figure = samples_.find(row.figure);
        const auto reference = samples_.find(row.reference);
        // A row whose figure or reference has no samples is skipped without a note. This happens
        // when it was filtered out or failed in every repetition.
        if (figure == samples_.end() || reference == samples_.end()) continue;
        const double f = figure->second.Median();
        const double r = reference->second.Median();
        double ratio = 0;
        if (row.compare == Compare::kTime) {
            // Figure 1.3 ms against reference 1.0 ms gives 1.30x. A zero reference median gives 0.
            ratio = r > 0 ? f / r : 0;
        } else {
            // Per-byte times are compared. FileEncrypt/67108864 at 40 ms is 0.625 ms per MiB;
            // against RawGcm/1048576 at 0.5 ms per MiB this gives 0.5 / 0.625 = 0.80 speed.
            ratio = f > 0 ? (r / static_cast<double>(row.referenceBytes)) / (f / static_cast<double>(row.figureBytes))
                          : 0;
        }
        std::string goal;
        std::string verdict;
        // A goal of 0 means none: the goal and verdict columns stay blank and the row counts as
        // neither met nor missed.
        if (row.goal > 0) {
            char text[16];
            std::snprintf(text, sizeof text, "%s%.2f", row.compare == Compare::kTime ? "<=" : ">=", row.goal);
            goal = text;
            // The direction follows compare: a kTime ratio must be at most the goal, a kSpeed
            // ratio at least. A speed of 0.80 against >=0.85 is NOT MET.
            const bool ok = row.compare == Compare::kTime ? ratio <= row.goal : ratio >= row.goal;
            verdict = ok ? "met" : "NOT MET";
            ++(ok ? met : missed);
        }
        char ratioText[24];
        std::snprintf(ratioText, sizeof ratioText, "%.2f%s", ratio, row.compare == Compare::kTime ? "x" : " speed");
        std::snprintf(line, sizeof line, "%-31s %16s %6s  %-30s %16s %6s  %11s %6s  %-7s\n", row.figure,
                      Timed(figure->second).c_str(), FormatPercent(figure->second.Spread()).c_str(), row.reference,
                      Timed(reference->second).c_str(), FormatPercent(reference->second.Spread()).c_str(), ratioText,
                      goal.c_str(), verdict.c_str());
        out << line;
    }
    out << "\nGoals met: " << met << ", not met: " << missed << "\n";
    // Errors are listed after the table, each with the message of its failed run.
    for (const auto& [name, message] : errors_) out << "ERROR in " << name << ": " << message << "\n";
}

}  // namespace bench
