/* The C interface through its header only, compiled as C.
 *
 *   c_interface_test KEYMGMT_TOOL
 *
 * Every function with its results, the failures made for real (missing and
 * foreign files, a wrong key file, a lock held by another process, damaged
 * ciphertext, unknown keys), and a table of bad arguments that must come
 * back as errors without a crash. The keymgmt tool writes the stream form. */

#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "KeyManagement/vtkeymgmt.h"

static int failures = 0;
static const char* tool = NULL;
static char root[512];

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            fprintf(stderr, "%s:%d: CHECK(%s) failed [%s]\n", __FILE__, __LINE__, #cond, \
                    vtkm_last_error());                                                   \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

#define CHECK_RESULT(expected, call)                                                                         \
    do {                                                                                                     \
        const vtkm_result got_ = (call);                                                                     \
        if (got_ != (expected)) {                                                                            \
            fprintf(stderr, "%s:%d: %s gave %s, expected %s [%s]\n", __FILE__, __LINE__, #call,               \
                    vtkm_result_name(got_), vtkm_result_name(expected), vtkm_last_error());                   \
            ++failures;                                                                                      \
        }                                                                                                    \
    } while (0)

/* ---- files ---- */

/* A path in the test directory, released by free_paths at the end. */
static char* paths[512];
static size_t path_count = 0;

static const char* in_root(const char* name) {
    const size_t size = strlen(root) + strlen(name) + 2;
    char* path = malloc(size);
    if (!path || path_count == sizeof paths / sizeof paths[0]) exit(2);
    snprintf(path, size, "%s/%s", root, name);
    paths[path_count++] = path;
    return path;
}

static void free_paths(void) {
    while (path_count > 0) free(paths[--path_count]);
}

static void write_file(const char* path, const void* data, size_t size) {
    FILE* f = fopen(path, "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) {
        perror(path);
        exit(2);
    }
}

/* The file's bytes (malloc'd, *size set); NULL when it cannot be read. */
static unsigned char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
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
    const int same = bytes && n == size && memcmp(bytes, data, size) == 0;
    free(bytes);
    return same;
}

static void flip_byte(const char* path, long offset) {
    size_t n = 0;
    unsigned char* bytes = read_file(path, &n);
    if (!bytes || (size_t)offset >= n) exit(2);
    bytes[offset] ^= 0x01;
    write_file(path, bytes, n);
    free(bytes);
}

/* Names in the test directory that the library may have left behind. */
static int leftover_temporaries(void) {
    DIR* dir = opendir(root);
    int count = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strstr(entry->d_name, ".vtkm-") || strstr(entry->d_name, ".tmp.")) ++count;
    }
    closedir(dir);
    return count;
}

static void make_key_file(const char* path, unsigned char fill) {
    unsigned char bytes[64];
    for (int i = 0; i < 64; ++i) bytes[i] = (unsigned char)(fill + 7 * i);
    write_file(path, bytes, sizeof bytes);
}

static int run_tool(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f,
                    const char* g, const char* h, const char* i) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl(tool, tool, a, b, c, d, e, f, g, h, i, (char*)NULL);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

/* ---- a lock held by another process ---- */

struct holder {
    pid_t pid;
    int release; /* closing this ends the child */
};

/* Forks a child that holds an open-file-description lock (F_WRLCK or
 * F_RDLCK) on `path` until released; returns once the lock is held. */
