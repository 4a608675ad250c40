#include "convert/spool_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "convert/platform.h"
#include "convert/tree.h"
#include "layout/hashed_path.h"
#include "run/progress_line.h"
#include "run/report.h"

const char kUnfinishedPrefix[] = ".skerrow-new-";

int random_name(const char* prefix, std::string* name) {
  unsigned char bits[kRandomNameDigits / 2];
  size_t got = 0;
  // A few bytes come whole once the kernel's pool is ready; before that a
  // signal may cut the wait short, which is worth a few more tries only.
  for (int tries = 0; got < sizeof bits; ++tries) {
    ssize_t n = platform->getrandom(bits + got, sizeof bits - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) errno = EIO;
    if (errno != EINTR || tries + 1 >= kUnfinishedTries) return 0;
  }
  static const char kHex[] = "0123456789abcdef";
  name->assign(prefix);
  for (unsigned char byte : bits) {
    name->push_back(kHex[byte >> 4]);
    name->push_back(kHex[byte & 15]);
  }
  return 1;
}

int unfinished_name(char (&name)[kUnfinishedNameSize]) {
  std::string text;
  if (!random_name(kUnfinishedPrefix, &text)) return 0;
  snprintf(name, sizeof name, "%s", text.c_str());
  return 1;
}

namespace {

// Open letter directories by their relative path. A spool rarely has more
// than a few thousand; past the cap all are closed and reopened on demand,
// which keeps the run below its descriptor limit. The limit is raised as far
// as allowed first: reopening costs two system calls a directory.
constexpr rlim_t kWantedDescriptors = 1 << 16;
// Left for the walk, the log, the copy and its locks.
constexpr rlim_t kSpareDescriptors = 32;
std::size_t max_open_dirs = 0;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A letter directory the run holds open, with what a directory created in it
// takes over. `fd` is -1 for one found untrusted: it is neither reopened nor
// reported again.
struct OpenDir {
  int fd = -1;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  int made_here = 0;  // created by this run, so empty but for what the run put there
};

std::unordered_map<std::string, OpenDir> open_dirs;
std::set<std::string> reported_untrusted;

// The letter directories of one or two one-byte levels ("a", "a/b"), where
// nearly every move goes, found without hashing their paths: pointers into
// open_dirs, whose entries stay where they are until erased. For each first
// byte, a slot for each second byte and one for the first level itself,
// made once a directory of that first byte is found, so a spool of a few
// dozen letters takes a few dozen small blocks. Dropped whenever open_dirs
// loses an entry.
constexpr std::size_t kOwnSlot = 256;
std::vector<std::vector<const OpenDir*>> by_letters;

// The slot of `relative` in by_letters, made with `make`; null when it names
// no one-byte level, or, without `make`, none was made.
const OpenDir** letter_slot(const std::string& relative, int make) {
  const unsigned char* r = reinterpret_cast<const unsigned char*>(relative.data());
  std::size_t second;
  if (relative.size() == 1) {
    second = kOwnSlot;
  } else if (relative.size() == 3 && r[1] == '/') {
    second = r[2];
  } else {
    return nullptr;
  }
  if (by_letters.empty() && make) by_letters.resize(256);
  if (by_letters.empty()) return nullptr;
  std::vector<const OpenDir*>& slots = by_letters[r[0]];
  if (slots.empty() && make) slots.assign(kOwnSlot + 1, nullptr);
  return slots.empty() ? nullptr : &slots[second];
}

// The open directory `relative` names, through by_letters when it can be.
const OpenDir* known_dir(const std::string& relative) {
  const OpenDir** slot = letter_slot(relative, 0);
  if (slot != nullptr && *slot != nullptr) return *slot;
  const auto found = open_dirs.find(relative);
  if (found == open_dirs.end()) return nullptr;
  slot = letter_slot(relative, 1);
  if (slot != nullptr) *slot = &found->second;
  return &found->second;
}

std::size_t open_dirs_cap() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  if (limit.rlim_cur < kWantedDescriptors && limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max < kWantedDescriptors ? limit.rlim_max : kWantedDescriptors;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kWantedDescriptors) {
    limit.rlim_cur = kWantedDescriptors;
  }
  return limit.rlim_cur > 2 * kSpareDescriptors ? limit.rlim_cur - kSpareDescriptors
                                                : kSpareDescriptors;
}

