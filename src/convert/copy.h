// Carrying a mailbox across file systems: a copy made under the locks
// delivery agents take, named only once complete, and the removal of the
// source.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

// Moves the regular file `name` of `from_dir` into `to_dir` on another file
// system; `source` and `destination` name the two places in messages. Holds
// the mailbox's dot-lock ("NAME.lock" beside it) and an fcntl write lock from
// before the copy until the source is removed, so a delivery that locks waits
// instead of writing into a file about to go. The copy keeps the source's
// mode, owner, group, extended attributes (the ACL among them), holes and
// times, reaches the disk, and gets its name only once complete; one it
// cannot give an attribute fails with "Rename failed cannot keep NAME:
// REASON\n". A destination left by an earlier run that was stopped after the
// copy is taken as the copy when it matches the source byte for byte, in
// size, owner, group, mode and extended attributes; any other existing
// destination is never written. The copy and that comparison read and write
// only where the files hold data, and end at a stop request with EINTR.
// Expects errno to hold the cross-device failure of the rename. Every
// failure is reported ("Rename failed %s\n" and the messages before it) and
// leaves the source untouched and nothing new at the destination. Returns 1
// when the mailbox is at its destination and gone from its source, else 0.
// A source that is no longer the regular file of inode `listed_inode` is not
// copied (report_changed_since_listed).
int copy_mailbox(int from_dir, int to_dir, const std::string& name, std::uint64_t listed_inode,
                 const std::string& source, const std::string& destination);

// Reports "Skipping SOURCE, changed since it was listed\n" (counted): the
// entry `source` is left for the next run. Returns 0.
int report_changed_since_listed(const std::string& source);

// The pieces of that copy, for other copies across file systems:

// Copies the `size` bytes of `in` into the empty `out`, writing only where
// `in` holds data. Ends at a stop request with EINTR. Returns 1 when
// complete, else 0 with errno set.
int copy_contents(int in, int out, off_t size);

// Drops the access ACL the new file or directory `out` took over from a
// default ACL of its directory. Returns 1, or 0 with errno set.
int drop_inherited_acl(int out);

// Gives `out` the owner, group, permission bits, extended attributes and
// times of `in`, whose status is `source`. Returns 1, or 0 with errno set and,
// when an extended attribute `out` could not have was why, `*failed` set to
// "cannot keep NAME: REASON".
int keep_attributes(int in, int out, const struct stat& source, std::string* failed);

// 1 with errno EINTR once a stop was asked for: a large mailbox or tree can
// take long, and neither its copy nor its comparison may hold a stop back.
int stop_requested();

// Makes the new entries of the directory `dir` durable. Returns 1, or 0 with
// errno set; a file system that cannot sync a directory (EINVAL) is no reason
// to keep a mailbox twice.
int sync_directory(int dir);

// 1 when the entry `name` of `dir` is a regular file with the same size,
// owner, group, mode, extended attributes and bytes as the open file `in`
// (status `source`): the complete copy of an earlier run stopped before it
// removed the source. 0 when it is not; -1 with errno EINTR when a stop was
// asked for before that was known.
int is_finished_copy(int dir, const std::string& name, int in, const struct stat& source);
