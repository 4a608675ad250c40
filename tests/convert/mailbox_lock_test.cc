// A mailbox copied to another file system is locked the way delivery agents
// lock it, so that mail delivered meanwhile is never lost. Letter directory t
// of the spool is a tmpfs in a private mount namespace: spool/tuvo reaches
// spool/t/u/tuvo only by a copy. The delivery agent is a forked child taking
// the same locks as the common agents: the dot-lock through their own tool,
// dotlockfile, then an fcntl write lock on the mailbox opened by its name.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent.h"
#include "support/copy_scenario.h"
#include "support/fault.h"
#include "support/scenario.h"
#include "support/spool.h"

namespace {

const char kLockedWarning[] = "Warning, see skerrow.log, 1 possibly fatal errors occured";
const char kGaveUp[] = "Rename failed mailbox is locked";

void pause_milliseconds(long milliseconds) {
  const struct timespec pause = {0, milliseconds * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

class MailboxLock : public CopyScenario {
 protected:
  void SetUp() override {
    CopyScenario::SetUp();
    if (skip_.empty()) skip_ = dotlockfile_missing();
  }
};

// --- A lock that is held, and one that is stale ------------------------------

enum class Holder { kDotLock, kRecordLock };

void PrintTo(Holder holder, std::ostream* os) {
  *os << (holder == Holder::kDotLock ? "dot-lock" : "record lock");
}

class HeldLock : public MailboxLock, public ::testing::WithParamInterface<Holder> {};

TEST_P(HeldLock, CopyGivesUpAfterTheWaitAndTheMailboxStays) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  mailbox("spool/tuvo");
  // Read before the fcntl lock is taken: reading the mailbox in this process
  // and closing it would drop that lock.
  Lines before = tree_of(at("spool"));
  // This process stands for a delivery in progress.
  int held = -1;
  if (GetParam() == Holder::kDotLock) {
    ASSERT_EQ(run_dotlockfile({"-l", "-p", at("spool/tuvo.lock")}), 0);
    before = tree_of(at("spool"));
    EXPECT_EQ(read_file(at("spool/tuvo.lock")), std::to_string(getpid()) + "\n");
  } else {
    held = open(at("spool/tuvo").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(held, F_SETLK, &whole), 0);
  }

  Lines lines = run_lines({move("spool/tuvo", "spool/t/u/tuvo"), kGaveUp});
  lines.push_back(kLockedWarning);
  expect_run(kDoit, lines, indexes_of(lines, {kGaveUp, kLockedWarning}));
  // The holder's lock, the mailbox and an empty destination, as they were.
  EXPECT_EQ(tree_of(at("spool")), before);

  // Once the delivery is done, the next run moves the mailbox.
  if (held >= 0) {
    close(held);
  } else {
    ASSERT_EQ(run_dotlockfile({"-u", at("spool/tuvo.lock")}), 0);
  }
  expect_run(kDoit, run_lines({move("spool/tuvo", "spool/t/u/tuvo")}));
  EXPECT_EQ(tree_of(at("spool")), (Lines{"t/", "t/u/", "t/u/tuvo=mail of spool/tuvo\n"}));
}

INSTANTIATE_TEST_SUITE_P(Lock, HeldLock, ::testing::Values(Holder::kDotLock, Holder::kRecordLock),
                         [](const ::testing::TestParamInfo<Holder>& info) {
                           return info.param == Holder::kDotLock ? "DotLock" : "RecordLock";
                         });

// A delivery that finishes while the copy waits: the agent's tool holds the
// dot-lock for a second; the first attempt at the record lock is refused as
// a held lock refuses it, the next ones are real.
int g_refusals = 0;

int record_lock_busy_once(int fd, const struct flock* lock) {
  if (g_refusals++ == 0) {
    errno = EAGAIN;
    return -1;
  }
  return kRealPlatform.set_record_lock(fd, lock);
}

TEST_P(HeldLock, CopyWaitsForADeliveryThatFinishes) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  mailbox("spool/tuvo");
  g_refusals = 0;
  Platform table = kRealPlatform;
  pid_t holder = -1;
  if (GetParam() == Holder::kDotLock) {
    holder = start_dotlockfile({"-l", "-p", at("spool/tuvo.lock"), "sleep", "1"});
    ASSERT_GT(holder, 0);
    for (int waited = 0; waited < 1000 && !path_exists(at("spool/tuvo.lock")); ++waited) {
      pause_milliseconds(1);
    }
    ASSERT_TRUE(path_exists(at("spool/tuvo.lock")));
  } else {
    table.set_record_lock = record_lock_busy_once;
  }
  expect_output(run_skerrow_in_child(dir_, kDoit, table),
                run_lines({move("spool/tuvo", "spool/t/u/tuvo")}), {});
  if (holder > 0) {
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder failed: " << status;
  }
  EXPECT_EQ(tree_of(at("spool")), (Lines{"t/", "t/u/", "t/u/tuvo=mail of spool/tuvo\n"}));
}

TEST_F(MailboxLock, DotLockOfAProcessThatIsGoneDoesNotBlock) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  mailbox("spool/tuvo");
  // As a delivery killed while holding the lock leaves it: taken by the
  // agents' tool for a process that then ends.
  pid_t gone = fork();
  if (gone == 0) _exit(run_dotlockfile({"-l", "-p", at("spool/tuvo.lock")}));
  ASSERT_GT(gone, 0);
  int status = 0;
  ASSERT_EQ(waitpid(gone, &status, 0), gone);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(read_file(at("spool/tuvo.lock")), std::to_string(gone) + "\n");

