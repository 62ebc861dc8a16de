// A host of libVTKeyMgmt that calls every exported free function and
// operator of the installed public headers, and the exported members that
// only the library defines. It links the shared library and nothing of its
// internals, so a declaration that a public header makes but the library
// does not export fails the link of this program. It is built in the normal
// build and, by tests/install/run.sh, against the installed package.
//
//   vtkm_public_api_test [DIRECTORY]   (scratch files go into a new folder inside it;
//                                       default: the temporary directory)
//
// Prints one line per failed check and exits non-zero when any failed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "FileSystem/File.h"
#include "FileSystem/FileSystemUtils.h"
#include "FileSystem/LowLevelFile.h"
#include "FileSystem/Path.h"
#include "KeyManagement/EncryptorWrapper.h"
#include "KeyManagement/KeyManager.h"
#include "services/VBase.h"
#include "services/VDataType.h"
#include "services/VEncryptor.h"
#include "services/VRegistry.h"
#include "services/VSerialization.h"
#include "services/VSynch.h"

namespace {

// Count of failed checks, which main reads to choose the exit code. CHECK adds to it instead of
// stopping, so one run reports every failure.
int failures = 0;

// Prints the file, the line and the condition's text to stderr. The do/while(0) wrapper lets the
// macro act as one statement after an if without braces.
#define CHECK(condition)                                                              \
    do {                                                                              \
        if (!(condition)) {                                                           \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                               \
        }                                                                             \
    } while (0)

// Runs `body` and tells whether it threw a VBase::Message with id `id`.
template <class Body>
bool ThrowsMessageWithId(Body body, std::int32_t id) {
    // Exceptions of any other type pass through to the caller. A body that returns normally yields
    // false.
    try {
        body();
    } catch (const VBase::Message& e) {
        return e.GetID() == id;
    }
    return false;
}

// Deleter that makes StreamPtr close its FILE with fclose when the pointer goes out of scope.
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using StreamPtr = std::unique_ptr<std::FILE, FileCloser>;
using BinaryPtr = std::unique_ptr<VDataType::Binary>;

// Joins the directory and the name with a forward slash.
std::wstring Join(const std::wstring& dir, const wchar_t* name) { return dir + L"/" + name; }

// Memory contract whose Request answers 0 to every call and whose Commit adds up the bytes
// reported. This lets the test see that a write stream committed memory.
class CountingContract : public VBase::MemoryContract {
public:
    int Request(std::uint32_t) override { return 0; }
    void Commit(std::uint32_t bytes) override { committed += bytes; }
    std::uint64_t committed = 0;
};

void BaseServices() {
    GUID a{};
    VBase::CreateGUID(a);
    GUID b{};
    // Round trip from GUID to text and back. The two GUIDs must agree under both == and !=.
    CHECK(VBase::String2Guid(b, VBase::Guid2String(a).c_str()));
    CHECK(a == b);
    CHECK(!(a != b));
    // Malformed text must be rejected.
    CHECK(!VBase::String2Guid(b, L"not a guid"));
    // The text from the VBase::GUID wrapper must match Guid2String.
    CHECK(VBase::GUID(a).ToWString().str() == VBase::Guid2String(a).str());

    VBase::SetLastError(5);
    CHECK(VBase::GetLastError() == 5);
    CHECK(!VBase::GetSystemErrorDescription(2).empty());
    // The bytes are UTF-8 holding two two-byte characters. Converting them to wide and back must
    // give the same bytes.
    CHECK(VBase::WideCharToUTF8(VBase::UTF8ToWideChar("gr\xC3\xBC\xC3\x9F").c_str()).str() == "gr\xC3\xBC\xC3\x9F");
    // The second text ends in a lead byte whose continuation byte is missing, so it is invalid.
    CHECK(VBase::IsValidUTF8("gr\xC3\xBC", 4) && !VBase::IsValidUTF8("gr\xC3", 3));
    VBase::Sleep(0);

    VBase::Message inner(VBase::MESSAGE_DOMAIN_WIN32_API, 2, nullptr);
    // The two inserted strings fill %1 and %2 in order, giving "outer a b". The original message
    // is then reachable through GetInner.
    inner.WrapBy(VBase::MESSAGE_DOMAIN_SERVER, 7, "outer %1 %2") << L"a" << std::wstring(L"b");
    inner << std::uint32_t{3};
    VBase::Message front(VBase::MESSAGE_DOMAIN_UNKNOWN, 1, "front");
    // PrependBy places front ahead of the message. It counts once and its text shows in ToString.
    inner.PrependBy(front);
    CHECK(inner.GetText() == L"outer a b");
    CHECK(inner.GetInner() != nullptr && inner.GetPrependedCount() == 1);
    CHECK(inner.ToString().find(L"front") != std::wstring::npos);
    // The copy is independent: changing its ID to 9 leaves inner at 7.
    VBase::Message copy = inner;
    copy.SetMessage(L"other");
    copy.SetDomainAndID(VBase::MESSAGE_DOMAIN_UNKNOWN, 9);
    CHECK(copy.GetID() == 9 && inner.GetID() == 7);

    VBase::TotalTimer total;
    // The timer adds one count to total when it is stopped.
    VBase::TotalTimer::Timer timer(total);
    timer.Stop();
    CHECK(total.GetCount() == 1);

    VSynch::AtomicLong counter(1);
    // The prefix operators return the new value: 1 goes to 2 and back to 1.
    CHECK(++counter == 2 && --counter == 1);
}

void DataTypes() {
    // A 4-byte buffer with no source data. Shorten(1) returns the new size 3, and RestoreFullSize
    // brings back the full 4.
    BinaryPtr empty(VDataType::CreateBinary(4, nullptr));
    CHECK(empty->GetSize() == 4 && empty->Shorten(1) == 3);
    empty->RestoreFullSize();
    CHECK(empty->GetFullSize() == 4);
    BinaryPtr copy(VDataType::CreateBinary("abc", 3, nullptr));
    CHECK(std::memcmp(copy->GetData(), "abc", 3) == 0);

    VDataType::BinaryCollection* binaries = VDataType::CreateBinaryCollection();
    binaries->Append(VDataType::CreateBinary("x", 1, nullptr));
    CHECK(binaries->GetCount() == 1 && binaries->GetAt(0)->GetSize() == 1);
    // Detach hands the element back to the caller, who deletes it before the collection is
    // released.
    delete binaries->Detach(0);
    binaries->Release();
    VDataType::StringCollection* strings = VDataType::CreateStringCollection();
    strings->Append(L"one");
    CHECK(strings->GetCount() == 1 && std::wcscmp(strings->GetAt(0), L"one") == 0);
    strings->Release();

    // A default-built DateTime equals the one made from OLE date 0.0.
    const VDataType::DateTime epoch;
    const VDataType::DateTime ole(0.0);
    const VDataType::DateTime fields(2024, 2, 29, 23, 59, 58, 999, 0, 0);
    CHECK(epoch == ole);
    CHECK(fields != ole);
    // ToWString prints the date down to the milliseconds.
    CHECK(fields.ToWString() == L"2024-02-29 23:59:58.999");
    // Converting to an OLE date and back keeps at least the year.
    CHECK(VDataType::DateTime(fields.ToOleDate()).GetYear() == 2024);
    CHECK(VDataType::DateTime::NowUtc().GetYear() >= 2024);
    unsigned char saved[16];
    // SaveObj into 16 bytes returns 0. LoadObj of the same buffer must then give an equal value.
    CHECK(fields.SaveObj(sizeof saved, saved, 0) == 0);
    VDataType::DateTime loaded;
    CHECK(loaded.LoadObj(sizeof saved, saved, 0) == 0 && loaded == fields);
}

// Writes a .reg text file, sets it as the machine hive, and reads a value back through the
// library's registry.
void Registry(const std::wstring& dir) {
    const std::wstring hive = Join(dir, L"machine.reg");
    {
        VFileSystem::WriteableFilePtr file = VFileSystem::CreateWriteableFile(hive.c_str(), VFileSystem::KeepOnDestroy);
        file->Write("Windows Registry Editor Version 5.00\n\n[SOFTWARE\\Test]\n\"Name\"=\"value\"\n", 0);
        file->Close();
    }
    // keepAlive lives for the whole function, around every registry call below.
    VRegistry::Initializer keepAlive;
    VRegistry::SetHiveFile(VRegistry::HIVE_LOCAL_MACHINE, hive.c_str());
    CHECK(VRegistry::GetHiveFile(VRegistry::HIVE_LOCAL_MACHINE).str() == hive);
    // The key path and value names differ in case from the file, so the lookup must ignore case.
    VRegistry::Key* key = VRegistry::OpenKeyFromRoot(VRegistry::HIVE_LOCAL_MACHINE, L"software\\test", false);
    CHECK(key->ValueExists(L"NAME") && key->ReadStringValue(L"name").str() == L"value");
    key->CloseAndRelease();
    try {
        // A missing key throws KeyException with ID 2. Reaching the next line means the key was
        // opened.
        VRegistry::OpenKeyFromRoot(VRegistry::HIVE_LOCAL_MACHINE, L"SOFTWARE\\Missing", false)->CloseAndRelease();
        CHECK(!"a missing key opened");
    } catch (const VRegistry::KeyException& e) {
        CHECK(e.GetID() == 2);
    }
    // The hive setting is cleared so that later code does not read this scratch file.
    VRegistry::SetHiveFile(VRegistry::HIVE_LOCAL_MACHINE, L"");
}

void Paths() {
    using VFileSystem::PathStyle;
    CHECK(VFileSystem::IsAbsolutePath(L"C:\\a"));
    CHECK(VFileSystem::IsAbsolutePath(L"/a", PathStyle::Posix));
    // An absolute path in the platform's native style is shown as it is.
    const wchar_t* absolute = VFileSystem::kNativePathStyle == PathStyle::Windows ? L"C:\\a\\b" : L"/a/b";
    CHECK(VFileSystem::AbsolutePathForMessages(absolute).str() == absolute);
    // Combine resolves the .. against the base, giving C:\b.
    CHECK(VFileSystem::Combine(L"C:\\a", L"..\\b").str() == L"C:\\b");
    CHECK(VFileSystem::Combine(L"/a", L"b", PathStyle::Posix).str() == L"/a/b");
    CHECK(VFileSystem::GetRoot(L"C:\\a\\b").str() == L"C:\\");
    CHECK(VFileSystem::GetDirectory(L"/a/b", PathStyle::Posix).str() == L"/a");
    CHECK(VFileSystem::GetFileName(L"a\\b.txt").str() == L"b.txt");
    CHECK(VFileSystem::GetFileName("a/b.txt").str() == "b.txt");
    CHECK(VFileSystem::GetBaseName(L"a\\b.txt").str() == L"b");
    CHECK(VFileSystem::GetExtension(L"a\\b.txt").str() == L"txt");
    // The parent directory keeps its trailing separator.
    CHECK(VFileSystem::GetParentDirectory(L"C:\\a\\b").str() == L"C:\\a\\");
    // A leading single slash becomes the double backslash of a UNC-style path.
    CHECK(VFileSystem::ToWindowsPath(L"/srv/share").str() == L"\\\\srv\\share");
    CHECK(VFileSystem::MakeAbsolute(L"/x", PathStyle::Posix).str() == L"/x");
}

void FileUtilities(const std::wstring& dir) {
    const std::wstring a = Join(dir, L"a.txt");
    const std::wstring b = Join(dir, L"b.txt");
    {
        VFileSystem::WriteableFilePtr file = VFileSystem::CreateWriteableFile(a.c_str(), VFileSystem::KeepOnDestroy);
        // The lock gets a single attempt. Nothing else holds the file, so it must succeed.
        VFileSystem::WriteLockGuard lock(file.get(), VFileSystem::LockWait::OneAttempt);
        CHECK(lock.IsLocked());
        // The 5 text bytes plus the 4-byte uint32 make the 9 bytes checked below.
        file->Write("12345", 5);
        file->Write(std::uint32_t{7});
        file->Flush();
        file->Close();
    }
    CHECK(VFileSystem::Exists(a.c_str()) && VFileSystem::IsFile(a.c_str()) && VFileSystem::IsWriteable(a.c_str()));
    CHECK(VFileSystem::IsDirectory(dir.c_str()));
    CHECK(VFileSystem::GetSizeOfFile(a.c_str()) == 9 && VFileSystem::GetSizeOfFile64(a.c_str()) == 9);
    VDataType::DateTime modified;
    VFileSystem::GetLastModifiedTime(a.c_str(), modified);
    CHECK(modified.GetYear() >= 2024);
    {
        VFileSystem::ReadableFilePtr file = VFileSystem::CreateReadableFile(a.c_str());
        // A time limit of 0 still gets the lock because no writer holds it.
        VFileSystem::ReadLockGuard lock(file.get(), VFileSystem::LockTimeLimit{0});
        CHECK(lock.IsLocked());
        char text[5];
        // The reads come back in the order written: the 5 text bytes, then the integer.
        file->Read(text, sizeof text);
        std::uint32_t value = 0;
        file->Read(value);
        CHECK(std::memcmp(text, "12345", 5) == 0 && value == 7);
    }
    VFileSystem::File::Copy(a.c_str(), b.c_str());
    CHECK(VFileSystem::CopyAttributes(a.c_str(), b.c_str(), nullptr));
    // After the copy is moved to c.txt, ?.txt matches only a.txt and c.txt, so the count is 2.
    VFileSystem::MoveFileTo(b.c_str(), Join(dir, L"c.txt").c_str());
    CHECK(VFileSystem::FindFiles(Join(dir, L"?.txt").c_str())->GetCount() == 2);
    CHECK(VFileSystem::RemoveFile(Join(dir, L"c.txt").c_str(), nullptr));
    CHECK(!VFileSystem::GetTemporaryDirectory().empty());
    // The temporary file is removed straight after it is made.
    const std::wstring temporary = VFileSystem::CreateTemporaryFile(L"vtk").str();
    CHECK(VFileSystem::RemoveFile(temporary.c_str(), nullptr));
    const std::wstring cwd = VFileSystem::GetCurrentWorkingDirectory().str();
    // The working directory is changed and restored at once.
    VFileSystem::SetCurrentWorkingDirectory(dir.c_str());
    VFileSystem::SetCurrentWorkingDirectory(cwd.c_str());
    std::uint64_t freeBytes = 0;
    std::uint64_t totalBytes = 0;
    // The return value of GetDiskSpace must equal the total it writes out, and that total must be
    // positive.
    CHECK(VFileSystem::GetDiskSpace(dir.c_str(), &freeBytes, &totalBytes) == totalBytes && totalBytes > 0);
}

void LowLevelFiles(const std::wstring& dir) {
    namespace F = VFileSystem::File;
    const std::wstring a = Join(dir, L"low-a.txt");
    const std::wstring b = Join(dir, L"low-b.txt");
    // Opening a missing file throws a Message with ID 2.
    CHECK(ThrowsMessageWithId([&] { F::OpenDescriptor(Join(dir, L"missing").c_str(), F::OpenRead); }, 2));

    StreamPtr out(F::OpenStream(a.c_str(), F::OpenWriteUpdate));
    // The two lines take 18 bytes, and xy adds 2, giving the size 20.
    F::Write(out.get(), "line one\nline two\n");
    F::Write(out.get(), "xy", std::size_t{2});
    F::Flush(out.get());
    CHECK(F::GetSize(out.get()) == 20);
    F::SetPosition(out.get(), 0);
    // MovePosition is relative, so 0 + 5 gives 5.
    F::MovePosition(out.get(), 5);
    CHECK(F::GetPosition(out.get()) == 5);
    BinaryPtr buffer(VDataType::CreateBinary(64, nullptr));
    F::SetPosition(out.get(), 0);
    // ReadLine returns 9, the length of "line one" with its newline.
    CHECK(F::ReadLine(out.get(), buffer.get()) == 9);
    CHECK(F::Read(out.get(), buffer.get(), 4) == 4);
    F::SetPosition(out.get(), 0);
    F::MoveBlock(out.get(), buffer.get(), 20, 2);
    // The stream is cut to 22 bytes, which the descriptor under the lock reports next.
    F::Truncate(out.get(), 22);
    {
        // The write lock exposes the stream's descriptor. Calls on it act on the same file as the
        // stream.
        F::DescriptorWriteLock lock(out.get());
        const int descriptor = lock.GetDescriptor();
        CHECK(F::GetSize(descriptor) == 22);
        // SetPosition returns the new position 2, and moving by 1 gives 3.
        CHECK(F::SetPosition(descriptor, 2) == 2 && F::MovePosition(descriptor, 1) == 3);
        CHECK(F::GetPosition(descriptor) == 3);
        F::Truncate(descriptor, 21);
        F::Flush(descriptor);
        // Unlock and Relock bracket the plain descriptor lock calls, so those calls run while the
        // guard is not holding its lock.
        lock.Unlock();
        F::WriteLock(descriptor, false);
        F::ReadLock(descriptor, false);
        F::Unlock(descriptor);
        lock.Relock();
    }
    {
        F::DescriptorReadLock lock(out.get());
        CHECK(lock.IsLocked());
    }
    StreamPtr copy(F::OpenStream(b.c_str(), F::OpenWriteUpdate));
    F::SetPosition(out.get(), 0);
    F::Copy(out.get(), copy.get(), buffer.get());
    // After the cut to 21 bytes, a full copy from position 0 is 21 bytes long.
    CHECK(F::GetSize(copy.get()) == 21);
    F::SetPosition(out.get(), 0);
    F::Copy(out.get(), Join(dir, L"low-c.txt").c_str());
    {
        // Both descriptors are locked for the descriptor-level copies: the source for reading and
        // the target for writing.
        F::DescriptorReadLock from(out.get());
        F::DescriptorWriteLock to(copy.get());
        F::SetPosition(from.GetDescriptor(), 0);
        F::SetPosition(to.GetDescriptor(), 0);
        F::Copy(from.GetDescriptor(), to.GetDescriptor(), buffer.get());
        F::SetPosition(from.GetDescriptor(), 0);
        F::Copy(from.GetDescriptor(), Join(dir, L"low-d.txt").c_str());
    }
    F::Copy(a.c_str(), b.c_str(), buffer.get());
    // low-d.txt received the whole 21-byte file through the descriptor copy to a path.
    CHECK(VFileSystem::GetSizeOfFile(Join(dir, L"low-d.txt").c_str()) == 21);
}

void Serialization(const std::wstring& dir) {
    CountingContract contract;
    // The contract is passed in so that the Commit calls can be observed. It is checked right
    // after EndBlock.
    VSerialization::WriteBlockStream* writer = VSerialization::CreateSafeWriteBlockStream(&contract, 1);
    GUID id{};
    VBase::CreateGUID(id);
    writer->BeginBlock(4);
    writer->WriteGUID(id);
    writer->WriteUInt64(1);
    writer->WriteUInt32(2);
    writer->WriteInt32(-3);
    writer->WriteString("four");
    writer->WriteBytes("5", 1);
    writer->EndBlock();
    CHECK(contract.committed > 0);
    // The contents are taken before the writer is released.
    VDataType::Binary* contents = writer->GetContents();
    writer->Release();

    VSerialization::ReadBlockStream* reader = VSerialization::ConvertBinary2ReadBlockStream(contents, nullptr);
    // Values are read in the order they were written: block ID 4, the GUID, then the numbers, the
    // string and the byte.
    CHECK(reader->BeginBlock() == 4 && reader->ReadGUID() == id && reader->ReadUInt64() == 1);
    CHECK(reader->ReadUInt32() == 2 && reader->ReadInt32() == -3 && reader->ReadString().str() == "four");
    char five = 0;
    reader->ReadBytes(&five, 1);
    reader->EndBlock();
    CHECK(five == '5' && reader->BytesRemaining() == 0);
    try {
        // With every byte already read, one more read must throw ReadStreamException, naming what
        // was expected and what was found.
        reader->ReadUInt32();
        CHECK(!"a read past the end succeeded");
    } catch (const VSerialization::ReadStreamException& e) {
        CHECK(!e.GetExpected().empty() && !e.GetFound().empty());
    }
    reader->Fail();
    reader->Release();
    // A ReadStreamException built directly keeps its offset argument.
    const VSerialization::ReadStreamException made("a", "b", 3);
    CHECK(made.GetOffset() == 3);

    // A collection of separate pieces is read back as one stream.
    VDataType::BinaryCollection* pieces = VDataType::CreateBinaryCollection();
    VSerialization::WriteBlockStream* small = VSerialization::CreateSafeWriteBlockStream(nullptr, 1);
    small->WriteUInt32(9);
    pieces->Append(small->GetContents());
    small->Release();
    reader = VSerialization::ConvertBinaryCollection2ReadBlockStream(pieces, nullptr);
    CHECK(reader->ReadUInt32() == 9);
    reader->Release();

    const std::wstring path = Join(dir, L"stream.bin");
    VFileSystem::WriteableFilePtr file = VFileSystem::CreateWriteableFile(path.c_str(), VFileSystem::KeepOnDestroy);
    // A file-backed writer. It is released before the file is opened for reading.
    writer = VSerialization::CreateSafeWriteBlockStream(file, 1, true);
    writer->WriteString("on disk");
    writer->Release();
    VFileSystem::ReadableFilePtr input = VFileSystem::CreateReadableFile(path.c_str());
    reader = VSerialization::GetReadBlockStreamFromFile(input);
    CHECK(reader->ReadString().str() == "on disk");
    reader->Release();
}

void Encryption(const std::wstring& dir) {
    // A 32-byte key, used with the version 3 AES encryptor.
    unsigned char key[32] = {1, 2, 3};
    std::unique_ptr<VEncryptor::AESEncryptorDecryptor> aes(
        VEncryptor::CreateAESEncryptorDecryptor(key, sizeof key, VEncryptor::AES_ENCRYPTION_VERSION_3));
    CHECK(aes != nullptr);
    // Without an encryptor the rest of the function cannot run, so it stops after the failed
    // check.
    if (!aes) return;
    std::size_t sealedLength = 0;
    // Both buffers returned here are released with std::free.
    unsigned char* sealed = aes->EncryptBuffer("plain", 5, &sealedLength);
    std::size_t openedLength = 0;
    unsigned char* opened = aes->DecryptBuffer(sealed, sealedLength, &openedLength);
    CHECK(opened && openedLength == 5 && std::memcmp(opened, "plain", 5) == 0);
    std::free(opened);

    BinaryPtr data(VDataType::CreateBinary(sealed, sealedLength, nullptr));
    std::free(sealed);
    const VBase::ReturnWString hex = VEncryptor::HexEncodeWithSignature(*data, 0x12, true, false);
    // Only the first 16 characters of the encoded text are compared.
    CHECK(hex.str().compare(0, 16, L"0000000200000012") == 0);
    // Decoding the text gives back as many bytes as the sealed buffer holds.
    BinaryPtr back(VEncryptor::HexDecodeWithSignature(hex.c_str(), true));
    CHECK(back->GetSize() == sealedLength);
    try {
        // Text that is not valid hex throws BadDecryptionException with the text "Corrupted
        // data.".
        VEncryptor::HexDecodeWithSignature(L"xyz", true);
        CHECK(!"a bad hex text decoded");
    } catch (const VEncryptor::BadDecryptionException& e) {
        CHECK(e.GetText() == L"Corrupted data.");
    }
    const VEncryptor::BadEncryptionException encryptionFailure(VBase::Message(VBase::MESSAGE_DOMAIN_UNKNOWN, -1, "x"));
    CHECK(encryptionFailure.GetID() == -1);

    const std::wstring plainPath = Join(dir, L"enc-plain.txt");
    const std::wstring sealedPath = Join(dir, L"enc-sealed.bin");
    {
        VFileSystem::WriteableFilePtr plain =
            VFileSystem::CreateWriteableFile(plainPath.c_str(), VFileSystem::KeepOnDestroy);
        plain->Write("file contents", 0);
        plain->Close();
        VFileSystem::ReadableFilePtr in = VFileSystem::CreateReadableFile(plainPath.c_str());
        VFileSystem::WriteableFilePtr out = VFileSystem::CreateWriteableFile(sealedPath.c_str(), VFileSystem::KeepOnDestroy);
        // EncryptFile and DecryptFile work on already opened file objects. The 13 bytes of "file
        // contents" come back on decryption.
        aes->EncryptFile(*in, *out);
        out->Close();
    }
    {
        VFileSystem::ReadableFilePtr in = VFileSystem::CreateReadableFile(sealedPath.c_str());
        VFileSystem::WriteableFilePtr out =
            VFileSystem::CreateWriteableFile(Join(dir, L"enc-back.txt").c_str(), VFileSystem::KeepOnDestroy);
        aes->DecryptFile(*in, *out);
        CHECK(out->GetSize() == 13);
        out->Close();
    }
    // 1048576 is 1024 × 1024 bytes.
    CHECK(aes->GetMaxChunkSize() == 1048576);

    CHECK(VEncryptor::GetHighestVersionRIPEMD160() == VEncryptor::ENCRYPTION_VERSION_RIPEMD160_1);
    std::unique_ptr<VEncryptor::EncryptorDecryptor> legacy(VEncryptor::CreateRIPEMD160EncryptorDecryptor(L"pw"));
    // legacy may be null, so the text round trip runs only when it exists.
    if (legacy) {
        const VBase::ReturnWString text = legacy->EncryptText(L"old", VEncryptor::ENCRYPTION_VERSION_RIPEMD160_0);
        CHECK(legacy->DecryptText(text.c_str()).str() == L"old");
    }
}

void KeyManagement(const std::wstring& dir) {
    const std::wstring store = Join(dir, L"keys.store");
    const std::wstring keyFile = Join(dir, L"master.key");
    {
        VFileSystem::WriteableFilePtr file = VFileSystem::CreateWriteableFile(keyFile.c_str(), VFileSystem::KeepOnDestroy);
        file->Write("a master key file of the public-interface test", 0);
        file->Close();
    }
    CHECK(KeyManager::GetHighestVersionRIPEMD160() == VEncryptor::ENCRYPTION_VERSION_RIPEMD160_1);
    KeyManager::KeyManager* km = nullptr;
    // CreateKeyManager fills km. From then on, owner calls Release on every return path.
    CHECK(KeyManager::CreateKeyManager(&km, store.c_str(), keyFile.c_str()) == S_OK);
    std::unique_ptr<KeyManager::KeyManager, void (*)(KeyManager::KeyManager*)> owner(
        km, [](KeyManager::KeyManager* k) { k->Release(); });
    CHECK(km->Initialize(false) == S_OK);
    // A new store is saved only with a timestamp.
    CHECK(km->SetKeyStoreTimestamp(VDataType::DateTime::NowUtc()) == S_OK);
    VDataType::DateTime stamp;
    CHECK(km->GetKeyStoreTimestamp(&stamp) == S_OK && stamp.GetYear() >= 2024);

    GUID id{};
    VBase::CreateGUID(id);
    // The key is named by the GUID's text form. CreateEncryptorDecryptorW below takes the GUID
    // itself.
    const KeyManager::KeyIdentifier identifier{VBase::Guid2String(id).str(), KeyManager::KEY_ID_KIND_GUID_TEXT};
    std::uint32_t status = 0;
    std::wstring created;
    CHECK(km->CreateKey(KeyManager::KEY_TYPE_AES_256, &identifier, &status, &created) == S_OK);
    CHECK(status == KeyManager::KEY_STATUS_PRESENT);
    KeyManager::KeyMaterial material{};
    std::wstring got;
    CHECK(km->GetKey(&identifier.idText, &status, &got, &material) == S_OK);
    CHECK(material.recordKind == KeyManager::KEY_RECORD_KIND_KEY && material.keyKind == KeyManager::KEY_KIND_AES_256 &&
          material.keyLength == KeyManager::KEY_LENGTH_AES_256);
    // The caller frees keyBytes with std::free.
    std::free(material.keyBytes);

    std::unique_ptr<KeyManager::EncryptorWrapper> encryptor(KeyManager::CreateEncryptorDecryptorW(id, km, nullptr));
    CHECK(encryptor != nullptr);
    if (!encryptor) return;
    const VBase::ReturnWString text = encryptor->EncryptString(L"secret", 0);
    CHECK(encryptor->DecryptString(text.c_str()).str() == L"secret");

    VSerialization::WriteBlockStream* plain = VSerialization::CreateSafeWriteBlockStream(nullptr, 1);
    plain->WriteString("in a stream");
    VSerialization::WriteBlockStream* sealed = nullptr;
    // EncryptStream puts its output in a new stream in sealed. The plain stream stays with the
    // caller, which releases it next.
    CHECK(encryptor->EncryptStream(plain, &sealed, nullptr) == S_OK);
    plain->Release();
    // sealed stays null if the call failed, so its contents are taken only when it exists.
    BinaryPtr sealedBytes(sealed ? sealed->GetContents() : nullptr);
    if (sealed) sealed->Release();
    CHECK(sealedBytes && KeyManager::IsAESEncrypted(sealedBytes.get()));
    if (sealedBytes) {
        // The caller keeps the input stream; DecryptStream makes a new one.
        VSerialization::ReadBlockStream* input =
            VSerialization::ConvertBinary2ReadBlockStream(sealedBytes.release(), nullptr);
        VSerialization::ReadBlockStream* opened = nullptr;
        // The decrypted data arrives in a new stream in opened. The input is released separately.
        CHECK(encryptor->DecryptStream(input, &opened, nullptr) == S_OK);
        input->Release();
        if (opened) {
            CHECK(opened->ReadString().str() == "in a stream");
            opened->Release();
        }
    }

    const std::wstring input = Join(dir, L"km-plain.txt");
    {
        VFileSystem::WriteableFilePtr file = VFileSystem::CreateWriteableFile(input.c_str(), VFileSystem::KeepOnDestroy);
        file->Write("contents", 0);
        file->Close();
    }
    CHECK(encryptor->EncryptFile(input.c_str(), (input + L".enc").c_str()) == S_OK);
    CHECK(KeyManager::IsAESEncrypted(VFileSystem::CreateReadableFile((input + L".enc").c_str()).get()));
    CHECK(encryptor->DecryptFile((input + L".enc").c_str(), (input + L".out").c_str(), nullptr) == S_OK);
    // 8 bytes, the length of "contents".
    CHECK(VFileSystem::GetSizeOfFile((input + L".out").c_str()) == 8);
}

}  // namespace

