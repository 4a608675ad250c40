// The platform table of a check: the entries that act on names (opens,
// renames, links, removals, new directories, looks at a name), put together
// with those on descriptors and on listings into one table that changes
// nothing on disk.
#include "convert/overlay.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "convert/overlay_files.h"
#include "convert/overlay_listings.h"
#include "convert/overlay_names.h"
#include "convert/overlay_tree.h"
#include "convert/spool_dir.h"

namespace {

using namespace overlay;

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
  return new_placeholder(-1, n);
}

int overlay_openat(int dir_fd, const char* path, int flags, mode_t mode) {
  // Nothing is opened by a name from the top: the run opened its spool root,
  // the one such name, before the check began.
  if (dir_fd == AT_FDCWD || path[0] == '/') return fail(EACCES);
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    const int d = dir_of(dir_fd);
    if (d < 0 || !may_change_in(d)) return -1;
    return make_file(d, nullptr, mode);
  }
  // The directory itself, opened afresh to be listed.
  if (strcmp(path, ".") == 0) {
    const int d = dir_of(dir_fd);
    if (d < 0) return -1;
    if (dirs[static_cast<std::size_t>(d)].real) return open_real(dir_fd, path, flags);
    return new_placeholder(d, -1);
  }
  Found found;
  if (!lookup(dir_fd, path, &found)) return -1;
  const int writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
  // A real entry opened only to read: the kernel's open says all there is
  // to say, its errors included.
  if (found.kind == kReal && !writes && !(flags & O_CREAT)) return open_real(dir_fd, path, flags);
  struct stat st;
  if (stat_found(found, &st) != 0) {
    if (errno != ENOENT || !(flags & O_CREAT)) return -1;
    if (!may_change_in(found.dir)) return -1;
    return make_file(found.dir, path, mode);
  }
  if ((flags & O_CREAT) && (flags & O_EXCL)) return fail(EEXIST);
  if (S_ISLNK(st.st_mode) && (flags & O_NOFOLLOW)) return fail(ELOOP);
  if ((flags & O_DIRECTORY) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return fail(ENOTDIR);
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
  const int same_name = strcmp(old_path, new_path) == 0;
  if (same_name && no_replace && note_listed_move(old_dir, new_dir, old_path)) return 0;
  Found from;
  Found to;
  if (!lookup(old_dir, old_path, &from) ||
      !lookup(new_dir, new_path, &to, same_name ? &from : nullptr)) {
    return -1;
  }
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
  if (!have_from && exists) {
    if (stat_found(from, &from_st) != 0) return -1;
    have_from = 1;
  }
  if (!have_from) {
    memset(&from_st, 0, sizeof from_st);
    from_st.st_mode = S_IFREG;
  }
  // In the kernel's order: the old name's directory and sticky bit first,
  // then the new name's directory.
  if (!may_change_in(from.dir) || !may_remove(from.dir, from_st) || !may_change_in(to.dir)) {
    return -1;
  }
  // A directory moved to another parent has its ".." rewritten.
  if (S_ISDIR(from_st.st_mode) && from.dir != to.dir &&
      !allows(from_st.st_uid, from_st.st_gid, from_st.st_mode, 2)) {
    return fail(EACCES);
  }
  if (have_from && is_mount_point(from, from_st)) return fail(EBUSY);
  if (exists) {
    if (to_st.st_dev == from_st.st_dev && to_st.st_ino == from_st.st_ino) return 0;
    if (is_mount_point(to, to_st)) return fail(EBUSY);
    if (S_ISDIR(to_st.st_mode) && !S_ISDIR(from_st.st_mode)) return fail(EISDIR);
    if (!S_ISDIR(to_st.st_mode) && S_ISDIR(from_st.st_mode)) return fail(ENOTDIR);
    if (S_ISDIR(to_st.st_mode) && !is_empty_dir(to, to_st)) return fail(ENOTEMPTY);
    if (!may_remove(to.dir, to_st)) return -1;
    if (to.kind != kNode && !S_ISDIR(to_st.st_mode)) change_links(to_st, -1);
    drop_name(to);
  }
  if (from.kind == kReal) {
    // The common move of a real entry: its old name is gone, and the new one
    // reaches it where it is on disk.
    keep_dir(from.dir, from.dir_fd);
    const std::uint32_t from_dir = static_cast<std::uint32_t>(from.dir);
    if (same_name && !exists && from.listed && from.change == kNone && to.change == kNone &&
        note_moved(from, to)) {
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

// Gives each of the two names the other's entry in one step, as
// RENAME_EXCHANGE does: both must exist, and either may be a directory.
int exchange_entries(int old_dir, const char* old_path, int new_dir, const char* new_path) {
  Found from;
  Found to;
  if (!lookup(old_dir, old_path, &from) || !lookup(new_dir, new_path, &to)) return -1;
  struct stat from_st;
  struct stat to_st;
  if (stat_found(from, &from_st) != 0 || stat_found(to, &to_st) != 0) return -1;
  if (dirs[static_cast<std::size_t>(from.dir)].dev != dirs[static_cast<std::size_t>(to.dir)].dev) {
    return fail(EXDEV);
  }
  if (!may_change_in(from.dir) || !may_remove(from.dir, from_st) || !may_change_in(to.dir) ||
      !may_remove(to.dir, to_st)) {
    return -1;
  }
  // A directory that changes parent has its ".." rewritten.
  if (from.dir != to.dir &&
      ((S_ISDIR(from_st.st_mode) && !allows(from_st.st_uid, from_st.st_gid, from_st.st_mode, 2)) ||
       (S_ISDIR(to_st.st_mode) && !allows(to_st.st_uid, to_st.st_gid, to_st.st_mode, 2)))) {
    return fail(EACCES);
  }
  if (from_st.st_dev == to_st.st_dev && from_st.st_ino == to_st.st_ino) return 0;
  if (is_mount_point(from, from_st) || is_mount_point(to, to_st)) return fail(EBUSY);
  const std::int32_t from_value = value_of(from);
  const std::int32_t to_value = value_of(to);
  // The new name of the entry that moved first is the newer one.
  set_change(static_cast<std::uint32_t>(from.dir), from.name, to_value);
  set_change(static_cast<std::uint32_t>(to.dir), to.name, from_value);
  return 0;
}

int overlay_renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
                      unsigned int flags) {
  const unsigned int known = RENAME_NOREPLACE | RENAME_EXCHANGE;
  if ((flags & ~known) != 0 || flags == known) return fail(EINVAL);
  if (flags & RENAME_EXCHANGE) return exchange_entries(old_dir, old_path, new_dir, new_path);
  return rename_entry(old_dir, old_path, new_dir, new_path, (flags & RENAME_NOREPLACE) != 0);
}

int overlay_renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
  return rename_entry(old_dir, old_path, new_dir, new_path, 0);
}

int overlay_linkat(int old_dir, const char* old_path, int new_dir, const char* new_path,
                   int flags) {
  const int by_fd = (flags & AT_EMPTY_PATH) && old_path[0] == '\0' && old_dir >= 0;
  Found from;
  struct stat st;
  dev_t dev;
  if (by_fd) {
    // Only a file the run made is linked by its descriptor.
    if (!info(old_dir).placeholder || info(old_dir).node < 0) return fail(ENOENT);
    from.kind = kNode;
    from.node = info(old_dir).node;
    dev = nodes[static_cast<std::size_t>(from.node)].dev;
  } else {
    if (!lookup(old_dir, old_path, &from) || stat_found(from, &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) return fail(EPERM);
    dev = dirs[static_cast<std::size_t>(from.dir)].dev;
  }
  Found to;
  struct stat to_st;
  if (!lookup(new_dir, new_path, &to)) return -1;
  if (stat_found(to, &to_st) == 0) return fail(EEXIST);
  if (dirs[static_cast<std::size_t>(to.dir)].dev != dev) return fail(EXDEV);
  // The kernel asks about the linked file before the directory.
  if ((!by_fd && !may_link(st)) || !may_change_in(to.dir)) return -1;
  if (from.kind != kNode) change_links(st, 1);
  add_name(to.dir, new_path, value_of(from));
  return 0;
}

int overlay_unlinkat(int dir_fd, const char* path, int flags) {
  Found found;
  struct stat st;
  if (!lookup(dir_fd, path, &found) || stat_found(found, &st) != 0) return -1;
  if (flags & AT_REMOVEDIR) {
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
  } else if (S_ISDIR(st.st_mode)) {
    return fail(EISDIR);
  }
  if (!may_change_in(found.dir) || !may_remove(found.dir, st)) return -1;
  if (flags & AT_REMOVEDIR) {
    if (is_mount_point(found, st)) return fail(EBUSY);
    if (!is_empty_dir(found, st)) return fail(ENOTEMPTY);
    if (found.kind != kNode) free_real_entry(st);
  } else if (found.kind != kNode) {
    change_links(st, -1);
    if (st.st_nlink <= 1) free_real_entry(st);
  }
  drop_name(found);
  return 0;
}

int overlay_mkdirat(int dir_fd, const char* path, mode_t mode) {
  Found found;
  struct stat st;
  if (!lookup(dir_fd, path, &found)) return -1;
  if (stat_found(found, &st) == 0) return fail(EEXIST);
  if (!may_change_in(found.dir)) return -1;
  // Copied, not referred to: the new directory may move the table.
  const dev_t parent_dev = dirs[static_cast<std::size_t>(found.dir)].dev;
  const gid_t parent_gid = dirs[static_cast<std::size_t>(found.dir)].gid;
  const mode_t parent_mode = dirs[static_cast<std::size_t>(found.dir)].mode;
  Space& space = spaces[parent_dev];
  if (space.free_inodes <= 0) return fail(ENOSPC);
  space.free_inodes--;
  Dir made;
  made.dev = parent_dev;
  made.ino = kMadeInodes + nodes.size();
  made.uid = running_user;
  made.letter = names_unfinished(path);
  const int setgid = (parent_mode & S_ISGID) != 0;
  made.gid = setgid ? parent_gid : running_group;
  made.mode = S_IFDIR | (mode & 07777 & ~creation_mask) | (setgid ? S_ISGID : 0);
  dirs.push_back(std::move(made));
  Node node;
  node.kind = kMadeDir;
  node.dir = static_cast<int>(dirs.size()) - 1;
  nodes.push_back(std::move(node));
  add_name(found.dir, path, static_cast<int>(nodes.size()) - 1);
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

int overlay_leads_to(int dir_fd, const char* path, unsigned char type, std::uint64_t inode) {
  if (dir_fd == AT_FDCWD || path[0] == '/') return fail(EACCES);
  // A check changes nothing on disk and foretells the run over the tree as
  // it stands: a name a whole listing showed still leads to what the
  // listing showed, where the run left it or moved it under that name. The
  // look a move takes at what it just moved needs no lookup of its own.
  if (remembered_listed(dir_fd, path)) return 1;
  Found found;
  if (!lookup(dir_fd, path, &found)) return -1;
  // The run moves what it asked about next.
  remember(found);
  if (found.listed) return 1;
  struct stat st;
  if (stat_found(found, &st) != 0) return -1;
  return IFTODT(st.st_mode) == type && static_cast<std::uint64_t>(st.st_ino) == inode;
}

// The names the run makes from random bytes exist only here: after one real
// call for a seed, the bytes come from a generator without a system call.
ssize_t overlay_getrandom(void* buffer, size_t length, unsigned int flags) {
  static std::uint64_t state = 0;
  if (state == 0) {
    if (below->getrandom(&state, sizeof state, flags) != static_cast<ssize_t>(sizeof state)) {
      return -1;
    }
    state |= 1;
  }
  unsigned char* out = static_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < length; ++i) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    out[i] = static_cast<unsigned char>(z ^ (z >> 31));
  }
  return static_cast<ssize_t>(length);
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
    .leads_to = overlay_leads_to,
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
  // Unreadable: the rule most systems set is assumed.
  const int sysctl = open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC);
  char value = '1';
  if (sysctl >= 0) {
    if (read(sysctl, &value, 1) != 1) value = '1';
    close(sysctl);
  }
  protected_links = value != '0';
  std::uint64_t seed = 0;
  if (below->getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) {
    seed_names(seed);
  }
  platform = &kOverlayPlatform;
}

OverlaySummary summarize_overlay() {
  OverlaySummary summary;
  for (const Dir& dir : dirs) {
    if (!dir.real && dir.names > 0 && dir.letter) summary.directories_created++;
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
