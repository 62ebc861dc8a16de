// Fuzz target: loading a key-store file under a fixed key file.
//
// The master key is derived once per process (a derivation costs 100000
// PBKDF2 rounds); each input then goes through the load that Initialize runs
// (LoadKeyStore) on that key manager, and a few inputs (mode bytes 0x48 to
// 0x4B) through a fresh key manager's whole Initialize as well, which must
// agree with it.
//
// Input: a mode byte, then
//  - kind 0: the bytes of the store file as they are;
//  - kind 1: the tag and a container of the rest of the input encrypted under
//    the master key, so that the plaintext parser sees arbitrary bytes;
//  - kind 2: a store built from records, counts, lengths, a timestamp and
//    trailing values chosen by the input, under one of three tags, with the
//    outcome the format dictates worked out beside it.
//
// Invariants: the load returns S_OK, E_FAIL or E_KEYSTORE_DECRYPT, or throws
// ReadStreamException, nothing else; a failed load leaves the keys and the
// timestamp as they were; a built store loads exactly when the format says
// so, with exactly its keys (the last of equal ids); a store that loaded is
// saved and loads again with the same keys; a store under an older tag is
// upgraded to the current tag with the predefined keys added.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace {

using vtkm_fuzz::Bytes;
using vtkm_fuzz::Input;
using vtkm_fuzz::KeyManagerPtr;

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};
// Stands for a load that threw ReadStreamException.
constexpr HRESULT kThrew = static_cast<HRESULT>(0x8FFF0001u);

// Keys with bytes, as the key manager reports them.
using KeySet = std::map<GUID, Bytes, GuidLess>;

struct State {
    KeyManagerPtr km;
    Bytes fixedStore;
};

State& Fixture() {
    static State state = [] {
        State s;
        s.km = vtkm_fuzz::FixedKeyManager("store.bin");
        s.fixedStore = vtkm_fuzz::ReadWholeFile(vtkm_fuzz::ScratchPath("store.bin"));
        return s;
    }();
    return state;
}

std::filesystem::path StorePath() { return vtkm_fuzz::ScratchPath("store.bin"); }

KeySet KeysOf(KeyManager::KeyManager& km) {
    std::uint64_t count = 0;
    const HRESULT sized = km.ListKeys(nullptr, 0, &count);
    FUZZ_CHECK(sized == (count == 0 ? S_OK : S_FALSE));
    std::vector<GUID> ids(count);
    FUZZ_CHECK(km.ListKeys(ids.data(), ids.size(), &count) == S_OK && count == ids.size());
    KeySet keys;
    for (const GUID& id : ids) {
        const std::wstring text = VBase::Guid2String(id).str();
        std::uint32_t status = 0;
        std::wstring echoed;
        KeyManager::KeyMaterial material{};
        FUZZ_CHECK(km.GetKey(&text, &status, &echoed, &material) == S_OK);
        FUZZ_CHECK(material.keyLength == 32 && status == 2);
        keys[id] = Bytes(material.keyBytes, material.keyBytes + material.keyLength);
        platform::Wipe(material.keyBytes, material.keyLength + 1);
        std::free(material.keyBytes);
    }
    return keys;
}

std::optional<VDataType::DateTime> TimestampOf(KeyManager::KeyManager& km) {
    VDataType::DateTime t;
    if (km.GetKeyStoreTimestamp(&t) != S_OK) return std::nullopt;
    return t;
}

GUID PredefinedId(int i) {
    static const wchar_t* ids[] = {L"{85C11F56-D6C4-4273-B76D-1AD444F69E23}", L"{BDA40E28-AF1E-4EE3-BF7F-CB57BDCC815C}",
                                   L"{B105EB14-E44B-44FC-85CE-46DA9F6FD88A}"};
    GUID g{};
    VBase::String2Guid(g, ids[i]);
    return g;
}

bool HasCurrentTag(const Bytes& file) {
    return file.size() >= vtkm_fuzz::kStoreTagLength &&
           std::equal(file.begin(), file.begin() + vtkm_fuzz::kStoreTagLength, vtkm_fuzz::kStoreTag);
}

// What a built store must load as: its keys, or a failure (E_FAIL returned,
// or ReadStreamException thrown).
struct Expected {
    enum class Outcome { Loads, Refused, Throws } outcome = Outcome::Loads;
    KeySet keys;
};