  expect_run(kDoit, run_lines({move("spool/tuvo", "spool/t/u/tuvo")}));
  EXPECT_EQ(tree_of(at("spool")), (Lines{"t/", "t/u/", "t/u/tuvo=mail of spool/tuvo\n"}));
}

// NAME.lock is five bytes longer than the mailbox's name: from 251 bytes on
// it is longer than a name may be, so no one can ever take that lock. The
// copy fails at once instead of waiting for it, and the mailbox stays.
TEST_F(MailboxLock, LockNameTooLongFailsTheCopyAtOnce) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  struct Case {
    std::size_t length;
    int moved;
  };
  const Case kCases[] = {{250, 1}, {251, 0}, {255, 0}};
  const std::string too_long = "Rename failed File name too long";
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes");
    const std::string name = "tu" + std::string(c.length - 2, 'v');
    mailbox("spool/" + name);
    const Lines before = tree_of(at("spool"));
    const Lines move_lines = {move("spool/" + name, "spool/t/u/" + name)};
    Lines lines =
        concat({"Converting files under (spool) to hash 2"},
               walk("spool", {{name, c.moved ? move_lines : concat(move_lines, {too_long})},
                              {"t", walk("spool/t", {{"u", walk("spool/t/u", {})}})}}));
    if (!c.moved) lines.push_back(kLockedWarning);
    expect_run(kDoit, lines, indexes_of(lines, {too_long, kLockedWarning}));
    if (c.moved) {
      EXPECT_EQ(tree_of(at("spool")),
                (Lines{"t/", "t/u/", "t/u/" + name + "=mail of spool/" + name + "\n"}));
      remove_tree(at("spool/t/u/" + name));
    } else {
      EXPECT_EQ(tree_of(at("spool")), before);
      remove_tree(at("spool/" + name));
    }
  }
}

// --- Lock files are never moved ----------------------------------------------

using LockFiles = SpoolScenario;

