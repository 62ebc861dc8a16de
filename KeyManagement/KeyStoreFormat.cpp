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
#include <memory>
#include <utility>
#include <vector>

#include "KeyManagement/KeyManagerImpl.h"
#include "platform/Memory.h"
#include "services/VEncryptor.h"

namespace KeyManager {
namespace {

constexpr std::uint16_t kKeyTableBlock = 10;

using EncryptorPtr = VBase::StrongPtr<VEncryptor::AESEncryptorDecryptor>;

EncryptorPtr MakeEncryptor(const VSecret::Bytes& masterKey) {
    return EncryptorPtr(VEncryptor::CreateAESEncryptorDecryptor(masterKey.GetData(), masterKey.GetSize(),
                                                                VEncryptor::AES_ENCRYPTION_VERSION_3));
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
    EncryptorPtr encryptor = MakeEncryptor(*masterKey_);
    if (!encryptor) return E_FAIL;
    std::size_t outLength = 0;
    unsigned char* out = encryptor->DecryptBuffer(data, static_cast<std::size_t>(length), &outLength);
    if (!out) return E_KEYSTORE_DECRYPT;
    try {
        plaintext.reset(VDataType::CreateBinary(out, outLength, nullptr));
    } catch (...) {
        platform::Wipe(out, outLength);
        std::free(out);
        throw;
    }
    platform::Wipe(out, outLength);
    std::free(out);
    return S_OK;
}

HRESULT KeyManagerImpl::ReadKeyTable(VSerialization::ReadBlockStream* stream) {
    if (!stream) return E_INVALIDARG;
    // Everything is read and checked before the table changes, so a store
    // that is refused (or throws half-way) leaves the table as it was.
    if (stream->BeginBlock() != kKeyTableBlock) return E_FAIL;
    const std::int32_t count = stream->ReadInt32();
    std::vector<std::pair<GUID, KeyBytes>> records;
    for (std::int32_t i = 0; i < count; ++i) {
        const GUID id = stream->ReadGUID();
        const std::int32_t length = stream->ReadInt32();
        // A key of another length could not be handed out or written back;
        // the store is refused before its bytes are read.
        if (length != static_cast<std::int32_t>(kKeyLength)) return E_FAIL;
        KeyBytes bytes(kKeyLength);
        stream->ReadBytes(bytes.Data(), static_cast<std::uint32_t>(kKeyLength));
        records.emplace_back(id, std::move(bytes));
    }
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

    // A store lists its records in GuidLess order, which the table takes in
    // linear time; any other order is sorted first (stable: of two records of
    // one id, the later one still wins).
    const auto byId = [](const auto& a, const auto& b) { return GuidLess()(a.first, b.first); };
    if (!std::is_sorted(records.begin(), records.end(), byId)) {
        std::stable_sort(records.begin(), records.end(), byId);
    }
    keys_.ClearKeyBytes();
    for (auto& [id, bytes] : records) keys_.FindOrInsert(id).first->keyBytes = std::move(bytes);
    if (timestamp) keyStoreTimestamp_ = std::move(timestamp);
    return S_OK;
}

}  // namespace KeyManager
