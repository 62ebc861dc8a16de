#pragma once

// Data types: byte buffers (Binary), collections of buffers and of strings,
// and calendar date-times.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "services/VBase.h"

namespace VDataType {

// ---------------------------------------------------------------------------
// Binary: a heap object owning a byte buffer of fixed (full) size, with a
// current size that may be made smaller and restored. Binaries carry key
// material and plaintexts, so their bytes are wiped before the memory is
// released. Destroy with `delete`.
class VTKM_EXPORT Binary {
public:
    virtual ~Binary();
    Binary(const Binary&) = delete;
    Binary& operator=(const Binary&) = delete;

    // Current size in bytes.
    virtual std::size_t GetSize() const;
    // First byte (writable); valid for the object's life. Never null, even for
    // a buffer of size 0.
    virtual unsigned char* GetData();
    virtual const unsigned char* GetData() const;
    // Makes the current size `n` bytes smaller (never below 0) and returns the
    // new current size.
    virtual std::size_t Shorten(std::size_t n);
    // Sets the current size back to the full size.
    virtual void RestoreFullSize();
    virtual std::size_t GetFullSize() const;

protected:
    explicit Binary(std::size_t size);

private:
    friend Binary* CreateBinary(std::size_t, VBase::Buffer*);
    unsigned char* data_;
    std::size_t fullSize_;
    std::size_t size_;
};

// A new Binary of `size` bytes, contents unspecified. Throws std::bad_alloc
// when memory is short; never returns null. `source` must be null.
VTKM_EXPORT Binary* CreateBinary(std::size_t size, VBase::Buffer* source);
// A new Binary holding a copy of `size` bytes at `data`.
VTKM_EXPORT Binary* CreateBinary(const void* data, std::size_t size, VBase::Buffer* source);

// ---------------------------------------------------------------------------
// An ordered list of Binaries that it owns. Release() destroys it with them.
class VTKM_EXPORT BinaryCollection {
public:
    virtual ~BinaryCollection();
    // Takes `item` over (it is destroyed with the collection).
    virtual void Append(Binary* item);
    virtual std::size_t GetCount() const;
    virtual Binary* GetAt(std::size_t index) const;
    // Takes the item at `index` out of the collection; the caller owns it.
    virtual Binary* Detach(std::size_t index);
    virtual void Release();

private:
    std::vector<Binary*> items_;
};
VTKM_EXPORT BinaryCollection* CreateBinaryCollection();

// An ordered list of wide strings. Release() destroys it.
class VTKM_EXPORT StringCollection {
public:
    virtual ~StringCollection();
    virtual void Append(const wchar_t* text);
    virtual std::size_t GetCount() const;
    // The string at `index`; valid until the collection changes or is released.
    virtual const wchar_t* GetAt(std::size_t index) const;
    virtual void Release();

private:
    std::vector<std::wstring> items_;
};
VTKM_EXPORT StringCollection* CreateStringCollection();

// ---------------------------------------------------------------------------
// DateTime: a calendar date and time to the millisecond (no time zone; the
// library keeps UTC in it).
//
// Saved form (GetSaveObjSize() == 16 bytes, little-endian):
//
//   offset  0: u32 version (1)
//   offset  4: u16 year        offset  6: u8 month (1-12)   offset 7: u8 day
//   offset  8: u8 hour (0-23)  offset  9: u8 minute         offset 10: u8 second
//   offset 11: u8 zero         offset 12: u16 millisecond   offset 14: u16 zero
class DateTime;
// Equal when every field is (to the millisecond). Declared here, before the
// class befriends it, so that it carries the export mark.
VTKM_EXPORT bool operator==(const DateTime& a, const DateTime& b) noexcept;

class VTKM_EXPORT DateTime {
public:
    // 1899-12-30 00:00:00.000, the OLE date 0.0.
    DateTime();
    // An OLE Automation date: days since 1899-12-30, the fraction being the
    // time of day. Throws Message for a value that is not finite or lies
    // outside the years 1 to 9999.
    explicit DateTime(double oleDate);
    // Throws Message when a field is out of range (year 1-9999, a real day of
    // the month, hour 0-23, minute and second 0-59, millisecond 0-999); the two
    // trailing arguments must be 0.
    DateTime(int year, int month, int day, int hour, int minute, int second, int millisecond, int reserved1,
             int reserved2);

    // The current UTC time.
    static DateTime NowUtc();

    int GetYear() const noexcept { return year_; }
    int GetMonth() const noexcept { return month_; }
    int GetDay() const noexcept { return day_; }
    int GetHour() const noexcept { return hour_; }
    int GetMinute() const noexcept { return minute_; }
    int GetSecond() const noexcept { return second_; }
    int GetMillisecond() const noexcept { return millisecond_; }

    double ToOleDate() const noexcept;
    // "YYYY-MM-DD hh:mm:ss.mmm"
    std::wstring ToWString() const;

    std::uint32_t GetSaveObjSize() const noexcept { return 16; }
    // Writes the saved form into `buffer` of `size` bytes. Returns 0, or
    // non-zero (writing nothing) when `size` is less than 16 or `buffer` null.
    int SaveObj(std::uint32_t size, void* buffer, int flag) const;
    // Reads the saved form. Returns 0, or non-zero and leaves the value
    // unchanged for a size other than 16, another version, a field out of
    // range or non-zero reserved bytes.
    int LoadObj(std::uint32_t size, const void* buffer, int flag);

    friend bool operator==(const DateTime& a, const DateTime& b) noexcept;
    friend bool operator!=(const DateTime& a, const DateTime& b) noexcept { return !(a == b); }

private:
    std::uint16_t year_ = 1899;
    std::uint8_t month_ = 12;
    std::uint8_t day_ = 30;
    std::uint8_t hour_ = 0;
    std::uint8_t minute_ = 0;
    std::uint8_t second_ = 0;
    std::uint16_t millisecond_ = 0;
};

}  // namespace VDataType
