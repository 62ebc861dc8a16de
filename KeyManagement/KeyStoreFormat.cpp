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

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "KeyManagement/KeyManagerImpl.h"
#include "platform/Memory.h"
#include "services/VEncryptor.h"
#include "services/encryption/ContainerStream.h"

namespace KeyManager {
namespace {

constexpr std::uint16_t kKeyTableBlock = 10;
// The least a record takes in the plaintext: the id, the length and the key.
constexpr std::uint64_t kMinRecordBytes = 16 + 4 + 32;

using EncryptorPtr = VBase::StrongPtr<VEncryptor::AESEncryptorDecryptor>;

EncryptorPtr MakeEncryptor(const VSecret::Bytes& masterKey) {
    return EncryptorPtr(VEncryptor::CreateAESEncryptorDecryptor(masterKey.GetData(), masterKey.GetSize(),
                                                                VEncryptor::AES_ENCRYPTION_VERSION_3));
}

// Reads `count` records into `records` (FindOrAppend: the caller sorts).
// False for a record whose key is not 32 bytes long; a malformed stream
// throws.
bool ReadRecords(VSerialization::ReadBlockStream& stream, std::int32_t count, KeyTable& records) {
    constexpr std::size_t kKeyLength = KeyManagerImpl::kKeyLength;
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
        pending.id = stream.ReadGUID();
        const std::int32_t length = stream.ReadInt32();
        // A key of another length could not be handed out or written back;
        // the store is refused before its bytes are read.
        if (length != static_cast<std::int32_t>(kKeyLength)) return false;
        stream.ReadBytes(pending.key, static_cast<std::uint32_t>(kKeyLength));
        records.Prefetch(pending.id);
    }
    for (std::int32_t i = std::max(0, count - kAhead); i < count; ++i) place(queue.items[i % kAhead]);
    return true;
}

}  // namespace

HRESULT KeyManagerImpl::WriteKeyTable(VSerialization::WriteBlockStream* stream) {
    if (!stream) return E_INVALIDARG;
    if (!keyStoreTimestamp_) return E_FAIL;
    // Entries that a reload left without key bytes are not written: they have
    // nothing to write, and the count counts only the records written.
    std::int32_t count = 0;
    for (const KeyEntry& entry : keys_.Entries()) {
        if (entry.keyBytes.Present()) ++count;
    }
    stream->BeginBlock(kKeyTableBlock);
    stream->WriteInt32(count);
    for (const KeyEntry& entry : keys_.Entries()) {
        if (!entry.keyBytes.Present()) continue;
        stream->WriteGUID(entry.id);
        stream->WriteInt32(static_cast<std::int32_t>(kKeyLength));
        stream->WriteBytes(entry.keyBytes.Data(), static_cast<std::uint32_t>(kKeyLength));
    }
    unsigned char saved[16];
    const std::uint32_t n = keyStoreTimestamp_->GetSaveObjSize();
    keyStoreTimestamp_->SaveObj(n, saved, 0);
    stream->WriteBytes(saved, n);
    stream->EndBlock();
    return S_OK;
}

HRESULT KeyManagerImpl::EncryptKeyStore(VSerialization::WriteBlockStream* stream, unsigned char** ciphertext,
                                        std::uint64_t* length) {
    if (!stream || !ciphertext || !length) return E_INVALIDARG;
    if (!masterKey_) return E_FAIL;
    VBase::StrongPtr<VDataType::Binary> contents(stream->GetContents());
    if (!contents) return E_OUTOFMEMORY;
    EncryptorPtr encryptor = MakeEncryptor(*masterKey_);
    if (!encryptor) return E_FAIL;
    std::size_t outLength = 0;
    unsigned char* out = encryptor->EncryptBuffer(contents->GetData(), contents->GetSize(), &outLength);
    if (!out) return E_FAIL;
    *ciphertext = out;
    *length = outLength;
    return S_OK;
}

HRESULT KeyManagerImpl::DecryptKeyStore(const unsigned char* data, std::uint64_t length,
                                        std::unique_ptr<VDataType::Binary>& plaintext) {
    if (!masterKey_) return E_FAIL;
    // Straight into the Binary that the read stream takes over: a large
    // store's plaintext is neither copied nor held twice.
    using VEncryptor::detail::ContainerStream;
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
    if (!ReadRecords(*stream, count, records)) return E_FAIL;
    std::unique_ptr<VDataType::DateTime> timestamp;
    VDataType::DateTime probe(0.0);
    const std::uint32_t n = probe.GetSaveObjSize();
    if (stream->BytesRemaining() >= static_cast<std::int64_t>(n)) {
        unsigned char saved[16];
        stream->ReadBytes(saved, n);
        timestamp = std::make_unique<VDataType::DateTime>(0.0);
        timestamp->LoadObj(n, saved, 1);
    }
    stream->EndBlock();

    // A reload keeps the ids that the store no longer holds, without bytes.
    for (const KeyEntry& entry : keys_.Entries()) {
        if (!records.Find(entry.id)) records.FindOrAppend(entry.id);
    }
    // A store lists its records in GuidLess order; any other order is sorted.
    records.SortEntries();
    keys_ = std::move(records);
    if (timestamp) keyStoreTimestamp_ = std::move(timestamp);
    return S_OK;
}

}  // namespace KeyManager
