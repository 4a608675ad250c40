// A directory's listing, read once and kept compactly: the names in the
// order the file system gave them, each with its type.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

// One entry of a listed directory. The name lives in the snapshot's `names`
// block, so a directory of a million entries costs no heap block per entry.
struct ListEntry {
  std::uint32_t name_offset;  // start of the NUL-terminated name in `names`
  std::uint8_t type;          // its DT_ type; DT_UNKNOWN only when it was gone
  // 1 when the listing's `note` took it as the only entry of its name
  // (by hash) it met, and nothing since said otherwise.
  std::uint8_t noted_once;
  std::uint64_t inode;  // as listed
};

// A directory as it was when listed, in the order the file system gave its
// entries. The walk handles them from the last to the first.
struct DirSnapshot {
  std::string names;
  std::vector<ListEntry> entries;
};

inline const char* entry_name(const DirSnapshot& snapshot, const ListEntry& entry) {
  return snapshot.names.c_str() + entry.name_offset;
}

// The DT_ type of `entry`, listed in the directory open as `dir_fd`, looked
// at without following a link when the listing did not say; DT_UNKNOWN when
// it is gone.
unsigned char listed_type(int dir_fd, const struct dirent* entry);

// Lists the open directory `dir` (whose descriptor is `dir_fd`) into
// `*snapshot`, leaving out "." and "..", and, with `note` not null, tells it
// each entry's name and DT_ type as it is read; what it returns is the
// entry's noted_once.
// Symbolic links are never followed: a link is not a directory. Returns 1
// when the whole listing was read; 0 with errno set when it failed part-way
// (the snapshot then holds the entries seen so far).
int list_directory(DIR* dir, int dir_fd, DirSnapshot* snapshot,
                   int (*note)(const char* name, unsigned char type) = nullptr);
