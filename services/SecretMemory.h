#pragma once

// Secret memory: the library's one way to hold secrets that live long (the
// key table's key bytes, the master key). Internal; not installed.
//
// Secrets live in an arena of whole pages that hold nothing else. The pages
// are excluded from core dumps (MADV_DONTDUMP) and locked in memory (mlock)
// where the process may lock them; when it may not (RLIMIT_MEMLOCK), they
// are used unlocked, which is not an error. Every block is wiped with
// platform::Wipe before it is released, and a page run goes back to the
// system once none of its blocks is in use.
//
// Small blocks share page runs ("slabs") by size class, so that many keys
// take few pages: a 33-byte key record takes a 48-byte slot, and 100000 of
// them fit in about 1200 pages. Blocks above 4096 bytes get a run of their
// own.
//
// Threading: the functions and a Bytes object's constructors and destructor
// may be used from any thread; one Bytes object is used by one thread at a
// time. The arena lives until the process ends (it has no destructor that
// could run while another thread still holds a secret).

#include <cstddef>

namespace VSecret {

// `size` zeroed bytes of secret memory (a size of 0 is taken as 1). Throws
// std::bad_alloc when the system gives no pages, or will not exclude them
// from core dumps.
void* Allocate(std::size_t size);
// Wipes the `size` bytes at `block` (as given to Allocate) and releases
// them. Null does nothing.
void Release(void* block, std::size_t size) noexcept;

// True when the `size` bytes at `a` and at `b` are the same. Takes the same
// time whichever bytes differ, so that comparing a tag, a commitment or a key
// tells an observer nothing about where a guess went wrong.
bool Equal(const void* a, const void* b, std::size_t size) noexcept;

// Owned bytes in secret memory, wiped before they are released. Movable, not
// copyable. A default-made or moved-from object holds nothing.
class Bytes {
public:
    Bytes() noexcept = default;
    // `size` zeroed bytes.
    explicit Bytes(std::size_t size);
    // A copy of the `size` bytes at `data`.
    Bytes(const void* data, std::size_t size);
    Bytes(Bytes&& other) noexcept;
    Bytes& operator=(Bytes&& other) noexcept;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { Reset(); }

    bool Present() const noexcept { return data_ != nullptr; }
    unsigned char* GetData() noexcept { return data_; }
    const unsigned char* GetData() const noexcept { return data_; }
    std::size_t GetSize() const noexcept { return size_; }
    // Wipes and releases the bytes; the object then holds nothing.
    void Reset() noexcept;

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// What the arena holds now, for tests: the pages it has mapped, the blocks
// in use, and where its page runs start and how long they are (up to
// `capacity` runs copied into `runs`).
struct PageRun {
    const void* start;
    std::size_t bytes;
};
struct ArenaState {
    std::size_t pages;
    std::size_t blocks;
    std::size_t runCount;
};
ArenaState GetArenaState(PageRun* runs, std::size_t capacity) noexcept;

}  // namespace VSecret
