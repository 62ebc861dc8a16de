/*
 * Keeps one slot per fault kind, holding a countdown, the errno to inject and a call count, plus a
 * process-wide flag saying whether any slot is armed. Arm resets a slot and starts its countdown.
 * Consume is reached through Injected only while the flag is set; it counts the call, steps the
 * countdown down and returns the errno on the failing call. The flag is recomputed after each
 * arming and each fired fault.
 */
#include "platform/FaultInjection.h"

#include <array>

namespace platform::fault {
namespace detail {

std::atomic<bool> gAnyArmed{false};

namespace {

struct Slot {
    std::atomic<std::uint32_t> remaining{0};  // calls until the failing one; 0 = not armed
    std::atomic<int> err{0};
    std::atomic<std::uint32_t> calls{0};
};

// Constant-initialised: no constructor runs at load time.
std::array<Slot, static_cast<std::size_t>(FaultKind::Count)> gSlots;

Slot& SlotOf(FaultKind kind) noexcept { return gSlots[static_cast<std::size_t>(kind)]; }

void RefreshAnyArmed() noexcept {
    bool any = false;
    for (const Slot& s : gSlots) any = any || s.remaining.load() != 0;
    gAnyArmed.store(any);
}

}  // namespace

std::atomic<Observer> gObserver{nullptr};

int Consume(FaultKind kind, const Subject& subject) noexcept {
    Slot& slot = SlotOf(kind);
    const std::uint32_t nth = slot.calls.fetch_add(1) + 1;
    std::uint32_t remaining = slot.remaining.load();
    // Count down without ever passing below 0, also when threads race.
    while (remaining != 0 && !slot.remaining.compare_exchange_weak(remaining, remaining - 1)) {
    }
    // `remaining` holds the value before this call's decrement, so Arm(kind, 3, err) counts 3, 2,
    // 1 and fails the third call.
    const bool fails = remaining == 1;
    if (Observer observer = gObserver.load()) observer(kind, nth, subject, fails);
    if (!fails) return 0;
    // The slot has just disarmed itself, so the flag may drop back to false.
    RefreshAnyArmed();
    return slot.err.load();
}

}  // namespace detail

void Arm(FaultKind kind, std::uint32_t nth, int err) noexcept {
    detail::Slot& slot = detail::SlotOf(kind);
    slot.remaining.store(0);
    slot.err.store(err);
    slot.calls.store(0);
    // The countdown is stored after the errno, so a Consume that sees it armed also sees the new
    // errno.
    if (nth != 0 && err != 0) slot.remaining.store(nth);
    detail::RefreshAnyArmed();
}

// Call counts are left as they were.
void DisarmAll() noexcept {
    for (auto& slot : detail::gSlots) {
        slot.remaining.store(0);
        slot.err.store(0);
    }
    detail::gAnyArmed.store(false);
}

void SetObserver(Observer observer) noexcept { detail::gObserver.store(observer); }

std::uint32_t CallsSinceArmed(FaultKind kind) noexcept { return detail::SlotOf(kind).calls.load(); }

}  // namespace platform::fault
