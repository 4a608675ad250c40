// What the real listings showed, and where the run moved what they showed:
// each directory whose whole listing went by keeps the fingerprints of its
// names in the order it lists them, with an index by fingerprint. The common
// change of a check, a listed entry moved under its own name (an arrival),
// costs no text and no record: its listed fingerprint notes the directory
// it went to, and a stamp beside it when it went. The names of a directory
// that received arrivals are read back from the directories they came from,
// where they still are on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "convert/overlay_tree.h"

namespace overlay {

// Counts every change of the names the overlay answers with: an answer
// kept from before holds only while it stays the same.
extern std::uint64_t names_version;

// Keys the hashes of names with `seed`, so that nobody who picks names can
// make two of them share a fingerprint; called before the first lookup.
void seed_names(std::uint64_t seed);

// The hash of the `length` bytes at `name` alone.
std::uint64_t hash_bytes(const char* name, std::size_t length);

// hash_bytes() of the string `name`.
std::uint64_t hash_text(const char* name);

// The key of a name of hash `text` in the directory `dir`.
std::uint64_t name_key(std::uint32_t dir, std::uint64_t text);

// The next stamp: when a name got its entry, counted over every change.
std::uint32_t take_stamp();

// A real listing of the directory `dir` begins, of about `hint` names.
// Returns 1 when its names are to be noted (note_listed): when no whole
// listing of it went by and none is being noted.
int begin_listing(std::uint32_t dir, std::size_t hint);

// Notes that the real listing of the directory `dir` showed `name`.
void note_listed(std::uint32_t dir, const char* name);

// The listing begun with begin_listing() ended, `whole` when it went to its
// end: the directory's names are then known.
void end_listing(std::uint32_t dir, int whole);

// The real directory `dir` was looked at, and last changed at `changed`.
void note_change_time(std::uint32_t dir, const struct timespec& changed);

// Where the whole listing of the directory `dir` showed the name of hash
// `text`, or kNone. Looks first next to the last one found: the walk asks in
// the order the listing gave.
std::uint32_t find_listed(std::uint32_t dir, std::uint64_t text);

// Where the run moved the entry listed at `at` in `dir` under its own name:
// 0 nowhere, else the index of the directory it went to + 1.
std::uint32_t listed_went(std::uint32_t dir, std::uint32_t at);

// Notes that the entry listed at `at` in `from` went to the directory `to`
// under its name, of hash `text`. Returns 0 when that cannot be noted so
// (too many directories or stamps) and must be a change.
int note_arrival(std::uint32_t from, std::uint32_t at, std::uint32_t to, std::uint64_t text);

// 1 when an entry arrived in the directory `dir` under the name of hash
// `text`; *origin is then the directory it came from. `untouched_in` is a
// directory whose whole listing still shows that name untouched, or kNone:
// arrivals come only from listings, so when it is the one directory `dir`
// received entries from, none arrived under the name, and nothing is read.
int find_arrival(std::uint32_t dir, std::uint64_t text, std::uint32_t untouched_in,
                 std::uint32_t* origin);

// A name that got an entry in a directory, to be listed by its stamp.
struct Added {
  std::uint32_t stamp;
  std::string name;
  unsigned char type;
};

// Adds to `added` the names of the entries that arrived in the directory
// `dir` and still hold them (no later change took the name), read back from
// where they came from.
void list_arrivals(std::uint32_t dir, std::vector<Added>* added);

}  // namespace overlay
