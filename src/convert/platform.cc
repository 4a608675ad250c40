#include "convert/platform.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// open() is variadic; the table wants a fixed signature.
int open_file(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

}  // namespace

// Named fields: several entries share a signature, so a table filled by
// position could swap two calls and still compile.
const Platform kRealPlatform = {
    .renameat2 = ::renameat2,
    .rename = ::rename,
    .link = ::link,
    .linkat = ::linkat,
    .unlink = ::unlink,
    .mkdir = ::mkdir,
    .open = open_file,
    .read = ::read,
    .write = ::write,
    .close = ::close,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
    .futimens = ::futimens,
    .fsync = ::fsync,
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
};

const Platform* platform = &kRealPlatform;
