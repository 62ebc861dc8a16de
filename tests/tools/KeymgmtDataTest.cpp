// keymgmt on data: encrypt-string, decrypt-string, encrypt-file,
// encrypt-stream, decrypt-file and is-encrypted, with their failure classes,
// what a failure leaves behind, progress on a terminal and an interrupt.

#if !defined(_WIN32)
#include <signal.h>
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>
#include <variant>

#include "FileSystem/File.h"
#include "KeyManagement/EncryptorWrapper.h"
#include "KeyManagement/KeyManager.h"
#include "ToolTestSupport.h"
#include "services/VEncryptor.h"
#include "services/VSerialization.h"

namespace keymgmt_test {
namespace {

using vtkm_test::ReadFile;
using vtkm_test::WriteFile;

const std::string kDecryptionFailed =
    "Decryption failed. Either the encrypted data may have been modified or the decryption key is different from "
    "the encryption key.";
// How keymgmt reports data that does not decrypt (the library's account
// follows only with --verbose).
const std::string kDamaged = ": it is damaged or was encrypted with another key (0x80004005)\n";

// Builds `size` bytes from a Mersenne Twister seeded with `seed`, keeping the low 8 bits of each
// 32-bit draw. The same seed always gives the same bytes, so a failing size can be reproduced
// exactly.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// Drops the last character of standard output, which the tool ends with a line feed, so a
// ciphertext can be passed on as an argument. For example, "ABC\n" becomes "ABC". An empty output
// stays empty instead of underflowing `size() - 1`.
std::string Line(const Result& r) { return r.out.substr(0, r.out.empty() ? 0 : r.out.size() - 1); }

// ---------------------------------------------------------------------------
// Strings

class KeymgmtStrings : public ToolTest {
protected:
    // Creates two keys: `key_` encrypts, and `other_` is the wrong key for the failure cases.
    // FailuresOfStringCommands expects "none of the 2 keys", so a third key made here would change
    // that message.
    void SetUp() override {
        ToolTest::SetUp();
        key_ = NewKey();
        other_ = NewKey();
    }
    std::string key_;
    std::string other_;
};

// Encrypts each text once from an argument and once from standard input, then decrypts it with an
// explicit key and with no key.
TEST_F(KeymgmtStrings, TextsRoundTripFromArgumentsAndStandardInput) {
    // Covers the empty text, multi-byte UTF-8, a four-byte sequence, an embedded line feed, a
    // leading dash that must not parse as an option, and a text that itself ends with a line feed.
    const std::vector<std::string> texts = {
        "", "hello", "h\xC3\xA9llo w\xC3\xB6rld", "\xF0\x9F\x98\x80 outside the BMP", "line one\nline two",
        "-starts with a dash", "ends with a line feed\n",
    };
    // The ciphertext must be "00000002", then eight uppercase hex digits, then at least one
    // further byte in hex, then exactly one line feed. Lowercase hex or a missing final line feed
    // fails the match.
    const std::regex hexText("00000002[0-9A-F]{8}([0-9A-F]{2})+\n");
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // As an argument (after "--", so that a leading dash is text) and on
        // standard input, where one final line feed is not part of the text.
        RunOptions stdinText;
        // Standard input drops only one final line feed. So "ends with a line feed\n" is sent as
        // "...feed\n\n" and still arrives with its own line feed.
        stdinText.input = text + "\n";
        const std::vector<Result> encrypted = {Km({"encrypt-string", "--key", key_, "--", text}),
                                               Km({"encrypt-string", "--key", key_}, stdinText)};
        for (const Result& e : encrypted) {
            ASSERT_EQ(e.status, 0) << e;
            EXPECT_EQ(e.err, "");
            EXPECT_TRUE(std::regex_match(e.out, hexText)) << e.out;
            // Decryption prints the text plus one line feed. The empty text therefore comes back
            // as "\n".
            EXPECT_EQ(Km({"decrypt-string", "--key", key_, Line(e)}).out, text + "\n");
            RunOptions stdinCipher;
            stdinCipher.input = e.out;
            // With no `--key`, the ciphertext is read from standard input including its line feed,
            // and the keys of the store are tried in turn.
            const Result anyKey = Km({"decrypt-string"}, stdinCipher);
            EXPECT_EQ(anyKey.status, 0) << anyKey;
            EXPECT_EQ(anyKey.out, text + "\n");
        }
        // Two encryptions of the same text under the same key must differ, or the salt would have
        // been reused.
        EXPECT_NE(encrypted[0].out, encrypted[1].out) << "every encryption draws a fresh salt";
    }
    // Input without a final line feed is taken whole. The decryption again needs no `--key`.
    RunOptions noNewline;
    noNewline.input = "no final line feed";
    EXPECT_EQ(Km({"decrypt-string", Line(Km({"encrypt-string", "--key", key_}, noNewline))}).out,
              "no final line feed\n");
}

TEST_F(KeymgmtStrings, FailuresOfStringCommands) {
    // `Line` strips the line feed so the ciphertext can be altered and passed as an argument.
    const std::string text = Line(Km({"encrypt-string", "--key", key_, "secret"}));
    std::string changed = text;
    // Swaps the hex digit at index 40 between '0' and '1', and any other digit becomes '0'. The
    // result is still valid hex, so the failure comes from decryption and not from parsing.
    changed[40] = changed[40] == '0' ? '1' : '0';
    // A key id in braced GUID form that no `NewKey` call created, so lookups miss it.
    const std::string missing = "{00000007-0000-0000-0000-000000000000}";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;
    };
    // The message suffix shared by every input rejected as text. The encrypted text is checked
    // with the same rule.
    const std::string notText =
        " is not UTF-8 text without NUL characters (encrypt-file and encrypt-stream take any bytes) (0x80070057)\n";
    // The statuses group the failures: 3 for a key that is not in the store, 2 for input that is
    // not acceptable text, and 6 for data that does not decrypt.
    const std::vector<Case> cases = {
        {{"encrypt-string", "--key", missing, "x"}, "", 3,
         "keymgmt: no key " + missing + " in the key store '" + Store() + "' (0x00000001)\n"},
        {{"encrypt-string", "--key", key_}, "bad \xFF byte", 2, "keymgmt: the text" + notText},
        {{"encrypt-string", "--key", key_}, std::string("nul \0 inside", 12), 2, "keymgmt: the text" + notText},
        {{"encrypt-string", "--key", key_}, "\xED\xA0\x80 surrogate", 2, "keymgmt: the text" + notText},
        {{"decrypt-string", "--key", key_}, "bad \xC0\x80 overlong", 2, "keymgmt: the encrypted text" + notText},
        {{"decrypt-string", "--key", other_, text}, "", 6, "keymgmt: cannot decrypt the text" + kDamaged},
        {{"decrypt-string", "--key", key_, changed}, "", 6, "keymgmt: cannot decrypt the text" + kDamaged},
        {{"decrypt-string", "--key", key_, "ZZ"}, "", 6, "keymgmt: cannot decrypt the text" + kDamaged},
        {{"decrypt-string", changed}, "", 6, "keymgmt: none of the 2 keys decrypts the text (0x80004005)\n"},
        // --verbose adds the library's own account.
        {{"--verbose", "decrypt-string", "--key", key_, changed}, "", 6,
         "keymgmt: cannot decrypt the text: it is damaged or was encrypted with another key [" + kDecryptionFailed +
             "] (0x80004005)\n"},
        {{"decrypt-string", "--key", missing, text}, "", 3,
         "keymgmt: no key " + missing + " in the key store '" + Store() + "' (0x00000001)\n"},
    };
    for (const Case& c : cases) {
        // Traces the command and the last argument, so a failing case can be told apart even when
        // its input is on standard input.
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        RunOptions options;
        options.input = c.input;
        const Result r = Km(c.args, options);
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }

