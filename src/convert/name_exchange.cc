/*
 * Passes a name between a regular-file mailbox and a directory with renameat2's RENAME_EXCHANGE,
 * after linkat has given the mailbox a second link, so the name is swapped in one step rather than
 * freed and retaken. Entries are named only relative to open directory descriptors and looked at
 * without following links. Each exchange is checked by device and inode afterwards, and swapped
 * back when another file turned up. A successful take_name_from_directory leaves the directory
 * under a temporary name and the mailbox's first link in place, so finish_taken_name or
 * put_back_taken_name must follow it.
 */
#include "convert/name_exchange.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "convert/platform.h"
#include "convert/spool_dir.h"
#include "run/progress_line.h"

namespace {

// O_NOFOLLOW makes the open fail when the name is a symbolic link; O_DIRECTORY makes it fail on
// anything but a directory.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// 1 when `here`, named `entry`, is one of `allowed`.
int is_allowed(const std::string& entry, const struct stat& here,
               const std::vector<NamedFile>& allowed) {
  for (const NamedFile& file : allowed) {
    // The name alone is not enough: another file put under an allowed name does not count as
    // allowed.
    if (entry == file.name && same_file(here, file.st)) return 1;
  }
  return 0;
}

// 1 when the directory `name` of `parent` holds nothing but one-byte
// directories holding nothing else (down to the letter levels) and, at the
// top, the files `allowed`.
int holds_nothing_else(int parent, const std::string& name, const std::vector<NamedFile>& allowed,
                       int level) {
  // Levels run 0 to 2, so a one-byte directory is accepted at most two levels below the top; one
  // at level 2 fails. Allowed files count only at level 0.
  std::vector<std::string> names;
  struct stat st;
  if (!list_names(parent, name, &names, &st)) return 0;
  // An empty listing needs no open; if the open fails, the first entry's look fails and so does
  // the whole check.
  const int fd = names.empty() ? -1 : platform->openat(parent, name.c_str(), kDirFlags, 0);
  int empty = 1;
  for (const std::string& entry : names) {
    struct stat here;
    empty = empty && fd >= 0 && stat_entry(fd, entry, &here);
    if (!empty) break;
    if (level == 0 && is_allowed(entry, here, allowed)) continue;
    empty = S_ISDIR(here.st_mode) && entry.size() == 1 && level < 2 &&
            holds_nothing_else(fd, entry, allowed, level + 1);
    if (!empty) break;
  }
  if (fd >= 0) close_quietly(fd);
  return empty;
}

}  // namespace

int stat_entry(int dir, const std::string& name, struct stat* st) {
  return platform->fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Compares device and inode only, not names or types.
int same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int give_name_to_directory(int parent, const std::string& name, int to,
                           std::uint64_t listed_inode) {
  struct stat parent_st;
  struct stat mailbox;
  // The parent's status supplies the owner, group and mode the new directory gets.
  if (platform->fstat(parent, &parent_st) != 0 || !stat_entry(parent, name, &mailbox)) return 0;
  // Everything below checks against this look, so it is the one that must
  // find the listed file.
  if (listed_inode != 0 && static_cast<std::uint64_t>(mailbox.st_ino) != listed_inode) {
    // ESTALE tells callers that the name now leads to another file than the one listed.
    errno = ESTALE;
    return 0;
  }
  std::string temporary;
  const int fd = open_fresh_directory(parent, &temporary);
  if (fd < 0) return 0;
  // With `to` at -1 the link goes inside the new directory, which after the exchange becomes
  // parent/name/name.
  const int into = to < 0 ? fd : to;
  struct stat made;
  struct stat link;
  struct stat now;
  // A killed run may have linked it at its destination already.
  const int had_link = to >= 0 && stat_entry(to, name, &now) && same_file(now, mailbox);
  const int linked =
      platform->fstat(fd, &made) == 0 &&
      (had_link || platform->linkat(parent, name.c_str(), into, name.c_str(), 0) == 0);
  int ok =
      linked && stat_entry(into, name, &link) && same_file(link, mailbox) &&
      platform->fchown(fd, parent_st.st_uid, parent_st.st_gid) == 0 &&
      platform->fchmod(fd, parent_st.st_mode & 07777) == 0 && stat_entry(parent, temporary, &now) &&
      same_file(now, made) &&
      platform->renameat2(parent, temporary.c_str(), parent, name.c_str(), RENAME_EXCHANGE) == 0;
  if (ok) {
    // What left the name must be the file linked at its destination, or it
    // goes back.
    if (stat_entry(parent, temporary, &now) && same_file(now, link) &&
        stat_entry(parent, name, &now) && same_file(now, made)) {
      // The temporary name now holds the mailbox's first link; its second link keeps it alive.
      platform->unlinkat(parent, temporary.c_str(), 0);
      close_quietly(fd);
      progress_letter_dir_made();
      return 1;
    }
    platform->renameat2(parent, temporary.c_str(), parent, name.c_str(), RENAME_EXCHANGE);
    // EPERM marks an exchange that found the wrong files.
    errno = EPERM;
  }
  const int saved = errno;
  // Only a link this call made is removed, and only while it still is the mailbox.
  if (linked && !had_link && stat_entry(into, name, &now) && same_file(now, mailbox)) {
    platform->unlinkat(into, name.c_str(), 0);
  }
  // AT_REMOVEDIR removes only an empty directory, so a temporary name leading to anything else
  // stays.
  platform->unlinkat(parent, temporary.c_str(), AT_REMOVEDIR);
  close_quietly(fd);
  errno = saved;
  return 0;
}

int list_names(int parent, const std::string& name, std::vector<std::string>* names,
               struct stat* st) {
  const int fd = platform->openat(parent, name.c_str(), kDirFlags, 0);
  if (fd < 0) return 0;
  DIR* listing = platform->fstat(fd, st) == 0 ? platform->fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    close_quietly(fd);
    return 0;
  }
  // readdir returns null both at the end and on an error; only errno, reset before each call,
  // tells them apart.
  errno = 0;
  for (const struct dirent* e; (e = platform->readdir(listing)) != nullptr; errno = 0) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  }
  const int saved = errno;
  // closedir also closes `fd`, which fdopendir took over.
  platform->closedir(listing);
  errno = saved;
  return saved == 0;
}

