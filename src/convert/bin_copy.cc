#include "convert/bin_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <utility>
#include <vector>

#include "convert/copy.h"
#include "convert/move.h"
#include "convert/name_exchange.h"
#include "convert/platform.h"
#include "convert/spool_dir.h"
#include "convert/tree.h"
#include "run/report.h"

namespace {

const int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
const int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
const char kDefaultAcl[] = "system.posix_acl_default";

// Why a tree copy stopped, beyond errno.
struct TreeCopy {
  TreeRecord record;            // every source entry copied, as it was then
  std::string why;              // the reason for the Rename FAILED line, when not errno's
  std::string kind_path;        // an entry that is neither a file nor a directory
  int home = -1;                // the run's private directory the copy is built in
  std::vector<std::string> at;  // the directory being copied into, by its names below `home`
  // Where the copy of each source file with more than one name stands,
  // below `home`: its other names are linked to it.
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> copied;
};

int fail(const std::string& why, const std::string& source, const std::string& destination) {
  log_error("Rename FAILED %s %s %s\n", why.c_str(), source.c_str(), destination.c_str());
  return 0;
}

void remember(TreeCopy* copy, const struct stat& st) {
  copy->record[{st.st_dev, st.st_ino}] = TreeEntryState{st.st_size, st.st_mtim};
}

// The default ACL a new directory took over from the one it was made in,
// unless its source has one too (which keep_attributes then sets): an
// entry without ACL entries, which the kernel takes for none.
int drop_inherited_default_acl(int in, int out) {
  if (platform->fgetxattr(out, kDefaultAcl, nullptr, 0) < 0) return 1;
  if (platform->fgetxattr(in, kDefaultAcl, nullptr, 0) >= 0) return 1;
  const char header[4] = {2, 0, 0, 0};
  return platform->fsetxattr(out, kDefaultAcl, header, sizeof header, 0) == 0;
}

// The source status `st` of `fd`, checked to be what the directory's
// listing saw under that name: a name swapped in between is not copied.
int open_entry(int dir, const std::string& name, int flags, const struct stat& seen,
               struct stat* st) {
  int fd = platform->openat(dir, name.c_str(), flags, 0);
  if (fd < 0) return -1;
  if (platform->fstat(fd, st) != 0) {
    close_quietly(fd);
    return -1;
  }
  if (st->st_dev != seen.st_dev || st->st_ino != seen.st_ino) {
    platform->close(fd);
    errno = EAGAIN;
    return -1;
  }
  return fd;
}

// Opens the directory `names` lead to below `home`, one name at a time
// without following a link (all of them the run's own), or -1.
int open_below(int home, const std::vector<std::string>& names) {
  int fd = home;
  for (const std::string& name : names) {
    const int next = platform->openat(fd, name.c_str(), kDirectoryFlags, 0);
    if (fd != home) close_quietly(fd);
    if (next < 0) return -1;
    fd = next;
  }
  return fd == home ? platform->openat(home, ".", kDirectoryFlags, 0) : fd;
}

// Gives the copy of a file another of its source names had, as `name` in
// `to`: one file with several names stays one file, and its copy takes no
// more room than the source does. Returns 1, or 0 with errno set.
int link_copied(const std::vector<std::string>& first, int to, const std::string& name,
                TreeCopy* copy) {
  const std::vector<std::string> dir(first.begin(), first.end() - 1);
  const int fd = open_below(copy->home, dir);
  if (fd < 0) return 0;
  const int linked = platform->linkat(fd, first.back().c_str(), to, name.c_str(), 0) == 0;
  close_quietly(fd);
  return linked;
}

int copy_file(int from, int to, const std::string& name, const struct stat& seen, TreeCopy* copy) {
  const std::pair<dev_t, ino_t> file = {seen.st_dev, seen.st_ino};
  if (seen.st_nlink > 1) {
    // Whether this name still leads to that file is checked with the rest
    // of the tree once it is copied.
    const auto found = copy->copied.find(file);
    if (found != copy->copied.end()) return link_copied(found->second, to, name, copy);
  }
  struct stat st;
  int in = open_entry(from, name, kFileFlags, seen, &st);
  if (in < 0) return 0;
  // Private to the run until the whole tree has its name.
  int out = platform->openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600);
  if (out < 0) {
    close_quietly(in);
    return 0;
  }
  int ok = drop_inherited_acl(out) && copy_contents(in, out, st.st_size) &&
           keep_attributes(in, out, st, &copy->why) && platform->fsync(out) == 0;
  remember(copy, st);
  close_quietly(in);
  if (platform->close(out) != 0) ok = 0;
  if (ok && st.st_nlink > 1) {
    std::vector<std::string> where = copy->at;
    where.push_back(name);
    copy->copied[file] = where;
  }
  return ok;
}

