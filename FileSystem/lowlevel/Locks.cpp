// Whole-file locks on descriptors and their scoped guards.

#include "FileSystem/LockRetry.h"
#include "FileSystem/LowLevelFile.h"
#include "FileSystem/lowlevel/Failure.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Stream.h"

namespace VFileSystem::File {

using namespace detail;

namespace {

// Lock and Unlock both check the descriptor first, so a closed descriptor, or -1 from a null
// stream, fails here under the caller's operation name.
void CheckHandle(int descriptor, const wchar_t* operation) {
    if (!platform::IsOpenDescriptor(descriptor)) {
        ThrowLastError(operation, ForDescriptor(L": Invalid file handle #", descriptor));
    }
}

// The wait flag is passed to platform::LockFile as given, and any refusal is thrown with the last
// system error under the caller's operation.
void Lock(int descriptor, platform::LockType type, bool wait, const wchar_t* operation) {
    CheckHandle(descriptor, operation);
    if (!platform::LockFile(descriptor, type, wait)) {
        ThrowLastError(operation, ForDescriptor(L": Failed to lock file #", descriptor));
    }
}

// A null stream has no descriptor; -1 makes the lock fail as an invalid
// handle.
int DescriptorOrInvalid(std::FILE* stream) { return stream ? platform::DescriptorOfStream(stream) : -1; }

// These adapters fit what HeldLock's Retake and Release take. The guards always wait for their
// lock.
void TakeWriteLock(int descriptor) { WriteLock(descriptor, true); }
void TakeReadLock(int descriptor) { ReadLock(descriptor, true); }
void ReleaseLock(int descriptor) { File::Unlock(descriptor); }

// The destructors call this and must not throw, so a message from the release is swallowed.
void ReleaseQuietly(int descriptor, bool& locked) noexcept {
    try {
        detail::HeldLock(descriptor, locked).Release(ReleaseLock);
    } catch (const VBase::Message&) {
        // The descriptor was closed under the guard, which ended its lock.
    }
}

}  // namespace

void WriteLock(int descriptor, bool wait) { Lock(descriptor, platform::LockType::Exclusive, wait, kWriteLock); }

void ReadLock(int descriptor, bool wait) { Lock(descriptor, platform::LockType::Shared, wait, kReadLock); }

// A failed unlock is returned as false, while a descriptor that is not open throws.
bool Unlock(int descriptor) {
    CheckHandle(descriptor, kUnlock);
    return platform::UnlockFile(descriptor);
}

// The constructor takes the lock through Relock, waiting for it. If that throws, the object never
// exists and its destructor does not run.
DescriptorWriteLock::DescriptorWriteLock(int descriptor) : descriptor_(descriptor), locked_(false) { Relock(); }

DescriptorWriteLock::DescriptorWriteLock(std::FILE* stream) : DescriptorWriteLock(DescriptorOrInvalid(stream)) {}

DescriptorWriteLock::~DescriptorWriteLock() { ReleaseQuietly(descriptor_, locked_); }

// Unlock and Relock hand locked_ to HeldLock along with the descriptor, so the flag the destructor
// passes to ReleaseQuietly follows each release and retake.
void DescriptorWriteLock::Unlock() { detail::HeldLock(descriptor_, locked_).Release(ReleaseLock); }

void DescriptorWriteLock::Relock() { detail::HeldLock(descriptor_, locked_).Retake(TakeWriteLock); }

// The read guard mirrors the write guard, taking a shared lock instead of an exclusive one.
DescriptorReadLock::DescriptorReadLock(int descriptor) : descriptor_(descriptor), locked_(false) { Relock(); }

DescriptorReadLock::DescriptorReadLock(std::FILE* stream) : DescriptorReadLock(DescriptorOrInvalid(stream)) {}

DescriptorReadLock::~DescriptorReadLock() { ReleaseQuietly(descriptor_, locked_); }

void DescriptorReadLock::Unlock() { detail::HeldLock(descriptor_, locked_).Release(ReleaseLock); }

void DescriptorReadLock::Relock() { detail::HeldLock(descriptor_, locked_).Retake(TakeReadLock); }

}  // namespace VFileSystem::File
