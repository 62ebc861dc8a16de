#pragma once

// Helpers of the low-level file operation tests: expected failures, open
// descriptors of the process, and owners for what the tests open.

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "FileSystem/LowLevelFile.h"
#include "platform/File.h"
#include "services/VBase.h"
#include "services/VDataType.h"

namespace vtkm_test {

// The text of a described failure: operation and failure text, a line feed,
// the system's description of `code`.
inline std::wstring Described(const std::wstring& text, std::uint32_t code) {
    return text + L"\n" + VBase::GetSystemErrorDescription(code).str();
}

// Runs `f` and expects it to throw VBase::ExceptionImpl<VBase::Message> of
// MESSAGE_DOMAIN_UNKNOWN with id `code` and the described text.
template <class F>
void ExpectFailure(F&& f, std::uint32_t code, const std::wstring& text) {
    try {
        f();
        ADD_FAILURE() << "no exception; expected: " << testing::PrintToString(text);
    } catch (const VBase::ExceptionImpl<VBase::Message>& e) {
        EXPECT_EQ(e.GetDomain(), VBase::MESSAGE_DOMAIN_UNKNOWN);
        EXPECT_EQ(static_cast<std::uint32_t>(e.GetID()), code);
        EXPECT_EQ(e.GetText(), Described(text, code));
    }
}

// As ExpectFailure, for a text whose end cannot be known (e.g. the number of a
// descriptor the operation opened itself): only its beginning is compared.
template <class F>
void ExpectFailurePrefix(F&& f, std::uint32_t code, const std::wstring& prefix) {
    try {
        f();
        ADD_FAILURE() << "no exception; expected: " << testing::PrintToString(prefix);
    } catch (const VBase::ExceptionImpl<VBase::Message>& e) {
        EXPECT_EQ(e.GetDomain(), VBase::MESSAGE_DOMAIN_UNKNOWN);
        EXPECT_EQ(static_cast<std::uint32_t>(e.GetID()), code);
        EXPECT_EQ(e.GetText().substr(0, prefix.size()), prefix);
    }
}

#if defined(_WIN32)
// Stands for the descriptors the process has open, for comparing before and
// after: the lowest free descriptor of the C runtime, which hands out the
// lowest, so a descriptor left open moves it. (Under Wine, /proc/self/fd
// lists the Unix descriptors of the emulator, which come and go on their own.)
inline std::ptrdiff_t OpenDescriptorCount() {
    const int fd = ::_open("NUL", _O_RDONLY);
    if (fd >= 0) ::_close(fd);
    return fd;
}
#else
// How many descriptors the process has open.
inline std::ptrdiff_t OpenDescriptorCount() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
}
#endif

// Owns a descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Close(); }
    int get() const { return fd_; }
    void Close() {
        if (fd_ >= 0) platform::CloseFile(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Owns a stream.
class Stream {
public:
    explicit Stream(std::FILE* stream = nullptr) : stream_(stream) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { Close(); }
    std::FILE* get() const { return stream_; }
    void Close() {
        if (stream_) std::fclose(stream_);
        stream_ = nullptr;
    }

private:
    std::FILE* stream_;
};

struct BinaryDeleter {
    void operator()(VDataType::Binary* b) const { delete b; }
};
using BinaryPtr = std::unique_ptr<VDataType::Binary, BinaryDeleter>;
inline BinaryPtr MakeBuffer(std::size_t size) { return BinaryPtr(VDataType::CreateBinary(size, nullptr)); }

inline std::string BufferText(const VDataType::Binary& b) {
    return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

// Deterministic bytes of every value.
inline std::string PatternBytes(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

}  // namespace vtkm_test
