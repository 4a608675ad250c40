#include "convert/overlay.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// The table that answers for the real tree.
const Platform* below = &kRealPlatform;

// What a changed name of a directory refers to now: a node (something the
// run made, >= 0), nothing, the real entry still there, or a real entry
// moved there from where it is on disk (kMovedFrom - the index of the
// change at its place on disk).
constexpr int kRemoved = -1;
constexpr int kStillThere = -2;
constexpr int kMovedFrom = -3;
// A real entry moved there under the same name from the directory
// (kMovedFromDir + that directory's index), its old name marked gone among
// the listed names: a move then costs one change, not two.
constexpr std::int32_t kMovedFromDir = INT32_MIN;
constexpr std::int32_t kMaxIndex = 1 << 30;
constexpr std::uint32_t kNone = 0xffffffffu;
// Inode numbers of what the run makes, far from any a real file system hands out.
constexpr ino_t kMadeInodes = ino_t{1} << 62;

uid_t running_user = 0;
gid_t running_group = 0;
std::vector<gid_t> running_groups;
mode_t creation_mask = 022;

// A directory the run has met: one of the real tree (known by device and
// inode) or one the run made. Its changed names are a chain of `changes`.
struct Dir {
  int real = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;    // with the type bits
  int kept_fd = -1;   // real: held once an entry moved out, to reach it there
  int names = 0;      // made: how many names it has (0 or 1)
  int read_only = 0;  // on a file system mounted read-only
  // Real, for a run that is not root's: whether the kernel lets it add and
  // remove names there (access control lists included), -1 before asking.
  int may_write = -1;
  std::uint32_t first_change = kNone;
  std::uint32_t change_count = 0;
  // Real: how many names of its listing the run moved away without a change
  // of their own (marked gone among the listed names).
  std::uint32_t gone_count = 0;
  // Real: its whole listing went by, and every name it showed is in
  // `listed_names`, so a name not there is not in it.
  int listed = 0;
};

// A name of a directory that the run changed. Names live in one block, so a
// run that moves a million mailboxes costs no heap block per move.
struct Change {
  std::uint32_t dir;
  std::uint32_t name;  // offset in `names`
  std::int32_t value;
  std::uint32_t next;  // the directory's next change, or kNone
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
};

// A listing the overlay hands out instead of the C library's.
struct Listing {
  int fd = -1;
  DIR* real = nullptr;  // the real listing it was read from, closed with it
  std::vector<std::string> names;
  std::vector<unsigned char> types;
  std::size_t at = 0;
  struct dirent entry;
};

std::vector<Dir> dirs;
std::vector<Node> nodes;
std::string names;
std::vector<Change> changes;
// Open addressing: each slot holds a change's index + 1, or 0 when free.
std::vector<std::uint32_t> change_slots;
// The names real listings showed, as 63-bit hashes of directory and name
// (never 0), the top bit set once the run moved the entry away.
std::vector<std::uint64_t> listed_names;
constexpr std::uint64_t kGone = std::uint64_t{1} << 63;
std::size_t listed_count = 0;
// The real listings being read, by the directory they list, and the last
// one asked for.
std::unordered_map<const void*, int> real_listings;
const void* cached_listing = nullptr;
int cached_dir = -1;
std::vector<FdInfo> fds;
std::map<std::pair<dev_t, ino_t>, int> real_dirs;
std::map<dev_t, Space> spaces;
std::unordered_set<const void*> listings;

std::uint64_t hash_name(std::uint32_t dir, const char* name) {
  std::uint64_t h =
      14695981039346656037ull ^ (static_cast<std::uint64_t>(dir) * 0x9e3779b97f4a7c15ull);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h = (h ^ *p) * 1099511628211ull;
  }
  return h ^ (h >> 29);
}

const char* name_at(std::uint32_t offset) { return names.c_str() + offset; }

// The change of `name` in the directory `dir`, or kNone.
std::uint32_t find_change(std::uint32_t dir, const char* name) {
  if (changes.empty()) return kNone;
  const std::size_t mask = change_slots.size() - 1;
  for (std::size_t at = hash_name(dir, name) & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = change_slots[at];
    if (slot == 0) return kNone;
    const Change& change = changes[slot - 1];
    if (change.dir == dir && strcmp(name_at(change.name), name) == 0) return slot - 1;
  }
}

void place_change(std::uint32_t index) {
  const Change& change = changes[index];
  const std::size_t mask = change_slots.size() - 1;
  std::size_t at = hash_name(change.dir, name_at(change.name)) & mask;
  while (change_slots[at] != 0) at = (at + 1) & mask;
  change_slots[at] = index + 1;
}

// Sets what `name` of the directory `dir` refers to; returns its change. A
// change of the same name elsewhere (`same_name`, or kNone) lends its text.
std::uint32_t set_change(std::uint32_t dir, const char* name, std::int32_t value,
                         std::uint32_t same_name = kNone) {
  std::uint32_t index = find_change(dir, name);
  if (index != kNone) {
    changes[index].value = value;
    return index;
  }
  if ((changes.size() + 1) * 4 > change_slots.size() * 3) {
    change_slots.assign(change_slots.empty() ? 1024 : change_slots.size() * 2, 0);
    for (std::uint32_t i = 0; i < changes.size(); ++i) place_change(i);
  }
  Dir& owner = dirs[dir];
  Change change;
  change.dir = dir;
  change.value = value;
  change.next = owner.first_change;
  if (same_name != kNone && strcmp(name_at(changes[same_name].name), name) == 0) {
    change.name = changes[same_name].name;
  } else {
    change.name = static_cast<std::uint32_t>(names.size());
    names.append(name, strlen(name) + 1);
  }
  changes.push_back(change);
  index = static_cast<std::uint32_t>(changes.size() - 1);
  owner.first_change = index;
  owner.change_count++;
  place_change(index);
  return index;
}

// The slot of `key` in listed_names: the one holding it, or the free one
// where it would go.
std::size_t listed_slot(std::uint64_t key) {
  const std::size_t mask = listed_names.size() - 1;
  std::size_t at = key & mask;
  while (listed_names[at] != 0 && (listed_names[at] & ~kGone) != key) at = (at + 1) & mask;
  return at;
}

