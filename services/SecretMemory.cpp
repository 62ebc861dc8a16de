#include "services/SecretMemory.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/Memory.h"

namespace VSecret {
namespace {

constexpr std::size_t kSlabBytes = 64 * 1024;
constexpr std::size_t kLargestSlot = 4096;

class Arena;
Arena& TheArena();

// Slots of 16 to 256 bytes in steps of 16, then 512, 1024, 2048 and 4096;
// above that, a run of whole pages for the one block.
std::size_t SlotSize(std::size_t size) {
    if (size <= 256) return (std::max<std::size_t>(size, 1) + 15) / 16 * 16;
    std::size_t slot = 512;
    while (slot < size) slot *= 2;
    return slot;
}

std::size_t RoundToPages(std::size_t size) {
    const std::size_t page = platform::PageSize();
    return (size + page - 1) / page * page;
}

// A run of pages cut into slots of one size. The slabs of a size that have
// a free slot are linked in a list of their own, so that a release can move
// a slab onto it without allocating.
struct Slab {
    unsigned char* base = nullptr;
    std::size_t bytes = 0;
    std::size_t slotSize = 0;
    std::size_t slotCount = 0;
    std::vector<std::uint32_t> freeSlots;  // capacity slotCount, reserved when made
    Slab* prevOpen = nullptr;
    Slab* nextOpen = nullptr;
};

class Arena {
public:
    Arena() {
        // A child made by fork shares the pages but not their locks, and may
        // be forked while another thread holds the arena's mutex.
        platform::RunAroundFork([] { TheArena().mutex_.lock(); }, [] { TheArena().mutex_.unlock(); },
                                [] { TheArena().AfterForkInChild(); });
    }

    void* Allocate(std::size_t size) {
        const std::size_t slotSize = SlotSize(size);
        std::lock_guard<std::mutex> hold(mutex_);
        Slab*& open = open_[slotSize];
        if (!open) {
            const std::size_t bytes =
                slotSize <= kLargestSlot ? std::max(kSlabBytes, RoundToPages(slotSize)) : RoundToPages(slotSize);
            Link(open, MapSlab(bytes, slotSize));
        }
        Slab* slab = open;
        const std::uint32_t slot = slab->freeSlots.back();
        slab->freeSlots.pop_back();
        if (slab->freeSlots.empty()) Unlink(open, slab);
        ++blocks_;
        unsigned char* block = slab->base + static_cast<std::size_t>(slot) * slab->slotSize;
        // Released blocks were wiped only as far as their owners used them. A
        // block above kLargestSlot has a run of its own, fresh from the
        // system and zero already; writing it again would only fault in
        // every page of a large key table once more.
        if (slab->slotSize <= kLargestSlot) std::memset(block, 0, slab->slotSize);
        return block;
    }

    void Release(void* block, std::size_t size) noexcept {
        if (!block) return;
        auto* p = static_cast<unsigned char*>(block);
        platform::Wipe(p, size);
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = slabs_.upper_bound(p);
        assert(it != slabs_.begin());
        Slab* slab = (--it)->second.get();
        assert(p < slab->base + slab->bytes);
        // The list head exists: Allocate made it for the slab's size.
        Slab*& open = open_.find(slab->slotSize)->second;
        const bool wasFull = slab->freeSlots.empty();
        slab->freeSlots.push_back(static_cast<std::uint32_t>((p - slab->base) / slab->slotSize));
        --blocks_;
        if (slab->freeSlots.size() == slab->slotCount) {
            if (!wasFull) Unlink(open, slab);
            UnmapSlab(slab);
        } else if (wasFull) {
            Link(open, slab);
        }
    }

    ArenaState State(PageRun* runs, std::size_t capacity) noexcept {
        std::lock_guard<std::mutex> hold(mutex_);
        ArenaState state{0, blocks_, slabs_.size()};
        std::size_t i = 0;
        for (const auto& [base, slab] : slabs_) {
            state.pages += slab->bytes / platform::PageSize();
            if (i < capacity) runs[i++] = {slab->base, slab->bytes};
        }
        return state;
    }

private:
    void AfterForkInChild() noexcept {
        for (const auto& [base, slab] : slabs_) platform::LockInMemory(slab->base, slab->bytes);
        mutex_.unlock();
    }

