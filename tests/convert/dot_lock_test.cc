// The dot-lock of a mailbox copied across file systems, taken through the
// directory the walk holds: what an existing "NAME.lock" means to the run,
// the temporary files the run makes its lock from, and a local user in a
// 1777 spool who swaps the lock for a link out of the spool while the run
// reads it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <vector>

#include "convert/mailbox_lock.h"
#include "support/agent.h"
#include "support/copy_scenario.h"
#include "support/fault.h"
#include "support/scenario.h"

namespace {

const char kLockedWarning[] = "Warning, see skerrow.log, 1 possibly fatal errors occured";
const char kGaveUp[] = "Rename failed mailbox is locked";
const char kNotAFile[] = "Rename failed mailbox lock is not a regular file";

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return pid;
}

// --- What an existing dot-lock means -----------------------------------------

// The change time of a file cannot be set back; the run's view of the lock
// file `g_aged_inode` is made an hour older instead.
ino_t g_aged_inode = 0;

int fstat_an_hour_older(int fd, struct stat* st) {
  const int result = kRealPlatform.fstat(fd, st);
  if (result == 0 && st->st_ino == g_aged_inode) {
    st->st_ctim.tv_sec -= 3600;
    st->st_mtim.tv_sec -= 3600;
  }
  return result;
}

using ExistingLock = CopyScenario;

// A lock names its holder by process id; one that names none is held while
// it is younger than a delivery agent would wait for it. A held lock keeps
// the mailbox where it is, a stale one is removed and the mailbox moved.
TEST_F(ExistingLock, IsHeldWhileItsProcessLivesOrWhileYoungWithoutOne) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  const std::string alive = std::to_string(getpid()) + "\n";
  const std::string ended = std::to_string(ended_process()) + "\n";
  struct Case {
    const char* name;
    std::string content;
    int old;
    int held;
  };
  const Case kCases[] = {
      {"no process id, young", "", 0, 1},
      {"no process id, old", "", 1, 0},
      // The first line counts, whatever follows, as agents read it.
      {"a live process, then more, old", alive + "mailhost\n", 1, 1},
      {"an ended process without the newline", ended.substr(0, ended.size() - 1), 0, 0},
      {"text, old", "mailhost\n", 1, 0},
      {"an id run into text, old", alive.substr(0, alive.size() - 1) + "x\n", 1, 0},
      // kill() reads 0 as its own process group and -1 as every process.
      {"0, old", "0\n", 1, 0},
      {"-1, old", "-1\n", 1, 0},
      // 2^32 + 1 wraps to 1, a live process, if read without a bound.
      {"a number past any process id, old", "4294967297\n", 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    mailbox("spool/tuvo");
    write_file(at("spool/tuvo.lock"), c.content);
    struct stat st;
    ASSERT_EQ(lstat(at("spool/tuvo.lock").c_str(), &st), 0);
    g_aged_inode = c.old ? st.st_ino : 0;
    Platform table = kRealPlatform;
    table.fstat = fstat_an_hour_older;
    const Lines before = tree_of(at("spool"));
    const Lines move_lines = {move("spool/tuvo", "spool/t/u/tuvo")};
    Lines lines = run_lines(c.held ? concat(move_lines, {kGaveUp}) : move_lines);
    if (c.held) lines.push_back(kLockedWarning);
    expect_output(run_skerrow_in_child(dir_, kDoit, table, 30), lines,
                  indexes_of(lines, {kGaveUp, kLockedWarning}));
    if (c.held) {
      EXPECT_EQ(tree_of(at("spool")), before);
      remove_tree(at("spool/tuvo"));
      remove_tree(at("spool/tuvo.lock"));
    } else {
      EXPECT_EQ(tree_of(at("spool")), (Lines{"t/", "t/u/", "t/u/tuvo=mail of spool/tuvo\n"}));
      remove_tree(at("spool/t/u/tuvo"));
    }
  }
}

// A stop asked for while the copy waits for a held lock ends the wait at
// once: the third look at whether the holder lives brings a SIGTERM.
int g_looks = 0;

int kill_stopping_at_the_third_look(pid_t pid, int signal_number) {
  if (signal_number == 0 && ++g_looks == 3) raise(SIGTERM);
  return kRealPlatform.kill(pid, signal_number);
}