std::uint64_t listed_key(std::uint32_t dir, const char* name) {
  return (hash_name(dir, name) & ~kGone) | 1;
}

void note_listed(std::uint32_t dir, const char* name) {
  if ((listed_count + 1) * 4 > listed_names.size() * 3) {
    std::vector<std::uint64_t> old;
    old.swap(listed_names);
    listed_names.assign(old.empty() ? 1024 : old.size() * 2, 0);
    for (std::uint64_t key : old) {
      if (key != 0) listed_names[listed_slot(key & ~kGone)] = key;
    }
  }
  const std::uint64_t key = listed_key(dir, name);
  const std::size_t at = listed_slot(key);
  if (listed_names[at] == 0) {
    listed_names[at] = key;
    listed_count++;
  }
}

enum ListedState { kNotListed, kListed, kListedGone };

ListedState listed_state(std::uint32_t dir, const char* name) {
  if (listed_names.empty()) return kNotListed;
  const std::uint64_t slot = listed_names[listed_slot(listed_key(dir, name))];
  if (slot == 0) return kNotListed;
  return (slot & kGone) ? kListedGone : kListed;
}

void mark_listed_gone(std::uint32_t dir, const char* name) {
  listed_names[listed_slot(listed_key(dir, name))] |= kGone;
}

FdInfo& info(int fd) {
  if (static_cast<std::size_t>(fd) >= fds.size()) fds.resize(static_cast<std::size_t>(fd) + 1);
  return fds[static_cast<std::size_t>(fd)];
}

int fail(int error) {
  errno = error;
  return -1;
}

void note_space(int fd, dev_t dev) {
  if (spaces.count(dev) != 0) return;
  Space space;
  if (below->fstatvfs(fd, &space.at_start) == 0) {
    space.block =
        space.at_start.f_frsize > 0 ? static_cast<long long>(space.at_start.f_frsize) : 4096;
    // Root may use the blocks and inodes kept back for it.
    const unsigned long long blocks =
        running_user == 0 ? space.at_start.f_bfree : space.at_start.f_bavail;
    space.free_bytes = static_cast<long long>(blocks) * space.block;
    space.free_inodes = static_cast<long long>(running_user == 0 ? space.at_start.f_ffree
                                                                 : space.at_start.f_favail);
    // Some file systems (network ones, ramfs) report no inode or block
    // count at all: they have no such limit.
    if (space.at_start.f_files == 0) space.free_inodes = 1LL << 62;
    if (space.at_start.f_blocks == 0) space.free_bytes = 1LL << 62;
  } else {
    space.free_bytes = 1LL << 62;
    space.free_inodes = 1LL << 62;
  }
  space.start_free = space.free_bytes;
  space.probe_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  spaces[dev] = space;
}

