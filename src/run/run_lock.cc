#include "run/run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace {

const int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Held until the process exits: closing it would let a second run in.
int held_lock = -1;

// 1 when `st` is a directory of `user` (or root's) that no one else may
// write: nobody else can have made, renamed or removed what is in it.
int is_private_parent(const struct stat& st, uid_t user) {
  return S_ISDIR(st.st_mode) && (st.st_uid == user || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

// The directory the locks live in, open, or -1. /run and /run/user/UID are
// writable by root or by that user alone: a lock there is one no other user
// can take first, nor hold to keep the run out. A lock on the spool root
// itself could be taken by anyone who may open the root.
int open_lock_directory() {
  const uid_t user = geteuid();
  const std::string parent_path =
      user == 0 ? "/run" : "/run/user/" + std::to_string(static_cast<unsigned>(user));
  const int parent = open(parent_path.c_str(), kDirectoryFlags);
  if (parent < 0) return -1;
  struct stat st;
  int dir = -1;
  if (fstat(parent, &st) == 0 && is_private_parent(st, user)) {
    if (mkdirat(parent, "skerrow", 0700) == 0 || errno == EEXIST) {
      dir = openat(parent, "skerrow", kDirectoryFlags);
    }
    if (dir >= 0 && (fstat(dir, &st) != 0 || st.st_uid != user || (st.st_mode & 022) != 0)) {
      close(dir);
      dir = -1;
    }
  }
  close(parent);
  return dir;
}

}  // namespace

RunLockOutcome take_run_lock(int root_fd) {
  struct stat spool;
  if (fstat(root_fd, &spool) != 0) return kRunLockUnguarded;
  const int dir = open_lock_directory();
  if (dir < 0) return kRunLockUnguarded;
  // The root by what it is, not by the path that named it: two paths to one
  // spool share a lock, and a spool mounted elsewhere keeps its own.
  char name[96];
  snprintf(name, sizeof name, "%u.%u.%llu.lock", major(spool.st_dev), minor(spool.st_dev),
           static_cast<unsigned long long>(spool.st_ino));
  const int fd =
      openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  close(dir);
  if (fd < 0) return kRunLockUnguarded;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return kRunLockUnguarded;
  }
  // The file stays when the run ends: removing it would let a run that had
  // opened it just before lock a name no longer there while a third makes
  // and locks a new one, two runs at once. The kernel drops the lock
  // itself when the process ends, however it ends.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int busy = errno == EWOULDBLOCK;
    close(fd);
    return busy ? kRunLockBusy : kRunLockUnguarded;
  }
  held_lock = fd;
  return kRunLockHeld;
}
