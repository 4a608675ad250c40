#include "convert/walk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "convert/mailbox_lock.h"
#include "convert/one_byte.h"
#include "convert/platform.h"
#include "convert/relocate.h"
#include "run/fence.h"

namespace {

const char kLogName[] = "skerrow.log";
const char kLockSuffix[] = ".lock";
const char kLockTemporaryPrefix[] = ".lk";
constexpr int kLockTemporaryDigits = 5;
constexpr int kMaxDepth = 2;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Caps on what a listing reserves from the directory's size, for file
// systems that report sizes unrelated to their entries.
constexpr std::size_t kMaxHint = std::size_t{64} << 20;
constexpr std::size_t kHintBytesPerEntry = 16;

int listed_as_directory(int dir_fd, const struct dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat st;
  if (platform->fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return S_ISDIR(st.st_mode);
}

int names_bin_directory(const char* name) {
  return strstr(name, ".bin") != nullptr || strstr(name, ".BIN") != nullptr;
}

// A delivery agent's dot-lock, live or stale, or the file it is being made
// from (".lk", the agent's process id in five digits or more, then more):
// moving a held lock would let two agents write one mailbox at once, and
// moving the other would make the agent's locking fail.
int names_lock_file(const char* name) {
  const std::size_t length = strlen(name);
  const std::size_t suffix = sizeof kLockSuffix - 1;
  if (length >= suffix && memcmp(name + length - suffix, kLockSuffix, suffix) == 0) return 1;
  if (strncmp(name, kLockTemporaryPrefix, sizeof kLockTemporaryPrefix - 1) != 0) return 0;
  const char* digits = name + sizeof kLockTemporaryPrefix - 1;
  for (int i = 0; i < kLockTemporaryDigits; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return 0;
  }
  return 1;
}

// The log and the earlier logs a run keeps beside it ("skerrow.log.1" to
// ".9"), in case a run worked in the spool itself.
int names_run_log(const char* name) {
  const std::size_t length = sizeof kLogName - 1;
  if (strncmp(name, kLogName, length) != 0) return 0;
  const char* rest = name + length;
  return rest[0] == '\0' || (rest[0] == '.' && rest[1] >= '1' && rest[1] <= '9' && rest[2] == '\0');
}

void report_unreadable(const std::string& path, int error) {
  log_error("Could not read directory %s %s\n", path.c_str(), strerror(error));
}

// Lists the directory open as `fd` (which the listing then owns and closes
// with it) and handles its entries.
void list_and_walk(int fd, const SpoolDir& dir, const ConvertOptions& options) {
  DIR* listing = platform->fdopendir(fd);
  if (listing == nullptr) {
    report_unreadable(dir.path, errno);
    platform->close(fd);
    return;
  }
  // The listing is complete before the first move, so moves into or out of
  // this directory never disturb the walk.
  DirSnapshot snapshot;
  if (!list_directory(listing, fd, &snapshot)) report_unreadable(dir.path, errno);
  // The descriptor, not dirfd(): a listing the platform table hands out need
  // not be the C library's.
  SpoolDir walked = dir;
  walked.fd = fd;
  for (const ListEntry& entry : snapshot.entries) {
    if (run_state.stop_signal != 0) break;
    const char* name = entry_name(snapshot, entry);
    if (names_run_log(name)) continue;
    if (!entry.is_directory && names_lock_file(name)) continue;
    if (!entry.is_directory && names_lock_temporary(name)) {
      // The file a run makes its dot-lock from, left by a killed run, or in
      // use by a run that still lives: never a mailbox to place.
      if (options.perform == 1 && remove_stale_lock_temporary(walked.fd, name)) {
        log_note("Removed stale lock file %s/%s\n", walked.path.c_str(), name);
      }
      continue;
    }
    if (!entry.is_directory && names_unfinished(name)) {
      // A copy in the making, left by a killed run: never a mailbox to place.
      if (options.perform == 1) remove_unfinished(walked, name, 0);
      continue;
    }
    if (strchr(name, '\\') != nullptr) {
      // "\" counts as a path separator where paths are compared and letter
      // directories created, so such a name would be looked for and placed
      // under other names. It stays where it is, and the run says so.
      log_error("Skipping name with backslash %s/%s\n", walked.path.c_str(), name);
      continue;
    }
    if (!entry.is_directory) {
      relocate_file(name, walked, options);
    } else if (name[1] == '\0') {
      walk_directory(walked, name, options);
    } else if (names_bin_directory(name)) {
      relocate_bin_directory(name, walked, options);
    } else if (options.perform != 1 || !remove_unfinished(walked, name, 1)) {
      log_note("Skipping long directory name %s\n", name);
    }
  }
  platform->closedir(listing);
}

}  // namespace

int list_directory(DIR* dir, int dir_fd, DirSnapshot* snapshot) {
  // A directory's size in bytes is about what its names take (more on most
  // file systems), so one block usually holds them without being regrown and
  // copied. Only a hint: the blocks still grow as needed, and an untouched
  // reservation costs no memory.
  struct stat st;
  if (platform->fstat(dir_fd, &st) == 0 && st.st_size > 0) {
    const std::size_t hint = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxHint);
    snapshot->names.reserve(hint);
    snapshot->entries.reserve(hint / kHintBytesPerEntry);
  }
  int complete = 1;
  for (;;) {
    errno = 0;
    const struct dirent* entry = platform->readdir(dir);
    if (entry == nullptr) {
      complete = errno == 0;
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    ListEntry item;
    item.name_offset = static_cast<std::uint32_t>(snapshot->names.size());
    item.is_directory = static_cast<std::uint32_t>(listed_as_directory(dir_fd, entry));
    snapshot->names.append(name, strlen(name) + 1);
    snapshot->entries.push_back(item);
  }
  int saved = errno;
  std::reverse(snapshot->entries.begin(), snapshot->entries.end());
  errno = saved;
  return complete;
}

int walk_root(const std::string& root, const ConvertOptions& options) {
  run_state.depth++;
  log_note("Processing Directory %s\n", root.c_str());
  int fd = platform->openat(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  struct stat st;
  if (fd < 0 || platform->fstat(fd, &st) != 0) {
    report_unreadable(root, errno);
    if (fd >= 0) platform->close(fd);
    run_state.depth--;
    return 0;
  }
  run_state.root_fd = fd;
  run_state.root_owner = static_cast<unsigned>(st.st_uid);
  // The log and the root are open: from here on nothing outside the spool
  // is needed, and a name resolved from the wrong place must reach nothing.
  fence_beneath(fd);
  // The listing owns the descriptor it reads; the root's stays open for the
  // moves of the whole run.
  int listed = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  SpoolDir dir;
  dir.fd = fd;
  dir.path = root;
  if (listed < 0) {
    report_unreadable(root, errno);
  } else {
    list_and_walk(listed, dir, options);
  }
  place_waiting_mailboxes(options);
  close_letter_dirs();
  platform->close(fd);
  run_state.root_fd = -1;
  run_state.depth--;
  return 1;
}

void walk_directory(const SpoolDir& parent, const char* name, const ConvertOptions& options) {
  SpoolDir dir;
  dir.path = parent.path + "/" + name;
  if (run_state.depth > kMaxDepth) {
    log_note("%s Too deep, can't be email hashing\n", dir.path.c_str());
    return;
  }
  dir.relative = parent.relative.empty() ? name : parent.relative + "/" + name;
  run_state.depth++;
  log_note("Processing Directory %s\n", dir.path.c_str());
  // Opened from the parent's descriptor by its name, never through a link,
  // and what is listed is what was opened.
  int fd = platform->openat(parent.fd, name, kDirFlags, 0);
  struct stat st;
  if (fd < 0 || platform->fstat(fd, &st) != 0) {
    // A link or a file swapped in since the parent was listed.
    report_unreadable(dir.path, errno == ELOOP ? ENOTDIR : errno);
    if (fd >= 0) platform->close(fd);
  } else if (!trusted_directory(st.st_uid)) {
    report_untrusted(dir.relative, dir.path, static_cast<unsigned>(st.st_uid));
    platform->close(fd);
  } else {
    list_and_walk(fd, dir, options);
  }
  run_state.depth--;
}
