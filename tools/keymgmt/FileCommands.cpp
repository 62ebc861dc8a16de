// encrypt-file, decrypt-file, encrypt-stream, verify, rewrap and
// is-encrypted.
//
// Files reach the library as descriptors that the tool opened itself (see
// os::Output and os::Input): a replaced OUT is written into a private
// temporary that is renamed over it only once it is complete, so a failure
// (or an interrupt) never leaves a partial OUT and never destroys a file that
// was at OUT before; a FIFO, a character device or standard output is
// written in place. Inputs that cannot seek (standard input, a pipe) are
// read once, in pieces.
//
// encrypt-stream encrypts a file's bytes in the stream form: the plaintext is
// a block stream that the tool lays out as
//
//   string  "KEYMGMT_FILE_V1"
//   u64     the file's size n
//   bytes   ceil(n / 1048576) raw-bytes values: 1048576 bytes each, the last
//           one holding the rest (none for an empty file)
//
// when the size is known before the bytes are read (a file), and otherwise
// (standard input or a pipe, encrypted to an OUT that can seek) as
//
//   string  "KEYMGMT_FILE_V2"
//   bytes   raw-bytes values of 1048576 bytes each but the last, which holds
//           1 to 1048576 bytes (none for an empty file)
//   u64     the file's size n
//
// so that either is encrypted in constant memory; the library writes the
// stream form's chunk count last, seeking back on OUT. A stream OUT
// (standard output, a FIFO) cannot be sought back in, so standard input or a
// pipe encrypted into one goes there only once it is wholly encrypted: when
// it ends within 2 MiB it is held in memory and given the first layout;
// otherwise it is encrypted in the second layout into a spool, an anonymous
// file in the temporary directory that holds only ciphertext and that no
// other process can open, which is then copied to OUT and dropped. Memory
// stays bounded at any size either way. decrypt-file undoes either layout
// as the plaintext comes (or, with --raw, writes the plaintext block stream
// as it is); FileAdapters.h has the pieces.
// Plaintext that passes from the decryption of rewrap to its encryption goes
// through an anonymous pipe, never a file. Outputs are written by a second
// thread (QueuedOutput), so that the encryption of one unit and the kernel's
// copy of the previous one overlap.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "FileSystem/File.h"
#include "FileSystem/FileSystemUtils.h"
#include "services/VEncryptor.h"
#include "services/VSerialization.h"
#include "tools/keymgmt/Commands.h"
#include "tools/keymgmt/FileAdapters.h"
#include "tools/keymgmt/Progress.h"
#include "tools/keymgmt/Text.h"

namespace keymgmt {
namespace {

constexpr char kEncryptedTag[] = "VLTN_ENCRYPT_VER_10";

struct ReadStreamRelease {
    void operator()(VSerialization::ReadBlockStream* stream) const noexcept { stream->Release(); }
};
using ReadStreamPtr = std::unique_ptr<VSerialization::ReadBlockStream, ReadStreamRelease>;

// A buffer for plaintext that is wiped when it goes.
class SecretBuffer {
public:
    explicit SecretBuffer(std::size_t size) : bytes_(size) {}
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { os::Wipe(bytes_.data(), bytes_.size()); }
    unsigned char* Data() { return bytes_.data(); }

private:
    std::vector<unsigned char> bytes_;
};

// Closes a descriptor when it goes.
struct DescriptorCloser {
    std::intptr_t fd;
    ~DescriptorCloser() { os::CloseDescriptor(fd); }
};

// Runs a body on a second thread; Join rethrows what it threw.
class Worker {
public:
    template <class Body>
    explicit Worker(Body body)
        : thread_([this, body = std::move(body)]() mutable {
              try {
                  body();
              } catch (...) {
                  error_ = std::current_exception();
              }
          }) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        if (thread_.joinable()) thread_.join();
    }
    std::exception_ptr Join() {
        if (thread_.joinable()) thread_.join();
        return error_;
    }

private:
    std::exception_ptr error_;
    std::thread thread_;
};

// Reads the few block-stream values keymgmt itself looks at (the header of
// an encrypted file, the layout of encrypt-stream) from a byte source that
// is read once, front to back (docs/formats.md, "Block streams").
class ValueReader {
public:
    using Source = std::function<std::size_t(unsigned char*, std::size_t)>;  // 0 at the end
    explicit ValueReader(Source source) : source_(std::move(source)) {}

