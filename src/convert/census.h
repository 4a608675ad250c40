// Every mailbox name of the spool and the places it stands at, learned in one
// listing pass before anything moves. Which entry the walk meets first must
// never decide who keeps a name: an entry another user planted under a
// mailbox's name elsewhere in the tree would otherwise take the mailbox's
// place. So a name found at more than one place stays at all of them, and an
// entry the pass did not see (made since) waits for the next run.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "convert/listing.h"
#include "convert/spool_dir.h"

// Lists the spool root `root` (open as root.fd) and the letter directories
// below it, to the depth the walk goes, that are owned by an owner the run
// trusts, and notes each regular file and ".bin" directory by its name, its
// directory and its inode. A name whose hash stands at more than one place
// is a duplicate unless a second listing of those places finds a name of
// that hash at every one of them and those names all differ: an entry that
// hid from the second listing must not make its name look single.
// Directories it cannot list are passed over silently: the walk reports
// them. Keeps each listing, in the order the file system gave it, until
// the walk takes it (census_listing) or, when it does not, until
// forget_census, with each entry that was the only one of its name's hash
// marked noted_once. Beyond the listings (16 bytes an entry and the names),
// 8 bytes an entry while it sorts their keys (a tree of one directory has
// none to sort), and afterwards 16 bytes for each name of
// a hash met more than once or of one byte, and 4 bytes for each name of a
// listing the walk did not take, once a name there is asked about, until
// forget_census. Stops early once a stop is requested.
void take_census(const SpoolDir& root);

// 1 when the census saw a mailbox named `name` in the directory `dir` (by
// its relative letter path). With `inode` not null, the name must also still
// lead to what the census saw there, an entry of the DT_ type `type` (an
// entry removed and made again since is not the one it saw); its inode is
// then stored in *inode. Once the walk took the directory's listing
// (census_listing), only names of a hash met more than once or of one byte
// are known: any other it found noted_once there.
int census_saw(const std::string& name, const SpoolDir& dir, unsigned char type,
               std::uint64_t* inode);

// 1 when the census saw a mailbox named `name` in the directory `dir`, with
// the inode it listed there in *inode. No system call: whether the name
// still leads there is for the look at what a move took. Only where two
// names of `dir` share a hash does it look, as census_saw does with `type`,
// to tell which one the census saw under this name.
int census_listed(const std::string& name, const SpoolDir& dir, unsigned char type,
                  std::uint64_t* inode);

// 1 when the census found `name` as a regular file or ".bin" directory at
// more than one place, none of them its place under the layout, the letter
// directory `destination`, and the copy at `place` (a letter path) is not
// the one that moves: which copy would get that place must not depend on
// the walk's order. The copy that moves is the one owned by the
// account the name names (account_named_by), when exactly one listed copy
// still is; else every copy stays. The first time for a name this says so,
// once, with every place the census found it at: "Skipping duplicate name %s
// at %d places: %s\n" (counted) when all stay, "Duplicate name %s at %d
// places: %s, its account's copy moves\n" (counted while another copy is
// still there) when one moves; then, for each place, "Copy of %s at %s:
// %s\n" (not counted) saying "gone", or "owned by uid N (ACCOUNT)" with
// ", changed since it was listed" when it is not the entry listed there and
// ", its account's: it moves" for the one that moves. A copy already at its
// place keeps it (0): the others' moves find it there and never replace it,
// and a killed run's finished copy there is taken.
int census_duplicate(const std::string& name, const std::string& destination,
                     const std::string& place);

// census_duplicate for `name` at `place` when one of its copies stood in the
// letter directory `place` (by its letter path), else 0.
int census_duplicate_in(const std::string& name, const std::string& place,
                        const std::string& destination);

// After a move of `name` failed: when the census found the name at more
// than one place, says so as census_duplicate does (once a name), so the
// administrator learns of the copy that holds the place too (the letter
// directory `destination`, where none moves). With
// `joins_failure` the failure was counted already, and the line only
// explains it: not counted again.
void census_report_duplicate(const std::string& name, const std::string& destination,
                             int joins_failure);

// 1 when the census listed the whole directory `relative` (a letter path)
// and it is the directory `st` describes (same device and inode), unchanged
// since (same change time): its listing is moved into *snapshot, and the
// census keeps none of it. Else 0: the caller lists the directory itself,
// and sees what the run's own moves (or anyone) made or took away there.
int census_listing(const std::string& relative, const struct stat& st, DirSnapshot* snapshot);

// Frees what take_census learned.
void forget_census();
