// Moving one spool entry between two open directories of the spool: the
// rename that never replaces, and the fall back to a copy across file
// systems.
#pragma once

#include <string>

// Renames the entry `from` of `from_dir` to `to` in `to_dir`, never
// replacing an existing entry (it fails with EEXIST instead). Where the file
// system refuses the no-replace flag, a file is linked then unlinked and a
// directory is renamed after a check that the name is free. Returns 0, or -1
// with errno set.
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to, int is_directory);

// Moves the file `name` of `from_dir` to `to_dir`; `source` and
// `destination` name the two places in messages. Across file systems the
// file is copied under the mailbox's locks (copy_mailbox). A name found at
// more than one place (census_duplicate), none of them `destination`'s
// directory, is not moved. Reports a failure with "Rename failed %s\n"
// (counted). Returns 1 when moved, 0 when not.
int move_with_fallback(int from_dir, int to_dir, const std::string& name, const std::string& source,
                       const std::string& destination);
