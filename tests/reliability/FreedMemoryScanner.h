#pragma once

// Looks into every heap block this process releases, right before it is
// released, for known secret bytes: a block that still holds eight bytes in a
// row of a secret was not wiped. Catches what C++ and OpenSSL release alike
// (operator delete, free, realloc, CRYPTO_free).
//
// How: in a normal build the test program defines free and realloc itself
// (over glibc's __libc_free / __libc_malloc), which every library of the
// process then calls; under AddressSanitizer it installs the sanitizer's free
// hook instead. Either way only a program that links FreedMemoryScanner.cpp
// is affected, and a block is only looked at between Start and Stop.
//
// Single-threaded: Start, Stop and AddPattern are called by the test while no
// other thread allocates.

#include <cstddef>
#include <string>
#include <vector>

namespace vtkm_secret {

struct Finding {
    std::string pattern;       // the name given to AddPattern
    std::size_t blockSize;     // bytes of the released block
    std::size_t offset;        // where the secret's bytes were found
    std::vector<void*> frames; // the release's call stack
};

// Registers `size` bytes (8 or more) to look for; every run of 8 bytes of it
// at a multiple of 8 (and its last 8 bytes) counts. At most 64 patterns.
void AddPattern(const std::string& name, const void* data, std::size_t size);
void ClearPatterns();
// Looks at every block released from now on.
void Start();
// Stops looking and returns what was found since Start.
std::vector<Finding> Stop();
// The findings, one per line, with their call stacks symbolised.
std::string Describe(const std::vector<Finding>& findings);

// Start for a scope: Stop when the scope ends without Finish (an assertion
// that returns early), so that nothing after it is scanned.
class Window {
public:
    Window() { Start(); }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window() {
        if (open_) Stop();
    }
    std::vector<Finding> Finish() {
        open_ = false;
        return Stop();
    }

private:
    bool open_ = true;
};

}  // namespace vtkm_secret
