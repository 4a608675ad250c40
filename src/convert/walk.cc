#include "convert/walk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "convert/accounts.h"
#include "convert/census.h"
#include "convert/mailbox_lock.h"
#include "convert/one_byte.h"
#include "convert/platform.h"
#include "convert/relocate.h"
#include "layout/hashed_path.h"
#include "run/fence.h"
#include "run/progress_line.h"

namespace {

const char kLogName[] = "skerrow.log";
const char kLockSuffix[] = ".lock";
const char kLockTemporaryPrefix[] = ".lk";
constexpr int kLockTemporaryDigits = 5;
constexpr int kMaxDepth = 2;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

const char* type_text(unsigned char type) {
  switch (type) {
    case DT_LNK:
      return "symbolic link";
    case DT_FIFO:
      return "FIFO";
    case DT_SOCK:
      return "socket";
    case DT_CHR:
    case DT_BLK:
      return "device";
    default:
      return "special file";
  }
}

// 1 when the mailbox `name` of `dir`, listed as `entry`, may be handed to its
// placement. Something that is no mailbox would stand where delivery looks;
// something changed since the listing, or made since the census, is not what
// the walk decided about; a name at more than one place is not the walk's to
// give to whichever copy it meets first. What stays where it is already
// needs no such care.
int may_place(const ListEntry& entry, const std::string& name, const SpoolDir& dir,
              const ConvertOptions& options, std::uint64_t* inode) {
  const LetterPath& levels = find_destination(name, options);
  if (levels.relative == dir.relative) return 1;
  if (entry.type != DT_REG && entry.type != DT_DIR && entry.type != DT_UNKNOWN) {
    // No user's mail: a mend, not a failure of the run.
    log_note("Skipping %s/%s, a %s is no mailbox\n", dir.path.c_str(), name.c_str(),
             type_text(entry.type));
    return 0;
  }
  // The census met this very entry, in this listing, and no other name of
  // its hash: it has no other copy, and the listing holds the inode a move
  // must find where it arrives.
  if (entry.noted_once) {
    *inode = entry.inode;
    return 1;
  }
  // Only a name the census listed here moves, and only as the entry it
  // listed: the move looks at what it took where it went and puts back
  // anything else, so nothing is looked at before. A dry run moves nothing,
  // so nothing can move by a stale name. A one-byte mailbox may have been
  // placed ahead of its turn, or be cleared out of a letter directory's way
  // later: its placement asks the census itself, once, whichever comes first.
  if (!names_one_byte_mailbox(name, dir)) {
    const int performs = options.perform == 1;
    // Gone already as the walk listed it, or not listed here by the census.
    if ((performs && entry.type == DT_UNKNOWN) ||
        !(performs ? census_listed(name, dir, entry.type, inode)
                   : census_saw(name, dir, entry.type, nullptr))) {
      log_error("Skipping %s/%s, changed since it was listed\n", dir.path.c_str(), name.c_str());
      return 0;
    }
  }
  return !census_duplicate(name, levels.relative, dir.relative);
}

// A delivery agent's dot-lock, live or stale, or the file it is being made
// from (".lk", the agent's process id in five digits or more, then more):
// moving a held lock would let two agents write one mailbox at once, and
// moving the other would make the agent's locking fail.
int names_lock_file(const char* name) {
  const std::size_t length = strlen(name);
  const std::size_t suffix = sizeof kLockSuffix - 1;
  if (length >= suffix && memcmp(name + length - suffix, kLockSuffix, suffix) == 0) return 1;
  if (!starts_with(name, kLockTemporaryPrefix)) return 0;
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
  if (!starts_with(name, kLogName)) return 0;
  const char* rest = name + length;
  return rest[0] == '\0' || (rest[0] == '.' && rest[1] >= '1' && rest[1] <= '9' && rest[2] == '\0');
}

void report_unreadable(const std::string& path, int error) {
  log_error("Could not read directory %s %s\n", path.c_str(), strerror(error));
}

// Handles the entries of the directory `dir`, whose status is `st`: from
// the census's listing when it listed this very directory, else from a
// listing of its own. Either way the listing is complete before the first
// move, so moves into or out of this directory never disturb the walk.
void list_and_walk(const struct stat& st, const SpoolDir& dir, const ConvertOptions& options) {
  DirSnapshot snapshot;
  if (!census_listing(dir.relative, st, &snapshot)) {
    // A description of its own: the census's read position is not this
    // listing's.
    const int listed = platform->openat(dir.fd, ".", kDirFlags, 0);
    DIR* listing = listed < 0 ? nullptr : platform->fdopendir(listed);
    if (listing == nullptr) {
      report_unreadable(dir.path, errno);
      if (listed >= 0) platform->close(listed);
      return;
    }
    if (!list_directory(listing, listed, &snapshot)) report_unreadable(dir.path, errno);
    platform->closedir(listing);
  }
  // The name of the entry placed, made once for all that place it.
  std::string placed;
  for (auto at = snapshot.entries.rbegin(); at != snapshot.entries.rend(); ++at) {
    const ListEntry& entry = *at;
    std::uint64_t inode = 0;  // what the census listed under the name, when the run performs
    if (run_state.stop_signal != 0) break;
    const char* name = entry_name(snapshot, entry);
    progress_walked(entry.type, name);
    if (names_run_log(name)) continue;
    if (entry.type != DT_DIR && names_lock_file(name)) continue;
    if (entry.type != DT_DIR && names_lock_temporary(name)) {
      // The file a run makes its dot-lock from, left by a killed run, or in
      // use by a run that still lives: never a mailbox to place.
      if (options.perform == 1 && remove_stale_lock_temporary(dir.fd, name)) {
        log_note("Removed stale lock file %s/%s\n", dir.path.c_str(), name);
      }
      continue;
    }
    if (entry.type != DT_DIR && names_unfinished(name)) {
      // A copy in the making, left by a killed run: never a mailbox to place.
      if (options.perform == 1) remove_unfinished(dir, name, 0);
      continue;
    }
    if (strchr(name, '\\') != nullptr) {
      // "\" counts as a path separator where paths are compared and letter
      // directories created, so such a name would be looked for and placed
      // under other names. It stays where it is, and the run says so.
      log_error("Skipping name with backslash %s/%s\n", dir.path.c_str(), name);
      continue;
    }
    if (entry.type == DT_DIR && name[1] == '\0') {
      walk_directory(dir, name, options);
    } else if (entry.type == DT_DIR && !names_bin_directory(name)) {
      if (options.perform != 1 || !remove_unfinished(dir, name, 1)) {
        log_note("Skipping long directory name %s\n", name);
      }
    } else if (!may_place(entry, placed.assign(name), dir, options, &inode)) {
      continue;
    } else {
      const int errors_before = run_state.error_count;
      if (!(entry.type == DT_DIR ? relocate_bin_directory(placed, inode, dir, options)
                                 : relocate_file(placed, inode, dir, options)) &&
          options.perform == 1 && run_state.stop_signal == 0) {
        // A copy at the name's place kept it: the administrator is told
        // where the others are, as part of the failure already counted. A
        // move a stop cut short says nothing of them.
        census_report_duplicate(placed, find_destination(placed, options).relative,
                                run_state.error_count != errors_before);
      }
    }
  }
}

}  // namespace

