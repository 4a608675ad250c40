#include "convert/one_byte.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "convert/move.h"
#include "convert/platform.h"

namespace {

// Bounds the mailboxes placed ahead of their turn for one move: each is a
// different one-byte name, so a longer chain would be a loop.
constexpr int kMaxChain = 300;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A one-byte mailbox whose placement has begun further up the stack, and the
// directory it is in now: when a circle of placements comes back to it, it
// waits in the directory that takes its name.
struct Placing {
  std::string relative;
  std::string name;
};
std::vector<Placing> chain;

// Entries handled ahead of the walk ("relative/entry"); the walk passes over
// them.
std::unordered_set<std::string> handled;

// A mailbox whose own name a directory at its destination holds.
enum { kWaiting, kBusy, kDone, kFailed };
struct Waiting {
  std::string relative;  // its directory below the root now
  std::string path;      // the directory the walk found it in, as the walk names it
  std::string name;
  int state = kWaiting;
};
std::vector<Waiting> waiting;
// "relative/name" of each place a waiting mailbox is or was: its index.
std::unordered_map<std::string, std::size_t> waiting_at;

// Move lines of mailboxes placed ahead of their turn so far: the move that
// made way for them says its Move line again after theirs.
long early_lines = 0;

int open_after_clearing(const std::string& source, const std::string& destination,
                        const LetterPath& levels, const ConvertOptions& options);

std::string handled_key(const std::string& relative, const std::string& entry) {
  return relative + "/" + entry;
}

std::string joined(const std::string& relative, const std::string& name) {
  return relative.empty() ? name : relative + "/" + name;
}

std::string path_of(const std::string& relative, const std::string& name) {
  std::string path = run_state.root + "/" + joined(relative, name);
  forward_slashes(&path);
  return path;
}

// The letter directory `relative` below the root, opened the way moves open
// their destinations; -1 with errno.
int open_relative(const std::string& relative) {
  if (relative.empty()) return run_state.root_fd;
  const std::string text = run_state.root + "/" + relative + "/x";
  LetterPath levels;
  letter_path_of(text, run_state.root.size(), &levels);
  return open_letter_dir(text, levels, 0);
}

int stat_entry(int dir, const std::string& name, struct stat* st) {
  return platform->fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

int same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void close_quietly(int fd) {
  const int saved = errno;
  platform->close(fd);
  errno = saved;
}

// Turns the mailbox `name` of `parent` into parent/name/name: a fresh
// directory of the run's gets a second link of the mailbox and the parent's
// owner, group and bits, then takes the mailbox's name in one exchange; the
// first link, now under the directory's temporary name, goes last. A
// delivery meanwhile lands in the same file. 0 with errno, with the mailbox
// under its name and nothing of the run's left.
int give_name_to_directory(int parent, const std::string& name) {
  struct stat parent_st;
  struct stat mailbox;
  if (platform->fstat(parent, &parent_st) != 0 || !stat_entry(parent, name, &mailbox)) return 0;
  std::string temporary;
  const int fd = open_fresh_directory(parent, &temporary);
  if (fd < 0) return 0;
  struct stat made;
  struct stat link;
  struct stat now;
  const int linked = platform->fstat(fd, &made) == 0 &&
                     platform->linkat(parent, name.c_str(), fd, name.c_str(), 0) == 0;
  int ok =
      linked && stat_entry(fd, name, &link) && same_file(link, mailbox) &&
      platform->fchown(fd, parent_st.st_uid, parent_st.st_gid) == 0 &&
      platform->fchmod(fd, parent_st.st_mode & 07777) == 0 && stat_entry(parent, temporary, &now) &&
      same_file(now, made) &&
      platform->renameat2(parent, temporary.c_str(), parent, name.c_str(), RENAME_EXCHANGE) == 0;
  if (ok) {
    // What left the name must be the file linked inside, or it goes back.
    if (stat_entry(parent, temporary, &now) && same_file(now, link) &&
        stat_entry(parent, name, &now) && same_file(now, made)) {
      platform->unlinkat(parent, temporary.c_str(), 0);
      close_quietly(fd);
      return 1;
    }
    platform->renameat2(parent, temporary.c_str(), parent, name.c_str(), RENAME_EXCHANGE);
    errno = EPERM;
  }
  const int saved = errno;
  if (linked && stat_entry(fd, name, &now) && same_file(now, mailbox)) {
    platform->unlinkat(fd, name.c_str(), 0);
  }
  platform->unlinkat(parent, temporary.c_str(), AT_REMOVEDIR);
  close_quietly(fd);
  errno = saved;
  return 0;
}

// The names in the directory `name` of `parent` (its status into `*st`); 0
// with errno when it cannot be opened or read.
int list_names(int parent, const std::string& name, std::vector<std::string>* names,
               struct stat* st) {
  const int fd = platform->openat(parent, name.c_str(), kDirFlags, 0);
  if (fd < 0) return 0;
  DIR* listing = platform->fstat(fd, st) == 0 ? platform->fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    close_quietly(fd);
    return 0;
  }
  errno = 0;
  for (const struct dirent* e; (e = platform->readdir(listing)) != nullptr; errno = 0) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  }
  const int complete = errno == 0;
  const int saved = errno;
  platform->closedir(listing);
  errno = saved;
  return complete;
}

