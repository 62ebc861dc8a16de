#pragma once

// Serialization service: block streams.
//
// A block stream is a sequence of typed values (GUIDs, 32- and 64-bit
// integers, narrow strings, raw byte runs) that may be grouped into nested,
// typed blocks. A writer appends values; a reader takes them back in the same
// order and with the same types, whether it reads the writer's contents, the
// same bytes cut into pieces, or a file that holds them.
//
// Encoding (all integers little-endian):
//
//   stream  := header value*
//   header  := 89 42 4C 4B | u32 version (1) | 8 zero bytes          16 bytes
//   value   := u16 type | u16 zero | u32 payload length | payload     8 + n bytes
//
//   type  payload
//     1   begin block: u16 block type (length 2)
//     2   end block: empty (length 0)
//     3   GUID: its 16 bytes in memory order (length 16)
//     4   unsigned 32-bit integer (length 4)
//     5   signed 32-bit integer (length 4)
//     6   unsigned 64-bit integer (length 8)
//     7   narrow string: its bytes, no terminating zero (any length)
//     8   raw bytes (any length)
//
// So the bytes of the first value's payload start at offset 24; a stream
// whose first value is a narrow string has that string at bytes 24 onwards.
// Writers put nothing after the last value.
//
// Streams may carry secrets (the key store's plaintext goes through a memory
// stream), so every buffer a stream owns is wiped before it is released,
// including the old buffer when a memory stream grows.
//
// Threading: a stream object has no lock; use it from one thread at a time.
//
// The virtual operations of both interfaces are in their fixed slot order
// (the encryptors and hosts call them through these tables); new operations
// are only ever appended.

#include <cstddef>
#include <cstdint>
#include <string>

#include "services/VBase.h"
#include "services/VDataType.h"
#include "services/VExport.h"

namespace VFileSystem {
class ReadableFile;
class WriteableFile;
}  // namespace VFileSystem

namespace VSerialization {

// The only format version; the factories' `version` argument must be 1.
inline constexpr std::uint16_t BLOCK_STREAM_VERSION = 1;

// Windows error code carried (domain MESSAGE_DOMAIN_WIN32_API) by the message
// that a write stream throws when its memory contract refuses memory or the
// heap is exhausted, so that a caller can report E_OUTOFMEMORY.
inline constexpr std::int32_t BLOCK_STREAM_ERROR_NOT_ENOUGH_MEMORY = 8;
// Windows error code (domain MESSAGE_DOMAIN_WIN32_API) of the message thrown
// for an invalid argument: a null pointer, an unknown version, an empty file
// holder, an end-block without an open block, a value too long to encode.
inline constexpr std::int32_t BLOCK_STREAM_ERROR_INVALID_PARAMETER = 87;

// ---------------------------------------------------------------------------
// Thrown by every read operation that finds something else than it was asked
// to read: a missing or wrong stream header, a value of another type, a value
// of a fixed-size type with another length, raw bytes whose length differs
// from the count asked for, a value whose payload runs past the end of the
// bytes, an end-block without an open block, a value header with non-zero
// reserved bits or an unknown type, or any read of a stream that has failed.
//
// Domain MESSAGE_DOMAIN_UNKNOWN, id -1. The text names what was expected,
// what was found and the offset of the value (the stream header's offset for
// header faults): "Block stream: expected %1 at offset %2, found %3."
class VTKM_EXPORT ReadStreamException : public VBase::Message {
public:
    ReadStreamException(std::string expected, std::string found, std::uint64_t offset);

    const std::string& GetExpected() const noexcept { return expected_; }
    const std::string& GetFound() const noexcept { return found_; }
    // Byte offset of the fault from the start of the stream's bytes (for a
    // stream over a file: from the start of the file).
    std::uint64_t GetOffset() const noexcept { return offset_; }

private:
    std::string expected_;
    std::string found_;
    std::uint64_t offset_;
};

// ---------------------------------------------------------------------------
// A stream that values are written to. Made by CreateSafeWriteBlockStream;
// owned by the caller, who ends it with Release().
//
// Each write either appends the whole value or throws and appends nothing
// (for a stream into a file, see the file factory for what a failed file
// write leaves). Failures are thrown as VBase::Message.
class VTKM_EXPORT WriteBlockStream {
public:
    // Discards the stream without committing anything: a stream into a file
    // destroys its file object, whose CloseMode decides what stays.
    virtual ~WriteBlockStream();

