// The walk over the spool tree: listing a directory and handling each entry.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

#include "convert/listing.h"
#include "convert/spool_dir.h"
#include "run/report.h"

// Walks the spool root, open as `fd` (the one directory the run opens by its
// path, `root`, the name its messages give it), which it keeps in RunState
// and closes at the end: takes the census of its mailbox names (take_census)
// and walks it, working from the census's listings wherever they are of the
// directory it opened. Everything below is reached through directory
// descriptors, never through a link. A root that cannot be looked at or
// listed is reported ("Could not read directory %s %s\n", counted).
void walk_root(int fd, const std::string& root, const ConvertOptions& options);

// Walks the one-byte directory `name` of the walked directory `parent`,
// refusing it past the depth of two letter levels: mailbox files are placed,
// one-byte directories walked, ".bin" directories placed, other directories
// skipped. Lock files and the log are left alone. A directory swapped for a
// link or a file is not listed ("Could not read directory %s %s\n", counted),
// one of an owner the run does not trust is neither listed nor used. An
// entry that would move is left where it is, and the run says so, when it is
// no regular file or ".bin" directory ("Skipping %s, a %s is no mailbox\n",
// not counted: no user's mail), when the census did not list its name there
// or, when the run performs, it was gone as the walk listed it ("Skipping
// %s, changed since it was listed\n", counted), or when its name stands at
// more than one place (census_duplicate). What a move took is looked at
// where it went, once, and put back unless it is the entry the census listed
// (arrived_as_listed). Once a stop is requested (RunState stop_signal) no
// further entry is handled.
void walk_directory(const SpoolDir& parent, const char* name, const ConvertOptions& options);