// 1 when the directory `name` of `parent` holds nothing but one-byte
// directories holding nothing else (down to the letter levels) and, at the
// top, the file `mailbox` under `allowed`.
int holds_nothing_else(int parent, const std::string& name, const std::string& allowed,
                       const struct stat* mailbox, int level) {
  std::vector<std::string> names;
  struct stat st;
  if (!list_names(parent, name, &names, &st)) return 0;
  const int fd = names.empty() ? -1 : platform->openat(parent, name.c_str(), kDirFlags, 0);
  int empty = 1;
  for (const std::string& entry : names) {
    struct stat here;
    empty = empty && fd >= 0 && stat_entry(fd, entry, &here);
    if (!empty) break;
    if (mailbox != nullptr && entry == allowed && same_file(here, *mailbox)) continue;
    empty = S_ISDIR(here.st_mode) && entry.size() == 1 && level < 2 &&
            holds_nothing_else(fd, entry, "", nullptr, level + 1);
    if (!empty) break;
  }
  if (fd >= 0) close_quietly(fd);
  return empty;
}

// Gives the mailbox `name` of `from` the name `name` in `dir`, which the
// directory tree `tree_relative` holds: a second link of the mailbox under a
// fresh temporary name in `dir` takes the name in one exchange; once the
// tree, now under the temporary name, proves to hold nothing but empty
// one-byte directories and the mailbox, the first link goes and so does
// the tree. 0 with errno, with the mailbox where it was and nothing left.
int take_name_from_directory(int from, const std::string& name, int dir,
                             const std::string& tree_relative) {
  struct stat mailbox;
  struct stat tree;
  if (!stat_entry(from, name, &mailbox) || !stat_entry(dir, name, &tree)) return 0;
  std::string temporary;
  int linked = 0;
  for (int tries = 0; tries < kUnfinishedTries && !linked; ++tries) {
    if (!random_name(kUnfinishedPrefix, &temporary)) return 0;
    linked = platform->linkat(from, name.c_str(), dir, temporary.c_str(), 0) == 0;
    if (!linked && errno != EEXIST) return 0;
  }
  if (!linked) {
    errno = EAGAIN;
    return 0;
  }
  struct stat now;
  int ok = stat_entry(dir, temporary, &now) && same_file(now, mailbox) &&
           platform->renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0;
  if (ok && !(stat_entry(dir, name, &now) && same_file(now, mailbox) &&
              stat_entry(dir, temporary, &now) && same_file(now, tree) &&
              holds_nothing_else(dir, temporary, name, &mailbox, 0))) {
    // Something came into the tree meanwhile, or something else was
    // swapped in: the names go back.
    platform->renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_EXCHANGE);
    errno = ENOTEMPTY;
    ok = 0;
  }
  if (!ok) {
    const int saved = errno;
    if (stat_entry(dir, temporary, &now) && same_file(now, mailbox)) {
      platform->unlinkat(dir, temporary.c_str(), 0);
    }
    errno = saved;
    return 0;
  }
  if (stat_entry(from, name, &now) && same_file(now, mailbox)) {
    platform->unlinkat(from, name.c_str(), 0);
  }
  forget_letter_dirs(tree_relative);
  // Left for the next run when something came in after all.
  remove_leftover_directory(dir, temporary.c_str());
  return 1;
}