TEST_F(LockFiles, StayWhereTheyAreWithoutAMessage) {
  mailbox("spool/alice");
  write_file(at("spool/alice.lock"), "4242\n");
  ASSERT_EQ(symlink("alice", at("spool/bob.lock").c_str()), 0);
  make_dir(at("spool/z"));
  mailbox("spool/z/zed.lock");
  const Lines to_two = {"-hash", "2", "-path", "spool", "-doit"};

  expect_run(to_two, concat({"Converting files under (spool) to hash 2"},
                            walk("spool", {{"alice", {move("spool/alice", "spool/a/l/alice")}},
                                           {"z", walk("spool/z", {})}})));
  const Lines placed = {
      "a/",        "a/l/", "a/l/alice=mail of spool/alice\n",      "alice.lock=4242\n",
      "bob.lock@", "z/",   "z/zed.lock=mail of spool/z/zed.lock\n"};
  EXPECT_EQ(tree_of(at("spool")), placed);
  expect_run(to_two, concat({"Converting files under (spool) to hash 2"},
                            walk("spool", {{"a", walk("spool/a", {{"l", walk("spool/a/l", {})}})},
                                           {"z", walk("spool/z", {})}})));
  EXPECT_EQ(tree_of(at("spool")), placed);

  // Back to flat: the lock in a letter directory stays there too.
  expect_run(
      {"-hash", "0", "-path", "spool", "-doit"},
      concat(
          {"Converting files under (spool) to hash 0"},
          walk("spool",
               {{"a", walk("spool/a",
                           {{"l", walk("spool/a/l",
                                       {{"alice", {move("spool/a/l/alice", "spool/alice")}}})}})},
                {"z", walk("spool/z", {})}})));
  EXPECT_EQ(tree_of(at("spool")),
            (Lines{"a/", "a/l/", "alice.lock=4242\n", "alice=mail of spool/alice\n", "bob.lock@",
                   "z/", "z/zed.lock=mail of spool/z/zed.lock\n"}));
}

// While a delivery agent takes the dot-lock, the link protocol keeps a
// temporary file beside the mailbox: ".lk", the agent's process id in five
// digits, one hex digit and the host name. A run that lists the directory at
// that moment must leave it alone, as it leaves the dot-lock: moved, the
// agent's link from it fails and the file stays behind in a letter directory
// made for it; gone by the time the walk reaches it, its move is a counted
// error in a run that had none.
TEST_F(LockFiles, TemporaryFileOfADotLockBeingTakenStaysWithoutAMessage) {
  mailbox("spool/alice");
  write_file(at("spool/.lk04242cmailhost"), "4242\n");
  expect_run({"-hash", "2", "-path", "spool", "-doit"},
             concat({"Converting files under (spool) to hash 2"},
                    walk("spool", {{"alice", {move("spool/alice", "spool/a/l/alice")}}})));
  EXPECT_EQ(tree_of(at("spool")),
            (Lines{".lk04242cmailhost=4242\n", "a/", "a/l/", "a/l/alice=mail of spool/alice\n"}));
}

// --- What a delivery finds while the run holds the mailbox ------------------

// State of the probing wrappers, set by the test before the run.
std::string g_mailbox;  // the mailbox's absolute path
std::string g_report;   // where the probes write what they found
int g_report_fd = -1;   // g_report, opened before the run: the run's process
                        // and its children can reach no path outside the spool
ino_t g_mailbox_inode = 0;
dev_t g_spool_device = 0;
int g_copy_probed = 0;

// The delivery agent's side: a process of its own, started before the run
// (a process the run forks is fenced into the spool and may not start the
// agents' tool), which the run asks through a pipe and waits for.
int g_agent_requests = -1;  // the run writes its requests here
int g_agent_answers = -1;   // and waits here for the agent to have answered

struct AgentRequest {
  char moment[16];
  pid_t run;
};