int register_real_dir(int fd, const struct stat& st) {
  auto key = std::make_pair(st.st_dev, st.st_ino);
  auto found = real_dirs.find(key);
  if (found != real_dirs.end()) return found->second;
  Dir dir;
  dir.real = 1;
  dir.dev = st.st_dev;
  dir.ino = st.st_ino;
  dir.uid = st.st_uid;
  dir.gid = st.st_gid;
  dir.mode = st.st_mode;
  // Per mount, not per device: a read-only bind mount shares its device.
  struct statvfs mount;
  dir.read_only = below->fstatvfs(fd, &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0;
  // The permission bits alone would miss an access control list that grants
  // or refuses more; the kernel's own answer has it.
  if (running_user != 0 && !dir.read_only) {
    dir.may_write = faccessat(fd, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0;
  }
  dirs.push_back(std::move(dir));
  const int index = static_cast<int>(dirs.size()) - 1;
  real_dirs[key] = index;
  note_space(fd, st.st_dev);
  return index;
}

// The directory open as `fd`, or -1 with errno set.
int dir_of(int fd) {
  if (fd < 0) return fail(EBADF);
  if (info(fd).known) {
    if (info(fd).dir < 0) return fail(ENOTDIR);
    return info(fd).dir;
  }
  struct stat st;
  if (below->fstat(fd, &st) != 0) return -1;
  const int dir = S_ISDIR(st.st_mode) ? register_real_dir(fd, st) : -1;
  FdInfo& known = info(fd);
  known.known = 1;
  known.dir = dir;
  if (dir < 0) return fail(ENOTDIR);
  return dir;
}

int new_placeholder(int dir, int node) {
  int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return -1;
  FdInfo& made = info(fd);
  made = FdInfo();
  made.known = 1;
  made.placeholder = 1;
  made.dir = dir;
  made.node = node;
  if (node >= 0) nodes[static_cast<std::size_t>(node)].opened++;
  return fd;
}

int in_group(gid_t group) {
  if (group == running_group) return 1;
  for (gid_t g : running_groups) {
    if (g == group) return 1;
  }
  return 0;
}

// 1 when the running user may do `bits` (4 read, 2 write, 1 search) on an
// entry of that owner, group and mode, as the permission bits say.
int allows(uid_t uid, gid_t gid, mode_t mode, int bits) {
  if (running_user == 0) return 1;
  const int shift = uid == running_user ? 6 : in_group(gid) ? 3 : 0;
  return ((static_cast<int>(mode) >> shift) & bits) == bits;
}

// 1 when names may be made, changed or removed in the directory `d`; else 0
// with errno EACCES.
int may_change_in(int d) {
  const Dir& dir = dirs[static_cast<std::size_t>(d)];
  // The kernel says so before it looks at the permission bits.
  if (dir.read_only) {
    errno = EROFS;
    return 0;
  }
  if (dir.may_write >= 0 ? dir.may_write : allows(dir.uid, dir.gid, dir.mode, 3)) return 1;
  errno = EACCES;
  return 0;
}

// The rule of sticky directories: only the entry's or the directory's owner
// may remove or rename it.
int may_remove(int d, const struct stat& entry) {
  const Dir& dir = dirs[static_cast<std::size_t>(d)];
  if (running_user == 0 || !(dir.mode & S_ISVTX) || entry.st_uid == running_user ||
      dir.uid == running_user) {
    return 1;
  }
  errno = EPERM;
  return 0;
}

void stat_made_dir(int d, struct stat* st) {
  const Dir& dir = dirs[static_cast<std::size_t>(d)];
  memset(st, 0, sizeof *st);
  st->st_dev = dir.dev;
  st->st_ino = dir.ino;
  st->st_mode = dir.mode;
  st->st_nlink = 2;
  st->st_uid = dir.uid;
  st->st_gid = dir.gid;
  st->st_blksize = 4096;
}

void stat_made_file(const Node& node, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_dev = node.dev;
  st->st_ino = node.ino;
  st->st_mode = node.mode;
  st->st_nlink = static_cast<nlink_t>(node.links);
  st->st_uid = node.uid;
  st->st_gid = node.gid;
  st->st_size = node.size;
  st->st_blksize = 4096;
  st->st_blocks = node.charged / 512;
  st->st_atim = node.times[0];
  st->st_mtim = node.times[1];
}

int stat_node(int n, struct stat* st) {
  const Node& node = nodes[static_cast<std::size_t>(n)];
  switch (node.kind) {
    case kMadeDir:
      stat_made_dir(node.dir, st);
      return 0;
    case kMadeFile:
      stat_made_file(node, st);
      return 0;
  }
  return fail(ENOENT);
}

// What a name of a directory is, with the run's changes applied.
enum FoundKind { kAbsent, kReal, kNode, kMoved };
struct Found {
  FoundKind kind = kAbsent;
  int dir = -1;
  int dir_fd = -1;  // kReal: a real descriptor of the directory
  const char* name = nullptr;
  int node = -1;  // kNode
  // kMoved: where it is on disk, a directory and a name in `names`.
  std::uint32_t origin_dir = kNone;
  std::uint32_t origin_name = kNone;
};

// Looks `name` up in the directory open as `dir_fd`; 0 with errno set when
// that is no directory.
int lookup(int dir_fd, const char* name, Found* found) {
  const int d = dir_of(dir_fd);
  if (d < 0) return 0;
  found->dir = d;
  found->dir_fd = dir_fd;
  found->name = name;
  const Dir& dir = dirs[static_cast<std::size_t>(d)];
  found->kind = dir.real ? kReal : kAbsent;
  const std::uint32_t index =
      dir.change_count == 0 ? kNone : find_change(static_cast<std::uint32_t>(d), name);
  if (index == kNone) {
    if (dir.listed && listed_state(static_cast<std::uint32_t>(d), name) != kListed) {
      found->kind = kAbsent;
    }
    return 1;
  }
  const std::int32_t value = changes[index].value;
  if (value == kRemoved) {
    found->kind = kAbsent;
  } else if (value == kStillThere) {
    found->kind = kReal;
  } else if (value >= 0) {
    found->kind = kNode;
    found->node = value;
  } else if (value < kMovedFromDir + kMaxIndex) {
    found->kind = kMoved;
    found->origin_dir = static_cast<std::uint32_t>(value - kMovedFromDir);
    found->origin_name = changes[index].name;
  } else {
    found->kind = kMoved;
    const Change& origin = changes[static_cast<std::size_t>(kMovedFrom - value)];
    found->origin_dir = origin.dir;
    found->origin_name = origin.name;
  }
  return 1;
}

// Where the real entry `found` (kMoved) is on disk.
int origin_fd(const Found& found) { return dirs[found.origin_dir].kept_fd; }
const char* origin_name(const Found& found) { return name_at(found.origin_name); }

// The status of what `found` names; -1 with errno (ENOENT when nothing).
int stat_found(const Found& found, struct stat* st) {
  if (found.kind == kAbsent) return fail(ENOENT);
  if (found.kind == kNode) return stat_node(found.node, st);
  if (found.kind == kMoved) {
    return below->fstatat(origin_fd(found), origin_name(found), st, AT_SYMLINK_NOFOLLOW);
  }
  return below->fstatat(found.dir_fd, found.name, st, AT_SYMLINK_NOFOLLOW);
}

// What a new name of the entry `found` refers to: a real entry that gets a
// second name or moves stays reachable where it is on disk.
std::int32_t value_of(const Found& found) {
  if (found.kind == kNode) return found.node;
  if (found.kind == kMoved) {
    // Its place on disk as a change of its own, whatever the new name.
    const std::string name = origin_name(found);
    std::uint32_t origin = find_change(found.origin_dir, name.c_str());
    if (origin == kNone) origin = set_change(found.origin_dir, name.c_str(), kRemoved);
    return kMovedFrom - static_cast<std::int32_t>(origin);
  }
  Dir& dir = dirs[static_cast<std::size_t>(found.dir)];
  if (dir.kept_fd < 0) dir.kept_fd = fcntl(found.dir_fd, F_DUPFD_CLOEXEC, 0);
  const std::uint32_t origin =
      set_change(static_cast<std::uint32_t>(found.dir), found.name, kStillThere);
  return kMovedFrom - static_cast<std::int32_t>(origin);
}

void charge_back(Node& node) {
  Space& space = spaces[node.dev];
  space.free_bytes += node.charged;
  space.free_inodes += 1;
  node.charged = 0;
}

void add_name(int d, const char* name, std::int32_t value) {
  const std::uint32_t origin = value <= kMovedFrom && value >= kMovedFromDir + kMaxIndex
                                   ? static_cast<std::uint32_t>(kMovedFrom - value)
                                   : kNone;
  set_change(static_cast<std::uint32_t>(d), name, value, origin);
  if (value < 0) return;
  Node& node = nodes[static_cast<std::size_t>(value)];
  if (node.kind == kMadeDir) dirs[static_cast<std::size_t>(node.dir)].names++;
  if (node.kind == kMadeFile) node.links++;
}

void drop_name(const Found& found) {
  // In a real directory the name may hide a real entry moved away before.
  set_change(static_cast<std::uint32_t>(found.dir), found.name, kRemoved);
  if (found.kind != kNode) return;
  Node& node = nodes[static_cast<std::size_t>(found.node)];
  if (node.kind == kMadeDir) dirs[static_cast<std::size_t>(node.dir)].names--;
  if (node.kind == kMadeFile && --node.links == 0 && node.opened == 0) charge_back(node);
}

// Takes the blocks that `count` bytes written at `offset` into the made file
// `node` need out of its file system's free space, and grows the file to
// reach past them; 0 with ENOSPC when they do not fit. Only data takes
// space: a copy writes the data of a sparse file and leaves its holes.
int write_made_file(Node& node, off_t offset, off_t count) {
  Space& space = spaces[node.dev];
  const long long blocks = (static_cast<long long>(count) + space.block - 1) / space.block;
  const long long wanted = blocks * space.block;
  if (wanted > space.free_bytes) {
    errno = ENOSPC;
    return 0;
  }
  space.free_bytes -= wanted;
  node.charged += wanted;
  if (offset + count > node.size) node.size = offset + count;
  return 1;
}

// Appends the names of the directory `d` as the run would leave them: the
// real ones of `real` (a listing of it, or null), then those the run added.
void list_names(int d, DIR* real, Listing* listing) {
  const Dir& dir = dirs[static_cast<std::size_t>(d)];
  if (real != nullptr) {
    for (;;) {
      const struct dirent* entry = below->readdir(real);
      if (entry == nullptr) break;
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      const std::uint32_t index = find_change(static_cast<std::uint32_t>(d), entry->d_name);
      if (index != kNone && changes[index].value != kStillThere) continue;
      if (index == kNone && dir.listed &&
          listed_state(static_cast<std::uint32_t>(d), entry->d_name) == kListedGone) {
        continue;
      }
      listing->names.push_back(entry->d_name);
      listing->types.push_back(entry->d_type);
    }
  }
  // The chain runs from the latest change back; listed from the earliest.
  std::vector<std::uint32_t> added;
  for (std::uint32_t i = dir.first_change; i != kNone; i = changes[i].next) {
    if (changes[i].value != kRemoved && changes[i].value != kStillThere) added.push_back(i);
  }
  for (auto i = added.rbegin(); i != added.rend(); ++i) {
    const std::int32_t value = changes[*i].value;
    listing->names.push_back(name_at(changes[*i].name));
    unsigned char type = DT_UNKNOWN;
    if (value >= 0)
      type = nodes[static_cast<std::size_t>(value)].kind == kMadeDir ? DT_DIR : DT_REG;
    listing->types.push_back(type);
  }
}

// 1 when the directory `found` names holds nothing, with the run's changes.
int is_empty_dir(const Found& found, const struct stat& st) {
  auto known = real_dirs.find(std::make_pair(st.st_dev, st.st_ino));
  if (found.kind == kNode && nodes[static_cast<std::size_t>(found.node)].kind == kMadeDir) {
    Listing listing;
    list_names(nodes[static_cast<std::size_t>(found.node)].dir, nullptr, &listing);
    return listing.names.empty();
  }
  int parent_fd = found.dir_fd;
  const char* name = found.name;
  if (found.kind == kMoved) {
    parent_fd = origin_fd(found);
    name = origin_name(found);
  }
  int fd = below->openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  DIR* real = below->fdopendir(fd);
  if (real == nullptr) {
    below->close(fd);
    return 0;
  }
  Listing listing;
  if (known != real_dirs.end()) {
    list_names(known->second, real, &listing);
  } else {
    for (const struct dirent* entry; (entry = below->readdir(real)) != nullptr;) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        listing.names.push_back(entry->d_name);
      }
    }
  }
  below->closedir(real);
  return listing.names.empty();
}

