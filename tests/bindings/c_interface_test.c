/* The C interface through its header only, compiled as C99, on POSIX systems
 * and on Windows.
 *
 *   c_interface_test KEYMGMT_TOOL      (POSIX)
 *   c_interface_test [KEYMGMT_TOOL]    (Windows; keymgmt.exe beside it by default)
 *
 * Every function with its results, the failures made for real (missing and
 * foreign files, a wrong key file, a lock held by another process, damaged
 * ciphertext, unknown keys), and a table of bad arguments that must come
 * back as errors without a crash. The keymgmt tool writes the stream form.
 *
 * The checks are shared; what needs processes, threads, directory listings
 * or wide paths is in one section per system below. On Windows the process
 * that holds a lock is this program started again with --hold-lock. */

#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>
#else
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "KeyManagement/vtkeymgmt.h"

/* Counts failed checks across all tests; main returns 1 when it is above zero at the end. */
static int failures = 0;
/* Set once by main, from argv or default_tool, before any test; run_tool starts this program. */
static const char* tool = NULL;
/* Filled by make_root before any test; in_root, leftover_temporaries and remove_root all build
   their paths on it. */
static char root[1024];

/* A failed check is counted and reported but does not stop the run, so one run lists every
   failure; vtkm_last_error shows the library's message from the latest failing call. */
#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            fprintf(stderr, "%s:%d: CHECK(%s) failed [%s]\n", __FILE__, __LINE__, #cond, \
                    vtkm_last_error());                                                   \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

/* The call is evaluated once into got_, so a call with side effects runs once and its result is
   both compared and printed by name. */
#define CHECK_RESULT(expected, call)                                                                         \
    do {                                                                                                     \
        const vtkm_result got_ = (call);                                                                     \
        if (got_ != (expected)) {                                                                            \
            fprintf(stderr, "%s:%d: %s gave %s, expected %s [%s]\n", __FILE__, __LINE__, #call,               \
                    vtkm_result_name(got_), vtkm_result_name(expected), vtkm_last_error());                   \
            ++failures;                                                                                      \
        }                                                                                                    \
    } while (0)

/* Test set-up that cannot go on (not a failed check): exits with 2. */
static void give_up(const char* what, const char* path) {
    /* A NULL path prints as an empty string, so callers may pass NULL when there is no path to
       name. */
    fprintf(stderr, "cannot %s %s\n", what, path ? path : "");
    /* Status 2 keeps set-up trouble apart from failed checks, which make main return 1; on this
       path remove_root never runs, so the test folder stays. */
    exit(2);
}

/* ---- what differs between the systems ----
 *
 * Paths are UTF-8, as the interface takes them. Each system gives:
 *   PATH_SEPARATOR, make_root() (a new folder for the test in the temporary
 *   directory, into `root`), default_tool() (NULL: the tool must be given),
 *   open_file, path_exists, remove_file, remove_folder, rename_file,
 *   for_each_name (the names in a folder, without . and ..),
 *   is_private (nobody but the owner may open the file),
 *   run_tool (keymgmt with NULL-terminated arguments; its exit status),
 *   hold_lock / release_lock (another process holds the library's lock on a
 *   file, exclusive or shared, until released),
 *   run_in_thread (runs fn(arg) on a new thread and waits for it),
 *   special_files (files that are not regular files, as the system has them),
 *   child_main (this program started again as a helper; -1 when argv is not
 *   such a call). */

#if defined(_WIN32)

#define PATH_SEPARATOR "\\"

/* UTF-16 of a UTF-8 text, malloc'd. */
static wchar_t* wide(const char* utf8) {
    /* Passing -1 as the length makes the count include the terminating null; MB_ERR_INVALID_CHARS
       turns invalid UTF-8 into a 0 result, which gives up. */
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, NULL, 0);
    wchar_t* out = n > 0 ? malloc((size_t)n * sizeof(wchar_t)) : NULL;
    /* A second conversion that does not yield exactly n units also gives up; the caller owns the
       buffer and frees it. */
    if (!out || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out, n) != n) give_up("convert", utf8);
    return out;
}

static void narrow(const wchar_t* utf16, char* out, size_t size) {
    /* A name that needs more than `size` bytes makes WideCharToMultiByte return 0, and the test
       stops instead of working on a truncated name. */
    if (WideCharToMultiByte(CP_UTF8, 0, utf16, -1, out, (int)size, NULL, NULL) == 0) give_up("convert a name", NULL);
}

static void make_root(void) {
    wchar_t temp[MAX_PATH + 1];
    /* GetTempPathW returns the length without the null when it fits and the needed size when it
       does not, so 0 and any value above MAX_PATH both stop the test. */
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) give_up("find", "the temporary directory");
    /* Room for three UTF-8 bytes per UTF-16 unit of a MAX_PATH path plus the null, the most any
       such path needs. */
    char base[MAX_PATH * 3 + 1];
    narrow(temp, base, sizeof base);
    /* The process id and tick count make the name differ between runs; if the folder already
       exists CreateDirectoryW fails and the test gives up. */
    snprintf(root, sizeof root, "%svtkm-c-%lu-%lu", base, (unsigned long)GetCurrentProcessId(),
             (unsigned long)GetTickCount());
    wchar_t* w = wide(root);
    const BOOL made = CreateDirectoryW(w, NULL);
    free(w);
    if (!made) give_up("create", root);
}

/* keymgmt.exe beside this program: both are built into bin/. */
static const char* default_tool(void) {
    /* Static so that the returned pointer outlives the call; main keeps it in `tool`. */
    static char path[MAX_PATH * 3 + 1];
    wchar_t self[MAX_PATH + 1];
    /* GetModuleFileNameW returns the full buffer size when the name was cut short, so n above
       MAX_PATH means truncation. */
    const DWORD n = GetModuleFileNameW(NULL, self, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) give_up("find", "this program");
    wchar_t* slash = wcsrchr(self, L'\\');
    /* 12 is the 11 characters of keymgmt.exe plus its null; the check keeps the wcscpy inside
       `self`. */
    if (!slash || (size_t)(slash + 1 - self) + 12 > MAX_PATH) give_up("find", "keymgmt.exe");
    wcscpy(slash + 1, L"keymgmt.exe");
    narrow(self, path, sizeof path);
    return path;
}

static FILE* open_file(const char* path, const char* mode) {
    wchar_t* w = wide(path);
    wchar_t* m = wide(mode);
    /* _wfopen takes the mode as wide text too, so both strings are converted and freed; NULL comes
       back on failure, as from fopen. */
    FILE* f = _wfopen(w, m);
    free(w);
    free(m);
    return f;
}

static int path_exists(const char* path) {
    wchar_t* w = wide(path);
    /* Any attributes at all, for a file or a folder, count as existing. */
    const int exists = GetFileAttributesW(w) != INVALID_FILE_ATTRIBUTES;
    free(w);
    return exists;
}

static int remove_file(const char* path) {
    wchar_t* w = wide(path);
    const int ok = DeleteFileW(w) != 0;
    free(w);
    /* Maps the Windows success flag to the 0 / -1 of unlink, so callers compare with 0 on both
       systems. */
    return ok ? 0 : -1;
}

