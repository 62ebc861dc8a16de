#pragma once

// Helpers shared by the test suites.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vtkm_test {

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes. Searchable by others (tests act as another
// user in it); the files written with WriteFile are the owner's only.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto candidate = base / ("vtkm-test-" + std::to_string(rd()) + std::to_string(rd()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary directory");
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`. A file it creates is the owner's only (0600):
// tests write key files, stores and plaintexts with it. An existing file
// keeps its mode.
// Removes `path` with its contents when the process exits normally. For the
// directory of a fixture that lives for the whole run and is deliberately
// never destroyed (so that nothing it holds is released during exit).
inline void RemoveAtExit(const std::filesystem::path& path) {
    // Never destroyed either: the handler runs after static destructors.
    static auto* paths = new std::vector<std::filesystem::path>();
    if (paths->empty()) {
        std::atexit([] {
            for (const auto& p : *paths) {
                std::error_code ec;
                std::filesystem::permissions(p, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
                std::filesystem::remove_all(p, ec);
            }
        });
    }
    paths->push_back(path);
}

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out && !existed) {
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::wstring Wide(const std::filesystem::path& path) { return path.wstring(); }

// Whether a process of another user (neither root nor the owner) can reach
// `path`: every folder above it lets others search it. Not so under a
// private TMPDIR (mktemp -d makes 0700), where tests that act as another
// user skip.
inline bool ReachableByOthers(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    for (fs::path p = fs::absolute(path).parent_path();; p = p.parent_path()) {
        std::error_code error;
        const fs::perms perms = fs::status(p, error).permissions();
        if (error || (perms & fs::perms::others_exec) == fs::perms::none) return false;
        if (p == p.root_path()) return true;
    }
}

inline std::vector<unsigned char> FromHex(std::string_view hex) {
    std::vector<unsigned char> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    if (hex.size() % 2) throw std::invalid_argument("odd hex length");
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

inline std::string ToHex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

#if defined(_WIN32)
// SetFileTime with `unixSeconds` and `nanos` (kept to 100 ns), in
// TestSupportWindows.cpp: <windows.h> stays out of the tests' headers.
void SetLastWriteTimeNative(const std::filesystem::path& path, long long unixSeconds, long nanos);
#endif

// Sets the last-write time of `path` to a UTC calendar time, `nanos` below
// the second (the file system keeps what it can of them).
inline void SetLastWriteTimeUtc(const std::filesystem::path& path, int year, int month, int day, int hour, int minute,
                                int second, long nanos) {
    using namespace std::chrono;
    const sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
    const auto when = date + hours{hour} + minutes{minute} + seconds{second} + nanoseconds{nanos};
#if defined(_WIN32)
    // MinGW's std::filesystem sets whole seconds only.
    SetLastWriteTimeNative(path, duration_cast<seconds>(when.time_since_epoch()).count(), nanos);
#else
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::from_sys(time_point_cast<system_clock::duration>(when)));
#endif
}

}  // namespace vtkm_test
