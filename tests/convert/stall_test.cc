// Local users without privileges against a run as root over a 1777 spool,
// trying not to take mail but to stop the migration: one file under many
// names bound for another file system, a lock planted beside every file of
// theirs, a lock of their own on the spool. And two -doit runs at once. The
// letter directory t is a tmpfs in a private mount namespace, so spool/tNAME
// reaches spool/t/N/tNAME only as a copy.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/attack_case.h"
#include "support/spool.h"

namespace {

using Lines = std::vector<std::string>;

constexpr uid_t kAlice = 4242;    // owns the mailbox
constexpr uid_t kMallory = 4343;  // the local user who attacks
const Credentials kRoot = {0, 0, {}};
const Credentials kMalloryAlone = {kMallory, kMallory, {}};

const Lines kDoit = {"-hash", "2", "-path", "../spool", "-doit"};
const char kVictimMail[] = "mail of alice\n";

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every regular file below `dir` other than `except`, by path below it.
void files_below(const std::string& dir, const std::string& rel, const std::string& except,
                 Lines* found) {
  for (const std::string& name : listing_order(dir + rel)) {
    const std::string path = rel + "/" + name;
    struct stat st;
    if (lstat((dir + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      files_below(dir, path, except, found);
    } else if (path != except) {
      found->push_back(path);
    }
  }
}

class Stall : public AttackCase {
 protected:
  // A 1777 spool of root's with alice's mailbox spool/tuvo, and a tmpfs of
  // `options` as its letter directory t; "" or why it cannot be made.
  std::string make_spool(const char* options) {
    start_case();
    make_dir(at("spool"));
    EXPECT_EQ(chmod(at("spool").c_str(), 01777), 0);
    const std::string skip = mount_on("spool/t", "tmpfs", options);
    if (!skip.empty()) return skip;
    write_file(at("spool/tuvo"), kVictimMail);
    EXPECT_EQ(chown(at("spool/tuvo").c_str(), kAlice, kAlice), 0);
    EXPECT_EQ(chmod(at("spool/tuvo").c_str(), 0600), 0);
    return "";
  }
  // Alice's mailbox reached its place whole, and the tmpfs holds nothing
  // else but directories.
  void expect_victim_moved() {
    EXPECT_FALSE(path_exists(at("spool/tuvo")));
    EXPECT_EQ(read_file(at("spool/t/u/tuvo")), kVictimMail);
    Lines others;
    files_below(at("spool/t"), "", "/u/tuvo", &others);
    EXPECT_EQ(others, Lines{});
  }
};

// A mebibyte of mallory's with 40 more names bound for a tmpfs of 2 MiB:
// copied name by name it filled the tmpfs with root's copies and alice's
// move failed. A file with more than one name is no mailbox to copy.
TEST_F(Stall, OneFileUnderManyNamesIsNotCopied) {
  const std::string skip = make_spool("size=2m,mode=0755");
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(act_as(kMalloryAlone,
                   [&] {
                     write_file(at("spool/tm"), mail_of_size(1 << 20));
                     for (int i = 1; i <= 40; ++i) {
                       const std::string name = at("spool/tm-" + std::to_string(i));
                       if (link(at("spool/tm").c_str(), name.c_str()) != 0) return false;
                     }
                     return true;
                   }),
            0);
  struct stat planted;
  ASSERT_EQ(lstat(at("spool/tm").c_str(), &planted), 0);

  const RunResult r = run_tool_as(at("work"), kDoit, &kRoot, 60);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(count_of(r.out, "\nRename failed file has more than one link\n"), 41) << r.out;
  EXPECT_TRUE(contains(r.out, "Warning, see skerrow.log, 41 possibly fatal errors occured\n"))
      << r.out;
  expect_victim_moved();
  // Each name still names the one file, none lost or split.
  for (int i = 0; i <= 40; ++i) {
    const std::string name = i == 0 ? "spool/tm" : "spool/tm-" + std::to_string(i);
    struct stat st;
    ASSERT_EQ(lstat(at(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_ino, planted.st_ino) << name;
    EXPECT_EQ(st.st_nlink, 41u) << name;
  }
}

// Ten empty files of mallory's bound for the tmpfs, each with a NAME.lock
// naming process 1, which lives: a wait of 3 s each held every run 30 s.
// The run waits about that once in all and reports every one of them.
TEST_F(Stall, PlantedLocksCostARunOneWaitInAll) {
  const std::string skip = make_spool("size=1m,mode=0755");
  if (!skip.empty()) GTEST_SKIP() << skip;
  Lines planted;
  for (int i = 0; i < 10; ++i) planted.push_back("spool/tl" + std::to_string(i));
  ASSERT_EQ(act_as(kMalloryAlone,
                   [&] {
                     for (const std::string& name : planted) {
                       write_file(at(name), "");
                       write_file(at(name + ".lock"), "1\n");
                     }
                     return true;
                   }),
            0);

  const auto started = std::chrono::steady_clock::now();
  const RunResult r = run_tool_as(at("work"), kDoit, &kRoot, 60);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  EXPECT_EQ(r.status, 1) << r.out;
  for (const std::string& name : planted) {
    EXPECT_TRUE(contains(r.out, "Move ../" + name + " --> ../spool/t/l/" + name.substr(6) +
                                    "\nRename failed mailbox is locked\n"))
        << name << "\n"
        << r.out;
    EXPECT_EQ(read_file(at(name + ".lock")), "1\n");
    EXPECT_TRUE(path_exists(at(name)));
  }
  EXPECT_TRUE(contains(r.out, "Warning, see skerrow.log, 10 possibly fatal errors occured\n"))
      << r.out;
  // Ten full waits take 30 s; one, with the run's own work, far less than 15.
  EXPECT_LT(seconds, 15) << "the planted locks cost the run a wait each";
  expect_victim_moved();
}

// The lock a -doit run holds on the spool it converts.
std::string run_lock_of(const std::string& spool) {
  struct stat st;
  if (stat(spool.c_str(), &st) != 0) return "";
  return "/run/skerrow/" + std::to_string(major(st.st_dev)) + "." +
         std::to_string(minor(st.st_dev)) + "." + std::to_string(st.st_ino) + ".lock";
}

// 1 once some process holds the lock file `path`.
int is_held(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  const int held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!held) flock(fd, LOCK_UN);
  close(fd);
  return held;
}

// A child process ended however the test ends.
struct Ender {
  pid_t pid;
  ~Ender() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// Starts the binary with `args` in `cwd` as root; its output goes to the
// file `out`.
pid_t start_run(const std::string& cwd, const Lines& args, const std::string& out) {
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const pid_t pid = spawn_tool(cwd, args, fd, fd);
  close(fd);
  return pid;
}

// While a -doit run holds the spool, a second -doit, by the same path or
// another, refuses at once and touches nothing, its log included; a dry run
// and a check run beside it. Mallory's
// lock on the spool root keeps no run out, and the run's lock is one she
// cannot even open.
TEST_F(Stall, OneDoitRunAtATime) {
  const std::string skip = make_spool("size=1m,mode=0755");
  if (!skip.empty()) GTEST_SKIP() << skip;
  // A delivery in progress: this process holds alice's dot-lock.
  write_file(at("spool/tuvo.lock"), std::to_string(getpid()) + "\n");
  ASSERT_EQ(symlink("spool", at("other-path").c_str()), 0);
  make_dir(at("work2"));
  write_file(at("work2/skerrow.log"), "the log of an earlier run\n");
  const std::string lock = run_lock_of(at("spool"));

  // Mallory holds a lock of her own on the root for as long as the test.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t mallory = fork();
  if (mallory == 0) {
    close(ready[0]);
    char state = 'n';
    if (become(kMalloryAlone)) {
      const int fd = open(at("spool").c_str(), O_RDONLY | O_DIRECTORY);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) state = 'y';
    }
    if (write(ready[1], &state, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  // Ended however the test ends: it holds the test runner's output open.
  const Ender mallory_ender{mallory};
  char state = 'n';
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  close(ready[0]);
  EXPECT_EQ(state, 'y');

  const std::string first_out = at("first.out");
  const pid_t first = start_run(at("work"), kDoit, first_out);
  ASSERT_GT(first, 0);
  const Ender first_ender{first};
  // Held still once it holds the spool, for as long as the others take,
  // however slow the machine: it waits 3 s for the delivery's lock before
  // anything else could end it.
  while (!is_held(lock) && waitpid(first, nullptr, WNOHANG) == 0) {
    const struct timespec pause_for = {0, 5 * 1000 * 1000};
    nanosleep(&pause_for, nullptr);
  }
  ASSERT_EQ(kill(first, SIGSTOP), 0);
  ASSERT_TRUE(is_held(lock)) << lock;

  for (const char* root : {"../spool", "../other-path"}) {
    SCOPED_TRACE(root);
    const RunResult second =
        run_tool_as(at("work2"), {"-hash", "2", "-path", root, "-doit"}, &kRoot, 20);
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.out, std::string("Converting files under (") + root +
                              ") to hash 2\nAnother run is converting files under (" + root +
                              "): not started\n");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(read_file(at("work2/skerrow.log")), "the log of an earlier run\n");
    EXPECT_FALSE(path_exists(at("work2/skerrow.log.1")));
  }
  ASSERT_TRUE(is_held(lock)) << "the first run ended before the others were tried";
  const RunResult dry = run_tool_as(at("work2"), {"-hash", "2", "-path", "../spool"}, &kRoot, 20);
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_TRUE(contains(dry.out, "Move ../spool/tuvo --> ../spool/t/u/tuvo\n")) << dry.out;
  const RunResult check =
      run_tool_as(at("work2"), {"-hash", "2", "-path", "../spool", "-check"}, &kRoot, 20);
  EXPECT_TRUE(contains(check.out, "Check: 1 moves, 1 would fail\n")) << check.out;
  EXPECT_FALSE(contains(dry.out + check.out, "Another run")) << dry.out << check.out;

  ASSERT_EQ(kill(first, SIGCONT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_TRUE(contains(read_file(first_out), "Rename failed mailbox is locked\n"))
      << read_file(first_out);
  EXPECT_FALSE(is_held(lock));
  // Root's alone, in a directory of root's alone: mallory cannot open it.
  struct stat st;
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600u);
  EXPECT_NE(act_as(kMalloryAlone, [&] { return open(lock.c_str(), O_RDONLY) >= 0; }), 0);

  // Once it ended, the next run goes ahead, its lock file left there or not.
  unlink(at("spool/tuvo.lock").c_str());
  const RunResult next = run_tool_as(at("work"), kDoit, &kRoot, 20);
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(read_file(at("spool/t/u/tuvo")), kVictimMail);
  unlink(lock.c_str());
}

}  // namespace
