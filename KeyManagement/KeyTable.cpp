#include "KeyManagement/KeyTable.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/Memory.h"

namespace KeyManager {
namespace {

// Bytes [8 * half, 8 * half + 8) of the id read as one little-endian u64:
// the words w(2 half) and w(2 half + 1), the second in the high half.
std::uint64_t Half(const GUID& id, std::size_t half) noexcept {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&id) + 8 * half;
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace

bool GuidLess::operator()(const GUID& a, const GUID& b) const noexcept {
    // The words are defined on the 16 bytes in memory order, little-endian,
    // whatever the host's own byte order is. Two words make one 64-bit key,
    // the first weighing more (the halves turned round), so that two
    // comparisons decide.
    const std::uint64_t a0 = std::rotl(Half(a, 0), 32);
    const std::uint64_t b0 = std::rotl(Half(b, 0), 32);
    return a0 != b0 ? a0 < b0 : std::rotl(Half(a, 1), 32) < std::rotl(Half(b, 1), 32);
}

KeyBytes::KeyBytes(std::size_t length) : bytes_(length) {}

KeyBytes::KeyBytes(const unsigned char* data, std::size_t length) : KeyBytes(length) {
    if (length != 0) std::memcpy(bytes_.GetData(), data, length);
}

unsigned char* KeySlot::Fill(std::size_t length) {
    if (length > kMaxLength) throw std::length_error("key longer than a table entry holds");
    // Written without being read first: when a table is loaded, this is the
    // first touch of the entry, and the caller overwrites the first `length`
    // bytes at once.
    std::memset(bytes_, 0, sizeof bytes_);
    length_ = static_cast<std::uint8_t>(length);
    present_ = 1;
    return bytes_;
}

KeySlot& KeySlot::operator=(KeyBytes&& bytes) {
    if (!bytes.Present()) {
        Reset();
    } else {
        std::memcpy(Fill(bytes.Length()), bytes.Data(), bytes.Length());
    }
    bytes.Reset();
    return *this;
}

KeyBytes KeySlot::Take() {
    KeyBytes bytes = Present() ? KeyBytes(bytes_, length_) : KeyBytes();
    Reset();
    return bytes;
}

void KeySlot::Reset() noexcept {
    platform::Wipe(bytes_, sizeof bytes_);
    length_ = 0;
    present_ = 0;
}

static_assert(std::is_trivially_copyable_v<KeyEntry>, "entries are moved between slots by copying their bytes");

namespace {

// Ids may be anything (sequential ones too): every bit counts.
std::uint64_t Hash(const GUID& id) noexcept {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, &id, 8);
    std::memcpy(&b, reinterpret_cast<const unsigned char*>(&id) + 8, 8);
    return (a ^ std::rotl(b * 0x9E3779B97F4A7C15u, 31)) * 0xBF58476D1CE4E5B9u;
}

std::uint8_t Tag(std::uint64_t hash) noexcept { return static_cast<std::uint8_t>(0x80 | (hash & 0x7F)); }

bool SameId(const GUID& a, const GUID& b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

std::size_t KeyTable::FindSlot(const GUID& id) const noexcept {
    const std::size_t capacity = Capacity();
    if (capacity == 0) return 0;
    const std::uint64_t hash = Hash(id);
    const std::uint8_t tag = Tag(hash);
    const KeyEntry* slots = Slots();
    for (std::size_t slot = Home(hash);; slot = (slot + 1) & (capacity - 1)) {
        const std::uint8_t control = control_[slot];
        if (control == 0) return capacity;
        if (control == tag && SameId(slots[slot].id, id)) return slot;
    }
}

const KeyEntry* KeyTable::Find(const GUID& id) const noexcept {
    const std::size_t slot = FindSlot(id);
    return slot < Capacity() ? Slots() + slot : nullptr;
}

KeyEntry* KeyTable::Find(const GUID& id) noexcept { return const_cast<KeyEntry*>(std::as_const(*this).Find(id)); }

void KeyTable::Prefetch(const GUID& id) const noexcept {
    if (Capacity() == 0) return;
    // An entry may straddle two cache lines.
    const auto* entry = reinterpret_cast<const unsigned char*>(Slots() + Home(Hash(id)));
    __builtin_prefetch(entry, 1);
    __builtin_prefetch(entry + sizeof(KeyEntry) - 1, 1);
}

void KeyTable::Reserve(std::size_t count) {
    // At most 7/8 full: a probe sequence stays a few control bytes long.
    const std::size_t needed = std::bit_ceil(std::max<std::size_t>(16, count + count / 7 + 1));
    if (needed > Capacity()) Rehash(needed);
    order_.reserve(count);
}

void KeyTable::Rehash(std::size_t capacity) {
    if (capacity > std::size_t{1} << 32) throw std::bad_alloc();
    VSecret::Bytes slots(capacity * sizeof(KeyEntry));
    std::vector<std::uint8_t> control(capacity, 0);
    std::vector<std::uint32_t> order;
    order.reserve(std::max(order_.capacity(), order_.size() + 1));
    const int shift = 64 - std::countr_zero(capacity);
    auto* to = reinterpret_cast<KeyEntry*>(slots.GetData());
    for (const KeyEntry& entry : Entries()) {
        const std::uint64_t hash = Hash(entry.id);
        std::size_t slot = static_cast<std::size_t>(hash >> shift);
        while (control[slot] != 0) slot = (slot + 1) & (capacity - 1);
        control[slot] = Tag(hash);
        std::memcpy(static_cast<void*>(to + slot), &entry, sizeof entry);
        order.push_back(static_cast<std::uint32_t>(slot));
    }
    // The old block is wiped as it is released.
    slots_ = std::move(slots);
    control_ = std::move(control);
    order_ = std::move(order);
    shift_ = shift;
}

std::size_t KeyTable::OrderOf(std::size_t slot) const noexcept {
    const KeyEntry* slots = Slots();
    const GUID& id = slots[slot].id;
    const auto at = std::lower_bound(order_.begin(), order_.end(), id, [slots](std::uint32_t s, const GUID& key) {
        return GuidLess()(slots[s].id, key);
    });
    return static_cast<std::size_t>(at - order_.begin());
}

std::pair<KeyEntry*, bool> KeyTable::FindOrInsert(const GUID& id) { return Insert(id, true); }

std::pair<KeyEntry*, bool> KeyTable::FindOrAppend(const GUID& id) { return Insert(id, false); }

std::pair<KeyEntry*, bool> KeyTable::Insert(const GUID& id, bool keepOrder) {
    // Everything that may allocate comes first, so that a failure leaves the
    // table as it was.
    if (order_.size() + 1 > Capacity() - Capacity() / 8) Reserve(order_.size() + 1);
    if (order_.size() == order_.capacity()) order_.reserve(std::max<std::size_t>(16, 2 * order_.size()));
    // One probe finds the entry or the free slot where it goes.
    const std::uint64_t hash = Hash(id);
    const std::uint8_t tag = Tag(hash);
    KeyEntry* slots = Slots();
    std::size_t slot = Home(hash);
    for (; control_[slot] != 0; slot = (slot + 1) & (Capacity() - 1)) {
        if (control_[slot] == tag && SameId(slots[slot].id, id)) return {slots + slot, false};
    }
    if (keepOrder) SortEntries();
    // A free slot is zero: fresh, or wiped when its entry left.
    KeyEntry* entry = slots + slot;
    entry->id = id;
    control_[slot] = tag;
    // Records arrive in ascending order from a store: the end is tried first.
    if (order_.empty() || GuidLess()(slots[order_.back()].id, id)) {
        order_.push_back(static_cast<std::uint32_t>(slot));
    } else if (keepOrder) {
        order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(OrderOf(slot)), static_cast<std::uint32_t>(slot));
    } else {
        order_.push_back(static_cast<std::uint32_t>(slot));
        ordered_ = false;
    }
    return {entry, true};
}

void KeyTable::SortEntries() noexcept {
    if (ordered_) return;
    const KeyEntry* slots = Slots();
    std::sort(order_.begin(), order_.end(),
              [slots](std::uint32_t a, std::uint32_t b) { return GuidLess()(slots[a].id, slots[b].id); });
    ordered_ = true;
}

bool KeyTable::Erase(const GUID& id) noexcept {
    std::size_t hole = FindSlot(id);
    if (hole >= Capacity()) return false;
    SortEntries();
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(OrderOf(hole)));
    // Backward shift: every later entry of the probe run that may live in
    // the hole moves into it, so that no lookup meets a free slot before the
    // entry it looks for.
    KeyEntry* slots = Slots();
    const std::size_t mask = Capacity() - 1;
    for (std::size_t next = (hole + 1) & mask; control_[next] != 0; next = (next + 1) & mask) {
        const std::size_t home = Home(Hash(slots[next].id));
        // Movable when its home is not within (hole, next], cyclically.
        if (((next - home) & mask) < ((next - hole) & mask)) continue;
        const std::size_t at = OrderOf(next);
        std::memcpy(static_cast<void*>(slots + hole), slots + next, sizeof(KeyEntry));
        control_[hole] = control_[next];
        order_[at] = static_cast<std::uint32_t>(hole);
        hole = next;
    }
    platform::Wipe(slots + hole, sizeof(KeyEntry));
    control_[hole] = 0;
    return true;
}

int KeyTable::ClearKeyBytes() noexcept {
    for (KeyEntry& entry : Entries()) entry.keyBytes.Reset();
    return 0;
}

void KeyTable::Clear() noexcept {
    ordered_ = true;
    slots_.Reset();
    control_.clear();
    order_.clear();
    shift_ = 64;
}

void KeyTableChange::Put(const GUID& id, KeyBytes bytes) {
    priors_.push_back({id, table_.Find(id) != nullptr, KeyBytes()});
    KeyEntry* entry = table_.FindOrInsert(id).first;
    priors_.back().bytes = entry->keyBytes.Take();
    entry->keyBytes = std::move(bytes);
}

bool KeyTableChange::Remove(const GUID& id) {
    KeyEntry* entry = table_.Find(id);
    if (!entry) return false;
    priors_.push_back({id, true, entry->keyBytes.Take()});
    table_.Erase(id);
    return true;
}

void KeyTableChange::Undo() noexcept {
    for (auto prior = priors_.rbegin(); prior != priors_.rend(); ++prior) {
        if (!prior->existed) {
            table_.Erase(prior->id);
            continue;
        }
        // Re-inserting an entry that a Remove took out may allocate; a table
        // that cannot take it back loses the entry rather than the process.
        try {
            table_.FindOrInsert(prior->id).first->keyBytes = std::move(prior->bytes);
        } catch (const std::bad_alloc&) {
        }
    }
    priors_.clear();
}

}  // namespace KeyManager
