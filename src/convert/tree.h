// Whole directory trees below the root, reached only through descriptors:
// listing one, and removing one, entry by entry, never through a link.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

// How deep below the directory it starts at a tree is followed. A tree
// holds one descriptor open per level and one frame of the stack, and the
// owner of a tree can make it as deep as they like.
constexpr int kMaxTreeDepth = 64;

// What an entry of a tree was when it was copied: a later look tells
// whether it changed since.
struct TreeEntryState {
  off_t size = 0;
  struct timespec modified = {};
};

// The extended attribute that marks the private directory a run builds the
// copy of a tree in: "trusted." for a run as root, which no other user can
// set, else "user." on a directory of the running user's own.
const char* build_marker();

// The entries of a tree, by device and inode, as they were copied.
using TreeRecord = std::map<std::pair<dev_t, ino_t>, TreeEntryState>;

// Lists the directory `name` of `parent` into `*names`, "." and ".." left
// out, when it is still the directory open as `fd` (else EAGAIN). Returns 1,
// or 0 with errno set.
int list_tree_directory(int parent, const char* name, int fd, std::vector<std::string>* names);

// Removes the directory `name` of `dir` and everything below it, without
// following a link. With `only`, an entry other than a directory is removed
// only when `only` holds it unchanged since it was recorded; a directory
// that then keeps entries stays. Stops at the first failure, leaving the
// rest, but not at a stop request. Returns 1 when the tree is gone, else 0
// with errno set (ENOTEMPTY when `only` kept an entry).
int remove_tree(int dir, const char* name, const TreeRecord* only);

// 1 when an entry with the status `now` is the one `only` recorded, and
// unchanged since.
int recorded_unchanged(const TreeRecord& only, dev_t device, ino_t inode, off_t size,
                       const struct timespec& modified);
