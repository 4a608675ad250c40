// The walk over the spool tree: listing a directory and handling each entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run/report.h"

// One entry of a listed directory. The name lives in the snapshot's `names`
// block, so a directory of a million entries costs no heap block per entry.
struct ListEntry {
  std::uint32_t name_offset;   // start of the NUL-terminated name in `names`
  std::uint32_t is_directory;  // 1 when the listing (or fstatat) says directory
};

// A directory as it was when listed, in the reverse of the order the file
// system gave its entries; that is the order the walk handles them in.
struct DirSnapshot {
  std::string names;
  std::vector<ListEntry> entries;
};

inline const char* entry_name(const DirSnapshot& snapshot, const ListEntry& entry) {
  return snapshot.names.c_str() + entry.name_offset;
}

// Lists `path`, leaving out "." and "..". Symbolic links are never followed:
// a link is not a directory. A directory that cannot be listed gives an empty
// snapshot; one that fails part-way gives the entries seen so far.
DirSnapshot list_directory(const std::string& path);

// Handles every entry of `path`: mailbox files are placed, one-byte
// directories walked, ".bin" directories placed, other directories skipped.
// Once a stop is requested (RunState stop_signal) no further entry is
// handled. Returns 0 when `path` is too deep to be a letter directory, else 1.
int walk_directory(const std::string& path, const ConvertOptions& options);