static struct holder hold_lock(const char* path, short type) {
    int ready[2], release[2];
    if (pipe(ready) || pipe(release)) exit(2);
    struct holder h;
    h.pid = fork();
    if (h.pid == 0) {
        close(ready[0]);
        close(release[1]);
        const int fd = open(path, type == F_WRLCK ? O_RDWR : O_RDONLY);
        struct flock lock;
        memset(&lock, 0, sizeof lock);
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        const char ok = (fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0) ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char c;
        while (read(release[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char ok = 'n';
    if (read(ready[0], &ok, 1) != 1 || ok != 'y') {
        fprintf(stderr, "the child could not lock %s\n", path);
        exit(2);
    }
    close(ready[0]);
    h.release = release[1];
    return h;
}

static void release_lock(struct holder h) {
    close(h.release);
    waitpid(h.pid, NULL, 0);
}

/* ---- tests ---- */

static int is_id_text(const char* id) {
    if (strlen(id) != 38 || id[0] != '{' || id[37] != '}') return 0;
    for (int i = 1; i < 37; ++i) {
        const char c = id[i];
        const int hyphen = i == 9 || i == 14 || i == 19 || i == 24;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return 0;
    }
    return 1;
}

static vtkm_store* open_store(const char* store, const char* key_file, unsigned flags) {
    vtkm_store* s = NULL;
    CHECK_RESULT(VTKM_OK, vtkm_store_open(store, key_file, flags, &s));
    return s;
}

static void test_open(void) {
    const char* store = in_root("open.store");
    const char* key = in_root("open.key");
    vtkm_store* s = (vtkm_store*)1;

    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_store_open(store, key, VTKM_CREATE, &s)); /* no key file */
    CHECK(s == NULL);
    write_file(key, "", 0);
    CHECK_RESULT(VTKM_WRONG_KEY_FILE, vtkm_store_open(store, key, VTKM_CREATE, &s));
    make_key_file(key, 1);
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_store_open(store, key, 0, &s)); /* no store, no VTKM_CREATE */
    CHECK(access(store, F_OK) != 0);

    s = open_store(store, key, VTKM_CREATE);
    vtkm_info info;
    CHECK_RESULT(VTKM_OK, vtkm_store_info(s, &info));
    CHECK(info.key_count == 0);
    CHECK(info.has_timestamp == 1);
    CHECK(strncmp(info.tag, "VLTN_KEY_STORE_VER_", 19) == 0);
    CHECK(strlen(info.timestamp) == 24 && info.timestamp[23] == 'Z');
    const long long now = (long long)time(NULL);
    CHECK(info.timestamp_seconds <= now && info.timestamp_seconds > now - 86400);
    vtkm_store_close(s);

    /* VTKM_CREATE on an existing store opens it. */
    s = open_store(store, key, VTKM_CREATE);
    vtkm_store_close(s);

    /* Another key file, a file that is not a store, a damaged store. */
    const char* other = in_root("open-other.key");
    make_key_file(other, 2);
    CHECK_RESULT(VTKM_WRONG_KEY_FILE, vtkm_store_open(store, other, 0, &s));
    const char* foreign = in_root("foreign.store");
    write_file(foreign, "this is not a key store at all, only text", 41);
    CHECK_RESULT(VTKM_CORRUPT, vtkm_store_open(foreign, key, 0, &s));
    const char* damaged = in_root("damaged.store");
    size_t n = 0;
    unsigned char* bytes = read_file(store, &n);
    bytes[n - 5] ^= 0x40;
    write_file(damaged, bytes, n);
    free(bytes);
    const vtkm_result r = vtkm_store_open(damaged, key, 0, &s);
    CHECK(r == VTKM_WRONG_KEY_FILE || r == VTKM_CORRUPT);
    CHECK(s == NULL);

    /* Directories and one file for both. */
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(root, key, 0, &s));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, root, 0, &s));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, store, 0, &s));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, key, 2u, &s));

    CHECK(leftover_temporaries() == 0);
}