// Opens a real entry for reading only, whatever was asked: the overlay
// writes nothing to disk, and a write asked of it only counts.
int open_real(int dir_fd, const char* name, int flags) {
  const int kept = O_NOFOLLOW | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_PATH;
  flags = (flags & kept) | O_RDONLY;
  // Without a trace: a mailbox whose access time moves past its last
  // delivery looks read to its mail reader. Only the file's owner (or root)
  // may ask for that; anyone else reads as the real run would.
  int fd = -1;
  if (!(flags & O_PATH)) fd = below->openat(dir_fd, name, flags | O_NOATIME, 0);
  if (fd < 0 && (flags & O_PATH || errno == EPERM)) fd = below->openat(dir_fd, name, flags, 0);
  if (fd >= 0) info(fd) = FdInfo();
  return fd;
}

int make_file(int d, const char* name, mode_t mode) {
  const Dir& dir = dirs[static_cast<std::size_t>(d)];
  Space& space = spaces[dir.dev];
  if (space.free_inodes <= 0) return fail(ENOSPC);
  Node node;
  node.kind = kMadeFile;
  node.dev = dir.dev;
  node.ino = kMadeInodes + nodes.size();
  node.uid = running_user;
  node.gid = (dir.mode & S_ISGID) ? dir.gid : running_group;
  node.mode = S_IFREG | (mode & 07777 & ~creation_mask);
  clock_gettime(CLOCK_REALTIME, &node.times[0]);
  node.times[1] = node.times[0];
  nodes.push_back(node);
  space.free_inodes--;
  const int n = static_cast<int>(nodes.size()) - 1;
  if (name != nullptr) add_name(d, name, n);
  const int fd = new_placeholder(-1, n);
  if (fd < 0) {
    const int saved = errno;
    if (name != nullptr) {
      Found made;
      made.kind = kNode;
      made.dir = d;
      made.name = name;
      made.node = n;
      drop_name(made);
    }
    errno = saved;
  }
  return fd;
}