    // A new slab with every slot free, listed by its base. Throws
    // std::bad_alloc, leaving nothing mapped, when the pages cannot be had
    // or cannot be kept out of core dumps.
    Slab* MapSlab(std::size_t bytes, std::size_t slotSize) {
        auto slab = std::make_unique<Slab>();
        slab->slotCount = bytes / slotSize;
        slab->freeSlots.reserve(slab->slotCount);
        for (std::size_t i = slab->slotCount; i > 0; --i) slab->freeSlots.push_back(static_cast<std::uint32_t>(i - 1));
        slab->base = static_cast<unsigned char*>(platform::MapPages(bytes));
        if (!slab->base) throw std::bad_alloc();
        slab->bytes = bytes;
        slab->slotSize = slotSize;
        if (!platform::ExcludeFromDumps(slab->base, bytes)) {
            platform::UnmapPages(slab->base, bytes);
            throw std::bad_alloc();
        }
        // Unlocked pages may reach swap; that is the most a process without
        // the right to lock memory can have, and no reason to hold no keys.
        platform::LockInMemory(slab->base, bytes);
        Slab* raw = slab.get();
        try {
            slabs_.emplace(raw->base, std::move(slab));
        } catch (...) {
            platform::UnlockInMemory(raw->base, bytes);
            platform::UnmapPages(raw->base, bytes);
            throw;
        }
        return raw;
    }

    void UnmapSlab(Slab* slab) noexcept {
        unsigned char* base = slab->base;
        const std::size_t bytes = slab->bytes;
        platform::UnlockInMemory(base, bytes);
        platform::UnmapPages(base, bytes);
        slabs_.erase(base);
    }

    static void Link(Slab*& head, Slab* slab) noexcept {
        slab->prevOpen = nullptr;
        slab->nextOpen = head;
        if (head) head->prevOpen = slab;
        head = slab;
    }

    static void Unlink(Slab*& head, Slab* slab) noexcept {
        if (slab->prevOpen) {
            slab->prevOpen->nextOpen = slab->nextOpen;
        } else {
            head = slab->nextOpen;
        }
        if (slab->nextOpen) slab->nextOpen->prevOpen = slab->prevOpen;
        slab->prevOpen = slab->nextOpen = nullptr;
    }

    std::mutex mutex_;
    std::map<unsigned char*, std::unique_ptr<Slab>> slabs_;  // by base address
    std::map<std::size_t, Slab*> open_;                      // slot size -> slabs with a free slot
    std::size_t blocks_ = 0;
};

// Made on first use and never destroyed: secrets held by static objects or
// other threads may be released after the end of main.
Arena& TheArena() {
    static Arena* const arena = new Arena;
    return *arena;
}

}  // namespace

void* Allocate(std::size_t size) { return TheArena().Allocate(size); }

void Release(void* block, std::size_t size) noexcept { TheArena().Release(block, size); }

bool Equal(const void* a, const void* b, std::size_t size) noexcept {
    // Every byte is read and the differences are gathered without a branch;
    // the volatile reads keep the compiler from stopping at the first one.
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    unsigned char difference = 0;
    for (std::size_t i = 0; i < size; ++i) difference = static_cast<unsigned char>(difference | (x[i] ^ y[i]));
    return difference == 0;
}

Bytes::Bytes(std::size_t size) : data_(static_cast<unsigned char*>(Allocate(size))), size_(size) {}

Bytes::Bytes(const void* data, std::size_t size) : Bytes(size) {
    if (size != 0) std::memcpy(data_, data, size);
}

Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
    if (this != &other) {
        Reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void Bytes::Reset() noexcept {
    Release(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

ArenaState GetArenaState(PageRun* runs, std::size_t capacity) noexcept { return TheArena().State(runs, capacity); }

}  // namespace VSecret