    virtual void WriteGUID(const ::GUID& value) = 0;
    virtual void WriteUInt64(std::uint64_t value) = 0;
    virtual void WriteUInt32(std::uint32_t value) = 0;
    virtual void WriteInt32(std::int32_t value) = 0;
    // Writes the bytes of the NUL-terminated `text` (without the NUL). A null
    // `text` or one longer than 4294967295 bytes is an invalid argument.
    virtual void WriteString(const char* text) = 0;
    // Writes `count` bytes at `data` as one raw-bytes value. `data` may be
    // null only when `count` is 0.
    virtual void WriteBytes(const void* data, std::uint32_t count) = 0;
    // All bytes written so far, stream header included, as a new Binary that
    // the caller owns (delete it). Null when memory for the copy is lacking.
    // The memory contract is not consulted: the copy belongs to the caller.
    // A stream into a file reads the bytes back from the file by its path.
    virtual VDataType::Binary* GetContents() = 0;
    // Ends the stream and destroys the object. A stream into a file writes its
    // remaining buffered bytes, cuts the file there when made with
    // `truncateAtEnd`, and closes (commits) the file; when one of these fails
    // (or an earlier write of the stream failed) it throws the file layer's
    // message, after destroying the file object (whose CloseMode then acts)
    // and itself. A memory stream never throws here.
    virtual void Release() = 0;
    // Opens a block of the caller's `type`; blocks nest.
    virtual void BeginBlock(std::uint16_t type) = 0;
    // Closes the innermost open block. Without an open block it throws an
    // invalid-argument message and writes nothing.
    virtual void EndBlock() = 0;

    WriteBlockStream(const WriteBlockStream&) = delete;
    WriteBlockStream& operator=(const WriteBlockStream&) = delete;

protected:
    WriteBlockStream() = default;
};

// ---------------------------------------------------------------------------
// A stream that values are read from, in the order and with the types they
// were written. Made by the read factories below; owned by the caller, who
// ends it with Release().
//
// The stream header is checked at the first read operation (or BeginBlock or
// EndBlock). Every check failure throws ReadStreamException. A read that
// throws (ReadStreamException, or the file layer's message for a stream over
// a file) leaves the stream failed: every later read throws
// ReadStreamException, so a half-read value is never taken for a whole one.
// A length found in the data is checked against the bytes that remain before
// anything is allocated or read for it.
class VTKM_EXPORT ReadBlockStream {
public:
    virtual ~ReadBlockStream();

    virtual ::GUID ReadGUID() = 0;
    virtual std::uint64_t ReadUInt64() = 0;
    virtual std::uint32_t ReadUInt32() = 0;
    virtual std::int32_t ReadInt32() = 0;
    // Reads a raw-bytes value of exactly `count` bytes into `buffer`. A value
    // of another length throws and leaves `buffer` untouched. `buffer` may be
    // null only when `count` is 0.
    virtual void ReadBytes(void* buffer, std::uint32_t count) = 0;
    virtual VBase::ReturnString ReadString() = 0;
    // The failure operation: a caller that gives up on the stream calls it.
    // It marks the stream failed, so that every later read, BeginBlock and
    // EndBlock throws ReadStreamException. BytesRemaining and Release still
    // work. Calling it more than once is harmless.
    virtual void Fail() = 0;
    // The number of bytes after the reader's logical position, which is the
    // end of the last read operation that succeeded (an operation that threw
    // consumed nothing). For a stream over a file, the file's current size
    // minus that position, so bytes behind the stream count too. Before the
    // first read the stream header counts as not consumed. Never negative.
    // Over a file it throws the file layer's message when the size cannot be
    // read.
    virtual std::int64_t BytesRemaining() = 0;
    // Ends the stream and destroys the object with what it took over (the
    // Binary, the collection or the file object). Never throws.
    virtual void Release() = 0;
    // Reads a begin-block value and returns its block type.
    virtual std::uint16_t BeginBlock() = 0;
    // Closes the innermost open block: skips every value of it that was not
    // read, nested blocks included, up to and including its end-block value.
    // Throws when no block is open or the stream ends first.
    virtual void EndBlock() = 0;

