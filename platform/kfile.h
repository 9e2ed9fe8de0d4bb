/*
 * File utility service: whole-file and path operations.
 *
 * Threads: every function may be called from any thread; none keeps state.
 * On failure errno tells why.
 */
#ifndef KFILE_H
#define KFILE_H

#include <stdint.h>

#include "krp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the regular file at path into buf, at most size bytes (a longer file
 * is read in part). Returns nonzero when the file was read; 0 with errno set
 * when it could not be opened or read, or is not a regular file (a FIFO or a
 * device is refused without blocking; EINVAL, a directory EISDIR). Bytes of buf beyond what was
 * read are left as they were. */
KRP_API int kfile_Read(const char *path, void *buf, uint32_t size);

/* Writes len bytes (len may be 0) to a new regular file at path. Nothing may
 * stand at path: an existing entry, a symbolic link included, makes the write
 * fail (EEXIST), so the data never goes anywhere but a file of its own.
 * The reserved words are 0; mode_new is 1. Returns nonzero only when the
 * whole block was written; on failure nothing is left at path. */
KRP_API int kfile_Write(const char *path, const void *data, uint32_t len, uint32_t r1, uint32_t r2,
                        uint32_t r3, uint32_t r4, uint32_t mode_new);

/* Nonzero when path exists, following symbolic links. */
KRP_API int kfile_IsExist(const char *path);

/* Removes the file or symbolic link at path (a link itself, never its target;
 * never a directory). flags is 1. Nonzero when the entry was removed. */
KRP_API int kfile_Remove(const char *path, uint32_t flags);

/* Renames old_path to new_path. Nonzero on success. */
KRP_API int kfile_Rename(const char *old_path, const char *new_path);

/* Writes the directory part of path into buf (size bytes, zero-terminated):
 * everything before the last "/", or "/" for a name directly under the root.
 * Returns 0, leaving buf untouched, when path has no "/" or the part does not
 * fit. */
KRP_API int kfile_GetDirName(const char *path, char *buf, uint32_t size);

/* Writes the file-name part of path (everything after the last "/") into
 * buf, zero-terminated. Returns 0, leaving buf untouched, when that part is
 * empty, is "." or "..", or does not fit. */
KRP_API int kfile_GetFileName(const char *path, char *buf, uint32_t size);

/* Creates the directory dir and any missing parents (mode 0755 before the
 * umask). Nonzero when the directory exists afterwards. */
KRP_API int kfile_CreateMultiLevelDir(const char *dir);

#ifdef __cplusplus
}
#endif

#endif /* KFILE_H */