    // Once both keys are deleted, a decryption without `--key` has nothing to try. It reports an
    // empty store with status 3, not a decryption failure.
    ASSERT_EQ(Km({"delete-key", key_}).status, 0);
    ASSERT_EQ(Km({"delete-key", other_}).status, 0);
    const Result none = Km({"decrypt-string", text});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.err, "keymgmt: the key store '" + Store() + "' holds no keys (0x00000001)\n");
}

TEST_F(KeymgmtStrings, LegacyTextsNeedTheirPassword) {
    // The legacy encryptor is created with the password as a wide string. The password file below
    // holds the same password as UTF-8 plus a line feed, so the trailing line feed must not count
    // as part of the password.
    std::unique_ptr<VEncryptor::EncryptorDecryptor> legacy(VEncryptor::CreateRIPEMD160EncryptorDecryptor(L"p\u00e4ssword"));
    ASSERT_TRUE(legacy);
    const std::string password = Path("password.txt");
    WriteFile(password, "p\xC3\xA4ssword\n");
    WriteFile(Path("wrong.txt"), "wrong");
    // Both legacy versions must decrypt from the same password file.
    for (const auto version : {VEncryptor::ENCRYPTION_VERSION_RIPEMD160_0, VEncryptor::ENCRYPTION_VERSION_RIPEMD160_1}) {
        // The legacy ciphertext is wide text, so it is converted to UTF-8 before it is given as an
        // argument.
        const std::string text =
            VBase::WideCharToUTF8(legacy->EncryptText(L"legacy plaintext", version).c_str()).str();
        SCOPED_TRACE(text.substr(0, 8));
        const Result ok = Km({"decrypt-string", "--legacy-password-file", password, text});
        EXPECT_EQ(ok.status, 0) << ok;
        EXPECT_EQ(ok.out, "legacy plaintext\n");
        // A `--key` for a key that did not encrypt the text does not stop the legacy path: the
        // password file alone decides.
        EXPECT_EQ(Km({"decrypt-string", "--key", other_, "--legacy-password-file", password, text}).out,
                  "legacy plaintext\n");

        // A legacy text without a password file is a usage error with status 2, not a decryption
        // failure.
        const Result noPassword = Km({"decrypt-string", text});
        EXPECT_EQ(noPassword.status, 2);
        EXPECT_EQ(noPassword.err,
                  "keymgmt: the text was written by the legacy scheme: give --legacy-password-file (0x80070057)\n");
        // A wrong password fails as data, with status 6 and no output.
        const Result wrong = Km({"decrypt-string", "--legacy-password-file", Path("wrong.txt"), text});
        EXPECT_EQ(wrong.status, 6) << wrong;
        EXPECT_EQ(wrong.out, "");
        const Result missing = Km({"decrypt-string", "--legacy-password-file", Path("missing.txt"), text});
        EXPECT_EQ(missing.status, 3);
        EXPECT_EQ(missing.err, "keymgmt: password file '" + Path("missing.txt") + "' not found (0x80070002)\n");
    }
}