static int remove_folder(const char* path) {
    wchar_t* w = wide(path);
    const int ok = RemoveDirectoryW(w) != 0;
    free(w);
    return ok ? 0 : -1;
}

static int rename_file(const char* from, const char* to) {
    wchar_t* f = wide(from);
    wchar_t* t = wide(to);
    /* With no flags MoveFileExW fails when the target exists, where POSIX rename replaces it; the
       tests only rename to free names. */
    const int ok = MoveFileExW(f, t, 0) != 0;
    free(f);
    free(t);
    return ok ? 0 : -1;
}

static void for_each_name(const char* folder, void (*fn)(const char* name, void* context), void* context) {
    char pattern[1100];
    /* The \* pattern lists every entry, . and .. included, which the loop skips. */
    snprintf(pattern, sizeof pattern, "%s\\*", folder);
    wchar_t* w = wide(pattern);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(w, &found);
    free(w);
    /* A folder that cannot be listed stops the test; the first match is already in `found` when
       the loop starts. */
    if (search == INVALID_HANDLE_VALUE) give_up("list", folder);
    do {
        /* In a do-while, continue jumps to the FindNextFileW condition, so skipping . and .. still
           moves the search on. */
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
        char name[MAX_PATH * 3 + 1];
        narrow(found.cFileName, name, sizeof name);
        fn(name, context);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

/* No entry of the file's access list lets Everyone in. (Wine keeps access
 * lists as Unix modes, so only what a mode can say is asked.) */
static int is_private(const char* path) {
    /* The descriptor returned by GetNamedSecurityInfoW holds the access list that `dacl` points
       into, so both are released by the single LocalFree below. */
    wchar_t* w = wide(path);
    PACL dacl = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    const DWORD got =
        GetNamedSecurityInfoW(w, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &dacl, NULL, &descriptor);
    free(w);
    /* A file whose security cannot be read counts as not private, so the check fails instead of
       passing. */
    if (got != ERROR_SUCCESS) return 0;
    int everyone = dacl == NULL; /* no list at all lets everyone in */
    /* Only access-allowed entries for the well-known Everyone SID count; deny entries and entries
       for other groups or users are ignored. */
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = NULL;
        if (GetAce(dacl, i, &ace) && ((ACE_HEADER*)ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
            IsWellKnownSid((PSID)&((ACCESS_ALLOWED_ACE*)ace)->SidStart, WinWorldSid)) {
            everyone = 1;
        }
    }
    LocalFree(descriptor);
    /* Private means no list entry, and no missing list, lets Everyone in. */
    return !everyone;
}

/* One argument as the C runtime's command-line parser reads it back: quoted,
 * with the backslashes before a quote (and before the closing quote)
 * doubled. `line` has room for 2 * wcslen(arg) + 3 more characters. */
static void append_quoted(wchar_t* line, const wchar_t* arg) {
    /* Appends at the current end, so `line` must already be null-terminated; the calloc in
       start_process gives the first call an empty string. */
    wchar_t* end = line + wcslen(line);
    /* Backslashes are counted, not written, until the next character shows whether they stand
       before a quote. */
    size_t backslashes = 0;
    *end++ = L'"';
    for (; *arg; ++arg) {
        if (*arg == L'\\') {
            ++backslashes;
            continue;
        }
        /* Before a quote n backslashes become 2n + 1: the parser turns each pair into one and the
           last escapes the quote. Example: a\"b is written as a\\\"b and read back as a\"b. */
        for (size_t n = *arg == L'"' ? 2 * backslashes + 1 : backslashes; n > 0; --n) *end++ = L'\\';
        backslashes = 0;
        *end++ = *arg;
    }
    for (size_t n = 2 * backslashes; n > 0; --n) *end++ = L'\\';
    *end++ = L'"';
    *end = L'\0';
}

/* Starts `program` with `args` (NULL-terminated, after the program's name);
 * the child's standard input and output are `in` and `out` when not NULL,
 * its standard error this process's. Returns the process handle. */
static HANDLE start_process(const char* program, const char* const* args, HANDLE in, HANDLE out) {
    wchar_t* wprogram = wide(program);
    /* Each argument may at worst double (all backslashes) plus two quotes, a space and the null;
       strlen counts UTF-8 bytes, never fewer than the UTF-16 units of the wide form, so the room
       is enough. */
    size_t room = 2 * wcslen(wprogram) + 4;
    for (const char* const* a = args; *a; ++a) room += 2 * strlen(*a) + 4;
    /* calloc zeroes the line, so the first append_quoted finds an empty string to append to. */
    wchar_t* line = calloc(room, sizeof(wchar_t));
    if (!line) give_up("allocate", "a command line");
    append_quoted(line, wprogram);
    for (const char* const* a = args; *a; ++a) {
        wchar_t* w = wide(*a);
        wcscat(line, L" ");
        append_quoted(line, w);
        free(w);
    }
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    /* Standard handles are replaced only when a pipe end is given; the one not given falls back to
       this process's own. */
    if (in || out) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in ? in : GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out ? out : GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION process;
    /* Handles are inherited only when pipe ends are passed, so the ends marked inheritable reach
       the child; the program is named directly, so no search of PATH takes place. */
    if (!CreateProcessW(wprogram, line, NULL, NULL, in || out, 0, NULL, NULL, &startup, &process)) {
        give_up("start", program);
    }
    free(wprogram);
    free(line);
    /* The thread handle is not needed; only the process handle goes back, and wait_process closes
       it. */
    CloseHandle(process.hThread);
    return process.hProcess;
}

static int wait_process(HANDLE process) {
    /* 128 stays the result if GetExitCodeProcess fails, the same value the POSIX run_tool gives
       for a child that did not exit normally. */
    DWORD code = 128;
    WaitForSingleObject(process, INFINITE);
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return (int)code;
}

/* No pipes are passed, so keymgmt writes to this program's own console; the call blocks until the
   tool exits. */
static int run_tool(const char* const* args) { return wait_process(start_process(tool, args, NULL, NULL)); }

/* The byte that every locker of the library locks: far beyond any data, so
 * that the lock keeps lockers out and leaves reads alone. */
#define LOCK_OFFSET_HIGH 0x7FFFFFFFu

/* What hold_lock hands back: the helper process to wait for and the write end of its input pipe. */
struct holder {
    HANDLE process;
    HANDLE release; /* closing this ends the child */
};

static struct holder hold_lock(const char* path, int exclusive) {
    /* Both pipes are created inheritable; the child gets readyWrite as its output and releaseRead
       as its input. */
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE readyRead, readyWrite, releaseRead, releaseWrite;
    if (!CreatePipe(&readyRead, &readyWrite, &inherit, 0) || !CreatePipe(&releaseRead, &releaseWrite, &inherit, 0)) {
        give_up("create", "pipes");
    }
    /* The ends this process keeps are made not inheritable; a child holding releaseWrite would
       never see its input end, and one holding readyRead would not matter. */
    SetHandleInformation(readyRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(releaseWrite, HANDLE_FLAG_INHERIT, 0);
    char self[MAX_PATH * 3 + 1];
    wchar_t wself[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(NULL, wself, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) give_up("find", "this program");
    narrow(wself, self, sizeof self);
    /* The same three arguments that child_main looks for in the started helper. */
    const char* args[] = {"--hold-lock", path, exclusive ? "exclusive" : "shared", NULL};
    struct holder h;
    h.process = start_process(self, args, releaseRead, readyWrite);
    /* Closing this process's copies of the child's ends leaves the child as the only writer, so a
       child that dies before answering makes the ReadFile below fail instead of waiting forever. */
    CloseHandle(releaseRead);
    CloseHandle(readyWrite);
    char ok = 'n';
    DWORD got = 0;
    /* Waits for the child's single byte: 'y' means the lock is held; 'n', a failed read or end of
       input gives up. */
    if (!ReadFile(readyRead, &ok, 1, &got, NULL) || got != 1 || ok != 'y') give_up("lock in a child", path);
    CloseHandle(readyRead);
    h.release = releaseWrite;
    return h;
}

static void release_lock(struct holder h) {
    /* Closing the write end ends the child's input loop, so the child exits and its lock goes with
       its handle; waiting makes sure the lock is gone before the test goes on. */
    CloseHandle(h.release);
    wait_process(h.process);
}

/* The child of hold_lock: locks `path`, says 'y' (or 'n') on its standard
 * output and holds the lock until its standard input ends. */
static int lock_child(const char* path, const char* kind) {
    /* Any kind other than "exclusive" asks for a shared lock. */
    const int exclusive = strcmp(kind, "exclusive") == 0;
    wchar_t* w = wide(path);
    /* Opened for reading with every share mode, so the library can still open, write, rename and
       delete the file while the lock is held. */
    const HANDLE file = CreateFileW(w, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                    OPEN_EXISTING, 0, NULL);
    free(w);
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    /* The locked byte is at offset 0x7FFFFFFF << 32 (high part LOCK_OFFSET_HIGH, low part 0 from
       memset), one byte long as the LockFileEx arguments below set. */
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    /* LOCKFILE_FAIL_IMMEDIATELY makes a lock that someone else holds give 'n' at once instead of
       waiting; without LOCKFILE_EXCLUSIVE_LOCK the lock is shared. */
    const char ok = file != INVALID_HANDLE_VALUE &&
                            LockFileEx(file, (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY, 0,
                                       1, 0, &at)
                        ? 'y'
                        : 'n';
    DWORD done = 0;
    /* The answer goes to standard output, which is the pipe hold_lock reads. */
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &ok, 1, &done, NULL)) return 1;
    char c;
    /* Reads until the parent closes its end, when ReadFile fails or reads 0 bytes; the process
       then exits and the lock is released with the handle. */
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &done, NULL) && done > 0) {
    }
    return 0;
}

/* Function and argument handed to the new thread by address; it lives on run_in_thread's stack,
   which works only because run_in_thread waits for the thread before it returns. */
struct thread_call {
    void (*fn)(void*);
    void* arg;
};

/* Adapts a void function to the signature CreateThread needs. */
static DWORD WINAPI thread_start(LPVOID call) {
    ((struct thread_call*)call)->fn(((struct thread_call*)call)->arg);
    return 0;
}

/* Returns -1 when the thread cannot be created and 0 after it has run to its end; callers check
   for 0. */
static int run_in_thread(void (*fn)(void*), void* arg) {
    struct thread_call call = {fn, arg};
    const HANDLE thread = CreateThread(NULL, 0, thread_start, &call, 0, NULL);
    if (!thread) return -1;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return 0;
}

/* A device: Windows has no FIFOs in its file system. */
static size_t special_files(const char** out) {
    /* NUL is a device name that Windows resolves in any folder, so one entry is given; the
       caller's array has room for two. */
    out[0] = "NUL";
    return 1;
}

static int child_main(int argc, char** argv) {
    /* Only --hold-lock with a path and a kind is a helper call; anything else returns -1 and main
       goes on to run the tests. */
    if (argc == 4 && strcmp(argv[1], "--hold-lock") == 0) return lock_child(argv[2], argv[3]);
    return -1;
}

#else

#define PATH_SEPARATOR "/"

static void make_root(void) {
    const char* tmp = getenv("TMPDIR");
    /* An empty TMPDIR counts as unset; mkdtemp replaces XXXXXX with a unique suffix and creates
       the folder with mode 0700. */
    snprintf(root, sizeof root, "%s/vtkm-c-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(root)) give_up("create", root);
}

/* No default on POSIX: main then needs the tool path as its only argument. */
static const char* default_tool(void) { return NULL; }

static FILE* open_file(const char* path, const char* mode) { return fopen(path, mode); }
/* Any entry at the path counts as existing, whatever its type. */
static int path_exists(const char* path) { return access(path, F_OK) == 0; }
static int remove_file(const char* path) { return unlink(path); }
static int remove_folder(const char* path) { return rmdir(path); }
static int rename_file(const char* from, const char* to) { return rename(from, to); }

/* readdir gives names in no set order; callers only count or remove, so the order does not matter. */
static void for_each_name(const char* folder, void (*fn)(const char* name, void* context), void* context) {
    DIR* dir = opendir(folder);
    if (!dir) give_up("list", folder);
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) fn(entry->d_name, context);
    }
    closedir(dir);
}

