#pragma once

// The commands of keymgmt. Each returns the exit status of a normal end
// (Ok, or No for a predicate whose answer is "no") and throws Failure for
// everything else. Output goes to standard output through Print, errors
// and progress to standard error.

#include <optional>
#include <string>

#include "tools/keymgmt/Failure.h"
#include "tools/keymgmt/Store.h"

namespace keymgmt {

// Writes to standard output. Whether every write reached it is checked once
// at the end (main flushes and tests the stream).
void Print(const std::string& text);

// `force` adopts a key file that is too short or open to other users (with
// a warning) instead of refusing it.
Exit RunInit(const Settings& settings, bool newKeyFile, bool force);
Exit RunCreateKey(const Settings& settings, const std::optional<std::string>& id);
Exit RunDeleteKey(const Settings& settings, const std::string& id);
Exit RunHasKey(const Settings& settings, const std::string& id);
Exit RunList(const Settings& settings, bool json);
Exit RunInfo(const Settings& settings, bool json);
Exit RunChangeMasterKey(const Settings& settings, const std::string& newKeyFile,
                        const std::optional<std::string>& newStore, bool force);

Exit RunEncryptString(const Settings& settings, const std::string& key, const std::optional<std::string>& text);
Exit RunDecryptString(const Settings& settings, const std::optional<std::string>& key,
                      const std::optional<std::string>& legacyPasswordFile, const std::optional<std::string>& text);

Exit RunEncryptFile(const Settings& settings, const std::string& key, const std::string& in, const std::string& out);
// decrypt-file and verify without a key try every key of the store.
Exit RunDecryptFile(const Settings& settings, const std::optional<std::string>& key, const std::string& in,
                    const std::string& out, bool raw);
Exit RunVerify(const Settings& settings, const std::optional<std::string>& key, const std::string& in);
Exit RunRewrap(const Settings& settings, const std::optional<std::string>& key, const std::string& toKey,
               const std::string& in, const std::string& out);
Exit RunRewrapString(const Settings& settings, const std::optional<std::string>& key, const std::string& toKey,
                     const std::optional<std::string>& text);
Exit RunEncryptStream(const Settings& settings, const std::string& key, const std::string& in,
                      const std::string& out);
Exit RunIsEncrypted(const std::string& file);
Exit RunDoctor(const Settings& settings, bool json);

// Creates a key file of 64 random bytes at `path` (mode 0600, never over an
// existing file). Shared by init and change-master-key.
void CreateKeyFile(const std::wstring& path);

// "" for a path without a directory part, else the directory ("/" for a
// file in the root).
std::wstring DirectoryOf(const std::wstring& path);

}  // namespace keymgmt