// The first level of `levels` that is not a directory: its parent below the
// root into `*parent_relative`, its name into `*blocker`. 0 when none is
// found, or when it is no regular file.
int find_blocker(const std::string& destination, const LetterPath& levels,
                 std::string* parent_relative, std::string* blocker) {
  parent_relative->clear();
  for (std::size_t i = 0; i < levels.ends.size(); ++i) {
    const std::string level = destination.substr(levels.ends[i] - levels.sizes[i], levels.sizes[i]);
    const int parent = open_relative(*parent_relative);
    struct stat st;
    if (parent < 0 || !stat_entry(parent, level, &st)) return 0;
    if (!S_ISDIR(st.st_mode)) {
      *blocker = level;
      return S_ISREG(st.st_mode);
    }
    *parent_relative = joined(*parent_relative, level);
  }
  return 0;
}

// Makes way for a level of `destination` by placing the one-byte mailbox
// that stands there. 1 when something was done and opening is worth another
// try; 0 with errno.
int clear_one_blocker(const std::string& source, const std::string& destination,
                      const LetterPath& levels, const ConvertOptions& options) {
  std::string parent_relative;
  std::string blocker;
  if (!find_blocker(destination, levels, &parent_relative, &blocker) || blocker.size() != 1 ||
      blocker[0] == '\\') {
    errno = ENOTDIR;
    return 0;
  }
  const int parent = open_relative(parent_relative);
  if (parent < 0) return 0;
  const std::string place = joined(parent_relative, blocker);
  for (Placing& placing : chain) {
    if (placing.relative == parent_relative && placing.name == blocker) {
      // A circle of placements came back to it (or it is the one placed,
      // and its place is inside): it goes into the directory that takes
      // its name.
      if (!give_name_to_directory(parent, blocker)) return 0;
      placing.relative = place;
      return 1;
    }
  }
  std::string its_destination;
  LetterPath its_levels;
  destination_of(blocker, options, &its_destination, &its_levels);
  if (its_levels.relative == parent_relative) {
    // The mailbox is in its place: it keeps it, since moving it would send
    // its mail where no program looks, while the name that needs the letter
    // directory stays where it is and can be given a place of its own.
    log_note("Name collision: %s is the place of the mailbox %s and the letter directory of %s\n",
             path_of(parent_relative, blocker).c_str(), blocker.c_str(), source.c_str());
    errno = ENOTDIR;
    return 0;
  }
  if (handled.count(handled_key(parent_relative, blocker)) != 0 ||
      chain.size() >= static_cast<std::size_t>(kMaxChain)) {
    errno = ENOTDIR;
    return 0;
  }
  SpoolDir dir;
  dir.fd = parent;
  dir.relative = parent_relative;
  dir.path = parent_relative.empty() ? run_state.root : run_state.root + "/" + parent_relative;
  if (place_one_byte(blocker, dir, options)) return 1;
  errno = ENOTDIR;
  return 0;
}

int open_after_clearing(const std::string& source, const std::string& destination,
                        const LetterPath& levels, const ConvertOptions& options) {
  const long lines_before = early_lines;
  int to = -1;
  errno = ENOTDIR;
  for (int tries = 0; to < 0 && errno == ENOTDIR && tries < kMaxChain; ++tries) {
    if (!clear_one_blocker(source, destination, levels, options)) break;
    to = open_letter_dir(destination, levels, 1);
  }
  if (early_lines != lines_before) {
    const int saved = errno;
    log_note("Move %s --> %s\n", source.c_str(), destination.c_str());
    errno = saved;
  }
  return to;
}

// What the directory tree holding a waiting mailbox's name holds.
struct TreeContents {
  std::string tree;                    // the tree's top below the root
  std::string foreign;                 // the first entry that stays there
  int collides = 0;                    // that entry's place is in the tree
  std::vector<std::size_t> mailboxes;  // waiting mailboxes in it
};

