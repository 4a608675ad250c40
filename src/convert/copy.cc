#include "convert/copy.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "convert/mailbox_lock.h"
#include "convert/platform.h"
#include "convert/spool_dir.h"
#include "run/report.h"

namespace {

constexpr size_t kCopyChunk = 10000;
// No error number describes this, and the reader of the log must learn that
// the next run moves the mailbox.
const char kSourceChanged[] = "source changed during copy";

int fail_move(const char* why) {
  log_error("Rename failed %s\n", why);
  return 0;
}

int fail_move_errno(int error) { return fail_move(strerror(error)); }

int write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = platform->write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) {
      errno = EIO;
      return 0;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 1;
}

// Reads up to `size` bytes, as many as the file has; -1 on a read error.
ssize_t read_fully(int fd, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = platform->read(fd, buffer + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Streams `in` to `out`; 1 when the whole source was read and written.
int copy_contents(int in, int out) {
  char buffer[kCopyChunk];
  for (;;) {
    // A large mailbox can take long; a stop request must not wait for it.
    if (run_state.stop_signal != 0) {
      errno = EINTR;
      return 0;
    }
    ssize_t n = platform->read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) return 1;
    if (!write_all(out, buffer, static_cast<size_t>(n))) return 0;
  }
}

// Gives the copy the source's owner, bits and times, and pushes it to the
// disk. Ownership comes first: changing the owner may clear set-id bits. A
// copy that cannot have the source's owner would give the mail away to the
// running user, so it fails.
int finish_copy(int out, const struct stat& source) {
  if (platform->fchown(out, source.st_uid, source.st_gid) != 0) return 0;
  if (platform->fchmod(out, source.st_mode & 07777) != 0) return 0;
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (platform->futimens(out, times) != 0) return 0;
  return platform->fsync(out) == 0;
}

// Makes the new directory entry durable; file systems that cannot sync a
// directory say EINVAL, which is no reason to keep the mailbox twice.
int sync_directory(int dir) { return platform->fsync(dir) == 0 || errno == EINVAL; }

// The copy is written as an unnamed file in the destination's directory and
// given its name only once complete, so however the run ends (a kill, a
// crash, a power cut) the destination never holds half a mailbox. Where the
// file system has no unnamed files it is written under a temporary name
// (into `temporary`; empty for an unnamed copy), created exclusively, which
// a later run removes if this one is killed. Either way the copy stays
// private until it carries the source's bits.
int open_copy(int dir, char (&temporary)[kUnfinishedNameSize]) {
  temporary[0] = '\0';
  int fd = platform->openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  for (int tries = 0; tries < kUnfinishedTries; ++tries) {
    unfinished_name(temporary);
    fd = platform->openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) temporary[0] = '\0';
  return fd;
}

// Gives the complete copy `fd` its name; a link never replaces an existing
// entry. Linking a descriptor directly needs a capability a non-root run
// lacks (the kernel then says ENOENT); its /proc name works without it.
int name_copy(int fd, int dir, const char* temporary, const std::string& name) {
  if (temporary[0] != '\0') return platform->linkat(dir, temporary, dir, name.c_str(), 0);
  if (platform->linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT) return -1;
  const std::string by_name = "/proc/self/fd/" + std::to_string(fd);
  return platform->linkat(AT_FDCWD, by_name.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW);
}

void report_existing_destination(const std::string& destination, int cause) {
  log_error("Cannot copy as dst file exists already %s %s\n", destination.c_str(), strerror(cause));
}

int same_attributes(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_size == b.st_size &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && (a.st_mode & 07777) == (b.st_mode & 07777);
}

// 1 when the destination `name` of `dir` is a regular file with the same
// size, owner, group, mode and bytes as the open source `in` (status
// `source`): the complete copy of an earlier run stopped before it removed
// the source.
int is_finished_copy(int dir, const std::string& name, int in, const struct stat& source) {
  int out = platform->openat(dir, name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (out < 0) return 0;
  struct stat st;
  int same =
      platform->fstat(out, &st) == 0 && same_attributes(st, source) && lseek(in, 0, SEEK_SET) == 0;
  static char a[kCopyChunk];
  static char b[kCopyChunk];
  while (same) {
    ssize_t n = read_fully(in, a, sizeof a);
    ssize_t m = read_fully(out, b, sizeof b);
    if (n < 0 || n != m || memcmp(a, b, static_cast<size_t>(n)) != 0) same = 0;
    if (n <= 0) break;
  }
  platform->close(out);
  return same;
}

// A delivery that did not lock either grew the source, touched it, or
// replaced it by a new file; the copy then lacks the new mail.
int source_unchanged(int dir, const std::string& name, int in, const struct stat& began) {
  struct stat now;
  struct stat named;
  if (platform->fstat(in, &now) != 0) return 0;
  if (platform->fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return named.st_dev == began.st_dev && named.st_ino == began.st_ino &&
         now.st_size == began.st_size && now.st_mtim.tv_sec == began.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == began.st_mtim.tv_nsec;
}

// Writes the copy of `in` (status `before`) into `to_dir` under `name`.
// Returns 1 when it is complete, named and on the disk; else 0 with errno
// set, after the messages of the failure, with nothing left at the name.
int write_copy(int in, const struct stat& before, int to_dir, const std::string& name,
               const std::string& destination, int cause) {
  char temporary[kUnfinishedNameSize];
  int out = open_copy(to_dir, temporary);
  if (out < 0) {
    int error = errno;
    report_path_error(destination.c_str(), error);
    errno = error;
    return 0;
  }
  int ok = lseek(in, 0, SEEK_SET) == 0 && copy_contents(in, out) && finish_copy(out, before);
  int at_destination = 0;
  if (ok) {
    if (name_copy(out, to_dir, temporary, name) == 0) {
      at_destination = 1;
    } else {
      if (errno == EEXIST) {
        report_existing_destination(destination, cause);
        errno = cause;
      }
      ok = 0;
    }
  }
  int saved = errno;
  if (temporary[0] != '\0') platform->unlinkat(to_dir, temporary, 0);
  if (platform->close(out) != 0) {
    saved = errno;
    log_error("Could not close %s %s\n", destination.c_str(), strerror(saved));
    ok = 0;
  }
  if (ok && !sync_directory(to_dir)) {
    saved = errno;
    ok = 0;
  }
  if (!ok && at_destination) platform->unlinkat(to_dir, name.c_str(), 0);
  errno = saved;
  return ok;
}

}  // namespace

int copy_mailbox(int from_dir, int to_dir, const std::string& name, const std::string& source,
                 const std::string& destination) {
  const int cause = errno;
  // Only regular files are copied: a FIFO would block the run and a device
  // would be read without end. The rest stays where it is.
  struct stat before;
  if (platform->fstatat(from_dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    int error = errno;
    report_path_error(source.c_str(), error);
    return fail_move_errno(error);
  }
  if (!S_ISREG(before.st_mode)) return fail_move_errno(cause);
  // Anything other than the complete copy of an earlier run is never touched;
  // that needs the source locked to tell.
  struct stat existing;
  const int exists = platform->fstatat(to_dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !same_attributes(existing, before)) {
    report_existing_destination(destination, cause);
    return fail_move_errno(cause);
  }
  MailboxLock lock;
  const char* why = nullptr;
  if (!lock_mailbox(from_dir, name, &lock, &why)) {
    int error = errno;
    if (why == nullptr) report_path_error(source.c_str(), error);
    unlock_mailbox(&lock);
    return fail_move(why != nullptr ? why : strerror(error));
  }
  if (platform->fstat(lock.fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    unlock_mailbox(&lock);
    return fail_move_errno(cause);
  }
  if (exists) {
    if (!is_finished_copy(to_dir, name, lock.fd, before)) {
      unlock_mailbox(&lock);
      report_existing_destination(destination, cause);
      return fail_move_errno(cause);
    }
  } else if (!write_copy(lock.fd, before, to_dir, name, destination, cause)) {
    int error = errno;
    unlock_mailbox(&lock);
    return fail_move_errno(error);
  }
  // Under the locks no delivery that locks can come between this check and
  // the removal.
  if (!source_unchanged(from_dir, name, lock.fd, before)) {
    if (!exists) platform->unlinkat(to_dir, name.c_str(), 0);
    unlock_mailbox(&lock);
    return fail_move(kSourceChanged);
  }
  if (platform->unlinkat(from_dir, name.c_str(), 0) != 0) {
    int error = errno;
    unlock_mailbox(&lock);
    log_error("Could not remove %s %s\n", source.c_str(), strerror(error));
    return 0;
  }
  unlock_mailbox(&lock);
  return 1;
}
