#include "convert/platform.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// open() is variadic; the table wants a fixed signature.
int open_file(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

}  // namespace

const Platform kRealPlatform = {
    ::renameat2, ::rename, ::link,    ::linkat,   ::unlink, ::mkdir,   open_file,
    ::read,      ::write,  ::close,   ::fstat,    ::fstatat, ::fchown, ::fchmod,
    ::futimens,  ::fsync,  ::opendir, ::readdir,  ::closedir,
};

const Platform* platform = &kRealPlatform;