static int is_private(const char* path) {
    struct stat st;
    /* Private means no permission bits for group or others (mask 077); a path that cannot be
       stat'ed counts as not private. */
    return stat(path, &st) == 0 && (st.st_mode & 077) == 0;
}

static int run_tool(const char* const* args) {
    /* Counts the arguments up to the NULL that ends them. */
    size_t count = 0;
    while (args[count]) ++count;
    /* count + 2 slots: the tool as argv[0], the arguments, and the NULL execv needs, which calloc
       has already set. */
    char** argv = calloc(count + 2, sizeof(char*));
    if (!argv) give_up("allocate", "arguments");
    argv[0] = (char*)tool;
    memcpy(argv + 1, args, count * sizeof(char*));
    const pid_t pid = fork();
    if (pid == 0) {
        execv(tool, argv);
        /* Reached only when execv fails; 127 is the shell's status for a command that could not
           run, and _exit skips the copied atexit handlers and stdio buffers. */
        _exit(127);
    }
    /* Only the parent gets here, since the child either became the tool or exited. */
    free(argv);
    int status = 0;
    waitpid(pid, &status, 0);
    /* A child ended by a signal gives 128, the same as on Windows when no exit code can be read. */
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

/* What hold_lock hands back: the forked child to wait for and the write end of its release pipe. */
struct holder {
    pid_t pid;
    int release; /* closing this ends the child */
};

/* Forks a child that holds an open-file-description lock on `path`, the
 * kind of lock the library takes. */
static struct holder hold_lock(const char* path, int exclusive) {
    /* ready carries the child's one-byte answer; release stays open until release_lock closes it. */
    int ready[2], release[2];
    if (pipe(ready) || pipe(release)) give_up("create", "pipes");
    struct holder h;
    h.pid = fork();
    if (h.pid == 0) {
        /* The child closes the ends it does not use, so the parent's close of release[1] leaves no
           writer and the child's read returns 0. */
        close(ready[0]);
        close(release[1]);
        /* A write lock needs a descriptor opened for writing and a read lock one opened for
           reading, so the open mode follows the kind. */
        const int fd = open(path, exclusive ? O_RDWR : O_RDONLY);
        struct flock lock;
        memset(&lock, 0, sizeof lock);
        /* l_start, l_len and l_pid stay 0 from memset: the lock covers the whole file from offset
           0, and l_pid must be 0 for an open-file-description lock. */
        lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
        lock.l_whence = SEEK_SET;
        /* F_OFD_SETLK fails at once when a conflicting lock is held, giving 'n'; such locks belong
           to the open file description and conflict with others even inside one process. */
        const char ok = (fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0) ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char c;
        /* Blocks until the parent closes its end and read returns 0. */
        while (read(release[0], &c, 1) > 0) {
        }
        /* _exit ends the child without running the parent's atexit work; its descriptor closes and
           the lock is released. */
        _exit(0);
    }
    /* Closing the child's ends here means a child that dies before writing makes the read below
       return 0 instead of blocking. */
    close(ready[1]);
    close(release[0]);
    char ok = 'n';
    /* Anything but a 'y' from the child stops the test, since every caller needs the lock to be
       held. */
    if (read(ready[0], &ok, 1) != 1 || ok != 'y') give_up("lock in a child", path);
    close(ready[0]);
    h.release = release[1];
    return h;
}

static void release_lock(struct holder h) {
    close(h.release);
    /* Waiting reaps the child, so its lock is gone before the next call and no finished process is
       left behind. */
    waitpid(h.pid, NULL, 0);
}

struct thread_call {
    void (*fn)(void*);
    void* arg;
};

static void* thread_start(void* call) {
    ((struct thread_call*)call)->fn(((struct thread_call*)call)->arg);
    return NULL;
}

/* The struct stays on this stack while the thread uses it, since pthread_join waits for the
   thread. */
static int run_in_thread(void (*fn)(void*), void* arg) {
    struct thread_call call = {fn, arg};
    pthread_t thread;
    if (pthread_create(&thread, NULL, thread_start, &call) != 0) return -1;
    /* pthread_join returns 0 on success, the same 0 the Windows version gives. */
    return pthread_join(thread, NULL);
}

/* A FIFO (which would block an open) and a device. `out` has room for 2. */
static size_t special_files(const char** out);

/* POSIX has no helper calls: hold_lock forks instead of starting this program again. */
static int child_main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    return -1;
}