// Asks whether the mailbox's dot-lock and an fcntl write lock on it could be
// had now, as a delivery agent would, and notes the answer under the
// request's moment; a dot-lock that the agent's tool finds held must be the
// run's, in the agents' format.
void answer_as_agent(const AgentRequest& request) {
  const std::string dot_lock = g_mailbox + ".lock";
  const int tool = run_dotlockfile({"-r", "0", "-l", dot_lock});
  const int dot_free = tool == 0;
  if (dot_free) run_dotlockfile({"-u", dot_lock});
  const char* holder = "";
  if (tool == kDotlockfileHeld) {
    holder = read_file(dot_lock) == std::to_string(request.run) + "\n" ? " by the run" : " by another";
  }
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  int fd = open(g_mailbox.c_str(), O_RDONLY | O_CLOEXEC);
  const int record_free = fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
  if (fd >= 0) close(fd);
  const std::string verdict = std::string(request.moment) +
                              (dot_free ? ": dot-lock free" : ": dot-lock held") + holder +
                              (record_free ? ", record lock free\n" : ", record lock held\n");
  if (write(g_report_fd, verdict.data(), verdict.size()) < 0) _exit(1);
}

// Starts the agent; it answers until the request pipe is closed.
pid_t start_agent() {
  int requests[2];
  int answers[2];
  if (pipe(requests) != 0 || pipe(answers) != 0) return -1;
  std::fflush(nullptr);
  pid_t agent = fork();
  if (agent == 0) {
    close(requests[1]);
    close(answers[0]);
    AgentRequest request;
    while (read(requests[0], &request, sizeof request) == static_cast<ssize_t>(sizeof request)) {
      answer_as_agent(request);
      if (write(answers[1], "", 1) != 1) _exit(1);
    }
    _exit(0);
  }
  close(requests[0]);
  close(answers[1]);
  g_agent_requests = requests[1];
  g_agent_answers = answers[0];
  return agent;
}

void stop_agent(pid_t agent) {
  close(g_agent_requests);
  close(g_agent_answers);
  if (agent > 0) waitpid(agent, nullptr, 0);
}

// The run's process must not open the mailbox itself: closing it would drop
// the run's own fcntl lock. It asks the agent instead, and waits for it.
void probe_as_agent(const char* moment) {
  AgentRequest request = {};
  snprintf(request.moment, sizeof request.moment, "%s", moment);
  request.run = getpid();
  char done;
  if (write(g_agent_requests, &request, sizeof request) != static_cast<ssize_t>(sizeof request) ||
      read(g_agent_answers, &done, 1) != 1) {
    _exit(1);
  }
}

// The first read of the mailbox: its copy, or its comparison with a copy a
// killed run left, has begun.
void probe_on_first_block(int fd) {
  struct stat st;
  if (!g_copy_probed && fstat(fd, &st) == 0 && st.st_ino == g_mailbox_inode) {
    g_copy_probed = 1;
    probe_as_agent("copy");
  }
}

ssize_t read_probing_the_first_block(int fd, void* buffer, size_t count) {
  probe_on_first_block(fd);
  return kRealPlatform.read(fd, buffer, count);
}

ssize_t copy_probing_the_first_block(int in, off_t* in_offset, int out, off_t* out_offset,
                                     size_t length, unsigned int flags) {
  probe_on_first_block(in);
  return kRealPlatform.copy_range(in, in_offset, out, out_offset, length, flags);
}

// The removal of the mailbox from the spool's root, the last step of a move.
int unlinkat_probing_the_removal(int dir_fd, const char* path, int flags) {
  struct stat st;
  if (strcmp(path, "tuvo") == 0 && flags == 0 && fstat(dir_fd, &st) == 0 &&
      st.st_dev == g_spool_device) {
    probe_as_agent("removal");
  }
  return kRealPlatform.unlinkat(dir_fd, path, flags);
}

class HeldThroughout : public MailboxLock, public ::testing::WithParamInterface<int> {};