    bool Exactly(unsigned char* data, std::size_t size) {
        while (size > 0) {
            const std::size_t n = source_(data, size);
            if (n == 0) return false;
            data += n;
            size -= n;
        }
        return true;
    }
    bool StreamHeader() {
        unsigned char header[16];
        return Exactly(header, sizeof header) && header[0] == 0x89 && header[1] == 0x42 && header[2] == 0x4C &&
               header[3] == 0x4B;
    }
    // The payload length of the next value when it has type `type`.
    std::optional<std::uint32_t> Value(std::uint16_t type) {
        unsigned char header[8];
        if (!Exactly(header, sizeof header) || (header[0] | header[1] << 8) != type) return std::nullopt;
        return static_cast<std::uint32_t>(header[4] | header[5] << 8 | header[6] << 16) |
               static_cast<std::uint32_t>(header[7]) << 24;
    }
    std::optional<std::uint64_t> Integer(std::uint16_t type, std::size_t size) {
        unsigned char bytes[8] = {};
        if (Value(type) != size || !Exactly(bytes, size)) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = size; i-- > 0;) value = value << 8 | bytes[i];
        return value;
    }
    bool String(const std::string& expected) {
        std::string text(expected.size(), '\0');
        return Value(7) == expected.size() && Exactly(reinterpret_cast<unsigned char*>(text.data()), text.size()) &&
               text == expected;
    }
    bool BeginBlock(std::uint16_t block) { return Integer(1, 2) == block; }
    bool AtEnd() {
        unsigned char extra;
        return source_(&extra, 1) == 0;
    }

private:
    Source source_;
};

// What a result code of the library's file operations means here.
[[noreturn]] void OperationFailed(HRESULT hr, const std::string& in, bool decrypting) {
    if (hr == E_INVALIDARG) throw Failure(Exit::Usage, "invalid input or output", hr);
    if (hr == E_OUTOFMEMORY) throw Failure(Exit::Failed, "out of memory", hr);
    if (hr == S_FALSE) throw Failure(Exit::NotFound, "the key is no longer in the key store", hr);
    if (decrypting) throw Failure(Exit::Corrupt, "'" + in + "' is not a valid encrypted file", hr);
    throw Failure(Exit::Failed, "cannot encrypt '" + in + "'", hr);
}

// The failure to report for a library exception while working on `in`.
// Whether a library message names `file` (the file layer names the file it
// failed on among its message's arguments).
bool Names(const VBase::Message& message, const std::wstring& file) {
    for (const std::wstring& argument : message.GetArguments()) {
        if (argument == file) return true;
    }
    for (std::size_t i = 0; i < message.GetPrependedCount(); ++i) {
        if (Names(message.GetPrepended(i), file)) return true;
    }
    return message.GetInner() && Names(*message.GetInner(), file);
}

// `out` is OUT as given ("" for a command without one): a failure of the
// library that names it is a failure to write OUT, not to read IN.
Failure Translate(const std::string& action, const std::string& in, const std::string& out,
                  std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Failure& e) {
        return e;
    } catch (const VEncryptor::BadDecryptionException& e) {
        return Failure(Exit::Corrupt, "cannot decrypt '" + in + "': it is damaged or was encrypted with another key" +
                                          Explain(e),
                       E_FAIL);
    } catch (const VSerialization::ReadStreamException& e) {
        return Failure(Exit::Corrupt, "'" + in + "' is damaged" + Explain(e), E_FAIL);
    } catch (const VBase::Message& e) {
        const std::string output = out == "-" ? "standard output" : out;
        if (!out.empty() && Names(e, Wide(output))) {
            return Failure(Exit::Failed, "cannot write '" + output + "'" + Explain(e), E_FAIL);
        }
        return Failure(Exit::Failed, "cannot " + action + " '" + in + "'" + Explain(e), E_FAIL);
    } catch (const std::bad_alloc&) {
        return Failure(Exit::Failed, "out of memory", E_OUTOFMEMORY);
    }
}