#endif

/* ---- files ---- */

/* A path in the test directory, released by free_paths at the end. */
static char* paths[512];
/* paths[0] to paths[path_count - 1] are owned here until free_paths releases them. */
static size_t path_count = 0;

static const char* in_root(const char* name) {
    /* Two more bytes for the separator and the null. Example: a root of /tmp/vtkm-c-XXXXXX (18
       characters after mkdtemp) and open.key (8) take 28 bytes. */
    const size_t size = strlen(root) + strlen(name) + 2;
    char* path = malloc(size);
    /* The table holds 512 paths; a full table or a failed malloc stops the test. Each call
       allocates anew, so the same name asked for twice takes two entries. */
    if (!path || path_count == sizeof paths / sizeof paths[0]) give_up("allocate", name);
    snprintf(path, size, "%s" PATH_SEPARATOR "%s", root, name);
    paths[path_count++] = path;
    return path;
}

static void free_paths(void) {
    while (path_count > 0) free(paths[--path_count]);
}

#if !defined(_WIN32)
static size_t special_files(const char** out) {
    /* mkfifo runs only when the path does not exist yet, with mode 0600. */
    const char* fifo = in_root("bad.fifo");
    if (!path_exists(fifo) && mkfifo(fifo, 0600) != 0) give_up("create", fifo);
    out[0] = fifo;
    out[1] = "/dev/null";
    return 2;
}
#endif

static void write_file(const char* path, const void* data, size_t size) {
    FILE* f = open_file(path, "wb");
    /* A short write or a failing fclose, which can report a write that did not reach the file,
       stops the test. */
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) give_up("write", path);
}

/* The file's bytes (malloc'd, *size set); NULL when it cannot be read. */
static unsigned char* read_file(const char* path, size_t* size) {
    FILE* f = open_file(path, "rb");
    if (!f) return NULL;
    /* The size comes from seeking to the end; one byte more is allocated so an empty file does not
       ask malloc for zero bytes, and *size is what fread actually read. */
    fseek(f, 0, SEEK_END);
    const long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* data = malloc((size_t)n + 1);
    *size = fread(data, 1, (size_t)n, f);
    fclose(f);
    return data;
}

static int same_contents(const char* path, const void* data, size_t size) {
    size_t n = 0;
    unsigned char* bytes = read_file(path, &n);
    /* A file that cannot be read, a different length or different bytes all count as not the same. */
    const int same = bytes && n == size && memcmp(bytes, data, size) == 0;
    free(bytes);
    return same;
}

static void flip_byte(const char* path, long offset) {
    size_t n = 0;
    unsigned char* bytes = read_file(path, &n);
    /* The offset must lie inside the file; the whole file is written back with one bit changed. */
    if (!bytes || (size_t)offset >= n) give_up("damage", path);
    /* XOR with 0x01 always changes the byte, whatever it held. */
    bytes[offset] ^= 0x01;
    write_file(path, bytes, n);
    free(bytes);
}

static void count_temporary(const char* name, void* count) {
    /* Each name holding .vtkm- or .tmp. counts once; these are the patterns this test takes for
       files a save or write left beside its target. */
    if (strstr(name, ".vtkm-") || strstr(name, ".tmp.")) ++*(int*)count;
}

/* Names in the test directory that the library may have left behind. */
static int leftover_temporaries(void) {
    /* The count covers the whole test folder, so a test's check also sees what earlier tests left. */
    int count = 0;
    for_each_name(root, count_temporary, &count);
    return count;
}

/* The test directory holds files only (and, on POSIX, a FIFO and a link). */
static void remove_in_root(const char* name, void* unused) {
    (void)unused;
    /* unlink removes the FIFO and the symbolic link itself, not what a link points to; a folder
       would fail and only be reported. */
    char path[2048];
    snprintf(path, sizeof path, "%s" PATH_SEPARATOR "%s", root, name);
    if (remove_file(path) != 0) fprintf(stderr, "could not remove %s\n", path);
}

static void remove_root(void) {
    for_each_name(root, remove_in_root, NULL);
    /* rmdir fails when anything is left, which is reported but does not fail the run. */
    if (remove_folder(root) != 0) fprintf(stderr, "could not remove %s\n", root);
}

static void make_key_file(const char* path, unsigned char fill) {
    unsigned char bytes[64];
    /* Byte i is fill + 7i modulo 256, so different fills give different key files: fill 1 starts
       1, 8, 15 and fill 2 starts 2, 9, 16. */
    for (int i = 0; i < 64; ++i) bytes[i] = (unsigned char)(fill + 7 * i);
    write_file(path, bytes, sizeof bytes);
}

/* ---- tests ---- */

static int is_id_text(const char* id) {
    /* 38 characters: braces at 0 and 37 around 32 hex digits and 4 hyphens. */
    if (strlen(id) != 38 || id[0] != '{' || id[37] != '}') return 0;
    for (int i = 1; i < 37; ++i) {
        const char c = id[i];
        /* Hyphens at 9, 14, 19 and 24 give groups of 8, 4, 4, 4 and 12 digits; only upper-case hex
           passes, so lower-case output would fail the check. */
        const int hyphen = i == 9 || i == 14 || i == 19 || i == 24;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return 0;
    }
    return 1;
}