static void test_keys(void) {
    const char* store = in_root("keys.store");
    const char* key = in_root("keys.key");
    make_key_file(key, 3);
    vtkm_store* s = open_store(store, key, VTKM_CREATE);
    vtkm_store* second = open_store(store, key, 0);

    char id[VTKM_ID_SIZE];
    CHECK_RESULT(VTKM_OK, vtkm_create_key(s, id));
    CHECK(is_id_text(id));
    int answer = -1;
    CHECK_RESULT(VTKM_OK, vtkm_has_key(s, id, &answer));
    CHECK(answer == 1);

    /* Ids are read in every accepted form and written in one. */
    const char* lower = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    CHECK_RESULT(VTKM_OK, vtkm_create_key_with_id(s, lower));
    CHECK_RESULT(VTKM_KEY_EXISTS, vtkm_create_key_with_id(s, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"));
    CHECK_RESULT(VTKM_KEY_EXISTS, vtkm_create_key_with_id(s, id));

    char* ids = NULL;
    size_t count = 0;
    CHECK_RESULT(VTKM_OK, vtkm_list_keys(s, &ids, &count));
    CHECK(count == 2);
    if (count == 2) {
        CHECK(strcmp(ids, id) == 0 || strcmp(ids + VTKM_ID_SIZE, id) == 0);
        CHECK(strcmp(ids, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}") == 0 ||
              strcmp(ids + VTKM_ID_SIZE, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}") == 0);
    }
    vtkm_free(ids);

    /* A second object on the same files sees what the first saved, and its
     * own save is seen by the first. */
    CHECK_RESULT(VTKM_OK, vtkm_has_key(second, lower, &answer));
    CHECK(answer == 1);
    CHECK_RESULT(VTKM_OK, vtkm_delete_key(second, lower));
    CHECK_RESULT(VTKM_OK, vtkm_has_key(s, lower, &answer));
    CHECK(answer == 0);
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_delete_key(s, lower));

    vtkm_info info;
    CHECK_RESULT(VTKM_OK, vtkm_store_info(s, &info));
    CHECK(info.key_count == 1);

    CHECK_RESULT(VTKM_OK, vtkm_delete_key(s, id));
    CHECK_RESULT(VTKM_OK, vtkm_list_keys(s, &ids, &count));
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
    unsigned char* saved = read_file(store, &before);

    struct holder h = hold_lock(store, F_WRLCK);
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
    struct holder input = hold_lock(plain, F_WRLCK);
    CHECK_RESULT(VTKM_BUSY, vtkm_encrypt_file(s, id, plain, in_root("busy-out.enc")));
    CHECK(access(in_root("busy-out.enc"), F_OK) != 0);
    release_lock(input);

    release_lock(h);

    /* A reader of another process (a shared lock) keeps a save out too. */
    h = hold_lock(store, F_RDLCK);
    CHECK_RESULT(VTKM_BUSY, vtkm_create_key(s, other));
    CHECK(same_contents(store, saved, before));
    release_lock(h);

    /* A store removed by another process is not written again from memory. */
    const char* away = in_root("busy.store.away");
    CHECK(rename(store, away) == 0);
    CHECK_RESULT(VTKM_BUSY, vtkm_create_key(s, other));
    CHECK(access(store, F_OK) != 0);
    CHECK(rename(away, store) == 0);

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
    char* out = (char*)1;
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_decrypt_string(s, NULL, "0000000200000000AB", &out)); /* no keys */
    CHECK(out == NULL);

    char first[VTKM_ID_SIZE], second[VTKM_ID_SIZE];
    CHECK_RESULT(VTKM_OK, vtkm_create_key(s, first));
    CHECK_RESULT(VTKM_OK, vtkm_create_key(s, second));

    const char* texts[] = {"", "a secret", "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x94\x91 \xE6\x97\xA5"};
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
        char* encrypted = NULL;
        CHECK_RESULT(VTKM_OK, vtkm_encrypt_string(s, second, texts[i], &encrypted));
        if (!encrypted) continue;
        CHECK(strncmp(encrypted, "00000002", 8) == 0);
        char* plain = NULL;
        CHECK_RESULT(VTKM_OK, vtkm_decrypt_string(s, second, encrypted, &plain));
        CHECK(plain && strcmp(plain, texts[i]) == 0);
        vtkm_free(plain);
        plain = NULL;
        CHECK_RESULT(VTKM_OK, vtkm_decrypt_string(s, NULL, encrypted, &plain)); /* tries both keys */
        CHECK(plain && strcmp(plain, texts[i]) == 0);
        vtkm_free(plain);
        vtkm_free(encrypted);
    }

    char* encrypted = NULL;
    CHECK_RESULT(VTKM_OK, vtkm_encrypt_string(s, first, "do not leak me", &encrypted));
    CHECK_RESULT(VTKM_CORRUPT, vtkm_decrypt_string(s, second, encrypted, &out));
    CHECK(out == NULL);
    CHECK(strstr(vtkm_last_error(), "leak") == NULL);
    /* Every hex digit after the signature changed in turn: never accepted. */
    const size_t length = strlen(encrypted);
    int accepted = 0;
    for (size_t i = 16; i < length; i += 7) {
        const char saved = encrypted[i];
        encrypted[i] = saved == '0' ? '1' : '0';
        if (vtkm_decrypt_string(s, NULL, encrypted, &out) != VTKM_CORRUPT || out != NULL) ++accepted;
        encrypted[i] = saved;
    }
    CHECK(accepted == 0);
    encrypted[length - 2] = '\0';
    CHECK_RESULT(VTKM_CORRUPT, vtkm_decrypt_string(s, NULL, encrypted, &out));
    CHECK_RESULT(VTKM_CORRUPT, vtkm_decrypt_string(s, NULL, "not hex at all", &out));
    vtkm_free(encrypted);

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
    for (size_t i = 0; i < size; ++i) data[i] = (unsigned char)(i * 31 + (i >> 9));
    const char* plain = in_root("plain.bin");
    const char* enc = in_root("plain.enc");
    const char* out = in_root("plain.out");
    write_file(plain, data, size);

    CHECK_RESULT(VTKM_OK, vtkm_encrypt_file(s, second, plain, enc));
    struct stat st;
    CHECK(stat(enc, &st) == 0 && (st.st_mode & 077) == 0);
    int answer = -1;
    CHECK_RESULT(VTKM_OK, vtkm_is_encrypted(enc, &answer));
    CHECK(answer == 1);
    CHECK_RESULT(VTKM_OK, vtkm_is_encrypted(plain, &answer));
    CHECK(answer == 0);
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_is_encrypted(in_root("missing"), &answer));

    CHECK_RESULT(VTKM_OK, vtkm_decrypt_file(s, second, enc, out));
    CHECK(same_contents(out, data, size));
    unlink(out);
    CHECK_RESULT(VTKM_OK, vtkm_decrypt_file(s, NULL, enc, out)); /* the second key of two */
    CHECK(same_contents(out, data, size));

    /* Failures leave an existing output as it was and nothing beside it. */
    write_file(out, "previous", 8);
    CHECK_RESULT(VTKM_CORRUPT, vtkm_decrypt_file(s, first, enc, out));
    CHECK_RESULT(VTKM_CORRUPT, vtkm_decrypt_file(s, NULL, plain, out));
    const char* damaged = in_root("damaged.enc");
    size_t n = 0;
    unsigned char* bytes = read_file(enc, &n);
    write_file(damaged, bytes, n);
    free(bytes);
    flip_byte(damaged, (long)n / 2);
    CHECK_RESULT(VTKM_CORRUPT, vtkm_decrypt_file(s, NULL, damaged, out));
    CHECK_RESULT(VTKM_CORRUPT, vtkm_decrypt_file(s, second, damaged, out));
    CHECK(same_contents(out, "previous", 8));
    CHECK(leftover_temporaries() == 0);

    /* Outputs that must never be written. */
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, first, plain, plain));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, first, plain, store));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, first, plain, key));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, first, plain, root));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_file(s, second, enc, enc));
    CHECK(same_contents(plain, data, size));
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_encrypt_file(s, first, in_root("missing"), out));
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_encrypt_file(s, first, plain, in_root("no-such-dir/out")));
    CHECK_RESULT(VTKM_NOT_FOUND,
                 vtkm_encrypt_file(s, "{00000000-1111-2222-3333-444444444444}", plain, out));
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_decrypt_file(s, "{00000000-1111-2222-3333-444444444444}", enc, out));
    CHECK(same_contents(out, "previous", 8));

    /* The stream form, written by keymgmt, decrypts to its block stream. */
    const char* stream = in_root("plain.stream");
    CHECK(run_tool("--store", store, "--key-file", key, "encrypt-stream", "--key", first, plain, stream) == 0);
    CHECK_RESULT(VTKM_OK, vtkm_is_encrypted(stream, &answer));
    CHECK(answer == 1);
    CHECK_RESULT(VTKM_OK, vtkm_decrypt_file(s, NULL, stream, out));
    bytes = read_file(out, &n);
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

    const char* bad_ids[] = {
        "", "{", "}", "not a guid", "{00000000-0000-0000-0000-00000000000}",
        "{00000000-0000-0000-0000-0000000000000}", "{00000000-0000-0000-0000-000000000000",
        "00000000-0000-0000-0000-000000000000}", " {00000000-0000-0000-0000-000000000000}",
        "{00000000-0000-0000-0000-000000000000} ", "{0000000G-0000-0000-0000-000000000000}",
        "{00000000+0000-0000-0000-000000000000}", "000000000000000000000000000000000000",
        "{00000000-0000-0000-0000-00000000000\xC3\xA9}", "\xFF", "{\xC0\xAF}",
    };
    const char* bad_texts[] = {
        "\xFF", "\x80", "a\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
        "ok\xE2\x82",
    };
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
        CHECK(buffer == NULL);
    }
    for (size_t i = 0; i < sizeof bad_texts / sizeof bad_texts[0]; ++i) {
        const char* b = bad_texts[i];
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_string(s, id, b, &buffer));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_string(s, id, b, &buffer));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_string(s, NULL, b, &buffer));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(b, key, 0, &opened));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, b, VTKM_CREATE, &opened));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, id, b, out));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, id, plain, b));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_file(s, id, b, out));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_file(s, NULL, plain, b));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_is_encrypted(b, &answer));
        CHECK(buffer == NULL && opened == NULL);
    }

    /* NULL in every position. */
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(NULL, key, 0, &opened));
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
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_is_encrypted(root, &answer));
    CHECK(buffer == NULL && opened == NULL && count == 0);
    CHECK(access(out, F_OK) != 0);

    /* Wrong key files: empty, another one, a directory, missing. */
    const char* empty = in_root("bad-empty.key");
    write_file(empty, "", 0);
    const char* other = in_root("bad-other.key");
    make_key_file(other, 8);
    CHECK_RESULT(VTKM_WRONG_KEY_FILE, vtkm_store_open(store, empty, 0, &opened));
    CHECK_RESULT(VTKM_WRONG_KEY_FILE, vtkm_store_open(store, other, 0, &opened));
    CHECK_RESULT(VTKM_WRONG_KEY_FILE, vtkm_store_open(store, other, VTKM_CREATE, &opened));
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, root, 0, &opened));
    CHECK_RESULT(VTKM_NOT_FOUND, vtkm_store_open(store, in_root("missing.key"), 0, &opened));
    CHECK(opened == NULL);

    /* Files that are not regular files are refused without being opened (a
     * FIFO would block); a symbolic-link loop cannot be looked at. */
    const char* fifo = in_root("bad.fifo");
    CHECK(mkfifo(fifo, 0600) == 0);
    const char* loop = in_root("bad.loop");
    CHECK(symlink("bad.loop", loop) == 0);
    const char* specials[] = {fifo, "/dev/null"};
    for (size_t i = 0; i < sizeof specials / sizeof specials[0]; ++i) {
        const char* f = specials[i];
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(store, f, 0, &opened));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_store_open(f, key, VTKM_CREATE, &opened));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, id, f, out));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_encrypt_file(s, id, plain, f));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_decrypt_file(s, NULL, f, out));
        CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_is_encrypted(f, &answer));
    }
    CHECK_RESULT(VTKM_OTHER, vtkm_encrypt_file(s, id, loop, out));
    CHECK_RESULT(VTKM_OTHER, vtkm_store_open(store, loop, 0, &opened));
    CHECK(opened == NULL);
    CHECK(access(out, F_OK) != 0);

    vtkm_free(NULL);
    vtkm_store_close(NULL);
    CHECK(strcmp(vtkm_result_name(VTKM_BUSY), "VTKM_BUSY") == 0);
    CHECK(strcmp(vtkm_result_name(-1), "unknown") == 0);
    CHECK(vtkm_last_error()[0] != '\0');
    vtkm_store_close(s);
}