void walk_root(int fd, const std::string& root, const ConvertOptions& options) {
  run_state.depth++;
  log_note("Processing Directory %s\n", root.c_str());
  struct stat st;
  if (platform->fstat(fd, &st) != 0) {
    report_unreadable(root, errno);
    platform->close(fd);
    run_state.depth--;
    return;
  }
  run_state.root_fd = fd;
  run_state.root_owner = static_cast<unsigned>(st.st_uid);
  // The log and the root are open, and the user database read (who owns a
  // copy of a name decides which copy moves): from here on nothing outside
  // the spool is needed, and a name resolved from the wrong place must
  // reach nothing.
  load_accounts();
  fence_beneath(fd);
  SpoolDir dir;
  dir.fd = fd;
  dir.path = root;
  take_census(dir);
  progress_census_done();
  // The root's descriptor stays open for the moves of the whole run.
  list_and_walk(st, dir, options);
  forget_census();
  forget_accounts();
  place_waiting_mailboxes(options);
  close_letter_dirs();
  platform->close(fd);
  run_state.root_fd = -1;
  run_state.depth--;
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
  } else if (!trusted_directory(st.st_uid)) {
    report_untrusted(dir.relative, dir.path, static_cast<unsigned>(st.st_uid));
  } else {
    dir.fd = fd;
    list_and_walk(st, dir, options);
  }
  if (fd >= 0) platform->close(fd);
  run_state.depth--;
}
