// The file-system calls of the conversion, reached through one table so that
// a test can make a single call fail in a way no real file system does on
// demand (a read error, a failing close, a refused rename flag, a listing
// without entry types, a directory swapped between two calls). Every entry
// has the C library's signature and its -1/errno convention.
//
// Below the spool root every call names an entry relative to an open
// directory descriptor, never a path from the top.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>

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
  // Whether `path` of `dir_fd` (never followed) still leads to the entry a
  // listing showed there: one of the DT_ type `type` and inode `inode`.
  // 1 when it does, 0 when it leads to another entry, -1 with errno when it
  // leads to nothing or cannot be looked at. The real entry asks the
  // table's fstatat; a table that models the tree may answer from it.
  int (*leads_to)(int dir_fd, const char* path, unsigned char type, std::uint64_t inode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*futimens)(int fd, const struct timespec times[2]);
  int (*fsync)(int fd);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*ftruncate)(int fd, off_t length);
  // copy_file_range()'s contract, between any two files: copies up to
  // `length` bytes from `in` at *in_offset to `out` at *out_offset, advances
  // both offsets, returns the bytes copied (0 at the end of `in`). The real
  // entry reads and writes, since the kernel's call refuses many pairs of
  // file systems; a table that only pretends can count bytes without reading.
  ssize_t (*copy_range)(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                        unsigned int flags);
  ssize_t (*flistxattr)(int fd, char* list, size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  int (*fstatvfs)(int fd, struct statvfs* st);
  ssize_t (*getrandom)(void* buffer, size_t length, unsigned int flags);
  // kill(pid, 0): whether the process a lock names is alive.
  int (*kill)(pid_t pid, int signal);
  // fcntl(fd, F_SETLK, lock): a record lock that never waits.
  int (*set_record_lock)(int fd, const struct flock* lock);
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

// Through the table: renames the entry `from` of `from_dir` to `to` in `to_dir`, never
// replacing an existing entry (it fails with EEXIST instead). Where the file
// system refuses the no-replace flag, a file is linked then unlinked and a
// directory is renamed after a check that the name is free. Returns 0, or -1
// with errno set.
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to, int is_directory);

// Through the table: closes `fd`, keeping errno as it was.
void close_quietly(int fd);
