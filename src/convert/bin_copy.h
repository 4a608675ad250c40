// Carrying a ".bin" directory across file systems: a copy of the whole tree
// made where no one else can reach it, named only once complete, and the
// removal of the source.
#pragma once

#include <string>

// Moves the directory `name` of `from_dir` into `to_dir` on another file
// system; `source` and `destination` name the two places in messages.
// Expects errno to hold the cross-device failure of the rename.
//
// The tree is copied through descriptors, never following a link, inside a
// private temporary directory of the run in `to_dir` (a name of
// kUnfinishedPrefix, mode 0700): regular files (holes kept) and directories
// only, each with its owner, group, bits, extended attributes and times, or
// the copy fails. It is then checked against the source (an entry added,
// removed or changed since it was copied fails it), renamed to `name` in
// `to_dir` without replacing anything, and the source is removed entry by
// entry, only what was copied and is unchanged. Every loop ends at a stop
// request. A failure, a stop or a full target removes the copy and leaves the
// source whole and nothing at `name` in `to_dir`: "Rename FAILED %s %s %s\n"
// (why, `source`, `destination`), after "Cannot copy %s: not a regular file
// or directory\n" for an entry of another kind. An existing destination
// fails the move, unless it is the copy of an earlier run that was stopped
// while removing the source: a directory holding, for every entry the source
// still has, one of the same kind, owner, group and mode (a file also of the
// same bytes and extended attributes). That source is then removed. A source
// that could not be removed after the copy is reported with "Could not
// remove %s %s\n". Returns 1 when the tree is at its destination and gone
// from its source, else 0.
int copy_bin_directory(int from_dir, int to_dir, const std::string& name, const std::string& source,
                       const std::string& destination);
