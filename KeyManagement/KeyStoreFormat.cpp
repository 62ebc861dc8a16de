// The key-store contents: the plaintext block of the key table and the
// timestamp, and its encryption under the master key.
//
// File:      "VLTN_KEY_STORE_VER_1.2" 00 (23 bytes) | AES container (kind 01)
// Plaintext: a block stream holding
//   begin block 10
//     i32 count                      records written (entries with key bytes)
//     count x { GUID id, i32 32, raw bytes (32) key }   in GuidLess order
//     raw bytes (16)                 the timestamp, DateTime::SaveObj
//   end block
//
// The writer lays these values out itself, 76 bytes a record, and seals the
// plaintext chunk by chunk as it goes: no whole plaintext is ever held, and
// the file's bytes are made in place in the caller's buffer. A store laid out
// exactly as the writer lays it out loads the same way, chunk by chunk and
// record by record; any other plaintext the block-stream reader may accept
// (values added later, another order of values, a missing timestamp) or must
// refuse goes through that reader, so that every store loads or is refused
// exactly as the reader decides.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "KeyManagement/KeyManagerImpl.h"
#include "platform/Memory.h"
#include "services/VEncryptor.h"
#include "services/encryption/ContainerStream.h"
#include "services/serialization/BlockFormat.h"

