#include "convert/mailbox_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "convert/platform.h"
#include "convert/spool_dir.h"
#include "layout/hashed_path.h"
#include "run/report.h"

const char kRunLockPrefix[] = ".skerrow-lock-";

namespace {

constexpr long kLockPollNanoseconds = 50 * 1000 * 1000;
// How often a lock that went away, or was removed as stale, is tried again
// without a pause, before someone who keeps making it counts as holding it.
constexpr int kImmediateTries = 16;
// No error number describes these, and the reader of the log must learn that
// the next run moves the mailbox.
const char kMailboxLocked[] = "mailbox is locked";
const char kLockNotAFile[] = "mailbox lock is not a regular file";
// Random bytes in a temporary name: nobody can plant the name in advance.
constexpr int kTemporaryTries = 8;
// More than a process id in decimal and a newline take: a lock is read no
// further.
constexpr size_t kLockContentSize = 24;

// What an existing dot-lock turned out to be.
enum class Found { kHeld, kStale, kGone, kRefused };

long long now_milliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// How long this run has paused for locks held by others, in all. Anyone
// may make a "NAME.lock" that names a live process beside a mailbox of
// theirs: were each such lock worth a full wait, a thousand of them would
// hold every run for most of an hour.
long long waited_milliseconds = 0;

// 0 with `*why` set once a stop was asked for.
int may_go_on(const char** why) {
  if (run_state.stop_signal == 0) return 1;
  *why = strerror(EINTR);
  return 0;
}

// Pauses before the next try at a lock someone else holds, and charges the
// pause to the run's wait; 0 with `*why` set once this mailbox's wait or
// the run's has run out, or a stop was asked for.
int wait_for_holder(long long deadline, const char** why) {
  if (!may_go_on(why)) return 0;
  const long long now = now_milliseconds();
  if (now >= deadline || waited_milliseconds >= kRunLockWaitMilliseconds) {
    *why = kMailboxLocked;
    return 0;
  }
  const struct timespec pause = {0, kLockPollNanoseconds};
  nanosleep(&pause, nullptr);
  waited_milliseconds += now_milliseconds() - now;
  return 1;
}

// The process id a lock's content names: decimal digits on its first line,
// then the end of the line (what follows is not looked at, as agents do not).
// Anything else (nothing, text, a binary id, 0, a negative number kill()
// would read as a process group) names none: 0.
pid_t lock_holder(const char* content, size_t length) {
  long long pid = 0;
  size_t i = 0;
  while (i < length && content[i] == ' ') ++i;
  const size_t digits = i;
  for (; i < length && content[i] >= '0' && content[i] <= '9'; ++i) {
    pid = pid * 10 + (content[i] - '0');
    if (pid > 0x7fffffff) return 0;
  }
  if (i == digits) return 0;
  if (i < length && content[i] != '\n' && content[i] != ' ') return 0;
  return static_cast<pid_t>(pid);
}

// 1 when the lock file with status `st` and content `content` is stale: the
// process it names is gone, or it names none and has not changed for
// kStaleLockSeconds. The change time, which no owner can set back, stands for
// its age. A process that may exist (another user's: EPERM) holds it.
int is_stale_lock(const struct stat& st, const char* content, size_t length) {
  const pid_t pid = lock_holder(content, length);
  if (pid > 0) return platform->kill(pid, 0) != 0 && errno == ESRCH;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - st.st_ctim.tv_sec > kStaleLockSeconds;
}

// Reads the lock file `name` of `dir` and judges it. Nothing but a regular
// file is ever opened for reading: a link is not followed, and a FIFO found
// by its status is left closed (one swapped in after that does not block the
// open). `*found_st` receives the status of the file read.
Found judge_lock(int dir, const char* name, struct stat* found_st, const char** why) {
  if (platform->fstatat(dir, name, found_st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Found::kGone;
    *why = strerror(errno);
    return Found::kRefused;
  }
  if (!S_ISREG(found_st->st_mode)) {
    *why = kLockNotAFile;
    return Found::kRefused;
  }
  int fd =
      platform->openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return Found::kGone;
    *why = errno == ELOOP ? kLockNotAFile : strerror(errno);
    return Found::kRefused;
  }
  char content[kLockContentSize];
  size_t length = 0;
  int ok = platform->fstat(fd, found_st) == 0;
  if (ok && !S_ISREG(found_st->st_mode)) {
    platform->close(fd);
    *why = kLockNotAFile;
    return Found::kRefused;
  }
  while (ok && length < sizeof content) {
    ssize_t n = platform->read(fd, content + length, sizeof content - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    length += static_cast<size_t>(n);
  }
  const int error = errno;
  platform->close(fd);
  if (!ok) {
    *why = strerror(error);
    return Found::kRefused;
  }
  return is_stale_lock(*found_st, content, length) ? Found::kStale : Found::kHeld;
}

// 1 when `name` of `dir` leads, without following a link, to the regular
// file with status `known`.
int is_same_file(int dir, const char* name, const struct stat& known) {
  struct stat now;
  return platform->fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
         now.st_dev == known.st_dev && now.st_ino == known.st_ino;
}

// Creates the file a dot-lock is linked from, under a random name in `dir`
// written into `temporary`, holding this process's id. Returns its open
// descriptor, or -1 with errno set (nothing left behind).
int make_lock_temporary(int dir, std::string* temporary) {
  for (int tries = 0; tries < kTemporaryTries; ++tries) {
    if (!random_name(kRunLockPrefix, temporary)) return -1;
    int fd = platform->openat(dir, temporary->c_str(),
                              O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    // A few bytes into a new file: all of them are written, or none.
    const std::string pid = std::to_string(getpid()) + "\n";
    const ssize_t written = platform->write(fd, pid.data(), pid.size());
    if (written == static_cast<ssize_t>(pid.size())) return fd;
    const int error = written < 0 ? errno : EIO;
    platform->close(fd);
    platform->unlinkat(dir, temporary->c_str(), 0);
    errno = error;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

// Links the temporary file `fd` (named `temporary`) to the dot-lock's name,
// removing locks found stale, until it holds or `deadline` passes. As on
// NFS, where a link that was made may be reported as failed, the link count
// of the file says whether the link is there.
int link_dot_lock(int dir, int fd, const std::string& temporary, long long deadline,
                  MailboxLock* lock, const char** why) {
  if (platform->fstat(fd, &lock->dot_lock_file) != 0) {
    *why = strerror(errno);
    return 0;
  }
  for (int tries = 0;; ++tries) {
    if (platform->linkat(dir, temporary.c_str(), dir, lock->dot_lock.c_str(), 0) == 0) return 1;
    const int error = errno;
    struct stat st;
    if (platform->fstat(fd, &st) == 0 && st.st_nlink == 2 &&
        is_same_file(dir, lock->dot_lock.c_str(), lock->dot_lock_file)) {
      return 1;
    }
    if (error != EEXIST) {
      *why = strerror(error);
      return 0;
    }
    struct stat found;
    const Found verdict = judge_lock(dir, lock->dot_lock.c_str(), &found, why);
    if (verdict == Found::kRefused) return 0;
    // A lock that went away, or a stale one removed, is tried again at once,
    // a few times, whatever is left of the wait: that costs no waiting. A
    // stale one whose name changed meanwhile is judged again after a pause.
    const int again =
        tries < kImmediateTries &&
        (verdict == Found::kGone ||
         (verdict == Found::kStale && remove_if_same(dir, lock->dot_lock.c_str(), found)));
    if (!(again ? may_go_on(why) : wait_for_holder(deadline, why))) return 0;
  }
}

// Takes the dot-lock of the mailbox, its name in `lock`, waiting for a holder
// until `deadline`. Returns 1, or 0 with `*why` set.
int take_dot_lock(int dir, long long deadline, MailboxLock* lock, const char** why) {
  std::string temporary;
  int fd = make_lock_temporary(dir, &temporary);
  if (fd < 0) {
    *why = strerror(errno);
    return 0;
  }
  lock->dot_lock_held = link_dot_lock(dir, fd, temporary, deadline, lock, why);
  platform->unlinkat(dir, temporary.c_str(), 0);
  platform->close(fd);
  return lock->dot_lock_held;
}

}  // namespace

int remove_if_same(int dir, const char* name, const struct stat& judged) {
  return is_same_file(dir, name, judged) && platform->unlinkat(dir, name, 0) == 0;
}

int lock_mailbox(int dir, const std::string& name, MailboxLock* lock, const char** why) {
  lock->dir = dir;
  lock->dot_lock = name + ".lock";
  // One wait for both locks, as long as a delivery may take to finish.
  const long long deadline = now_milliseconds() + kLockWaitMilliseconds;
  if (!take_dot_lock(dir, deadline, lock, why)) return 0;
  // Read and write: an fcntl write lock needs a descriptor open for writing.
  // O_NONBLOCK: a FIFO swapped in for the mailbox must not hold the run.
  lock->fd = platform->openat(dir, name.c_str(),
                              O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (lock->fd < 0) {
    *why = nullptr;
    return 0;
  }
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  while (platform->set_record_lock(lock->fd, &whole) != 0) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      *why = strerror(errno);
      return 0;
    }
    if (!wait_for_holder(deadline, why)) return 0;
  }
  return 1;
}

void unlock_mailbox(MailboxLock* lock) {
  int saved = errno;
  if (lock->fd >= 0) platform->close(lock->fd);
  lock->fd = -1;
  if (lock->dot_lock_held) remove_if_same(lock->dir, lock->dot_lock.c_str(), lock->dot_lock_file);
  lock->dot_lock_held = 0;
  errno = saved;
}

int names_lock_temporary(const char* name) { return starts_with(name, kRunLockPrefix); }

int remove_stale_lock_temporary(int dir, const char* name) {
  struct stat st;
  const char* why = nullptr;
  return judge_lock(dir, name, &st, &why) == Found::kStale && remove_if_same(dir, name, st);
}