TEST_F(ExistingLock, StopEndsTheWait) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  mailbox("spool/tuvo");
  write_file(at("spool/tuvo.lock"), std::to_string(getpid()) + "\n");
  const Lines before = tree_of(at("spool"));
  g_looks = 0;
  Platform table = kRealPlatform;
  table.kill = kill_stopping_at_the_third_look;
  const std::string stopped = "Rename failed Interrupted system call";
  const std::string interrupted = "Interrupted, run again to finish";
  const std::string warning = "Warning, see skerrow.log, 2 possibly fatal errors occured";
  // The walk ends with the mailbox: entries after it are not walked.
  Lines lines = {"Converting files under (spool) to hash 2", "Processing Directory spool"};
  Lines order = listing_order(at("spool"));
  std::reverse(order.begin(), order.end());
  for (const std::string& name : order) {
    if (name == "t") lines = concat(lines, walk("spool/t", {{"u", walk("spool/t/u", {})}}));
    if (name == "tuvo") break;
  }
  lines = concat(lines, {move("spool/tuvo", "spool/t/u/tuvo"), stopped, interrupted, warning});
  const RunResult r = run_skerrow_in_child(dir_, kDoit, table, 30);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, join_lines(lines));
  EXPECT_EQ(tree_of(at("spool")), before);
}

// A delivery agent that finds the same stale lock may remove it and take the
// lock first. The agent is a process of its own, started before the run (the
// run's process is fenced into the spool and may not start the agents' tool):
// asked through a pipe, it takes the dot-lock with the agents' tool, answers,
// and holds the lock until the pipe is closed. Its exit status is the tool's.
int g_agent_requests = -1;  // the run asks here
int g_agent_answers = -1;   // and waits here for the lock to be taken
pid_t g_stale_holder = 0;   // the ended process the stale lock names
int g_agent_asked = 0;

pid_t start_lock_taking_agent(const std::string& dot_lock) {
  int requests[2];
  int answers[2];
  if (pipe(requests) != 0 || pipe(answers) != 0) return -1;
  std::fflush(nullptr);
  pid_t agent = fork();
  if (agent == 0) {
    close(requests[1]);
    close(answers[0]);
    char request;
    // Never asked: the run did not look at the stale lock's holder.
    if (read(requests[0], &request, 1) != 1) _exit(100);
    const int status = run_dotlockfile({"-r", "0", "-p", "-l", dot_lock});
    if (write(answers[1], "", 1) != 1) _exit(101);
    while (read(requests[0], &request, 1) > 0) {
    }
    _exit(status < 0 ? 102 : status);
  }
  close(requests[0]);
  close(answers[1]);
  g_agent_requests = requests[1];
  g_agent_answers = answers[0];
  return agent;
}

// The run has read the stale lock and now learns that its process is gone;
// before it acts on that, the agent takes the lock.
int kill_while_an_agent_takes_the_lock(pid_t pid, int signal_number) {
  const int result = kRealPlatform.kill(pid, signal_number);
  const int error = errno;
  if (pid == g_stale_holder && !g_agent_asked) {
    g_agent_asked = 1;
    char done;
    if (write(g_agent_requests, "l", 1) != 1 || read(g_agent_answers, &done, 1) != 1) _exit(1);
  }
  errno = error;
  return result;
}

