#ifndef VTKEYMGMT_C_H
#define VTKEYMGMT_C_H

/*
 * The C interface of libVTKeyMgmt: a key store, its keys, and encryption of
 * strings and files with them, for hosts that are not C++ (C, Python through
 * ctypes, other compilers). Includable from C99 and C++.
 *
 *   vtkm_store* store = NULL;
 *   char id[VTKM_ID_SIZE];
 *   char* text = NULL;
 *   if (vtkm_store_open("/var/lib/app/keys.store", "/etc/app/master.key", VTKM_CREATE, &store) == VTKM_OK &&
 *       vtkm_create_key(store, id) == VTKM_OK &&
 *       vtkm_encrypt_string(store, id, "a secret", &text) == VTKM_OK) {
 *       ...                                  text: "00000002..."
 *   } else {
 *       fprintf(stderr, "%s\n", vtkm_last_error());
 *   }
 *   vtkm_free(text);
 *   vtkm_store_close(store);
 *
 * Texts. Every text in and out is NUL-terminated UTF-8: paths, key ids,
 * plaintexts and ciphertexts. Input texts are checked strictly (no overlong
 * forms, no surrogates, nothing above U+10FFFF); invalid UTF-8 is
 * VTKM_INVALID_ARGUMENT, never silently replaced. A plaintext therefore cannot
 * hold a NUL character; binary data goes through the file functions.
 *
 * Key ids are GUID texts. Inputs accept "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
 * with or without both braces and hex digits of either case, nothing else;
 * outputs are always braced and upper case (VTKM_ID_SIZE bytes with the NUL).
 *
 * Results. Every function that can fail returns one of the vtkm_result codes
 * below; they are the exit statuses of the keymgmt tool for the same class
 * of failure, so scripts and hosts share one table. On a failure the calling
 * thread's vtkm_last_error() describes it, buffer and store outputs are NULL
 * and int answers 0 (where their pointers are not NULL), the key store is as
 * it was, and no file output was written. Bad arguments (a NULL where a value
 * is needed, a malformed id, invalid UTF-8, an unknown flag) give
 * VTKM_INVALID_ARGUMENT before anything is touched. No C++ exception crosses
 * this interface.
 *
 * Ownership. A vtkm_store is owned by the caller from vtkm_store_open until
 * vtkm_store_close. Every buffer handed out (the char** outputs) is owned by
 * the caller and released with vtkm_free, which wipes it first: decrypted
 * texts are plaintext.
 *
 * Threads. A vtkm_store serialises its own calls with a lock, so it may be
 * shared between threads (calls on it then run one at a time); closing it
 * while another thread uses it is the caller's error. Different store objects
 * are independent, also on the same files: between objects, as between
 * processes, the key-store file is coordinated by file locks.
 *
 * Other processes. Each call on a store first checks whether the key-store
 * file was replaced since this object last read or wrote it (another process
 * saved it) and then reloads it, so keys created or deleted elsewhere are
 * seen. A save that finds the file locked by another process, or replaced or
 * removed between that check and the save, fails with VTKM_BUSY and changes
 * nothing; the call may simply be repeated (a removed store stays removed).
 *
 * Files. Every file argument must name a regular file (or, for an output,
 * nothing yet); it is looked at before it is opened, so a FIFO or device is
 * refused instead of blocking the caller.
 */

#include <stddef.h>
#include <stdint.h>

#include "services/VExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes (the keymgmt tool's exit statuses; 1 is its "no" answer,
 * which these functions give through an int* answer instead). */
typedef int vtkm_result;
#define VTKM_OK 0
#define VTKM_INVALID_ARGUMENT 2 /* NULL, malformed id, invalid UTF-8; a directory, FIFO or device as file */
#define VTKM_NOT_FOUND 3        /* no such key, store, key file or input file; a store without keys */
#define VTKM_WRONG_KEY_FILE 4   /* the key file does not open the store (another key file, or empty) */
#define VTKM_BUSY 5             /* another process holds the file locked or changed it meanwhile */
#define VTKM_CORRUPT 6          /* damaged or foreign input: not a key store, not ciphertext, a failed tag */
#define VTKM_OTHER 7            /* any other failure (I/O error, out of memory, ...) */
#define VTKM_KEY_EXISTS 8       /* vtkm_create_key_with_id: the store already has that key */

