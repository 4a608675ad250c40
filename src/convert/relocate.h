// Placing one spool entry where the chosen layout wants it.
#pragma once

#include <cstdint>
#include <string>

#include "convert/spool_dir.h"
#include "run/report.h"

// Works out where the entry `name` belongs under the run's layout
// (destination_of) and returns its letter directories. Once per entry:
// relocate_file and relocate_bin_directory place the entry last named here.
const LetterPath& find_destination(const std::string& name, const ConvertOptions& options);

// Places the mailbox file `name` found in the walked directory `dir`:
// announces "Move %s --> %s\n" unless the entry is already where the layout
// wants it (its destination names the same place as its source, empty and
// "." components aside) and, when the run performs, moves it. Returns 1 when
// in place or moved, 0 otherwise. `inode` is the regular file the walk
// listed under `name`: a move takes only that file (move_listed_file).
int relocate_file(const std::string& name, std::uint64_t inode, const SpoolDir& dir,
                  const ConvertOptions& options);

// Places the ".bin" directory `name` found in `dir` as a whole: by rename,
// or across file systems by a copy of the tree (copy_bin_directory).
// `inode` is the directory the walk listed under `name`: what a rename took
// is looked at where it went, and put back unless it is that directory
// (arrived_as_listed); a copy copies only that directory. Returns like
// relocate_file.
int relocate_bin_directory(const std::string& name, std::uint64_t inode, const SpoolDir& dir,
                           const ConvertOptions& options);