// Runs `body`, turning the library's exceptions into failures of this
// command.
template <class Body>
Exit Guarded(const std::string& action, const std::string& in, const std::string& out, Body body) {
    try {
        return body();
    } catch (const Failure&) {
        throw;
    } catch (const VBase::Message&) {
        throw Translate(action, in, out, std::current_exception());
    }
}

enum class Form { WholeFile, Stream };

// Reads the header of an encrypted file: the whole-file form has chunk size
// and chunk count 0, the stream form anything else.
Form FormOf(ValueReader& reader, const std::string& in) {
    const Failure notEncrypted(Exit::Corrupt, "'" + in + "' is not an encrypted file", E_FAIL);
    if (!reader.StreamHeader() || !reader.String(kEncryptedTag)) throw notEncrypted;
    if (!reader.BeginBlock(1) || !reader.BeginBlock(2)) throw notEncrypted;
    const std::optional<std::uint64_t> chunkSize = reader.Integer(4, 4);
    const std::optional<std::uint64_t> chunkCount = reader.Integer(4, 4);
    if (!chunkSize || !chunkCount) throw notEncrypted;
    return *chunkSize == 0 && *chunkCount == 0 ? Form::WholeFile : Form::Stream;
}

// A file's form, checked in full: the header is not authenticated, and a
// whole-file form whose chunk size was changed reads as a stream form of no
// chunks with the real ciphertext behind it, which would "decrypt" to
// nothing. A stream form ends with its payload block.
Form CheckedFormOf(const std::wstring& path) {
    const std::string in = Narrow(path);
    VFileSystem::ReadableFilePtr file = VFileSystem::CreateReadableFile(path.c_str());
    if (!KeyManager::IsAESEncrypted(file.get())) {
        throw Failure(Exit::Corrupt, "'" + in + "' is not an encrypted file", E_FAIL);
    }
    file->SetPosition(0);
    ReadStreamPtr stream(VSerialization::GetReadBlockStreamFromFile(file));
    if (!stream) throw Failure(Exit::Failed, "out of memory", E_OUTOFMEMORY);
    const Failure invalid(Exit::Corrupt, "'" + in + "' is not a valid encrypted file", E_FAIL);
    stream->ReadString();
    if (stream->BeginBlock() != 1 || stream->BeginBlock() != 2) throw invalid;
    const std::uint32_t chunkSize = stream->ReadUInt32();
    const std::uint32_t chunkCount = stream->ReadUInt32();
    if (chunkSize == 0 && chunkCount == 0) return Form::WholeFile;
    stream->EndBlock();
    for (std::uint32_t i = 0; i < chunkCount; ++i) {
        if (stream->BeginBlock() != 3) throw invalid;
        stream->EndBlock();
    }
    stream->EndBlock();
    if (stream->BytesRemaining() != 0) {
        throw Failure(Exit::Corrupt, "'" + in + "' holds data behind its encrypted stream", E_FAIL);
    }
    return Form::Stream;
}

// An encrypted IN as the library reads it. A file is opened anew for each
// attempt; standard input or a pipe is read once: its header is read here
// to learn the form, and a feeder thread passes those bytes and the rest on
// through a pipe.
class EncryptedSource {
public:
    explicit EncryptedSource(const std::string& argument)
        : input_(os::Input::Open(argument)), name_(input_->Name()), byPath_(input_->IsSeekable() && argument != "-") {
        if (byPath_) {
            path_ = PathArgument(argument, "IN");
            form_ = CheckedFormOf(path_);
            return;
        }
        ValueReader reader([this](unsigned char* data, std::size_t size) {
            const std::size_t n = input_->Read(data, size);
            prefix_.insert(prefix_.end(), data, data + n);
            return n;
        });
        form_ = FormOf(reader, name_);
    }
    EncryptedSource(const EncryptedSource&) = delete;
    EncryptedSource& operator=(const EncryptedSource&) = delete;

    Form GetForm() const { return form_; }
    bool Repeatable() const { return byPath_; }
    const std::string& Name() const { return name_; }
    std::int64_t Size() const { return input_->Size(); }
    const std::wstring& Path() const { return path_; }

