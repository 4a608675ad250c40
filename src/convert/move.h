// Moving one spool entry: the no-replace rename, the creation of missing
// letter directories, and the copy that carries a file across file systems.
#pragma once

#include <sys/stat.h>

#include <string>

// Renames `source` to `destination` without ever replacing an existing entry
// (it fails with EEXIST instead). Where the file system refuses the no-replace
// flag, a file is linked then unlinked and a directory is renamed after a
// check that the destination is absent. Returns 0, or -1 with errno set.
int rename_noreplace(const std::string& source, const std::string& destination, int is_directory);

// rename_noreplace, and once more after make_parent_dirs when the first try
// says a directory on the way to `destination` is missing. Returns 0, or -1
// with errno set by the last try.
int rename_creating_parents(const std::string& source, const std::string& destination,
                            int is_directory);

// Moves the file `source` to `destination`, creating missing parent
// directories and copying across file systems. A copied source is removed
// only when its size, modification time and identity are still those it had
// when the copy began; otherwise the copy is removed again. Reports a failure
// with "Rename failed %s\n" (counted), carrying "source changed during copy"
// in that case. Returns 1 when moved, 0 when not.
int move_with_fallback(const std::string& source, const std::string& destination);

// Creates every ancestor directory of `path` that is missing (never `path`
// itself), each with the permission bits, owner and group of the directory it
// is created in. Starts at the deepest ancestor and climbs only while the
// parent is missing, so ancestors that exist are not tried. A failure other
// than EEXIST is reported but not counted, and does not stop the rest.
void make_parent_dirs(const std::string& path);

// Copies the regular file `source` to `destination`, which must not exist:
// the copy gets the destination's name only once it is complete (where the
// file system cannot hold an unnamed file, the name is created exclusively at
// the start), keeps the source's mode, owner, group and times, and reaches
// the disk before success is returned. An existing destination is never
// written. On failure nothing is left at `destination`, errno tells why, and
// the source is untouched. Returns 1 on success, 0 on failure. Expects errno
// to hold the cause of the copy (the cross-device failure of the rename) on
// entry, for its messages. A stop request (RunState stop_signal) abandons the
// copy with EINTR. On success `*began`, when given, holds the source's status
// taken as the copy began.
int copy_file(const std::string& source, const std::string& destination,
              struct stat* began = nullptr);
