#include "convert/one_byte.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "convert/move.h"
#include "convert/platform.h"
#include "convert/relocate.h"
#include "convert/walk.h"

const char kAsidePrefix[] = ".skerrow-aside-";

namespace {

// Bounds the mailboxes placed ahead of their turn for one move: each is a
// different one-byte name, so a longer chain would be a loop.
constexpr int kMaxChain = 300;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A one-byte mailbox whose placement has begun further up the stack: it may
// be set aside by a placement it waits for, and then moves from there.
struct Placing {
  std::string relative;  // its directory below the root
  std::string name;      // its own name
  std::string entry;     // its entry now: its name or its aside name
};

std::vector<Placing> chain;

// Entries handled ahead of the walk ("relative/entry"): placed early, or
// left for the end of the walk. The walk passes over them.
std::set<std::string> handled;

// A mailbox whose own name a directory at its destination holds.
struct Waiting {
  std::string relative;        // its directory below the root
  std::string path;            // that directory as the walk names it
  std::string entry;           // its entry there: its name or its aside name
  std::string name;            // its own name
  int state = 0;               // kWaiting, kDone, kFailed
  int moved_aside = 0;         // set aside into its destination directory
  std::string first_relative;  // where the walk found it, to put it back
  std::string first_entry;
};
enum { kWaiting, kDone, kFailed };

std::vector<Waiting> waiting;

// Move lines of mailboxes placed ahead of their turn so far: the move that
// made way for them says its Move line again after theirs, so that what
// follows it is about that move.
long early_lines = 0;

// Clears the way for the letter directories of `destination` and opens
// them, as open_blocked_letter_dir; says the Move line `source` -->
// `destination` again when placements on the way said theirs.
int open_after_clearing(const std::string& source, const std::string& destination,
                        const LetterPath& levels, const ConvertOptions& options);

std::string handled_key(const std::string& relative, const std::string& entry) {
  return relative + "/" + entry;
}

std::string joined(const std::string& relative, const std::string& name) {
  return relative.empty() ? name : relative + "/" + name;
}

// The letter directory `relative` below the root, opened (created when
// asked) the way moves open their destinations; -1 with errno.
int open_relative(const std::string& relative, int create) {
  if (relative.empty()) return run_state.root_fd;
  const std::string text = run_state.root + "/" + relative + "/x";
  LetterPath levels;
  letter_path_of(text, run_state.root.size(), &levels);
  return open_letter_dir(text, levels, create);
}

int make_aside_name(const std::string& name, std::string* aside) {
  if (!random_name(kAsidePrefix, aside)) return 0;
  *aside += '-';
  append_hex(aside, reinterpret_cast<const unsigned char*>(name.data()), name.size());
  return 1;
}

// Renames `entry` of `dir_fd` to a fresh aside name for `name` in `to_fd`,
// written into `*aside`; fresh random bits when one is taken. 0 with errno.
int set_aside(int dir_fd, const std::string& entry, int to_fd, const std::string& name,
              std::string* aside) {
  for (int tries = 0; tries < kUnfinishedTries; ++tries) {
    if (!make_aside_name(name, aside)) return 0;
    if (rename_noreplace(dir_fd, entry.c_str(), to_fd, aside->c_str(), 0) == 0) return 1;
    if (errno != EEXIST) return 0;
  }
  return 0;
}

// Puts a mailbox set aside in `dir_fd` back under its own name; on failure
// (its name taken meanwhile) it stays under the aside name, which the next
// run recognises.
void put_back(int dir_fd, const std::string& aside, const std::string& name) {
  const int saved = errno;
  rename_noreplace(dir_fd, aside.c_str(), dir_fd, name.c_str(), 0);
  errno = saved;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The first level of `levels` that is not a directory: its parent below the
// root into `*parent_relative`, its name into `*blocker`. 0 when none is
// found.
int find_blocker(const std::string& destination, const LetterPath& levels,
                 std::string* parent_relative, std::string* blocker) {
  parent_relative->clear();
  for (std::size_t i = 0; i < levels.ends.size(); ++i) {
    const std::string level = destination.substr(levels.ends[i] - levels.sizes[i], levels.sizes[i]);
    const int parent = open_relative(*parent_relative, 0);
    if (parent < 0) return 0;
    struct stat st;
    if (platform->fstatat(parent, level.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) {
      *blocker = level;
      return S_ISREG(st.st_mode);
    }
    *parent_relative = joined(*parent_relative, level);
  }
  return 0;
}

// Makes way for the letter directory `levels` names by placing the one-byte
// mailbox that stands where one of its levels must be, or by setting it
// aside when its own placement is already under way up the stack. 1 when
// something was done and opening is worth another try.
int clear_one_blocker(const std::string& destination, const LetterPath& levels,
                      const ConvertOptions& options) {
  std::string parent_relative;
  std::string blocker;
  if (!find_blocker(destination, levels, &parent_relative, &blocker)) return 0;
  if (blocker.size() != 1 || blocker[0] == '\\') return 0;
  const int parent = open_relative(parent_relative, 0);
  if (parent < 0) return 0;
  for (Placing& placing : chain) {
    if (placing.relative == parent_relative && placing.entry == blocker) {
      // It waits, directly or through others, for this very directory.
      std::string aside;
      if (!set_aside(parent, placing.entry, parent, placing.name, &aside)) return 0;
      placing.entry = aside;
      return 1;
    }
  }
  if (chain.size() >= static_cast<std::size_t>(kMaxChain)) return 0;
  if (handled.count(handled_key(parent_relative, blocker)) != 0) return 0;
  // One in its place stays, and what it blocks cannot be placed.
  std::string its_destination;
  LetterPath its_levels;
  destination_of(blocker, options, &its_destination, &its_levels);
  if (its_levels.relative == parent_relative) return 0;
  SpoolDir dir;
  dir.fd = parent;
  dir.relative = parent_relative;
  dir.path = parent_relative.empty() ? run_state.root : run_state.root + "/" + parent_relative;
  return place_one_byte(blocker, dir, options);
}

// The entries of the directory `name` of `parent_fd`, listed through a
// descriptor of its own; 0 with errno when it cannot be opened or read.
int list_subdirectory(int parent_fd, const char* name, DirSnapshot* snapshot, struct stat* st) {
  const int fd = platform->openat(parent_fd, name, kDirFlags, 0);
  if (fd < 0) return 0;
  if (platform->fstat(fd, st) != 0) {
    const int saved = errno;
    platform->close(fd);
    errno = saved;
    return 0;
  }
  DIR* listing = platform->fdopendir(fd);
  if (listing == nullptr) {
    const int saved = errno;
    platform->close(fd);
    errno = saved;
    return 0;
  }
  const int complete = list_directory(listing, fd, snapshot);
  const int saved = errno;
  platform->closedir(listing);
  errno = saved;
  return complete;
}

// What stands in the directory tree that a waiting mailbox's name is taken
// by, rooted at `relative` (its name `name` in `parent_fd`).
struct TreeContents {
  int foreign = 0;             // something that stays: the tree cannot go
  std::vector<int> mailboxes;  // waiting mailboxes still in it (their index)
};

// In a dry run the walk has moved nothing out of the tree: an entry counts as
// gone when the walk would move it elsewhere. A performing run looks at what
// is left.
int leaves_in_dry_run(const std::string& entry, const std::string& relative, int is_directory,
                      const ConvertOptions& options) {
  if (is_directory && entry.find(".bin") == std::string::npos &&
      entry.find(".BIN") == std::string::npos) {
    return 0;
  }
  if (entry.size() == 1) return 0;  // a waiting mailbox, or one in its place
  std::string destination;
  LetterPath levels;
  destination_of(entry, options, &destination, &levels);
  return levels.relative != relative;
}

// Looks through the letter directory `name` of `parent_fd` (`relative` below
// the root) and what it holds: only empty one-byte letter directories of a
// trusted owner, within the letter levels, and waiting mailboxes may be in it.
void look_through(int parent_fd, const std::string& name, const std::string& relative, int level,
                  const ConvertOptions& options, TreeContents* contents) {
  DirSnapshot snapshot;
  struct stat st;
  if (level > 2 || !list_subdirectory(parent_fd, name.c_str(), &snapshot, &st) ||
      !trusted_directory(st.st_uid)) {
    contents->foreign = 1;
    return;
  }
  const int fd = open_relative(relative, 0);
  for (const ListEntry& item : snapshot.entries) {
    const std::string entry = entry_name(snapshot, item);
    if (item.is_directory && entry.size() == 1 && fd >= 0) {
      look_through(fd, entry, joined(relative, entry), level + 1, options, contents);
      continue;
    }
    if (options.perform != 1 && leaves_in_dry_run(entry, relative, item.is_directory, options)) {
      continue;
    }
    int known = 0;
    for (std::size_t i = 0; i < waiting.size() && !known; ++i) {
      const Waiting& w = waiting[i];
      if (w.relative != relative || w.entry != entry || w.moved_aside) continue;
      known = 1;
      // One placed already (still there in a dry run) counts as gone, one
      // that failed as staying.
      if (w.state == kWaiting) contents->mailboxes.push_back(static_cast<int>(i));
      if (w.state == kFailed) contents->foreign = 1;
    }
    if (!known) contents->foreign = 1;
  }
}

// Removes the letter directory `name` of `parent_fd` (`relative` below the
// root, at letter level `level`) and the letter directories in it, all empty
// by now; rmdir never removes a directory something was put into meanwhile,
// and nothing below the letter levels is gone into. 0 with errno.
int remove_letter_tree(int parent_fd, const std::string& name, const std::string& relative,
                       int level) {
  DirSnapshot snapshot;
  struct stat st;
  if (level > 2) {
    errno = ENOTEMPTY;
    return 0;
  }
  if (!list_subdirectory(parent_fd, name.c_str(), &snapshot, &st)) return 0;
  if (!trusted_directory(st.st_uid)) {
    errno = EPERM;
    return 0;
  }
  forget_letter_dirs(relative);
  if (!snapshot.entries.empty()) {
    const int fd = platform->openat(parent_fd, name.c_str(), kDirFlags, 0);
    if (fd < 0) return 0;
    int ok = 1;
    for (const ListEntry& item : snapshot.entries) {
      const std::string entry = entry_name(snapshot, item);
      if (!item.is_directory || entry.size() != 1) {
        errno = ENOTEMPTY;
        ok = 0;
        break;
      }
      ok = remove_letter_tree(fd, entry, joined(relative, entry), level + 1);
      if (!ok) break;
    }
    const int saved = errno;
    platform->close(fd);
    errno = saved;
    if (!ok) return 0;
  }
  // Only the directory looked at goes, not one swapped in under its name.
  struct stat named;
  if (platform->fstatat(parent_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    errno = ENOTEMPTY;
    return 0;
  }
  return platform->unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

// Returns a mailbox set aside out of a tree that then could not go to where
// the walk found it; where that is gone, it keeps its aside name.
void put_back_into_tree(Waiting* w) {
  const int saved = errno;
  const int from = open_relative(w->relative, 0);
  const int to = open_relative(w->first_relative, 0);
  if (from >= 0 && to >= 0 &&
      rename_noreplace(from, w->entry.c_str(), to, w->first_entry.c_str(), 0) == 0) {
    w->relative = w->first_relative;
    w->entry = w->first_entry;
    w->moved_aside = 0;
  }
  errno = saved;
}

void report_waiting_move(const Waiting& w, const std::string& destination) {
  std::string source = w.path + "/" + w.first_entry;
  forward_slashes(&source);
  log_note("Move %s --> %s\n", source.c_str(), destination.c_str());
}

// Sets the waiting mailbox `w` aside into its destination directory, out of
// the tree its own name is taken by. 1 when done (or, in a dry run, when it
// would be).
int move_waiting_aside(Waiting* w, const ConvertOptions& options) {
  if (options.perform == 1) {
    std::string destination;
    LetterPath levels;
    destination_of(w->name, options, &destination, &levels);
    const int from = open_relative(w->relative, 0);
    const int to = open_relative(levels.relative, 0);
    std::string aside;
    if (from < 0 || to < 0 || !set_aside(from, w->entry, to, w->name, &aside)) return 0;
    w->relative = levels.relative;
    w->entry = aside;
  }
  w->moved_aside = 1;
  return 1;
}

// Places the waiting mailbox `w` once the tree its name is taken by holds
// nothing but empty letter directories: it leaves the tree under an aside
// name, the tree goes, and it takes its name. On a failure it goes back to
// where the walk found it, where that still is.
void place_waiting(Waiting* w, const ConvertOptions& options) {
  std::string destination;
  LetterPath levels;
  destination_of(w->name, options, &destination, &levels);
  report_waiting_move(*w, destination);
  w->state = kFailed;
  if (options.perform != 1) {
    w->state = kDone;
    return;
  }
  const int to = open_relative(levels.relative, 0);
  if (to < 0) {
    log_error("Rename failed %s\n", strerror(errno));
    return;
  }
  const std::string tree = joined(levels.relative, w->name);
  const int inside =
      w->relative == tree || w->relative.compare(0, tree.size() + 1, tree + "/") == 0;
  if (inside && !move_waiting_aside(w, options)) {
    log_error("Rename failed %s\n", strerror(errno));
    return;
  }
  if (!remove_letter_tree(to, w->name, tree, static_cast<int>(levels.ends.size()) + 1) &&
      errno != ENOENT) {
    log_error("Rename failed %s\n", strerror(errno));
    if (inside) put_back_into_tree(w);
    return;
  }
  const int from = open_relative(w->relative, 0);
  int moved = 0;
  if (from < 0) {
    log_error("Rename failed %s\n", strerror(errno));
  } else if (w->entry == w->name) {
    moved = move_with_fallback(from, to, w->name, w->path + "/" + w->first_entry, destination);
  } else if (rename_noreplace(from, w->entry.c_str(), to, w->name.c_str(), 0) == 0) {
    moved = 1;
  } else {
    log_error("Rename failed %s\n", strerror(errno));
    if (inside) put_back_into_tree(w);
  }
  if (moved) w->state = kDone;
}

}  // namespace

int decode_aside_name(const char* entry, std::string* name) {
  const std::size_t prefix = sizeof kAsidePrefix - 1;
  if (strncmp(entry, kAsidePrefix, prefix) != 0) return 0;
  const char* at = entry + prefix;
  for (int i = 0; i < kRandomNameDigits; ++i) {
    if (hex_value(*at++) < 0) return 0;
  }
  if (*at++ != '-') return 0;
  // Only the one-byte names this module sets aside, and none that could not
  // be a mailbox's name.
  if (hex_value(at[0]) < 0 || hex_value(at[1]) < 0 || at[2] != '\0') return 0;
  const char byte = static_cast<char>(hex_value(at[0]) * 16 + hex_value(at[1]));
  if (byte == '\0' || byte == '/' || byte == '.' || byte == '\\') return 0;
  name->assign(1, byte);
  return 1;
}

int names_one_byte_mailbox(const std::string& entry, const SpoolDir& dir) {
  std::string name;
  if (entry.size() != 1 && !decode_aside_name(entry.c_str(), &name)) return 0;
  // Placed ahead of its turn: a letter directory may stand there by now.
  if (handled.count(handled_key(dir.relative, entry)) != 0) return 1;
  // A link or a special file where a letter directory must be stays in the
  // way, as it always did: only mail is moved around.
  struct stat st;
  return platform->fstatat(dir.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

int place_one_byte(const std::string& entry, const SpoolDir& dir, const ConvertOptions& options) {
  std::string name = entry;
  if (entry.size() != 1 && !decode_aside_name(entry.c_str(), &name)) return 0;
  const std::string key = handled_key(dir.relative, entry);
  if (handled.count(key) != 0) return 1;
  std::string destination;
  LetterPath levels;
  destination_of(name, options, &destination, &levels);
  if (levels.relative == dir.relative && entry == name) return 1;
  handled.insert(key);
  // Its own name taken by a directory there: it waits for the walk to empty
  // that directory. A dry run opens no letter directory, so it looks only
  // at the root.
  const int to_dir =
      options.perform == 1 || levels.ends.empty() ? open_relative(levels.relative, 0) : -1;
  struct stat st;
  if (to_dir >= 0 && platform->fstatat(to_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    Waiting w;
    w.relative = w.first_relative = dir.relative;
    w.path = dir.path;
    w.entry = w.first_entry = entry;
    w.name = name;
    waiting.push_back(w);
    return 1;
  }
  std::string source = dir.path + "/" + entry;
  forward_slashes(&source);
  log_note("Move %s --> %s\n", source.c_str(), destination.c_str());
  early_lines++;
  if (options.perform != 1) return 0;
  chain.push_back(Placing{dir.relative, name, entry});
  const std::size_t at = chain.size() - 1;
  int to = open_letter_dir(destination, levels, 1);
  if (to < 0 && errno == ENOTDIR) to = open_after_clearing(source, destination, levels, options);
  const std::string now = chain[at].entry;
  chain.pop_back();
  if (to < 0) {
    log_error("Rename failed %s\n", strerror(errno));
    if (now != entry) put_back(dir.fd, now, name);
    return 0;
  }
  if (now == name) {
    return move_with_fallback(dir.fd, to, name, source, destination);
  }
  if (rename_noreplace(dir.fd, now.c_str(), to, name.c_str(), 0) == 0) return 1;
  log_error("Rename failed %s\n", strerror(errno));
  if (now != entry) put_back(dir.fd, now, name);
  return 0;
}

int open_blocked_letter_dir(const std::string& source, const std::string& destination,
                            const LetterPath& levels, const ConvertOptions& options) {
  return open_after_clearing(source, destination, levels, options);
}

namespace {

int open_after_clearing(const std::string& source, const std::string& destination,
                        const LetterPath& levels, const ConvertOptions& options) {
  const long lines_before = early_lines;
  int to = -1;
  errno = ENOTDIR;
  for (int tries = 0; to < 0 && errno == ENOTDIR && tries < kMaxChain; ++tries) {
    if (!clear_one_blocker(destination, levels, options)) {
      errno = ENOTDIR;
      break;
    }
    to = open_letter_dir(destination, levels, 1);
  }
  if (early_lines != lines_before) {
    const int saved = errno;
    log_note("Move %s --> %s\n", source.c_str(), destination.c_str());
    errno = saved;
  }
  return to;
}

}  // namespace

void place_waiting_mailboxes(const ConvertOptions& options) {
  for (int progress = 1; progress && run_state.stop_signal == 0;) {
    progress = 0;
    // Each one whose name's tree holds nothing else now.
    for (Waiting& w : waiting) {
      if (w.state != kWaiting || run_state.stop_signal != 0) continue;
      std::string destination;
      LetterPath levels;
      destination_of(w.name, options, &destination, &levels);
      const int to = open_relative(levels.relative, 0);
      TreeContents contents;
      if (to >= 0) {
        look_through(to, w.name, joined(levels.relative, w.name),
                     static_cast<int>(levels.ends.size()) + 1, options, &contents);
      }
      if (to < 0 || contents.foreign) {
        report_waiting_move(w, destination);
        // A dry run announces moves; it reports no failures.
        if (options.perform == 1)
          log_error("Rename failed %s\n", strerror(to < 0 ? errno : ENOTEMPTY));
        w.state = kFailed;
        progress = 1;
        continue;
      }
      int alone = 1;
      for (int i : contents.mailboxes) alone = alone && &waiting[i] == &w;
      if (!alone) continue;
      place_waiting(&w, options);
      progress = 1;
    }
    if (progress) continue;
    // The rest wait for each other (a's name taken by the directory holding
    // b, b's by the one holding a): the first one's tree is emptied by
    // setting the others in it aside.
    for (Waiting& w : waiting) {
      if (w.state != kWaiting || progress) continue;
      std::string destination;
      LetterPath levels;
      destination_of(w.name, options, &destination, &levels);
      const int to = open_relative(levels.relative, 0);
      TreeContents contents;
      if (to < 0) continue;
      look_through(to, w.name, joined(levels.relative, w.name),
                   static_cast<int>(levels.ends.size()) + 1, options, &contents);
      if (contents.foreign) continue;
      for (int i : contents.mailboxes) {
        if (&waiting[i] != &w && move_waiting_aside(&waiting[i], options)) progress = 1;
      }
    }
  }
  for (Waiting& w : waiting) {
    if (w.state != kWaiting || run_state.stop_signal != 0) continue;
    std::string destination;
    LetterPath levels;
    destination_of(w.name, options, &destination, &levels);
    report_waiting_move(w, destination);
    if (options.perform == 1) log_error("Rename failed %s\n", strerror(ENOTEMPTY));
  }
  waiting.clear();
  handled.clear();
  chain.clear();
}
