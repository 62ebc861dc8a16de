#pragma once

// Synchronisation: the atomic counter that reference counting uses.

#include <atomic>
#include <cstdint>

#include "services/VExport.h"

namespace VSynch {

// A 32-bit counter whose increments and decrements are atomic and return the
// new value. Safe to use from any thread.
class AtomicLong {
public:
    explicit AtomicLong(std::int32_t initial = 0) noexcept : value_(initial) {}
    AtomicLong(const AtomicLong&) = delete;
    AtomicLong& operator=(const AtomicLong&) = delete;

    std::int32_t operator++() noexcept { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Acquire-release, so that whoever brings the count to 0 sees every write
    // made by the other holders before they let go.
    std::int32_t operator--() noexcept { return value_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    std::int32_t Get() const noexcept { return value_.load(std::memory_order_acquire); }

private:
    std::atomic<std::int32_t> value_;
};

}  // namespace VSynch
