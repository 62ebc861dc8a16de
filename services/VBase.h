#pragma once

// Base services: result codes, GUIDs, messages and exceptions, returned
// strings, the thread's last error, sleeping, timers, ownership helpers and
// allocation contracts. Every other part of the library builds on this header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "services/VExport.h"

// ---------------------------------------------------------------------------
// Result codes and GUIDs.
//
// Windows: HRESULT (a 32-bit long), its codes, SUCCEEDED/FAILED and GUID are
// the platform's own, from its two headers that define nothing else a host
// could trip over (<windows.h> is not included: its macros would rename
// names of this library). A host may include <windows.h> before or after
// this header.
//
// Elsewhere: HRESULT is 32 bits wide whatever the platform's `long` is, and
// the codes carry the same names and values. Either way a result is a
// failure exactly when it is negative.
#if defined(_WIN32)
#include <guiddef.h>
#include <winerror.h>
#ifndef _HRESULT_DEFINED
#define _HRESULT_DEFINED
typedef long HRESULT;
#endif
#else
using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The 16-byte GUID structure. Its fields are kept in the host's
// (little-endian) memory order, so the 16 bytes of a GUID are the same on
// every platform that stores or streams them.
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    unsigned char Data4[8];
};

VTKM_EXPORT bool operator==(const GUID& a, const GUID& b) noexcept;
inline bool operator!=(const GUID& a, const GUID& b) noexcept { return !(a == b); }
#endif

// The key-store contents did not decrypt under the master key.
inline constexpr HRESULT E_KEYSTORE_DECRYPT = static_cast<HRESULT>(0x80042540u);

static_assert(sizeof(HRESULT) == 4, "HRESULT must be 32 bits");
static_assert(sizeof(GUID) == 16, "GUID must be exactly 16 bytes");

namespace VBase {

// ---------------------------------------------------------------------------
// Message domains.
using MessageDomain = std::uint16_t;
inline constexpr MessageDomain MESSAGE_DOMAIN_UNKNOWN = 0;
// The id is a Windows error code; such a message usually has no text of its
// own and is rendered with the system's description of the code.
inline constexpr MessageDomain MESSAGE_DOMAIN_WIN32_API = 1;
inline constexpr MessageDomain MESSAGE_DOMAIN_SERVER = 2;

// ---------------------------------------------------------------------------
// Message: the one error object of the system.
//
// A message has a domain, an id and a text with numbered placeholders "%1",
// "%2", ... that are filled, in order, by the arguments streamed in with
// operator<<. It may wrap an inner message (its cause, see WrapBy) and may have
// messages put in front of it (see PrependBy). Messages are values: copying
// one copies its whole chain.
class VTKM_EXPORT Message {
public:
    Message();
    // `text` is narrow (UTF-8) text or null for no text.
    Message(MessageDomain domain, std::int32_t id, const char* text);
    Message(const Message& other);
    Message(Message&& other) noexcept;
    Message& operator=(const Message& other);
    Message& operator=(Message&& other) noexcept;
    virtual ~Message();

    void SetDomainAndID(MessageDomain domain, std::int32_t id);
    // Replaces the text; the arguments streamed so far are kept.
    void SetMessage(const wchar_t* text);

    // Makes the message so far the inner cause of this message, which then
    // takes the given domain, id and text and no arguments. Returns *this, the
    // new outer message, so that its arguments can be streamed in.
    Message& WrapBy(MessageDomain domain, std::int32_t id, const char* text);

    // Puts a copy of `front` (with its whole chain) in front of this message:
    // when rendered, messages put in front come first, the latest one first.
    Message& PrependBy(const Message& front);

    // Supply the next placeholder argument.
    Message& operator<<(const wchar_t* text);
    Message& operator<<(const std::wstring& text);
    Message& operator<<(std::uint32_t value);

    MessageDomain GetDomain() const noexcept { return domain_; }
    std::int32_t GetID() const noexcept { return id_; }
    // This message's own text with its placeholders filled. A message of
    // MESSAGE_DOMAIN_WIN32_API without text renders as the system's
    // description of its id.
    std::wstring GetText() const;
    // The text before placeholders are filled, and the arguments.
    const std::wstring& GetRawText() const noexcept { return text_; }
    const std::vector<std::wstring>& GetArguments() const noexcept { return args_; }
    // The inner cause, or null.
    const Message* GetInner() const noexcept { return inner_.get(); }
    // The messages put in front of this one, first in rendering order first.
    std::size_t GetPrependedCount() const noexcept { return prepended_.size(); }
    const Message& GetPrepended(std::size_t index) const { return prepended_.at(index); }

    // The whole chain as lines: the messages put in front (each with its own
    // chain), then this message's text, then its inner causes, outer first.
    std::wstring ToString() const;

private:
    MessageDomain domain_ = MESSAGE_DOMAIN_UNKNOWN;
    std::int32_t id_ = 0;
    std::wstring text_;
    std::vector<std::wstring> args_;
    std::unique_ptr<Message> inner_;
    std::vector<Message> prepended_;
};

// ExceptionImpl<T>: how a message of type T (Message or a type derived from
// it) is thrown. Catch it as VBase::Message.
template <class T>
class VTKM_EXPORT ExceptionImpl : public T {
public:
    ExceptionImpl() = default;
    explicit ExceptionImpl(const Message& message) : T(message) {}
};

// ---------------------------------------------------------------------------
// Strings returned by value. c_str() is NUL-terminated and valid as long as
// the object lives.
template <class Char>
class BasicReturnString {
public:
    BasicReturnString() = default;
    BasicReturnString(const Char* text) : value_(text ? text : std::basic_string<Char>()) {}
    BasicReturnString(std::size_t length, const Char* text) : value_(text, text ? length : 0) {}
    BasicReturnString(std::basic_string<Char> text) : value_(std::move(text)) {}