int overlay_openat(int dir_fd, const char* path, int flags, mode_t mode) {
  // The spool root, the one name the run resolves from the top (links in it
  // followed, as the administrator chose it): opened for real, read only.
  if (dir_fd == AT_FDCWD || path[0] == '/') return open_real(dir_fd, path, flags);
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    const int d = dir_of(dir_fd);
    if (d < 0 || !may_change_in(d)) return -1;
    return make_file(d, nullptr, mode);
  }
  Found found;
  if (!lookup(dir_fd, path, &found)) return -1;
  struct stat st;
  if (stat_found(found, &st) != 0) {
    if (errno != ENOENT || !(flags & O_CREAT)) return -1;
    if (!may_change_in(found.dir)) return -1;
    return make_file(found.dir, path, mode);
  }
  if ((flags & O_CREAT) && (flags & O_EXCL)) return fail(EEXIST);
  if (S_ISLNK(st.st_mode) && (flags & O_NOFOLLOW)) return fail(ELOOP);
  if ((flags & O_DIRECTORY) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return fail(ENOTDIR);
  const int writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
  if (writes && S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (writes && !allows(st.st_uid, st.st_gid, st.st_mode, 2)) return fail(EACCES);
  if (found.kind == kReal) return open_real(dir_fd, path, flags);
  if (found.kind == kMoved) {
    return open_real(origin_fd(found), origin_name(found), flags);
  }
  Node& node = nodes[static_cast<std::size_t>(found.node)];
  if (node.kind == kMadeDir) return new_placeholder(node.dir, -1);
  if (flags & O_TRUNC) node.size = 0;
  return new_placeholder(-1, found.node);
}

int rename_entry(int old_dir, const char* old_path, int new_dir, const char* new_path,
                 int no_replace) {
  Found from;
  Found to;
  if (!lookup(old_dir, old_path, &from) || !lookup(new_dir, new_path, &to)) return -1;
  if (dirs[static_cast<std::size_t>(from.dir)].dev != dirs[static_cast<std::size_t>(to.dir)].dev) {
    return fail(EXDEV);
  }
  // A name the real listing showed, and the run has not touched, is there
  // (root needs nothing more of it); a name a whole real listing did not
  // show is not. Only what is asked beyond that costs a system call.
  struct stat from_st;
  int have_from = 0;
  if (from.kind != kReal || running_user != 0 || !dirs[static_cast<std::size_t>(from.dir)].listed) {
    if (stat_found(from, &from_st) != 0) return -1;
    have_from = 1;
  }
  struct stat to_st;
  const int exists = to.kind != kAbsent && stat_found(to, &to_st) == 0;
  if (exists && no_replace) return fail(EEXIST);
  if (!have_from && (exists || running_user != 0)) {
    if (stat_found(from, &from_st) != 0) return -1;
    have_from = 1;
  }
  if (!have_from) {
    memset(&from_st, 0, sizeof from_st);
    from_st.st_mode = S_IFREG;
  }
  if (!may_change_in(from.dir) || !may_change_in(to.dir) || !may_remove(from.dir, from_st)) {
    return -1;
  }
  // A directory moved to another parent has its ".." rewritten.
  if (S_ISDIR(from_st.st_mode) && from.dir != to.dir &&
      !allows(from_st.st_uid, from_st.st_gid, from_st.st_mode, 2)) {
    return fail(EACCES);
  }
  if (exists) {
    if (to_st.st_dev == from_st.st_dev && to_st.st_ino == from_st.st_ino) return 0;
    if (S_ISDIR(to_st.st_mode) && !S_ISDIR(from_st.st_mode)) return fail(EISDIR);
    if (!S_ISDIR(to_st.st_mode) && S_ISDIR(from_st.st_mode)) return fail(ENOTDIR);
    if (S_ISDIR(to_st.st_mode) && !is_empty_dir(to, to_st)) return fail(ENOTEMPTY);
    if (!may_remove(to.dir, to_st)) return -1;
    drop_name(to);
  }
  if (from.kind == kReal) {
    // The common move of a real entry: its old name is gone, and the new one
    // reaches it where it is on disk.
    Dir& dir = dirs[static_cast<std::size_t>(from.dir)];
    if (dir.kept_fd < 0) dir.kept_fd = fcntl(from.dir_fd, F_DUPFD_CLOEXEC, 0);
    const std::uint32_t from_dir = static_cast<std::uint32_t>(from.dir);
    if (dir.listed && strcmp(old_path, new_path) == 0 && from.dir < kMaxIndex &&
        find_change(from_dir, old_path) == kNone) {
      mark_listed_gone(from_dir, old_path);
      dir.gone_count++;
      add_name(to.dir, new_path, kMovedFromDir + from.dir);
      return 0;
    }
    const std::uint32_t origin = set_change(from_dir, old_path, kRemoved);
    add_name(to.dir, new_path, kMovedFrom - static_cast<std::int32_t>(origin));
    return 0;
  }
  const std::int32_t value = value_of(from);
  add_name(to.dir, new_path, value);
  drop_name(from);
  return 0;
}

int overlay_renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
                      unsigned int flags) {
  if ((flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) != 0) return fail(EINVAL);
  return rename_entry(old_dir, old_path, new_dir, new_path, (flags & RENAME_NOREPLACE) != 0);
}

int overlay_renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
  return rename_entry(old_dir, old_path, new_dir, new_path, 0);
}

