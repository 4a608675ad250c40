// The locks delivery agents take on a mailbox, spoken through the descriptor
// of the mailbox's directory: the dot-lock "NAME.lock" (a file holding the
// holder's process id in decimal and a newline, made by linking a temporary
// file to that name, which never replaces) and an fcntl write lock on the
// mailbox itself. No name is ever resolved from the top of the file system,
// and no link in the spool is followed.
#pragma once

#include <sys/stat.h>

#include <string>

// How long a copy waits for a delivery to release the mailbox's locks.
constexpr int kLockWaitMilliseconds = 3000;

// How long one run waits for held locks in all: as long as one delivery may
// take to finish, so a lock a delivery really holds is waited for once,
// while planted locks cost a run no more than one wait, however many there
// are. Once it is spent, a held lock fails at once.
constexpr long long kRunLockWaitMilliseconds = 3000;

// A dot-lock that names no living process is treated as held until its last
// change is this old, as delivery agents treat it.
constexpr long kStaleLockSeconds = 5 * 60;

// The temporary file a run makes a dot-lock from starts with this, then
// random hex digits.
extern const char kRunLockPrefix[];

// The locks a copy holds on its source: the dot-lock beside it in `dir`, and
// the open source itself, which carries the fcntl lock.
struct MailboxLock {
  int dir = -1;
  std::string dot_lock;  // "NAME.lock"
  int dot_lock_held = 0;
  struct stat dot_lock_file = {};  // the file this run linked there
  int fd = -1;
};

// Takes the dot-lock and the fcntl lock of `name` in `dir`, in the order
// delivery agents take them, and opens the source (read and write) into
// `lock->fd`. A lock held by someone else is retried until
// kLockWaitMilliseconds run out, or what is left of the run's
// kRunLockWaitMilliseconds ("mailbox is locked"), or a stop is asked for
// (EINTR's text); a stale dot-lock (its process gone, or without a process
// id and older than kStaleLockSeconds) is removed, once it is sure the name
// still leads to the file judged stale. A "NAME.lock" that is not a regular
// file fails at once ("mailbox lock is not a regular file"). Returns 1, or 0
// with `*why` saying why (nullptr: the mailbox could not be opened, errno
// set). Call unlock_mailbox either way.
int lock_mailbox(int dir, const std::string& name, MailboxLock* lock, const char** why);

// Drops the fcntl lock, then the dot-lock, as delivery agents release them;
// the dot-lock's name is removed only while it still leads to the file this
// run made. Keeps errno.
void unlock_mailbox(MailboxLock* lock);

// Removes the entry `name` of `dir` if it still is, not following a link,
// the regular file with status `judged`: the name may have been given to
// another file since, a live lock among them. 1 when it was removed.
int remove_if_same(int dir, const char* name, const struct stat& judged);

// 1 when `name` is a temporary name a run makes a dot-lock from.
int names_lock_temporary(const char* name);

// Removes the entry `name` of `dir`, a temporary dot-lock file a killed run
// left, when it is a regular file that would be a stale lock (its process is
// gone, or it names none and is older than kStaleLockSeconds) and the name
// still leads to it. Returns 1 when it was removed, else 0 (nothing changed).
int remove_stale_lock_temporary(int dir, const char* name);
