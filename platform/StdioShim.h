#pragma once

// Internal to the platform layer: the few C library stream calls whose names
// differ between the POSIX C library and the Windows one, so that the stream
// transfers (StdioStream.cpp) are written once.

#include <cstdint>
#include <cstdio>

namespace platform::stdio {

#ifdef _WIN32
inline int Descriptor(std::FILE* stream) { return ::_fileno(stream); }
inline void Lock(std::FILE* stream) { ::_lock_file(stream); }
inline void Unlock(std::FILE* stream) { ::_unlock_file(stream); }
// Under Lock(): the stream's own lock is held, so the unlocked forms are safe.
inline int GetUnlocked(std::FILE* stream) { return _getc_nolock(stream); }
inline bool ErrorUnlocked(std::FILE* stream) { return std::ferror(stream) != 0; }
inline bool EndUnlocked(std::FILE* stream) { return std::feof(stream) != 0; }
inline void ClearUnlocked(std::FILE* stream) { std::clearerr(stream); }
inline std::int64_t Tell(std::FILE* stream) { return ::_ftelli64(stream); }
inline int SeekTo(std::FILE* stream, std::int64_t position) { return ::_fseeki64(stream, position, SEEK_SET); }
// fflush, which on an input stream drops the read-ahead here without moving
// the descriptor back to the stream's position; the seek there does both. A
// stream without a position (a pipe) has no read-ahead to give back.
inline int Drain(std::FILE* stream) {
    const std::int64_t position = Tell(stream);
    if (std::fflush(stream) != 0) return EOF;
    return position >= 0 ? SeekTo(stream, position) : 0;
}
#else
inline int Descriptor(std::FILE* stream) { return ::fileno(stream); }
inline void Lock(std::FILE* stream) { ::flockfile(stream); }
inline void Unlock(std::FILE* stream) { ::funlockfile(stream); }
inline int GetUnlocked(std::FILE* stream) { return ::getc_unlocked(stream); }
inline bool ErrorUnlocked(std::FILE* stream) { return ::ferror_unlocked(stream) != 0; }
inline bool EndUnlocked(std::FILE* stream) { return ::feof_unlocked(stream) != 0; }
inline void ClearUnlocked(std::FILE* stream) { ::clearerr_unlocked(stream); }
inline std::int64_t Tell(std::FILE* stream) { return static_cast<std::int64_t>(::ftello(stream)); }
inline int SeekTo(std::FILE* stream, std::int64_t position) {
    return ::fseeko(stream, static_cast<off_t>(position), SEEK_SET);
}
// fflush, which also gives read-ahead back to the descriptor.
inline int Drain(std::FILE* stream) { return std::fflush(stream); }
#endif

// The descriptor under a stream, for fault injection's observer.
inline int FdOf(std::FILE* stream) { return stream ? Descriptor(stream) : -1; }

}  // namespace platform::stdio
