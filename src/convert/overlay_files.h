// The overlay's entries of the platform table that act on an open
// descriptor: reads and writes, status and attributes, free space, locks.
// On a real descriptor they ask the real tree and change nothing; on a
// placeholder they answer for, and record into, what the run made.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

namespace overlay {

// The table's read(): a file the run made reads as empty.
ssize_t overlay_read(int fd, void* buffer, size_t count);

// The table's write(): counts the space a made file takes, writes nothing.
ssize_t overlay_write(int fd, const void*, size_t count);

// The table's close(), for real descriptors and placeholders.
int overlay_close(int fd);

// The table's fstat(), with the run's link counts and made things.
int overlay_fstat(int fd, struct stat* st);

// The table's fchown(): checked as the kernel would; only made things change.
int overlay_fchown(int fd, uid_t owner, gid_t group);

// The table's fchmod(): checked as the kernel would; only made things change.
int overlay_fchmod(int fd, mode_t bits);

// The table's futimens(): checked as the kernel would; only made files change.
int overlay_futimens(int fd, const struct timespec times[2]);

// The table's fsync(): nothing to write; fails only on a bad descriptor.
int overlay_fsync(int fd);

// The table's lseek(), on made files by their recorded size.
off_t overlay_lseek(int fd, off_t offset, int whence);

// The table's ftruncate(): a made file gets the length, a real one nothing.
int overlay_ftruncate(int fd, off_t length);

// Counts the bytes a copy would write without reading them.
ssize_t overlay_copy_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                           unsigned int);

// The table's flistxattr(): a made file has none.
ssize_t overlay_flistxattr(int fd, char* list, size_t size);

// The table's fgetxattr(): a made file has none.
ssize_t overlay_fgetxattr(int fd, const char* name, void* value, size_t size);

// The table's fsetxattr(): refused where the kernel would refuse; sets nothing.
int overlay_fsetxattr(int fd, const char* name, const void*, size_t, int);

// The table's fstatvfs(), less the space the run's copies take.
int overlay_fstatvfs(int fd, struct statvfs* st);

// The table's kill(): asks whether a process lives, never sends a signal.
int overlay_kill(pid_t pid, int signal);

// Answers as F_SETLK would, without taking the lock: a lock someone else
// holds on the file is a conflict.
int overlay_set_record_lock(int fd, const struct flock* lock);

}  // namespace overlay