TEST_P(HeldThroughout, ADeliveryIsLockedOutFromCopyToRemoval) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  const std::string mail = mail_of_size(25000);
  write_file(at("spool/tuvo"), mail);
  // The complete copy a killed run left, which this run takes as it is.
  const int finishing = GetParam();
  if (finishing) {
    write_file(at("spool/t/u/tuvo"), mail);
    ASSERT_EQ(chmod(at("spool/t/u/tuvo").c_str(), 0644), 0);
    ASSERT_EQ(chmod(at("spool/tuvo").c_str(), 0644), 0);
  }
  struct stat st;
  ASSERT_EQ(lstat(at("spool/tuvo").c_str(), &st), 0);
  g_mailbox = at("spool/tuvo");
  g_mailbox_inode = st.st_ino;
  g_spool_device = st.st_dev;
  g_report = at("agent");
  g_report_fd = open(g_report.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(g_report_fd, 0);
  g_copy_probed = 0;
  Platform table = kRealPlatform;
  table.read = read_probing_the_first_block;
  table.copy_range = copy_probing_the_first_block;
  table.unlinkat = unlinkat_probing_the_removal;

  const pid_t agent = start_agent();
  ASSERT_GT(agent, 0);

  const Lines lines = run_lines({move("spool/tuvo", "spool/t/u/tuvo")});
  expect_output(run_skerrow_in_child(dir_, kDoit, table), lines, {});
  stop_agent(agent);
  close(g_report_fd);
  EXPECT_EQ(read_file(g_report),
            "copy: dot-lock held by the run, record lock held\n"
            "removal: dot-lock held by the run, record lock held\n");
  // Released with the run: the agent's tool takes the lock at once.
  EXPECT_EQ(run_dotlockfile({"-r", "0", "-l", at("spool/tuvo.lock")}), 0);
  EXPECT_EQ(run_dotlockfile({"-u", at("spool/tuvo.lock")}), 0);
  EXPECT_EQ(tree_of(at("spool")), (Lines{"t/", "t/u/", "t/u/tuvo=" + mail}));
}

INSTANTIATE_TEST_SUITE_P(Lock, HeldThroughout, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? "FinishingAKilledRunsCopy" : "Copying";
                         });

// --- Deliveries during copies ------------------------------------------------

constexpr int kMaxDeliveries = 1 << 16;

// What the delivery agent tells the test, in memory both processes share.
struct Deliveries {
  std::atomic<int> stop;
  std::atomic<int> acknowledged;  // entries of `numbers` in use
  std::atomic<int> failed;        // deliveries that had the locks but not the line written
  std::atomic<int> lock_error;    // the lock tool's status when taking the lock failed, or 0
  std::atomic<int> exited;
  std::atomic<int> waited;      // deliveries that found the dot-lock held and waited
  int numbers[kMaxDeliveries];  // the lines the agent was told it delivered
};

std::string delivered_line(int number) { return "delivered " + std::to_string(number) + "\n"; }

enum class Delivery { kDone, kFailed, kStopped, kLockError };

// One delivery, as a delivery agent makes it: the dot-lock, the mailbox
// opened by its name (created if the conversion took it away), an fcntl
// write lock, the line, fsync, and the locks released in the reverse order.
// A dot-lock held by another process is waited for; told to stop meanwhile,
// the agent delivers nothing.
Delivery deliver(const std::string& mailbox, int number, Deliveries* shared) {
  const std::string dot_lock = mailbox + ".lock";
  for (int attempt = 0;; ++attempt) {
    const int result = run_dotlockfile({"-r", "0", "-p", "-l", dot_lock});
    if (result == 0) break;
    if (result != kDotlockfileHeld) {
      shared->lock_error = result;
      return Delivery::kLockError;
    }
    if (attempt == 0) shared->waited.fetch_add(1);
    if (shared->stop.load()) return Delivery::kStopped;
    pause_milliseconds(1);
  }
  int ok = 0;
  int fd = open(mailbox.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const std::string line = delivered_line(number);
    ok = fcntl(fd, F_SETLKW, &whole) == 0 &&
         write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    whole.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &whole);
    if (close(fd) != 0) ok = 0;
  }
  if (run_dotlockfile({"-u", dot_lock}) != 0) ok = 0;
  return ok ? Delivery::kDone : Delivery::kFailed;
}