static vtkm_store* open_store(const char* store, const char* key_file, unsigned flags) {
    vtkm_store* s = NULL;
    /* A failed open is counted, and the s that vtkm_store_open left, NULL here, goes back to the
       caller. */
    CHECK_RESULT(VTKM_OK, vtkm_store_open(store, key_file, flags, &s));
    return s;
}

static void test_open(void) {
    const char* store = in_root("open.store");
    const char* key = in_root("open.key");
    /* A pointer that is not NULL, so the check below shows that a failing open clears its output. */
    vtkm_store* s = (vtkm_store*)1;

    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_store_open(store, key, VTKM_CREATE, &s)); /* no key file */
    CHECK(s == NULL);
    /* An empty key file is refused as the wrong key file, not as missing. */
    write_file(key, "", 0);
    CHECK_RESULT(VTKM_WRONG_KEY_FILE, vtkm_store_open(store, key, VTKM_CREATE, &s));
    make_key_file(key, 1);
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_store_open(store, key, 0, &s)); /* no store, no VTKM_CREATE */
    /* Without VTKM_CREATE the failed open must not leave a store behind. */
    CHECK(!path_exists(store));

    s = open_store(store, key, VTKM_CREATE);
    vtkm_info info;
    CHECK_RESULT(VTKM_OK, vtkm_store_info(s, &info));
    CHECK(info.key_count == 0);
    CHECK(info.has_timestamp == 1);
    CHECK(strncmp(info.tag, "VLTN_KEY_STORE_VER_", 19) == 0);
    /* The timestamp text is 24 characters long and ends in Z. */
    CHECK(strlen(info.timestamp) == 24 && info.timestamp[23] == 'Z');
    const long long now = (long long)time(NULL);
    /* The store's time must lie within the last 86400 seconds, a day, and not after now. */
    CHECK(info.timestamp_seconds <= now && info.timestamp_seconds > now - 86400);
    vtkm_store_close(s);

    /* VTKM_CREATE on an existing store opens it. */
    s = open_store(store, key, VTKM_CREATE);
    vtkm_store_close(s);

    /* Another key file, a file that is not a store, a damaged store. */
    const char* other = in_root("open-other.key");
    /* fill 2 gives bytes that differ from fill 1 at every position, so this key cannot open the
       store. */
    make_key_file(other, 2);
    CHECK_RESULT(VTKM_WRONG_KEY_FILE, vtkm_store_open(store, other, 0, &s));
    const char* foreign = in_root("foreign.store");
    /* 41 is the length of the text without its null. */
    write_file(foreign, "this is not a key store at all, only text", 41);
    CHECK_RESULT(VTKM_CORRUPT, vtkm_store_open(foreign, key, 0, &s));
    const char* damaged = in_root("damaged.store");
    size_t n = 0;
    unsigned char* bytes = read_file(store, &n);
    /* One bit of the fifth byte from the end is changed; either a failed check against the key or
       a failed parse is accepted below, and s must stay NULL in both. */
    bytes[n - 5] ^= 0x40;
    write_file(damaged, bytes, n);
    free(bytes);
    const vtkm_result r = vtkm_store_open(damaged, key, 0, &s);
    CHECK(r == VTKM_WRONG_KEY_FILE || r == VTKM_CORRUPT);
    CHECK(s == NULL);

    /* Directories and one file for both. */
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(root, key, 0, &s));
    /* A folder as key file and one file as both store and key file are refused before anything is
       opened. */
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, root, 0, &s));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, store, 0, &s));
    /* 2u is a flag bit that vtkm_store_open refuses; the tests set no flag other than VTKM_CREATE. */
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, key, 2u, &s));

    /* The opens and failed opens above must leave no temporary file in the folder. */
    CHECK(leftover_temporaries() == 0);
}

