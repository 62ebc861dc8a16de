/*
 * Builds the manual-style help text of the key-management command-line tool: one page for the tool
 * as a whole and one for each command, each held as a constant raw string. HelpPage maps a command
 * name to its page and hands it to WithExitStatus. WithExitStatus swaps the page's %EXIT%
 * placeholder for the shared exit-status table, and on most command pages it puts a short
 * global-options block before that table. Because the shared pieces are written once, every page
 * lists the same exit codes. An unknown command yields an empty string. The only state is the
 * lookup map in HelpPage, built on the first call and never changed.
 */
#include "tools/keymgmt/HelpText.h"

#include <map>

namespace keymgmt {
namespace {

// The exit-status table shared by every page. It carries no placeholder of its own and is only
// ever inserted by WithExitStatus. Its codes are plain text: nothing in this file links them to
// the values the commands return, so changing a command's status means editing this table by hand.
// The table's final line feed, plus the line feed a page puts right after %EXIT%, leaves one blank
// line before the next heading, such as EXAMPLES.
constexpr char kExitStatus[] = R"(EXIT STATUS
       0   success (has-key, is-encrypted: yes)
       1   has-key, is-encrypted: no
       2   usage: a bad command line, option or argument
       3   not found: a key, a file, or a path the registry should give
       4   wrong key file: the key file does not open the key store
       5   busy: another process holds a file locked, or changed the key
           store while the command ran
       6   corrupt input: damaged, not encrypted, or not a key store
       7   any other failure
       8   create-key: the key store holds a key with that id already
)";

// The tool page, shown for the empty command name. It is two raw literals that the compiler joins
// into one array. The second literal begins with the placeholder, so the exit table lands between
// COMMANDS and the paragraph on the error format. Text inside any of these raw strings must never
// contain a closing parenthesis directly followed by a double quote, because that ends the literal
// early.
constexpr char kToolPage[] = R"(NAME
       keymgmt - keep AES-256 keys in an encrypted key store and encrypt
       data with them

SYNOPSIS
       keymgmt [--store PATH] [--key-file PATH] [--registry FILE] COMMAND
               [ARGUMENTS]
       keymgmt COMMAND --help
       keymgmt --version

DESCRIPTION
       keymgmt is the command-line host of libVTKeyMgmt. A key store is one
       encrypted file that holds AES-256 keys, each named by a GUID such as
       {85C11F56-D6C4-4273-B76D-1AD444F69E23}. It is encrypted under a master
       key derived from the bytes of a separate key file: whoever holds both
       files holds the keys. Key bytes and master-key bytes are never shown.

       Each command is one process: it opens the key store, does its work,
       saves the store when it changed it, and ends. A save replaces the
       store file as a whole; when another process holds the store or saved
       it meanwhile, the save is refused and the store is left as it was.

GLOBAL OPTIONS
       --store PATH
              The key-store file.
       --key-file PATH
              The key file; its raw bytes give the master key.
       --registry FILE
              The machine hive file from which a path that is not given is
              read: values "KeyStore Path" and "Key Path" of the key
              SOFTWARE\Veltrane\Arvel Suite (default
              /etc/vregistry/machine.reg).
       -h, --help
              This page. COMMAND --help shows the page of a command.
       --version
              The tool's version.
       --wait SECONDS
              How long commands that save the store (create-key,
              delete-key, change-master-key) retry when another process
              holds the store or saved it meanwhile (default 10; 0 tries
              once). Each retry reloads the store and redoes the change.
       --sync
              encrypt-file, encrypt-stream, decrypt-file and rewrap sync
              OUT to disk before they rename it into place (and its
              directory after). Without it OUT is written back by the
              system later, as by cp.
       --verbose
              Errors also show the library's own account, in brackets.