int take_name_from_directory(int from, const std::string& name, int dir,
                             const std::string& tree_relative, std::vector<NamedFile> also,
                             std::string* temporary) {
  struct stat mailbox;
  struct stat tree;
  if (!stat_entry(from, name, &mailbox) || !stat_entry(dir, name, &tree)) return 0;
  // The mailbox's first link may sit at the top of the tree itself, so it is allowed there.
  also.push_back(NamedFile{name, mailbox});
  int linked = 0;
  for (int tries = 0; tries < kUnfinishedTries && !linked; ++tries) {
    if (!random_name(kUnfinishedPrefix, temporary)) return 0;
    linked = platform->linkat(from, name.c_str(), dir, temporary->c_str(), 0) == 0;
    // EEXIST means the random name was taken and another is drawn; any other error ends the
    // attempt.
    if (!linked && errno != EEXIST) return 0;
  }
  if (!linked) {
    // EAGAIN when every one of kUnfinishedTries names was taken.
    errno = EAGAIN;
    return 0;
  }
  const char* temp = temporary->c_str();
  struct stat now;
  int ok = stat_entry(dir, temp, &now) && same_file(now, mailbox) &&
           platform->renameat2(dir, temp, dir, name.c_str(), RENAME_EXCHANGE) == 0;
  if (ok &&
      !(stat_entry(dir, name, &now) && same_file(now, mailbox) && stat_entry(dir, temp, &now) &&
        same_file(now, tree) && holds_nothing_else(dir, temp, also, 0))) {
    // Something came into the tree meanwhile, or something else was
    // swapped in: the names go back.
    platform->renameat2(dir, temp, dir, name.c_str(), RENAME_EXCHANGE);
    errno = ENOTEMPTY;
    ok = 0;
  }
  if (!ok) {
    const int saved = errno;
    // After the swap back the temporary name holds the second link again, which is removed only
    // while it still is the mailbox.
    if (stat_entry(dir, temp, &now) && same_file(now, mailbox)) platform->unlinkat(dir, temp, 0);
    errno = saved;
    return 0;
  }
  // The directory is no longer at its name.
  forget_letter_dirs(tree_relative);
  return 1;
}

void finish_taken_name(int from, const std::string& name, int dir, const std::string& temporary) {
  struct stat mailbox;
  struct stat now;
  // The first link goes only while it leads to the file now under `name`.
  if (from >= 0 && stat_entry(dir, name, &mailbox) && stat_entry(from, name, &now) &&
      same_file(now, mailbox)) {
    platform->unlinkat(from, name.c_str(), 0);
  }
  // Left for the next run when something came in after all.
  remove_leftover_directory(dir, temporary.c_str());
}

int put_back_taken_name(const struct stat& mailbox, const std::string& name, int dir,
                        const std::string& temporary) {
  struct stat now;
  if (!stat_entry(dir, name, &now) || !same_file(now, mailbox) ||
      !stat_entry(dir, temporary, &now) || !S_ISDIR(now.st_mode) ||
      platform->renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
    return 0;
  }
  // After the exchange the temporary name holds the mailbox's second link; the first link in its
  // own directory remains.
  if (stat_entry(dir, temporary, &now) && same_file(now, mailbox)) {
    platform->unlinkat(dir, temporary.c_str(), 0);
  }
  return 1;
}