    const Char* c_str() const noexcept { return value_.c_str(); }
    std::size_t size() const noexcept { return value_.size(); }
    bool empty() const noexcept { return value_.empty(); }
    const std::basic_string<Char>& str() const noexcept { return value_; }
    operator const std::basic_string<Char>&() const noexcept { return value_; }

private:
    std::basic_string<Char> value_;
};
using ReturnWString = BasicReturnString<wchar_t>;
using ReturnString = BasicReturnString<char>;

// ---------------------------------------------------------------------------
// GUIDs.

// Text form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex digits;
// the fourth group is Data4[0..1], the fifth Data4[2..7].
VTKM_EXPORT ReturnWString Guid2String(const ::GUID& guid);
// Accepts the text form with or without both braces, hex digits of either
// case, and nothing else. On failure returns false and leaves `guid` as it was.
VTKM_EXPORT bool String2Guid(::GUID& guid, const wchar_t* text);
// A fresh random (version 4) GUID. Throws Message when the random generator
// fails.
VTKM_EXPORT void CreateGUID(::GUID& guid);

class VTKM_EXPORT GUID {
public:
    GUID() : value_{} {}
    GUID(const ::GUID& value) : value_(value) {}
    const ::GUID& Get() const noexcept { return value_; }
    ReturnWString ToWString() const { return Guid2String(value_); }

private:
    ::GUID value_;
};

// ---------------------------------------------------------------------------
// The calling thread's last Windows error code, set by every failing call of
// the platform layer.
VTKM_EXPORT std::uint32_t GetLastError();
VTKM_EXPORT void SetLastError(std::uint32_t code);
// The system's text for a Windows error code.
VTKM_EXPORT ReturnWString GetSystemErrorDescription(std::uint32_t code);

// UTF-8 to wide text. Invalid sequences become U+FFFD. `flag` is unused.
VTKM_EXPORT ReturnWString UTF8ToWideChar(const char* text, int flag = 0);
// True when the `length` bytes at `text` are well-formed UTF-8: no overlong
// form, no encoded surrogate, nothing above U+10FFFF, no sequence cut short.
// Exactly then UTF8ToWideChar changes nothing, so a host that must not
// accept a silently altered text (a path, a plaintext) checks it first.
VTKM_EXPORT bool IsValidUTF8(const char* text, std::size_t length);
// Wide text to UTF-8. A wchar_t that is not a Unicode scalar value (a lone
// surrogate or a value above U+10FFFF) becomes U+FFFD.
VTKM_EXPORT ReturnString WideCharToUTF8(const wchar_t* text);

// Pauses the calling thread.
VTKM_EXPORT void Sleep(std::uint32_t milliseconds);

// ---------------------------------------------------------------------------
// Single owner of a heap object, deleted with `delete` (DeleteC) when reset or
// destroyed. Not copyable; movable.
template <class T>
struct DeleteC {
    void operator()(T* p) const noexcept { delete p; }
};

// The deleter of objects that the library counts references to and that go
// with their Release() (streams, collections): StrongPtr<T, ReleaseC<T>>.
template <class T>
struct ReleaseC {
    void operator()(T* p) const noexcept { p->Release(); }
};

template <class T, class D = DeleteC<T>>
class StrongPtr {
public:
    StrongPtr() noexcept = default;
    explicit StrongPtr(T* p) noexcept : ptr_(p) {}
    StrongPtr(StrongPtr&& other) noexcept : ptr_(other.release()) {}
    template <class U, class E>
    StrongPtr(StrongPtr<U, E>&& other) noexcept : ptr_(other.release()) {}
    StrongPtr& operator=(StrongPtr&& other) noexcept {
        reset(other.release());
        return *this;
    }
    StrongPtr(const StrongPtr&) = delete;
    StrongPtr& operator=(const StrongPtr&) = delete;
    ~StrongPtr() { reset(); }

    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    T& operator*() const noexcept { return *ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Gives up ownership without deleting.
    T* release() noexcept {
        T* p = ptr_;
        ptr_ = nullptr;
        return p;
    }
    // Deletes the current object (if any) and takes `p` over.
    void reset(T* p = nullptr) noexcept {
        T* old = ptr_;
        ptr_ = p;
        if (old) D()(old);
    }

private:
    T* ptr_ = nullptr;
};

// ---------------------------------------------------------------------------
// Accumulates the time spent in timed operations. Not thread-safe: a timer is
// owned by one object used by one thread at a time.
class VTKM_EXPORT TotalTimer {
public:
    // Measures one operation from construction; only a Stop()ped measurement
    // counts (an operation that failed is discarded).
    class VTKM_EXPORT Timer {
    public:
        explicit Timer(TotalTimer& total) noexcept;
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;
        ~Timer() = default;
        void Stop() noexcept;

    private:
        TotalTimer* total_;
        std::chrono::steady_clock::time_point start_;
        bool stopped_ = false;
    };

    std::chrono::nanoseconds GetTotal() const noexcept { return total_; }
    std::uint64_t GetCount() const noexcept { return count_; }

private:
    std::chrono::nanoseconds total_{0};
    std::uint64_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Allocation contract: a caller-supplied policy consulted before a service
// takes memory on the caller's behalf. Request returns 0 when the memory may
// be taken; Commit is called after it was taken.
class VTKM_EXPORT MemoryContract {
public:
    virtual ~MemoryContract();
    virtual int Request(std::uint32_t bytes) = 0;
    virtual void Commit(std::uint32_t bytes) = 0;
};

// An allocation source of the base library. The system always passes null.
class Buffer;

}  // namespace VBase
