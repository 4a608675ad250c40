#include "convert/copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "convert/mailbox_lock.h"
#include "convert/name_exchange.h"
#include "convert/platform.h"
#include "convert/spool_dir.h"
#include "run/report.h"

namespace {

// What the copy and the comparison do between two looks at the stop request.
constexpr size_t kCopyChunk = 65536;

// No error number describes this, and the reader of the log must learn that
// the next run moves the mailbox.
const char kSourceChanged[] = "source changed during copy";
const char kSeveralNames[] = "file has more than one link";

int fail_move(const char* why) {
  log_error("Rename failed %s\n", why);
  return 0;
}

int fail_move_errno(int error) { return fail_move(strerror(error)); }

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

// Where the data of `fd` lies from `at` on, up to `size`: `*start` is the
// first byte of data at or after `at`, `*end` the hole that ends it; both are
// `size` when no data is left. A file system that cannot tell holes from data
// refuses SEEK_DATA with EINVAL, and its file is taken as all data. Returns
// 1, or 0 with errno set.
int find_data(int fd, off_t at, off_t size, off_t* start, off_t* end) {
  *start = size;
  *end = size;
  if (at >= size) return 1;
  const off_t data = platform->lseek(fd, at, SEEK_DATA);
  if (data < 0) {
    if (errno == ENXIO) return 1;
    if (errno != EINVAL) return 0;
    *start = at;
    return 1;
  }
  if (data >= size) return 1;
  const off_t hole = platform->lseek(fd, data, SEEK_HOLE);
  if (hole < 0) return 0;
  *start = data;
  *end = hole < size ? hole : size;
  return 1;
}

size_t chunk_before(off_t from, off_t end) {
  return end - from < static_cast<off_t>(kCopyChunk) ? static_cast<size_t>(end - from) : kCopyChunk;
}

}  // namespace

int stop_requested() {
  if (run_state.stop_signal == 0) return 0;
  errno = EINTR;
  return 1;
}