// The delivery agent's loop, in a child process: numbered lines, one after
// the other with a short rest between them, until told to stop. An agent
// that cannot take the lock defers its mail and ends, as real ones do.
[[noreturn]] void deliver_until_stopped(const std::string& mailbox, Deliveries* shared) {
  for (int number = 0; !shared->stop.load() && number < kMaxDeliveries; ++number) {
    const Delivery result = deliver(mailbox, number, shared);
    if (result == Delivery::kDone) {
      shared->numbers[shared->acknowledged.load()] = number;
      shared->acknowledged.fetch_add(1);
    } else if (result == Delivery::kFailed) {
      shared->failed.fetch_add(1);
    } else if (result == Delivery::kLockError) {
      break;
    }
    pause_milliseconds(2);
  }
  shared->exited = 1;
  _exit(0);
}

// Waits until the agent has acknowledged `count` lines; 0 if it ended or did
// not get there within a generous bound.
int wait_for_acknowledged(const Deliveries* shared, int count) {
  for (int waited = 0; waited < 3000; ++waited) {
    if (shared->acknowledged.load() >= count) return 1;
    if (shared->exited.load()) return 0;
    pause_milliseconds(1);
  }
  return 0;
}

struct Figures {
  int runs = 0;
  int moved = 0;
  int gave_up = 0;
  long appended = 0;
  long lost = 0;
  long doubled = 0;
  long unknown = 0;
  int other_errors = 0;  // counted errors besides giving up on the lock
  int left_over = 0;     // runs that left entries other than the mailbox
  int lock_errors = 0;   // runs in which the agent could not take the dot-lock
  long waited = 0;       // deliveries that found the run's dot-lock and waited
};

