/*
 * Tests the key table's GUID order and its container operations. GuidLess is checked against
 * hand-picked pairs, then against an independent model, Words, which reads a GUID's 16 bytes as
 * four little-endian 32-bit words compared in turn. The table must iterate in that model's order
 * however entries arrived: by ordered insert, or by append followed by one SortEntries call.
 * Further tests cover FindOrInsert, Find, Erase, Clear, ClearKeyBytes and the KeyBytes value.
 * Entries carry their own id as key bytes, so any entry move that separates bytes from id fails.
 */
#include "KeyManagement/KeyTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

using KeyManager::GuidLess;
using KeyManager::KeyTable;

GUID Parse(const wchar_t* text) {
    GUID g{};
    // The failure is non-fatal: the test continues with the value-initialised GUID.
    EXPECT_TRUE(VBase::String2Guid(g, text)) << VBase::WideCharToUTF8(text).str();
    return g;
}

// A pair that GuidLess must put strictly in this order; why is printed on failure.
struct OrderCase {
    const wchar_t* before;
    const wchar_t* after;
    const char* why;
};

TEST(GuidLess, OrdersByTheFourLittleEndianWords) {
    // The text form gives Data4 in memory order, so in the last group "0000FF000000" the FF is
    // Data4[4], the lowest byte of w3 (0x000000FF).
    const OrderCase cases[] = {
        {L"{00000001-0002-0001-0000-000000000000}", L"{00000001-0001-0002-0000-000000000000}",
         "Data3 weighs more than Data2 (w1 0x00010002 < 0x00020001)"},
        {L"{00000000-0000-0000-0100-000000000000}", L"{00000000-0000-0000-0001-000000000000}",
         "Data4 01 00 (w2 = 1) precedes 00 01 (w2 = 256)"},
        {L"{00000001-0000-0000-0000-000000000000}", L"{00000002-0000-0000-0000-000000000000}", "Data1 first"},
        {L"{00000000-0000-0001-0000-000000000000}", L"{FFFFFFFF-0000-0000-0000-000000000000}",
         "w0 decides before w1"},
        {L"{00000000-FFFF-0000-0000-000000000000}", L"{00000000-0000-0001-0000-000000000000}",
         "w1: Data3 1 outweighs Data2 0xFFFF"},
        {L"{00000000-0000-0000-FFFF-FF0000000000}", L"{00000000-0000-0000-0000-000100000000}",
         "w2: Data4[3] weighs most within the first half"},
        {L"{00000000-0000-0000-0000-0000FF000000}", L"{00000000-0000-0000-0000-000000000001}",
         "w3: Data4[7] weighs most (0x000000FF < 0x01000000), against the text order"},
        {L"{00000000-0000-0000-0000-00000000FF00}", L"{00000000-0000-0000-0000-000000000001}",
         "w3: 0x00FF0000 < 0x01000000"},
        {L"{80000000-0000-0000-0000-000000000000}", L"{80000001-0000-0000-0000-000000000000}",
         "unsigned comparison"},
    };
    const GuidLess less;
    for (const OrderCase& c : cases) {
        const GUID a = Parse(c.before);
        const GUID b = Parse(c.after);
        // Both directions are checked, so an order that answers true both ways, or false both
        // ways, fails.
        EXPECT_TRUE(less(a, b)) << c.why;
        EXPECT_FALSE(less(b, a)) << c.why;
    }
    const GUID g = Parse(L"{12345678-9ABC-DEF0-1234-56789ABCDEF0}");
    // Irreflexivity: a strict weak order never puts an id before itself.
    EXPECT_FALSE(less(g, g));
}

// The order as an independent model: compare the words built from bytes.
std::array<std::uint32_t, 4> Words(const GUID& g) {
    unsigned char b[16];
    // Copying to bytes reads the GUID's memory layout without aliasing it.
    std::memcpy(b, &g, 16);
    std::array<std::uint32_t, 4> w{};
    for (int i = 0; i < 4; ++i) {
        // Only the top byte is widened before shifting: a byte of 0x80 or more shifted by 24 would
        // overflow int, while shifts by 8 and 16 fit.
        w[i] = b[4 * i] | (b[4 * i + 1] << 8) | (b[4 * i + 2] << 16) | (std::uint32_t{b[4 * i + 3]} << 24);
    }
    return w;
}

