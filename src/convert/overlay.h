// A platform table that changes nothing: the conversion runs through it as it
// would for real, and every change it makes (a rename, a link, a removal, a
// new directory or file, what is written, owners and bits, the space used)
// is kept in memory. Listings, opens and status calls are answered from the
// real tree with those changes applied, so the run prints what it would
// print if it acted now. No file is opened for writing, no lock taken, no
// entry made, renamed or removed on disk.
#pragma once

#include <sys/types.h>

#include <vector>

#include "convert/platform.h"

// What the copies of a run would take on one file system.
struct OverlayCopies {
  unsigned major = 0;  // the file system's device
  unsigned minor = 0;
  int copies = 0;                // files made there that keep a name
  unsigned long long bytes = 0;  // their size
  unsigned long long free = 0;   // its free space before the run
  unsigned long long left = 0;   // and what the run would leave free
};

struct OverlaySummary {
  int directories_created = 0;  // directories made that keep a name
  std::vector<OverlayCopies> copies;
};

// Puts the overlay in front of the table `platform` points at now (which
// answers every question about the real tree) and points `platform` at it.
void start_overlay();

// What the run through the overlay would have left: the directories it made
// and, for each file system it copied onto, the copies.
OverlaySummary summarize_overlay();
