/*
 * Tests the data-type services: byte buffers that can be shortened and restored, collections that
 * own binaries or hold strings, and a DateTime value with a fixed 16-byte saved form, OLE date
 * conversion and range checks. Binaries come from the Create functions and are owned here by
 * unique_ptr, while collections are freed through their Release method. The DateTime tests trace
 * the saved layout byte by byte, then corrupt single fields of it to show that a refused load
 * leaves the target value as it was.
 */
#include "services/VDataType.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

namespace {

using VDataType::DateTime;

// Shorten returns the size that remains: 10 - 3 = 7, and asking for more than remains gives 0
// rather than wrapping. RestoreFullSize then brings back all 10 original bytes, so shortening
// keeps the data behind the visible size.
TEST(Binary, CopiesShortensAndRestores) {
    const char text[] = "0123456789";
    std::unique_ptr<VDataType::Binary> b(VDataType::CreateBinary(text, 10, nullptr));
    EXPECT_EQ(b->GetSize(), 10u);
    EXPECT_EQ(std::memcmp(b->GetData(), text, 10), 0);
    EXPECT_EQ(b->Shorten(3), 7u);
    EXPECT_EQ(b->Shorten(100), 0u);
    b->RestoreFullSize();
    EXPECT_EQ(b->GetSize(), 10u);
    EXPECT_EQ(std::memcmp(b->GetData(), text, 10), 0);

    // Even a zero-size binary has a non-null data pointer.
    std::unique_ptr<VDataType::Binary> empty(VDataType::CreateBinary(0, nullptr));
    EXPECT_EQ(empty->GetSize(), 0u);
    EXPECT_NE(empty->GetData(), nullptr);
}

TEST(BinaryCollection, OwnsItsItemsInOrder) {
    VDataType::BinaryCollection* c = VDataType::CreateBinaryCollection();
    c->Append(VDataType::CreateBinary("ab", 2, nullptr));
    c->Append(VDataType::CreateBinary("c", 1, nullptr));
    ASSERT_EQ(c->GetCount(), 2u);
    EXPECT_EQ(c->GetAt(1)->GetData()[0], 'c');
    // Detach removes item 0, passes ownership to the caller and shifts the rest down, so the count
    // drops to 1.
    std::unique_ptr<VDataType::Binary> first(c->Detach(0));
    EXPECT_EQ(first->GetSize(), 2u);
    EXPECT_EQ(c->GetCount(), 1u);
    c->Release();  // the sanitizer run checks that the remaining item goes with it
}

TEST(StringCollection, KeepsOrder) {
    VDataType::StringCollection* c = VDataType::CreateStringCollection();
    c->Append(L"b");
    c->Append(L"a");
    ASSERT_EQ(c->GetCount(), 2u);
    EXPECT_STREQ(c->GetAt(0), L"b");
    EXPECT_STREQ(c->GetAt(1), L"a");
    c->Release();
}

TEST(DateTime, SavedFormIsTheDocumentedLayout) {
    const DateTime t(2026, 12, 12, 17, 5, 9, 987, 0, 0);
    ASSERT_EQ(t.GetSaveObjSize(), 16u);
    std::array<unsigned char, 16> bytes{};
    ASSERT_EQ(t.SaveObj(16, bytes.data(), 0), 0);
    // Byte 0 is version 1, bytes 1-3 are zero, bytes 4-5 hold the year little-endian (2026 =
    // 0x07EA), then one byte each for month, day, hour, minute and second, a reserved zero byte,
    // bytes 12-13 the millisecond (987 = 0x03DB) and a reserved zero word.
    const std::array<unsigned char, 16> expected = {1, 0, 0, 0, 0xEA, 0x07, 12, 12, 17, 5, 9, 0, 0xDB, 0x03, 0, 0};
    EXPECT_EQ(bytes, expected);
    EXPECT_NE(t.SaveObj(15, bytes.data(), 0), 0);
}

TEST(DateTime, RoundTripsToTheMillisecond) {
    const DateTime cases[] = {
        DateTime(),
        DateTime(1, 1, 1, 0, 0, 0, 0, 0, 0),
        DateTime(9999, 12, 31, 23, 59, 59, 999, 0, 0),
        DateTime(2024, 2, 29, 12, 0, 0, 1, 0, 0),
        DateTime::NowUtc(),
    };
    for (const DateTime& t : cases) {
        std::array<unsigned char, 16> bytes{};
        ASSERT_EQ(t.SaveObj(16, bytes.data(), 0), 0);
        // Starting from a different value (OLE 1.5) means that a load which wrote nothing would
        // fail the comparison.
        DateTime back(1.5);
        ASSERT_EQ(back.LoadObj(16, bytes.data(), 0), 0);
        EXPECT_EQ(back, t) << VBase::WideCharToUTF8(t.ToWString().c_str()).str();
        EXPECT_EQ(back.GetMillisecond(), t.GetMillisecond());
    }
}

TEST(DateTime, LoadObjRejectsBadInputAndKeepsTheValue) {
    const DateTime good(2020, 6, 15, 8, 30, 0, 250, 0, 0);
    std::array<unsigned char, 16> valid{};
    ASSERT_EQ(good.SaveObj(16, valid.data(), 0), 0);

    struct Case {
        const char* what;
        std::size_t offset;
        unsigned char value;
    };
    // Each case overwrites one byte of a valid saved form at its field offset from the layout
    // above.
    const Case cases[] = {
        {"version 0", 0, 0},     {"version 2", 0, 2},         {"month 0", 6, 0},
        {"month 13", 6, 13},     {"day 0", 7, 0},             {"June 31", 7, 31},
        {"hour 24", 8, 24},      {"minute 60", 9, 60},        {"second 60", 10, 60},
        {"reserved byte", 11, 1}, {"millisecond 1000", 13, 0x03}, {"reserved word", 14, 1},
    };
    for (const Case& c : cases) {
        auto bytes = valid;
        bytes[c.offset] = c.value;
        // A millisecond of 1000 needs both bytes: 0x03 at offset 13 and 0xE8 at offset 12 give
        // 0x03E8.
        if (std::strcmp(c.what, "millisecond 1000") == 0) bytes[12] = 0xE8;  // 0x03E8
        // The target starts as the good value, so a rejected load must leave it untouched.
        DateTime t = good;
        EXPECT_NE(t.LoadObj(16, bytes.data(), 0), 0) << c.what;
        EXPECT_EQ(t, good) << c.what;
    }
    // February 29th only in leap years.
    auto feb29 = valid;
    // Only the low year byte changes: 2020 is 0x07E4, so 0xE9 makes 0x07E9 = 2025, which is not a
    // leap year.
    feb29[4] = 0xE9;  // 2025
    feb29[6] = 2;
    feb29[7] = 29;
    DateTime t = good;
    EXPECT_NE(t.LoadObj(16, feb29.data(), 0), 0);
    EXPECT_EQ(t.LoadObj(15, valid.data(), 0) != 0, true);
    EXPECT_EQ(t.LoadObj(17, valid.data(), 0) != 0, true);
    EXPECT_NE(t.LoadObj(16, nullptr, 0), 0);
    EXPECT_EQ(t, good);
}

TEST(DateTime, OleDatesConvertBothWays) {
    struct Case {
        double ole;
        int y, mo, d, h, mi, s, ms;
    };
    // OLE day 0 is 1899-12-30 and the integer part counts days. For -1.25 the integer part -1
    // gives 1899-12-29 and the fraction .25 is added as 06:00, not subtracted.
    const Case cases[] = {
        {0.0, 1899, 12, 30, 0, 0, 0, 0},
        {1.0, 1899, 12, 31, 0, 0, 0, 0},
        {2.5, 1900, 1, 1, 12, 0, 0, 0},
        {-1.25, 1899, 12, 29, 6, 0, 0, 0},  // the fraction is the time even below zero
        {45000.0, 2023, 3, 15, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const DateTime t(c.ole);
        EXPECT_EQ(t, DateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms, 0, 0)) << c.ole;
        EXPECT_DOUBLE_EQ(t.ToOleDate(), c.ole);
    }
    EXPECT_EQ(DateTime(0.0), DateTime());
    // Out-of-range OLE values, impossible dates and a millisecond of 1000 throw a Message instead
    // of producing a value.
    EXPECT_THROW(DateTime(1e300), VBase::Message);
    EXPECT_THROW(DateTime(2023, 2, 29, 0, 0, 0, 0, 0, 0), VBase::Message);
    EXPECT_THROW(DateTime(2023, 1, 1, 0, 0, 0, 1000, 0, 0), VBase::Message);
}

}  // namespace
