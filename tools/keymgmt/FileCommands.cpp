// encrypt-file, decrypt-file, encrypt-stream and is-encrypted.
//
// Every output is written to a new private file beside OUT and renamed over
// OUT only once it is complete, so a failure (or an interrupt) never leaves a
// partial OUT and never destroys a file that was at OUT before.
//
// encrypt-stream encrypts a file's bytes in the stream form: the plaintext is
// a block stream that the tool lays out as
//
//   string  "KEYMGMT_FILE_V1"
//   u64     the file's size n
//   bytes   ceil(n / 1048576) raw-bytes values: 1048576 bytes each, the last
//           one holding the rest (none for an empty file)
//
// and decrypt-file undoes that layout (or, with --raw, writes the plaintext
// block stream as it is).

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "FileSystem/File.h"
#include "FileSystem/FileSystemUtils.h"
#include "services/VEncryptor.h"
#include "services/VSerialization.h"
#include "tools/keymgmt/Commands.h"
#include "tools/keymgmt/Progress.h"
#include "tools/keymgmt/Text.h"

namespace keymgmt {
namespace {

constexpr char kFileLayoutMarker[] = "KEYMGMT_FILE_V1";
constexpr std::uint32_t kPiece = 1048576;

struct ReadStreamRelease {
    void operator()(VSerialization::ReadBlockStream* stream) const noexcept { stream->Release(); }
};
struct WriteStreamRelease {
    // Only memory streams are held this way; their Release never throws.
    void operator()(VSerialization::WriteBlockStream* stream) const noexcept { stream->Release(); }
};
using ReadStreamPtr = std::unique_ptr<VSerialization::ReadBlockStream, ReadStreamRelease>;
using WriteStreamPtr = std::unique_ptr<VSerialization::WriteBlockStream, WriteStreamRelease>;

// A buffer for plaintext that is wiped when it goes.
class SecretBuffer {
public:
    explicit SecretBuffer(std::size_t size) : bytes_(size) {}
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    unsigned char* Data() { return bytes_.data(); }

private:
    std::vector<unsigned char> bytes_;
};

std::wstring InputPath(const std::string& argument) {
    const std::wstring path = PathArgument(argument, "IN");
    if (VFileSystem::IsDirectory(path.c_str())) {
        throw Failure(Exit::Usage, "the input '" + argument + "' is a directory", E_INVALIDARG);
    }
    if (!VFileSystem::IsFile(path.c_str())) {
        throw Failure(Exit::NotFound, "input file '" + argument + "' not found", HR_FILE_NOT_FOUND);
    }
    return path;
}

// The new file that becomes OUT on Publish; removed otherwise.
class OutputFile {
public:
    OutputFile(const std::wstring& in, const std::string& argument, const Store& store)
        : out_(PathArgument(argument, "OUT")) {
        const std::string out = Narrow(out_);
        if (VFileSystem::IsDirectory(out_.c_str())) {
            throw Failure(Exit::Usage, "the output '" + out + "' is a directory", E_INVALIDARG);
        }
        if (os::SameFile(Narrow(in), out)) {
            throw Failure(Exit::Usage, "the output '" + out + "' is the input file itself", E_INVALIDARG);
        }
        // Replacing either file would lose every key.
        if (os::SameFile(store.StoreName(), out) || os::SameFile(store.KeyFileName(), out)) {
            throw Failure(Exit::Usage, "the output '" + out + "' is the key store or its key file", E_INVALIDARG);
        }
        if (os::IsLockedByAnother(out)) {
            throw Failure(Exit::Busy, "the output '" + out + "' is locked by another process", HR_LOCK_VIOLATION);
        }
        temp_ = os::CreateTemporaryBeside(out);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() {
        if (published_) return;
        VFileSystem::RemoveFile(Wide(temp_).c_str(), nullptr);
        os::ForgetTemporary(temp_);
    }

    std::wstring Temp() const { return Wide(temp_); }
    const std::string& TempName() const { return temp_; }

    void Publish() {
        const std::wstring temp = Wide(temp_);
        // A file replaced at OUT keeps its permissions; a new one is 0600.
        if (VFileSystem::IsFile(out_.c_str())) VFileSystem::CopyAttributes(out_.c_str(), temp.c_str(), nullptr);
        VFileSystem::MoveFileTo(temp.c_str(), out_.c_str());
        os::ForgetTemporary(temp_);
        published_ = true;
    }

private:
    std::wstring out_;
    std::string temp_;
    bool published_ = false;
};

// What a result code of EncryptFile / DecryptFile / EncryptStream means here.
[[noreturn]] void OperationFailed(HRESULT hr, const std::string& in, bool decrypting) {
    if (hr == E_INVALIDARG) throw Failure(Exit::Usage, "invalid input or output path", hr);
    if (hr == E_OUTOFMEMORY) throw Failure(Exit::Failed, "out of memory", hr);
    if (hr == S_FALSE) throw Failure(Exit::NotFound, "the key is no longer in the key store", hr);
    if (os::IsLockedByAnother(in)) {
        throw Failure(Exit::Busy, "the input '" + in + "' is locked by another process", hr);
    }
    if (decrypting) throw Failure(Exit::Corrupt, "'" + in + "' is not a valid encrypted file", hr);
    throw Failure(Exit::Failed, std::string("cannot encrypt '") + in + "'", hr);
}

// Runs `body`, turning the library's exceptions into failures of this
// command.
template <class Body>
Exit Guarded(const std::string& action, const std::string& in, Body body) {
    try {
        return body();
    } catch (const VEncryptor::BadDecryptionException& e) {
        throw Failure(Exit::Corrupt, "cannot decrypt '" + in + "': " + OneLine(e), E_FAIL);
    } catch (const VSerialization::ReadStreamException& e) {
        throw Failure(Exit::Corrupt, "'" + in + "' is damaged: " + OneLine(e), E_FAIL);
    } catch (const VBase::Message& e) {
        throw Failure(Exit::Failed, "cannot " + action + " '" + in + "': " + OneLine(e), E_FAIL);
    }
}

enum class Form { WholeFile, Stream };

// Reads the header of an encrypted file: the whole-file form has chunk size
// and chunk count 0, the stream form anything else.
Form ReadForm(const std::wstring& path) {
    VFileSystem::ReadableFilePtr file = VFileSystem::CreateReadableFile(path.c_str());
    if (!KeyManager::IsAESEncrypted(file.get())) {
        throw Failure(Exit::Corrupt, "'" + Narrow(path) + "' is not an encrypted file", E_FAIL);
    }
    file->SetPosition(0);
    ReadStreamPtr stream(VSerialization::GetReadBlockStreamFromFile(file));
    if (!stream) throw Failure(Exit::Failed, "out of memory", E_OUTOFMEMORY);
    stream->ReadString();
    if (stream->BeginBlock() != 1 || stream->BeginBlock() != 2) {
        throw Failure(Exit::Corrupt, "'" + Narrow(path) + "' is not a valid encrypted file", E_FAIL);
    }
    const std::uint32_t chunkSize = stream->ReadUInt32();
    const std::uint32_t chunkCount = stream->ReadUInt32();
    if (chunkSize == 0 && chunkCount == 0) return Form::WholeFile;

    // The header is not authenticated: a whole-file form whose chunk size was
    // changed reads as a stream form of no chunks with the real ciphertext
    // behind it, which would "decrypt" to nothing. A stream form ends with
    // its payload block.
    stream->EndBlock();
    for (std::uint32_t i = 0; i < chunkCount; ++i) {
        if (stream->BeginBlock() != 3) {
            throw Failure(Exit::Corrupt, "'" + Narrow(path) + "' is not a valid encrypted file", E_FAIL);
        }
        stream->EndBlock();
    }
    stream->EndBlock();
    if (stream->BytesRemaining() != 0) {
        throw Failure(Exit::Corrupt, "'" + Narrow(path) + "' holds data behind its encrypted stream", E_FAIL);
    }
    return Form::Stream;
}

// Writes the file bytes that the plaintext block stream at `plain` lays out
// (see the top of this file) to `out`.
void UnpackFileLayout(const std::wstring& plain, const std::wstring& out, const std::string& in) {
    VFileSystem::ReadableFilePtr file = VFileSystem::CreateReadableFile(plain.c_str());
    ReadStreamPtr stream(VSerialization::GetReadBlockStreamFromFile(file));
    if (!stream) throw Failure(Exit::Failed, "out of memory", E_OUTOFMEMORY);
    const std::string notOurs = "'" + in + "' holds a block stream that encrypt-stream did not write (use --raw)";
    try {
        if (stream->ReadString().str() != kFileLayoutMarker) throw Failure(Exit::Corrupt, notOurs, E_FAIL);
    } catch (const VSerialization::ReadStreamException&) {
        throw Failure(Exit::Corrupt, notOurs, E_FAIL);
    }
    std::uint64_t remaining = stream->ReadUInt64();
    VFileSystem::WriteableFilePtr output = VFileSystem::CreateWriteableFile(out.c_str(), VFileSystem::DeleteOnDestroy);
    output->Truncate();
    SecretBuffer buffer(kPiece);
    while (remaining > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, remaining));
        stream->ReadBytes(buffer.Data(), n);
        output->Write(buffer.Data(), n);
        remaining -= n;
    }
    if (stream->BytesRemaining() != 0) {
        throw Failure(Exit::Corrupt, "'" + in + "' holds more than the file it describes", E_FAIL);
    }
    output->Close();
}

}  // namespace