// ---------------------------------------------------------------------------
// Files and streams

class KeymgmtFiles : public ToolTest {
protected:
    // One key is enough here. AFailureLeavesNoOutputAndKeepsAnOldOne adds the second key it needs.
    void SetUp() override {
        ToolTest::SetUp();
        key_ = NewKey();
    }
    std::string key_;
};

TEST_F(KeymgmtFiles, BothFormsRoundTripAtEverySizeThatMatters) {
    // Around the encryption service's 16 KiB chunks and the 1 MiB pieces of
    // the stream form.
    const std::vector<std::size_t> sizes = {0, 1, 16383, 16384, 1048576, 1048577, 3 * 1048576 + 5};
    for (std::size_t size : sizes) {
        for (const char* command : {"encrypt-file", "encrypt-stream"}) {
            SCOPED_TRACE(std::string(command) + " " + std::to_string(size));
            // Seeding with the size makes each size's bytes reproducible and different from the
            // other sizes'.
            const std::string plain = RandomBytes(size, static_cast<unsigned>(size));
            WriteFile(Path("in.bin"), plain);
            const Result e = Km({command, "--key", key_, Path("in.bin"), Path("out.enc")});
            ASSERT_EQ(e.status, 0) << e;
            EXPECT_EQ(e.out + e.err, "");
            EXPECT_EQ(Km({"is-encrypted", Path("out.enc")}).status, 0);
#if !defined(_WIN32)  // POSIX permission bits
            struct stat st {};
            ASSERT_EQ(::stat(Path("out.enc").c_str(), &st), 0);
            // A newly created output carries only owner read and write.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

            const Result d = Km({"decrypt-file", "--key", key_, Path("out.enc"), Path("back.bin")});
            ASSERT_EQ(d.status, 0) << d;
            EXPECT_EQ(d.out + d.err, "");
            // `EXPECT_TRUE` on `==` keeps a mismatch from printing up to 3 MiB of bytes twice.
            EXPECT_TRUE(ReadFile(Path("back.bin")) == plain);
            // Only these five names may exist afterwards, so no temporary file survives a
            // successful run.
            EXPECT_EQ(Listing(), (std::vector<std::string>{"back.bin", "in.bin", "keys.store", "master.key", "out.enc"}));
            // Both outputs are removed so that the next iteration creates them again and the
            // listing stays exact.
            std::filesystem::remove(Path("back.bin"));
            std::filesystem::remove(Path("out.enc"));
        }
    }
}

TEST_F(KeymgmtFiles, RawGivesTheDecryptedBlockStream) {
    WriteFile(Path("in.bin"), "file bytes");
    ASSERT_EQ(Km({"encrypt-stream", "--key", key_, Path("in.bin"), Path("s.enc")}).status, 0);
    ASSERT_EQ(Km({"decrypt-file", "--raw", "--key", key_, Path("s.enc"), Path("raw")}).status, 0);
    const std::string raw = ReadFile(Path("raw"));
    // Header, then the string "KEYMGMT_FILE_V1", the size 10 and one piece.
    EXPECT_EQ(raw.substr(0, 8), std::string("\x89\x42\x4C\x4B\x01\x00\x00\x00", 8));
    // The stream form's marker string follows at byte 24.
    EXPECT_EQ(raw.substr(24, 15), "KEYMGMT_FILE_V1");
    // With one piece, the plaintext ends the raw block stream.
    EXPECT_EQ(raw.substr(raw.size() - 10), "file bytes");

    // For the whole-file form --raw changes nothing.
    ASSERT_EQ(Km({"encrypt-file", "--key", key_, Path("in.bin"), Path("f.enc")}).status, 0);
    ASSERT_EQ(Km({"decrypt-file", "--raw", "--key", key_, Path("f.enc"), Path("raw2")}).status, 0);
    EXPECT_EQ(ReadFile(Path("raw2")), "file bytes");
}

// --sync (before or after the command) changes when OUT reaches the disk,
// never what it holds.
TEST_F(KeymgmtFiles, SyncGivesTheSameOutputs) {
    WriteFile(Path("in.bin"), "synced bytes");
    // `--sync` is given before the command, after it, and after the last path. All must parse and
    // give the same plaintext.
    ASSERT_EQ(Km({"--sync", "encrypt-file", "--key", key_, Path("in.bin"), Path("f.enc")}).status, 0);
    ASSERT_EQ(Km({"encrypt-stream", "--sync", "--key", key_, Path("in.bin"), Path("s.enc")}).status, 0);
    ASSERT_EQ(Km({"decrypt-file", "--key", key_, Path("f.enc"), Path("f.out"), "--sync"}).status, 0);
    ASSERT_EQ(Km({"--sync", "decrypt-file", "--key", key_, Path("s.enc"), Path("s.out")}).status, 0);
    // Rewrapping to the same key still writes a new file, which must decrypt to the original
    // bytes.
    ASSERT_EQ(Km({"--sync", "rewrap", "--key", key_, "--to-key", key_, Path("f.enc"), Path("r.enc")}).status, 0);
    ASSERT_EQ(Km({"decrypt-file", "--key", key_, Path("r.enc"), Path("r.out")}).status, 0);
    for (const char* out : {"f.out", "s.out", "r.out"}) EXPECT_EQ(ReadFile(Path(out)), "synced bytes") << out;
}