/* Size of a key id text with its NUL: braces, 32 hex digits, 4 hyphens. */
#define VTKM_ID_SIZE 39

/* vtkm_store_open flags. */
#define VTKM_CREATE 1u /* create an empty store when none exists (the key file must exist) */

typedef struct vtkm_store vtkm_store;

/* Opens the key store at `store_path` with the master key derived from the
 * key file at `key_file_path` and stores the new object through `store`
 * (NULL after any failure). Without VTKM_CREATE the store must exist
 * (VTKM_NOT_FOUND); with it, a missing store is created empty, with the
 * current time as its timestamp, and published only if the path is still
 * free (VTKM_BUSY when a store appeared meanwhile).
 * Errors: VTKM_INVALID_ARGUMENT (NULL, invalid UTF-8, empty path, unknown
 * flag, the two paths equal, a path that is not a regular file), VTKM_NOT_FOUND
 * (store or key file missing), VTKM_WRONG_KEY_FILE (the key file does not
 * open the store, or is empty), VTKM_CORRUPT (the file is not a key store or
 * its contents are damaged), VTKM_BUSY, VTKM_OTHER. */
VTKM_EXPORT vtkm_result vtkm_store_open(const char* store_path, const char* key_file_path, unsigned flags,
                                        vtkm_store** store);
/* Releases the store object and its key material. NULL is ignored. */
VTKM_EXPORT void vtkm_store_close(vtkm_store* store);

/* Creates a new key with a fresh random id, saves the store and writes the
 * id text (VTKM_ID_SIZE bytes with the NUL) to `out_id`.
 * Errors: VTKM_INVALID_ARGUMENT, VTKM_BUSY (store locked or changed by
 * another process; nothing changed), VTKM_OTHER (the save failed; nothing
 * changed). */
VTKM_EXPORT vtkm_result vtkm_create_key(vtkm_store* store, char out_id[VTKM_ID_SIZE]);
/* Creates the key `id` and saves the store. Errors as vtkm_create_key, and
 * VTKM_KEY_EXISTS when the store holds that key already (it is never
 * replaced: data encrypted with it would be lost). */
VTKM_EXPORT vtkm_result vtkm_create_key_with_id(vtkm_store* store, const char* id);
/* Deletes the key `id` and saves the store. Errors: VTKM_INVALID_ARGUMENT,
 * VTKM_NOT_FOUND (no such key), VTKM_BUSY, VTKM_OTHER. */
VTKM_EXPORT vtkm_result vtkm_delete_key(vtkm_store* store, const char* id);
/* *answer = 1 when the store holds key `id`, else 0. */
VTKM_EXPORT vtkm_result vtkm_has_key(vtkm_store* store, const char* id, int* answer);
/* The ids of the store's keys, in store order: *count ids in one buffer of
 * *count * VTKM_ID_SIZE bytes, the i-th NUL-terminated id at
 * ids + i * VTKM_ID_SIZE. The buffer is released with vtkm_free; with no
 * keys, *ids is NULL and *count 0. */
VTKM_EXPORT vtkm_result vtkm_list_keys(vtkm_store* store, char** ids, size_t* count);

/* What vtkm_store_info reports. */
typedef struct vtkm_info {
    uint64_t key_count;
    /* 1 when the store carries a timestamp (vtkm_store_open with VTKM_CREATE
     * and keymgmt init set one); the two fields below are then valid. */
    int has_timestamp;
    /* Seconds since 1970-01-01T00:00:00Z (milliseconds dropped). */
    int64_t timestamp_seconds;
    /* "YYYY-MM-DDThh:mm:ss.mmmZ", or "" without a timestamp. */
    char timestamp[32];
    /* The header tag at the start of the store file (up to its first zero
     * byte, other bytes than printable ASCII as \xNN), e.g.
     * "VLTN_KEY_STORE_VER_2.0". */
    char tag[96];
} vtkm_info;
VTKM_EXPORT vtkm_result vtkm_store_info(vtkm_store* store, vtkm_info* info);