int overlay_linkat(int old_dir, const char* old_path, int new_dir, const char* new_path,
                   int flags) {
  std::int32_t n = -1;
  dev_t dev = 0;
  const int by_fd = (flags & AT_EMPTY_PATH) && old_path[0] == '\0' ? old_dir : -1;
  if (by_fd >= 0) {
    // Only a file the run made is linked by its descriptor.
    if (!info(by_fd).placeholder || info(by_fd).node < 0) return fail(ENOENT);
    n = info(by_fd).node;
    dev = nodes[static_cast<std::size_t>(n)].dev;
  } else {
    Found from;
    struct stat st;
    if (!lookup(old_dir, old_path, &from) || stat_found(from, &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) return fail(EPERM);
    n = value_of(from);
    dev = dirs[static_cast<std::size_t>(from.dir)].dev;
  }
  Found to;
  struct stat to_st;
  if (!lookup(new_dir, new_path, &to)) return -1;
  if (stat_found(to, &to_st) == 0) return fail(EEXIST);
  if (dirs[static_cast<std::size_t>(to.dir)].dev != dev) return fail(EXDEV);
  if (!may_change_in(to.dir)) return -1;
  add_name(to.dir, new_path, n);
  return 0;
}

int overlay_unlinkat(int dir_fd, const char* path, int flags) {
  Found found;
  struct stat st;
  if (!lookup(dir_fd, path, &found) || stat_found(found, &st) != 0) return -1;
  if (flags & AT_REMOVEDIR) {
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    if (!is_empty_dir(found, st)) return fail(ENOTEMPTY);
  } else if (S_ISDIR(st.st_mode)) {
    return fail(EISDIR);
  }
  if (!may_change_in(found.dir) || !may_remove(found.dir, st)) return -1;
  drop_name(found);
  return 0;
}

int overlay_mkdirat(int dir_fd, const char* path, mode_t mode) {
  Found found;
  struct stat st;
  if (!lookup(dir_fd, path, &found)) return -1;
  if (stat_found(found, &st) == 0) return fail(EEXIST);
  if (!may_change_in(found.dir)) return -1;
  const Dir parent = dirs[static_cast<std::size_t>(found.dir)];
  Space& space = spaces[parent.dev];
  if (space.free_inodes <= 0) return fail(ENOSPC);
  space.free_inodes--;
  Dir made;
  made.dev = parent.dev;
  made.ino = kMadeInodes + nodes.size();
  made.uid = running_user;
  const int setgid = (parent.mode & S_ISGID) != 0;
  made.gid = setgid ? parent.gid : running_group;
  made.mode = S_IFDIR | (mode & 07777 & ~creation_mask) | (setgid ? S_ISGID : 0);
  dirs.push_back(std::move(made));
  Node node;
  node.kind = kMadeDir;
  node.dir = static_cast<int>(dirs.size()) - 1;
  nodes.push_back(std::move(node));
  add_name(found.dir, path, static_cast<int>(nodes.size()) - 1);
  return 0;
}

ssize_t overlay_read(int fd, void* buffer, size_t count) {
  if (!info(fd).placeholder) return below->read(fd, buffer, count);
  if (info(fd).node < 0) return fail(EISDIR);
  // A file the run made holds no bytes the overlay kept: it reads as empty.
  return 0;
}

ssize_t overlay_write(int fd, const void*, size_t count) {
  if (!info(fd).placeholder) return static_cast<ssize_t>(count);
  if (info(fd).node < 0) return fail(EBADF);
  FdInfo& open = info(fd);
  Node& node = nodes[static_cast<std::size_t>(open.node)];
  if (!write_made_file(node, open.offset, static_cast<off_t>(count))) return -1;
  open.offset += static_cast<off_t>(count);
  return static_cast<ssize_t>(count);
}

int overlay_close(int fd) {
  if (fd >= 0 && info(fd).placeholder && info(fd).node >= 0) {
    Node& node = nodes[static_cast<std::size_t>(info(fd).node)];
    if (--node.opened == 0 && node.links == 0) charge_back(node);
  }
  if (fd >= 0) info(fd) = FdInfo();
  return below->close(fd);
}

int overlay_fstat(int fd, struct stat* st) {
  if (fd < 0 || !info(fd).placeholder) return below->fstat(fd, st);
  if (info(fd).node >= 0) return stat_node(info(fd).node, st);
  stat_made_dir(info(fd).dir, st);
  return 0;
}

int overlay_fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
  if ((flags & AT_EMPTY_PATH) && path[0] == '\0') return overlay_fstat(dir_fd, st);
  // Nothing is looked at by a name from the top; the fence refuses it too.
  if (dir_fd == AT_FDCWD || path[0] == '/') return fail(EACCES);
  Found found;
  if (!lookup(dir_fd, path, &found)) return -1;
  return stat_found(found, st);
}

// The owner, group and bits of what `fd` is open as, and where the overlay
// keeps them when the run made it (else null: a real entry, never changed).
int attributes_of(int fd, struct stat* st, uid_t** uid, gid_t** gid, mode_t** mode) {
  *uid = nullptr;
  *gid = nullptr;
  *mode = nullptr;
  if (overlay_fstat(fd, st) != 0) return 0;
  if (!info(fd).placeholder) return 1;
  if (info(fd).node >= 0) {
    Node& node = nodes[static_cast<std::size_t>(info(fd).node)];
    *uid = &node.uid;
    *gid = &node.gid;
    *mode = &node.mode;
  } else {
    Dir& dir = dirs[static_cast<std::size_t>(info(fd).dir)];
    *uid = &dir.uid;
    *gid = &dir.gid;
    *mode = &dir.mode;
  }
  return 1;
}

int overlay_fchown(int fd, uid_t owner, gid_t group) {
  struct stat st;
  uid_t* uid;
  gid_t* gid;
  mode_t* mode;
  if (!attributes_of(fd, &st, &uid, &gid, &mode)) return -1;
  if (running_user != 0) {
    // Only root gives a file away, and an owner moves it only into a group
    // of their own.
    if (st.st_uid != running_user) return fail(EPERM);
    if (owner != static_cast<uid_t>(-1) && owner != st.st_uid) return fail(EPERM);
    if (group != static_cast<gid_t>(-1) && group != st.st_gid && !in_group(group)) {
      return fail(EPERM);
    }
  }
  if (uid == nullptr) return 0;
  if (owner != static_cast<uid_t>(-1)) *uid = owner;
  if (group != static_cast<gid_t>(-1)) *gid = group;
  // A new owner or group clears the set-id bits of a file.
  if (!S_ISDIR(*mode)) *mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  return 0;
}

int overlay_fchmod(int fd, mode_t bits) {
  struct stat st;
  uid_t* uid;
  gid_t* gid;
  mode_t* mode;
  if (!attributes_of(fd, &st, &uid, &gid, &mode)) return -1;
  if (running_user != 0 && st.st_uid != running_user) return fail(EPERM);
  mode_t wanted = bits & 07777;
  if (running_user != 0 && !in_group(st.st_gid)) wanted &= ~static_cast<mode_t>(S_ISGID);
  if (mode != nullptr) *mode = (*mode & S_IFMT) | wanted;
  return 0;
}

