#include "KeyManagement/KeyTable.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

namespace KeyManager {
namespace {

std::uint32_t Word(const unsigned char* bytes, std::size_t index) {
    const unsigned char* p = bytes + 4 * index;
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

}  // namespace

bool GuidLess::operator()(const GUID& a, const GUID& b) const noexcept {
    // The words are defined on the 16 bytes in memory order, little-endian,
    // whatever the host's own byte order is. Two words make one 64-bit key,
    // the first weighing more, so that two comparisons decide.
    unsigned char ab[16];
    unsigned char bb[16];
    std::memcpy(ab, &a, 16);
    std::memcpy(bb, &b, 16);
    const auto pairKey = [](const unsigned char* p, std::size_t pair) {
        return std::uint64_t{Word(p, 2 * pair)} << 32 | Word(p, 2 * pair + 1);
    };
    const std::uint64_t a0 = pairKey(ab, 0);
    const std::uint64_t b0 = pairKey(bb, 0);
    return a0 != b0 ? a0 < b0 : pairKey(ab, 1) < pairKey(bb, 1);
}

// The trailing zero byte is the secret memory's own zeroing.
KeyBytes::KeyBytes(std::size_t length) : bytes_(length + 1) {}

KeyBytes::KeyBytes(const unsigned char* data, std::size_t length) : KeyBytes(length) {
    if (length != 0) std::memcpy(bytes_.GetData(), data, length);
}

std::vector<KeyEntry>::const_iterator KeyTable::LowerBound(const GUID& id) const {
    // Records come in ascending order: the end is tried first.
    if (entries_.empty() || GuidLess()(entries_.back().id, id)) return entries_.end();
    // A search without branches on the comparisons, which fetches both
    // possible next probes while it compares: in a large table every probe
    // is a cache miss, and this overlaps them instead of waiting for each.
    const KeyEntry* base = entries_.data();
    std::size_t length = entries_.size();
    while (length > 1) {
        const std::size_t half = length / 2;
        __builtin_prefetch(base + half / 2);
        __builtin_prefetch(base + half + half / 2);
        base = GuidLess()(base[half - 1].id, id) ? base + half : base;
        length -= half;
    }
    base += GuidLess()(base->id, id) ? 1 : 0;
    return entries_.begin() + (base - entries_.data());
}

std::size_t KeyTable::Slot(const GUID& id) const noexcept {
    // Ids may be anything (sequential ones too): every bit counts.
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, &id, 8);
    std::memcpy(&b, reinterpret_cast<const unsigned char*>(&id) + 8, 8);
    const std::uint64_t h = (a ^ std::rotl(b * 0x9E3779B97F4A7C15u, 31)) * 0xBF58476D1CE4E5B9u;
    return static_cast<std::size_t>(h >> indexShift_);
}

bool KeyTable::BuildIndex() const noexcept {
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, 2 * entries_.size()));
    try {
        index_.assign(size, 0);
    } catch (const std::bad_alloc&) {
        index_.clear();
        return false;
    }
    indexShift_ = 64 - std::countr_zero(size);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t slot = Slot(entries_[i].id);
        while (index_[slot] != 0) slot = (slot + 1) & mask;
        index_[slot] = static_cast<std::uint32_t>(i + 1);
    }
    return true;
}

const KeyEntry* KeyTable::Find(const GUID& id) const {
    if (!index_.empty() || BuildIndex()) {
        const std::size_t mask = index_.size() - 1;
        for (std::size_t slot = Slot(id);; slot = (slot + 1) & mask) {
            const std::uint32_t at = index_[slot];
            if (at == 0) return nullptr;
            const KeyEntry& entry = entries_[at - 1];
            if (std::memcmp(&entry.id, &id, sizeof id) == 0) return &entry;
        }
    }
    const auto it = LowerBound(id);
    return it == entries_.end() || GuidLess()(id, it->id) ? nullptr : &*it;
}

KeyEntry* KeyTable::Find(const GUID& id) { return const_cast<KeyEntry*>(std::as_const(*this).Find(id)); }

std::pair<KeyEntry*, bool> KeyTable::FindOrInsert(const GUID& id) {
    const auto at = LowerBound(id);
    const auto index = static_cast<std::size_t>(at - entries_.begin());
    if (at != entries_.end() && !GuidLess()(id, at->id)) return {&entries_[index], false};
    const auto it = entries_.insert(at, KeyEntry{id, KeyBytes()});
    index_.clear();
    return {&*it, true};
}

bool KeyTable::Erase(const GUID& id) {
    const auto at = LowerBound(id);
    if (at == entries_.end() || GuidLess()(id, at->id)) return false;
    entries_.erase(at);
    index_.clear();
    return true;
}

int KeyTable::ClearKeyBytes() noexcept {
    for (KeyEntry& entry : Entries()) entry.keyBytes.Reset();
    return 0;
}

void KeyTable::Clear() noexcept {
    entries_.clear();
    index_.clear();
}

void KeyTableChange::Put(const GUID& id, KeyBytes bytes) {
    priors_.push_back({id, table_.Find(id) != nullptr, KeyBytes()});
    KeyEntry* entry = table_.FindOrInsert(id).first;
    priors_.back().bytes = std::move(entry->keyBytes);
    entry->keyBytes = std::move(bytes);
}

bool KeyTableChange::Remove(const GUID& id) {
    KeyEntry* entry = table_.Find(id);
    if (!entry) return false;
    priors_.push_back({id, true, std::move(entry->keyBytes)});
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