namespace KeyManager {
namespace {

using VEncryptor::detail::ByteView;
using VEncryptor::detail::ContainerKind;
using VEncryptor::detail::ContainerStream;
namespace block = VSerialization::detail;

constexpr std::uint16_t kKeyTableBlock = 10;
constexpr std::size_t kKeyLength = KeyManagerImpl::kKeyLength;
constexpr std::size_t kTimestampLength = 16;
// The least a record takes in the plaintext: the id, the length and the key.
constexpr std::uint64_t kMinRecordBytes = 16 + 4 + 32;

// The writer's layout, in bytes: the stream header, begin block 10 and the
// count before the records; each record as the values GUID, i32 32 and raw
// bytes (32); the timestamp and the end of the block after them.
constexpr std::size_t kValueHeader = block::kValueHeaderSize;
constexpr std::size_t kPrefixBytes = block::kStreamHeaderSize + (kValueHeader + 2) + (kValueHeader + 4);
constexpr std::size_t kRecordBytes = (kValueHeader + 16) + (kValueHeader + 4) + (kValueHeader + kKeyLength);
constexpr std::size_t kSuffixBytes = (kValueHeader + kTimestampLength) + kValueHeader;
constexpr std::size_t kIdAt = kValueHeader;
constexpr std::size_t kKeyAt = kRecordBytes - kKeyLength;
static_assert(kPrefixBytes == 38 && kRecordBytes == 76 && kSuffixBytes == 32);

// The bytes of a record other than its id and key.
struct RecordFrame {
    unsigned char idHeader[kValueHeader];
    unsigned char length[kValueHeader + 4];
    unsigned char keyHeader[kValueHeader];
};
RecordFrame MakeRecordFrame() noexcept {
    RecordFrame frame;
    block::PutValueHeader(frame.idHeader, block::kGuid, 16);
    block::PutValueHeader(frame.length, block::kInt32, 4);
    block::PutU32(frame.length + kValueHeader, static_cast<std::uint32_t>(kKeyLength));
    block::PutValueHeader(frame.keyHeader, block::kBytes, static_cast<std::uint32_t>(kKeyLength));
    return frame;
}

// The id and key bytes of the record at `p` when its framing is `frame`'s;
// false (nothing taken) otherwise.
bool ReadRecord(const unsigned char* p, const RecordFrame& frame, GUID& id, unsigned char* key) noexcept {
    if (std::memcmp(p, frame.idHeader, kValueHeader) != 0 ||
        std::memcmp(p + kIdAt + 16, frame.length, sizeof frame.length) != 0 ||
        std::memcmp(p + kKeyAt - kValueHeader, frame.keyHeader, kValueHeader) != 0) {
        return false;
    }
    id = block::GetGuid(p + kIdAt);
    std::memcpy(key, p + kKeyAt, kKeyLength);
    return true;
}

void PutPrefix(unsigned char* p, std::uint32_t count) noexcept {
    block::PutStreamHeader(p);
    p += block::kStreamHeaderSize;
    block::PutValueHeader(p, block::kBeginBlock, 2);
    block::PutU16(p + kValueHeader, kKeyTableBlock);
    p += kValueHeader + 2;
    block::PutValueHeader(p, block::kInt32, 4);
    block::PutU32(p + kValueHeader, count);
}

void PutRecord(unsigned char* p, const RecordFrame& frame, const KeyEntry& entry) noexcept {
    std::memcpy(p, frame.idHeader, kValueHeader);
    block::PutGuid(p + kIdAt, entry.id);
    std::memcpy(p + kIdAt + 16, frame.length, sizeof frame.length);
    std::memcpy(p + kKeyAt - kValueHeader, frame.keyHeader, kValueHeader);
    std::memcpy(p + kKeyAt, entry.keyBytes.Data(), kKeyLength);
}

void PutSuffix(unsigned char* p, const unsigned char* timestamp) noexcept {
    block::PutValueHeader(p, block::kBytes, static_cast<std::uint32_t>(kTimestampLength));
    std::memcpy(p + kValueHeader, timestamp, kTimestampLength);
    block::PutValueHeader(p + kValueHeader + kTimestampLength, block::kEndBlock, 0);
}

std::size_t PlaintextSize(std::size_t records) noexcept { return kPrefixBytes + records * kRecordBytes + kSuffixBytes; }

// Plaintext bytes on their way into or out of the container, one chunk at a
// time, with room behind the chunk for the part of a value that runs past
// it. Wiped however the work ends.
struct Staging {
    static constexpr std::size_t kChunk = ContainerStream::kChunkSize;
    unsigned char bytes[kChunk + kRecordBytes];
    std::size_t used = 0;
    ~Staging() { platform::Wipe(bytes, sizeof bytes); }
};

// Reads `count` records into `records` (FindOrAppend: the caller sorts), each
// from `next(id, key)`, which returns false to stop: then so does this.
template <typename Next>
bool PlaceRecords(std::int32_t count, KeyTable& records, Next next) {
    // A large table is written at random: each record waits in a short queue
    // while its slot is fetched, so that several of those fetches overlap.
    // The queue holds key bytes and is wiped however the reading ends.
    struct Pending {
        GUID id;
        unsigned char key[kKeyLength];
    };
    struct Queue {
        Pending items[8];
        ~Queue() { platform::Wipe(items, sizeof items); }
    } queue;
    constexpr std::int32_t kAhead = std::size(queue.items);
    const auto place = [&](const Pending& pending) {
        // Of two records of one id, the later one wins.
        std::memcpy(records.FindOrAppend(pending.id).first->keyBytes.Fill(kKeyLength), pending.key, kKeyLength);
    };
    for (std::int32_t i = 0; i < count; ++i) {
        Pending& pending = queue.items[i % kAhead];
        if (i >= kAhead) place(pending);
        if (!next(pending.id, pending.key)) return false;
        records.Prefetch(pending.id);
    }
    for (std::int32_t i = std::max(0, count - kAhead); i < count; ++i) place(queue.items[i % kAhead]);
    return true;
}

std::unique_ptr<VDataType::DateTime> DecodeTimestamp(const unsigned char* saved) {
    auto timestamp = std::make_unique<VDataType::DateTime>(0.0);
    timestamp->LoadObj(static_cast<std::uint32_t>(kTimestampLength), saved, 1);
    return timestamp;
}

// Opens a container of kind 01 piece by piece into a Staging: each piece one
// sealed chunk, the last one the final chunk.
class ChunkOpener {
public:
    ChunkOpener(ContainerStream& stream, const unsigned char* body, std::size_t size) noexcept
        : stream_(stream), at_(body), left_(size) {}
    bool Done() const noexcept { return done_; }
    // Keeps the bytes of `staging` from `from` on, and appends the next piece's
    // plaintext after them. False when it does not open.
    bool Next(Staging& staging, std::size_t from) {
        const std::size_t kept = staging.used - from;
        std::memmove(staging.bytes, staging.bytes + from, kept);
        const bool last = left_ < ContainerStream::kSealedChunkSize + ContainerStream::kTagSize;
        const std::size_t sealed = last ? left_ : ContainerStream::kSealedChunkSize;
        if (!stream_.Open(at_, sealed, last, staging.bytes + kept)) return false;
        staging.used = kept + sealed - ContainerStream::kTagSize;
        at_ += sealed;
        left_ -= sealed;
        done_ = last;
        return true;
    }

private:
    ContainerStream& stream_;
    const unsigned char* at_;
    std::size_t left_;
    bool done_ = false;
};

}  // namespace

std::size_t KeyManagerImpl::CountRecords() const noexcept {
    std::size_t count = 0;
    for (const KeyEntry& entry : keys_.Entries()) {
        if (entry.keyBytes.Present()) ++count;
    }
    return count;
}

bool KeyManagerImpl::SealedKeyStoreSize(std::size_t records, std::size_t* sealed) {
    if (records > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    std::size_t body = 0;
    if (!ContainerStream::SealedSize(PlaintextSize(records), true, &body)) return false;
    *sealed = ContainerStream::kHeaderSize + body;
    return true;
}

HRESULT KeyManagerImpl::SealKeyStore(std::size_t records, unsigned char* out) {
    if (!keyStoreTimestamp_ || !masterKey_) return E_FAIL;
    const auto stream = ContainerStream::Create(masterKey_->GetData(), masterKey_->GetSize());
    if (!stream || !stream->BeginSeal(ContainerKind::kBuffer, ByteView(), out)) return E_FAIL;
    out += ContainerStream::kHeaderSize;
    Staging staging;
    // Seals each chunk as soon as it is full, keeping what ran past it.
    const auto flush = [&]() {
        if (staging.used < Staging::kChunk) return true;
        if (!stream->Seal(staging.bytes, Staging::kChunk, false, out)) return false;
        out += ContainerStream::kSealedChunkSize;
        staging.used -= Staging::kChunk;
        std::memmove(staging.bytes, staging.bytes + Staging::kChunk, staging.used);
        return true;
    };
    PutPrefix(staging.bytes, static_cast<std::uint32_t>(records));
    staging.used = kPrefixBytes;
    const RecordFrame frame = MakeRecordFrame();
    // Entries that a reload left without key bytes are not written: they have
    // nothing to write, and the count counts only the records written.
    std::size_t written = 0;
    for (const KeyEntry& entry : keys_.Entries()) {
        if (!entry.keyBytes.Present()) continue;
        PutRecord(staging.bytes + staging.used, frame, entry);
        staging.used += kRecordBytes;
        ++written;
        if (!flush()) return E_FAIL;
    }
    if (written != records) return E_FAIL;
    unsigned char saved[kTimestampLength];
    if (keyStoreTimestamp_->GetSaveObjSize() != kTimestampLength) return E_FAIL;
    keyStoreTimestamp_->SaveObj(static_cast<std::uint32_t>(kTimestampLength), saved, 0);
    PutSuffix(staging.bytes + staging.used, saved);
    staging.used += kSuffixBytes;
    if (!flush()) return E_FAIL;
    return stream->Seal(staging.bytes, staging.used, true, out) ? S_OK : E_FAIL;
}

HRESULT KeyManagerImpl::OpenKeyStore(const unsigned char* data, std::uint64_t length) {
    if (!masterKey_) return E_FAIL;
    const auto stream = ContainerStream::Create(masterKey_->GetData(), masterKey_->GetSize());
    if (!stream) return E_FAIL;
    std::size_t plainSize = 0;
    if (!ContainerStream::BufferPlaintextSize(static_cast<std::size_t>(length), &plainSize)) return E_KEYSTORE_DECRYPT;
    // Only a plaintext of the size of count records can be the writer's.
    if (plainSize < PlaintextSize(0) || (plainSize - PlaintextSize(0)) % kRecordBytes != 0) return S_FALSE;
    const std::size_t count = (plainSize - PlaintextSize(0)) / kRecordBytes;
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return S_FALSE;
    if (!stream->BeginOpen(ContainerKind::kBuffer, ByteView(), data)) return E_KEYSTORE_DECRYPT;

    Staging staging;
    ChunkOpener opener(*stream, data + ContainerStream::kHeaderSize,
                       static_cast<std::size_t>(length) - ContainerStream::kHeaderSize);
    // The first piece holds the prefix whole: it is a full chunk, or all of
    // a plaintext that is at least that long.
    if (!opener.Next(staging, 0)) return E_KEYSTORE_DECRYPT;
    unsigned char expected[kPrefixBytes];
    PutPrefix(expected, static_cast<std::uint32_t>(count));
    if (std::memcmp(staging.bytes, expected, kPrefixBytes) != 0) return S_FALSE;
    std::size_t at = kPrefixBytes;

    // Reserve makes room for every entry at once, so no entry moves while the
    // records are placed.
    KeyTable records;
    records.Reserve(count);
    const RecordFrame frame = MakeRecordFrame();
    bool opened = true;
    const bool laidOut = PlaceRecords(static_cast<std::int32_t>(count), records, [&](GUID& id, unsigned char* key) {
        if (staging.used - at < kRecordBytes) {
            if (opener.Done()) return false;
            opened = opener.Next(staging, at);
            at = 0;
            if (!opened || staging.used < kRecordBytes) return false;
        }
        if (!ReadRecord(staging.bytes + at, frame, id, key)) return false;
        at += kRecordBytes;
        return true;
    });
    // The rest of the plaintext is the suffix: in the staging already, or
    // after it in the final piece.
    while (opened && laidOut && !opener.Done()) {
        opened = opener.Next(staging, at);
        at = 0;
    }
    if (!opened) return E_KEYSTORE_DECRYPT;
    if (!laidOut || staging.used - at != kSuffixBytes) return S_FALSE;
    unsigned char suffix[kSuffixBytes];
    const unsigned char* timestamp = staging.bytes + at + kValueHeader;
    PutSuffix(suffix, timestamp);
    if (std::memcmp(staging.bytes + at, suffix, kSuffixBytes) != 0) return S_FALSE;
    CommitLoadedTable(std::move(records), DecodeTimestamp(timestamp));
    return S_OK;
}

HRESULT KeyManagerImpl::DecryptKeyStore(const unsigned char* data, std::uint64_t length,
                                        std::unique_ptr<VDataType::Binary>& plaintext) {
    if (!masterKey_) return E_FAIL;
    // Straight into the Binary that the read stream takes over: a large
    // store's plaintext is neither copied nor held twice.
    const auto stream = ContainerStream::Create(masterKey_->GetData(), masterKey_->GetSize());
    if (!stream) return E_FAIL;
    std::size_t plainSize = 0;
    if (!ContainerStream::BufferPlaintextSize(static_cast<std::size_t>(length), &plainSize)) return E_KEYSTORE_DECRYPT;
    std::unique_ptr<VDataType::Binary> out(VDataType::CreateBinary(plainSize, nullptr));
    if (!stream->OpenBuffer(data, static_cast<std::size_t>(length), out->GetData())) return E_KEYSTORE_DECRYPT;
    plaintext = std::move(out);
    return S_OK;
}

HRESULT KeyManagerImpl::ReadKeyTable(VSerialization::ReadBlockStream* stream) {
    if (!stream) return E_INVALIDARG;
    // Everything is read and checked before the table changes, so a store
    // that is refused (or throws half-way) leaves the table as it was.
    if (stream->BeginBlock() != kKeyTableBlock) return E_FAIL;
    const std::int32_t count = stream->ReadInt32();
    // The records go straight into a table of their own, sized once: a
    // record takes at least kMinRecordBytes of the stream, so a count larger
    // than the stream could hold reserves no more than the stream can fill.
    KeyTable records;
    if (count > 0) {
        const auto fits = static_cast<std::uint64_t>(std::max<std::int64_t>(0, stream->BytesRemaining())) / kMinRecordBytes;
        records.Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(count), fits)));
    }
    const bool read = PlaceRecords(count, records, [stream](GUID& id, unsigned char* key) {
        id = stream->ReadGUID();
        // A key of another length could not be handed out or written back;
        // the store is refused before its bytes are read.
        if (stream->ReadInt32() != static_cast<std::int32_t>(kKeyLength)) return false;
        stream->ReadBytes(key, static_cast<std::uint32_t>(kKeyLength));
        return true;
    });
    if (!read) return E_FAIL;
    std::unique_ptr<VDataType::DateTime> timestamp;
    if (stream->BytesRemaining() >= static_cast<std::int64_t>(kTimestampLength)) {
        unsigned char saved[kTimestampLength];
        stream->ReadBytes(saved, static_cast<std::uint32_t>(kTimestampLength));
        timestamp = DecodeTimestamp(saved);
    }
    stream->EndBlock();
    CommitLoadedTable(std::move(records), std::move(timestamp));
    return S_OK;
}

void KeyManagerImpl::CommitLoadedTable(KeyTable records, std::unique_ptr<VDataType::DateTime> timestamp) {
    // A reload keeps the ids that the store no longer holds, without bytes.
    for (const KeyEntry& entry : keys_.Entries()) {
        if (!records.Find(entry.id)) records.FindOrAppend(entry.id);
    }
    // A store lists its records in GuidLess order; any other order is sorted.
    records.SortEntries();
    keys_ = std::move(records);
    if (timestamp) keyStoreTimestamp_ = std::move(timestamp);
}

}  // namespace KeyManager
