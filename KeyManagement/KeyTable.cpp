#include "KeyManagement/KeyTable.h"

#include <cstring>
#include <new>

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
    // whatever the host's own byte order is.
    unsigned char ab[16];
    unsigned char bb[16];
    std::memcpy(ab, &a, 16);
    std::memcpy(bb, &b, 16);
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint32_t wa = Word(ab, i);
        const std::uint32_t wb = Word(bb, i);
        if (wa != wb) return wa < wb;
    }
    return false;
}

// The trailing zero byte is the secret memory's own zeroing.
KeyBytes::KeyBytes(std::size_t length) : bytes_(length + 1) {}

KeyBytes::KeyBytes(const unsigned char* data, std::size_t length) : KeyBytes(length) {
    if (length != 0) std::memcpy(bytes_.GetData(), data, length);
}

KeyEntry* KeyTable::Find(const GUID& id) {
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

const KeyEntry* KeyTable::Find(const GUID& id) const {
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

std::pair<KeyEntry*, bool> KeyTable::FindOrInsert(const GUID& id) {
    auto [it, inserted] = entries_.try_emplace(id);
    if (inserted) it->second.id = id;
    return {&it->second, inserted};
}

bool KeyTable::Erase(const GUID& id) { return entries_.erase(id) != 0; }

int KeyTable::ClearKeyBytes() noexcept {
    for (KeyEntry& entry : Entries()) entry.keyBytes.Reset();
    return 0;
}

void KeyTable::Clear() noexcept { entries_.clear(); }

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