    // The input for one attempt. The feeder that a stream needs stops once
    // the returned file is gone.
    VFileSystem::ReadableFilePtr Open() {
        if (byPath_) return VFileSystem::CreateReadableFile(path_.c_str());
        if (feeder_) throw Failure(Exit::Usage, "'" + name_ + "' can be read only once", E_INVALIDARG);
        const os::PipeEnds pipe = os::MakePipe();
        VFileSystem::ReadableFilePtr file = VFileSystem::AdoptReadableFile(pipe.read, Wide(name_).c_str());
        feeder_.emplace([this, write = pipe.write] {
            const DescriptorCloser closer{write};
            // A reader that stopped early (EPIPE) ends the feeding quietly.
            if (!os::WriteAll(write, prefix_.data(), prefix_.size())) return;
            std::vector<unsigned char> buffer(65536);
            while (const std::size_t n = input_->Read(buffer.data(), buffer.size())) {
                if (!os::WriteAll(write, buffer.data(), n)) return;
            }
        });
        return file;
    }
    // Waits for the feeder; rethrows a failure to read the input.
    void Finish() {
        if (!feeder_) return;
        if (std::exception_ptr error = feeder_->Join()) std::rethrow_exception(error);
    }

private:
    std::unique_ptr<os::Input> input_;
    std::string name_;
    bool byPath_;
    std::wstring path_;
    Form form_ = Form::WholeFile;
    std::vector<unsigned char> prefix_;
    std::optional<Worker> feeder_;
};

// Decrypts one attempt's input into `out`, which it closes.
void DecryptInto(KeyManager::EncryptorWrapper& encryptor, EncryptedSource& source, VFileSystem::WriteableFile* out) {
    VFileSystem::ReadableFilePtr input = source.Open();
    const HRESULT hr = encryptor.DecryptOpenFile(input.get(), out, nullptr);
    if (hr != S_OK) OperationFailed(hr, source.Name(), true);
    out->Close();
    input.reset();
    source.Finish();
}

