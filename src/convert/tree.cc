#include "convert/tree.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "convert/platform.h"

namespace {

const int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Empties the directory `name` of `parent`, open as `fd`, `depth` levels
// below the top.
int empty_directory(int parent, const char* name, int fd, const TreeRecord* only, int depth) {
  // A copy is built two levels down, in the run's private directory under
  // the tree's own name, and stops kMaxTreeDepth below that.
  if (depth >= kMaxTreeDepth + 2) {
    errno = ELOOP;
    return 0;
  }
  std::vector<std::string> names;
  if (!list_tree_directory(parent, name, fd, &names)) return 0;
  int kept = 0;
  // A stop does not end this: the source of a named copy is removed whole,
  // so that a stopped run leaves the tree at one place. It holds no more
  // than the copy the stop could have ended took, and what was added since
  // stays unread.
  for (const std::string& entry : names) {
    const char* name = entry.c_str();
    struct stat st;
    if (platform->fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return 0;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = platform->openat(fd, name, kDirectoryFlags, 0);
      if (sub < 0) return 0;
      const int emptied = empty_directory(fd, name, sub, only, depth + 1);
      close_quietly(sub);
      if (!emptied && (only == nullptr || errno != ENOTEMPTY)) return 0;
      if (!emptied || platform->unlinkat(fd, name, AT_REMOVEDIR) != 0) {
        if (only == nullptr || errno != ENOTEMPTY) return 0;
        kept = 1;
      }
      continue;
    }
    // An entry made or changed since the copy is not in it: it stays.
    if (only != nullptr &&
        !recorded_unchanged(*only, st.st_dev, st.st_ino, st.st_size, st.st_mtim)) {
      kept = 1;
      continue;
    }
    if (platform->unlinkat(fd, name, 0) != 0) return 0;
  }
  if (kept) errno = ENOTEMPTY;
  return !kept;
}

}  // namespace

const char* build_marker() {
  return geteuid() == 0 ? "trusted.skerrow-build" : "user.skerrow-build";
}

int list_tree_directory(int parent, const char* name, int fd, std::vector<std::string>* names) {
  names->clear();
  // The listing takes a descriptor of its own, opened by name: compared with
  // `fd`, so a directory swapped in under the name is not the one listed.
  struct stat held;
  struct stat st;
  int listed = platform->openat(parent, name, kDirectoryFlags, 0);
  if (listed < 0) return 0;
  if (platform->fstat(fd, &held) != 0 || platform->fstat(listed, &st) != 0 ||
      held.st_dev != st.st_dev || held.st_ino != st.st_ino) {
    platform->close(listed);
    errno = EAGAIN;
    return 0;
  }
  DIR* listing = platform->fdopendir(listed);
  if (listing == nullptr) {
    close_quietly(listed);
    return 0;
  }
  for (;;) {
    errno = 0;
    const struct dirent* entry = platform->readdir(listing);
    if (entry == nullptr) break;
    const char* entry_name = entry->d_name;
    if (strcmp(entry_name, ".") == 0 || strcmp(entry_name, "..") == 0) continue;
    names->emplace_back(entry_name);
  }
  const int error = errno;
  platform->closedir(listing);
  errno = error;
  return error == 0;
}

int recorded_unchanged(const TreeRecord& only, dev_t device, ino_t inode, off_t size,
                       const struct timespec& modified) {
  const auto found = only.find({device, inode});
  if (found == only.end()) return 0;
  const TreeEntryState& then = found->second;
  return then.size == size && then.modified.tv_sec == modified.tv_sec &&
         then.modified.tv_nsec == modified.tv_nsec;
}

int remove_tree(int dir, const char* name, const TreeRecord* only) {
  int fd = platform->openat(dir, name, kDirectoryFlags, 0);
  if (fd < 0) return 0;
  const int emptied = empty_directory(dir, name, fd, only, 0);
  close_quietly(fd);
  return emptied && platform->unlinkat(dir, name, AT_REMOVEDIR) == 0;
}
