/*
 * Turns error codes into message text: DescribeError passes any code that ErrnoOfCode maps to a
 * nonzero errno on to ErrnoText, which asks strerror_r for the system's wording; other known codes
 * get fixed messages.
 */
#include <cstring>
#include <string>

#include "platform/Error.h"
#include "platform/ErrorCodes.h"

namespace platform {

std::string ErrnoText(int err) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in `buffer`.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("Unknown error ") + std::to_string(err);
}

std::string DescribeError(std::uint32_t code) {
    if (code == kErrorSuccess) return "Success";
    // A zero from ErrnoOfCode means the code has no errno, so the switch below decides its text.
    if (const int err = ErrnoOfCode(code)) return ErrnoText(err);
    switch (code) {
        case kErrorInvalidData: return "The data is invalid";
        case kErrorNoMoreFiles: return "There are no more files";
        case kErrorHandleEof: return "Reached the end of the file";
        case kErrorAlreadyExists: return "File exists";
        case kErrorInvalidName: return "The file name, directory name or volume label syntax is incorrect";
        // An unlisted code reads "Unknown error " plus its number in decimal.
        default: return "Unknown error " + std::to_string(code);
    }
}

}  // namespace platform