// In a dry run the walk has moved nothing out of the tree: an entry counts
// as gone when the walk would move it elsewhere.
int leaves_in_dry_run(const std::string& entry, const std::string& relative, int is_directory,
                      const ConvertOptions& options) {
  if (is_directory && entry.find(".bin") == std::string::npos &&
      entry.find(".BIN") == std::string::npos) {
    return 0;
  }
  if (entry.size() == 1) return 0;
  std::string destination;
  LetterPath levels;
  destination_of(entry, options, &destination, &levels);
  return levels.relative != relative;
}

// Looks through the directory `name` of `parent` (`relative` below the root)
// and what it holds, up to its first entry that stays.
void look_through(int parent, const std::string& name, const std::string& relative, int level,
                  const ConvertOptions& options, TreeContents* contents) {
  std::vector<std::string> names;
  struct stat st;
  if (level > 2 || !list_names(parent, name, &names, &st) || !trusted_directory(st.st_uid)) {
    contents->foreign = relative;
    return;
  }
  const int fd = names.empty() ? -1 : open_relative(relative);
  for (const std::string& entry : names) {
    if (run_state.stop_signal != 0 || !contents->foreign.empty()) return;
    struct stat here;
    if (fd < 0 || !stat_entry(fd, entry, &here)) {
      contents->foreign = joined(relative, entry);
      return;
    }
    const int is_directory = S_ISDIR(here.st_mode);
    if (is_directory && entry.size() == 1) {
      look_through(fd, entry, joined(relative, entry), level + 1, options, contents);
      continue;
    }
    if (options.perform != 1 && leaves_in_dry_run(entry, relative, is_directory, options)) continue;
    const auto found = waiting_at.find(handled_key(relative, entry));
    const int state = found == waiting_at.end() ? kFailed : waiting[found->second].state;
    // One placed already is still there in a dry run.
    if (state == kWaiting || state == kBusy) contents->mailboxes.push_back(found->second);
    if (state != kFailed) continue;
    contents->foreign = joined(relative, entry);
    std::string destination;
    LetterPath levels;
    destination_of(entry, options, &destination, &levels);
    const std::string& tree = contents->tree;
    contents->collides =
        S_ISREG(here.st_mode) &&
        (levels.relative == tree || levels.relative.compare(0, tree.size() + 1, tree + "/") == 0);
  }
}

// Moves the waiting mailbox `w`, whose own placement is under way further up
// (a circle), into the directory its name is held by, out of the way of
// the one being placed. 1 when done (or, in a dry run, when it would be).
int park(std::size_t index, const ConvertOptions& options) {
  Waiting& w = waiting[index];
  std::string destination;
  LetterPath levels;
  destination_of(w.name, options, &destination, &levels);
  const std::string tree = joined(levels.relative, w.name);
  if (options.perform == 1) {
    const int from = open_relative(w.relative);
    const int to = open_relative(tree);
    if (from < 0 || to < 0 || rename_noreplace(from, w.name.c_str(), to, w.name.c_str(), 0) != 0) {
      return 0;
    }
  }
  w.relative = tree;
  waiting_at[handled_key(tree, w.name)] = index;
  return 1;
}

int settle(std::size_t index, const ConvertOptions& options, int depth);

// Places the waiting mailbox `index` (marked busy), the waiting mailboxes
// in the tree holding its name first. 1 when placed.
int settle_busy(std::size_t index, const ConvertOptions& options, int depth) {
  std::string destination;
  LetterPath levels;
  destination_of(waiting[index].name, options, &destination, &levels);
  const std::string name = waiting[index].name;
  const std::string tree = joined(levels.relative, name);
  const int to = open_relative(levels.relative);
  TreeContents contents;
  contents.tree = tree;
  if (to < 0) {
    contents.foreign = levels.relative;
  } else {
    look_through(to, name, tree, static_cast<int>(levels.ends.size()) + 1, options, &contents);
  }
  for (std::size_t i = 0; i < contents.mailboxes.size() && contents.foreign.empty(); ++i) {
    const std::size_t other = contents.mailboxes[i];
    if (run_state.stop_signal != 0) return 0;
    if (other == index) continue;
    const int placed = waiting[other].state == kBusy
                           ? park(other, options)
                           : depth < kMaxChain && settle(other, options, depth + 1);
    if (!placed) contents.foreign = joined(waiting[other].relative, waiting[other].name);
  }
  if (run_state.stop_signal != 0) return 0;
  const Waiting& w = waiting[index];
  std::string source = w.path + "/" + name;
  forward_slashes(&source);
  log_note("Move %s --> %s\n", source.c_str(), destination.c_str());
  if (!contents.foreign.empty()) {
    if (contents.collides) {
      log_note("Name collision: %s is the place of the mailbox %s and the letter directory of %s\n",
               destination.c_str(), name.c_str(), path_of("", contents.foreign).c_str());
    }
    // A dry run announces moves; it reports no failures.
    if (options.perform == 1) log_error("Rename failed %s\n", strerror(ENOTEMPTY));
    return 0;
  }
  if (options.perform != 1) return 1;
  const int from = open_relative(w.relative);
  if (from >= 0 && take_name_from_directory(from, name, to, tree)) return 1;
  log_error("Rename failed %s\n", strerror(errno));
  return 0;
}

