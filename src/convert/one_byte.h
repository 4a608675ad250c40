// Placing mailboxes whose one-byte name stands where a letter directory must
// be, or whose place a letter directory holds: under the two-level layout
// the mailbox "q" belongs at root/q/q, where its own file stands in the way
// of the directory q; back to flat, root/q/q returns to root/q, the name of
// that directory. The name passes between the mailbox and a directory in one
// exchange of names, with the mailbox already linked at its other place: it
// never goes without a name, and its name is never free for someone else.
#pragma once

#include <string>

#include "convert/spool_dir.h"
#include "run/report.h"

// 1 when the walk should hand the entry `entry` of `dir` to place_one_byte
// rather than place it as a plain mailbox: a regular file under a one-byte
// name, or one placed ahead of its turn.
int names_one_byte_mailbox(const std::string& entry, const SpoolDir& dir);

// Places the one-byte mailbox `entry` of the walked directory `dir` as
// relocate_file does, with its "Move %s --> %s\n" line. When its own name at
// its destination is a directory, the placement waits for the end of the
// walk (place_waiting_mailboxes); when it is the same file (a second link a
// killed run left), the entry here is removed ("Removed second link %s\n").
// A one-byte mailbox in the way of its letter directory is placed first, as
// open_blocked_letter_dir does. A failure is reported ("Rename failed %s\n",
// counted) and leaves the mailbox under its name. An entry handled ahead of
// its turn in the walk is passed over. Returns 1 when in place, moved or
// left for later, else 0.
int place_one_byte(const std::string& entry, const SpoolDir& dir, const ConvertOptions& options);

// Reports a move to `destination` (split into `levels`) that failed with
// `error`: "Rename failed %s\n" (counted), or, when a level is not a
// directory (ENOTDIR), "Rename failed %s: %s stays there\n" with the entry
// that stands where that directory must be.
void report_rename_failure(const std::string& destination, const LetterPath& levels, int error);

// Called when opening the letter directories of `destination` (split into
// `levels`) for the move announced as `source` --> `destination` failed with
// ENOTDIR: places the one-byte mailboxes that stand where a level must be
// (one whose place is inside that very level passes its name to the new
// directory and is linked in it first), and opens them again, creating what
// is missing. A mailbox that is in its place there stays, and the clash is
// said ("Name collision: %s is the place of the mailbox %s and the letter
// directory of %s\n", not counted). When placements on the way said their own
// Move lines, says the announced one again, so that what follows is about
// it. Returns the destination's descriptor, or -1 with errno.
int open_blocked_letter_dir(const std::string& source, const std::string& destination,
                            const LetterPath& levels, const ConvertOptions& options);

// After the walk: places the mailboxes whose own name a directory holds,
// once that directory holds nothing but empty one-byte directories and
// waiting mailboxes, which are placed first; the directory goes. Where it
// holds anything else the mailbox stays ("Rename failed Directory not
// empty: %s stays there", naming the first such entry, or one that came in
// while the name was passed), after a "Name collision" line when that is a
// name whose place is in it. Each directory is looked through about once,
// and a stop request ends the work. Forgets what the walk noted.
void place_waiting_mailboxes(const ConvertOptions& options);
