#include "convert/one_byte.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "convert/census.h"
#include "convert/copy.h"
#include "convert/move.h"
#include "convert/name_exchange.h"
#include "convert/platform.h"

namespace {

// Bounds the mailboxes placed ahead of their turn for one move: each is a
// different one-byte name, so a longer chain would be a loop.
constexpr int kMaxChain = 300;

// A one-byte mailbox whose placement has begun further up the stack, and the
// directory it is in now: when a circle of placements comes back to it, it
// waits in the directory that takes its name.
struct Placing {
  std::string relative;
  std::string name;
  std::uint64_t inode;  // the file the census listed under that name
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

// Mailboxes parked in the directory that holds their name, by a second
// link: the directory their first link is in (below the root), and that
// link. The directory takes it along when it goes.
struct Parked {
  std::size_t index;     // of the waiting mailbox
  std::string relative;  // where its first link is
  NamedFile link;
};
std::vector<Parked> parked;

// A waiting mailbox that took its name from a directory: its first link and
// the directory (under a temporary name now) stay until the circle it may
// be part of is placed, or put back.
struct Taken {
  std::size_t index;
  std::string from;  // its first link's directory below the root
  std::string dir;   // the directory of its name below the root
  std::string temporary;
  struct stat st;  // the mailbox
};
std::vector<Taken> taken;

// Move lines of mailboxes placed ahead of their turn so far: the move that
// made way for them says its Move line again after theirs.
long early_lines = 0;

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

// 1 when the layout of the run gives the name `entry` of the directory
// `relative` below the root to a letter directory: a one-byte mailbox that
// leaves it passes it to a directory of the run's in the same step, so that
// no one else takes it between the mailbox's move and the creation of the
// directory. The first level of "-hash 1" is a letter reached from "a" by a
// signed sum of bytes, "H" to "z"; the levels of "-hash 2" are lower-cased
// bytes.
int names_letter_directory(const std::string& relative, const std::string& entry,
                           const ConvertOptions& options) {
  const char c = entry[0];
  if (options.scheme == 1) return relative.empty() && c >= 'a' - 25 && c <= 'z';
  if (options.scheme == 2)
    return relative.find('/') == std::string::npos && !(c >= 'A' && c <= 'Z');
  return 0;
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
      if (!give_name_to_directory(parent, blocker, -1, placing.inode)) return 0;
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
  // A copy of a name that stands at more than one place is not moved out of
  // the way: that would give it the name's place, however deep the chain.
  if (handled.count(handled_key(parent_relative, blocker)) == 0 &&
      chain.size() < static_cast<std::size_t>(kMaxChain) &&
      !census_duplicate_in(blocker, parent_relative, its_levels.relative)) {
    SpoolDir dir;
    dir.fd = parent;
    dir.relative = parent_relative;
    dir.path = parent_relative.empty() ? run_state.root : run_state.root + "/" + parent_relative;
    if (place_one_byte(blocker, dir, options)) return 1;
  }
  errno = ENOTDIR;
  return 0;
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
  if (is_directory && !names_bin_directory(entry.c_str())) return 0;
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

// Links the waiting mailbox `w`, whose own placement is under way further
// up (a circle), into the directory its name is held by, out of the way of
// the one being placed: its first link keeps its name where it is until that
// directory goes, in one exchange with the mailbox whose name it is. 1 when
// done (or, in a dry run, when it would be).
int park(std::size_t index, const ConvertOptions& options) {
  Waiting& w = waiting[index];
  std::string destination;
  LetterPath levels;
  destination_of(w.name, options, &destination, &levels);
  const std::string tree = joined(levels.relative, w.name);
  if (options.perform == 1) {
    const int from = open_relative(w.relative);
    const int to = open_relative(tree);
    struct stat mailbox;
    struct stat there;
    if (from < 0 || to < 0 || !stat_entry(from, w.name, &mailbox)) return 0;
    // A killed run may have linked it there already.
    if (platform->linkat(from, w.name.c_str(), to, w.name.c_str(), 0) != 0 &&
        !(errno == EEXIST && stat_entry(to, w.name, &there) && same_file(there, mailbox))) {
      return 0;
    }
    parked.push_back(Parked{index, w.relative, NamedFile{w.name, mailbox}});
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
    if (options.perform == 1) {
      log_error("Rename failed %s: %s stays there\n", strerror(ENOTEMPTY),
                path_of("", contents.foreign).c_str());
    }
    return 0;
  }
  if (options.perform != 1) return 1;
  std::vector<NamedFile> second_names;
  // What the circle set aside or left there is the circle's.
  for (const Parked& p : parked) {
    if (p.relative == tree) second_names.push_back(p.link);
  }
  for (const Taken& t : taken) {
    if (t.from == tree) second_names.push_back(NamedFile{waiting[t.index].name, t.st});
  }
  const int from = open_relative(w.relative);
  std::string temporary;
  if (from >= 0 && take_name_from_directory(from, name, to, tree, second_names, &temporary)) {
    struct stat st = {};
    stat_entry(to, name, &st);
    taken.push_back(Taken{index, w.relative, levels.relative, temporary, st});
    return 1;
  }
  if (errno == ENOTEMPTY && to >= 0) {
    // Something came into the directory since it was looked through: a
    // second look names it.
    TreeContents again;
    again.tree = tree;
    look_through(to, name, tree, static_cast<int>(levels.ends.size()) + 1, options, &again);
    if (!again.foreign.empty()) {
      log_error("Rename failed %s: %s stays there\n", strerror(ENOTEMPTY),
                path_of("", again.foreign).c_str());
      return 0;
    }
    errno = ENOTEMPTY;
  }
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

// Ends the placements of one circle: when it broke with a mailbox set
// aside in it (`parked_before` and on), every name it took goes back to
// the directory that had it, and set-aside mailboxes lose their second
// link, so that each is where it was; else the first links and the
// directories go.
void end_circle(int broke, std::size_t parked_before) {
  if (broke && parked.size() > parked_before) {
    for (auto t = taken.rbegin(); t != taken.rend(); ++t) {
      Waiting& w = waiting[t->index];
      const int dir = open_relative(t->dir);
      if (dir < 0 || !put_back_taken_name(t->st, w.name, dir, t->temporary)) continue;
      w.state = kFailed;
      std::string source = w.path + "/" + w.name;
      forward_slashes(&source);
      log_note("Put back %s\n", source.c_str());
    }
    for (std::size_t i = parked_before; i < parked.size(); ++i) {
      const Parked& p = parked[i];
      Waiting& w = waiting[p.index];
      const int first = open_relative(p.relative);
      const int second = open_relative(w.relative);
      struct stat now;
      if (first >= 0 && second >= 0 && stat_entry(first, w.name, &now) &&
          same_file(now, p.link.st) && stat_entry(second, w.name, &now) &&
          same_file(now, p.link.st) && platform->unlinkat(second, w.name.c_str(), 0) == 0) {
        w.relative = p.relative;
      }
    }
    taken.clear();
  }
  for (const Taken& t : taken) {
    // A first link in a directory that has gone since goes with it.
    const int dir = open_relative(t.dir);
    const int from = open_relative(t.from);
    if (dir >= 0) finish_taken_name(from, waiting[t.index].name, dir, t.temporary);
  }
  taken.clear();
  parked.resize(parked_before);
}

// A killed run may have linked the one-byte mailbox `entry` of `dir` into
// the directory that holds its name at its destination `levels` (parking
// it): that second link goes, and so does any wait for it.
void drop_parked_link(const std::string& entry, const SpoolDir& dir, const LetterPath& levels) {
  const std::string tree = joined(levels.relative, entry);
  if (dir.relative == tree) return;
  const int fd = open_relative(tree);
  struct stat here;
  struct stat there;
  if (fd < 0 || !stat_entry(dir.fd, entry, &here) || !stat_entry(fd, entry, &there) ||
      !same_file(here, there) || platform->unlinkat(fd, entry.c_str(), 0) != 0) {
    return;
  }
  log_note("Removed second link %s\n", path_of(tree, entry).c_str());
  const auto found = waiting_at.find(handled_key(tree, entry));
  if (found != waiting_at.end()) waiting[found->second].state = kDone;
}

// Moves the one-byte mailbox `entry` of `from` (`relative` below the root)
// to `to`, passing its name to a new letter directory where the layout
// gives it one. Says a failure; 1 when moved.
int place_from(int from, int to, const std::string& entry, std::uint64_t inode,
               const std::string& relative, const std::string& source,
               const std::string& destination, const ConvertOptions& options) {
  // Across file systems there is no second link: the mailbox is copied,
  // and its name is free from the copy's end until the directory is made.
  if (names_letter_directory(relative, entry, options)) {
    if (give_name_to_directory(from, entry, to, inode)) return 1;
    if (errno == ESTALE) return report_changed_since_listed(source);
    if (errno != EXDEV) {
      log_error("Rename failed %s\n", strerror(errno));
      return 0;
    }
  }
  return move_listed_file(from, to, entry, inode, source, destination);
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
  // Only a file the census listed here moves, and only that very file: one
  // made since (where a letter directory must go, say) is left, and said
  // once however many moves it stands in the way of. A dry run moves
  // nothing, so a listed name is enough.
  std::uint64_t inode = 0;
  if (!census_saw(entry, dir, DT_REG, options.perform == 1 ? &inode : nullptr)) {
    return report_changed_since_listed(source);
  }
  // A dry run opens no letter directory, so it looks only at the root.
  const int to_dir =
      options.perform == 1 || levels.ends.empty() ? open_relative(levels.relative) : -1;
  struct stat there;
  struct stat here;
  if (to_dir >= 0 && stat_entry(to_dir, entry, &there)) {
    if (S_ISDIR(there.st_mode)) {
      if (options.perform == 1) drop_parked_link(entry, dir, levels);
      waiting_at[key] = waiting.size();
      waiting.push_back(Waiting{dir.relative, dir.path, entry, kWaiting});
      return 1;
    }
    // A killed run linked the mailbox at its place already; a name a letter
    // directory takes is passed on below, with that link.
    if (options.perform == 1 && !names_letter_directory(dir.relative, entry, options) &&
        stat_entry(dir.fd, entry, &here) && same_file(here, there) &&
        platform->unlinkat(dir.fd, entry.c_str(), 0) == 0) {
      log_note("Removed second link %s\n", source.c_str());
      return 1;
    }
  }
  log_note("Move %s --> %s\n", source.c_str(), destination.c_str());
  early_lines++;
  if (options.perform != 1) return 0;
  chain.push_back(Placing{dir.relative, entry, inode});
  int to = open_letter_dir(destination, levels, 1);
  if (to < 0 && errno == ENOTDIR) {
    to = open_blocked_letter_dir(source, destination, levels, options);
  }
  const std::string now = chain.back().relative;
  chain.pop_back();
  if (to >= 0 && now == levels.relative) return 1;
  const int from = to < 0 || now == dir.relative ? dir.fd : open_relative(now);
  if (to >= 0 && from >= 0 &&
      place_from(from, to, entry, inode, now, source, destination, options)) {
    return 1;
  }
  if (to < 0 || from < 0) report_rename_failure(destination, levels, errno);
  // A circle that broke after this mailbox gave its name to a directory
  // gives it back, so that it is where it was; its link inside goes with
  // the directory.
  const int back = now == dir.relative ? -1 : open_relative(now);
  std::string temporary;
  if (back >= 0 && take_name_from_directory(back, entry, dir.fd, now, {}, &temporary)) {
    finish_taken_name(-1, entry, dir.fd, temporary);
  }
  return 0;
}

void report_rename_failure(const std::string& destination, const LetterPath& levels, int error) {
  std::string parent_relative;
  std::string blocker;
  if (error == ENOTDIR) find_blocker(destination, levels, &parent_relative, &blocker);
  if (blocker.empty()) {
    log_error("Rename failed %s\n", strerror(error));
  } else {
    log_error("Rename failed %s: %s stays there\n", strerror(error),
              path_of(parent_relative, blocker).c_str());
  }
}

int open_blocked_letter_dir(const std::string& source, const std::string& destination,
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

void place_waiting_mailboxes(const ConvertOptions& options) {
  for (std::size_t i = 0; i < waiting.size() && run_state.stop_signal == 0; ++i) {
    const std::size_t parked_before = parked.size();
    end_circle(!settle(i, options, 0), parked_before);
  }
  waiting.clear();
  waiting_at.clear();
  parked.clear();
  handled.clear();
  chain.clear();
}