       Global options may also follow the command.

COMMANDS
       init [--new-key-file] [--force]
              Create a key store with no keys (and a new key file).
       create-key [GUID]
              Add a new random key; print its id.
       delete-key GUID
              Remove a key.
       has-key GUID
              Exit status 0 when the store holds the key, 1 when not.
       list [--json]
              The key ids in store order, their count, the store's timestamp
              and header tag.
       info [--json]
              The paths, format, key count and timestamp of the store.
       change-master-key --new-key-file PATH [--new-store PATH] [--force]
              Encrypt the store under another key file.
       encrypt-string --key GUID [TEXT]
              Print TEXT (or standard input) as an encrypted hex text.
       decrypt-string [--key GUID] [--legacy-password-file FILE] [TEXT]
              Print the text that an encrypted hex text holds.
       encrypt-file --key GUID IN OUT
              Write the encrypted copy of a file.
       encrypt-stream --key GUID IN OUT
              Write the encrypted copy of a file in the stream form.
       decrypt-file [--key GUID] [--raw] IN OUT
              Write the plain copy of a file in either encrypted form.
       verify [--key GUID] IN
              Decrypt a file without writing anything: 0 intact, 6 not.
       rewrap [--key GUID] --to-key GUID IN OUT
              Encrypt a file's data with another key, without a
              plaintext file.
       rewrap-string [--key GUID] --to-key GUID [TEXT]
              Encrypt a hex text's plaintext with another key.
       is-encrypted FILE
              Exit status 0 when FILE is encrypted, 1 when not.
       doctor [--json]
              Check the key file, the key store and leftovers of saves;
              say what to do about each finding.

       IN may be - (standard input) or a pipe, OUT - (standard output), a
       FIFO or a device: those are read or written as a stream. A regular
       OUT is replaced whole, through a private file held open; a symbolic
       link at OUT is followed only when the caller or root owns it.

)"
                                R"(%EXIT%
       Errors are printed on standard error as one line,
           keymgmt: <message> (0x80004005)
       with the result code in parentheses.

NOTES
       disable-encryption and enable-encryption are not offered: the library
       keeps that switch in the memory of one key-manager object only, so it
       would end with the command that set it. A host that needs it calls
       DisableEncryption on its own key manager.

       Progress of long file operations is shown on standard error when it
       is a terminal.

       The tool holds keys and plaintext, so it keeps itself out of core
       dumps.

SEE ALSO
       docs/keymgmt.md (operator manual), docs/formats.md (file formats)
)";

// Like most command pages, its second literal starts with %EXIT% after OUTPUT. The global-options
// block and the exit table therefore sit between OUTPUT and EXAMPLES in the returned text.
constexpr char kInitPage[] = R"(NAME
       keymgmt init - create a key store with no keys

SYNOPSIS
       keymgmt --store PATH --key-file PATH init [--new-key-file] [--force]

DESCRIPTION
       Creates an empty key store at the --store path, encrypted under the
       key file at the --key-file path, with the current time (UTC) as its
       timestamp. Refuses when anything exists at the store path already.

       Without --new-key-file the key file must exist, hold at least 32
       bytes and be closed to group and others (otherwise exit status 4,
       unless --force). With --new-key-file a new key file of 64 random
       bytes is created first (mode 0600; refused when the path exists), and
       removed again if the store cannot be created.

OPTIONS
       --new-key-file
              Create the key file as well.
       --force
              Adopt an existing key file that is too short or open to
              group or others, with a warning.

OUTPUT
       One line per file created.

)"
                                R"(%EXIT%
EXAMPLES
       keymgmt --store keys.store --key-file master.key init --new-key-file
)";

// This page promises status 8 for an id the store already holds and status 7 when the id cannot be
// printed. Both must agree with the rows of kExitStatus, which appear on this same page right
// after OUTPUT.
constexpr char kCreateKeyPage[] = R"(NAME
       keymgmt create-key - add a new random key to the key store

SYNOPSIS
       keymgmt create-key [GUID]

DESCRIPTION
       Creates a key of 32 random bytes under GUID, or under a new random id
       when GUID is not given, and saves the store. A GUID is written
       {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}; the braces may be left out
       and either case is accepted. Refuses an id that the store holds
       already (exit status 8): replacing a key would make everything
       encrypted with it unreadable (delete it first if that is what you
       mean). Waits for a store that another process holds (--wait).

