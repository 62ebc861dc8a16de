// The key manager's long-lived secrets (the key table's key bytes and the
// master key) live in secret memory: excluded from core dumps and locked in
// memory where the process may. Shown on real processes: a child's
// /proc/self/smaps, and a child's core dump.

#include <elf.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KeyManagement/KeyManager.h"
#include "KeyManagement/KeyManagerImpl.h"
#include "TestSupport.h"
#include "platform/Memory.h"

namespace {

using KeyManager::KeyManagerImpl;

// Secret memory asks for 64 KiB runs: one for the 33-byte key records, one
// for the 32-byte master key.
constexpr rlim_t kMemlockNeeded = 256 * 1024;

struct Store {
    vtkm_test::TempDir dir;
    std::wstring storePath = vtkm_test::Wide(dir / "keys.store");
    std::wstring keyPath = vtkm_test::Wide(dir / "master.key");
};

// A key manager on `store` (made with three keys when `create`), loaded.
KeyManagerImpl* Open(const Store& store, bool create, std::vector<GUID>* ids) {
    if (create) vtkm_test::WriteFile(store.dir / "master.key", "the key file of the secret pages test");
    KeyManager::KeyManager* km = nullptr;
    if (KeyManager::CreateKeyManager(&km, store.storePath.c_str(), store.keyPath.c_str()) != S_OK) return nullptr;
    if (km->Initialize(!create) != S_OK) return nullptr;
    if (create) {
        km->SetKeyStoreTimestamp(VDataType::DateTime::NowUtc());
        for (int i = 0; i < 3; ++i) {
            GUID id;
            VBase::CreateGUID(id);
            const KeyManager::KeyIdentifier identifier{VBase::Guid2String(id).str(), KeyManager::KEY_ID_KIND_GUID_TEXT};
            std::uint32_t status = 0;
            std::wstring created;
            if (km->CreateKey(KeyManager::KEY_TYPE_AES_256, &identifier, &status, &created) != S_OK) return nullptr;
            if (ids) ids->push_back(id);
        }
    }
    return static_cast<KeyManagerImpl*>(km);
}

// The VmFlags line of the mapping of /proc/self/smaps that holds `address`.
std::string FlagsOf(const std::string& smaps, const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::istringstream lines(smaps);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        unsigned long start = 0;
        unsigned long end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            inside = start <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return {};
}

bool HasFlag(const std::string& flags, const char* flag) {
    return (flags + " ").find(std::string(" ") + flag + " ") != std::string::npos;
}

// Why this process's secret pages cannot be expected locked, or empty when
// they can.
std::string LockingUnchecked(const rlimit& memlock) {
#if defined(__SANITIZE_ADDRESS__)
    (void)memlock;
    return "AddressSanitizer answers mlock with success and locks nothing";
#else
    if (memlock.rlim_cur == RLIM_INFINITY || memlock.rlim_cur >= kMemlockNeeded) return {};
    return "RLIMIT_MEMLOCK " + std::to_string(memlock.rlim_cur) + " is below " + std::to_string(kMemlockNeeded);
#endif
}

// Takes CAP_IPC_LOCK from this process (a root test run has it), so that
// RLIMIT_MEMLOCK binds.
bool DropIpcLock() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const std::uint32_t bit = 1u << (CAP_IPC_LOCK % 32);
    data[CAP_IPC_LOCK / 32].effective &= ~bit;
    data[CAP_IPC_LOCK / 32].permitted &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

// Whether a fresh page can still be locked.
bool MayStillLock() {
    const std::size_t page = platform::PageSize();
    void* probe = platform::MapPages(page);
    const bool locked = probe && platform::LockInMemory(probe, page);
    platform::UnmapPages(probe, page);
    return locked;
}

// The memory that a core holds: its PT_LOAD segments, one after the other,
// except the one that holds `stack`. Left out are the notes, which carry
// the registers at the crash, and the crashing thread's stack: a register
// may still hold the last key that was copied, and the stack what callee-saved
// registers and the cipher's own frames spilled; placing secrets in memory
// of their own cannot reach either.
std::string DumpedMemory(const std::string& core, std::uintptr_t stack) {
    Elf64_Ehdr header;
    if (core.size() < sizeof header) return {};
    std::memcpy(&header, core.data(), sizeof header);
    std::string memory;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        const std::size_t at = header.e_phoff + i * header.e_phentsize;
        if (at + sizeof segment > core.size()) return {};
        std::memcpy(&segment, core.data() + at, sizeof segment);
        if (segment.p_type != PT_LOAD || segment.p_offset + segment.p_filesz > core.size()) continue;
        if (segment.p_vaddr <= stack && stack < segment.p_vaddr + segment.p_memsz) continue;
        memory.append(core, segment.p_offset, segment.p_filesz);
    }
    return memory;
}

