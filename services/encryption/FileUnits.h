#pragma once

// What the file loops of the encryption service and of the encryptors share:
// the growing unit in which they move a file, and the cut-back of an output
// after a failure. Internal to the library.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "FileSystem/File.h"

namespace VEncryptor::detail {

// Files move in units of whole chunks: one at first, then twice as many after
// every full unit, up to 16 chunks (256 KiB of plaintext). A small input is
// read by one short read into buffers no larger than it needs (fresh memory
// costs page faults and a wipe of every byte), without asking the input for
// its size, which a pipe does not have. Larger units measured slower: buffers
// of 1 MiB and more are fresh mmapped memory on every call and no longer stay
// in the L2 cache between the read, the encryption and the write.
class UnitSchedule {
public:
    static constexpr std::size_t kMaxChunks = 16;
    std::size_t Chunks() const noexcept { return chunks_; }
    // True when the unit grew (the caller then needs larger buffers).
    bool Grow() noexcept {
        if (chunks_ >= kMaxChunks) return false;
        chunks_ *= 2;
        return true;
    }

private:
    std::size_t chunks_ = 1;
};

// Where an output stood when an operation began, so that a failure can cut it
// back there. An output that cannot tell its position (a pipe) is not cut:
// what it was given is gone.
class OutputMark {
public:
    explicit OutputMark(VFileSystem::WriteableFile& output) noexcept : output_(output) {
        try {
            start_ = output.GetPosition();
        } catch (...) {
        }
    }
    // A failure of the cut itself is dropped: the caller reports the first
    // failure, and a file that could not be cut is left to its owner's close
    // mode.
    void CutBack() noexcept {
        if (!start_) return;
        try {
            output_.SetPosition(*start_);
            output_.Truncate();
        } catch (...) {
        }
    }

private:
    VFileSystem::WriteableFile& output_;
    std::optional<std::int64_t> start_;
};

}  // namespace VEncryptor::detail