OUTPUT
       The key's id, upper case with braces, on one line, printed once the
       key is saved. When standard output cannot take it, the id is shown
       on standard error and the exit status is 7.

)"
                                     R"(%EXIT%
EXAMPLES
       id=$(keymgmt create-key)
       keymgmt create-key {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}
)";

// The page ends exactly at the placeholder, so the returned text ends with the exit table's final
// line feed and has no EXAMPLES section. Every other page whose last literal is just %EXIT%
// behaves the same way.
constexpr char kDeleteKeyPage[] = R"(NAME
       keymgmt delete-key - remove a key from the key store

SYNOPSIS
       keymgmt delete-key GUID

DESCRIPTION
       Removes the key GUID and saves the store. Data encrypted with that
       key can no longer be decrypted. Exit status 3 when the store does not
       hold the key.

OUTPUT
       None.

)"
                                     R"(%EXIT%)";

// Statuses 0 and 1 serve here as answers rather than as success and failure, matching the first
// two rows of the shared table. The example runs create-key on any nonzero status, not only on 1.
constexpr char kHasKeyPage[] = R"(NAME
       keymgmt has-key - tell whether the key store holds a key

SYNOPSIS
       keymgmt has-key GUID

DESCRIPTION
       Exit status 0 when the store holds the key GUID, 1 when it does not,
       and another status when the question cannot be answered.

OUTPUT
       None.

)"
                                  R"(%EXIT%
EXAMPLES
       keymgmt has-key "$id" || keymgmt create-key "$id"
)";

// The sample under OUTPUT is fixed text; this file does not produce the listing. A change to the
// real listing or its JSON members has to be copied here by hand.
constexpr char kListPage[] = R"(NAME
       keymgmt list - show the keys of the key store

SYNOPSIS
       keymgmt list [--json]

DESCRIPTION
       Shows the path of the store, its header tag, its timestamp (UTC, or
       "none"), the number of keys and their ids in store order. Never shows
       key bytes.

OPTIONS
       --json
              One JSON object: keyStore, tag, timestamp (null when none),
              count and keys (an array of ids).

OUTPUT
       key store  /var/lib/app/keys.store
       tag        VLTN_KEY_STORE_VER_1.2
       timestamp  2024-05-01T12:00:00.000Z
       keys       2
         {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}
         {85C11F56-D6C4-4273-B76D-1AD444F69E23}

)"
                               R"(%EXIT%)";

// The JSON member names listed here are documentation only. Nothing in this file builds that
// object, so they must be kept in step with the command by hand.
constexpr char kInfoPage[] = R"(NAME
       keymgmt info - show the configuration and state of the key store

SYNOPSIS
       keymgmt info [--json]

DESCRIPTION
       Shows the key-store and key-file paths in use, the registry hive they
       were read from (or "not used"), the store's header tag and whether it
       is the current format, the number of keys and the timestamp.

OPTIONS
       --json
              One JSON object: keyStore, keyFile, registryHive (null when
              not used), tag, formatCurrent, keyCount and timestamp (null
              when none).

)"
                               R"(%EXIT%)";

// The SYNOPSIS marks --new-key-file as required and the other two options as optional; this file
// checks none of that, it only describes it.
constexpr char kChangeMasterKeyPage[] = R"(NAME
       keymgmt change-master-key - encrypt the key store under another key
       file

SYNOPSIS
       keymgmt change-master-key --new-key-file PATH [--new-store PATH]
               [--force]

DESCRIPTION
       Saves the keys of the store under the master key of the key file
       PATH. When PATH does not exist, a new key file of 64 random bytes is
       created there (mode 0600), owned by the owner and group of the
       current key file. An existing PATH must hold at least 32 bytes and
       be closed to group and others (or --force). The written store is
       read back with the new key file before the command reports success.

       Without --new-store the store is replaced in place, and from then on
       only the new key file opens it: keep it safe before you delete the
       old one. With --new-store the keys go to a new store at that path
       (refused when something exists there), and the old store stays as it
       was, under the old key file.

OPTIONS
       --new-key-file PATH
              The key file to use from now on.
       --new-store PATH
              Write the store here instead of replacing it.
       --force
              Adopt an unfit existing key file, with a warning.

)"
                                          R"(%EXIT%