static void test_keys(void) {
    const char* store = in_root("keys.store");
    const char* key = in_root("keys.key");
    make_key_file(key, 3);
    vtkm_store* s = open_store(store, key, VTKM_CREATE);
    /* A second object on the same store and key file, used below to show that each one reads what
       the other saved. */
    vtkm_store* second = open_store(store, key, 0);

    char id[VTKM_ID_SIZE];
    CHECK_RESULT(VTKM_OK, vtkm_create_key(s, id));
    CHECK(is_id_text(id));
    int answer = -1;
    CHECK_RESULT(VTKM_OK, vtkm_has_key(s, id, &answer));
    CHECK(answer == 1);

    /* Ids are read in every accepted form and written in one. */
    const char* lower = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    /* The lower-case form without braces is accepted; the two calls after it show that the braced
       upper-case form and the generated id name existing keys. */
    CHECK_RESULT(VTKM_OK, vtkm_create_key_with_id(s, lower));
    CHECK_RESULT(VTKM_KEY_EXISTS, vtkm_create_key_with_id(s, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"));
    CHECK_RESULT(VTKM_KEY_EXISTS, vtkm_create_key_with_id(s, id));

    char* ids = NULL;
    size_t count = 0;
    CHECK_RESULT(VTKM_OK, vtkm_list_keys(s, &ids, &count));
    CHECK(count == 2);
    if (count == 2) {
        /* ids holds count entries of VTKM_ID_SIZE bytes, each null-terminated, in no set order, so
           both slots are tried. */
        CHECK(strcmp(ids, id) == 0 || strcmp(ids + VTKM_ID_SIZE, id) == 0);
        CHECK(strcmp(ids, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}") == 0 ||
              strcmp(ids + VTKM_ID_SIZE, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}") == 0);
    }
    vtkm_free(ids);

    /* A second object on the same files sees what the first saved, and its
     * own save is seen by the first. */
    CHECK_RESULT(VTKM_OK, vtkm_has_key(second, lower, &answer));
    CHECK(answer == 1);
    /* Deleted through the second object; the first must then report the key gone and refuse to
       delete it again. */
    CHECK_RESULT(VTKM_OK, vtkm_delete_key(second, lower));
    CHECK_RESULT(VTKM_OK, vtkm_has_key(s, lower, &answer));
    CHECK(answer == 0);
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_delete_key(s, lower));

    vtkm_info info;
    CHECK_RESULT(VTKM_OK, vtkm_store_info(s, &info));
    CHECK(info.key_count == 1);

    CHECK_RESULT(VTKM_OK, vtkm_delete_key(s, id));
    CHECK_RESULT(VTKM_OK, vtkm_list_keys(s, &ids, &count));
    /* An empty list gives NULL and a count of 0, not an empty buffer. */
    CHECK(count == 0 && ids == NULL);
    vtkm_store_close(second);
    vtkm_store_close(s);
    CHECK(leftover_temporaries() == 0);
}

static void test_busy(void) {
    const char* store = in_root("busy.store");
    const char* key = in_root("busy.key");
    make_key_file(key, 4);
    vtkm_store* s = open_store(store, key, VTKM_CREATE);
    char id[VTKM_ID_SIZE];
    CHECK_RESULT(VTKM_OK, vtkm_create_key(s, id));
    size_t before = 0;
    /* A copy of the saved store, to show that refused saves do not change it. */
    unsigned char* saved = read_file(store, &before);

    /* Another process holds an exclusive lock on the store: saves must give VTKM_BUSY and leave
       the file as it was. */
    struct holder h = hold_lock(store, 1);
    char other[VTKM_ID_SIZE];
    CHECK_RESULT(VTKM_BUSY, vtkm_create_key(s, other));
    CHECK_RESULT(VTKM_BUSY, vtkm_delete_key(s, id));
    CHECK(same_contents(store, saved, before));
    /* Reads still work while another process holds the lock. */
    int answer = 0;
    CHECK_RESULT(VTKM_OK, vtkm_has_key(s, id, &answer));
    CHECK(answer == 1);
    vtkm_info info;
    CHECK_RESULT(VTKM_OK, vtkm_store_info(s, &info));
    CHECK(info.key_count == 1);

    /* An input file locked by another process. */
    const char* plain = in_root("busy-plain.txt");
    write_file(plain, "locked input", 12);
    /* The plaintext file is locked in another process; encrypting it must give VTKM_BUSY and
       create no output. */
    struct holder input = hold_lock(plain, 1);
    CHECK_RESULT(VTKM_BUSY, vtkm_encrypt_file(s, id, plain, in_root("busy-out.enc")));
    CHECK(!path_exists(in_root("busy-out.enc")));
    release_lock(input);

    release_lock(h);

    /* A reader of another process (a shared lock) keeps a save out too. */
    h = hold_lock(store, 0);
    /* With only a shared lock held elsewhere the save is still refused and the store keeps its
       bytes. */
    CHECK_RESULT(VTKM_BUSY, vtkm_create_key(s, other));
    CHECK(same_contents(store, saved, before));
    release_lock(h);

    /* A store removed by another process is not written again from memory. */
    const char* away = in_root("busy.store.away");
    /* The store is moved away under the open object; the save must give VTKM_BUSY and leave the
       path empty instead of writing its keys there. */
    CHECK(rename_file(store, away) == 0);
    CHECK_RESULT(VTKM_BUSY, vtkm_create_key(s, other));
    CHECK(!path_exists(store));
    CHECK(rename_file(away, store) == 0);

    /* With the store back at its path the same save succeeds. */
    CHECK_RESULT(VTKM_OK, vtkm_create_key(s, other));
    free(saved);
    vtkm_store_close(s);
    CHECK(leftover_temporaries() == 0);
}

static void test_strings(void) {
    const char* store = in_root("strings.store");
    const char* key = in_root("strings.key");
    make_key_file(key, 5);
    vtkm_store* s = open_store(store, key, VTKM_CREATE);
    /* A pointer that is not NULL, so the checks show that failing calls clear the output. */
    char* out = (char*)1;
    /* With no key in the store, decrypting without an id gives VTKM_NOT_FOUND. */
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_decrypt_string(s, NULL, "0000000200000000AB", &out)); /* no keys */
    CHECK(out == NULL);

    char first[VTKM_ID_SIZE], second[VTKM_ID_SIZE];
    CHECK_RESULT(VTKM_OK, vtkm_create_key(s, first));
    CHECK_RESULT(VTKM_OK, vtkm_create_key(s, second));

    /* The empty string, ASCII, and UTF-8 with two-, three- and four-byte sequences; the literal is
       split after \x9F so the e after it is not taken into the hex escape. */
    const char* texts[] = {"", "a secret", "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x94\x91 \xE6\x97\xA5"};
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
        char* encrypted = NULL;
        CHECK_RESULT(VTKM_OK, vtkm_encrypt_string(s, second, texts[i], &encrypted));
        /* An encryption that failed is already counted; the rest of the round needs its output. */
        if (!encrypted) continue;
        CHECK(strncmp(encrypted, "00000002", 8) == 0);
        char* plain = NULL;
        CHECK_RESULT(VTKM_OK, vtkm_decrypt_string(s, second, encrypted, &plain));
        CHECK(plain && strcmp(plain, texts[i]) == 0);
        vtkm_free(plain);
        plain = NULL;
        /* Without an id the keys of the store are tried, and the second of the two must be found. */
        CHECK_RESULT(VTKM_OK, vtkm_decrypt_string(s, NULL, encrypted, &plain)); /* tries both keys */
        CHECK(plain && strcmp(plain, texts[i]) == 0);
        vtkm_free(plain);
        vtkm_free(encrypted);
    }

    char* encrypted = NULL;
    CHECK_RESULT(VTKM_OK, vtkm_encrypt_string(s, first, "do not leak me", &encrypted));
    /* A ciphertext made with the first key is refused under the second as VTKM_CORRUPT, with no
       output. */
    CHECK_RESULT(VTKM_CORRUPT, vtkm_decrypt_string(s, second, encrypted, &out));
    CHECK(out == NULL);
    /* The error message must not hold the plaintext; leak is a word taken from it. */
    CHECK(strstr(vtkm_last_error(), "leak") == NULL);
    /* Every hex digit after the signature changed in turn: never accepted. */
    const size_t length = strlen(encrypted);
    int accepted = 0;
    /* From index 16 on, every seventh hex digit is changed to '0', or to '1' if it was '0', so it
       always differs (indices 16, 23, 30 and so on); each change must be refused and is undone
       before the next. */
    for (size_t i = 16; i < length; i += 7) {
        const char saved = encrypted[i];
        encrypted[i] = saved == '0' ? '1' : '0';
        if (vtkm_decrypt_string(s, NULL, encrypted, &out) != VTKM_CORRUPT || out != NULL) ++accepted;
        encrypted[i] = saved;
    }
    CHECK(accepted == 0);
    /* The last two hex digits are cut off, and the shortened text must be refused too. */
    encrypted[length - 2] = '\0';
    CHECK_RESULT(VTKM_CORRUPT, vtkm_decrypt_string(s, NULL, encrypted, &out));
    CHECK_RESULT(VTKM_CORRUPT, vtkm_decrypt_string(s, NULL, "not hex at all", &out));
    vtkm_free(encrypted);

    /* A well-formed id that names no key: encrypting and decrypting with it give VTKM_NOT_FOUND. */
    const char* unknown = "{00000000-1111-2222-3333-444444444444}";
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_encrypt_string(s, unknown, "x", &out));
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_decrypt_string(s, unknown, "0000000200000000AB", &out));
    CHECK(out == NULL);
    vtkm_store_close(s);
}