int copy_directory(int from_parent, const std::string& from_name, int from, int to,
                   const std::string& path, int depth, TreeCopy* copy);

// Makes the directory `name` in `to` the copy of the open source directory
// `in` (status `st`, `name` in `from_parent`, `path` in messages, `depth`
// below the top) with everything it holds.
int copy_open_directory(int from_parent, int in, const struct stat& st, int to,
                        const std::string& name, const std::string& path, int depth,
                        TreeCopy* copy) {
  if (platform->mkdirat(to, name.c_str(), 0700) != 0) return 0;
  int out = platform->openat(to, name.c_str(), kDirectoryFlags, 0);
  if (out < 0) return 0;
  // Recorded before it is listed: an entry made or removed later changes it.
  remember(copy, st);
  // Its times last: making its entries changes them.
  copy->at.push_back(name);
  int ok = drop_inherited_acl(out) && drop_inherited_default_acl(in, out) &&
           copy_directory(from_parent, name, in, out, path, depth, copy);
  copy->at.pop_back();
  ok = ok && keep_attributes(in, out, st, &copy->why) && sync_directory(out);
  close_quietly(out);
  return ok;
}

int copy_subdirectory(int from, int to, const std::string& name, const std::string& path,
                      const struct stat& seen, int depth, TreeCopy* copy) {
  struct stat st;
  int in = open_entry(from, name, kDirectoryFlags, seen, &st);
  if (in < 0) return 0;
  const int ok = copy_open_directory(from, in, st, to, name, path + "/" + name, depth + 1, copy);
  close_quietly(in);
  return ok;
}