// Encrypts with the library directly as "the host", and checks that the tool and the library read
// each other's outputs.
TEST_F(KeymgmtFiles, ReadsWhatOtherHostsWriteAndTheyReadWhatItWrites) {
    KeyManager::KeyManager* km = nullptr;
    // Opens the same store and key file that the tool uses, so `key_` resolves to the same key on
    // both sides.
    ASSERT_EQ(KeyManager::CreateKeyManager(&km, vtkm_test::Wide(Store()).c_str(), vtkm_test::Wide(KeyFile()).c_str()),
              S_OK);
    ASSERT_EQ(km->Initialize(true), S_OK);
    GUID id{};
    // Parses the id that `NewKey` returned into the GUID the library expects.
    ASSERT_TRUE(VBase::String2Guid(id, vtkm_test::Wide(key_).c_str()));
    std::unique_ptr<KeyManager::EncryptorWrapper> host(KeyManager::CreateEncryptorDecryptorW(id, km, nullptr));
    // `km` is released once the wrapper is made; only `host` is used from here on.
    km->Release();
    ASSERT_TRUE(host);

    // A stream of the host's own values: only --raw can give it back.
    VSerialization::WriteBlockStream* plain = VSerialization::CreateSafeWriteBlockStream(nullptr, 1);
    plain->WriteString("host values");
    plain->WriteUInt32(42);
    VSerialization::WriteBlockStream* encrypted = nullptr;
    ASSERT_EQ(host->EncryptStream(plain, &encrypted, nullptr), S_OK);
    // The contents are taken before `Release`, since both streams are used no further.
    std::unique_ptr<VDataType::Binary> plainBytes(plain->GetContents());
    std::unique_ptr<VDataType::Binary> encryptedBytes(encrypted->GetContents());
    plain->Release();
    encrypted->Release();
    WriteFile(Path("host.enc"), std::string(reinterpret_cast<const char*>(encryptedBytes->GetData()),
                                             encryptedBytes->GetSize()));
    // Without `--raw`, the tool refuses a block stream it did not write. It creates no output.
    const Result notOurs = Km({"decrypt-file", "--key", key_, Path("host.enc"), Path("out")});
    EXPECT_EQ(notOurs.status, 6);
    EXPECT_EQ(notOurs.err, "keymgmt: '" + Path("host.enc") +
                               "' holds a block stream that encrypt-stream did not write (use --raw) (0x80004005)\n");
    EXPECT_FALSE(std::filesystem::exists(Path("out")));
    // With `--raw`, the output is byte for byte the host's plaintext stream.
    ASSERT_EQ(Km({"decrypt-file", "--raw", "--key", key_, Path("host.enc"), Path("out")}).status, 0);
    EXPECT_EQ(ReadFile(Path("out")),
              std::string(reinterpret_cast<const char*>(plainBytes->GetData()), plainBytes->GetSize()));

    // Layouts that lie about the file they hold, or are cut short: nothing
    // is written. A value is a u64 or raw bytes.
    using Value = std::variant<std::uint64_t, std::string>;
    // Writes the marker, then each value as a UInt64 or as a run of raw bytes, encrypts the stream
    // with the host key, and stores it as lie.enc. The encryption is valid, so only the layout can
    // be at fault.
    const auto layout = [&](const std::string& marker, const std::vector<Value>& contents) {
        VSerialization::WriteBlockStream* values = VSerialization::CreateSafeWriteBlockStream(nullptr, 1);
        values->WriteString(marker.c_str());
        for (const Value& value : contents) {
            if (const auto* size = std::get_if<std::uint64_t>(&value)) {
                values->WriteUInt64(*size);
            } else {
                const std::string& piece = std::get<std::string>(value);
                values->WriteBytes(piece.data(), static_cast<std::uint32_t>(piece.size()));
            }
        }
        VSerialization::WriteBlockStream* sealed = nullptr;
        EXPECT_EQ(host->EncryptStream(values, &sealed, nullptr), S_OK);
        std::unique_ptr<VDataType::Binary> bytes(sealed->GetContents());
        values->Release();
        sealed->Release();
        WriteFile(Path("lie.enc"), std::string(reinterpret_cast<const char*>(bytes->GetData()), bytes->GetSize()));
    };
    const std::string v1 = "KEYMGMT_FILE_V1", v2 = "KEYMGMT_FILE_V2";
    // Exactly 1048576 bytes, one full piece. The case with 1048577 bytes is one byte too long for
    // a piece.
    const std::string fullPiece(1048576, 'p');
    const std::string notHeld = "does not hold the file it describes";
    const std::string holdsMore = "holds more than the file it describes";
    // In the first layout, a size is followed by pieces. The cases reject a size larger than the
    // bytes (10 against 5), bytes split 3+2 under size 5, an extra piece after 3 bytes, and an
    // empty piece after size 0.
    const struct {
        std::string marker;
        std::vector<Value> values;
        std::string what;
    } lies[] = {
        {v1, {10u, "short"}, notHeld},
        {v1, {5u, "sho", "rt"}, notHeld},
        {v1, {3u, "abc", "d"}, holdsMore},
        {v1, {0u, ""}, holdsMore},
        // The second layout: no end, a size at the end that is not the
        // bytes', a short piece before another, an empty or too long piece,
        // anything after the end.
        {v2, {}, notHeld},
        {v2, {"abc"}, notHeld},
        {v2, {fullPiece}, notHeld},
        {v2, {"abc", 4u}, notHeld},
        {v2, {"abc", 2u}, notHeld},
        {v2, {"ab", "c", 3u}, notHeld},
        {v2, {"", 0u}, notHeld},
        {v2, {fullPiece + "p", 1048577u}, notHeld},
        {v2, {5u}, notHeld},
        {v2, {"abc", 3u, "d"}, holdsMore},
        {v2, {0u, 0u}, holdsMore},
    };
    // Each lie is read by `decrypt-file` and by `rewrap`. Both must fail with status 6 and the
    // message chosen for that lie.
    for (const auto& lie : lies) {
        SCOPED_TRACE(lie.marker + " " + lie.what + " " + std::to_string(lie.values.size()));
        layout(lie.marker, lie.values);
        for (const std::string command : {"decrypt-file", "rewrap"}) {
            std::vector<std::string> args = {command, "--key", key_, Path("lie.enc"), Path("out")};
            // `rewrap` takes `--to-key` right after the command name. Inserting at index 1 keeps
            // the rest of the arguments in place.
            if (command == "rewrap") args.insert(args.begin() + 1, {"--to-key", key_});
            // The output is refilled before every run, so a write of any kind would show.
            WriteFile(Path("out"), "previous contents");
            const Result r = Km(args);
            EXPECT_EQ(r.status, 6) << r;
            EXPECT_EQ(r.err, "keymgmt: '" + Path("lie.enc") + "' " + lie.what + " (0x80004005)\n");
            EXPECT_EQ(ReadFile(Path("out")), "previous contents");
        }
    }

    // Whole files, both ways.
    WriteFile(Path("in.bin"), RandomBytes(100000, 3));
    // The host encrypts a 100000-byte file that the tool decrypts, and the tool encrypts a file
    // that the host decrypts.
    ASSERT_EQ(host->EncryptFile(vtkm_test::Wide(Path("in.bin")).c_str(), vtkm_test::Wide(Path("host.file")).c_str()),
              S_OK);
    ASSERT_EQ(Km({"decrypt-file", "--key", key_, Path("host.file"), Path("tool.plain")}).status, 0);
    EXPECT_TRUE(ReadFile(Path("tool.plain")) == ReadFile(Path("in.bin")));
    ASSERT_EQ(Km({"encrypt-file", "--key", key_, Path("in.bin"), Path("tool.file")}).status, 0);
    ASSERT_EQ(host->DecryptFile(vtkm_test::Wide(Path("tool.file")).c_str(),
                                vtkm_test::Wide(Path("host.plain")).c_str(), nullptr),
              S_OK);
    EXPECT_TRUE(ReadFile(Path("host.plain")) == ReadFile(Path("in.bin")));
}

