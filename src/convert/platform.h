// The file-system calls of the conversion, reached through one table so that
// a test can make a single call fail in a way no real file system does on
// demand (a read error, a failing close, a refused rename flag, a listing
// without entry types). Every entry has the C library's signature and its
// -1/errno convention.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

struct Platform {
  int (*renameat2)(int old_dir, const char* old_path, int new_dir, const char* new_path,
                   unsigned int flags);
  int (*rename)(const char* old_path, const char* new_path);
  int (*link)(const char* old_path, const char* new_path);
  int (*linkat)(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatat)(int dir_fd, const char* path, struct stat* st, int flags);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*futimens)(int fd, const struct timespec times[2]);
  int (*fsync)(int fd);
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
};

// The C library's own calls.
extern const Platform kRealPlatform;

// The table the conversion calls through; points at kRealPlatform unless a
// test installs another.
extern const Platform* platform;