TEST_F(MailboxLock, NoDeliveredLineIsLostWhileTheMailboxIsCopied) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  void* memory =
      mmap(nullptr, sizeof(Deliveries), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  Deliveries* shared = new (memory) Deliveries();
  // Large enough that the copy takes many blocks, while the agent waits.
  const std::string initial = mail_of_size(2 << 20);
  const std::string source = at("spool/tuvo");
  const std::string destination = at("spool/t/u/tuvo");
  // As many runs as fit in a few seconds, up to kRuns: a sanitized build
  // starts the binary far more slowly.
  constexpr int kRuns = 40;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  Figures figures;

  for (int run = 0; run < kRuns && std::chrono::steady_clock::now() < deadline; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    unlink(destination.c_str());
    write_file(source, initial);
    shared->stop = 0;
    shared->acknowledged = 0;
    shared->failed = 0;
    shared->lock_error = 0;
    shared->exited = 0;
    shared->waited = 0;
    std::fflush(nullptr);
    pid_t agent = fork();
    if (agent == 0) deliver_until_stopped(source, shared);
    ASSERT_GT(agent, 0);
    // The agent is delivering when the run starts, and goes on delivering
    // after it, into whatever the run left at the old place.
    const int started = wait_for_acknowledged(shared, 1);
    RunResult r = run_tool(dir_, kDoit);
    const int after_run = wait_for_acknowledged(shared, shared->acknowledged.load() + 2);
    shared->stop = 1;
    ASSERT_EQ(waitpid(agent, nullptr, 0), agent);
    // The agent's tool fails when the temporary file it links from is taken
    // away while it locks.
    if (shared->lock_error.load() != 0) {
      figures.lock_errors++;
      ADD_FAILURE() << "the delivery agent could not take the dot-lock: dotlockfile said "
                    << shared->lock_error.load();
    } else {
      EXPECT_TRUE(started && after_run) << "the delivery agent stalled";
    }
    EXPECT_EQ(shared->failed.load(), 0);

    const int moved = path_exists(destination);
    figures.runs++;
    figures.moved += moved;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // A run that moved the mailbox counted no error; one that did not gave
    // up on the lock, and says so.
    std::istringstream log(read_file(at("skerrow.log")));
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("ERROR: ", 0) != 0) continue;
      // The closing warning follows any counted error.
      if (line == "ERROR: " + std::string(kLockedWarning)) continue;
      if (!moved && line == "ERROR: " + std::string(kGaveUp)) {
        figures.gave_up++;
      } else {
        figures.other_errors++;
        ADD_FAILURE() << "unexpected " << line;
      }
    }
    EXPECT_EQ(listing_order(at("spool/t/u")), moved ? Lines{"tuvo"} : Lines{});

    // The mail that was there first heads whichever file holds it; every
    // other line is one the agent delivered.
    std::string first = read_file(moved ? destination : source);
    std::string later = moved && path_exists(source) ? read_file(source) : "";
    ASSERT_EQ(first.compare(0, initial.size(), initial), 0) << "the first mail is not whole";
    std::istringstream delivered(first.substr(initial.size()) + later);
    std::map<int, int> found;
    for (std::string line; std::getline(delivered, line);) {
      int number = -1;
      if (std::sscanf(line.c_str(), "delivered %d", &number) != 1 ||
          delivered_line(number) != line + "\n") {
        ADD_FAILURE() << "stray line \"" << line << "\"";
        continue;
      }
      found[number]++;
    }
    const int acknowledged = shared->acknowledged.load();
    figures.appended += acknowledged;
    figures.waited += shared->waited.load();
    for (int i = 0; i < acknowledged; ++i) {
      auto it = found.find(shared->numbers[i]);
      if (it == found.end()) {
        figures.lost++;
        ADD_FAILURE() << "line " << shared->numbers[i] << " lost";
        continue;
      }
      if (it->second > 1) {
        figures.doubled += it->second - 1;
        ADD_FAILURE() << "line " << shared->numbers[i] << " found " << it->second << " times";
      }
      found.erase(it);
    }
    for (const auto& [number, count] : found) {
      figures.unknown += count;
      ADD_FAILURE() << "line " << number << " was never acknowledged";
    }
    // No lock, no temporary lock file and no half copy is left behind, and
    // nothing of the agent's was moved.
    Lines names = listing_order(at("spool"));
    std::sort(names.begin(), names.end());
    if (names != (path_exists(source) ? Lines{"t", "tuvo"} : Lines{"t"})) {
      figures.left_over++;
      std::string held;
      for (const std::string& entry : tree_of(at("spool"))) {
        held += " " + entry.substr(0, entry.find('='));
      }
      ADD_FAILURE() << "the spool holds" << held;
    }
    // The next run starts from the mailbox alone.
    for (const std::string& name : names) {
      if (name != "t") remove_tree(at("spool/" + name));
    }
  }

  std::cout << "appender: " << figures.runs << " runs, " << figures.moved << " moved the mailbox, "
            << figures.gave_up << " gave up on the lock; " << figures.appended
            << " lines appended, " << figures.waited << " deliveries waited for the run's lock, "
            << figures.lost << " lines lost, " << figures.doubled << " doubled, " << figures.unknown
            << " unacknowledged; " << figures.other_errors << " other counted errors, "
            << figures.left_over << " runs left other entries, " << figures.lock_errors
            << " runs broke the agent's locking\n";
  EXPECT_EQ(figures.lost, 0);
  EXPECT_EQ(figures.doubled, 0);
  // Runs that never moved the mailbox would prove nothing.
  EXPECT_GT(figures.moved, 0);
  shared->~Deliveries();
  munmap(memory, sizeof(Deliveries));
}

}  // namespace
