#pragma once

// Registry service. On Windows it reads the system registry (root hive 3 is
// HKEY_LOCAL_MACHINE), unless a hive file is set for the hive. Elsewhere, and
// for a hive whose file is set, each root hive is kept in one text file in
// the registry-export format:
//
//   Windows Registry Editor Version 5.00
//
//   [SOFTWARE\Veltrane\Arvel Suite]
//   "KeyStore Path"="/var/lib/arvel/keystore.bin"
//   "Key Path"="/etc/arvel/master.key"
//
// The first non-empty line must be the header. Sections name a key path,
// relative to the hive (a leading "HKEY_LOCAL_MACHINE\" or the like naming the
// file's own hive is accepted and dropped). Values are strings, "Name"="value"
// or @="value" for the unnamed value, with \\ and \" as the only escapes.
// Lines starting with ';' are comments. Key and value names compare
// case-insensitively. The file is UTF-8 (an optional byte-order mark is
// skipped) or UTF-16LE with its byte-order mark. A key exists when a section
// names it or a key below it.
//
// Each open re-reads the hive file; nothing is cached.

#include <cstdint>
#include <map>
#include <string>

#include "services/VBase.h"

namespace VRegistry {

enum RootHives : std::int32_t {
    HIVE_CLASSES_ROOT = 0,
    HIVE_CURRENT_USER = 1,
    HIVE_CURRENT_CONFIG = 2,
    HIVE_LOCAL_MACHINE = 3,  // the machine-wide hive
    HIVE_USERS = 4,
};

// Thrown for a hive file that is missing, unreadable or malformed (its text
// names the line), a key that does not exist (in a hive file or in the
// system registry), a registry key that cannot be read, and a value that
// does not exist. Id: 2 for something missing, 13 for malformed contents, otherwise
// the Windows error code of the failed read.
class VTKM_EXPORT KeyException : public VBase::Message {
public:
    using VBase::Message::Message;
    KeyException() = default;
    explicit KeyException(const VBase::Message& message) : VBase::Message(message) {}
};

// Keeps the registry service usable while it lives. Holding one is cheap.
class VTKM_EXPORT Initializer {
public:
    Initializer() noexcept;
    ~Initializer();
    Initializer(const Initializer&) = delete;
    Initializer& operator=(const Initializer&) = delete;
};

// An open registry key: a snapshot of its string values taken when it was
// opened. Release it with CloseAndRelease().
class VTKM_EXPORT Key {
public:
    virtual ~Key();
    virtual bool ValueExists(const wchar_t* name) const;
    // Throws KeyException when the value does not exist.
    virtual VBase::ReturnWString ReadStringValue(const wchar_t* name) const;
    virtual void CloseAndRelease();

    // Internal: values keyed by their lower-cased names.
    explicit Key(std::map<std::wstring, std::wstring> values);

private:
    std::map<std::wstring, std::wstring> values_;
};

// Opens `path` (backslash-separated, relative to the hive) in the hive file of
// `root`, or in the system registry where that is the hive (its string
// values, read when the key is opened). `create` must be false: the service
// never writes hive files or the registry.
// Throws KeyException as described above.
VTKM_EXPORT Key* OpenKeyFromRoot(RootHives root, const wchar_t* path, bool create);

// Where the hive file of `root` lives. The defaults are
// /etc/vregistry/machine.reg for HIVE_LOCAL_MACHINE and
// /etc/vregistry/<name>.reg for the others (classes, user, config, users).
// On Windows there is no default: the hive is the system registry's, and
// GetHiveFile returns an empty path, until a file is set; a file set there
// takes the hive's place (tests, and the tool's --registry FILE, read their
// own settings without touching the machine's). The setting is process-wide
// and thread-safe; an empty path restores the default.
VTKM_EXPORT void SetHiveFile(RootHives root, const wchar_t* path);
VTKM_EXPORT VBase::ReturnWString GetHiveFile(RootHives root);

}  // namespace VRegistry
