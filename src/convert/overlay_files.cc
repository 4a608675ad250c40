#include "convert/overlay_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "convert/overlay_listed.h"
#include "convert/overlay_tree.h"

namespace overlay {

namespace {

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

}  // namespace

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
  if (fd >= 0 && info(fd).placeholder) {
    if (info(fd).node >= 0) {
      Node& node = nodes[static_cast<std::size_t>(info(fd).node)];
      if (--node.opened == 0 && node.links == 0) charge_back(node);
    }
    free_placeholder(fd);
    return 0;
  }
  // The one the overlay keeps of its directory stays open, and known.
  if (release_kept(fd, 1)) return 0;
  if (fd >= 0) info(fd) = FdInfo();
  return below->close(fd);
}

int overlay_fstat(int fd, struct stat* st) {
  if (fd < 0 || !info(fd).placeholder) {
    if (below->fstat(fd, st) != 0) return -1;
    // A directory first met here is known from this status, not asked again.
    if (fd >= 0 && S_ISDIR(st->st_mode) && !info(fd).known) {
      const int dir = register_real_dir(fd, *st);
      FdInfo& open = info(fd);
      open.known = 1;
      open.dir = dir;
    }
    // A directory whose names the run changed changed then: the walk lists
    // it again rather than work from a listing taken before.
    if (fd >= 0 && S_ISDIR(st->st_mode) && info(fd).dir >= 0) {
      note_change_time(static_cast<std::uint32_t>(info(fd).dir), st->st_ctim);
      const Dir& seen = dirs[info(fd).dir];
      st->st_ctim.tv_sec += seen.change_count + seen.gone_count + seen.arrivals;
    }
    count_links(st);
    return 0;
  }
  if (info(fd).node >= 0) return stat_node(info(fd).node, st);
  stat_made_dir(info(fd).dir, st);
  return 0;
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

namespace {

// A count of free blocks `count` after `change` more (or, below 0, fewer),
// never below none.
fsblkcnt_t with_change(fsblkcnt_t count, long long change) {
  if (change >= 0) return count + static_cast<fsblkcnt_t>(change);
  const fsblkcnt_t taken = static_cast<fsblkcnt_t>(-change);
  return taken < count ? count - taken : 0;
}

}  // namespace

int overlay_fstatvfs(int fd, struct statvfs* st) {
  struct stat status;
  if (overlay_fstat(fd, &status) != 0) return -1;
  if (spaces.count(status.st_dev) == 0) {
    if (info(fd).placeholder) return fail(EBADF);
    note_space(fd, status.st_dev);
  }
  const Space& space = spaces[status.st_dev];
  *st = space.at_start;
  // What the run's removals freed, less what its copies took.
  const long long change = (space.free_bytes - space.start_free) / space.block;
  st->f_bfree = with_change(st->f_bfree, change);
  st->f_bavail = with_change(st->f_bavail, change);
  return 0;
}

int overlay_kill(pid_t pid, int signal) {
  // Only asks whether a process is alive; never sends anything.
  if (signal != 0) return 0;
  return below->kill(pid, 0);
}

int overlay_set_record_lock(int fd, const struct flock* lock) {
  if (info(fd).placeholder) return 0;
  struct flock probe = *lock;
  if (fcntl(fd, F_GETLK, &probe) != 0) return -1;
  if (probe.l_type != F_UNLCK) return fail(EAGAIN);
  return 0;
}

}  // namespace overlay
