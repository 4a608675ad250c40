// Placing mailboxes whose one-byte name stands where a letter directory must
// be, or whose place is taken by a letter directory: under the two-level
// layout the mailbox "q" belongs at root/q/q, where its own file blocks the
// directory q; back to flat, root/q/q returns to root/q only once the
// directory q is gone. Such a mailbox waits under a name of its own while the
// directory is made or removed, so a run killed at any point leaves it under
// its name or under that one, and the next run finishes the placement.
#pragma once

#include <string>

#include "convert/spool_dir.h"
#include "run/report.h"

// The name a mailbox waits under while its place is being made: this prefix,
// random hex digits, "-", then the mailbox's own name in hex digits. Never
// taken for a leftover copy to remove.
extern const char kAsidePrefix[];

// 1 when `entry` is an aside name this module makes; the mailbox's own name
// then goes into `*name`.
int decode_aside_name(const char* entry, std::string* name);

// 1 when the walk should hand the entry `entry` of `dir` to place_one_byte
// rather than place it as a plain mailbox: a regular file under a one-byte
// name or an aside name.
int names_one_byte_mailbox(const std::string& entry, const SpoolDir& dir);

// Places the mailbox `entry` of the walked directory `dir` (a one-byte name or
// an aside name) as relocate_file does, with its "Move %s --> %s\n" line.
// When its own name is taken by a directory at its destination, the placement
// waits until the end of the walk (place_waiting_mailboxes). When a one-byte
// regular file, the mailbox itself included, blocks a letter directory on the
// way, that one is placed first, or set aside under an aside name when its
// own placement waits for this one. A failure
// is reported ("Rename failed %s\n", counted) and leaves the mailbox where it
// was, or under its aside name where a letter directory has taken its
// place. An entry handled ahead of its turn in the walk is passed over.
// Returns 1 when in place, moved or left for later, else 0.
int place_one_byte(const std::string& entry, const SpoolDir& dir, const ConvertOptions& options);

// Called when opening the letter directories of `destination` (split into
// `levels`) for the move announced as `source` --> `destination` failed with
// ENOTDIR: places the one-byte mailboxes that stand where they must be, and
// opens them again, creating what is missing. When those placements said
// their own Move lines, says the announced one again, so that what follows
// is about it. Returns the destination's descriptor, or -1 with errno.
int open_blocked_letter_dir(const std::string& source, const std::string& destination,
                            const LetterPath& levels, const ConvertOptions& options);

// After the walk: places the mailboxes whose own name a directory took,
// once that directory holds nothing but empty letter directories (removed on
// the way); those that wait for each other are all placed. Forgets what
// the walk noted, also after a stop request, when nothing more is done.
void place_waiting_mailboxes(const ConvertOptions& options);
