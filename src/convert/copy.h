// Carrying a mailbox across file systems: a copy made under the locks
// delivery agents take, named only once complete, and the removal of the
// source.
#pragma once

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
int copy_mailbox(int from_dir, int to_dir, const std::string& name, const std::string& source,
                 const std::string& destination);