    ReadBlockStream(const ReadBlockStream&) = delete;
    ReadBlockStream& operator=(const ReadBlockStream&) = delete;

protected:
    ReadBlockStream() = default;
};

// ---------------------------------------------------------------------------
// Factories. Each returns a new stream owned by the caller, or null only when
// memory is lacking. An invalid argument (a null pointer, an empty holder, a
// version other than 1) throws VBase::Message with domain
// MESSAGE_DOMAIN_WIN32_API and id BLOCK_STREAM_ERROR_INVALID_PARAMETER. The
// file factories also pass on the file layer's message when the file's
// position or size cannot be read.

// A write stream over memory, holding the stream header to begin with.
// `contract` (may be null: no limit) is asked, with Request, for every byte of
// capacity before the stream takes it, and told with Commit once it has it.
// A refusal (Request returning non-zero) makes the write throw a
// VBase::Message with domain MESSAGE_DOMAIN_WIN32_API and id
// BLOCK_STREAM_ERROR_NOT_ENOUGH_MEMORY; the stream keeps the values written
// before and stays usable. A refusal of the first 16 bytes returns null.
VTKM_EXPORT WriteBlockStream* CreateSafeWriteBlockStream(VBase::MemoryContract* contract, std::uint16_t version);

// A write stream into the file held by `fileHolder`, which the stream takes
// over (the holder is null afterwards; it keeps the file when the factory
// returns null or throws). Values are written at the file's current position
// through a buffer, so a failing file write may surface at a later write or at
// Release; after one, every write throws and Release throws. With
// `truncateAtEnd`, Release cuts the file right after the last value, so that
// no older, longer content of the file is left behind the stream; without, it
// leaves the bytes there. After Release the file object is closed and gone,
// so the caller may reopen the path and append.
VTKM_EXPORT WriteBlockStream* CreateSafeWriteBlockStream(
    VBase::StrongPtr<VFileSystem::WriteableFile, VBase::DeleteC<VFileSystem::WriteableFile>>& fileHolder,
    std::uint16_t version, bool truncateAtEnd);

// A read stream over the file held by `fileHolder`, which the stream takes
// over (the holder is null afterwards; it keeps the file when the factory
// returns null or throws). The stream starts at the file's current position
// and reads through a buffer in large units, never the whole file at once; the
// file's own position is therefore unspecified while the stream lives. The
// values must lie within the size the file had when the stream was made.
VTKM_EXPORT ReadBlockStream* GetReadBlockStreamFromFile(
    VBase::StrongPtr<VFileSystem::ReadableFile, VBase::DeleteC<VFileSystem::ReadableFile>>& fileHolder);

// A read stream over the bytes of the collection's Binaries in order (each at
// its current size), read across the pieces in place. The stream takes the
// collection over in every case, also when it returns null; the collection
// must not change meanwhile. `contract` is not consulted: the stream takes no
// memory in proportion to the data.
VTKM_EXPORT ReadBlockStream* ConvertBinaryCollection2ReadBlockStream(VDataType::BinaryCollection* collection,
                                                                     VBase::MemoryContract* contract);

// A read stream over the Binary's bytes (at its current size). The stream
// takes the Binary over in every case, also when it returns null. `contract`
// is not consulted.
VTKM_EXPORT ReadBlockStream* ConvertBinary2ReadBlockStream(VDataType::Binary* data, VBase::MemoryContract* contract);

}  // namespace VSerialization