static void test_files(void) {
    const char* store = in_root("files.store");
    const char* key = in_root("files.key");
    make_key_file(key, 6);
    vtkm_store* s = open_store(store, key, VTKM_CREATE);
    char first[VTKM_ID_SIZE], second[VTKM_ID_SIZE];
    CHECK_RESULT(VTKM_OK, vtkm_create_key(s, first));
    CHECK_RESULT(VTKM_OK, vtkm_create_key(s, second));

    const size_t size = 100000;
    unsigned char* data = malloc(size);
    /* A fixed pattern, so a decrypted output can be compared byte for byte with `data`. */
    for (size_t i = 0; i < size; ++i) data[i] = (unsigned char)(i * 31 + (i >> 9));
    const char* plain = in_root("plain.bin");
    const char* enc = in_root("plain.enc");
    const char* out = in_root("plain.out");
    write_file(plain, data, size);

    CHECK_RESULT(VTKM_OK, vtkm_encrypt_file(s, second, plain, enc));
    /* The encrypted output must be readable by its owner only (see is_private). */
    CHECK(is_private(enc));
    int answer = -1;
    CHECK_RESULT(VTKM_OK, vtkm_is_encrypted(enc, &answer));
    CHECK(answer == 1);
    CHECK_RESULT(VTKM_OK, vtkm_is_encrypted(plain, &answer));
    CHECK(answer == 0);
    /* A path that does not exist gives VTKM_NOT_FOUND, not an answer of 0. */
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_is_encrypted(in_root("missing"), &answer));

    CHECK_RESULT(VTKM_OK, vtkm_decrypt_file(s, second, enc, out));
    CHECK(same_contents(out, data, size));
    /* Removed so the next decryption has to create the output itself. */
    remove_file(out);
    CHECK_RESULT(VTKM_OK, vtkm_decrypt_file(s, NULL, enc, out)); /* the second key of two */
    CHECK(same_contents(out, data, size));

    /* Failures leave an existing output as it was and nothing beside it. */
    write_file(out, "previous", 8);
    /* A wrong key, a file that is not encrypted and damaged ciphertext must each leave the
       output's previous bytes and no temporary file. */
    CHECK_RESULT(VTKM_CORRUPT, vtkm_decrypt_file(s, first, enc, out));
    CHECK_RESULT(VTKM_CORRUPT, vtkm_decrypt_file(s, NULL, plain, out));
    const char* damaged = in_root("damaged.enc");
    size_t n = 0;
    unsigned char* bytes = read_file(enc, &n);
    write_file(damaged, bytes, n);
    free(bytes);
    /* The lowest bit of the middle byte (offset n / 2) of the copy is flipped. */
    flip_byte(damaged, (long)n / 2);
    CHECK_RESULT(VTKM_CORRUPT, vtkm_decrypt_file(s, NULL, damaged, out));
    CHECK_RESULT(VTKM_CORRUPT, vtkm_decrypt_file(s, second, damaged, out));
    CHECK(same_contents(out, "previous", 8));
    CHECK(leftover_temporaries() == 0);

    /* Outputs that must never be written. */
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, first, plain, plain));
    /* The input itself, the store, the key file, a folder and, for decryption, the input again are
       all refused as outputs, and the plaintext keeps its bytes. */
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, first, plain, store));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, first, plain, key));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, first, plain, root));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_file(s, second, enc, enc));
    CHECK(same_contents(plain, data, size));
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_encrypt_file(s, first, in_root("missing"), out));
    /* An output in a folder that does not exist gives VTKM_NOT_FOUND. */
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_encrypt_file(s, first, plain, in_root("no-such-dir/out")));
    CHECK_RESULT(VTKM_NOT_FOUND,
                 vtkm_encrypt_file(s, "{00000000-1111-2222-3333-444444444444}", plain, out));
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_decrypt_file(s, "{00000000-1111-2222-3333-444444444444}", enc, out));
    CHECK(same_contents(out, "previous", 8));

    /* The stream form, written by keymgmt, decrypts to its block stream. */
    const char* stream = in_root("plain.stream");
    /* A C99 compound literal gives run_tool its NULL-terminated list; the tool exits with 0 on
       success. */
    CHECK(run_tool((const char*[]){"--store", store, "--key-file", key, "encrypt-stream", "--key", first, plain, stream,
                                   NULL}) == 0);
    CHECK_RESULT(VTKM_OK, vtkm_is_encrypted(stream, &answer));
    CHECK(answer == 1);
    CHECK_RESULT(VTKM_OK, vtkm_decrypt_file(s, NULL, stream, out));
    bytes = read_file(out, &n);
    /* Decrypting the stream form gives back the block stream, longer than the input and starting
       with 0x89 then BLK; the literal is split so B is not read as a hex digit of \x89. */
    CHECK(bytes && n > size && memcmp(bytes, "\x89" "BLK", 4) == 0);
    free(bytes);
    CHECK(leftover_temporaries() == 0);
    free(data);
    vtkm_store_close(s);
}

/* Bad arguments in every position: each call returns an error and leaves
 * its outputs cleared. */
static void test_bad_arguments(void) {
    const char* store = in_root("bad.store");
    const char* key = in_root("bad.key");
    make_key_file(key, 7);
    vtkm_store* s = open_store(store, key, VTKM_CREATE);
    char id[VTKM_ID_SIZE];
    CHECK_RESULT(VTKM_OK, vtkm_create_key(s, id));
    const char* plain = in_root("bad-plain.txt");
    write_file(plain, "x", 1);
    const char* out = in_root("bad-out");

    /* Ids wrong in length, braces, separators, digits, spaces or encoding; every call that takes
       an id must refuse each of them. */
    const char* bad_ids[] = {
        "", "{", "}", "not a guid", "{00000000-0000-0000-0000-00000000000}",
        "{00000000-0000-0000-0000-0000000000000}", "{00000000-0000-0000-0000-000000000000",
        "00000000-0000-0000-0000-000000000000}", " {00000000-0000-0000-0000-000000000000}",
        "{00000000-0000-0000-0000-000000000000} ", "{0000000G-0000-0000-0000-000000000000}",
        "{00000000+0000-0000-0000-000000000000}", "000000000000000000000000000000000000",
        "{00000000-0000-0000-0000-00000000000\xC3\xA9}", "\xFF", "{\xC0\xAF}",
    };
    /* Byte strings that are not valid UTF-8; every call that takes text or a path must refuse
       them. */
    const char* bad_texts[] = {
        "\xFF", "\x80", "a\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
        "ok\xE2\x82",
    };
    /* These outputs start empty and must still be empty after every refused call. */
    char* buffer = NULL;
    size_t count = 0;
    int answer = 0;
    vtkm_info info;
    vtkm_store* opened = NULL;

    for (size_t i = 0; i < sizeof bad_ids / sizeof bad_ids[0]; ++i) {
        const char* b = bad_ids[i];
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_create_key_with_id(s, b));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_delete_key(s, b));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_has_key(s, b, &answer));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_string(s, b, "x", &buffer));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_string(s, b, "0000000200000000AB", &buffer));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, b, plain, out));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_file(s, b, plain, out));
        /* No refused call may leave an allocated buffer behind. */
        CHECK(buffer == NULL);
    }
    for (size_t i = 0; i < sizeof bad_texts / sizeof bad_texts[0]; ++i) {
        const char* b = bad_texts[i];
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_string(s, id, b, &buffer));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_string(s, id, b, &buffer));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_string(s, NULL, b, &buffer));
        /* Bad text as a store path or key-file path is refused like bad text to encrypt. */
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(b, key, 0, &opened));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, b, VTKM_CREATE, &opened));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, id, b, out));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, id, plain, b));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_file(s, id, b, out));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_file(s, NULL, plain, b));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_is_encrypted(b, &answer));
        /* opened must stay NULL after each refused open. */
        CHECK(buffer == NULL && opened == NULL);
    }

    /* NULL in every position. */
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(NULL, key, 0, &opened));
    /* A NULL store, key file or output pointer and an empty path each give VTKM_INVALID_ARGUMENT. */
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, NULL, 0, &opened));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, key, 0, NULL));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open("", key, 0, &opened));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, "", 0, &opened));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_create_key(NULL, id));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_create_key(s, NULL));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_create_key_with_id(NULL, id));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_create_key_with_id(s, NULL));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_delete_key(NULL, id));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_delete_key(s, NULL));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_has_key(NULL, id, &answer));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_has_key(s, NULL, &answer));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_has_key(s, id, NULL));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_list_keys(NULL, &buffer, &count));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_list_keys(s, NULL, &count));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_list_keys(s, &buffer, NULL));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_info(NULL, &info));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_info(s, NULL));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_string(NULL, id, "x", &buffer));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_string(s, NULL, "x", &buffer));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_string(s, id, NULL, &buffer));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_string(s, id, "x", NULL));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_string(NULL, id, "00", &buffer));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_string(s, id, NULL, &buffer));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_string(s, id, "00", NULL));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(NULL, id, plain, out));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, NULL, plain, out));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, id, NULL, out));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, id, plain, NULL));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, id, "", out));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_file(NULL, id, plain, out));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_file(s, id, NULL, out));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_file(s, id, plain, NULL));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_is_encrypted(NULL, &answer));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_is_encrypted(plain, NULL));
    /* A folder is refused as an argument, not answered with 0. */
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_is_encrypted(root, &answer));
    /* count never changes from 0, so no refused vtkm_list_keys call wrote it. */
    CHECK(buffer == NULL && opened == NULL && count == 0);
    /* None of the refused calls created the output file. */
    CHECK(!path_exists(out));

    /* Wrong key files: empty, another one, a directory, missing. */
    const char* empty = in_root("bad-empty.key");
    write_file(empty, "", 0);
    const char* other = in_root("bad-other.key");
    make_key_file(other, 8);
    /* VTKM_CREATE does not help a wrong key file: an existing store is not replaced. */
    CHECK_RESULT(VTKM_WRONG_KEY_FILE, vtkm_store_open(store, empty, 0, &opened));
    CHECK_RESULT(VTKM_WRONG_KEY_FILE, vtkm_store_open(store, other, 0, &opened));
    CHECK_RESULT(VTKM_WRONG_KEY_FILE, vtkm_store_open(store, other, VTKM_CREATE, &opened));
    /* A folder as key file is refused as an argument, while a missing key file gives
       VTKM_NOT_FOUND. */
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, root, 0, &opened));
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_store_open(store, in_root("missing.key"), 0, &opened));
    CHECK(opened == NULL);

    /* Files that are not regular files are refused without being opened (a
     * FIFO would block). */
    const char* specials[2];
    /* special_files fills at most the two slots of specials. */
    const size_t special_count = special_files(specials);
    for (size_t i = 0; i < special_count; ++i) {
        const char* f = specials[i];
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, f, 0, &opened));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(f, key, VTKM_CREATE, &opened));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, id, f, out));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, id, plain, f));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_file(s, NULL, f, out));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_is_encrypted(f, &answer));
    }
