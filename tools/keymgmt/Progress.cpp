/*
 * Keeps one line of progress on standard error, rewritten in place, and only when standard error
 * is a terminal; otherwise every method returns at once. A thread started by the constructor runs
 * Run, which redraws under the mutex about every 100 ms or when woken. Phase swaps the label and
 * measure under that mutex. Finish or the destructor sets stop_ and joins the thread, and Finish
 * leaves the object inactive.
 */
#include "tools/keymgmt/Progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tools/keymgmt/HostOs.h"

namespace keymgmt {

// The unit is picked by size, so 1536 gives "1.5 KiB" and 67108864 gives "64.0 MiB".
std::string SizeText(std::int64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    } else if (bytes < 1024LL * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / (1024 * 1024 * 1024));
    }
    return text;
}

Progress::Progress(std::int64_t total) : active_(os::StderrIsTerminal()), total_(total) {
    // The thread is started in the body, after every member, thread_ last, is initialised.
    if (active_) thread_ = std::thread([this] { Run(); });
}

Progress::~Progress() {
    if (!active_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // drawn_ is read only after the join, so the thread no longer writes it; the sequence returns
    // to the line start and erases the line.
    if (drawn_) std::fputs("\r\x1b[K", stderr);
}

void Progress::Phase(std::string label, std::function<std::int64_t()> measure) {
    if (!active_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        label_ = std::move(label);
        measure_ = std::move(measure);
    }
    wake_.notify_all();
}

void Progress::Finish(const std::string& summary) {
    if (!active_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::fprintf(stderr, "\rkeymgmt: %s\x1b[K\n", summary.c_str());
    drawn_ = false;
    thread_ = std::thread();
    active_ = false;  // the destructor has nothing left to do
}

void Progress::Run() {
    // Draw, and so the measure call, runs with the lock held; wait_for releases it while sleeping,
    // which lets Phase and the stop request through.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        Draw();
        wake_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

void Progress::Draw() {
    // Nothing is drawn before the first Phase.
    if (label_.empty()) return;
    std::string line = "\rkeymgmt: " + label_;
    if (measure_) {
        const std::int64_t done = measure_();
        if (done >= 0 && total_ > 0) {
            // The measure is a file size that may overshoot the input's by a
            // header; 100% is for Finish to say.
            const std::int64_t percent = std::min<std::int64_t>(99, done * 100 / total_);
            // With total 1000 and done 1050, the percent is capped at 99 and the size shown at
            // 1000 bytes.
            line += " " + std::to_string(percent) + "% (" + SizeText(std::min(done, total_)) + " of " +
                    SizeText(total_) + ")";
        }
    } else {
        line += " ...";
    }
    line += "\x1b[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace keymgmt