int overlay_futimens(int fd, const struct timespec times[2]) {
  struct stat st;
  if (overlay_fstat(fd, &st) != 0) return -1;
  if (running_user != 0 && st.st_uid != running_user) return fail(EPERM);
  if (info(fd).placeholder && info(fd).node >= 0 && times != nullptr) {
    Node& node = nodes[static_cast<std::size_t>(info(fd).node)];
    node.times[0] = times[0];
    node.times[1] = times[1];
  }
  return 0;
}

int overlay_fsync(int fd) {
  struct stat st;
  return overlay_fstat(fd, &st);
}

off_t overlay_lseek(int fd, off_t offset, int whence) {
  if (!info(fd).placeholder) return below->lseek(fd, offset, whence);
  FdInfo& open = info(fd);
  const off_t size = open.node >= 0 ? nodes[static_cast<std::size_t>(open.node)].size : 0;
  off_t at = -1;
  switch (whence) {
    case SEEK_SET:
      at = offset;
      break;
    case SEEK_CUR:
      at = open.offset + offset;
      break;
    case SEEK_END:
      at = size + offset;
      break;
    case SEEK_DATA:
      if (offset >= size) return fail(ENXIO);
      at = offset;
      break;
    case SEEK_HOLE:
      if (offset >= size) return fail(ENXIO);
      at = size;
      break;
    default:
      return fail(EINVAL);
  }
  if (at < 0) return fail(EINVAL);
  open.offset = at;
  return at;
}

int overlay_ftruncate(int fd, off_t length) {
  if (!info(fd).placeholder) return 0;
  if (info(fd).node < 0) return fail(EINVAL);
  // A longer file has a hole at its end, which takes no space.
  nodes[static_cast<std::size_t>(info(fd).node)].size = length;
  return 0;
}

// Counts the bytes a copy would write without reading them.
ssize_t overlay_copy_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                           unsigned int) {
  struct stat source;
  if (overlay_fstat(in, &source) != 0) return -1;
  if (*in_offset >= source.st_size) return 0;
  off_t n = source.st_size - *in_offset;
  if (static_cast<size_t>(n) > length) n = static_cast<off_t>(length);
  if (info(out).placeholder) {
    if (info(out).node < 0) return fail(EBADF);
    Node& node = nodes[static_cast<std::size_t>(info(out).node)];
    if (!write_made_file(node, *out_offset, n)) return -1;
  }
  *in_offset += n;
  *out_offset += n;
  return n;
}

ssize_t overlay_flistxattr(int fd, char* list, size_t size) {
  if (info(fd).placeholder) return 0;
  return below->flistxattr(fd, list, size);
}

ssize_t overlay_fgetxattr(int fd, const char* name, void* value, size_t size) {
  if (info(fd).placeholder) return fail(ENODATA);
  return below->fgetxattr(fd, name, value, size);
}

int overlay_fsetxattr(int fd, const char* name, const void*, size_t, int) {
  struct stat st;
  if (overlay_fstat(fd, &st) != 0) return -1;
  // A file system that holds no attribute of that kind (ramfs holds none)
  // says so for any of its directories.
  const dev_t dev = info(fd).placeholder && info(fd).node >= 0
                        ? nodes[static_cast<std::size_t>(info(fd).node)].dev
                        : st.st_dev;
  auto space = spaces.find(dev);
  if (space != spaces.end() && space->second.probe_fd >= 0 &&
      below->fgetxattr(space->second.probe_fd, name, nullptr, 0) < 0 && errno == EOPNOTSUPP) {
    return -1;
  }
  if (running_user == 0) return 0;
  if (strncmp(name, "trusted.", 8) == 0 || strncmp(name, "security.", 9) == 0) return fail(EPERM);
  if (st.st_uid != running_user && strncmp(name, "user.", 5) != 0) return fail(EPERM);
  return 0;
}

int overlay_fstatvfs(int fd, struct statvfs* st) {
  struct stat status;
  if (overlay_fstat(fd, &status) != 0) return -1;
  if (spaces.count(status.st_dev) == 0) {
    if (info(fd).placeholder) return fail(EBADF);
    note_space(fd, status.st_dev);
  }
  const Space& space = spaces[status.st_dev];
  *st = space.at_start;
  const unsigned long long used =
      static_cast<unsigned long long>((space.start_free - space.free_bytes) / space.block);
  st->f_bfree -= std::min<unsigned long long>(used, st->f_bfree);
  st->f_bavail -= std::min<unsigned long long>(used, st->f_bavail);
  return 0;
}

int overlay_kill(pid_t pid, int signal) {
  // Only asks whether a process is alive; never sends anything.
  if (signal != 0) return 0;
  return below->kill(pid, 0);
}

// Answers as F_SETLK would, without taking the lock: a lock someone else
// holds on the file is a conflict.
int overlay_set_record_lock(int fd, const struct flock* lock) {
  if (info(fd).placeholder) return 0;
  struct flock probe = *lock;
  if (fcntl(fd, F_GETLK, &probe) != 0) return -1;
  if (probe.l_type != F_UNLCK) return fail(EAGAIN);
  return 0;
}

ssize_t overlay_getdents64(int fd, void* buffer, size_t size) {
  if (!info(fd).placeholder) return below->getdents64(fd, buffer, size);
  if (info(fd).node >= 0) return fail(ENOTDIR);
  Listing listing;
  listing.names = {".", ".."};
  listing.types = {DT_DIR, DT_DIR};
  list_names(info(fd).dir, nullptr, &listing);
  FdInfo& open = info(fd);
  char* out = static_cast<char*>(buffer);
  size_t used = 0;
  while (static_cast<std::size_t>(open.offset) < listing.names.size()) {
    const std::string& name = listing.names[static_cast<std::size_t>(open.offset)];
    const size_t length = (offsetof(struct dirent64, d_name) + name.size() + 1 + 7) & ~size_t{7};
    if (used + length > size) {
      if (used == 0) return fail(EINVAL);
      break;
    }
    struct dirent64* entry = reinterpret_cast<struct dirent64*>(out + used);
    memset(entry, 0, length);
    entry->d_ino = kMadeInodes + static_cast<ino_t>(open.offset);
    entry->d_off = open.offset + 1;
    entry->d_reclen = static_cast<unsigned short>(length);
    entry->d_type = listing.types[static_cast<std::size_t>(open.offset)];
    memcpy(entry->d_name, name.c_str(), name.size() + 1);
    used += length;
    open.offset++;
  }
  return static_cast<ssize_t>(used);
}