// True for failures that say what is wrong with the data itself.
bool IsDataFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Failure& e) {
        return e.GetExit() == Exit::Corrupt || e.GetExit() == Exit::NotFound;
    } catch (const VEncryptor::BadDecryptionException&) {
        return true;
    } catch (const VSerialization::ReadStreamException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Reads from a pipe until `size` bytes are there or it ends.
std::size_t ReadPipe(std::intptr_t fd, unsigned char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::int64_t n = os::ReadSome(fd, data + done, size - done);
        if (n < 0) throw Failure(Exit::Failed, "cannot read the plaintext pipe: " + os::LastErrorText(), E_FAIL);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Decrypts the source on a second thread into a pipe, whose read end
// `consume` reads on this one. With `unpack`, the plaintext is a layout of
// encrypt-stream, and the pipe carries the file's size (8 bytes in this
// machine's order; kUnknownSize for the second layout) and then the file's
// bytes. A failure of either side stops
// the other (the pipe's end closes); the decryption's failure is reported
// when it says what is wrong with the data, since it also makes the
// plaintext end early.
void DecryptThroughPipe(KeyManager::EncryptorWrapper& encryptor, EncryptedSource& source, bool unpack,
                        const std::function<void(std::intptr_t)>& consume) {
    const os::PipeEnds pipe = os::MakePipe();
    std::exception_ptr consumed;
    std::exception_ptr decrypted;
    {
        VFileSystem::WriteableFilePtr plain;
        try {
            plain = VFileSystem::AdoptWriteableFile(pipe.write, L"plaintext pipe");
        } catch (...) {
            os::CloseDescriptor(pipe.read);
            throw;
        }
        Worker decrypt([&encryptor, &source, unpack, plain = std::move(plain)]() mutable {
            if (!unpack) return DecryptInto(encryptor, source, plain.get());
            LayoutUnpacker unpacker([&](const unsigned char* data, std::size_t size) { plain->Write(data, size); },
                                    source.Name(), [&](std::uint64_t size) { plain->Write(&size, sizeof size); });
            DecryptInto(encryptor, source, &unpacker);
            plain->Close();
        });
        try {
            consume(pipe.read);
        } catch (...) {
            consumed = std::current_exception();
        }
        os::CloseDescriptor(pipe.read);
        decrypted = decrypt.Join();
    }
    if (decrypted && (!consumed || IsDataFailure(decrypted))) std::rethrow_exception(decrypted);
    if (consumed) std::rethrow_exception(consumed);
}

// Tries the candidate keys in turn on `attempt` until one decrypts; the keys
// are key-committing, so a wrong one fails before any plaintext is written.
// Returns the key that did.
GUID WithSomeKey(const Store& store, const std::vector<GUID>& candidates, const EncryptedSource& source,
                 const std::function<void(KeyManager::EncryptorWrapper&)>& attempt) {
    if (candidates.empty()) {
        throw Failure(Exit::NotFound, "the key store '" + store.StoreName() + "' holds no keys", S_FALSE);
    }
    if (candidates.size() > 1 && !source.Repeatable()) {
        throw Failure(Exit::Usage, "give --key: '" + source.Name() + "' can be read only once", E_INVALIDARG);
    }
    for (std::size_t i = 0;; ++i) {
        const EncryptorPtr encryptor = store.Encryptor(candidates[i], nullptr);
        try {
            attempt(*encryptor);
            return candidates[i];
        } catch (const VEncryptor::BadDecryptionException&) {
            if (i + 1 == candidates.size()) {
                if (candidates.size() == 1) throw;
                throw Failure(Exit::Corrupt,
                              "none of the " + std::to_string(candidates.size()) + " keys decrypts '" +
                                  source.Name() + "' (it is damaged or was encrypted with a key not in the store)",
                              E_FAIL);
            }
        }
    }
}

// Checks the arguments of a command that decrypts IN, with or without --key.
std::optional<GUID> DecryptArguments(const std::optional<std::string>& key, const std::string& in) {
    std::optional<GUID> id;
    if (key) id = GuidArgument(*key);
    if (in != "-") PathArgument(in, "IN");
    return id;
}

std::vector<GUID> Candidates(const Store& store, const std::optional<GUID>& id) {
    if (!id) return store.Keys();
    store.RequireKey(*id);
    return {*id};
}

// Opens OUT for a command that reads `in`, refusing the input itself, the
// key store and the key file (replacing either would lose every key).
std::unique_ptr<os::Output> OpenOutput(const std::string& in, const std::string& out, const Store& store) {
    PathArgument(out, "OUT");
    std::unique_ptr<os::Output> output = os::Output::Open(out);
    if (output->IsStream()) return output;
    const std::string& name = output->Name();
    if (in != "-" && os::SameFile(in, name)) {
        throw Failure(Exit::Usage, "the output '" + name + "' is the input file itself", E_INVALIDARG);
    }
    if (os::SameFile(store.StoreName(), name) || os::SameFile(store.KeyFileName(), name)) {
        throw Failure(Exit::Usage, "the output '" + name + "' is the key store or its key file", E_INVALIDARG);
    }
    if (os::IsLockedByAnother(name)) {
        throw Failure(Exit::Busy, "the output '" + name + "' is locked by another process", HR_LOCK_VIOLATION);
    }
    return output;
}

// " (3.0 MiB)" for a file, nothing for a stream.
std::string WrittenText(const os::Output& output) {
    return output.IsStream() ? std::string() : " (" + SizeText(output.Written()) + ")";
}

std::function<std::int64_t()> Measure(const os::Output& output) {
    if (output.IsStream()) return {};
    return [&output] { return output.Written(); };
}

// Input of unknown size that a stream OUT gets whole at most: the first
// layout from memory up to here (no temporary file for the common small
// case), the second through a spool beyond. At 2 MiB the held bytes and the
// encryption's buffers together take no more than the spool's path or a
// pipe into a file do (peak RSS 13 MiB).
constexpr std::uint64_t kHeldLimit = 2 * std::uint64_t{kLayoutPiece};

// The first bytes of an input of unknown size, held in memory up to `limit`
// (and one more, to learn whether the input ends there). Each piece is
// wiped and released once it was taken.
class HeldBytes {
public:
    HeldBytes(const LayoutSource::Bytes& take, std::uint64_t limit) {
        while (size_ <= limit) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kLayoutPiece, limit + 1 - size_));
            pieces_.push_back(std::make_unique<SecretBuffer>(want));
            const std::size_t n = take(pieces_.back()->Data(), want);
            size_ += n;
            if (n < want) {
                complete_ = true;
                return;
            }
        }
    }
    // Whether the input ended within the limit.
    bool Complete() const { return complete_; }
    std::uint64_t Size() const { return size_; }
    // Fills `size` bytes; fewer only once every held byte was taken.
    std::size_t Take(unsigned char* data, std::size_t size) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - taken_));
        for (std::size_t done = 0; done < n;) {
            const auto index = static_cast<std::size_t>(taken_ / kLayoutPiece);
            const auto at = static_cast<std::size_t>(taken_ % kLayoutPiece);
            const std::size_t part = std::min(n - done, kLayoutPiece - at);
            std::memcpy(data + done, pieces_[index]->Data() + at, part);
            done += part;
            taken_ += part;
            if (taken_ % kLayoutPiece == 0 || taken_ == size_) pieces_[index].reset();
        }
        return n;
    }