Exit RunEncryptFile(const Settings& settings, const std::string& key, const std::string& in,
                    const std::string& out) {
    const GUID id = GuidArgument(key);
    const std::wstring input = InputPath(in);
    return Guarded("encrypt", in, [&] {
        const Store store = Store::Open(settings);
        const EncryptorPtr encryptor = store.Encryptor(id, nullptr);
        OutputFile output(input, out, store);
        const std::int64_t size = os::SizeOf(in);
        Progress progress(size);
        progress.Phase("encrypting '" + in + "'", [name = output.TempName()] { return os::SizeOf(name); });
        const HRESULT hr = encryptor->EncryptFile(input.c_str(), output.Temp().c_str());
        if (hr != S_OK) OperationFailed(hr, in, false);
        output.Publish();
        progress.Finish("encrypted '" + in + "' (" + SizeText(size) + ")");
        return Exit::Ok;
    });
}

Exit RunDecryptFile(const Settings& settings, const std::string& key, const std::string& in, const std::string& out,
                    bool raw) {
    const GUID id = GuidArgument(key);
    const std::wstring input = InputPath(in);
    return Guarded("decrypt", in, [&] {
        const Store store = Store::Open(settings);
        const EncryptorPtr encryptor = store.Encryptor(id, nullptr);
        const Form form = ReadForm(input);
        OutputFile output(input, out, store);
        const std::int64_t size = os::SizeOf(in);
        Progress progress(size);
        if (form == Form::WholeFile || raw) {
            progress.Phase("decrypting '" + in + "'", [name = output.TempName()] { return os::SizeOf(name); });
            const HRESULT hr = encryptor->DecryptFile(input.c_str(), output.Temp().c_str(), nullptr);
            if (hr != S_OK) OperationFailed(hr, in, true);
        } else {
            // The plaintext block stream goes to a second private file and is
            // unpacked from there, so no more than a piece is ever in memory.
            OutputFile plain(input, out, store);
            progress.Phase("decrypting '" + in + "'", [name = plain.TempName()] { return os::SizeOf(name); });
            const HRESULT hr = encryptor->DecryptFile(input.c_str(), plain.Temp().c_str(), nullptr);
            if (hr != S_OK) OperationFailed(hr, in, true);
            progress.Phase("unpacking '" + in + "'", [name = output.TempName()] { return os::SizeOf(name); });
            UnpackFileLayout(plain.Temp(), output.Temp(), in);
        }
        output.Publish();
        progress.Finish("decrypted '" + in + "' (" + SizeText(os::SizeOf(out)) + ")");
        return Exit::Ok;
    });
}