void remember(const std::string& relative, const OpenDir& dir) {
  if (max_open_dirs == 0) max_open_dirs = open_dirs_cap();
  if (open_dirs.size() >= max_open_dirs) close_letter_dirs();
  open_dirs[relative] = dir;
}

// 1 when the entry `name` of `dir_fd` is the directory `open` describes.
int names_open_directory(int dir_fd, const char* name, const struct stat& open) {
  struct stat named;
  return platform->fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// 1 when the directory open as `fd` (status `st`) is one this run has just
// made: the running user's, private and empty. Someone who may rename in the
// parent can put another directory under the temporary name before it is
// opened, even one of root's; none of those is given away.
int is_fresh_directory(int fd, const struct stat& st) {
  // A setgid parent passes its setgid bit on to a directory made in it.
  static const uid_t running_user = geteuid();
  if (st.st_uid != running_user || (st.st_mode & 07777 & ~S_ISGID) != 0700) return 0;
  // Read to the end: an entry too long for what is left of the buffer waits
  // for the next call, so a listing cut short proves nothing.
  alignas(8) char listing[1024];
  for (;;) {
    ssize_t n = platform->getdents64(fd, listing, sizeof listing);
    if (n < 0) return 0;
    if (n == 0) return 1;
    for (ssize_t at = 0; at < n;) {
      const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(listing + at);
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) return 0;
      at += entry->d_reclen;
    }
  }
}

// Creates the letter directory `name` in `parent` and returns its
// descriptor, or -1 with errno. It is made private under a temporary name,
// given the parent's owner, group and bits through its own descriptor, and
// only then given its name: another user never sees it half made, and a run
// killed on the way leaves only the temporary name.
int create_letter_dir(const OpenDir& parent, const char* name) {
  std::string temporary;
  const int fd = open_fresh_directory(parent.fd, &temporary);
  if (fd < 0) return -1;
  struct stat made;
  int ok = platform->fstat(fd, &made) == 0 &&
           platform->fchown(fd, parent.owner, parent.group) == 0 &&
           platform->fchmod(fd, parent.mode) == 0 &&
           rename_noreplace(parent.fd, temporary.c_str(), parent.fd, name, 1) == 0;
  if (ok && !names_open_directory(parent.fd, name, made)) {
    // Someone who may rename in the parent put something else under the
    // temporary name, and the rename named that: the directory held open is
    // not at the letter name, maybe not in the spool at all.
    platform->close(fd);
    errno = EPERM;
    return -1;
  }
  if (ok) return fd;
  int saved = errno;
  platform->close(fd);
  platform->unlinkat(parent.fd, temporary.c_str(), AT_REMOVEDIR);
  errno = saved;
  return -1;
}

// Fills `*dir` with the directory open as `fd`, one this run did not make,
// and what a directory created in it takes over; 0 when it cannot be
// looked at.
int look_at_dir(int fd, OpenDir* dir) {
  struct stat st;
  if (platform->fstat(fd, &st) != 0) return 0;
  *dir = OpenDir{fd, st.st_uid, st.st_gid, st.st_mode & 07777, 0};
  return 1;
}

// Opens the level `name` of `parent`, creating it when asked and missing;
// fills `*dir` and returns 1, or returns 0 with errno set, after any message.
int open_level(const OpenDir& parent, const char* name, const std::string& path, int create,
               OpenDir* dir) {
  // In a directory this run made, a level not yet open is one not yet made.
  int fd = -1;
  if (parent.made_here && create) {
    errno = ENOENT;
  } else {
    fd = platform->openat(parent.fd, name, kDirFlags, 0);
  }
  if (fd < 0 && errno == ENOENT && create) {
    fd = create_letter_dir(parent, name);
    if (fd >= 0) {
      *dir = parent;
      dir->fd = fd;
      dir->made_here = 1;
      progress_letter_dir_made();
      return 1;
    }
    // Made by someone else meanwhile: use theirs if it may be used.
    if (errno == EEXIST) fd = platform->openat(parent.fd, name, kDirFlags, 0);
    if (fd < 0 && errno != EEXIST && errno != ENOTDIR && errno != ELOOP) {
      int error = errno;
      log_note("Create failed %s %d %s\n", path.c_str(), error, strerror(error));
      errno = error;
    }
  }
  if (fd < 0) {
    // A link, a mailbox or anything else where a letter directory should be.
    if (errno == ELOOP || errno == EEXIST) errno = ENOTDIR;
    return 0;
  }
  if (!look_at_dir(fd, dir)) {
    close_quietly(fd);
    return 0;
  }
  return 1;
}