private:
    bool complete_ = false;
    std::uint64_t size_ = 0;
    std::uint64_t taken_ = 0;
    std::vector<std::unique_ptr<SecretBuffer>> pieces_;
};

// Writes what was spooled to `output`.
void CopySpool(os::Output& spool, os::Output& output) {
    spool.Seek(0);
    const DescriptorCloser source{spool.Duplicate()};
    std::vector<unsigned char> buffer(kLayoutPiece);
    for (;;) {
        const std::int64_t n = os::ReadSome(source.fd, buffer.data(), buffer.size());
        if (n < 0) {
            throw Failure(Exit::Failed, "cannot read " + spool.Described() + ": " + os::LastErrorText(), E_FAIL);
        }
        if (n == 0) return;
        output.Write(buffer.data(), static_cast<std::size_t>(n));
    }
}

std::uint64_t EncryptLayout(KeyManager::EncryptorWrapper& encryptor, const LayoutSource::Bytes& take,
                            std::uint64_t size, os::Output& output, const std::string& in);

// Encrypts bytes of unknown size into a stream OUT, which must get the
// stream form's chunk count before the chunks: held in memory when they are
// few, otherwise encrypted in the second layout into a spool (the
// ciphertext only; the plaintext never reaches the disk) that is then
// copied to OUT. Nothing reaches OUT before every byte was read and
// encrypted.
std::uint64_t EncryptIntoStream(KeyManager::EncryptorWrapper& encryptor, const LayoutSource::Bytes& take,
                                os::Output& output, const std::string& in) {
    HeldBytes held(take, kHeldLimit);
    const LayoutSource::Bytes heldFirst = [&](unsigned char* data, std::size_t n) {
        const std::size_t done = held.Take(data, n);
        return done == n || held.Complete() ? done : done + take(data + done, n - done);
    };
    if (held.Complete()) return EncryptLayout(encryptor, heldFirst, held.Size(), output, in);
    const std::unique_ptr<os::Output> spool =
        os::Output::OpenSpool(Narrow(VFileSystem::GetTemporaryDirectory().str()));
    const std::uint64_t size = EncryptLayout(encryptor, heldFirst, kUnknownSize, *spool, in);
    CopySpool(*spool, output);
    return size;
}

// Encrypts a layout of the file bytes that `take` yields (`size` of them, or
// kUnknownSize: up to their end) into the stream form at OUT, and returns
// their count. A known size gives the first layout; bytes of unknown size
// give the second, in constant memory, when OUT can seek back to write the
// stream form's chunk count; into a stream, EncryptIntoStream decides.
std::uint64_t EncryptLayout(KeyManager::EncryptorWrapper& encryptor, const LayoutSource::Bytes& take,
                            std::uint64_t size, os::Output& output, const std::string& in) {
    if (size == kUnknownSize && output.IsStream()) return EncryptIntoStream(encryptor, take, output, in);
    LayoutSource plain(take, size, in);
    QueuedOutput target(output);
    const HRESULT hr = encryptor.EncryptOpenStream(
        &plain, size == kUnknownSize ? KeyManager::kUnknownStreamSize : LayoutSize(size), &target);
    if (hr != S_OK) OperationFailed(hr, in, false);
    target.Close();
    return plain.FileBytes();
}

