// The file-system calls of the conversion, reached through one table so that
// a test can make a single call fail in a way no real file system does on
// demand (a read error, a failing close, a refused rename flag, a listing
// without entry types, a directory swapped between two calls). Every entry
// has the C library's signature and its -1/errno convention; the two lock
// file entries have the return codes of <lockfile.h>.
//
// Below the spool root every call names an entry relative to an open
// directory descriptor, never a path from the top.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

struct Platform {
  int (*openat)(int dir_fd, const char* path, int flags, mode_t mode);
  int (*renameat2)(int old_dir, const char* old_path, int new_dir, const char* new_path,
                   unsigned int flags);
  int (*renameat)(int old_dir, const char* old_path, int new_dir, const char* new_path);
  int (*linkat)(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags);
  int (*unlinkat)(int dir_fd, const char* path, int flags);
  int (*mkdirat)(int dir_fd, const char* path, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatat)(int dir_fd, const char* path, struct stat* st, int flags);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*futimens)(int fd, const struct timespec times[2]);
  int (*fsync)(int fd);
  // fcntl(fd, F_SETLK, lock): a record lock that never waits.
  int (*set_record_lock)(int fd, const struct flock* lock);
  // The dot-lock protocol mail delivery agents share (liblockfile).
  int (*lockfile_create)(const char* path, int retries, int flags);
  int (*lockfile_remove)(const char* path);
  ssize_t (*getdents64)(int fd, void* buffer, size_t size);
  DIR* (*fdopendir)(int fd);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
};

// The C library's own calls.
extern const Platform kRealPlatform;

// The table the conversion calls through; points at kRealPlatform unless a
// test installs another.
extern const Platform* platform;