// The run removes a stale lock only while its name still leads to the file
// it judged: the agent's live lock under the same name is left to it, and
// the run waits for it as for any held lock, then gives up with the mailbox
// where it was.
TEST_F(ExistingLock, StaleLockTakenOverByAnAgentBeforeItsRemovalStaysTheAgents) {
  if (skip_.empty()) skip_ = dotlockfile_missing();
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  mailbox("spool/tuvo");
  g_stale_holder = ended_process();
  write_file(at("spool/tuvo.lock"), std::to_string(g_stale_holder) + "\n");
  g_agent_asked = 0;
  const pid_t agent = start_lock_taking_agent(at("spool/tuvo.lock"));
  ASSERT_GT(agent, 0);
  Platform table = kRealPlatform;
  table.kill = kill_while_an_agent_takes_the_lock;

  Lines lines = run_lines({move("spool/tuvo", "spool/t/u/tuvo"), kGaveUp});
  lines.push_back(kLockedWarning);
  expect_output(run_skerrow_in_child(dir_, kDoit, table, 30), lines,
                indexes_of(lines, {kGaveUp, kLockedWarning}));
  // Looked at while the agent still holds its lock.
  EXPECT_EQ(tree_of(at("spool")), (Lines{"t/", "t/u/", "tuvo.lock=" + std::to_string(agent) + "\n",
                                         "tuvo=mail of spool/tuvo\n"}));
  close(g_agent_requests);
  close(g_agent_answers);
  int status = 0;
  ASSERT_EQ(waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the agent did not take the lock: " << status;
}

// --- The temporary file a lock is made from -----------------------------------

int g_tried = 0;  // temporary lock names the run tried

// Takes the run's first temporary lock name just before the run creates it,
// as if someone had guessed it.
int openat_taking_the_first_lock_name(int dir_fd, const char* path, int flags, mode_t mode) {
  if (names_lock_temporary(path) && g_tried++ == 0) {
    int planted = openat(dir_fd, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (planted >= 0) close(planted);
  }
  return kRealPlatform.openat(dir_fd, path, flags, mode);
}

using LockTemporary = CopyScenario;

// The name is random and, when taken, tried again with new random bits: a
// name planted in advance never makes the copy fail.
TEST_F(LockTemporary, TakenNameIsPassedOverForAFreshOne) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  mailbox("spool/tuvo");
  g_tried = 0;
  Platform table = kRealPlatform;
  table.openat = openat_taking_the_first_lock_name;
  expect_output(run_skerrow_in_child(dir_, kDoit, table, 30),
                run_lines({move("spool/tuvo", "spool/t/u/tuvo")}), {});
  // The child's record of the names stays in the child; the spool tells.
  const Lines after = tree_of(at("spool"));
  ASSERT_EQ(after.size(), 4u) << join_lines(after);
  EXPECT_EQ(after[0].rfind(std::string(kRunLockPrefix), 0), 0u) << after[0];
  EXPECT_EQ(after[0].size(), strlen(kRunLockPrefix) + 16 + 1) << after[0];
  EXPECT_EQ(std::vector<std::string>(after.begin() + 1, after.end()),
            (Lines{"t/", "t/u/", "t/u/tuvo=mail of spool/tuvo\n"}));
}

// A run killed while taking a lock leaves its temporary file: never a mailbox
// to place. A -doit run removes it when it is a regular file whose process is
// gone (or that names none and is old), as it would a stale lock; one that
// may still be in use, or that is no file, stays where it is.
using LeftoverLock = SpoolScenario;

TEST_F(LeftoverLock, IsRemovedOnlyWhenStale) {
  const std::string name = std::string(kRunLockPrefix) + "0123456789abcdef";
  const std::string path = "spool/" + name;
  const std::string ended = std::to_string(ended_process()) + "\n";
  const std::string alive = std::to_string(getpid()) + "\n";
  struct Case {
    const char* name;
    std::string content;  // of a regular file
    const char* link;     // or a link to this
    int fifo;             // or a FIFO
    int doit;
    int removed;
  };
  const Case kCases[] = {
      {"process gone", ended, nullptr, 0, 1, 1},
      {"process gone, dry run", ended, nullptr, 0, 0, 0},
      {"process alive", alive, nullptr, 0, 1, 0},
      {"no process id, young", "", nullptr, 0, 1, 0},
      {"link", "", "alice", 0, 1, 0},
      {"FIFO", "", nullptr, 1, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    mailbox("spool/alice");
    if (c.link != nullptr) {
      ASSERT_EQ(symlink(c.link, at(path).c_str()), 0);
    } else if (c.fifo) {
      ASSERT_EQ(mkfifo(at(path).c_str(), 0644), 0);
    } else {
      write_file(at(path), c.content);
    }
    Lines args = {"-hash", "2", "-path", "spool"};
    if (c.doit) args.push_back("-doit");
    const Lines removed = {"Removed stale lock file " + path};
    const std::string heading = c.doit ? "Converting" : "Pretending to convert";
    expect_run(args, concat({heading + " files under (spool) to hash 2"},
                            walk("spool", {{"alice", {move("spool/alice", "spool/a/l/alice")}},
                                           {name, c.removed ? removed : Lines{}}})));
    // Listed, not read: a FIFO would block the reader.
    Lines names = listing_order(at("spool"));
    std::sort(names.begin(), names.end());
    Lines expected = {c.doit ? "a" : "alice"};
    if (!c.removed) expected.insert(expected.begin(), name);
    EXPECT_EQ(names, expected);
    if (c.doit) {
      EXPECT_EQ(read_file(at("spool/a/l/alice")), "mail of spool/alice\n");
    }
    if (!c.removed && c.link == nullptr && !c.fifo) {
      EXPECT_EQ(read_file(at(path)), c.content);
    }
    remove_tree(at("spool"));
    make_dir(at("spool"));
  }
}

// --- A lock swapped for a link out of the spool -------------------------------

constexpr uid_t kAlice = 4242;    // owns the mailbox
constexpr uid_t kMallory = 4343;  // the local user who attacks

struct Swapper {
  std::atomic<int> ready;
  std::atomic<int> stop;
  std::atomic<long> swaps;
};

// As `kMallory`: makes "alice.lock" a regular file naming her own live
// process, and "swap.lock" a link to `target`, then exchanges the two names
// as fast as she can until told to stop. Names ending in ".lock" are passed
// over by the walk, so the swap entry is no mailbox to move.
[[noreturn]] void swap_lock_and_link(int spool, const std::string& target, Swapper* shared) {
  const Credentials mallory = {kMallory, kMallory, {}};
  if (!become(mallory)) _exit(125);
  const std::string pid = std::to_string(getpid()) + "\n";
  int fd = openat(spool, "alice.lock", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) _exit(1);
  close(fd);
  if (symlinkat(target.c_str(), spool, "swap.lock") != 0) _exit(2);
  shared->ready = 1;
  while (!shared->stop.load()) {
    if (renameat2(spool, "alice.lock", spool, "swap.lock", RENAME_EXCHANGE) == 0) {
      shared->swaps.fetch_add(1);
    }
  }
  _exit(0);
}

// A lock's status looked at, then a pause before the run's next step, so
// that her exchanges land between the look and what follows it.
int fstatat_then_pause(int dir_fd, const char* path, struct stat* st, int flags) {
  const int result = kRealPlatform.fstatat(dir_fd, path, st, flags);
  const size_t length = strlen(path);
  if (length > 5 && strcmp(path + length - 5, ".lock") == 0) usleep(1000);
  return result;
}

// Status of an entry without opening it: type, bits, owner, size, change
// times. Whether it was opened, inotify says.
std::string status_line(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return path + " missing";
  char line[256];
  snprintf(line, sizeof line, "%s %o %u %lld %lld.%09ld %lld.%09ld\n", path.c_str(),
           static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
           static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
           st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return line;
}

// Attack: while a root -doit run copies her neighbour's mailbox to another
// file system, a local user keeps exchanging the mailbox's dot-lock, a file
// of hers, with a link to a FIFO of hers or to root's file outside the
// spool; each look at the lock is followed by a pause so that her exchanges
// land between the run's steps. The run reads a lock only through a name
// that leads to a regular file without a link, so it never opens either
// target (an open of either, by anyone, is seen by inotify), never hangs, and
// gives up on the copy, counted, with the mailbox kept.
using LockAttack = SpoolScenario;

TEST_F(LockAttack, LockSwappedWithALinkOutOfTheSpoolIsNeverOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "the attack needs a run as root and a user to attack it";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  make_dir(at("work"));
  ASSERT_EQ(chmod(at("spool").c_str(), 01777), 0);
  make_dir(at("spool/a"));
  const std::string skip = mount_private_tmpfs(at("spool/a"), "size=1m,mode=0755");
  if (!skip.empty()) GTEST_SKIP() << skip;
  make_dir(at("hers"));
  ASSERT_EQ(chown(at("hers").c_str(), kMallory, kMallory), 0);
  ASSERT_EQ(mkfifo(at("hers/fifo").c_str(), 0666), 0);
  ASSERT_EQ(chown(at("hers/fifo").c_str(), kMallory, kMallory), 0);
  make_dir(at("roots"));
  ASSERT_EQ(chmod(at("roots").c_str(), 0700), 0);
  write_file(at("roots/secret"), "root's secret\n");
  ASSERT_EQ(chmod(at("roots/secret").c_str(), 0600), 0);

  void* memory =
      mmap(nullptr, sizeof(Swapper), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  Swapper* shared = new (memory) Swapper();
  Platform table = kRealPlatform;
  table.fstatat = fstatat_then_pause;
  const Lines kDoit = {"-hash", "2", "-path", "../spool", "-doit"};
  const std::string moving = "Move ../spool/alice --> ../spool/a/l/alice\n";

  for (const char* target : {"hers/fifo", "roots/secret"}) {
    SCOPED_TRACE(target);
    write_file(at("spool/alice"), "mail of alice\n");
    ASSERT_EQ(chown(at("spool/alice").c_str(), kAlice, kAlice), 0);
    ASSERT_EQ(chmod(at("spool/alice").c_str(), 0600), 0);
    const std::string secret = read_file(at("roots/secret"));
    const std::string outside = status_line(at("hers/fifo")) + status_line(at("roots/secret"));
    // Any open of either target, by anyone, shows here.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, at("hers/fifo").c_str(), IN_OPEN | IN_ACCESS), 0);
    ASSERT_GE(inotify_add_watch(watch, at("roots/secret").c_str(), IN_OPEN | IN_ACCESS), 0);

    shared->ready = 0;
    shared->stop = 0;
    shared->swaps = 0;
    int spool = open(at("spool").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(spool, 0);
    std::fflush(nullptr);
    pid_t swapper = fork();
    if (swapper == 0) swap_lock_and_link(spool, at(target), shared);
    ASSERT_GT(swapper, 0);
    close(spool);
    while (!shared->ready.load() && waitpid(swapper, nullptr, WNOHANG) == 0) usleep(1000);
    ASSERT_TRUE(shared->ready.load()) << "the swapping user could not start";

    int runs = 0;
    int not_a_file = 0;
    int locked = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (runs < 20 && std::chrono::steady_clock::now() < deadline) {
      const RunResult r = run_skerrow_in_child(at("work"), kDoit, table, 20);
      ++runs;
      ASSERT_EQ(r.status, status_after(r.out)) << "137: the run hung and was killed";
      EXPECT_EQ(r.err, "");
      const size_t at_move = r.out.find(moving);
      ASSERT_NE(at_move, std::string::npos) << r.out;
      const size_t from = at_move + moving.size();
      const std::string outcome = r.out.substr(from, r.out.find('\n', from) - from);
      if (outcome == kNotAFile) {
        ++not_a_file;
      } else if (outcome == kGaveUp) {
        ++locked;
      } else {
        ADD_FAILURE() << "unexpected outcome: " << outcome;
      }
      EXPECT_EQ(read_file(at("spool/alice")), "mail of alice\n");
      EXPECT_FALSE(path_exists(at("spool/a/l/alice")));
    }
    shared->stop = 1;
    int status = 0;
    ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(shared->swaps.load(), 0);
    std::printf("%s: %d runs, %d found no regular file, %d found it held; %ld swaps\n", target,
                runs, not_a_file, locked, shared->swaps.load());

    char events[4096];
    const ssize_t seen = read(watch, events, sizeof events);
    EXPECT_EQ(seen, -1) << "a target outside the spool was opened";
    close(watch);
    EXPECT_EQ(status_line(at("hers/fifo")) + status_line(at("roots/secret")), outside);
    EXPECT_EQ(read_file(at("roots/secret")), secret);
    // The lock and the link are hers as she left them; no temporary lock
    // file of a run is left.
    Lines names = listing_order(at("spool"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Lines{"a", "alice", "alice.lock", "swap.lock"}));
    unlink(at("spool/alice.lock").c_str());
    unlink(at("spool/swap.lock").c_str());
  }
  shared->~Swapper();
  munmap(memory, sizeof(Swapper));
  umount2(at("spool/a").c_str(), MNT_DETACH);
}

}  // namespace