#if !defined(_WIN32) /* a symbolic link needs a privilege on Windows */
    /* A symbolic-link loop cannot be looked at. */
    const char* loop = in_root("bad.loop");
    /* The link names itself as a relative target, so looking it up loops; both calls must give
       VTKM_OTHER. */
    CHECK(symlink("bad.loop", loop) == 0);
    CHECK_RESULT(VTKM_OTHER, vtkm_encrypt_file(s, id, loop, out));
    CHECK_RESULT(VTKM_OTHER, vtkm_store_open(store, loop, 0, &opened));
#endif
    CHECK(opened == NULL);
    CHECK(!path_exists(out));

    /* NULL is accepted by both and does nothing. */
    vtkm_free(NULL);
    vtkm_store_close(NULL);
    CHECK(strcmp(vtkm_result_name(VTKM_BUSY), "VTKM_BUSY") == 0);
    /* -1 is no result code, so its name is unknown. */
    CHECK(strcmp(vtkm_result_name(-1), "unknown") == 0);
    /* Expects the message of the last refused call to be still set after the calls that follow it. */
    CHECK(vtkm_last_error()[0] != '\0');
    vtkm_store_close(s);
}

/* Each thread has its own last error. */
static void fail_in_thread(void* text) {
    /* The store and key file do not exist, so the thread's own failure sets a message that names
       one of its paths. */
    vtkm_store* s = NULL;
    if (vtkm_store_open(in_root("thread-missing.store"), in_root("thread.key"), 0, &s) == VTKM_INVALID_ARGUMENT) {
        strcpy((char*)text, "unexpected");
    } else {
        /* 600 is the size of the buffer test_last_error_per_thread passes in. */
        snprintf((char*)text, 600, "%s", vtkm_last_error());
    }
}

static void test_last_error_per_thread(void) {
    int answer = 0;
    /* Sets this thread's message before the other thread fails. */
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_has_key(NULL, "x", &answer));
    char mine[600];
    snprintf(mine, sizeof mine, "%s", vtkm_last_error());
    char theirs[600] = "";
    CHECK(run_in_thread(fail_in_thread, theirs) == 0);
    CHECK(strstr(theirs, "thread") != NULL);
    /* The other thread's failure must leave this thread's message unchanged. */
    CHECK(strcmp(vtkm_last_error(), mine) == 0);
}

/* The codes are the keymgmt tool's exit statuses. */
static void test_codes_match_the_tool(void) {
    const char* store = in_root("tool.store");
    const char* key = in_root("tool.key");
    make_key_file(key, 9);
    vtkm_store* s = open_store(store, key, VTKM_CREATE);
    vtkm_store_close(s);
    /* A store that does not exist makes the tool exit with VTKM_NOT_FOUND, the value
       vtkm_store_open gives for it. */
    CHECK(run_tool((const char*[]){"--store", in_root("nothing.store"), "--key-file", key, "list", NULL}) ==
          VTKM_NOT_FOUND);
    const char* other = in_root("tool-other.key");
    make_key_file(other, 10);
    CHECK(run_tool((const char*[]){"--store", store, "--key-file", other, "list", NULL}) == VTKM_WRONG_KEY_FILE);
    /* An id that is not an id makes the tool exit with VTKM_INVALID_ARGUMENT. */
    CHECK(run_tool((const char*[]){"--store", store, "--key-file", key, "has-key", "nonsense", NULL}) ==
          VTKM_INVALID_ARGUMENT);
}

int main(int argc, char** argv) {
    /* A helper start returns the helper's status before any test folder is made. */
    const int child = child_main(argc, argv);
    if (child >= 0) return child;
    /* One argument names the tool; with none, default_tool decides (NULL on POSIX); more than one
       leaves tool NULL and prints the usage. */
    tool = argc == 2 ? argv[1] : argc == 1 ? default_tool() : NULL;
    if (!tool) {
        fprintf(stderr, "usage: %s KEYMGMT_TOOL\n", argv[0]);
        return 2;
    }
    make_root();
    /* No call has failed yet, so this thread's last error must start empty. */
    CHECK(vtkm_last_error()[0] == '\0');
    test_open();
    test_keys();
    test_busy();
    test_strings();
    test_files();
    test_bad_arguments();
    test_last_error_per_thread();
    test_codes_match_the_tool();

    /* The folder is removed even when checks failed; only give_up leaves it behind. */
    remove_root();
    free_paths();
    /* Failed checks make the status 1, apart from the 2 of set-up trouble. */
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