// Decrypts into OUT: the file bytes of a stream form (unless `raw`), the
// plaintext of a whole-file form as it is.
void DecryptToOutput(KeyManager::EncryptorWrapper& encryptor, EncryptedSource& source, os::Output& output, bool raw) {
    output.Rewind();
    QueuedOutput target(output);
    if (source.GetForm() == Form::WholeFile || raw) return DecryptInto(encryptor, source, &target);
    LayoutUnpacker unpacker([&](const unsigned char* data, std::size_t size) { target.Write(data, size); },
                            source.Name());
    DecryptInto(encryptor, source, &unpacker);
    target.Close();
}

}  // namespace

Exit RunEncryptFile(const Settings& settings, const std::string& key, const std::string& in,
                    const std::string& out) {
    const GUID id = GuidArgument(key);
    if (in != "-") PathArgument(in, "IN");
    return Guarded("encrypt", in, out, [&] {
        const Store store = Store::Open(settings);
        const EncryptorPtr encryptor = store.Encryptor(id, nullptr);
        const std::unique_ptr<os::Input> input = os::Input::Open(in);
        const std::unique_ptr<os::Output> output = OpenOutput(in, out, store);
        Progress progress(input->Size());
        progress.Phase("encrypting '" + input->Name() + "'", Measure(*output));
        {
            VFileSystem::ReadableFilePtr source =
                VFileSystem::AdoptReadableFile(input->Duplicate(), Wide(input->Name()).c_str());
            QueuedOutput target(*output);
            const HRESULT hr = encryptor->EncryptOpenFile(source.get(), &target);
            if (hr != S_OK) OperationFailed(hr, input->Name(), false);
            target.Close();
        }
        output->Publish(settings.sync);
        progress.Finish("encrypted '" + input->Name() + "'" +
                        (input->IsSeekable() ? " (" + SizeText(input->Size()) + ")" : std::string()));
        return Exit::Ok;
    });
}

Exit RunDecryptFile(const Settings& settings, const std::optional<std::string>& key, const std::string& in,
                    const std::string& out, bool raw) {
    const std::optional<GUID> id = DecryptArguments(key, in);
    return Guarded("decrypt", in, out, [&] {
        const Store store = Store::Open(settings);
        const std::vector<GUID> candidates = Candidates(store, id);
        EncryptedSource source(in);
        const std::unique_ptr<os::Output> output = OpenOutput(in, out, store);
        Progress progress(source.Size());
        progress.Phase("decrypting '" + source.Name() + "'", Measure(*output));
        WithSomeKey(store, candidates, source,
                    [&](KeyManager::EncryptorWrapper& encryptor) { DecryptToOutput(encryptor, source, *output, raw); });
        output->Publish(settings.sync);
        progress.Finish("decrypted '" + source.Name() + "'" + WrittenText(*output));
        return Exit::Ok;
    });
}

Exit RunVerify(const Settings& settings, const std::optional<std::string>& key, const std::string& in) {
    const std::optional<GUID> id = DecryptArguments(key, in);
    return Guarded("decrypt", in, "", [&] {
        const Store store = Store::Open(settings);
        const std::vector<GUID> candidates = Candidates(store, id);
        EncryptedSource source(in);
        Progress progress(source.Size());
        progress.Phase("verifying '" + source.Name() + "'", {});
        // The plaintext goes to the null device: nothing is written, but
        // every byte is decrypted and authenticated.
        const GUID used = WithSomeKey(store, candidates, source, [&](KeyManager::EncryptorWrapper& encryptor) {
            VFileSystem::WriteableFilePtr sink = VFileSystem::AdoptWriteableFile(os::OpenNullDevice(), L"/dev/null");
            DecryptInto(encryptor, source, sink.get());
        });
        progress.Finish("verified '" + source.Name() + "'");
        Print("'" + source.Name() + "' decrypts with key " + GuidText(used) + " (" +
              (source.GetForm() == Form::WholeFile ? "whole-file" : "stream") + " form)\n");
        return Exit::Ok;
    });
}

