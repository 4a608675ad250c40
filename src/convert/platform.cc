#include "convert/platform.h"

#include <fcntl.h>
#include <lockfile.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// openat() and fcntl() are variadic; the table wants fixed signatures.
int open_at(int dir_fd, const char* path, int flags, mode_t mode) {
  return ::openat(dir_fd, path, flags, mode);
}

int set_lock(int fd, const struct flock* lock) { return ::fcntl(fd, F_SETLK, lock); }

}  // namespace

// Named fields: several entries share a signature, so a table filled by
// position could swap two calls and still compile.
const Platform kRealPlatform = {
    .openat = open_at,
    .renameat2 = ::renameat2,
    .renameat = ::renameat,
    .linkat = ::linkat,
    .unlinkat = ::unlinkat,
    .mkdirat = ::mkdirat,
    .read = ::read,
    .write = ::write,
    .close = ::close,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
    .futimens = ::futimens,
    .fsync = ::fsync,
    .set_record_lock = set_lock,
    .lockfile_create = ::lockfile_create,
    .lockfile_remove = ::lockfile_remove,
    .getdents64 = ::getdents64,
    .fdopendir = ::fdopendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
};

const Platform* platform = &kRealPlatform;