EXAMPLES
       keymgmt change-master-key --new-key-file /etc/app/master-2.key
)";

constexpr char kEncryptStringPage[] = R"(NAME
       keymgmt encrypt-string - encrypt a text into a hex text

SYNOPSIS
       keymgmt encrypt-string --key GUID [TEXT]

DESCRIPTION
       Encrypts TEXT, or all of standard input without its final line feed,
       with the key GUID and prints the hex text (upper-case hex digits,
       beginning 00000002). The text must be UTF-8 without NUL characters;
       use encrypt-file for any other bytes. A TEXT that begins with '-'
       follows "--".

OPTIONS
       --key GUID
              The key to encrypt with.

)"
                                        R"(%EXIT%
EXAMPLES
       keymgmt encrypt-string --key "$id" 'database password'
       printf 'secret\n' | keymgmt encrypt-string --key "$id"
)";

constexpr char kDecryptStringPage[] = R"(NAME
       keymgmt decrypt-string - print the text an encrypted hex text holds

SYNOPSIS
       keymgmt decrypt-string [--key GUID] [--legacy-password-file FILE]
               [TEXT]

DESCRIPTION
       Decrypts TEXT, or all of standard input without its final line feed,
       and prints the plaintext followed by a line feed.

       Without --key every key of the store is tried; each key commits to
       its ciphertexts, so only the right one opens a text. Texts of the
       legacy RIPEMD-160 scheme (beginning 00000000 or 00000001) are
       decrypted with the password in FILE instead of a key.

OPTIONS
       --key GUID
              The key the text was encrypted with.
       --legacy-password-file FILE
              A file holding the legacy password as UTF-8 text (one final
              line feed is not part of it).

)"
                                        R"(%EXIT%
EXAMPLES
       keymgmt decrypt-string --key "$id" 00000002000000004C...
)";

// Later pages say "OUT is written as with encrypt-file", so the OUT rules on this page also
// describe encrypt-stream, decrypt-file and rewrap. Editing them changes what those pages mean.
constexpr char kEncryptFilePage[] = R"(NAME
       keymgmt encrypt-file - write the encrypted copy of a file

SYNOPSIS
       keymgmt encrypt-file --key GUID IN OUT

DESCRIPTION
       Encrypts IN with the key GUID into OUT (the whole-file form), reading
       and writing in pieces, never the whole file at once. IN may be -
       (standard input) or a pipe.

       A regular OUT is written as a new private file beside it (mode 0600,
       held open, never reopened by name) and renamed into place when
       complete: a failure leaves no OUT and keeps a file that was at OUT
       before; a replaced file keeps its owner, group and mode, without
       set-id and sticky bits. OUT - (standard output), a FIFO or a device
       is written in place; a failure there shows in the exit status after
       partial output. A symbolic link at OUT is followed only when it
       belongs to the caller or root (otherwise exit status 2). OUT must not
       be IN. IN is locked (shared) and OUT checked for locks of other
       processes; a lock held elsewhere gives exit status 5.

OPTIONS
       --key GUID
              The key to encrypt with.

)"
                                      R"(%EXIT%)";

// The 2 MiB limit and the temporary-directory variable named here are plain text. Nothing in this
// file reads or enforces them.
constexpr char kEncryptStreamPage[] = R"(NAME
       keymgmt encrypt-stream - write the encrypted copy of a file in the
       stream form

SYNOPSIS
       keymgmt encrypt-stream --key GUID IN OUT

DESCRIPTION
       Reads the bytes of IN into a block stream, encrypts that stream with
       the key GUID (the stream form, as hosts get it from EncryptStream)
       and writes the result to OUT, piece by piece, in small memory;
       decrypt-file reads the result back. IN may be - or a pipe: into a
       file OUT it is encrypted in small memory too (the chunk count is
       written last); into a stream OUT (-, a FIFO) it is held in memory
       when it ends within 2 MiB, and otherwise encrypted into a spool, an
       anonymous file in the temporary directory (TMPDIR, else /tmp) that
       holds only ciphertext and is gone when the command ends, then copied
       to OUT. OUT is written as with encrypt-file.

