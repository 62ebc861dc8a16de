// Whole-file locks on descriptors and their scoped guards.

#include "FileSystem/LowLevelFile.h"
#include "FileSystem/lowlevel/Failure.h"
#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Stream.h"

namespace VFileSystem::File {

using namespace detail;

namespace {

void CheckHandle(int descriptor, const wchar_t* operation) {
    if (!platform::IsOpenDescriptor(descriptor)) {
        ThrowLastError(operation, ForDescriptor(L": Invalid file handle #", descriptor));
    }
}

void Lock(int descriptor, platform::LockType type, bool wait, const wchar_t* operation) {
    CheckHandle(descriptor, operation);
    if (!platform::LockFile(descriptor, type, wait)) {
        ThrowLastError(operation, ForDescriptor(L": Failed to lock file #", descriptor));
    }
}

// A null stream has no descriptor; -1 makes the lock fail as an invalid
// handle.
int DescriptorOrInvalid(std::FILE* stream) { return stream ? platform::DescriptorOfStream(stream) : -1; }

}  // namespace

void WriteLock(int descriptor, bool wait) { Lock(descriptor, platform::LockType::Exclusive, wait, kWriteLock); }

void ReadLock(int descriptor, bool wait) { Lock(descriptor, platform::LockType::Shared, wait, kReadLock); }

bool Unlock(int descriptor) {
    CheckHandle(descriptor, kUnlock);
    return platform::UnlockFile(descriptor);
}

DescriptorWriteLock::DescriptorWriteLock(int descriptor) : descriptor(descriptor), locked(false) {
    WriteLock(descriptor, true);
    locked = true;
}

DescriptorWriteLock::DescriptorWriteLock(std::FILE* stream) : DescriptorWriteLock(DescriptorOrInvalid(stream)) {}

DescriptorWriteLock::~DescriptorWriteLock() {
    try {
        Unlock();
    } catch (const VBase::Message&) {
        // The descriptor was closed under the guard, which ended its lock.
    }
}

void DescriptorWriteLock::Unlock() {
    if (!locked) return;
    locked = false;
    File::Unlock(descriptor);
}

void DescriptorWriteLock::Relock() {
    if (locked) return;
    WriteLock(descriptor, true);
    locked = true;
}

DescriptorReadLock::DescriptorReadLock(int descriptor) : descriptor(descriptor), locked(false) {
    ReadLock(descriptor, true);
    locked = true;
}

DescriptorReadLock::DescriptorReadLock(std::FILE* stream) : DescriptorReadLock(DescriptorOrInvalid(stream)) {}

DescriptorReadLock::~DescriptorReadLock() {
    try {
        Unlock();
    } catch (const VBase::Message&) {
        // The descriptor was closed under the guard, which ended its lock.
    }
}

void DescriptorReadLock::Unlock() {
    if (!locked) return;
    locked = false;
    File::Unlock(descriptor);
}

void DescriptorReadLock::Relock() {
    if (locked) return;
    ReadLock(descriptor, true);
    locked = true;
}

}  // namespace VFileSystem::File