Exit RunEncryptStream(const Settings& settings, const std::string& key, const std::string& in,
                      const std::string& out) {
    const GUID id = GuidArgument(key);
    const std::wstring input = InputPath(in);
    return Guarded("encrypt", in, [&] {
        const Store store = Store::Open(settings);
        const EncryptorPtr encryptor = store.Encryptor(id, nullptr);
        OutputFile output(input, out, store);

        VFileSystem::ReadableFilePtr file = VFileSystem::CreateReadableFile(input.c_str());
        VFileSystem::ReadLockGuard lock(file.get(), VFileSystem::LockWait::OneAttempt);
        if (!lock.IsLocked()) {
            throw Failure(Exit::Busy, "the input '" + in + "' is locked by another process", HR_LOCK_VIOLATION);
        }
        const std::int64_t size = file->GetSize();
        std::atomic<std::int64_t> read{0};  // outlives the progress thread that reads it
        Progress progress(size);
        progress.Phase("reading '" + in + "'", [&] { return read.load(); });

        WriteStreamPtr plain(VSerialization::CreateSafeWriteBlockStream(nullptr, VSerialization::BLOCK_STREAM_VERSION));
        if (!plain) throw Failure(Exit::Failed, "out of memory", E_OUTOFMEMORY);
        plain->WriteString(kFileLayoutMarker);
        plain->WriteUInt64(static_cast<std::uint64_t>(size));
        {
            SecretBuffer buffer(kPiece);
            for (std::int64_t done = 0; done < size;) {
                const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(kPiece, size - done));
                file->Read(buffer.Data(), n);
                plain->WriteBytes(buffer.Data(), n);
                done += n;
                read = done;
            }
        }
        lock.Unlock();
        file.reset();

        progress.Phase("encrypting '" + in + "'", {});
        VSerialization::WriteBlockStream* rawEncrypted = nullptr;
        const HRESULT hr = encryptor->EncryptStream(plain.get(), &rawEncrypted, nullptr);
        WriteStreamPtr encrypted(rawEncrypted);
        plain.reset();
        if (hr != S_OK || !encrypted) OperationFailed(FAILED(hr) ? hr : E_FAIL, in, false);

        progress.Phase("writing '" + out + "'", [name = output.TempName()] { return os::SizeOf(name); });
        std::unique_ptr<VDataType::Binary> contents(encrypted->GetContents());
        encrypted.reset();
        if (!contents) throw Failure(Exit::Failed, "out of memory", E_OUTOFMEMORY);
        VFileSystem::WriteableFilePtr target =
            VFileSystem::CreateWriteableFile(output.Temp().c_str(), VFileSystem::DeleteOnDestroy);
        target->Truncate();
        target->Write(contents->GetData(), contents->GetSize());
        target->Close();
        const auto written = static_cast<std::int64_t>(contents->GetSize());
        contents.reset();
        output.Publish();
        progress.Finish("encrypted '" + in + "' in the stream form (" + SizeText(size) + " to " +
                        SizeText(written) + ")");
        return Exit::Ok;
    });
}

Exit RunIsEncrypted(const std::string& argument) {
    const std::wstring path = InputPath(argument);
    try {
        VFileSystem::ReadableFilePtr file = VFileSystem::CreateReadableFile(path.c_str());
        return KeyManager::IsAESEncrypted(file.get()) ? Exit::Ok : Exit::No;
    } catch (const VBase::Message& e) {
        throw Failure(Exit::Failed, "cannot read '" + argument + "': " + OneLine(e), E_FAIL);
    }
}

}  // namespace keymgmt
