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
#include <utility>
#include <vector>

#include "services/SecretMemory.h"
#include "services/VBase.h"

namespace KeyManager {

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const noexcept;
};

// Owned key bytes in secret memory (services/SecretMemory.h: kept out of
// core dumps, locked where the process may, wiped before release). Movable,
// not copyable. What a table entry's bytes are handed in and taken out as.
// A 32-byte key takes a slot of the master key's size class, so that the
// copies a save holds for a moment map no pages of their own.
class KeyBytes {
public:
    KeyBytes() noexcept = default;
    // `length` bytes, zero until filled. Throws std::bad_alloc when secret
    // memory cannot be had.
    explicit KeyBytes(std::size_t length);
    KeyBytes(const unsigned char* data, std::size_t length);

    bool Present() const noexcept { return bytes_.Present(); }
    unsigned char* Data() noexcept { return bytes_.GetData(); }
    const unsigned char* Data() const noexcept { return bytes_.GetData(); }
    std::size_t Length() const noexcept { return bytes_.GetSize(); }
    // Wipes and releases the bytes; the object is then without key bytes.
    void Reset() noexcept { bytes_.Reset(); }

private:
    VSecret::Bytes bytes_;
};

// The key bytes of a table entry, kept inside the entry itself (in the
// table's secret memory), so that a lookup reaches the id and the key in one
// place: up to kMaxLength bytes followed by a zero byte, or none (and then
// every byte zero).
class KeySlot {
public:
    static constexpr std::size_t kMaxLength = 32;

    bool Present() const noexcept { return present_ != 0; }
    unsigned char* Data() noexcept { return bytes_; }
    const unsigned char* Data() const noexcept { return bytes_; }
    std::size_t Length() const noexcept { return length_; }
    // Makes the slot hold `length` zero bytes (at most kMaxLength, else
    // std::length_error) and returns where to write them.
    unsigned char* Fill(std::size_t length);
    // Takes a copy of the bytes (none when `bytes` has none) and wipes the
    // ones given.
    KeySlot& operator=(KeyBytes&& bytes);
    // A copy of the bytes in a KeyBytes of their own (none when the slot has
    // none); the slot is wiped and then holds none.
    KeyBytes Take();
    // Wipes the bytes; the slot then holds none.
    void Reset() noexcept;

private:
    unsigned char bytes_[kMaxLength + 1];  // the key, then zeros
    std::uint8_t length_;
    std::uint8_t present_;
};

struct KeyEntry {
    GUID id;
    KeySlot keyBytes;  // absent between insertion and assignment, and after ClearKeyBytes
};

// The entries of a table in ascending GuidLess order, as references.
template <typename Entry>
class KeyEntries {
public:
    class Iterator {
    public:
        Iterator(Entry* entries, const std::uint32_t* at) noexcept : entries_(entries), at_(at) {}
        Entry& operator*() const noexcept { return entries_[*at_]; }
        Iterator& operator++() noexcept {
            ++at_;
            return *this;
        }
        bool operator!=(const Iterator& other) const noexcept { return at_ != other.at_; }

    private:
        Entry* entries_;
        const std::uint32_t* at_;
    };

    KeyEntries(Entry* entries, const std::uint32_t* begin, const std::uint32_t* end) noexcept
        : entries_(entries), begin_(begin), end_(end) {}
    Iterator begin() const noexcept { return Iterator(entries_, begin_); }
    Iterator end() const noexcept { return Iterator(entries_, end_); }

private:
    Entry* entries_;
    const std::uint32_t* begin_;
    const std::uint32_t* end_;
};

// The entries live in one block of secret memory that is itself an
// open-addressing hash table (linear probing, at most 7/8 full): a lookup
// reads a control byte per probe (a hash tag, in ordinary memory: a few
// hundred kilobytes for a large table) and then, almost always, the one entry
// it wants, whose id and key bytes lie together. A second array lists the
// entries' slots in GuidLess order for iteration and saving; a store's
// records, which the file lists in that order, are appended to it in linear
// time. Inserting elsewhere and erasing move later slot numbers, which a save
// (that writes the whole table) outweighs anyway.
class KeyTable {
public:
    KeyTable() = default;
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
    // Moves hand the entries over without copying any key bytes.
    KeyTable(KeyTable&&) noexcept = default;
    KeyTable& operator=(KeyTable&&) noexcept = default;

    // Makes room for `count` entries in all, so that inserting that many
    // allocates nothing more. Throws std::bad_alloc.
    void Reserve(std::size_t count);
    // Starts fetching the slot where `id` would go, so that a load that
    // places many entries waits for several of those at once.
    void Prefetch(const GUID& id) const noexcept;
    // The entry for `id`, or null. Entry pointers hold until the table next
    // gains or loses an entry.
    KeyEntry* Find(const GUID& id) noexcept;
    const KeyEntry* Find(const GUID& id) const noexcept;
    // The entry for `id`, inserted without key bytes when there was none; the
    // flag tells whether it was inserted. Throws std::bad_alloc, the table
    // unchanged.
    std::pair<KeyEntry*, bool> FindOrInsert(const GUID& id);
    // The same, but a new entry goes to the end of the iteration order,
    // whatever its id: for loading many entries that may come in any order,
    // followed by SortEntries. Until then, Entries() may be out of order.
    std::pair<KeyEntry*, bool> FindOrAppend(const GUID& id);
    // Puts the entries back in GuidLess order after FindOrAppend.
    void SortEntries() noexcept;
    // Removes the entry for `id` (its bytes are wiped). Returns whether there
    // was one. Allocates nothing.
    bool Erase(const GUID& id) noexcept;
    // Releases the bytes of every entry; the entries stay. Returns 0.
    int ClearKeyBytes() noexcept;
    // Removes every entry.
    void Clear() noexcept;
    std::uint64_t Size() const noexcept { return order_.size(); }

    // The entries in ascending GuidLess order.
    KeyEntries<KeyEntry> Entries() noexcept { return {Slots(), order_.data(), order_.data() + order_.size()}; }
    KeyEntries<const KeyEntry> Entries() const noexcept {
        return {Slots(), order_.data(), order_.data() + order_.size()};
    }

private:
    KeyEntry* Slots() noexcept { return reinterpret_cast<KeyEntry*>(slots_.GetData()); }
    const KeyEntry* Slots() const noexcept { return reinterpret_cast<const KeyEntry*>(slots_.GetData()); }
    std::size_t Capacity() const noexcept { return control_.size(); }
    std::size_t FindSlot(const GUID& id) const noexcept;  // Capacity() when absent
    std::size_t Home(std::uint64_t hash) const noexcept { return static_cast<std::size_t>(hash >> shift_); }
    // Moves the entries into a table of `capacity` slots (a power of two).
    void Rehash(std::size_t capacity);
    std::pair<KeyEntry*, bool> Insert(const GUID& id, bool keepOrder);
    // The position in order_ of the entry in `slot` (order_ sorted).
    std::size_t OrderOf(std::size_t slot) const noexcept;

    VSecret::Bytes slots_;                // Capacity() entries
    std::vector<std::uint8_t> control_;   // per slot: 0 free, else 0x80 | 7 bits of the hash
    std::vector<std::uint32_t> order_;    // slots of the entries in GuidLess order
    int shift_ = 64;                      // 64 - log2(Capacity())
    bool ordered_ = true;                 // order_ is sorted (FindOrAppend may break that)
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