// Its holes stay holes, so a copy costs what the mailbox holds, not what its
// size claims, and a file of exabytes of nothing cannot fill the
// destination's disk.
int copy_contents(int in, int out, off_t size) {
  off_t at = 0;
  while (at < size) {
    off_t start;
    off_t end;
    if (!find_data(in, at, size, &start, &end)) return 0;
    off_t from = start;
    off_t to = start;
    while (from < end) {
      if (stop_requested()) return 0;
      ssize_t n = platform->copy_range(in, &from, out, &to, chunk_before(from, end), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 0;
      // The source shrank: the check under the locks after the copy tells.
      if (n == 0) break;
    }
    at = end;
  }
  // A hole at the end has no data to write that would give the size.
  return platform->ftruncate(out, size) == 0;
}

namespace {

// The extended attributes of a file (its ACL among them) as name and value,
// sorted by name.
using ExtendedAttributes = std::vector<std::pair<std::string, std::string>>;

// How often a list or value that grew between asking its size and reading it
// is asked for again.
constexpr int kAttributeTries = 4;

// Reads every extended attribute of `fd` into `*attributes`; a file system
// without them gives none. Returns 1, or 0 with errno set.
int read_attributes(int fd, ExtendedAttributes* attributes) {
  attributes->clear();
  std::string names;
  for (int tries = 0;; ++tries) {
    ssize_t size = platform->flistxattr(fd, nullptr, 0);
    if (size < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) return 1;
    if (size <= 0) return size == 0;
    names.resize(static_cast<size_t>(size));
    size = platform->flistxattr(fd, names.data(), names.size());
    if (size >= 0) {
      names.resize(static_cast<size_t>(size));
      break;
    }
    if (errno != ERANGE || tries + 1 >= kAttributeTries) return 0;
  }
  for (size_t at = 0; at < names.size(); at += strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    if (*name == '\0') continue;
    std::string value;
    for (int tries = 0;; ++tries) {
      ssize_t size = platform->fgetxattr(fd, name, nullptr, 0);
      if (size >= 0) {
        value.resize(static_cast<size_t>(size));
        size = platform->fgetxattr(fd, name, value.data(), value.size());
      }
      if (size >= 0) {
        value.resize(static_cast<size_t>(size));
        attributes->emplace_back(name, value);
        break;
      }
      // Removed since the list was read: it is no longer the file's.
      if (errno == ENODATA) break;
      if (errno != ERANGE || tries + 1 >= kAttributeTries) return 0;
    }
  }
  std::sort(attributes->begin(), attributes->end());
  return 1;
}

const char kAccessAcl[] = "system.posix_acl_access";

// The ACL that says no more than the permission bits `mode`, in the kernel's
// format (a version word, then tag, permissions and id per entry, little
// endian). Set as a file's ACL it removes any other, leaving the bits.
std::string acl_of_mode(mode_t mode) {
  std::string acl;
  const auto put = [&acl](unsigned value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(2, 4);
  const struct {
    unsigned tag;
    int shift;
  } kEntries[] = {{0x01, 6}, {0x04, 3}, {0x20, 0}};  // owner, group, others
  for (const auto& entry : kEntries) {
    put(entry.tag, 2);
    put((mode >> entry.shift) & 7, 2);
    put(0xffffffffu, 4);
  }
  return acl;
}

}  // namespace

// Before the copy holds any mail: the copy gets the source's ACL or none, as
// a rename would keep it, and the users a default ACL names never see the
// mailbox through it.
int drop_inherited_acl(int out) {
  if (platform->fgetxattr(out, kAccessAcl, nullptr, 0) < 0) return 1;
  struct stat st;
  if (platform->fstat(out, &st) != 0) return 0;
  const std::string plain = acl_of_mode(st.st_mode);
  return platform->fsetxattr(out, kAccessAcl, plain.data(), plain.size(), 0) == 0;
}

namespace {

// Gives the copy `out` every extended attribute of `in`: the ACL, user.*,
// and security.* and trusted.* as far as the kernel lets the run read them.
// One the destination cannot hold fails the copy (said in `*failed`):
// without its ACL a mailbox would be open to whoever its group bits, the ACL
// mask, let in. Returns 1, or 0 with errno set.
int copy_attributes(int in, int out, std::string* failed) {
  ExtendedAttributes attributes;
  if (!read_attributes(in, &attributes)) return 0;
  for (const auto& [name, value] : attributes) {
    if (platform->fsetxattr(out, name.c_str(), value.data(), value.size(), 0) != 0) {
      *failed = "cannot keep " + name + ": " + strerror(errno);
      return 0;
    }
  }
  return 1;
}

}  // namespace

// Ownership comes first: changing the owner may clear set-id bits. The ACL
// follows the bits, as its mask is the group bits and a later change of the
// bits would change it. A copy that cannot have the source's owner would
// give the mail away to the running user, so it fails.
int keep_attributes(int in, int out, const struct stat& source, std::string* failed) {
  if (platform->fchown(out, source.st_uid, source.st_gid) != 0) return 0;
  if (platform->fchmod(out, source.st_mode & 07777) != 0) return 0;
  if (!copy_attributes(in, out, failed)) return 0;
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  return platform->futimens(out, times) == 0;
}

int sync_directory(int dir) { return platform->fsync(dir) == 0 || errno == EINVAL; }

namespace {

// The copy is written as an unnamed file in the destination's directory and
// given its name only once complete, so however the run ends (a kill, a
// crash, a power cut) the destination never holds half a mailbox. Where the
// file system has no unnamed files it is written under a temporary name
// (into `temporary`; empty for an unnamed copy), created exclusively, which
// a later run removes if this one is killed. Either way the copy stays
// private until it carries the source's bits.
// Set once the kernel refused to link an unnamed copy by its descriptor (a
// run without CAP_DAC_READ_SEARCH): the run's copies are then written under
// a temporary name, so that none is ever named through a path from the top.
int unnamed_copies_refused = 0;

int open_copy(int dir, char (&temporary)[kUnfinishedNameSize]) {
  temporary[0] = '\0';
  int fd = -1;
  if (!unnamed_copies_refused) {
    fd = platform->openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  }
  for (int tries = 0; tries < kUnfinishedTries; ++tries) {
    if (!unfinished_name(temporary)) break;
    fd = platform->openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    // Taken: planted, as no one can guess the next; a fresh one is drawn.
    if (fd >= 0 || errno != EEXIST) break;
    errno = EAGAIN;
  }
  if (fd < 0) temporary[0] = '\0';
  return fd;
}

// Gives the complete copy `fd` its name; a link never replaces an existing
// entry. Linking a descriptor directly needs a capability a non-root run
// lacks: the kernel then says ENOENT, and unnamed_copies_refused is set.
int name_copy(int fd, int dir, const char* temporary, const std::string& name) {
  if (temporary[0] != '\0') return platform->linkat(dir, temporary, dir, name.c_str(), 0);
  if (platform->linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == ENOENT) unnamed_copies_refused = 1;
  return -1;
}

void report_existing_destination(const std::string& destination, int cause) {
  log_error("Cannot copy as dst file exists already %s %s\n", destination.c_str(), strerror(cause));
}

int same_attributes(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_size == b.st_size &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && (a.st_mode & 07777) == (b.st_mode & 07777);
}

// Reads `length` bytes of `fd` at `offset` into `buffer`; 1 when all were
// there.
int read_at(int fd, off_t offset, char* buffer, size_t length) {
  return platform->lseek(fd, offset, SEEK_SET) == offset &&
         read_fully(fd, buffer, length) == static_cast<ssize_t>(length);
}

// 1 when the open files `a` and `b`, both `size` bytes long, hold the same
// bytes; 0 when they differ or cannot be read; -1 with errno EINTR on a stop
// request. Only what lies in the data of either is read: where both have a
// hole both hold zeros, and two files of exabytes of nothing compare at once.
int same_contents(int a, int b, off_t size) {
  static char bytes_a[kCopyChunk];
  static char bytes_b[kCopyChunk];
  off_t at = 0;
  while (at < size) {
    off_t start_a, end_a, start_b, end_b;
    if (!find_data(a, at, size, &start_a, &end_a) || !find_data(b, at, size, &start_b, &end_b)) {
      return 0;
    }
    // From the first data of either up to where either file next turns from
    // hole to data or back.
    const off_t start = std::min(start_a, start_b);
    const off_t end =
        std::min(start_a > start ? start_a : end_a, start_b > start ? start_b : end_b);
    for (off_t from = start; from < end;) {
      if (stop_requested()) return -1;
      const size_t length = chunk_before(from, end);
      if (!read_at(a, from, bytes_a, length) || !read_at(b, from, bytes_b, length) ||
          memcmp(bytes_a, bytes_b, length) != 0) {
        return 0;
      }
      from += static_cast<off_t>(length);
    }
    at = end;
  }
  return 1;
}

}  // namespace

int is_finished_copy(int dir, const std::string& name, int in, const struct stat& source) {
  int out = platform->openat(dir, name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (out < 0) return 0;
  struct stat st;
  ExtendedAttributes in_attributes;
  ExtendedAttributes out_attributes;
  int same = platform->fstat(out, &st) == 0 && same_attributes(st, source) &&
             read_attributes(in, &in_attributes) && read_attributes(out, &out_attributes) &&
             in_attributes == out_attributes;
  if (same) same = same_contents(in, out, source.st_size);
  close_quietly(out);
  return same;
}

namespace {

// 1 when the file `st` has names besides the one being moved. A rename
// carries one name and keeps the file; a copy would give that name a new
// file while the others keep the old, splitting one mailbox in two, and
// copying every name of one file would write it as often as it has names.
int has_other_names(const struct stat& st) { return st.st_nlink > 1; }

// Removes the second name of the one-byte mailbox `name` (status `st`) that
// a run killed while it passed that name to a letter directory left in the
// directory `dir` (`path` in messages): a temporary name there, or the
// mailbox's name in a directory of the run's under a temporary name. The
// walk removes such a name once it meets it; before a copy it must go
// first, or it would keep the mailbox as it was before the copy. Returns 1
// when one went.
int drop_run_second_name(int dir, const std::string& path, const std::string& name,
                         const struct stat& st) {
  // A descriptor of its own: a copy of `dir` would share the offset of a
  // listing of `dir` under way.
  const int listed = platform->openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (listed < 0) return 0;
  DIR* listing = platform->fdopendir(listed);
  if (listing == nullptr) {
    platform->close(listed);
    return 0;
  }
  std::vector<std::string> temporaries;
  for (const struct dirent* e; (e = platform->readdir(listing)) != nullptr;) {
    if (names_unfinished(e->d_name)) temporaries.emplace_back(e->d_name);
  }
  platform->closedir(listing);
  for (const std::string& temporary : temporaries) {
    struct stat here;
    if (platform->fstatat(dir, temporary.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string removed;
    if (S_ISREG(here.st_mode) && remove_if_same(dir, temporary.c_str(), st)) {
      removed = path + "/" + temporary;
    } else if (S_ISDIR(here.st_mode) && trusted_directory(here.st_uid)) {
      const int sub = platform->openat(dir, temporary.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
      if (sub < 0) continue;
      if (remove_if_same(sub, name.c_str(), st)) removed = path + "/" + temporary + "/" + name;
      platform->close(sub);
    }
    if (!removed.empty()) {
      log_note("Removed second link %s\n", removed.c_str());
      return 1;
    }
  }
  return 0;
}

// 1 when the one-byte mailbox `name` of `from_dir` (`source`), status
// `*st`, had a second name of a killed run's placement that went: `*st` is
// then its status now.
int dropped_run_second_name(int from_dir, const std::string& name, const std::string& source,
                            struct stat* st) {
  if (name.size() != 1 || st->st_nlink != 2) return 0;
  const std::string dir_path = source.substr(0, source.size() - name.size() - 1);
  const int dropped = drop_run_second_name(from_dir, dir_path, name, *st) ||
                      (run_state.root_fd >= 0 && run_state.root_fd != from_dir &&
                       drop_run_second_name(run_state.root_fd, run_state.root, name, *st));
  return dropped && platform->fstatat(from_dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// 1 when `st` is not the regular file the walk listed.
int not_listed(const struct stat& st, std::uint64_t listed_inode) {
  return !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != listed_inode;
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
// set, after the messages of the failure, with nothing left at the name, and
// `*failed` saying which extended attribute the copy could not keep, if that
// was why.
int write_copy_once(int in, const struct stat& before, int to_dir, const std::string& name,
                    const std::string& destination, int cause, std::string* failed) {
  char temporary[kUnfinishedNameSize];
  int out = open_copy(to_dir, temporary);
  if (out < 0) {
    int error = errno;
    report_path_error(destination.c_str(), error);
    errno = error;
    return 0;
  }
  int ok = drop_inherited_acl(out) && copy_contents(in, out, before.st_size) &&
           keep_attributes(in, out, before, failed) && platform->fsync(out) == 0;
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
    failed->clear();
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

// write_copy_once, and once more, named from the start, when the kernel
// refused for the first time to link an unnamed copy.
int write_copy(int in, const struct stat& before, int to_dir, const std::string& name,
               const std::string& destination, int cause, std::string* failed) {
  const int refused_before = unnamed_copies_refused;
  if (write_copy_once(in, before, to_dir, name, destination, cause, failed)) return 1;
  // An unnamed copy the kernel would not link, left nowhere: made again, named.
  if (refused_before || !unnamed_copies_refused) return 0;
  return write_copy_once(in, before, to_dir, name, destination, cause, failed);
}

}  // namespace

int report_changed_since_listed(const std::string& source) {
  log_error("Skipping %s, changed since it was listed\n", source.c_str());
  return 0;
}

int copy_mailbox(int from_dir, int to_dir, const std::string& name, std::uint64_t listed_inode,
                 const std::string& source, const std::string& destination) {
  const int cause = errno;
  // Only the regular file the walk listed is copied: a FIFO would block the
  // run and a device would be read without end. The rest stays where it is.
  struct stat before;
  if (platform->fstatat(from_dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    int error = errno;
    report_path_error(source.c_str(), error);
    return fail_move_errno(error);
  }
  if (not_listed(before, listed_inode)) return report_changed_since_listed(source);
  if (has_other_names(before)) {
    // A name a killed run left is the one other name it may have; what the
    // name leads to once that went is looked at again.
    if (!dropped_run_second_name(from_dir, name, source, &before)) return fail_move(kSeveralNames);
    if (not_listed(before, listed_inode)) return report_changed_since_listed(source);
    if (has_other_names(before)) return fail_move(kSeveralNames);
  }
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
    unlock_mailbox(&lock);
    // The open refuses to follow a link swapped in since the look above.
    if (why == nullptr && error == ELOOP) return report_changed_since_listed(source);
    if (why == nullptr) report_path_error(source.c_str(), error);
    return fail_move(why != nullptr ? why : strerror(error));
  }
  if (platform->fstat(lock.fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    unlock_mailbox(&lock);
    return fail_move_errno(cause);
  }
  // What is copied is what was opened, and what was opened must be what the
  // walk decided about: the name may have been swapped since.
  if (not_listed(before, listed_inode)) {
    unlock_mailbox(&lock);
    return report_changed_since_listed(source);
  }
  // A name it was given since the look above counts the same.
  if (has_other_names(before)) {
    unlock_mailbox(&lock);
    return fail_move(kSeveralNames);
  }
  if (exists) {
    const int finished = is_finished_copy(to_dir, name, lock.fd, before);
    if (finished <= 0) {
      int error = errno;
      unlock_mailbox(&lock);
      if (finished < 0) return fail_move_errno(error);
      report_existing_destination(destination, cause);
      return fail_move_errno(cause);
    }
  } else {
    std::string failed;
    if (!write_copy(lock.fd, before, to_dir, name, destination, cause, &failed)) {
      int error = errno;
      unlock_mailbox(&lock);
      return fail_move(failed.empty() ? strerror(error) : failed.c_str());
    }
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
