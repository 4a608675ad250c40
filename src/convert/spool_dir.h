// The directories of the spool the run works in, held open: the walk reaches
// each entry, and each move its destination, relative to one of them, so a
// name swapped for a link between two steps never redirects the run.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "layout/hashed_path.h"
#include "run/report.h"

// A directory of the spool the run holds open.
struct SpoolDir {
  int fd = -1;           // O_DIRECTORY; below the root never reached through a link
  std::string path;      // how the walk names it in messages
  std::string relative;  // its letter directories below the root, "/"-joined; "" for the root
};

// The name every temporary entry of a run starts with: a new letter
// directory gets its owner and bits under such a name, and a copy across file
// systems that cannot be written unnamed is written under one, before either
// gets its own name.
extern const char kUnfinishedPrefix[];
constexpr int kUnfinishedNameSize = 64;
// How many temporary names are tried when one is taken already. Each try
// draws fresh random bits, so a taken name says someone planted it, and a
// few tries outlast any planting short of 2^64 guesses.
constexpr int kUnfinishedTries = 8;

// How many hex digits of random bits a temporary name carries (64 bits).
constexpr int kRandomNameDigits = 16;

// Sets `*name` to `prefix` and then kRandomNameDigits hex digits of random
// bits, so no other user can take the name in advance: every temporary name
// of a run is made so. Returns 1, or 0 with errno set when no random bits
// could be had.
int random_name(const char* prefix, std::string* name);

// Writes a fresh temporary name into `name`: random_name with the prefix
// kUnfinishedPrefix. Returns like random_name.
int unfinished_name(char (&name)[kUnfinishedNameSize]);

// Makes a private directory (mode 0700, the running user's) in `parent_fd`
// under a fresh temporary name, written into `*temporary`, and returns its
// descriptor once it is sure the name led to that very directory, new and
// empty; -1 with errno (EAGAIN when every name tried was taken, EPERM when
// another directory was swapped in), with nothing left behind.
int open_fresh_directory(int parent_fd, std::string* temporary);

// Removes the directory `name` of `parent_fd`, a temporary one of a run
// (of root or of the spool root's owner), after removing what it may hold:
// regular files with another link (a mailbox's second name, its mail kept
// under the other), and one-byte directories (down to the letter levels)
// holding nothing. Anything else stays, and so does the directory. Returns
// 1 when it is gone.
int remove_leftover_directory(int parent_fd, const char* name);

// Turns every "\" in `path` into "/".
void forward_slashes(std::string* path);

// The destination of the entry `name` under the run's layout, "\\" read as
// "/", into `*destination`, and its letter directories into `*levels`.
void destination_of(const std::string& name, const ConvertOptions& options,
                    std::string* destination, LetterPath* levels);

// 1 when `owner` (of a directory below the root) is root or the owner of the
// spool root, the only owners whose directories the run walks or fills.
int trusted_directory(uid_t owner);

// The directory `name` of `parent_fd`, opened never through a link, when
// an owner the run trusts owns it; else -1.
int open_trusted_dir(int parent_fd, const char* name);

// Says once per directory, through log_error (counted), that the letter
// directory `relative`, named `path` in messages, is left alone because `uid`
// owns it.
void report_untrusted(const std::string& relative, const std::string& path, unsigned uid);

// The descriptor of the letter directory `levels` names below the root, kept
// open for later moves. With `create`, missing levels are created, each with
// the permission bits, owner and group of the directory it is made in, and
// appear under their names only with all three set. Returns -1 with errno
// set when a level is not a directory (a link included: ENOTDIR), belongs to
// an owner the run does not trust (EPERM, reported once), or cannot be
// opened or created ("Create failed %s %d %s\n", not counted).
int open_letter_dir(const std::string& destination, const LetterPath& levels, int create);

// Removes the temporary entry `name` of `dir` that an earlier run left when
// it was killed: a letter directory in the making or emptied, as
// remove_leftover_directory removes it; the private directory (the running
// user's, mode 0700 or less, marked by build_marker or in a directory no one
// else may rename in) a copy of a ".bin" tree was being built in, with all
// it holds; or a copy in the making (its source was still in place then,
// and is removed only once the copy has its own name): a regular file of the
// running user's with one link, or a second name of a file that has a name
// that is not temporary in the root or its letter directories. Says so with "Removed unfinished
// directory %s\n" or "Removed unfinished copy %s\n"; another regular file under such a name stays,
// with "Left alone %s: no copy of a run\n" (not counted). Returns 1 when it was one and is gone,
// else 0 (nothing changed).
int remove_unfinished(const SpoolDir& dir, const char* name, int is_directory);

// 1 when `name` is a temporary name of a run.
int names_unfinished(const char* name);

// Closes and forgets the descriptors open_letter_dir keeps of the letter
// directory `relative` and of those below it, before it is removed.
void forget_letter_dirs(const std::string& relative);

// Closes every descriptor open_letter_dir keeps.
void close_letter_dirs();