int main(int argc, char** argv) {
    // A directory of its own, so that the checks that count files see only
    // theirs; removed at the end.
    GUID unique{};
    // The GUID gives the scratch folder a unique name, so separate runs never share a folder.
    VBase::CreateGUID(unique);
    const std::filesystem::path scratch =
        (argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path()) /
        ("vtkm-public-api-" + VBase::WideCharToUTF8(VBase::Guid2String(unique).c_str()).str());
    std::filesystem::create_directories(scratch);
    // u8string gives UTF-8 bytes whatever the narrow code page is, and UTF8ToWideChar expects
    // UTF-8.
    const std::u8string scratchText = scratch.u8string();
    const std::wstring dir = VBase::UTF8ToWideChar(reinterpret_cast<const char*>(scratchText.c_str())).str();
    // An exception that escapes one section skips the remaining sections and counts as one
    // failure.
    try {
        BaseServices();
        DataTypes();
        Registry(dir);
        Paths();
        FileUtilities(dir);
        LowLevelFiles(dir);
        Serialization(dir);
        Encryption(dir);
        KeyManagement(dir);
    } catch (const VBase::Message& e) {
        std::fprintf(stderr, "uncaught: %s\n", VBase::WideCharToUTF8(e.ToString().c_str()).c_str());
        ++failures;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "uncaught: %s\n", e.what());
        ++failures;
    }
    // The scratch folder is removed on every path, including runs with failures.
    std::filesystem::remove_all(scratch);
    if (failures != 0) {
        std::fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    std::printf("public interface: every exported function links and answers\n");
    return 0;
}