// Copies the entries of the open directory `from` (`from_name` in
// `from_parent`) into the open, empty directory `to`; `path` names `from` in
// messages.
int copy_directory(int from_parent, const std::string& from_name, int from, int to,
                   const std::string& path, int depth, TreeCopy* copy) {
  if (depth >= kMaxTreeDepth) {
    copy->why = "too deeply nested: " + path;
    errno = ELOOP;
    return 0;
  }
  std::vector<std::string> names;
  if (!list_tree_directory(from_parent, from_name.c_str(), from, &names)) return 0;
  for (const std::string& name : names) {
    if (stop_requested()) return 0;
    struct stat seen;
    if (platform->fstatat(from, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    int ok;
    if (S_ISREG(seen.st_mode)) {
      ok = copy_file(from, to, name, seen, copy);
    } else if (S_ISDIR(seen.st_mode)) {
      ok = copy_subdirectory(from, to, name, path, seen, depth, copy);
    } else {
      // A link, a FIFO, a device or a socket has no copy that means the same.
      copy->kind_path = path + "/" + name;
      errno = EXDEV;
      ok = 0;
    }
    if (!ok) return 0;
  }
  return 1;
}

// 1 when the tree open as `fd` (`name` in `parent`) holds what `record`
// says, and nothing more: no entry was made, removed or changed since it was
// copied.
int unchanged_since_copy(int parent, const std::string& name, int fd, const TreeRecord& record,
                         int depth) {
  struct stat st;
  if (platform->fstat(fd, &st) != 0) return 0;
  if (!recorded_unchanged(record, st.st_dev, st.st_ino, st.st_size, st.st_mtim)) return 0;
  if (depth >= kMaxTreeDepth) return 0;
  std::vector<std::string> names;
  if (!list_tree_directory(parent, name.c_str(), fd, &names)) return 0;
  for (const std::string& entry : names) {
    if (platform->fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (S_ISDIR(st.st_mode)) {
      int sub = platform->openat(fd, entry.c_str(), kDirectoryFlags, 0);
      if (sub < 0) return 0;
      const int same = unchanged_since_copy(fd, entry, sub, record, depth + 1);
      platform->close(sub);
      if (!same) return 0;
    } else if (!recorded_unchanged(record, st.st_dev, st.st_ino, st.st_size, st.st_mtim)) {
      return 0;
    }
  }
  return 1;
}

// Makes the run's private directory in `dir` into `temporary`: mode 0700,
// so no one else can reach what is built in it, and marked (build_marker),
// so a later run can tell a leftover of this one from a directory of the
// same owner and bits that someone renamed to such a name. Returns its
// descriptor, or -1 with errno set.
int make_private_directory(int dir, char (&temporary)[kUnfinishedNameSize]) {
  temporary[0] = '\0';
  for (int tries = 0; tries < kUnfinishedTries; ++tries) {
    if (!unfinished_name(temporary)) break;
    if (platform->mkdirat(dir, temporary, 0700) == 0) {
      int fd = platform->openat(dir, temporary, kDirectoryFlags, 0);
      // A default ACL of `dir` would open it to others.
      if (fd >= 0 && drop_inherited_acl(fd) && platform->fchmod(fd, 0700) == 0) {
        // Where the file system holds no such mark, a later run goes by who
        // may write `dir` instead.
        platform->fsetxattr(fd, build_marker(), "1", 1, 0);
        return fd;
      }
      if (fd >= 0) close_quietly(fd);
      int saved = errno;
      platform->unlinkat(dir, temporary, AT_REMOVEDIR);
      errno = saved;
      break;
    }
    // Taken: planted, as no one can guess the next; a fresh one is drawn.
    if (errno != EEXIST) break;
    errno = EAGAIN;
  }
  temporary[0] = '\0';
  return -1;
}

int same_owner_and_bits(const struct stat& a, const struct stat& b) {
  return a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_mode == b.st_mode;
}

// 1 when the directory `to` holds, for every entry the source directory
// `from` (`from_name` in `from_parent`) holds, one of the same kind, owner,
// group and bits, a file also with the same bytes and extended attributes:
// what a run stopped while it removed the source left of it. The files
// compared go into `copy->record`. 0 when it is not; -1 with errno EINTR on a
// stop request.
int holds_copy_of(int from_parent, const std::string& from_name, int from, int to, int depth,
                  TreeCopy* copy) {
  if (depth >= kMaxTreeDepth) return 0;
  std::vector<std::string> names;
  if (!list_tree_directory(from_parent, from_name.c_str(), from, &names)) return 0;
  for (const std::string& name : names) {
    if (stop_requested()) return -1;
    struct stat seen;
    struct stat there;
    if (platform->fstatat(from, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
        platform->fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_owner_and_bits(seen, there)) {
      return 0;
    }
    const int flags = S_ISDIR(seen.st_mode) ? kDirectoryFlags : kFileFlags;
    if (!S_ISDIR(seen.st_mode) && !S_ISREG(seen.st_mode)) return 0;
    struct stat st;
    int in = open_entry(from, name, flags, seen, &st);
    if (in < 0) return 0;
    int held;
    if (S_ISREG(st.st_mode)) {
      held = is_finished_copy(to, name, in, st);
      if (held > 0) remember(copy, st);
    } else {
      int out = platform->openat(to, name.c_str(), kDirectoryFlags, 0);
      held = out >= 0 && holds_copy_of(from, name, in, out, depth + 1, copy);
      if (out >= 0) close_quietly(out);
    }
    close_quietly(in);
    if (held != 1) return held;
  }
  return 1;
}

// The destination `name` of `to_dir` is there already: the move is finished
// when it is what a run stopped while removing the source left, else fails.
int finish_earlier_copy(int from_dir, int to_dir, const std::string& name,
                        const std::string& source, const std::string& destination) {
  struct stat seen;
  struct stat st;
  struct stat there;
  TreeCopy copy;
  int held = 0;
  int in = -1;
  if (platform->fstatat(from_dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(seen.st_mode)) {
    in = open_entry(from_dir, name, kDirectoryFlags, seen, &st);
  }
  int out = platform->openat(to_dir, name.c_str(), kDirectoryFlags, 0);
  if (in >= 0 && out >= 0 && platform->fstat(out, &there) == 0 && same_owner_and_bits(st, there)) {
    held = holds_copy_of(from_dir, name, in, out, 0, &copy);
  }
  const int error = errno;
  if (in >= 0) platform->close(in);
  if (out >= 0) platform->close(out);
  if (held < 0) return fail(strerror(error), source, destination);
  if (held == 0) return fail(strerror(EEXIST), source, destination);
  if (!remove_tree(from_dir, name.c_str(), &copy.record)) {
    log_error("Could not remove %s %s\n", source.c_str(), strerror(errno));
    return 0;
  }
  return 1;
}

// Builds the copy of the open source directory `in` (status `st`) in the
// private directory `home` under `name`, checks it against the source, and
// renames it to `name` in `to_dir`. Returns 1, or 0 with errno set and
// `copy->why` or `copy->kind_path` set when errno does not say it all.
int build_and_name(int from_dir, int in, const struct stat& st, int home, int to_dir,
                   const std::string& name, const std::string& source, TreeCopy* copy) {
  copy->home = home;
  if (!copy_open_directory(from_dir, in, st, home, name, source, 0, copy)) return 0;
  if (!unchanged_since_copy(from_dir, name, in, copy->record, 0)) {
    copy->why = "source changed during copy";
    errno = EAGAIN;
    return 0;
  }
  if (rename_noreplace(home, name.c_str(), to_dir, name.c_str(), 1) != 0) return 0;
  return sync_directory(to_dir);
}

}  // namespace

int copy_bin_directory(int from_dir, int to_dir, const std::string& name, const std::string& source,
                       const std::string& destination) {
  const int cause = errno;
  struct stat existing;
  if (platform->fstatat(to_dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return finish_earlier_copy(from_dir, to_dir, name, source, destination);
  }
  struct stat seen;
  if (platform->fstatat(from_dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(seen.st_mode)) {
    return fail(strerror(cause), source, destination);
  }
  struct stat st;
  int in = open_entry(from_dir, name, kDirectoryFlags, seen, &st);
  if (in < 0) return fail(strerror(errno), source, destination);
  char temporary[kUnfinishedNameSize];
  int home = make_private_directory(to_dir, temporary);
  if (home < 0) {
    close_quietly(in);
    return fail(strerror(errno), source, destination);
  }
  TreeCopy copy;
  int ok = build_and_name(from_dir, in, st, home, to_dir, name, source, &copy);
  int error = errno;
  platform->close(home);
  platform->close(in);
  // Empty once the copy has its name; else what was built of it goes.
  remove_tree(to_dir, temporary, nullptr);
  if (!ok) {
    if (!copy.kind_path.empty()) {
      log_error("Cannot copy %s: not a regular file or directory\n", copy.kind_path.c_str());
      return fail(strerror(cause), source, destination);
    }
    return fail(copy.why.empty() ? strerror(error) : copy.why, source, destination);
  }
  if (!remove_tree(from_dir, name.c_str(), &copy.record)) {
    log_error("Could not remove %s %s\n", source.c_str(), strerror(errno));
    return 0;
  }
  return 1;
}
