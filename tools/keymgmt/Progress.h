#pragma once

// Progress of a long file operation on standard error, shown only when
// standard error is a terminal (scripts and logs get nothing).
//
// The library's file operations are single calls, so the progress is
// measured from outside: each phase names a function that tells how far it
// has come (typically the size of the file being written), which a second
// thread polls a few times a second and shows as one line that is rewritten
// in place.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace keymgmt {

class Progress {
public:
    // `total` is the byte count that a phase's measure reaches at its end.
    explicit Progress(std::int64_t total);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    // Stops showing; clears the line unless Finish was called.
    ~Progress();

    // Starts a phase: `label` ("encrypting 'big.bin'") and how far it is.
    // `measure` may be empty for a phase that cannot be measured.
    void Phase(std::string label, std::function<std::int64_t()> measure);
    // Ends the display with a final line ("encrypted 'big.bin' (64.0 MiB)").
    void Finish(const std::string& summary);

private:
    void Run();
    void Draw();

    bool active_;
    const std::int64_t total_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool drawn_ = false;
    std::string label_;
    std::function<std::int64_t()> measure_;
    std::thread thread_;
};

// "64.0 MiB", "512 bytes"
std::string SizeText(std::int64_t bytes);

}  // namespace keymgmt
