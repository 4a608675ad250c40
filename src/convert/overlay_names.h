// The names the run changed, kept apart from the real tree: for each
// directory, which of its names now refer to nothing, to something the run
// made, or to a real entry that stays where it is on disk. A lookup answers
// with those changes applied to what the real listings showed and where the
// run moved what they showed (overlay_listed.h), so that a name a whole
// listing did not show is known absent without asking the kernel; a listing
// of a changed directory answers the same way.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "convert/overlay_listed.h"
#include "convert/overlay_tree.h"

namespace overlay {

// What a changed name of a directory refers to now: a node (something the
// run made, >= 0), nothing, the real entry still there, or a real entry
// moved there from where it is on disk (kMovedFrom - the index of the
// change at its place on disk).
constexpr int kRemoved = -1;
constexpr int kStillThere = -2;
constexpr int kMovedFrom = -3;

// A listing the overlay hands out instead of the C library's.
struct Listing {
  int fd = -1;
  DIR* real = nullptr;  // the real listing it was read from, closed with it
  std::vector<std::string> names;
  std::vector<unsigned char> types;
  std::size_t at = 0;
  struct dirent entry;
};

// What a name of a directory is, with the run's changes applied.
enum FoundKind { kAbsent, kReal, kNode, kMoved };

struct Found {
  FoundKind kind = kAbsent;
  int dir = -1;
  int dir_fd = -1;  // kReal: a real descriptor of the directory
  const char* name = nullptr;
  int node = -1;  // kNode
  // kMoved: where it is on disk, a directory and a name in `names` (an
  // arrival has its own name there).
  std::uint32_t origin_dir = kNone;
  std::uint32_t origin_name = kNone;
  std::uint32_t length = 0;      // of the name, in bytes
  std::uint64_t text = 0;        // the hash of the name alone
  std::uint32_t change = kNone;  // the name's change when looked up
  // kReal, kMoved: the entry a whole real listing showed under this name,
  // which the run has not touched but to move it under the same name.
  int listed = 0;
  // kMoved: it came under its own name from a listing (note_arrival).
  int arrival = 0;
  // kReal, listed: where its directory's listing showed it.
  std::uint32_t listed_at = kNone;
};

// The change of `name` in the directory `dir`, or kNone.
std::uint32_t find_change(std::uint32_t dir, const char* name);

// Sets what `name` of the directory `dir` refers to; returns its change. A
// change of the same name elsewhere (`same_name`, or kNone) lends its text.
std::uint32_t set_change(std::uint32_t dir, const char* name, std::int32_t value,
                         std::uint32_t same_name = kNone);

// Moves the listed entry `from`, untouched by the run, under its own name to
// `to`, a name nothing holds; 0 when that cannot be noted this way and must
// be a change.
int note_moved(const Found& from, const Found& to);

// The walk's common move, noted without the general lookups: root moving
// the entry a whole listing of `from_fd` showed, untouched since, under its
// own name to `to_fd`, where nothing holds that name and nothing else of the
// name changed. 1 when noted; 0, with nothing changed, when the move is not
// of that kind and the general way must answer it.
int note_listed_move(int from_fd, int to_fd, const char* name);

// Looks `name` up in the directory open as `dir_fd`; 0 with errno set when
// that is no directory. `same` is what the caller found of the same name
// elsewhere, or null: it lends its hash, and when it is the entry a listing
// showed, untouched, no entry of that name can have arrived from there.
int lookup(int dir_fd, const char* name, Found* found, const Found* same = nullptr);

// Keeps `found`, just looked up, as the answer to the next lookup of its
// name in its directory, until the names change.
void remember(const Found& found);

// 1 when the answer kept is for `name` of the directory open as `dir_fd`,
// and is an entry a whole listing showed: what a move just noted.
int remembered_listed(int dir_fd, const char* name);

// Where the real entry `found` (kMoved) is on disk.
int origin_fd(const Found& found);

// The name the real entry `found` (kMoved) has on disk.
const char* origin_name(const Found& found);

// The status of what `found` names; -1 with errno (ENOENT when nothing).
int stat_found(const Found& found, struct stat* st);

// 1 when the directory `found` names, of status `st`, has another file
// system mounted on it: the kernel neither removes nor renames it.
int is_mount_point(const Found& found, const struct stat& st);

// What a new name of the entry `found` refers to: a real entry that gets a
// second name or moves stays reachable where it is on disk.
std::int32_t value_of(const Found& found);

// Gives `name` in the directory `d` the entry `value` (a value of a change).
void add_name(int d, const char* name, std::int32_t value);

// Takes the name `found` away from its entry.
void drop_name(const Found& found);

// Appends the names of the directory `d` as the run would leave them: the
// real ones of `real` (a listing of it, or null), then those the run added.
void list_names(int d, DIR* real, Listing* listing);

// 1 when the directory `found` names holds nothing, with the run's changes.
int is_empty_dir(const Found& found, const struct stat& st);

}  // namespace overlay