/* Encrypts the UTF-8 text `plaintext` with key `id`: *out receives the hex
 * text (the same texts keymgmt encrypt-string makes), released with
 * vtkm_free. Errors: VTKM_INVALID_ARGUMENT, VTKM_NOT_FOUND (no such key),
 * VTKM_OTHER. */
VTKM_EXPORT vtkm_result vtkm_encrypt_string(vtkm_store* store, const char* id, const char* plaintext, char** out);
/* Decrypts a hex text of vtkm_encrypt_string with key `id`, or, for a NULL
 * id, with whichever key of the store opens it (keys are key-committing: a
 * wrong key fails at once). *out receives the UTF-8 plaintext, released with
 * vtkm_free. Texts of the legacy password scheme are not supported.
 * Errors: VTKM_INVALID_ARGUMENT, VTKM_NOT_FOUND (no such key; a NULL id and
 * a store without keys), VTKM_CORRUPT (not such a text, damaged, or no key
 * opens it), VTKM_OTHER. */
VTKM_EXPORT vtkm_result vtkm_decrypt_string(vtkm_store* store, const char* id, const char* text, char** out);

/* Encrypts the file `src` into `dst` (the whole-file form) with key `id`.
 * The result is written to a new private file beside `dst` and renamed over
 * it when complete: a failure leaves `dst` as it was. `dst` must not be
 * `src`, the key store or its key file. New outputs are mode 0600.
 * A file left beside `dst` by a process that died mid-way is named
 * ".<dst name>.vtkm-<16 hex digits>".
 * Errors: VTKM_INVALID_ARGUMENT (also: dst is src, the store or the key
 * file, or a directory), VTKM_NOT_FOUND (no such key, input or output
 * folder), VTKM_BUSY (src locked by another process), VTKM_OTHER. */
VTKM_EXPORT vtkm_result vtkm_encrypt_file(vtkm_store* store, const char* id, const char* src, const char* dst);
/* Decrypts the whole-file form or the stream form in `src` into `dst`, with
 * key `id` or, for a NULL id, with whichever key opens it. The stream form's
 * plaintext is written as the library decrypts it (a block stream). Output
 * as for vtkm_encrypt_file: `dst` is replaced only on success.
 * Errors: as vtkm_encrypt_file, and VTKM_CORRUPT (not an encrypted file,
 * damaged, or no key of the store opens it). */
VTKM_EXPORT vtkm_result vtkm_decrypt_file(vtkm_store* store, const char* id, const char* src, const char* dst);
/* *answer = 1 when the file at `path` begins as an encrypted form (whole-file
 * or stream form), else 0. Needs no store. Errors: VTKM_INVALID_ARGUMENT,
 * VTKM_NOT_FOUND (no such file), VTKM_OTHER (unreadable). */
VTKM_EXPORT vtkm_result vtkm_is_encrypted(const char* path, int* answer);

/* Wipes and releases a buffer handed out by this interface. NULL is
 * ignored; any other pointer is undefined behaviour. */
VTKM_EXPORT void vtkm_free(void* buffer);

/* The calling thread's description (UTF-8) of its last failed call; "" when
 * none failed yet. Valid until the thread's next call of this interface. It
 * names paths, ids and causes, never key bytes or plaintext. */
VTKM_EXPORT const char* vtkm_last_error(void);

/* The name of a result code ("VTKM_BUSY"), "unknown" for another value. */
VTKM_EXPORT const char* vtkm_result_name(vtkm_result code);

#ifdef __cplusplus
}
#endif

#endif /* VTKEYMGMT_C_H */