// The root as a parent of letter directories, looked at once; its descriptor
// belongs to the walk.
OpenDir root_parent;

int root_as_parent(OpenDir* root) {
  if (root_parent.fd != run_state.root_fd && !look_at_dir(run_state.root_fd, &root_parent)) {
    return 0;
  }
  *root = root_parent;
  return 1;
}

}  // namespace

int open_fresh_directory(int parent_fd, std::string* temporary) {
  int made = 0;
  for (int tries = 0; tries < kUnfinishedTries && !made; ++tries) {
    if (!random_name(kUnfinishedPrefix, temporary)) return -1;
    made = platform->mkdirat(parent_fd, temporary->c_str(), 0700) == 0;
    // A name planted in advance is passed over for a fresh one.
    if (!made && errno != EEXIST) return -1;
  }
  // Only planting could take that many random names: the creation is
  // refused for this run, and no directory of someone else's is taken for it.
  if (!made) {
    errno = EAGAIN;
    return -1;
  }
  const int fd = platform->openat(parent_fd, temporary->c_str(), kDirFlags, 0);
  struct stat st;
  if (fd >= 0 && platform->fstat(fd, &st) == 0 && is_fresh_directory(fd, st)) return fd;
  const int saved = fd < 0 ? errno : EPERM;
  if (fd >= 0) platform->close(fd);
  platform->unlinkat(parent_fd, temporary->c_str(), AT_REMOVEDIR);
  errno = saved;
  return -1;
}

namespace {

// Empties the directory `name` of `parent_fd` as remove_leftover_directory
// describes, `level` letter levels down; 1 when it is empty now.
int clear_leftover_directory(int parent_fd, const char* name, int level) {
  const int fd = open_trusted_dir(parent_fd, name);
  if (fd < 0) return 0;
  DIR* listing = platform->fdopendir(fd);
  if (listing == nullptr) {
    close_quietly(fd);
    return 0;
  }
  std::vector<std::string> entries;
  for (const struct dirent* e; (e = platform->readdir(listing)) != nullptr;) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) entries.push_back(e->d_name);
  }
  int empty = 1;
  for (const std::string& entry : entries) {
    struct stat here;
    if (platform->fstatat(fd, entry.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(here.st_mode) && entry.size() == 1 && level < 2 &&
        clear_leftover_directory(fd, entry.c_str(), level + 1) &&
        platform->unlinkat(fd, entry.c_str(), AT_REMOVEDIR) == 0) {
      continue;
    }
    // A file with another link keeps its mail under that name, wherever the
    // run has moved it since; one of a single link is no leftover of the run.
    if (S_ISREG(here.st_mode) && level == 0 && here.st_nlink > 1 &&
        platform->unlinkat(fd, entry.c_str(), 0) == 0) {
      continue;
    }
    empty = 0;
  }
  platform->closedir(listing);
  return empty;
}

}  // namespace

int remove_leftover_directory(int parent_fd, const char* name) {
  return clear_leftover_directory(parent_fd, name, 0) &&
         platform->unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
}

void forward_slashes(std::string* path) {
  // A loop the compiler unrolls: a call to memchr costs more than a path
  // of a few dozen bytes.
  for (char& c : *path) c = c == '\\' ? '/' : c;
}

namespace {

// destination_of for the names nearly every spool holds: no separator, no
// "\" or "/" in the name, and letters that each name a directory of their
// own. Writes the text and its levels in one pass; 0, having written
// nothing, for any other name.
int plain_destination(const std::string& name, const ConvertOptions& options,
                      std::string* destination, LetterPath* levels) {
  if (options.separator > 0) return 0;
  for (char c : name) {
    if (c == '\\' || c == '/') return 0;
  }
  char letters[2];
  const int count = hash_letters(name, options.scheme, letters);
  // An empty key's level names no directory of its own.
  if (options.scheme == 2 && count == 0) return 0;
  // A "." of -hash 2, or the "\" a -hash 1 sum can come to: the name's own
  // bytes hold no "\" or "/", and a -hash 1 letter lies between "H" and "z".
  for (int i = 0; i < count; ++i) {
    if (letters[i] == '.' || letters[i] == '\\') return 0;
  }
  destination->assign(run_state.root);
  forward_slashes(destination);
  levels->relative.clear();
  levels->ends.clear();
  levels->sizes.clear();
  for (int i = 0; i < count; ++i) {
    *destination += '/';
    *destination += letters[i];
    if (i > 0) levels->relative += '/';
    levels->relative += letters[i];
    levels->ends.push_back(destination->size());
    levels->sizes.push_back(1);
  }
  *destination += '/';
  *destination += name;
  return 1;
}

}  // namespace