Bytes BuildPlaintext(Input& in, Expected& expected) {
    using Outcome = Expected::Outcome;
    auto fail = [&](Outcome o) {
        if (expected.outcome == Outcome::Loads) expected.outcome = o;
    };
    vtkm_fuzz::WritePtr stream(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
    const std::uint8_t shape = in.Byte();
    const std::uint16_t blockType = shape & 1 ? static_cast<std::uint16_t>(in.U16()) : 10;
    stream->BeginBlock(blockType);
    if (blockType != 10) fail(Outcome::Refused);

    const std::int32_t records = in.Byte() % 6;
    std::int32_t declared = records;
    if (shape & 2) declared += static_cast<std::int32_t>(in.Byte() % 5) - 2;
    stream->WriteInt32(declared);
    struct Record {
        GUID id;
        std::int32_t lengthField;
        Bytes key;
    };
    std::vector<Record> written;
    for (std::int32_t i = 0; i < records; ++i) {
        Record r{};
        const std::uint8_t which = in.Byte();
        if (which < 0xC0) {
            r.id = vtkm_fuzz::FixedKeyId();
            r.id.Data1 += which % 4;  // a few ids, so that some repeat
        } else {
            const Bytes raw = in.Take(16);
            if (!raw.empty()) std::memcpy(&r.id, raw.data(), raw.size());
        }
        const std::uint8_t kind = in.Byte();
        r.lengthField = kind < 0xF0 ? 32 : static_cast<std::int32_t>(kind) - 0xF0 + (kind & 1 ? 33 : -1);
        std::size_t keyLength = 32;
        if (kind >= 0xE8 && kind < 0xF0) keyLength = kind - 0xE8 + 28;  // a raw value of another length
        r.key = in.Take(keyLength);
        r.key.resize(keyLength, 0x3C);
        stream->WriteGUID(r.id);
        stream->WriteInt32(r.lengthField);
        stream->WriteBytes(r.key.data(), static_cast<std::uint32_t>(r.key.size()));
        written.push_back(r);
    }
    const bool timestamp = !(shape & 4);
    if (timestamp) {
        unsigned char saved[16];
        VDataType::DateTime(2023, 1, 2, 3, 4, 5, 6, 0, 0).SaveObj(sizeof saved, saved, 0);
        stream->WriteBytes(saved, sizeof saved);
    }
    const bool trailing = shape & 8;
    if (trailing) {
        stream->WriteUInt32(in.U32());
        stream->BeginBlock(7);
        stream->WriteString("added later");
        stream->EndBlock();
    }
    stream->EndBlock();

    // The reader's view: `declared` records (none when it is negative), then
    // a 16-byte raw value when at least 16 bytes remain before the end.
    const std::int32_t read = std::max(declared, 0);
    for (std::int32_t i = 0; i < read; ++i) {
        if (i >= records) {
            fail(Outcome::Throws);  // a record read from the timestamp or the end
            break;
        }
        const Record& r = written[static_cast<std::size_t>(i)];
        if (r.lengthField != 32) {
            fail(Outcome::Refused);
            break;
        }
        if (r.key.size() != 32) {
            fail(Outcome::Throws);
            break;
        }
        expected.keys[r.id] = r.key;
    }
    // After the records read: the unread records, the timestamp and the
    // trailing values all count towards the 16 bytes; only a raw value of
    // exactly 16 bytes may stand there.
    const bool unreadRecords = read < records;
    if (unreadRecords || (!timestamp && trailing)) fail(Outcome::Throws);
    return vtkm_fuzz::ContentsOf(*stream);
}

// Loads the store file into the fixture's key manager and checks what the
// load may do. Returns whether it loaded.
bool Load(KeyManager::KeyManagerImpl& km) {
    const KeySet before = KeysOf(km);
    const auto stampBefore = TimestampOf(km);
    HRESULT hr;
    try {
        hr = km.LoadKeyStore();
    } catch (const VSerialization::ReadStreamException&) {
        hr = kThrew;
    }
    FUZZ_CHECK(hr == S_OK || hr == E_FAIL || hr == E_KEYSTORE_DECRYPT || hr == kThrew);
    if (hr == S_OK) return true;
    FUZZ_CHECK(KeysOf(km) == before);
    FUZZ_CHECK(TimestampOf(km) == stampBefore);
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    State& fixture = Fixture();
    KeyManager::KeyManagerImpl& km = *fixture.km;
    Input in(data, size);
    const std::uint8_t mode = in.Byte();
    const bool viaInitialize = mode >> 2 == 0x12;

    Bytes file;
    std::optional<Expected> expected;
    bool olderTag = false;
    switch (mode % 3) {
    case 0:
        file = in.Rest();
        break;
    case 1:
        file = vtkm_fuzz::StoreFile(*km.GetMasterKey(), in.Rest());
        break;
    default: {
        const std::uint8_t tag = in.Byte() % 4;
        expected.emplace();
        file = vtkm_fuzz::StoreFile(*km.GetMasterKey(), BuildPlaintext(in, *expected));
        if (tag == 1) {
            std::memcpy(file.data(), "VLTN_KEY_STORE_VER_1.1", 22);  // an older store: loaded, then upgraded
            olderTag = true;
        } else if (tag == 2) {
            file[5] ^= 0x20;  // a tag of no known version: refused before anything is read
            expected->outcome = Expected::Outcome::Refused;
        }
        break;
    }
    }
    vtkm_fuzz::WriteWholeFile(StorePath(), file);

    const bool loaded = Load(km);
    if (expected) {
        FUZZ_CHECK(loaded == (expected->outcome == Expected::Outcome::Loads));
        if (loaded) FUZZ_CHECK(KeysOf(km) == expected->keys);
    }
    const KeySet keys = loaded ? KeysOf(km) : KeySet();

    if (viaInitialize) {
        KeyManager::KeyManager* made = nullptr;
        FUZZ_CHECK(KeyManager::CreateKeyManager(&made, StorePath().wstring().c_str(),
                                                vtkm_fuzz::ScratchPath("fixed.key").wstring().c_str()) == S_OK);
        KeyManagerPtr fresh(static_cast<KeyManager::KeyManagerImpl*>(made));
        vtkm_fuzz::WriteWholeFile(StorePath(), file);
        HRESULT hr;
        try {
            hr = fresh->Initialize(true);
        } catch (const VSerialization::ReadStreamException&) {
            hr = kThrew;
        }
        FUZZ_CHECK(SUCCEEDED(hr) == loaded);
        if (loaded) {
            // A store under another tag gained the predefined keys it lacked.
            KeySet upgraded = KeysOf(*fresh);
            FUZZ_CHECK(fresh->IsKeyStoreFormatCurrent());
            if (!HasCurrentTag(file)) {
                for (int i = 0; i < 3; ++i) {
                    FUZZ_CHECK(upgraded.count(PredefinedId(i)) == 1);
                    if (keys.count(PredefinedId(i)) == 0) upgraded.erase(PredefinedId(i));
                }
            }
            FUZZ_CHECK(upgraded == keys);
        }
        vtkm_fuzz::WriteWholeFile(StorePath(), file);
    }

    if (loaded) {
        // Whatever loaded saves and loads back the same, under the current
        // tag; an older store is upgraded first, as Initialize would.
        if (olderTag || !km.IsKeyStoreFormatCurrent()) {
            FUZZ_CHECK(km.UpgradeKeyStore() == S_OK);
            FUZZ_CHECK(km.IsKeyStoreFormatCurrent());
            const KeySet upgraded = KeysOf(km);
            for (int i = 0; i < 3; ++i) FUZZ_CHECK(upgraded.count(PredefinedId(i)) == 1);
        } else {
            FUZZ_CHECK(km.SaveKeyStore() == S_OK);
        }
        const KeySet saved = KeysOf(km);
        const Bytes now = vtkm_fuzz::ReadWholeFile(StorePath());
        FUZZ_CHECK(now.size() > vtkm_fuzz::kStoreTagLength && HasCurrentTag(now));
        FUZZ_CHECK(Load(km));
        FUZZ_CHECK(KeysOf(km) == saved);
    }

    // Back to the fixed store for the next input.
    vtkm_fuzz::WriteWholeFile(StorePath(), fixture.fixedStore);
    FUZZ_CHECK(km.LoadKeyStore() == S_OK);
    return 0;
}
