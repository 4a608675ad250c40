// Moving one spool entry between two open directories of the spool: the
// rename that never replaces, and the fall back to a copy across file
// systems.
#pragma once

#include <cstdint>
#include <string>

// Moves the regular file `name` of `from_dir` that the walk listed with inode
// `inode`, once the walk found its name at no other place, to `to_dir`;
// `source` and `destination` name the two places in messages. A rename moves
// whatever the name leads to by then, so what arrived is looked at where it
// went and put back unless it is that file (arrived_as_listed). Across file
// systems only that file is copied, under the mailbox's locks
// (copy_mailbox). Reports a failure with "Rename failed %s\n" (counted).
// Returns 1 when the listed file was moved, 0 when not.
int move_listed_file(int from_dir, int to_dir, const std::string& name, std::uint64_t inode,
                     const std::string& source, const std::string& destination);

// After `name` was renamed from `from_dir` to `to_dir`: 1 when what arrived is
// the entry listed under it, of the DT_ type `type` and inode `inode`. Else
// what arrived is renamed back (never replacing) and reported as "Skipping
// SOURCE, changed since it was listed\n", or, when its name was taken again
// meanwhile, left where it went with ", left at DESTINATION: REASON" added
// (counted either way); returns 0.
int arrived_as_listed(int from_dir, int to_dir, const std::string& name, unsigned char type,
                      std::uint64_t inode, const std::string& source,
                      const std::string& destination);