#if !defined(_WIN32)  // POSIX permission bits
// Writes 5 bytes over a 100000-byte output with mode 0640. The round trip proves no tail of the
// old bytes is left, and the mode must stay 0640 instead of the 0600 given to new files.
TEST_F(KeymgmtFiles, AnExistingOutputIsReplacedWholeAndKeepsItsPermissions) {
    WriteFile(Path("in.bin"), "short");
    WriteFile(Path("out"), std::string(100000, 'o'));
    ::chmod(Path("out").c_str(), 0640);
    ASSERT_EQ(Km({"encrypt-file", "--key", key_, Path("in.bin"), Path("out")}).status, 0);
    ASSERT_EQ(Km({"decrypt-file", "--key", key_, Path("out"), Path("back")}).status, 0);
    EXPECT_EQ(ReadFile(Path("back")), "short");
    struct stat st {};
    ASSERT_EQ(::stat(Path("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}
#endif

TEST_F(KeymgmtFiles, AFailureLeavesNoOutputAndKeepsAnOldOne) {
    // A second key makes the store hold two, which the "none of the 2 keys" messages expect.
    const std::string other = NewKey();
    const std::string plain = RandomBytes(200000, 7);
    WriteFile(Path("in.bin"), plain);
    ASSERT_EQ(Km({"encrypt-file", "--key", key_, Path("in.bin"), Path("whole.enc")}).status, 0);
    ASSERT_EQ(Km({"encrypt-stream", "--key", key_, Path("in.bin"), Path("stream.enc")}).status, 0);
    const std::string whole = ReadFile(Path("whole.enc"));
    const std::string stream = ReadFile(Path("stream.enc"));
    // Flips bit 0x10 of one byte in a copy, leaving the original intact.
    auto flipped = [](std::string bytes, std::size_t at) {
        bytes[at] ^= 0x10;
        return bytes;
    };
    WriteFile(Path("whole.flipped"), flipped(whole, whole.size() / 2));
    // Removing one byte from the end, or 100 bytes for the stream form, cuts each file short.
    WriteFile(Path("whole.cut"), whole.substr(0, whole.size() - 1));
    WriteFile(Path("stream.flipped"), flipped(stream, stream.size() / 2));
    WriteFile(Path("stream.cut"), stream.substr(0, stream.size() - 100));
    std::string badChunkSize = whole;  // the whole-file form's header, chunk size made non-zero
    // The changed byte sits 19 + 8 + 2 + 8 + 2 + 8 = 47 bytes after the start of the marker, which
    // is 19 characters long. Setting it to 1 must be reported as data behind the stream, also with
    // `--raw`.
    badChunkSize[whole.find("VLTN_ENCRYPT_VER_10") + 19 + 8 + 2 + 8 + 2 + 8] = 1;
    WriteFile(Path("header.bad"), badChunkSize);
    // Bytes appended after a valid stream must be refused rather than ignored.
    WriteFile(Path("stream.long"), stream + "appended");
    std::filesystem::create_directory(Path("dir"));
    const std::string missing = "{00000007-0000-0000-0000-000000000000}";

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string out = Path("out");
    // Cases with an empty expected message are checked only for shape, in the loop below.
    const std::vector<Case> cases = {
        {{"encrypt-file", "--key", key_, Path("nothing"), out}, 3,
         "keymgmt: cannot open the input '" + Path("nothing") + "': " + NoFileText() + "\n"},
        {{"encrypt-stream", "--key", key_, Path("dir"), out}, 2,
         "keymgmt: the input '" + Path("dir") + "' is a directory (0x80070057)\n"},
#if !defined(_WIN32)  // /proc
        // A file that tells a size of 0 and holds more.
        {{"encrypt-stream", "--key", key_, "/proc/self/stat", out}, 5,
         "keymgmt: '/proc/self/stat' changed size while it was read (0x80004005)\n"},
#endif
        {{"encrypt-file", "--key", key_, Path("in.bin"), Path("in.bin")}, 2,
         "keymgmt: the output '" + Path("in.bin") + "' is the input file itself (0x80070057)\n"},
        {{"decrypt-file", "--key", key_, Path("whole.enc"), Path("dir")}, 2,
         "keymgmt: the output '" + Path("dir") + "' is a directory (0x80070057)\n"},
        {{"encrypt-file", "--key", key_, Path("in.bin"), Path("none/out")}, 3,
         "keymgmt: cannot create a file in '" + Path("none") + "': " + NoFolderText() + "\n"},
        {{"encrypt-file", "--key", missing, Path("in.bin"), out}, 3,
         "keymgmt: no key " + missing + " in the key store '" + Store() + "' (0x00000001)\n"},
        {{"decrypt-file", "--key", key_, Path("in.bin"), out}, 6,
         "keymgmt: '" + Path("in.bin") + "' is not an encrypted file (0x80004005)\n"},
        {{"decrypt-file", "--key", other, Path("whole.enc"), out}, 6,
         "keymgmt: cannot decrypt '" + Path("whole.enc") + "'" + kDamaged},
        {{"decrypt-file", "--key", other, Path("stream.enc"), out}, 6,
         "keymgmt: cannot decrypt '" + Path("stream.enc") + "'" + kDamaged},
        {{"decrypt-file", "--key", key_, Path("whole.flipped"), out}, 6,
         "keymgmt: cannot decrypt '" + Path("whole.flipped") + "'" + kDamaged},
        {{"decrypt-file", "--key", key_, Path("whole.cut"), out}, 6,
         "keymgmt: cannot decrypt '" + Path("whole.cut") + "'" + kDamaged},
        {{"decrypt-file", "--key", key_, Path("stream.flipped"), out}, 6, ""},
        // Without --key every key is tried; a damaged file opens with none.
        {{"decrypt-file", Path("whole.flipped"), out}, 6,
         "keymgmt: none of the 2 keys decrypts '" + Path("whole.flipped") +
             "' (it is damaged or was encrypted with a key not in the store) (0x80004005)\n"},
        {{"decrypt-file", Path("stream.flipped"), out}, 6,
         "keymgmt: none of the 2 keys decrypts '" + Path("stream.flipped") +
             "' (it is damaged or was encrypted with a key not in the store) (0x80004005)\n"},
        {{"verify", "--key", key_, Path("whole.flipped")}, 6,
         "keymgmt: cannot decrypt '" + Path("whole.flipped") + "'" + kDamaged},
        {{"verify", Path("stream.cut")}, 6, ""},
        {{"verify", "--key", other, Path("stream.enc")}, 6,
         "keymgmt: cannot decrypt '" + Path("stream.enc") + "'" + kDamaged},
        {{"rewrap", "--key", key_, "--to-key", other, Path("whole.cut"), out}, 6,
         "keymgmt: cannot decrypt '" + Path("whole.cut") + "'" + kDamaged},
        {{"rewrap", "--to-key", other, Path("stream.flipped"), out}, 6, ""},
        {{"rewrap", "--key", key_, "--to-key", missing, Path("whole.enc"), out}, 3,
         "keymgmt: no key " + missing + " in the key store '" + Store() + "' (0x00000001)\n"},
        {{"decrypt-file", "--key", key_, Path("stream.cut"), out}, 6, ""},
        {{"decrypt-file", "--key", key_, Path("header.bad"), out}, 6,
         "keymgmt: '" + Path("header.bad") + "' holds data behind its encrypted stream (0x80004005)\n"},
        {{"decrypt-file", "--raw", "--key", key_, Path("header.bad"), out}, 6,
         "keymgmt: '" + Path("header.bad") + "' holds data behind its encrypted stream (0x80004005)\n"},
        {{"decrypt-file", "--raw", "--key", key_, Path("stream.long"), out}, 6,
         "keymgmt: '" + Path("stream.long") + "' holds data behind its encrypted stream (0x80004005)\n"},
    };
    // Every case starts with the same old output and the same directory listing. Both must be
    // unchanged whatever the command, its status or its message.
    for (const Case& c : cases) {
        // Traces the command and the argument before last, which is the input path in most cases.
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 2]);
        WriteFile(out, "previous contents");
        const std::vector<std::string> before = Listing();
        const Result r = Km(c.args);
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.out, "");
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        } else {
            // An unchecked message must still be exactly one line starting with "keymgmt: ".
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.err.rfind("keymgmt: ", 0), 0u) << r.err;
        }
        EXPECT_EQ(ReadFile(out), "previous contents");
        // The listing is taken after `out` is rewritten, so a leftover temporary or partial file
        // shows up as an extra name.
        EXPECT_EQ(Listing(), before) << "no temporary or partial file is left";
    }
}