// Runs `child` in a forked process and returns its wait status.
template <class Child>
int InChild(Child child) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// With the memory-lock limit as it is, the secret pages are not dumped and
// locked; with a limit of 0 (mlock refused) they are still not dumped, and
// the key manager works all the same. The parent holds keys of its own while
// it forks, so the child reuses pages that it did not lock itself.
TEST(SecretPagesTest, KeyBytesAndMasterKeyLieOnPagesLeftOutOfDumpsAndLocked) {
    Store store;
    std::vector<GUID> ids;
    KeyManagerImpl* parentKeys = Open(store, true, &ids);
    ASSERT_NE(parentKeys, nullptr);
    std::unique_ptr<KeyManagerImpl, void (*)(KeyManagerImpl*)> release(parentKeys,
                                                                        [](KeyManagerImpl* k) { k->Release(); });
    rlimit memlock{};
    getrlimit(RLIMIT_MEMLOCK, &memlock);

    for (bool refuseLocking : {false, true}) {
        SCOPED_TRACE(refuseLocking ? "RLIMIT_MEMLOCK 0" : "RLIMIT_MEMLOCK as it is");
        // Without keys in the parent, the child maps pages of its own after
        // it lost the right to lock them.
        if (refuseLocking) release.reset();
        const std::filesystem::path report = store.dir / "report";
        constexpr int kLockingNotRefused = 30;
        const int status = InChild([&] {
            if (refuseLocking) {
                const rlimit none{0, memlock.rlim_max};
                if (setrlimit(RLIMIT_MEMLOCK, &none) != 0 || !DropIpcLock()) return 10;
                if (MayStillLock()) return kLockingNotRefused;
            }
            KeyManagerImpl* km = Open(store, false, nullptr);
            if (!km || !km->GetMasterKey()) return 11;
            std::ofstream out(report);
            out << reinterpret_cast<std::uintptr_t>(km->GetMasterKey()->GetData()) << "\n";
            for (const GUID& id : ids) {
                const KeyManager::KeyEntry* entry = km->GetKeyTable().Find(id);
                if (!entry || !entry->keyBytes.Present()) return 12;
                out << reinterpret_cast<std::uintptr_t>(entry->keyBytes.Data()) << "\n";
            }
            out << "smaps\n" << vtkm_test::ReadFile("/proc/self/smaps");
            return 0;
        });
        if (WIFEXITED(status) && WEXITSTATUS(status) == kLockingNotRefused) {
            std::printf("this process may lock memory whatever its limit: refusal not checked\n");
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        std::istringstream in(vtkm_test::ReadFile(report));
        std::vector<std::uintptr_t> addresses;
        std::string word;
        while (in >> word && word != "smaps") addresses.push_back(std::stoull(word));
        const std::string smaps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(addresses.size(), 1 + ids.size());
        const std::string lockUnchecked = LockingUnchecked(memlock);
        if (!refuseLocking && !lockUnchecked.empty()) std::printf("%s: locking not checked\n", lockUnchecked.c_str());
        for (std::uintptr_t address : addresses) {
            const std::string flags = FlagsOf(smaps, reinterpret_cast<const void*>(address));
            ASSERT_FALSE(flags.empty()) << "no mapping holds " << address;
            EXPECT_TRUE(HasFlag(flags, "dd")) << flags;
            if (refuseLocking) {
                EXPECT_FALSE(HasFlag(flags, "lo")) << flags;
            } else if (lockUnchecked.empty()) {
                EXPECT_TRUE(HasFlag(flags, "lo")) << flags;
            }
        }
    }
}

// A run larger than RLIMIT_MEMLOCK leaves (a big key table is one run) is
// reported as not locked, yet keeps as much of itself locked as the limit
// allows instead of nothing.
TEST(SecretPagesTest, ARunLargerThanTheLockLimitIsLockedAsFarAsTheLimitGoes) {
    constexpr std::size_t kLimit = std::size_t{1} << 20;
    constexpr int kLockingNotRefused = 30;
    const int status = InChild([] {
        rlimit memlock{};
        getrlimit(RLIMIT_MEMLOCK, &memlock);
        const rlimit small{kLimit, memlock.rlim_max};
        if (setrlimit(RLIMIT_MEMLOCK, &small) != 0 || !DropIpcLock()) return 10;
        const std::size_t size = 4 * kLimit;
        void* run = platform::MapPages(size);
        if (!run) return 11;
        if (platform::LockInMemory(run, size)) return kLockingNotRefused;
        std::istringstream status(vtkm_test::ReadFile("/proc/self/status"));
        std::size_t lockedKiB = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmLck:", 0) == 0) lockedKiB = std::stoul(line.substr(6));
        }
        platform::UnlockInMemory(run, size);
        platform::UnmapPages(run, size);
        return lockedKiB >= kLimit / 2048 && lockedKiB <= kLimit / 1024 ? 0 : 12;
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == kLockingNotRefused) {
        GTEST_SKIP() << "this process may lock memory whatever its limit";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A child that loads the store and aborts leaves a core without the key
// bytes and without the master key.
TEST(SecretPagesTest, CoreDumpHoldsNeitherKeyBytesNorMasterKey) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory makes a core of terabytes";
#endif
    const std::string pattern = vtkm_test::ReadFile("/proc/sys/kernel/core_pattern");
    const std::string name = pattern.substr(0, pattern.find('\n'));
    if (name.empty() || name.find('|') != std::string::npos || name.find('/') != std::string::npos) {
        GTEST_SKIP() << "core_pattern '" << name << "' is not a plain file name; no core to look into";
    }
    // The store is made and let go before the fork, and its secrets are
    // learnt only after the child is gone: the child is a copy of this
    // process, so nothing the test itself holds may be in its memory.
    Store store;
    std::vector<GUID> ids;
    KeyManagerImpl* maker = Open(store, true, &ids);
    ASSERT_NE(maker, nullptr);
    maker->Release();

    const std::filesystem::path cores = store.dir / "cores";
    std::filesystem::create_directory(cores);
    constexpr int kNoCoresAllowed = 20;
    const int status = InChild([&] {
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        if (core.rlim_max != RLIM_INFINITY && core.rlim_max < (64u << 20)) return kNoCoresAllowed;
        core.rlim_cur = core.rlim_max;
        if (setrlimit(RLIMIT_CORE, &core) != 0 || chdir(cores.c_str()) != 0) return 10;
        if (!Open(store, false, nullptr)) return 11;
        const int onTheStack = 0;
        std::ofstream(store.dir / "stack") << reinterpret_cast<std::uintptr_t>(&onTheStack) << "\n";
        std::abort();
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoCoresAllowed) {
        GTEST_SKIP() << "the hard RLIMIT_CORE leaves no room for a core";
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not abort: " << status;
    if (!WCOREDUMP(status)) GTEST_SKIP() << "the system wrote no core (hard RLIMIT_CORE 0?)";
    std::vector<std::filesystem::path> written;
    for (const auto& entry : std::filesystem::directory_iterator(cores)) written.push_back(entry.path());
    ASSERT_EQ(written.size(), 1u) << "expected one core in " << cores;
    const std::string core = vtkm_test::ReadFile(written.front());
    ASSERT_GT(core.size(), 4096u);

    KeyManagerImpl* km = Open(store, false, nullptr);
    ASSERT_NE(km, nullptr);
    std::vector<std::string> secrets;
    secrets.emplace_back(reinterpret_cast<const char*>(km->GetMasterKey()->GetData()), 32);
    for (const GUID& id : ids) {
        secrets.emplace_back(reinterpret_cast<const char*>(km->GetKeyTable().Find(id)->keyBytes.Data()), 32);
    }
    km->Release();
    const std::string memory = DumpedMemory(core, std::stoull(vtkm_test::ReadFile(store.dir / "stack")));
    ASSERT_GT(memory.size(), 4096u);
    for (const std::string& secret : secrets) {
        EXPECT_EQ(memory.find(secret), std::string::npos) << "secret " << &secret - &secrets[0] << " is in the core";
    }
}

}  // namespace