OPTIONS
       --key GUID
              The key to encrypt with.

)"
                                        R"(%EXIT%)";

// The statement that a damaged file gives status 6 relies on row 6 of kExitStatus, which this page
// shows directly after OPTIONS.
constexpr char kDecryptFilePage[] = R"(NAME
       keymgmt decrypt-file - write the plain copy of an encrypted file

SYNOPSIS
       keymgmt decrypt-file [--key GUID] [--raw] IN OUT

DESCRIPTION
       Decrypts IN, written by encrypt-file or encrypt-stream (or by a host
       in either form), with the key GUID into OUT; without --key, with
       whichever key of the store opens it. Every piece is authenticated
       before its plaintext is written; a damaged file, or one encrypted
       with another key, gives exit status 6 and no OUT. IN may be - or a
       pipe (give --key then, when the store holds several keys). OUT is
       written as with encrypt-file.

OPTIONS
       --key GUID
              The key the file was encrypted with.
       --raw
              For the stream form, write the decrypted block stream as it
              is instead of the file bytes that encrypt-stream put in it
              (needed for streams that other hosts wrote).

)"
                                      R"(%EXIT%)";

// The OUTPUT line is an abbreviated sample with a shortened id, not a format this file emits.
constexpr char kVerifyPage[] = R"(NAME
       keymgmt verify - check that an encrypted file decrypts

SYNOPSIS
       keymgmt verify [--key GUID] IN

DESCRIPTION
       Decrypts IN (either form; a file, - or a pipe) and throws the
       plaintext away: nothing is written anywhere. Without --key every key
       of the store is tried.

OUTPUT
       'backup.enc' decrypts with key {85C11F56-...} (whole-file form)

       Exit status 0 when every piece authenticates, 6 when IN is damaged,
       not encrypted, or encrypted with a key the store does not hold.

)"
                                 R"(%EXIT%)";

// rewrap and rewrap-string both take --to-key as mandatory and --key as optional. Each page ends
// at the placeholder, so it carries no OPTIONS or EXAMPLES section.
constexpr char kRewrapPage[] = R"(NAME
       keymgmt rewrap - encrypt an encrypted file's data with another key

SYNOPSIS
       keymgmt rewrap [--key GUID] --to-key GUID IN OUT

DESCRIPTION
       Decrypts IN with --key (or whichever key of the store opens it) and
       encrypts the plaintext with --to-key into OUT, in the same form. The
       plaintext passes through a pipe in memory, never a file. Both forms
       are streamed. OUT is written as with encrypt-file.

)"
                                 R"(%EXIT%)";

constexpr char kRewrapStringPage[] = R"(NAME
       keymgmt rewrap-string - encrypt a hex text's plaintext with another
       key

SYNOPSIS
       keymgmt rewrap-string [--key GUID] --to-key GUID [TEXT]

DESCRIPTION
       Decrypts TEXT (or standard input without its final line feed) with
       --key, or whichever key of the store opens it, and prints it
       encrypted with --to-key. The plaintext exists only in memory.

)"
                                       R"(%EXIT%)";

// The doctor exit statuses are described in the page body. The shared table that follows is
// appended unchanged, like on every other command page.
constexpr char kDoctorPage[] = R"(NAME
       keymgmt doctor - check the health of the key file and key store

SYNOPSIS
       keymgmt doctor [--json]

DESCRIPTION
       Checks, without changing anything: the key file (exists, regular,
       readable, at least 32 bytes, closed to group and others; size, mode,
       owner), the key store (the same, its tag, whether it loads with the
       key file, whether another process holds it locked), and temporaries
       of saves beside the store (.<store>.tmp.<16 hex digits>) that a save
       left behind. Each finding is a problem or a note, with what to do.

OUTPUT
       key file   /etc/app/master.key
       key store  /var/lib/app/keys.store
       problem: key file: '/etc/app/master.key' has mode 0644: group or
                others may read or write it
                what to do: chmod 600 '/etc/app/master.key'
       not healthy

       Exit status 0 when there is no problem, 1 otherwise.

