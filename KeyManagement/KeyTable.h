#pragma once

// The key table: the key manager's in-memory set of keys, a table from key id
// (GUID) to the key's bytes, ordered by GuidLess. Internal to the library.
//
// Order: GuidLess reads the 16 bytes of each GUID in memory order as four
// little-endian u32 words w0..w3 and compares them in turn:
//   w0 = Data1
//   w1 = Data2 + Data3 * 2^16
//   w2 = Data4[0] + Data4[1] * 2^8 + Data4[2] * 2^16 + Data4[3] * 2^24
//   w3 = Data4[4] + Data4[5] * 2^8 + Data4[6] * 2^16 + Data4[7] * 2^24
// This is neither the text order nor a byte-wise order: Data3 weighs more
// than Data2, and within each half of Data4 the last byte weighs most. The
// key-store file lists its records in this order.
//
// Not thread-safe: the key manager that owns a table is used by one thread at
// a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "services/SecretMemory.h"
#include "services/VBase.h"

namespace KeyManager {

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const noexcept;
};

// Owned key bytes: `length` bytes followed by one zero byte, in secret memory
// (services/SecretMemory.h: kept out of core dumps, locked where the process
// may, wiped before release). Movable, not copyable.
class KeyBytes {
public:
    KeyBytes() noexcept = default;
    // `length` bytes, zero until filled, and the trailing zero byte. Throws
    // std::bad_alloc when secret memory cannot be had.
    explicit KeyBytes(std::size_t length);
    KeyBytes(const unsigned char* data, std::size_t length);

    bool Present() const noexcept { return bytes_.Present(); }
    unsigned char* Data() noexcept { return bytes_.GetData(); }
    const unsigned char* Data() const noexcept { return bytes_.GetData(); }
    // The number of key bytes, without the trailing zero byte.
    std::size_t Length() const noexcept { return bytes_.Present() ? bytes_.GetSize() - 1 : 0; }
    // Wipes and releases the bytes; the object is then without key bytes.
    void Reset() noexcept { bytes_.Reset(); }

private:
    VSecret::Bytes bytes_;
};

struct KeyEntry {
    GUID id;
    KeyBytes keyBytes;  // absent between insertion and assignment, and after ClearKeyBytes
};

// A sorted array: a store's records, which the file lists in GuidLess order,
// are appended in linear time. Inserting elsewhere and erasing move the later
// entries, which a save (that writes the whole table) outweighs anyway.
// Find goes through a hash index of the entries, made by the first Find after
// the entries changed: in a large table a binary search costs a cache miss at
// nearly every level, the index one or two. (Without memory for the index,
// Find falls back to the binary search.)
class KeyTable {
public:
    KeyTable() = default;
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
    // Moves hand the entries over without copying any key bytes.
    KeyTable(KeyTable&&) noexcept = default;
    KeyTable& operator=(KeyTable&&) noexcept = default;

    // The entry for `id`, or null. Entry pointers hold until the table next
    // gains or loses an entry.
    KeyEntry* Find(const GUID& id);
    const KeyEntry* Find(const GUID& id) const;
    // The entry for `id`, inserted without key bytes when there was none; the
    // flag tells whether it was inserted.
    std::pair<KeyEntry*, bool> FindOrInsert(const GUID& id);
    // Removes the entry for `id` (its bytes are wiped first). Returns whether
    // there was one.
    bool Erase(const GUID& id);
    // Releases the bytes of every entry; the entries stay. Returns 0.
    int ClearKeyBytes() noexcept;
    // Removes every entry.
    void Clear() noexcept;
    std::uint64_t Size() const noexcept { return entries_.size(); }

    // The entries in ascending GuidLess order.
    std::span<KeyEntry> Entries() noexcept { return entries_; }
    std::span<const KeyEntry> Entries() const noexcept { return entries_; }

private:
    std::vector<KeyEntry>::const_iterator LowerBound(const GUID& id) const;
    // Makes index_; false without memory for it.
    bool BuildIndex() const noexcept;
    std::size_t Slot(const GUID& id) const noexcept;

    std::vector<KeyEntry> entries_;
    // Open addressing with linear probing: entry index + 1, 0 for a free
    // slot; a power of two at least twice the entries. Empty until built.
    mutable std::vector<std::uint32_t> index_;
    mutable int indexShift_ = 64;  // 64 - log2(index_.size())
};

// Changes to a table that are taken back unless committed: each Put or Remove
// remembers what it replaced, and the destructor of an uncommitted object
// restores it, latest first. The table must outlive this object.
class KeyTableChange {
public:
    explicit KeyTableChange(KeyTable& table) noexcept : table_(table) {}
    KeyTableChange(const KeyTableChange&) = delete;
    KeyTableChange& operator=(const KeyTableChange&) = delete;
    ~KeyTableChange() { Undo(); }

    // Gives `id` the bytes, inserting the entry when there was none.
    void Put(const GUID& id, KeyBytes bytes);
    // Removes the entry for `id`; false when there was none.
    bool Remove(const GUID& id);
    // Keeps the changes.
    void Commit() noexcept { priors_.clear(); }

private:
    struct Prior {
        GUID id;
        bool existed;
        KeyBytes bytes;  // the entry's bytes before the change (absent when it had none)
    };
    void Undo() noexcept;

    KeyTable& table_;
    std::vector<Prior> priors_;
};

}  // namespace KeyManager
