/*
 * Holds the overlay's shared tables (real and made directories, made nodes, descriptor records,
 * per-device space) and the helpers that fill and consult them. A real directory is registered
 * once per device and inode, on the first descriptor seen for it (dir_of_new, then
 * register_real_dir, then note_space), so its index in `dirs` stays the same however many
 * descriptors open it. Placeholder descriptors, numbered from kPlaceholders, stand for what the
 * run made and are reused through a free list. Permission checks follow the kernel's rules from
 * recorded owners and modes. Writes to made files are charged in whole blocks against free counts
 * read once per device, and are credited back when entries go.
 */
#include "convert/overlay_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace overlay {

const Platform* below = &kRealPlatform;
uid_t running_user = 0;
gid_t running_group = 0;
std::vector<gid_t> running_groups;
mode_t creation_mask = 022;
int protected_links = 1;
std::vector<Dir> dirs;
std::vector<Node> nodes;
std::vector<FdInfo> fds;
std::vector<FdInfo> placeholders;
std::vector<int> free_placeholders;
std::map<std::pair<dev_t, ino_t>, int> real_dirs;
std::map<dev_t, Space> spaces;
std::map<std::pair<dev_t, ino_t>, int> link_changes;

// Grows the table the number falls in, so a record is always returned. Growing moves the records,
// so a reference from an earlier call must not be held across a call that may grow the table.
FdInfo& info_grown(int fd) {
  if (fd >= kPlaceholders) {
    // A number never handed out reads as a descriptor the overlay does not know.
    const std::size_t at = static_cast<std::size_t>(fd - kPlaceholders);
    if (at >= placeholders.size()) placeholders.resize(at + 1);
    return placeholders[at];
  }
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
  // When the status cannot be read, the device is treated as unlimited in bytes and inodes.
  if (below->fstatvfs(fd, &space.at_start) == 0) {
    space.block =
        space.at_start.f_frsize > 0 ? static_cast<long long>(space.at_start.f_frsize) : 4096;
    // Root may use the blocks and inodes kept back for it.
    const unsigned long long blocks =
        running_user == 0 ? space.at_start.f_bfree : space.at_start.f_bavail;
    // For example, 1000 free blocks of 4096 bytes give 4096000 free bytes.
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
  struct statfs kind;
  // A failed fstatfs gives type 0, which sets neither flag.
  const auto type = fstatfs(fd, &kind) == 0 ? kind.f_type : 0;
  // list_names puts the names the run added first on these file systems and last elsewhere, so a
  // made listing keeps the real one's order.
  space.newest_first = type == TMPFS_MAGIC || type == RAMFS_MAGIC;
  space.local_times = type == TMPFS_MAGIC || type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC ||
                      type == BTRFS_SUPER_MAGIC;
  space.probe_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  spaces[dev] = space;
}

int register_real_dir(int fd, const struct stat& st) {
  auto key = std::make_pair(st.st_dev, st.st_ino);
  auto found = real_dirs.find(key);
  // Once registered, every later descriptor of the same directory maps to the same index, so its
  // changes stay under one entry.
  if (found != real_dirs.end()) return found->second;
  Dir dir;
  dir.real = 1;
  dir.dev = st.st_dev;
  dir.ino = st.st_ino;
  dir.uid = st.st_uid;
  dir.gid = st.st_gid;
  dir.mode = st.st_mode;
  dir.size = st.st_size;
  // Per mount, not per device: a read-only bind mount shares its device.
  struct statvfs mount;
  dir.read_only = below->fstatvfs(fd, &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0;
  // The permission bits alone would miss an access control list that grants
  // or refuses more; the kernel's own answer has it.
  if (running_user != 0 && !dir.read_only) {
    // AT_EMPTY_PATH checks the descriptor itself. When this is skipped, may_write keeps its
    // default, and may_change_in falls back to the mode bits whenever it is negative.
    dir.may_write = faccessat(fd, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0;
  }
  dirs.push_back(std::move(dir));
  const int index = static_cast<int>(dirs.size()) - 1;
  real_dirs[key] = index;
  note_space(fd, st.st_dev);
  return index;
}

int dir_of_new(int fd) {
  struct stat st;
  if (below->fstat(fd, &st) != 0) return -1;
  const int dir = S_ISDIR(st.st_mode) ? register_real_dir(fd, st) : -1;
  FdInfo& known = info(fd);
  known.known = 1;
  known.dir = dir;
  // The descriptor is recorded as known even when it is no directory, so a later query sees dir -1
  // instead of another fstat.
  return dir < 0 ? fail(ENOTDIR) : dir;
}

int new_placeholder(int dir, int node) {
  // A number no real descriptor has, taken without asking the kernel.
  int fd;
  // Freed numbers are reused first, so the placeholder table only grows when every number is in
  // use.
  if (!free_placeholders.empty()) {
    fd = free_placeholders.back();
    free_placeholders.pop_back();
  } else {
    fd = kPlaceholders + static_cast<int>(placeholders.size());
    placeholders.emplace_back();
  }
  FdInfo& made = info(fd);
  made = FdInfo();
  made.known = 1;
  made.placeholder = 1;
  made.dir = dir;
  made.node = node;
  // An open made node is counted so that drop_name does not charge its space back while something
  // still holds it.
  if (node >= 0) nodes[static_cast<std::size_t>(node)].opened++;
  return fd;
}

void keep_dir(int d, int fd) {
  Dir& dir = dirs[static_cast<std::size_t>(d)];
  // Only the first descriptor is kept; it is borrowed, not owned.
  if (dir.kept_fd >= 0) return;
  dir.kept_fd = fd;
  dir.kept_borrowed = 1;
}

int release_kept(int fd, int take_over) {
  if (fd < 0 || !info(fd).known || info(fd).dir < 0) return 0;
  Dir& dir = dirs[static_cast<std::size_t>(info(fd).dir)];
  if (dir.kept_fd != fd || !dir.kept_borrowed) return 0;
  dir.kept_borrowed = 0;
  if (take_over) return 1;
  // Without take_over, a duplicate replaces the borrowed descriptor, so kept_fd stays open after
  // the caller closes its own.
  dir.kept_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return 0;
}

void free_placeholder(int fd) {
  info(fd) = FdInfo();
  free_placeholders.push_back(fd);
}

int in_group(gid_t group) {
  if (group == running_group) return 1;
  for (gid_t g : running_groups) {
    if (g == group) return 1;
  }
  return 0;
}

int allows(uid_t uid, gid_t gid, mode_t mode, int bits) {
  if (running_user == 0) return 1;
  // The owner's bits sit 6 up, the group's 3 up. For example, mode 0750 for a group member asking
  // for bits 3 gives (0750 >> 3) & 3 = 1, which is not 3, so the request is refused.
  const int shift = uid == running_user ? 6 : in_group(gid) ? 3 : 0;
  return ((static_cast<int>(mode) >> shift) & bits) == bits;
}

int may_change_in(int d) {
  const Dir& dir = dirs[static_cast<std::size_t>(d)];
  // The kernel says so before it looks at the permission bits.
  if (dir.read_only) {
    errno = EROFS;
    return 0;
  }
  // Bits 3 are write and search. The kernel's own answer, when it was taken, overrides the mode
  // bits.
  if (dir.may_write >= 0 ? dir.may_write : allows(dir.uid, dir.gid, dir.mode, 3)) return 1;
  errno = EACCES;
  return 0;
}

int may_remove(int d, const struct stat& entry) {
  const Dir& dir = dirs[static_cast<std::size_t>(d)];
  // With the sticky bit set, only root, the entry's owner or the directory's owner may remove an
  // entry.
  if (running_user == 0 || !(dir.mode & S_ISVTX) || entry.st_uid == running_user ||
      dir.uid == running_user) {
    return 1;
  }
  errno = EPERM;
  return 0;
}

int may_link(const struct stat& entry) {
  if (running_user == 0 || !protected_links || entry.st_uid == running_user) return 1;
  const mode_t mode = entry.st_mode;
  // For a file someone else owns: regular, not set-user-ID, not set-group-ID and group-executable,
  // and both readable and writable by the caller (bits 6).
  if (S_ISREG(mode) && !(mode & S_ISUID) && (mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
      allows(entry.st_uid, entry.st_gid, mode, 6)) {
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

int stat_node(int n, struct stat* st) {
  const Node& node = nodes[static_cast<std::size_t>(n)];
  if (node.kind == kMadeDir) {
    stat_made_dir(node.dir, st);
    return 0;
  }
  memset(st, 0, sizeof *st);
  st->st_dev = node.dev;
  st->st_ino = node.ino;
  st->st_mode = node.mode;
  st->st_nlink = static_cast<nlink_t>(node.links);
  st->st_uid = node.uid;
  st->st_gid = node.gid;
  st->st_size = node.size;
  st->st_blksize = 4096;
  // Charged bytes are reported in the 512-byte units st_blocks counts.
  st->st_blocks = node.charged / 512;
  st->st_atim = node.times[0];
  st->st_mtim = node.times[1];
  return 0;
}

void count_links(struct stat* st) {
  // Only non-directories are adjusted, by the run's net change of links to that device and inode.
  if (link_changes.empty() || S_ISDIR(st->st_mode)) return;
  auto found = link_changes.find(std::make_pair(st->st_dev, st->st_ino));
  if (found != link_changes.end())
    st->st_nlink = static_cast<nlink_t>(st->st_nlink + found->second);
}

void change_links(const struct stat& st, int by) {
  link_changes[std::make_pair(st.st_dev, st.st_ino)] += by;
}

void charge_back(Node& node) {
  Space& space = spaces[node.dev];
  space.free_bytes += node.charged;
  space.free_inodes += 1;
  node.charged = 0;
}

void free_real_entry(const struct stat& st) {
  const auto found = spaces.find(st.st_dev);
  if (found == spaces.end()) return;
  found->second.free_bytes += static_cast<long long>(st.st_blocks) * 512;
  found->second.free_inodes += 1;
}

int write_made_file(Node& node, off_t offset, off_t count) {
  Space& space = spaces[node.dev];
  // Rounds up to whole blocks. For example, 5000 bytes with 4096-byte blocks are charged as 2
  // blocks, which is 8192 bytes.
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

int open_real(int dir_fd, const char* name, int flags) {
  const int kept = O_NOFOLLOW | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_PATH;
  // Only these flags are kept, and the file is always opened read-only.
  flags = (flags & kept) | O_RDONLY;
  // Without a trace: a mailbox whose access time moves past its last
  // delivery looks read to its mail reader. Only the file's owner (or root)
  // may ask for that; anyone else reads as the real run would.
  int fd = -1;
  if (!(flags & O_PATH)) fd = below->openat(dir_fd, name, flags | O_NOATIME, 0);
  // Opens again without O_NOATIME when the kernel refused it with EPERM, or when O_PATH skipped
  // the first try.
  if (fd < 0 && (flags & O_PATH || errno == EPERM)) fd = below->openat(dir_fd, name, flags, 0);
  // A fresh descriptor number may carry a stale record from an earlier descriptor of that number,
  // so it is cleared.
  if (fd >= 0) info(fd) = FdInfo();
  return fd;
}

}  // namespace overlay
