#pragma once

// How keymgmt ends: exit statuses by failure class, and the exception that
// carries a failure from deep inside a command up to main(), which prints
//
//   keymgmt: <message> (0x8XXXXXXX)
//
// on standard error and exits with the class's status.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "services/VBase.h"

namespace keymgmt {

// Exit statuses. The table is part of the tool's interface: scripts test
// them, and the manual and --help list them.
enum class Exit : int {
    Ok = 0,
    No = 1,            // the answer of has-key and is-encrypted was "no"
    Usage = 2,         // bad command line or argument
    NotFound = 3,      // a key, a file or a configured path does not exist
    WrongKeyFile = 4,  // the key file does not open the key store
    Busy = 5,          // another process holds or changed the file
    Corrupt = 6,       // input that is damaged, not encrypted, or not a key store
    Failed = 7,        // any other failure
    Exists = 8,        // create-key: the key store holds a key with that id already
};

// HRESULT for failures that the tool itself detects, in the same
// 0x8007xxxx form the library uses for Windows error codes.
inline constexpr HRESULT HR_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002u);
inline constexpr HRESULT HR_FILE_EXISTS = static_cast<HRESULT>(0x80070050u);
inline constexpr HRESULT HR_ACCESS_DENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT HR_LOCK_VIOLATION = static_cast<HRESULT>(0x80070021u);

class Failure : public std::runtime_error {
public:
    Failure(Exit exit, std::string message, HRESULT code)
        : std::runtime_error(std::move(message)), exit_(exit), code_(code) {}

    Exit GetExit() const noexcept { return exit_; }
    HRESULT GetCode() const noexcept { return code_; }

private:
    Exit exit_;
    HRESULT code_;
};

// The text of a library message (its whole chain) on one line.
std::string OneLine(const VBase::Message& message);

// --verbose: failures carry the library's message chains.
void SetVerbose(bool verbose);
// The operating system's description of the first system error in the
// message's chain, or "" when it holds none.
std::string SystemReason(const VBase::Message& message);
// What an operator reads about a library failure: ": <system reason>" (or
// nothing), and with --verbose " [<the whole chain>]".
std::string Explain(const VBase::Message& message);

}  // namespace keymgmt