TEST_F(KeymgmtFiles, OutputsNeverReplaceTheStoreOrItsKeyFile) {
    WriteFile(Path("in.bin"), "data");
    const std::string store = ReadFile(Store());
    const std::string keyFile = ReadFile(KeyFile());
    // "./keys.store" names the store through another spelling, so the tool must compare the files
    // themselves and not only the path text.
    for (const std::string& target : {Store(), KeyFile(), Path("./keys.store")}) {
        for (const char* command : {"encrypt-file", "encrypt-stream"}) {
            SCOPED_TRACE(std::string(command) + " " + target);
            const Result r = Km({command, "--key", key_, Path("in.bin"), target});
            EXPECT_EQ(r.status, 2) << r;
            EXPECT_EQ(r.err, "keymgmt: the output '" + target + "' is the key store or its key file (0x80070057)\n");
        }
    }
    // The store and key file are read back byte for byte, and the listing has no stray output.
    EXPECT_EQ(ReadFile(Store()), store);
    EXPECT_EQ(ReadFile(KeyFile()), keyFile);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"in.bin", "keys.store", "master.key"}));
}

TEST_F(KeymgmtFiles, LocksOfAnotherProcessRefuseTheOperation) {
    WriteFile(Path("in.bin"), RandomBytes(5000, 1));
    ASSERT_EQ(Km({"encrypt-file", "--key", key_, Path("in.bin"), Path("in.enc")}).status, 0);
    // `out` exists before any case, so its lock case can check that it was not replaced.
    WriteFile(Path("out"), "previous contents");
    struct Case {
        std::string locked;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {Path("in.bin"), {"encrypt-file", "--key", key_, Path("in.bin"), Path("x")},
         "keymgmt: the input '" + Path("in.bin") + "' is locked by another process (0x80070021)\n"},
        {Path("in.bin"), {"encrypt-stream", "--key", key_, Path("in.bin"), Path("x")},
         "keymgmt: the input '" + Path("in.bin") + "' is locked by another process (0x80070021)\n"},
        {Path("in.enc"), {"decrypt-file", "--key", key_, Path("in.enc"), Path("x")},
         "keymgmt: the input '" + Path("in.enc") + "' is locked by another process (0x80070021)\n"},
        {Path("out"), {"encrypt-file", "--key", key_, Path("in.bin"), Path("out")},
         "keymgmt: the output '" + Path("out") + "' is locked by another process (0x80070021)\n"},
        {Path("out"), {"decrypt-file", "--key", key_, Path("in.enc"), Path("out")},
         "keymgmt: the output '" + Path("out") + "' is locked by another process (0x80070021)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " with " + c.locked + " locked");
        const std::vector<std::string> before = Listing();
        // A second handle in this process takes an exclusive lock on the file named by the case.
        // The tool, running as another process, must refuse that file with status 5.
        VFileSystem::WriteableFilePtr holder =
            VFileSystem::CreateWriteableFile(vtkm_test::Wide(c.locked).c_str(), VFileSystem::KeepOnDestroy);
        ASSERT_TRUE(holder->Lock(true));
        const Result r = Km(c.args);
        EXPECT_EQ(r.status, 5) << r;
        EXPECT_EQ(r.err, c.err);
        // A refused lock leaves no new file and keeps the old output.
        EXPECT_EQ(Listing(), before);
        EXPECT_EQ(ReadFile(Path("out")), "previous contents");
        // The lock is released before the next case locks another file.
        holder->Close();
    }
}

TEST_F(KeymgmtFiles, IsEncryptedNeedsNoStore) {
    WriteFile(Path("plain"), "just text");
    ASSERT_EQ(Km({"encrypt-file", "--key", key_, Path("plain"), Path("whole")}).status, 0);
    ASSERT_EQ(Km({"encrypt-stream", "--key", key_, Path("plain"), Path("stream")}).status, 0);
    // The first 44 bytes of a whole-form file still count as encrypted, while 43 bytes do not.
    // This pins how much of the header `is-encrypted` reads.
    const std::string head = ReadFile(Path("whole")).substr(0, 44);
    WriteFile(Path("head44"), head);
    WriteFile(Path("head43"), head.substr(0, 43));
    std::filesystem::create_directory(Path("dir"));
    // The statuses are 0 for encrypted and 1 for not encrypted, which covers the plain file and
    // the key store. A missing path gives 3 and a directory gives 2.
    const std::vector<std::pair<std::string, int>> cases = {
        {"whole", 0}, {"stream", 0}, {"head44", 0}, {"head43", 1}, {"plain", 1}, {"keys.store", 1},
        {"missing", 3}, {"dir", 2},
    };
    for (const auto& [name, status] : cases) {
        SCOPED_TRACE(name);
        // No --store, no --key-file and no registry: the question needs none.
        const Result r = Tool({"--registry", Path("no.reg"), "is-encrypted", Path(name.c_str())});
        EXPECT_EQ(r.status, status) << r;
        EXPECT_EQ(r.out, "");
        // Only the yes and no answers must be silent; the errors may print a message.
        if (status <= 1) {
            EXPECT_EQ(r.err, "");
        }
    }
}

// ---------------------------------------------------------------------------
// Progress and interrupts

#if !defined(_WIN32)  // needs a pseudo-terminal
TEST_F(KeymgmtFiles, ProgressIsShownOnATerminalOnly) {
    WriteFile(Path("in.bin"), RandomBytes(3 * 1048576, 5));
    RunOptions terminal;
    // Standard error is made a terminal, which turns progress on.
    terminal.stderrTerminal = true;
    const Result e = Km({"encrypt-file", "--key", key_, Path("in.bin"), Path("out.enc")}, terminal);
    ASSERT_EQ(e.status, 0) << e;
    // The final progress line starts with a carriage return and ends with "\x1b[K", which erases
    // the rest of the line. 3 × 1048576 bytes appear as "3.0 MiB".
    EXPECT_NE(e.err.find("\rkeymgmt: encrypted '" + Path("in.bin") + "' (3.0 MiB)\x1b[K"), std::string::npos) << e.err;
    const Result s = Km({"encrypt-stream", "--key", key_, Path("in.bin"), Path("out.str")}, terminal);
    ASSERT_EQ(s.status, 0) << s;
    // The stream form's line also gives the output size after "to ". Only the part before that is
    // checked.
    EXPECT_NE(s.err.find("\rkeymgmt: encrypted '" + Path("in.bin") + "' in the stream form (3.0 MiB to "),
              std::string::npos)
        << s.err;
    const Result d = Km({"decrypt-file", "--key", key_, Path("out.str"), Path("back")}, terminal);
    ASSERT_EQ(d.status, 0) << d;
    EXPECT_NE(d.err.find("\rkeymgmt: decrypted '" + Path("out.str") + "' (3.0 MiB)\x1b[K"), std::string::npos) << d.err;
    EXPECT_TRUE(ReadFile(Path("back")) == ReadFile(Path("in.bin")));

    // A failure clears the progress line and prints the error alone.
    const Result f = Km({"decrypt-file", "--key", key_, Path("in.bin"), Path("x")}, terminal);
    EXPECT_EQ(f.status, 6);
    EXPECT_EQ(f.err.find("decrypted"), std::string::npos) << f.err;
}
#endif

#if !defined(_WIN32)  // needs a FIFO and SIGTERM
TEST_F(KeymgmtFiles, AnInterruptRemovesTheUnfinishedOutput) {
    // Reading a FIFO whose writer writes nothing blocks the encryption after
    // the output's temporary file exists: the signal always lands mid-way.
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    WriteFile(Path("out"), "previous contents");
    const std::vector<std::string> before = Listing();
    RunOptions interrupt;
    bool sawTemporary = false;
    // Opens the writer so the tool can get past its open. It then polls every 10 ms, for up to 20
    // s, for the temporary file of `out`, whose name starts with ".out.keymgmt-". Only then does
    // it send SIGTERM, so the signal lands while the temporary file exists.
    interrupt.whileRunning = [&](pid_t pid) {
        const int writer = OpenFifoWriter(Path("fifo"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!sawTemporary && std::chrono::steady_clock::now() < deadline) {
            for (const std::string& name : Listing()) {
                if (name.rfind(".out.keymgmt-", 0) == 0) sawTemporary = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGTERM);
        ::close(writer);
    };
    const Result r = Km({"encrypt-file", "--key", key_, Path("fifo"), Path("out")}, interrupt);
    EXPECT_TRUE(sawTemporary);
    // The exit status is 128 plus the signal number, which is 143 where SIGTERM is 15. The listing
    // and the old output must be as before.
    EXPECT_EQ(r.status, 128 + SIGTERM) << r;
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(ReadFile(Path("out")), "previous contents");
}
#endif

}  // namespace
}  // namespace keymgmt_test
