// encrypt-string and decrypt-string: hex texts made by the encryptors from
// text given as an argument or on standard input.

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include "FileSystem/FileSystemUtils.h"
#include "services/VEncryptor.h"
#include "tools/keymgmt/Commands.h"
#include "tools/keymgmt/Text.h"

namespace keymgmt {
namespace {

// Appends to a string that holds a secret without leaving copies behind in
// released memory: growing moves the bytes into a new string and wipes the
// old one.
void AppendSecret(std::string& text, const char* data, std::size_t size) {
    if (text.size() + size > text.capacity()) {
        std::string larger;
        larger.reserve(2 * (text.size() + size));
        larger.append(text);
        Wipe(text);
        text.swap(larger);
    }
    text.append(data, size);
}

void StripOneNewline(std::string& text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
}

// TEXT as given, or all of standard input without its final line feed.
std::string ReadText(const std::optional<std::string>& argument) {
    if (argument) return *argument;
    std::string text;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) AppendSecret(text, buffer, n);
    os::Wipe(buffer, sizeof buffer);
    if (std::ferror(stdin)) {
        Wipe(text);
        throw Failure(Exit::Failed, "cannot read standard input", E_FAIL);
    }
    StripOneNewline(text);
    return text;
}

// The library's strings are NUL-terminated wide text: a NUL byte would cut
// the text short and invalid UTF-8 would be replaced, both silently.
void RequireText(std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos || !IsValidUtf8(text)) {
        Wipe(text);
        throw Failure(Exit::Usage,
                      std::string(what) +
                          " is not UTF-8 text without NUL characters (encrypt-file and encrypt-stream take any bytes)",
                      E_INVALIDARG);
    }
}

std::wstring ReadPassword(const std::string& file) {
    const std::wstring path = PathArgument(file, "--legacy-password-file");
    if (!VFileSystem::IsFile(path.c_str())) {
        throw Failure(Exit::NotFound, "password file '" + file + "' not found", HR_FILE_NOT_FOUND);
    }
    std::ifstream in(file, std::ios::binary);
    std::string password((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        Wipe(password);
        throw Failure(Exit::Failed, "cannot read the password file '" + file + "'", E_FAIL);
    }
    StripOneNewline(password);
    RequireText(password, "the legacy password");
    std::wstring wide = Wide(password);
    Wipe(password);
    return wide;
}

// Texts of the legacy scheme begin with the version 00000000 or 00000001.
bool IsLegacyText(const std::string& text) {
    return text.size() > 8 && (text.rfind("00000000", 0) == 0 || text.rfind("00000001", 0) == 0);
}

}  // namespace

Exit RunEncryptString(const Settings& settings, const std::string& key, const std::optional<std::string>& text) {
    const GUID id = GuidArgument(key);
    std::string plaintext = ReadText(text);
    RequireText(plaintext, "the text");
    std::wstring wide = Wide(plaintext);
    Wipe(plaintext);
    try {
        const Store store = Store::Open(settings);
        const EncryptorPtr encryptor = store.Encryptor(id, nullptr);
        const VBase::ReturnWString encrypted = encryptor->EncryptString(wide.c_str(), 0);
        Wipe(wide);
        Print(Narrow(encrypted.str()) + "\n");
    } catch (const VBase::Message& e) {
        Wipe(wide);
        throw Failure(Exit::Failed, "cannot encrypt the text" + Explain(e), E_FAIL);
    } catch (...) {
        Wipe(wide);
        throw;
    }
    return Exit::Ok;
}

namespace {

// Decrypts `encrypted` with the key `id`, or with whichever key of the store
// opens it, and hands the plaintext to `use` (wiped afterwards).
void DecryptText(const Store& store, const std::optional<GUID>& id, const std::optional<std::string>& passwordFile,
                 std::string& encrypted, const std::function<void(VBase::ReturnWString&)>& use) {
    RequireText(encrypted, "the encrypted text");
    const bool legacy = IsLegacyText(encrypted);
    if (legacy && !passwordFile) {
        throw Failure(Exit::Usage, "the text was written by the legacy scheme: give --legacy-password-file",
                      E_INVALIDARG);
    }
    std::wstring password;
    if (passwordFile) password = ReadPassword(*passwordFile);
    struct WipeOnExit {
        std::wstring& secret;
        ~WipeOnExit() { Wipe(secret); }
    } wipePassword{password};

    std::vector<GUID> candidates;
    if (id) {
        store.RequireKey(*id);
        candidates.push_back(*id);
    } else {
        // The hex text does not name its key; the keys are key-committing,
        // so at most one of them opens it, and a wrong one fails at once.
        candidates = store.Keys();
        if (candidates.empty()) {
            throw Failure(Exit::NotFound, "the key store '" + store.StoreName() + "' holds no keys", S_FALSE);
        }
        // A legacy text is decrypted with the password alone; any key will
        // carry the encryptor.
        if (legacy) candidates.resize(1);
    }

    const std::wstring wide = Wide(encrypted);
    std::string lastError;
    for (const GUID& candidate : candidates) {
        const EncryptorPtr encryptor = store.Encryptor(candidate, passwordFile ? password.c_str() : nullptr);
        VBase::ReturnWString plaintext;
        try {
            plaintext = encryptor->DecryptString(wide.c_str());
        } catch (const VBase::Message& e) {
            lastError = Explain(e);
            continue;
        }
        struct WipeText {
            VBase::ReturnWString& text;
            // The returned object is ours and not const underneath.
            ~WipeText() { os::Wipe(const_cast<wchar_t*>(text.c_str()), text.size() * sizeof(wchar_t)); }
        } wipeText{plaintext};
        use(plaintext);
        return;
    }
    if (candidates.size() > 1) {
        throw Failure(Exit::Corrupt,
                      "none of the " + std::to_string(candidates.size()) + " keys decrypts the text" + lastError,
                      E_FAIL);
    }
    throw Failure(Exit::Corrupt, "cannot decrypt the text: it is damaged or was encrypted with another key" + lastError,
                  E_FAIL);
}

}  // namespace

Exit RunDecryptString(const Settings& settings, const std::optional<std::string>& key,
                      const std::optional<std::string>& legacyPasswordFile, const std::optional<std::string>& text) {
    std::optional<GUID> id;
    if (key) id = GuidArgument(*key);
    std::string encrypted = ReadText(text);
    const Store store = Store::Open(settings);
    DecryptText(store, id, legacyPasswordFile, encrypted, [](VBase::ReturnWString& plaintext) {
        std::string narrow = Narrow(plaintext.str());
        narrow.push_back('\n');
        Print(narrow);
        Wipe(narrow);
    });
    return Exit::Ok;
}

Exit RunRewrapString(const Settings& settings, const std::optional<std::string>& key, const std::string& toKey,
                     const std::optional<std::string>& text) {
    std::optional<GUID> id;
    if (key) id = GuidArgument(*key);
    const GUID to = GuidArgument(toKey);
    std::string encrypted = ReadText(text);
    const Store store = Store::Open(settings);
    const EncryptorPtr target = store.Encryptor(to, nullptr);
    DecryptText(store, id, std::nullopt, encrypted, [&](VBase::ReturnWString& plaintext) {
        try {
            Print(Narrow(target->EncryptString(plaintext.c_str(), 0).str()) + "\n");
        } catch (const VBase::Message& e) {
            throw Failure(Exit::Failed, "cannot encrypt the text with key " + GuidText(to) + Explain(e), E_FAIL);
        }
    });
    return Exit::Ok;
}

}  // namespace keymgmt
