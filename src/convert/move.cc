#include "convert/move.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "convert/platform.h"
#include "run/report.h"

namespace {

constexpr size_t kCopyChunk = 10000;

// No error number describes a mailbox that was written to while it was
// copied, and the reader of the log must learn that the next run moves it.
const char kSourceChanged[] = "source changed during copy";

int refuses_noreplace_flag(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// The directory part of `path`: "." for a bare name, "/" for a top-level one.
std::string parent_of(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A new letter directory takes over the parent's bits, owner and group, so
// whatever could deliver into the parent can deliver into it. It is made
// private first and only opened up once it belongs to the right owner.
// Returns 0 when created, else the error number of the failed mkdir.
int create_directory(const std::string& dir) {
  if (platform->mkdir(dir.c_str(), 0700) != 0) return errno;
  struct stat parent;
  if (platform->fstatat(AT_FDCWD, parent_of(dir).c_str(), &parent, 0) != 0) return 0;
  int fd = platform->open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Without the right to give files away the owner stays the running user.
  platform->fchown(fd, parent.st_uid, parent.st_gid);
  platform->fchmod(fd, parent.st_mode & 07777);
  platform->close(fd);
  return 0;
}

void report_create_failure(const std::string& dir, int error) {
  if (error != 0 && error != EEXIST) {
    log_note("Create failed %s %d %s\n", dir.c_str(), error, strerror(error));
  }
}

// Standard output goes out in large blocks; pushing it first keeps this line
// after the Move line it belongs to when both streams share a file.
void print_path_error(const std::string& path) {
  int error = errno;
  flush_reports();
  fprintf(stderr, "%s: %s\n", path.c_str(), strerror(error));
  errno = error;
}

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

// Gives the copy the source's owner (where permitted), bits and times, and
// pushes it to the disk. Ownership comes first: changing the owner may clear
// set-id bits.
int finish_copy(int out, const struct stat& source) {
  platform->fchown(out, source.st_uid, source.st_gid);
  if (platform->fchmod(out, source.st_mode & 07777) != 0) return 0;
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (platform->futimens(out, times) != 0) return 0;
  return platform->fsync(out) == 0;
}

// Makes the new directory entry durable; file systems that cannot sync a
// directory say EINVAL, which is no reason to keep the mailbox twice.
int sync_directory_of(const std::string& path) {
  int fd = platform->open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  int ok = platform->fsync(fd) == 0 || errno == EINVAL;
  int saved = errno;
  platform->close(fd);
  errno = saved;
  return ok;
}

// A delivery that did not wait for the run either grew the source, touched
// it, or replaced it by a new file; the copy then lacks the new mail.
int source_unchanged(const std::string& source, const struct stat& began) {
  struct stat now;
  if (platform->fstatat(AT_FDCWD, source.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return now.st_dev == began.st_dev && now.st_ino == began.st_ino && now.st_size == began.st_size &&
         now.st_mtim.tv_sec == began.st_mtim.tv_sec && now.st_mtim.tv_nsec == began.st_mtim.tv_nsec;
}

// The copy is written as an unnamed file in the destination's directory and
// given its name only once complete, so however the run ends (a kill, a
// crash, a power cut) the destination never holds half a mailbox. Where the
// file system has no unnamed files the name is created at once, exclusively:
// an entry that appeared since the existence check is never written. Either
// way the copy stays private until it carries the source's bits.
int open_copy(const std::string& destination, int* unnamed) {
  int fd = platform->open(parent_of(destination).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  *unnamed = fd >= 0;
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  return platform->open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
}

// Names the unnamed copy `fd`; a link never replaces an existing entry.
// Linking a descriptor directly needs a capability a non-root run lacks (the
// kernel then says ENOENT); its /proc name works without it.
int link_copy(int fd, const std::string& destination) {
  if (platform->linkat(fd, "", AT_FDCWD, destination.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT) return -1;
  const std::string by_name = "/proc/self/fd/" + std::to_string(fd);
  return platform->linkat(AT_FDCWD, by_name.c_str(), AT_FDCWD, destination.c_str(),
                          AT_SYMLINK_FOLLOW);
}

void report_existing_destination(const std::string& destination, int cause) {
  log_error("Cannot copy as dst file exists already %s %s\n", destination.c_str(), strerror(cause));
  errno = cause;
}

}  // namespace

int rename_noreplace(const std::string& source, const std::string& destination, int is_directory) {
  const char* from = source.c_str();
  const char* to = destination.c_str();
  if (platform->renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (!refuses_noreplace_flag(errno)) return -1;
  if (is_directory) {
    struct stat st;
    if (platform->fstatat(AT_FDCWD, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    return platform->rename(from, to);
  }
  // A link never replaces an existing name, so the mailbox is at both names
  // for a moment but never lost.
  if (platform->link(from, to) != 0) return -1;
  if (platform->unlink(from) != 0) {
    int saved = errno;
    platform->unlink(to);
    errno = saved;
    return -1;
  }
  return 0;
}

void make_parent_dirs(const std::string& path) {
  if (path.size() < 2) return;
  std::string dir = path;
  std::vector<std::string::size_type> ends;
  for (std::string::size_type i = 2; i < dir.size(); ++i) {
    if (dir[i] != '/' && dir[i] != '\\') continue;
    dir[i] = '/';
    ends.push_back(i);
  }
  if (ends.empty()) return;
  // Usually only the deepest one or two letter directories are missing, so
  // creation starts at the deepest ancestor and climbs only while the parent
  // is missing: the ancestors above exist, and trying them from the top would
  // only say EEXIST. From the first that does not say ENOENT, the rest are
  // created downward, with the messages a scan from the top would give.
  std::string::size_type level = ends.size();
  int error = ENOENT;
  while (level > 0 && error == ENOENT) {
    --level;
    error = create_directory(dir.substr(0, ends[level]));
  }
  report_create_failure(dir.substr(0, ends[level]), error);
  for (++level; level < ends.size(); ++level) {
    std::string ancestor = dir.substr(0, ends[level]);
    report_create_failure(ancestor, create_directory(ancestor));
  }
}

int copy_file(const std::string& source, const std::string& destination, struct stat* began) {
  const int cause = errno;
  struct stat st;
  if (platform->fstatat(AT_FDCWD, destination.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    report_existing_destination(destination, cause);
    return 0;
  }
  // Only regular files are opened: a FIFO would block the run and a device
  // would be read without end.
  struct stat before;
  if (platform->fstatat(AT_FDCWD, source.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    print_path_error(source);
    return 0;
  }
  if (!S_ISREG(before.st_mode)) {
    errno = cause;
    return 0;
  }
  int in =
      platform->open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (in < 0) {
    print_path_error(source);
    return 0;
  }
  if (platform->fstat(in, &before) != 0 || !S_ISREG(before.st_mode)) {
    platform->close(in);
    errno = cause;
    return 0;
  }
  int unnamed = 0;
  int out = open_copy(destination, &unnamed);
  if (out < 0) {
    if (errno == EEXIST) {
      report_existing_destination(destination, cause);
    } else {
      print_path_error(destination);
    }
    int saved = errno;
    platform->close(in);
    errno = saved;
    return 0;
  }
  int ok = copy_contents(in, out) && finish_copy(out, before);
  int at_destination = !unnamed;
  if (ok && unnamed) {
    if (link_copy(out, destination) == 0) {
      at_destination = 1;
    } else if (errno == EEXIST) {
      report_existing_destination(destination, cause);
      ok = 0;
    } else {
      ok = 0;
    }
  }
  int saved = errno;
  platform->close(in);
  if (platform->close(out) != 0) {
    saved = errno;
    log_error("Could not close %s %s\n", destination.c_str(), strerror(saved));
    ok = 0;
  }
  if (ok && !sync_directory_of(destination)) {
    saved = errno;
    ok = 0;
  }
  if (!ok && at_destination) platform->unlink(destination.c_str());
  if (ok && began != nullptr) *began = before;
  errno = saved;
  return ok;
}

int rename_creating_parents(const std::string& source, const std::string& destination,
                            int is_directory) {
  if (rename_noreplace(source, destination, is_directory) == 0) return 0;
  if (errno != ENOENT) return -1;
  make_parent_dirs(destination);
  return rename_noreplace(source, destination, is_directory);
}

int move_with_fallback(const std::string& source, const std::string& destination) {
  if (rename_creating_parents(source, destination, 0) == 0) return 1;
  struct stat began;
  if (errno == EXDEV && copy_file(source, destination, &began)) {
    if (!source_unchanged(source, began)) {
      platform->unlink(destination.c_str());
      log_error("Rename failed %s\n", kSourceChanged);
      return 0;
    }
    if (platform->unlink(source.c_str()) != 0) {
      log_error("Could not remove %s %s\n", source.c_str(), strerror(errno));
      return 0;
    }
    return 1;
  }
  log_error("Rename failed %s\n", strerror(errno));
  return 0;
}
