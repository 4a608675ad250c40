// The two steps that pass a name between a one-byte mailbox and a letter
// directory in one exchange of names, with the mailbox linked at its other
// place first: it never goes without a name, and the name is never free for
// someone else to take. Both work through directory descriptors only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

// 1 when the entry `name` of `dir` exists, its status (not following a
// link) in `*st`.
int stat_entry(int dir, const std::string& name, struct stat* st);

// 1 when `a` and `b` describe the same file.
int same_file(const struct stat& a, const struct stat& b);

// The names in the directory `name` of `parent` (its status into `*st`),
// "." and ".." left out; 0 with errno when it cannot be opened or read.
int list_names(int parent, const std::string& name, std::vector<std::string>* names,
               struct stat* st);

// Moves the regular file `name` of `parent` to `name` in the directory `to`
// (or, when `to` is -1, to parent/name/name) and gives its name in `parent`
// to a new letter directory: the mailbox gets a second link at its
// destination (one a killed run left there is taken as it is), a fresh
// directory of the run's gets the parent's owner, group and bits, then takes
// the mailbox's name in one exchange; the first link, now under the
// directory's temporary name, goes last. With `listed_inode` not 0, only the
// file of that inode is moved: another under the name fails with ESTALE.
// Returns 1, or 0 with errno, with the mailbox under its name and nothing of
// the run's left.
int give_name_to_directory(int parent, const std::string& name, int to, std::uint64_t listed_inode);

// A file under a name in a directory: a mailbox, or its second name.
struct NamedFile {
  std::string name;
  struct stat st;
};

// Gives the mailbox `name` of `from` the name `name` in `dir`, held by the
// letter directory `tree_relative` below the root: a second link under a
// fresh temporary name in `dir` takes the name in one exchange, and stays
// only when the directory, now under that temporary name (into
// `*temporary`), proves to hold nothing but empty one-byte directories, the
// mailbox and, at its top, the files `also` (first names of mailboxes set
// aside in it). The first link and the directory stay, for
// finish_taken_name or put_back_taken_name. Returns 1, or 0 with errno
// (ENOTEMPTY when it holds more), with the mailbox where it was and nothing
// left.
int take_name_from_directory(int from, const std::string& name, int dir,
                             const std::string& tree_relative, std::vector<NamedFile> also,
                             std::string* temporary);

// After take_name_from_directory: removes the mailbox's first link in
// `from` (-1 when that directory has gone) and the directory under `temporary` in `dir`, with the
// second names it holds (left for the next run when something else came into it).
void finish_taken_name(int from, const std::string& name, int dir, const std::string& temporary);

// Undoes take_name_from_directory for the mailbox `mailbox`: the directory
// under `temporary` takes `name` in `dir` back in one exchange, and the
// mailbox's second link goes; its first link stayed. 1 when done.
int put_back_taken_name(const struct stat& mailbox, const std::string& name, int dir,
                        const std::string& temporary);