TEST(KeyTable, IteratesInGuidLessOrderWhateverTheInsertionOrder) {
    // A fixed seed makes a failing order reproducible.
    std::mt19937 rng(12345);
    std::vector<GUID> ids(500);
    for (GUID& g : ids) {
        for (unsigned char& byte : reinterpret_cast<unsigned char(&)[16]>(g)) byte = static_cast<unsigned char>(rng());
    }
    // A few ids that differ only in the bytes where the order is least obvious.
    ids.push_back(Parse(L"{00000001-0002-0001-0000-000000000000}"));
    // The first order case's pair, where Data2 and Data3 trade places.
    ids.push_back(Parse(L"{00000001-0001-0002-0000-000000000000}"));

    std::vector<GUID> expected = ids;
    // std::array compares lexicographically, so this sort is the model order w0, w1, w2, w3.
    std::sort(expected.begin(), expected.end(), [](const GUID& a, const GUID& b) { return Words(a) < Words(b); });

    // Reverse-sorted input makes each ordered insert land before every entry already present.
    std::vector<GUID> descending(expected.rbegin(), expected.rend());
    std::vector<GUID> shuffled = ids;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // Three insertion orders: as generated, descending and shuffled.
    const std::vector<GUID>* orders[] = {&ids, &descending, &shuffled};
    // Ordered inserts, and appends that are sorted once at the end (a load).
    for (const bool append : {false, true}) {
        for (int order = 0; order < 3; ++order) {
            const std::vector<GUID>& insertion = *orders[order];
            KeyTable table;
            for (const GUID& g : insertion) {
                auto [entry, inserted] = append ? table.FindOrAppend(g) : table.FindOrInsert(g);
                EXPECT_TRUE(inserted);
                entry->keyBytes = KeyManager::KeyBytes(reinterpret_cast<const unsigned char*>(&g), 16);
            }
            // Appended entries are in order only after this sort, so iteration waits for it.
            if (append) table.SortEntries();
            ASSERT_EQ(table.Size(), expected.size());
            std::size_t i = 0;
            for (const KeyManager::KeyEntry& entry : table.Entries()) {
                EXPECT_EQ(entry.id, expected[i]) << "append " << append << " order " << order << " position " << i;
                EXPECT_EQ(0, std::memcmp(entry.keyBytes.Data(), &entry.id, 16)) << "the bytes stay with their id";
                ++i;
            }
        }
    }
}

TEST(KeyTable, FindOrInsertFindEraseAndClearKeyBytes) {
    KeyTable table;
    const GUID a = Parse(L"{11111111-0000-0000-0000-000000000000}");
    const GUID b = Parse(L"{22222222-0000-0000-0000-000000000000}");
    EXPECT_EQ(table.Find(a), nullptr);

    auto [entryA, insertedA] = table.FindOrInsert(a);
    EXPECT_TRUE(insertedA);
    EXPECT_FALSE(entryA->keyBytes.Present());
    // The remaining 29 bytes are zero.
    const unsigned char bytes[32] = {1, 2, 3};
    entryA->keyBytes = KeyManager::KeyBytes(bytes, 32);
    // Index 32 is the byte just past the 32 key bytes.
    EXPECT_EQ(entryA->keyBytes.Data()[32], 0) << "key bytes carry a trailing zero byte";
    const unsigned char tooLong[33] = {};
    // 33 bytes exceed the 32 that KeyBytes accepts.
    EXPECT_THROW(entryA->keyBytes = KeyManager::KeyBytes(tooLong, 33), std::length_error);
    KeyManager::KeyBytes taken = entryA->keyBytes.Take();
    ASSERT_TRUE(taken.Present());
    EXPECT_EQ(0, std::memcmp(taken.Data(), bytes, 32));
    EXPECT_FALSE(entryA->keyBytes.Present());
    const unsigned char zeros[33] = {};
    // 33 bytes are compared, so the trailing byte must be zero as well.
    EXPECT_EQ(0, std::memcmp(entryA->keyBytes.Data(), zeros, 33)) << "taking the bytes wipes the entry";
    entryA->keyBytes = std::move(taken);
    // The moved-from value no longer reports bytes.
    EXPECT_FALSE(taken.Present());

    auto [again, insertedAgain] = table.FindOrInsert(a);
    EXPECT_FALSE(insertedAgain);
    // A second FindOrInsert returns the same entry pointer, not a new entry.
    EXPECT_EQ(again, entryA);
    table.FindOrInsert(b).first->keyBytes = KeyManager::KeyBytes(bytes, 32);
    EXPECT_EQ(table.Size(), 2u);

    // Only the bytes go; both entries stay findable.
    EXPECT_EQ(table.ClearKeyBytes(), 0);
    EXPECT_EQ(table.Size(), 2u);
    ASSERT_NE(table.Find(a), nullptr);
    EXPECT_FALSE(table.Find(a)->keyBytes.Present());
    EXPECT_FALSE(table.Find(b)->keyBytes.Present());

    EXPECT_TRUE(table.Erase(a));
    // Erasing an absent id reports false.
    EXPECT_FALSE(table.Erase(a));
    EXPECT_EQ(table.Find(a), nullptr);
    EXPECT_EQ(table.Size(), 1u);
    table.Clear();
    EXPECT_EQ(table.Size(), 0u);
}