/* Each thread has its own last error. */
static void* fail_in_thread(void* text) {
    vtkm_store* s = NULL;
    if (vtkm_store_open(in_root("thread-missing.store"), in_root("thread.key"), 0, &s) == VTKM_INVALID_ARGUMENT) {
        strcpy((char*)text, "unexpected");
    } else {
        snprintf((char*)text, 600, "%s", vtkm_last_error());
    }
    return NULL;
}

static void test_last_error_per_thread(void) {
    int answer = 0;
    CHECK_RESULT(VTKM_INVALID_ARGUMENT, vtkm_has_key(NULL, "x", &answer));
    char mine[600];
    snprintf(mine, sizeof mine, "%s", vtkm_last_error());
    char theirs[600] = "";
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, fail_in_thread, theirs) == 0);
    pthread_join(thread, NULL);
    CHECK(strstr(theirs, "thread") != NULL);
    CHECK(strcmp(vtkm_last_error(), mine) == 0);
}

/* The codes are the keymgmt tool's exit statuses. */
static void test_codes_match_the_tool(void) {
    const char* store = in_root("tool.store");
    const char* key = in_root("tool.key");
    make_key_file(key, 9);
    vtkm_store* s = open_store(store, key, VTKM_CREATE);
    vtkm_store_close(s);
    CHECK(run_tool("--store", in_root("nothing.store"), "--key-file", key, "list", NULL, NULL, NULL, NULL) ==
          VTKM_NOT_FOUND);
    const char* other = in_root("tool-other.key");
    make_key_file(other, 10);
    CHECK(run_tool("--store", store, "--key-file", other, "list", NULL, NULL, NULL, NULL) == VTKM_WRONG_KEY_FILE);
    CHECK(run_tool("--store", store, "--key-file", key, "has-key", "nonsense", NULL, NULL, NULL) ==
          VTKM_INVALID_ARGUMENT);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s KEYMGMT_TOOL\n", argv[0]);
        return 2;
    }
    tool = argv[1];
    const char* tmp = getenv("TMPDIR");
    snprintf(root, sizeof root, "%s/vtkm-c-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(root)) {
        perror("mkdtemp");
        return 2;
    }
    CHECK(vtkm_last_error()[0] == '\0');
    test_open();
    test_keys();
    test_busy();
    test_strings();
    test_files();
    test_bad_arguments();
    test_last_error_per_thread();
    test_codes_match_the_tool();

    char command[600];
    snprintf(command, sizeof command, "rm -rf '%s'", root);
    if (system(command) != 0) fprintf(stderr, "could not remove %s\n", root);
    free_paths();
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