OPTIONS
       --json
              One JSON object: healthy, the paths, the files' facts, tag,
              keys, and findings (severity, subject, finding, advice).

)"
                                 R"(%EXIT%)";

// HelpPage gives this page no global-options block, and the page itself says the command needs
// neither key store nor key file. Its text ends at the placeholder.
constexpr char kIsEncryptedPage[] = R"(NAME
       keymgmt is-encrypted - tell whether a file is encrypted

SYNOPSIS
       keymgmt is-encrypted FILE

DESCRIPTION
       Exit status 0 when FILE begins like a file written by encrypt-file or
       encrypt-stream (the tag VLTN_ENCRYPT_VER_10 at byte 24), 1 when not.
       Needs neither key store nor key file, and does not check that the
       rest of the file is intact (decrypt-file does).

OUTPUT
       None.

)"
                                      R"(%EXIT%)";

// The stub that goes before the exit table on command pages. Only the tool page lists the options
// in full, so the stub points there. Its trailing blank line separates it from the EXIT STATUS
// heading.
constexpr char kGlobalOptions[] = R"(GLOBAL OPTIONS
       --store PATH, --key-file PATH, --registry FILE: the files to use
       (see keymgmt --help).

)";

// Copies a page into a std::string and replaces the first %EXIT% with the exit table, prefixed by
// kGlobalOptions when command is true. A page without the placeholder comes back unchanged; each
// page in the HelpPage map holds exactly one. Example: has-key's "None.\n\n%EXIT%\nEXAMPLES"
// becomes "None.\n\nGLOBAL OPTIONS ...\n\nEXIT STATUS ... already\n\nEXAMPLES".
std::string WithExitStatus(const char* page, bool command) {
    std::string text = page;
    // find returns the offset of the first match only. A second %EXIT% on a page would be left in
    // the output as literal text.
    const auto at = text.find("%EXIT%");
    // The count 6 is the length of "%EXIT%", so renaming the placeholder means changing both the
    // search text and this count. The conditional yields a plain char pointer, which is why it is
    // wrapped in std::string: two pointers cannot be joined with +.
    if (at != std::string::npos) text.replace(at, 6, std::string(command ? kGlobalOptions : "") + kExitStatus);
    return text;
}

}  // namespace

// Returns the page for a command name, with "" meaning the tool page, with the exit table filled
// in. A name that is not in the map gives an empty string, and so does any option spelling such as
// "--help". Matching is exact and case-sensitive, so "Init" or "init " finds nothing.
std::string HelpPage(const std::string& command) {
    // As a function-local static, the map is built on the first call only. C++ runs that
    // initialization once even when threads race to the first call. Entries point at the constant
    // arrays, so no page text is copied until WithExitStatus builds the result.
    static const std::map<std::string, const char*> pages = {
        {"", kToolPage},
        {"init", kInitPage},
        {"create-key", kCreateKeyPage},
        {"delete-key", kDeleteKeyPage},
        {"has-key", kHasKeyPage},
        {"list", kListPage},
        {"info", kInfoPage},
        {"change-master-key", kChangeMasterKeyPage},
        {"encrypt-string", kEncryptStringPage},
        {"decrypt-string", kDecryptStringPage},
        {"encrypt-file", kEncryptFilePage},
        {"encrypt-stream", kEncryptStreamPage},
        {"decrypt-file", kDecryptFilePage},
        {"is-encrypted", kIsEncryptedPage},
        {"verify", kVerifyPage},
        {"rewrap", kRewrapPage},
        {"rewrap-string", kRewrapStringPage},
        {"doctor", kDoctorPage},
    };
    const auto page = pages.find(command);
    // Command pages get the global-options block. Two pages get only the exit table: the tool
    // page, because it lists those options itself, and is-encrypted. For example,
    // HelpPage("verify") receives both blocks, while HelpPage("") and HelpPage("is-encrypted")
    // receive only the table.
    return page == pages.end() ? std::string() : WithExitStatus(page->second, !command.empty() && command != "is-encrypted");
}

}  // namespace keymgmt