Exit RunRewrap(const Settings& settings, const std::optional<std::string>& key, const std::string& toKey,
               const std::string& in, const std::string& out) {
    const GUID to = GuidArgument(toKey);
    const std::optional<GUID> id = DecryptArguments(key, in);
    return Guarded("rewrap", in, out, [&] {
        const Store store = Store::Open(settings);
        const std::vector<GUID> candidates = Candidates(store, id);
        const EncryptorPtr target = store.Encryptor(to, nullptr);
        EncryptedSource source(in);
        const std::unique_ptr<os::Output> output = OpenOutput(in, out, store);
        Progress progress(source.Size());
        progress.Phase("rewrapping '" + source.Name() + "'", Measure(*output));
        WithSomeKey(store, candidates, source, [&](KeyManager::EncryptorWrapper& encryptor) {
            output->Rewind();
            const bool stream = source.GetForm() == Form::Stream;
            DecryptThroughPipe(encryptor, source, stream, [&](std::intptr_t fd) {
                if (!stream) {
                    VFileSystem::ReadableFilePtr plain =
                        VFileSystem::AdoptReadableFile(os::Duplicate(fd), L"plaintext pipe");
                    QueuedOutput written(*output);
                    const HRESULT hr = target->EncryptOpenFile(plain.get(), &written);
                    if (hr != S_OK) OperationFailed(hr, source.Name(), false);
                    written.Close();
                    return;
                }
                std::uint64_t size = 0;
                if (ReadPipe(fd, reinterpret_cast<unsigned char*>(&size), sizeof size) != sizeof size) {
                    throw Failure(Exit::Corrupt, "'" + source.Name() + "' does not hold the file it describes",
                                  E_FAIL);
                }
                EncryptLayout(*target, [fd](unsigned char* data, std::size_t n) { return ReadPipe(fd, data, n); },
                              size, *output, source.Name());
            });
        });
        output->Publish(settings.sync);
        progress.Finish("rewrapped '" + source.Name() + "' to key " + GuidText(to));
        return Exit::Ok;
    });
}

Exit RunEncryptStream(const Settings& settings, const std::string& key, const std::string& in,
                      const std::string& out) {
    const GUID id = GuidArgument(key);
    if (in != "-") PathArgument(in, "IN");
    return Guarded("encrypt", in, out, [&] {
        const Store store = Store::Open(settings);
        const EncryptorPtr encryptor = store.Encryptor(id, nullptr);
        const std::unique_ptr<os::Input> input = os::Input::Open(in);  // locked shared while open
        const std::unique_ptr<os::Output> output = OpenOutput(in, out, store);
        Progress progress(input->Size());
        progress.Phase("encrypting '" + input->Name() + "'", Measure(*output));
        const std::uint64_t size = input->IsSeekable() ? static_cast<std::uint64_t>(input->Size()) : kUnknownSize;
        const std::uint64_t encrypted =
            EncryptLayout(*encryptor, [&](unsigned char* data, std::size_t n) { return input->Read(data, n); }, size,
                          *output, input->Name());
        output->Publish(settings.sync);
        progress.Finish("encrypted '" + input->Name() + "' in the stream form (" +
                        SizeText(static_cast<std::int64_t>(encrypted)) +
                        (output->IsStream() ? std::string() : " to " + SizeText(output->Written())) + ")");
        return Exit::Ok;
    });
}

Exit RunIsEncrypted(const std::string& argument) {
    const std::wstring path = PathArgument(argument, "FILE");
    if (VFileSystem::IsDirectory(path.c_str())) {
        throw Failure(Exit::Usage, "the input '" + argument + "' is a directory", E_INVALIDARG);
    }
    if (!VFileSystem::IsFile(path.c_str())) {
        throw Failure(Exit::NotFound, "input file '" + argument + "' not found", HR_FILE_NOT_FOUND);
    }
    try {
        VFileSystem::ReadableFilePtr file = VFileSystem::CreateReadableFile(path.c_str());
        return KeyManager::IsAESEncrypted(file.get()) ? Exit::Ok : Exit::No;
    } catch (const VBase::Message& e) {
        throw Failure(Exit::Failed, "cannot read '" + argument + "'" + Explain(e), E_FAIL);
    }
}

}  // namespace keymgmt