void destination_of(const std::string& name, const ConvertOptions& options,
                    std::string* destination, LetterPath* levels) {
  if (plain_destination(name, options, destination, levels)) return;
  // Without a separator the key is the name itself; no copy needed.
  if (options.separator > 0) {
    write_hashed_path(destination, hash_key(name, options.separator), name, options.scheme,
                      run_state.root);
  } else {
    write_hashed_path(destination, name, name, options.scheme, run_state.root);
  }
  forward_slashes(destination);
  // The text starts with the root; below it, "root/j/./j.doe" and
  // "root//trailing_" name the directories "j" and the root itself.
  letter_path_of(*destination, run_state.root.size(), levels);
}

int trusted_directory(uid_t owner) { return owner == 0 || owner == run_state.root_owner; }

int open_trusted_dir(int parent_fd, const char* name) {
  const int fd = platform->openat(parent_fd, name, kDirFlags, 0);
  if (fd < 0) return -1;
  struct stat st;
  if (platform->fstat(fd, &st) != 0 || !trusted_directory(st.st_uid)) {
    close_quietly(fd);
    return -1;
  }
  return fd;
}

void report_untrusted(const std::string& relative, const std::string& path, unsigned uid) {
  if (!reported_untrusted.insert(relative).second) return;
  log_error("Untrusted directory %s owned by uid %u, left alone\n", path.c_str(), uid);
}

int open_letter_dir(const std::string& destination, const LetterPath& levels, int create) {
  if (levels.ends.empty()) return run_state.root_fd;
  const OpenDir* known = known_dir(levels.relative);
  if (known != nullptr) {
    if (known->fd >= 0) return known->fd;
    errno = EPERM;
    return -1;
  }
  OpenDir parent;
  if (!root_as_parent(&parent)) return -1;
  std::string relative;
  for (std::size_t i = 0; i < levels.ends.size(); ++i) {
    const std::size_t start = levels.ends[i] - levels.sizes[i];
    if (i > 0) relative += '/';
    relative.append(destination, start, levels.sizes[i]);
    known = known_dir(relative);
    if (known != nullptr) {
      if (known->fd < 0) {
        errno = EPERM;
        return -1;
      }
      parent = *known;
      continue;
    }
    const std::string name = destination.substr(start, levels.sizes[i]);
    const std::string path = destination.substr(0, levels.ends[i]);
    OpenDir dir;
    if (!open_level(parent, name.c_str(), path, create, &dir)) return -1;
    if (!trusted_directory(dir.owner)) {
      close_quietly(dir.fd);
      report_untrusted(relative, path, static_cast<unsigned>(dir.owner));
      open_dirs[relative] = OpenDir();
      errno = EPERM;
      return -1;
    }
    // The parent may be closed by remember(); it is not used again.
    remember(relative, dir);
    parent = dir;
  }
  return parent.fd;
}

int names_unfinished(const char* name) { return starts_with(name, kUnfinishedPrefix); }

