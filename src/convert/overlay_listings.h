// The overlay's entries of the platform table that read directories: a
// directory the run has not changed is listed for real, its names noted on
// the way the first time (overlay_listed.h); one it changed is listed as the
// run would leave it, from a listing the overlay makes (list_names).
#pragma once

#include <dirent.h>
#include <sys/types.h>

namespace overlay {

// The table's getdents64(): the listing of a directory the run made.
ssize_t overlay_getdents64(int fd, void* buffer, size_t size);

// The table's fdopendir(): the real listing of a directory the run has not
// changed, else a listing of the names the run would leave there.
DIR* overlay_fdopendir(int fd);

// The table's readdir(), for either kind of listing.
struct dirent* overlay_readdir(DIR* dir);

// The table's closedir(), for either kind of listing.
int overlay_closedir(DIR* dir);

}  // namespace overlay
