// The release hook of FreedMemoryScanner.h.
//
// Nothing in the hook may allocate: patterns and findings live in fixed
// arrays, and the call stack is taken with backtrace(), which is warmed up in
// Start so that its one-time loading of the unwinder happens outside the hook.

#include "FreedMemoryScanner.h"

#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vtkm_secret {
namespace {

constexpr std::size_t kMaxPatterns = 64;
constexpr std::size_t kMaxPatternBytes = 256;
constexpr std::size_t kMaxFindings = 64;
constexpr std::size_t kMaxFrames = 12;
constexpr std::size_t kWindow = 8;

struct Pattern {
    char name[48];
    unsigned char bytes[kMaxPatternBytes];
    std::size_t size;
};

struct RawFinding {
    std::size_t pattern;
    std::size_t blockSize;
    std::size_t offset;
    void* frames[kMaxFrames];
    int frameCount;
};

std::array<Pattern, kMaxPatterns> gPatterns;
std::size_t gPatternCount = 0;
std::array<RawFinding, kMaxFindings> gFindings;
std::size_t gFindingCount = 0;
std::atomic<bool> gScanning{false};
thread_local bool tInHook = false;

// Whether the block holds one of the pattern's 8-byte windows: those at
// multiples of 8, and its last 8 bytes.
const unsigned char* FindWindow(const unsigned char* block, std::size_t size, const Pattern& pattern) {
    for (std::size_t at = 0;; at += kWindow) {
        if (at + kWindow > pattern.size) at = pattern.size - kWindow;
        if (const void* hit = ::memmem(block, size, pattern.bytes + at, kWindow)) {
            return static_cast<const unsigned char*>(hit);
        }
        if (at + kWindow >= pattern.size) return nullptr;
    }
}

void Scan(const void* block, std::size_t size) {
    if (!block || size < kWindow || tInHook) return;
    tInHook = true;
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (std::size_t p = 0; p < gPatternCount && gFindingCount < kMaxFindings; ++p) {
        const unsigned char* hit = FindWindow(bytes, size, gPatterns[p]);
        if (!hit) continue;
        RawFinding& f = gFindings[gFindingCount++];
        f.pattern = p;
        f.blockSize = size;
        f.offset = static_cast<std::size_t>(hit - bytes);
        f.frameCount = ::backtrace(f.frames, static_cast<int>(kMaxFrames));
    }
    tInHook = false;
}

}  // namespace
}  // namespace vtkm_secret

#if defined(__SANITIZE_ADDRESS__)

// Every new block filled, not only its first 4 KiB: a block must show only
// what was written into it during its own life, never bytes that an earlier
// owner left unwiped (those belong to that owner's release, judged then).
extern "C" const char* __asan_default_options() { return "max_malloc_fill_size=2147483647"; }

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);

namespace vtkm_secret {
namespace {

void OnFree(const volatile void* p) {
    if (!gScanning.load(std::memory_order_relaxed) || !p) return;
    Scan(const_cast<const void*>(p), __sanitizer_get_allocated_size(p));
}

void OnMalloc(const volatile void*, std::size_t) {}

void InstallHook() {
    // The sanitizer takes a pair of hooks or none.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    if (!installed) {
        std::fprintf(stderr, "cannot install the sanitizer's free hook\n");
        std::abort();
    }
}

}  // namespace
}  // namespace vtkm_secret

#else

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* p);

// Every release of this process comes through here (glibc's own internal
// releases aside), C++'s operator delete included.
extern "C" void free(void* p) noexcept {
    if (!p) return;
    const std::size_t size = ::malloc_usable_size(p);
    if (vtkm_secret::gScanning.load(std::memory_order_relaxed)) vtkm_secret::Scan(p, size);
    // Every block is filled once seen, so that a later block carved from the
    // same memory shows only what was written into it during its own life,
    // never bytes that an earlier owner left unwiped (those belong to that
    // owner's release, judged then). (glibc's M_PERTURB would miss the
    // blocks that its per-thread cache keeps.)
    std::memset(p, 0x5A, size);
    __libc_free(p);
}

// A block that moves is released unwiped by realloc itself: moved here by
// hand, so that the old block passes through the scan.
extern "C" void* realloc(void* p, std::size_t size) noexcept {
    if (!p) return __libc_malloc(size);
    const std::size_t old = ::malloc_usable_size(p);
    if (size == 0) {
        free(p);
        return nullptr;
    }
    if (size <= old) return p;
    void* fresh = __libc_malloc(size);
    if (!fresh) return nullptr;
    std::memcpy(fresh, p, old);
    free(p);
    return fresh;
}

namespace vtkm_secret {
namespace {
void InstallHook() {}
}  // namespace
}  // namespace vtkm_secret

#endif

namespace vtkm_secret {

void AddPattern(const std::string& name, const void* data, std::size_t size) {
    if (gPatternCount == kMaxPatterns || size < kWindow || size > kMaxPatternBytes) std::abort();
    Pattern& p = gPatterns[gPatternCount++];
    std::snprintf(p.name, sizeof p.name, "%s", name.c_str());
    std::memcpy(p.bytes, data, size);
    p.size = size;
}

void ClearPatterns() {
    for (Pattern& p : gPatterns) std::memset(p.bytes, 0, sizeof p.bytes);
    gPatternCount = 0;
}

void Start() {
    InstallHook();
    void* warm[2];
    ::backtrace(warm, 2);  // loads the unwinder now, not inside the hook
    gFindingCount = 0;
    gScanning.store(true);
}

std::vector<Finding> Stop() {
    gScanning.store(false);
    std::vector<Finding> out;
    for (std::size_t i = 0; i < gFindingCount; ++i) {
        const RawFinding& f = gFindings[i];
        out.push_back({gPatterns[f.pattern].name, f.blockSize, f.offset,
                       std::vector<void*>(f.frames, f.frames + f.frameCount)});
    }
    return out;
}

std::string Describe(const std::vector<Finding>& findings) {
    std::string out;
    for (const Finding& f : findings) {
        out += "  " + f.pattern + " in a released block of " + std::to_string(f.blockSize) + " bytes at offset " +
               std::to_string(f.offset) + ", released from:\n";
        std::unique_ptr<char*, decltype(&std::free)> symbols(
            ::backtrace_symbols(const_cast<void* const*>(f.frames.data()), static_cast<int>(f.frames.size())),
            &std::free);
        for (std::size_t i = 0; symbols && i < f.frames.size(); ++i) {
            std::string frame = symbols.get()[i];
            // Frames of the test program itself: function and line by addr2line.
            const std::size_t plus = frame.find("(+0x");
            if (plus != std::string::npos) {
                const std::string offset = frame.substr(plus + 2, frame.find(')', plus) - plus - 2);
                const std::string command = "addr2line -f -C -e /proc/" + std::to_string(::getpid()) + "/exe " + offset;
                if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
                    char line[512];
                    std::string where;
                    while (std::fgets(line, sizeof line, pipe)) where += std::string(line, std::strcspn(line, "\n")) + " ";
                    ::pclose(pipe);
                    if (!where.empty()) frame = where;
                }
            }
            out += "    " + frame + "\n";
        }
    }
    return out;
}

}  // namespace vtkm_secret