int settle(std::size_t index, const ConvertOptions& options, int depth) {
  if (waiting[index].state != kWaiting) return waiting[index].state == kDone;
  waiting[index].state = kBusy;
  const int placed = settle_busy(index, options, depth);
  waiting[index].state = placed ? kDone : kFailed;
  return placed;
}

}  // namespace

int names_one_byte_mailbox(const std::string& entry, const SpoolDir& dir) {
  if (entry.size() != 1) return 0;
  // Placed ahead of its turn: a letter directory may stand there by now.
  if (handled.count(handled_key(dir.relative, entry)) != 0) return 1;
  // A link or a special file where a letter directory must be stays in the
  // way: only mail is moved around.
  struct stat st;
  return stat_entry(dir.fd, entry, &st) && S_ISREG(st.st_mode);
}

int place_one_byte(const std::string& entry, const SpoolDir& dir, const ConvertOptions& options) {
  const std::string key = handled_key(dir.relative, entry);
  if (handled.count(key) != 0) return 1;
  std::string destination;
  LetterPath levels;
  destination_of(entry, options, &destination, &levels);
  if (levels.relative == dir.relative) return 1;
  handled.insert(key);
  std::string source = dir.path + "/" + entry;
  forward_slashes(&source);
  // A dry run opens no letter directory, so it looks only at the root.
  const int to_dir =
      options.perform == 1 || levels.ends.empty() ? open_relative(levels.relative) : -1;
  struct stat there;
  struct stat here;
  if (to_dir >= 0 && stat_entry(to_dir, entry, &there)) {
    if (S_ISDIR(there.st_mode)) {
      waiting_at[key] = waiting.size();
      waiting.push_back(Waiting{dir.relative, dir.path, entry, kWaiting});
      return 1;
    }
    // A killed run linked the mailbox at its place already.
    if (options.perform == 1 && stat_entry(dir.fd, entry, &here) && same_file(here, there) &&
        platform->unlinkat(dir.fd, entry.c_str(), 0) == 0) {
      log_note("Removed second link %s\n", source.c_str());
      return 1;
    }
  }
  log_note("Move %s --> %s\n", source.c_str(), destination.c_str());
  early_lines++;
  if (options.perform != 1) return 0;
  chain.push_back(Placing{dir.relative, entry});
  int to = open_letter_dir(destination, levels, 1);
  if (to < 0 && errno == ENOTDIR) to = open_after_clearing(source, destination, levels, options);
  const std::string now = chain.back().relative;
  chain.pop_back();
  if (to >= 0 && now == levels.relative) return 1;
  const int from = to < 0 || now == dir.relative ? dir.fd : open_relative(now);
  if (to < 0 || from < 0) {
    log_error("Rename failed %s\n", strerror(errno));
    return 0;
  }
  return move_with_fallback(from, to, entry, source, destination);
}

int open_blocked_letter_dir(const std::string& source, const std::string& destination,
                            const LetterPath& levels, const ConvertOptions& options) {
  return open_after_clearing(source, destination, levels, options);
}

void place_waiting_mailboxes(const ConvertOptions& options) {
  for (std::size_t i = 0; i < waiting.size() && run_state.stop_signal == 0; ++i) {
    settle(i, options, 0);
  }
  waiting.clear();
  waiting_at.clear();
  handled.clear();
  chain.clear();
}
