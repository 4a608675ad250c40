// What the overlay knows besides the names the run changed: the real
// directories it met and what the real tree says of them (owner, bits,
// whether the running user may write there, the file system's free space
// and whether it is mounted read-only), what the run made (directories,
// files, their attributes and the space they take), the descriptors it
// handed out, and the kernel's rules of permission that a change must pass.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "convert/platform.h"

namespace overlay {

// The table that answers for the real tree.
extern const Platform* below;

// No index.
constexpr std::uint32_t kNone = 0xffffffffu;
// The first descriptor number of placeholders: above any the kernel hands
// out (it allows at most 2^30 - 64 open files).
constexpr int kPlaceholders = 1 << 30;

// Inode numbers of what the run makes, far from any a real file system hands out.
constexpr ino_t kMadeInodes = ino_t{1} << 62;

// A directory the run has met: one of the real tree (known by device and
// inode) or one the run made. Its changed names are a chain of `changes`.
struct Dir {
  int real = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // with the type bits
  // Real: held once an entry moved out, to reach it there; the run's own
  // descriptor of it (`kept_borrowed`) until the run closes that.
  int kept_fd = -1;
  int kept_borrowed = 0;
  int names = 0;  // made: how many names it has (0 or 1)
  // Made under a temporary name of the run, as a letter directory is; the
  // directories of a copied tree are made under their own names.
  int letter = 0;
  int read_only = 0;  // on a file system mounted read-only
  off_t size = 0;     // real: its size when met, about what its names take
  // Real, for a run that is not root's: whether the kernel lets it add and
  // remove names there (access control lists included), -1 before asking.
  int may_write = -1;
  std::uint32_t first_change = kNone;
  std::uint32_t change_count = 0;
  // Bit n set when a name of n bytes (of 63 or more for the last bit) has a
  // change here: most lookups need not look for one.
  std::uint64_t change_lengths = 0;
  // Real: the same for the names its whole listing showed (`listed`), so
  // that the run's own names (a letter, a temporary name) are known absent
  // from a listing of mailboxes without a search.
  std::uint64_t listed_lengths = 0;
  // Real: how many names of its listing the run moved away without a change
  // of their own (marked gone among the listed names).
  std::uint32_t gone_count = 0;
  // Real: its whole listing went by, and every name it showed is in
  // `listed_keys`, so a name not there is not in it.
  int listed = 0;
  // Real: a listing of it is being noted into `listed_keys`.
  int noting = 0;
  // Real: its change time as last seen, and as seen before the listing
  // being noted began ({-1, -1} when that time cannot tell a change made
  // while listing).
  struct timespec changed = {};
  struct timespec changed_before_listing = {};
  // The fingerprints of the names its listing showed, in the order it gave
  // them, each with where the run moved that entry under its own name; the
  // stamps of those moves (made with the first); the positions sorted by
  // fingerprint, and where those of each value of their top `listed_bits`
  // bits begin (below 0 while not sorted yet); the position last found.
  std::vector<std::uint64_t> listed_keys;
  std::vector<std::uint32_t> listed_stamps;
  // The same stamps as runs, while the moves went through the listing from
  // its end one stamp after another: the entries listed at `last`, `last` -
  // 1 and so on, `count` of them, got the stamps `first`, `first` + 1 and so
  // on. Each run lies below the one before; a move out of that order keeps
  // every stamp in `listed_stamps` instead.
  struct StampRun {
    std::uint32_t last;
    std::uint32_t count;
    std::uint32_t first;
  };
  std::vector<StampRun> stamp_runs;
  std::vector<std::uint32_t> listed_order;
  std::vector<std::uint32_t> listed_buckets;
  int listed_bits = 0;
  std::uint32_t cursor = 0;
  // How many listed entries the run moved here under their own names
  // (arrivals), and the directories they came from; with more than a few of
  // those, its arrivals are also in a table of their own (`arrival_table`).
  std::uint32_t arrivals = 0;
  std::vector<std::uint32_t> origins;
  int arrival_table = 0;
};

enum NodeKind { kMadeDir, kMadeFile };

// Something the run made.
struct Node {
  NodeKind kind = kMadeFile;
  int dir = -1;  // kMadeDir: its Dir
  // kMadeFile: a file the run made (a copy, a lock), with its attributes.
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  off_t size = 0;
  int links = 0;
  int opened = 0;
  off_t charged = 0;  // bytes of free space it takes
  struct timespec times[2] = {};
};

// What the overlay knows of an open descriptor. A placeholder stands for a
// directory or file that exists only in the overlay.
struct FdInfo {
  int known = 0;
  int placeholder = 0;
  int dir = -1;
  int node = -1;
  off_t offset = 0;
};

// The free space of one file system, as the run would leave it.
struct Space {
  struct statvfs at_start = {};
  long long block = 4096;
  long long free_bytes = 0;
  long long free_inodes = 0;
  long long start_free = 0;
  // A real directory of the file system, to ask which attributes it holds.
  int probe_fd = -1;
  // It lists a directory's names newest first (tmpfs, ramfs), else after
  // those it had.
  int newest_first = 0;
  // A local file system whose change times come from the kernel's clock
  // (tmpfs, ext4, XFS, Btrfs), not cached from a server's.
  int local_times = 0;
};

extern uid_t running_user;
extern gid_t running_group;
extern std::vector<gid_t> running_groups;
extern mode_t creation_mask;
// The kernel lets a user link only files they own, or plain files they may
// read and write (fs.protected_hardlinks).
extern int protected_links;
extern std::vector<Dir> dirs;
extern std::vector<Node> nodes;
extern std::vector<FdInfo> fds;
// What the placeholders stand for, from kPlaceholders on, and the numbers
// free again.
extern std::vector<FdInfo> placeholders;
extern std::vector<int> free_placeholders;
extern std::map<std::pair<dev_t, ino_t>, int> real_dirs;
extern std::map<dev_t, Space> spaces;
// How many names the run gave real files, or took from them, by device and
// inode: their link counts as the run would leave them.
extern std::map<std::pair<dev_t, ino_t>, int> link_changes;

// The bit of names of `length` bytes in a Dir's sets of name lengths.
inline std::uint64_t length_bit(std::size_t length) {
  return std::uint64_t{1} << (length < 63 ? length : 63);
}

// 1 when the whole listing of `dir` showed a name of `length` bytes: none
// other can be in it.
inline int lists_length(const Dir& dir, std::size_t length) {
  return dir.listed && (dir.listed_lengths & length_bit(length)) != 0;
}

// info() for a descriptor the table does not hold yet, or a placeholder.
FdInfo& info_grown(int fd);

// What the overlay knows of the descriptor `fd` (grown to hold it).
inline FdInfo& info(int fd) {
  if (fd >= 0 && static_cast<std::size_t>(fd) < fds.size())
    return fds[static_cast<std::size_t>(fd)];
  const std::size_t placeholder = static_cast<std::size_t>(fd) - kPlaceholders;
  if (fd >= kPlaceholders && placeholder < placeholders.size()) return placeholders[placeholder];
  return info_grown(fd);
}

// Sets errno to `error` and returns -1.
int fail(int error);

// Notes, once per device, the free space of the file system `fd` is on.
void note_space(int fd, dev_t dev);

// The index in `dirs` of the real directory open as `fd`, of status `st`;
// registered the first time it is met.
int register_real_dir(int fd, const struct stat& st);

// dir_of() for a descriptor not known yet.
int dir_of_new(int fd);

// The directory open as `fd`, or -1 with errno set.
inline int dir_of(int fd) {
  if (fd < 0) return fail(EBADF);
  const FdInfo& open = info(fd);
  if (!open.known) return dir_of_new(fd);
  return open.dir < 0 ? fail(ENOTDIR) : open.dir;
}

// A descriptor standing for the made directory `dir` or the made file
// `node` (the other -1). Never fails: it asks the kernel for nothing.
int new_placeholder(int dir, int node);

// Keeps the real directory `d`, open as the run's `fd`, reachable for
// what moved out of it: through that descriptor, taken over when the run
// closes it, so that keeping costs no call of its own.
void keep_dir(int d, int fd);

// When `fd`, which the run is about to close, is the one kept of its
// directory: 1 when `take_over` and the overlay now holds it (the run's
// close must not close it), else 0 once the overlay holds a copy of its own.
int release_kept(int fd, int take_over);

// Gives the placeholder `fd` back; nothing to close.
void free_placeholder(int fd);

// 1 when the running user is in the group `group`.
int in_group(gid_t group);

// 1 when the running user may do `bits` (4 read, 2 write, 1 search) on an
// entry of that owner, group and mode, as the permission bits say.
int allows(uid_t uid, gid_t gid, mode_t mode, int bits);

// 1 when names may be made, changed or removed in the directory `d`; else 0
// with errno EACCES.
int may_change_in(int d);

// The rule of sticky directories: only the entry's or the directory's owner
// may remove or rename it.
int may_remove(int d, const struct stat& entry);

// 1 when the running user may give the entry of status `entry` another
// name under the kernel's rule of protected links; else 0 with errno EPERM.
int may_link(const struct stat& entry);

// The status of the made directory `d`.
void stat_made_dir(int d, struct stat* st);

// The status of what the run made as `n`; 0.
int stat_node(int n, struct stat* st);

// Adds to the real status `st` the names the run gave or took.
void count_links(struct stat* st);

// Gives the real file of status `st` `by` more names (fewer when negative).
void change_links(const struct stat& st, int by);

// Gives the space the made file `node` took back to its file system.
void charge_back(Node& node);

// Gives the blocks and the inode of the real entry of status `st`, whose
// last name the run removes, to its file system: what a move out of a full
// file system frees there, the next moves out of it may use.
void free_real_entry(const struct stat& st);

// Takes the blocks that `count` bytes written at `offset` into the made file
// `node` need out of its file system's free space, and grows the file to
// reach past them; 0 with ENOSPC when they do not fit. Only data takes
// space: a copy writes the data of a sparse file and leaves its holes.
int write_made_file(Node& node, off_t offset, off_t count);

// Opens a real entry for reading only, whatever was asked: the overlay
// writes nothing to disk, and a write asked of it only counts.
int open_real(int dir_fd, const char* name, int flags);

}  // namespace overlay