namespace {

// 1 when the directory `name` of `dir` (status `st`) is one a run built the
// copy of a tree in: the running user's, private, and marked so, or in a
// directory where no one else could have renamed another such directory to
// its name (written by its owner alone, or sticky).
int is_build_directory(int dir, const char* name, const struct stat& st) {
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) return 0;
  int fd = platform->openat(dir, name, kDirFlags, 0);
  if (fd < 0) return 0;
  struct stat held;
  char mark[2];
  const int marked =
      platform->fstat(fd, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino &&
      platform->fgetxattr(fd, build_marker(), mark, sizeof mark) == 1 && mark[0] == '1';
  platform->close(fd);
  if (marked) return 1;
  struct stat parent;
  if (platform->fstat(dir, &parent) != 0) return 0;
  return (parent.st_mode & S_ISVTX) != 0 || (parent.st_mode & 022) == 0;
}

// The regular files with more than one link under a name that is not
// temporary, by device and inode, in the root and the one-byte directories
// of its two letter levels: where a run puts a mailbox's other name. Listed
// once per run, when a temporary name with a second link is first met.
struct LinkedFiles {
  int listed_for = -1;  // the root's descriptor it was listed under
  std::set<std::pair<dev_t, ino_t>> files;
};
LinkedFiles linked_files;

void list_linked_files(int parent, const char* name, int level,
                       std::set<std::pair<dev_t, ino_t>>* files) {
  const int fd = open_trusted_dir(parent, name);
  if (fd < 0) return;
  DIR* listing = platform->fdopendir(fd);
  if (listing == nullptr) {
    close_quietly(fd);
    return;
  }
  for (const struct dirent* e; (e = platform->readdir(listing)) != nullptr;) {
    if (names_unfinished(e->d_name) || strcmp(e->d_name, ".") == 0 ||
        strcmp(e->d_name, "..") == 0) {
      continue;
    }
    struct stat here;
    if (platform->fstatat(fd, e->d_name, &here, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(here.st_mode) && here.st_nlink > 1) files->insert({here.st_dev, here.st_ino});
    if (S_ISDIR(here.st_mode) && e->d_name[1] == '\0' && level < 2) {
      list_linked_files(fd, e->d_name, level + 1, files);
    }
  }
  platform->closedir(listing);
}

// 1 when the file `st` has a name in the spool that is not temporary: a
// temporary one is then a second name of that mailbox.
int is_second_name(const struct stat& st) {
  if (linked_files.listed_for != run_state.root_fd) {
    linked_files.files.clear();
    list_linked_files(run_state.root_fd, ".", 0, &linked_files.files);
    linked_files.listed_for = run_state.root_fd;
  }
  return linked_files.files.count({st.st_dev, st.st_ino}) != 0;
}

}  // namespace

int remove_unfinished(const SpoolDir& dir, const char* name, int is_directory) {
  if (!names_unfinished(name)) return 0;
  struct stat st;
  if (platform->fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (is_directory) {
    if (!S_ISDIR(st.st_mode) || !trusted_directory(st.st_uid)) return 0;
    // What a killed placement leaves goes as remove_leftover_directory
    // knows it; the private directory a copy of a tree is built in is the
    // running user's, which no one else could enter, so all it holds is the
    // run's.
    if (!remove_leftover_directory(dir.fd, name) &&
        (!is_build_directory(dir.fd, name, st) || !remove_tree(dir.fd, name, nullptr))) {
      return 0;
    }
    log_note("Removed unfinished directory %s/%s\n", dir.path.c_str(), name);
    return 1;
  }
  if (!S_ISREG(st.st_mode)) return 0;
  // Its source stayed in place until the copy had its own name, so this name
  // holds a part of a mailbox, or a second name of a complete copy. Anyone
  // may make a file of that name: it goes only when it is what a killed copy
  // leaves, the running user's before its owner is given (no one else can
  // make such a file), or a second name of a mailbox of the spool.
  // A copy killed after its owner was given and before it was named is left:
  // its mail is still at its source.
  static const uid_t running_user = geteuid();
  const int own_copy = st.st_uid == running_user && st.st_nlink == 1;
  if (!own_copy && !(st.st_nlink > 1 && is_second_name(st))) {
    log_note("Left alone %s/%s: no copy of a run\n", dir.path.c_str(), name);
    return 0;
  }
  if (platform->unlinkat(dir.fd, name, 0) != 0) return 0;
  log_note("Removed unfinished copy %s/%s\n", dir.path.c_str(), name);
  return 1;
}

void forget_letter_dirs(const std::string& relative) {
  for (auto it = open_dirs.begin(); it != open_dirs.end();) {
    const std::string& key = it->first;
    const int below = key.size() > relative.size() && key[relative.size()] == '/' &&
                      key.compare(0, relative.size(), relative) == 0;
    if (key == relative || below) {
      if (it->second.fd >= 0) platform->close(it->second.fd);
      it = open_dirs.erase(it);
      std::vector<std::vector<const OpenDir*>>().swap(by_letters);
    } else {
      ++it;
    }
  }
}

void close_letter_dirs() {
  for (const auto& entry : open_dirs) {
    if (entry.second.fd >= 0) platform->close(entry.second.fd);
  }
  open_dirs.clear();
  std::vector<std::vector<const OpenDir*>>().swap(by_letters);
  root_parent = OpenDir();
}