DIR* overlay_fdopendir(int fd) {
  const int d = dir_of(fd);
  if (d < 0) return nullptr;
  const int placeholder = info(fd).placeholder;
  if (!placeholder && dirs[static_cast<std::size_t>(d)].change_count == 0 &&
      dirs[static_cast<std::size_t>(d)].gone_count == 0) {
    // Unchanged: the real listing, its names noted on the way.
    DIR* real = below->fdopendir(fd);
    if (real != nullptr) real_listings[real] = d;
    return real;
  }
  Listing* listing = new Listing();
  listing->fd = fd;
  if (!placeholder) {
    listing->real = below->fdopendir(fd);
    if (listing->real == nullptr) {
      delete listing;
      return nullptr;
    }
  }
  list_names(d, listing->real, listing);
  listings.insert(listing);
  return reinterpret_cast<DIR*>(listing);
}

struct dirent* overlay_readdir(DIR* dir) {
  if (dir != cached_listing) {
    auto real = real_listings.find(dir);
    cached_listing = real != real_listings.end() ? dir : nullptr;
    cached_dir = real != real_listings.end() ? real->second : -1;
  }
  if (cached_listing != nullptr) {
    errno = 0;
    struct dirent* entry = below->readdir(dir);
    if (entry != nullptr) {
      note_listed(static_cast<std::uint32_t>(cached_dir), entry->d_name);
    } else if (errno == 0) {
      dirs[static_cast<std::size_t>(cached_dir)].listed = 1;
    }
    return entry;
  }
  if (listings.count(dir) == 0) return below->readdir(dir);
  Listing* listing = reinterpret_cast<Listing*>(dir);
  if (listing->at >= listing->names.size()) return nullptr;
  const std::string& name = listing->names[listing->at];
  struct dirent* entry = &listing->entry;
  memset(entry, 0, sizeof *entry);
  // The walk compares what a name leads to with what its listing said.
  struct stat st;
  entry->d_ino = overlay_fstatat(listing->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                     ? st.st_ino
                     : kMadeInodes + listing->at;
  entry->d_type = listing->types[listing->at];
  snprintf(entry->d_name, sizeof entry->d_name, "%s", name.c_str());
  listing->at++;
  return entry;
}

int overlay_closedir(DIR* dir) {
  // The next listing may get the same address, and its descriptor's number
  // is free again.
  if (real_listings.erase(dir) != 0) {
    cached_listing = nullptr;
    info(dirfd(dir)) = FdInfo();
  }
  if (listings.erase(dir) == 0) return below->closedir(dir);
  Listing* listing = reinterpret_cast<Listing*>(dir);
  int result;
  if (listing->real != nullptr) {
    info(listing->fd) = FdInfo();
    result = below->closedir(listing->real);
  } else {
    result = overlay_close(listing->fd);
  }
  delete listing;
  return result;
}

ssize_t overlay_getrandom(void* buffer, size_t length, unsigned int flags) {
  return below->getrandom(buffer, length, flags);
}

const Platform kOverlayPlatform = {
    .openat = overlay_openat,
    .renameat2 = overlay_renameat2,
    .renameat = overlay_renameat,
    .linkat = overlay_linkat,
    .unlinkat = overlay_unlinkat,
    .mkdirat = overlay_mkdirat,
    .read = overlay_read,
    .write = overlay_write,
    .close = overlay_close,
    .fstat = overlay_fstat,
    .fstatat = overlay_fstatat,
    .fchown = overlay_fchown,
    .fchmod = overlay_fchmod,
    .futimens = overlay_futimens,
    .fsync = overlay_fsync,
    .lseek = overlay_lseek,
    .ftruncate = overlay_ftruncate,
    .copy_range = overlay_copy_range,
    .flistxattr = overlay_flistxattr,
    .fgetxattr = overlay_fgetxattr,
    .fsetxattr = overlay_fsetxattr,
    .fstatvfs = overlay_fstatvfs,
    .getrandom = overlay_getrandom,
    .kill = overlay_kill,
    .set_record_lock = overlay_set_record_lock,
    .getdents64 = overlay_getdents64,
    .fdopendir = overlay_fdopendir,
    .readdir = overlay_readdir,
    .closedir = overlay_closedir,
};

}  // namespace

void start_overlay() {
  below = platform;
  running_user = geteuid();
  running_group = getegid();
  const int count = getgroups(0, nullptr);
  running_groups.assign(count > 0 ? static_cast<std::size_t>(count) : 0, 0);
  if (count > 0 && getgroups(count, running_groups.data()) < 0) running_groups.clear();
  creation_mask = umask(0);
  umask(creation_mask);
  platform = &kOverlayPlatform;
}

OverlaySummary summarize_overlay() {
  OverlaySummary summary;
  for (const Dir& dir : dirs) {
    if (!dir.real && dir.names > 0) summary.directories_created++;
  }
  std::map<dev_t, OverlayCopies> by_device;
  for (const Node& node : nodes) {
    if (node.kind != kMadeFile || node.links == 0) continue;
    OverlayCopies& copies = by_device[node.dev];
    copies.copies++;
    copies.bytes += static_cast<unsigned long long>(node.size);
  }
  for (auto& entry : by_device) {
    const Space& space = spaces[entry.first];
    entry.second.major = major(entry.first);
    entry.second.minor = minor(entry.first);
    entry.second.free = static_cast<unsigned long long>(space.start_free);
    entry.second.left = static_cast<unsigned long long>(space.free_bytes);
    summary.copies.push_back(entry.second);
  }
  return summary;
}