// Find answers for every id present and none absent, however the table got
// its entries and whatever the ids look like (sequential ones that differ in
// one word only, random ones), after inserts, erases and a clear.
TEST(KeyTable, FindAgreesWithTheEntriesThroughEveryChange) {
    std::mt19937 rng(777);
    std::vector<GUID> ids;
    for (std::uint32_t i = 0; i < 3000; ++i) {
        GUID g{};
        // Even indexes give ids that differ in Data1 only; odd indexes give random ids.
        if (i % 2 == 0) {
            g.Data1 = i;  // sequential
        } else {
            for (unsigned char& byte : reinterpret_cast<unsigned char(&)[16]>(g)) byte = static_cast<unsigned char>(rng());
        }
        ids.push_back(g);
    }
    KeyTable table;
    std::set<std::array<std::uint32_t, 4>> present;
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const GUID& g : ids) {
            const KeyManager::KeyEntry* entry = table.Find(g);
            // An ASSERT here ends only this lambda call, not the test.
            ASSERT_EQ(entry != nullptr, present.count(Words(g)) == 1);
            if (entry) {
                EXPECT_EQ(entry->id, g);
                // Growing and the shifts of an erase move entries with their bytes.
                ASSERT_TRUE(entry->keyBytes.Present());
                EXPECT_EQ(0, std::memcmp(entry->keyBytes.Data(), &g, 16));
            }
        }
        // The iteration order follows the entries that moved.
        std::vector<std::array<std::uint32_t, 4>> listed;
        for (const KeyManager::KeyEntry& entry : table.Entries()) {
            ASSERT_EQ(table.Find(entry.id), &entry);
            listed.push_back(Words(entry.id));
        }
        // The set iterates in the model order, which the listed order must match.
        const std::vector<std::array<std::uint32_t, 4>> expected(present.begin(), present.end());
        EXPECT_EQ(listed, expected);
    };
    for (std::size_t i = 0; i < ids.size(); i += 2) {
        table.FindOrInsert(ids[i]).first->keyBytes = KeyManager::KeyBytes(reinterpret_cast<const unsigned char*>(&ids[i]), 16);
        present.insert(Words(ids[i]));
    }
    check("every second id inserted");
    for (std::size_t i = 1; i < ids.size(); i += 2) {
        table.FindOrInsert(ids[i]).first->keyBytes = KeyManager::KeyBytes(reinterpret_cast<const unsigned char*>(&ids[i]), 16);
        present.insert(Words(ids[i]));
        // With i = 1 + 301k and i odd, this checks at i = 1, 603, 1205, 1807 and 2409.
        if (i % 301 == 1) check("while the others are inserted");
    }
    check("all inserted");
    // Steps of three erase 1000 ids, mixing sequential and random ones.
    for (std::size_t i = 0; i < ids.size(); i += 3) {
        EXPECT_TRUE(table.Erase(ids[i]));
        present.erase(Words(ids[i]));
    }
    check("every third erased");
    // After Clear, Find must miss every id and the entry list must be empty.
    table.Clear();
    present.clear();
    check("cleared");
}

}  // namespace
