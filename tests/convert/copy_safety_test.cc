// Copies across file systems when a local user of the spool attacks a root
// run: a mailbox of exabytes of holes, temporary names planted in advance,
// and a mailbox whose ACL is narrower than its permission bits. Each case
// sets the trap as that user, then runs the real binary as root, or the
// library in a forked child where a moment inside the run is needed. The
// users are bare numeric ids with no passwd entry.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "convert/platform.h"
#include "convert/spool_dir.h"
#include "support/attack_case.h"
#include "support/fault.h"
#include "support/spool.h"

namespace {

using Lines = std::vector<std::string>;

constexpr uid_t kAlice = 4242;    // owns the mailbox
constexpr uid_t kMallory = 4343;  // the local user who attacks, or whom an ACL names
constexpr uid_t kMember = 4444;   // a member of group mail whom the ACL shuts out
constexpr gid_t kMail = 4300;

const Credentials kRoot = {0, 0, {}};
const Credentials kMalloryAlone = {kMallory, kMallory, {}};
const Credentials kMemberOfMail = {kMember, kMember, {kMail}};

const Lines kDoit2 = {"-hash", "2", "-path", "../spool", "-doit"};
const char kInterrupted[] = "Interrupted, run again to finish\n";

// 4 EiB: far more than any disk, well below what a tmpfs file may claim.
constexpr off_t kExabytes = off_t{1} << 62;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The closing line of a run that counted `errors` errors ("" for none).
std::string closing(int errors) {
  if (errors == 0) return "";
  return "Warning, see skerrow.log, " + std::to_string(errors) + " possibly fatal errors occured\n";
}

void own(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path << ": " << strerror(errno);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

struct stat status_of(const std::string& path) {
  struct stat st = {};
  if (lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// `length` bytes of `path` at `offset`, read without reading the rest.
std::string bytes_at(const std::string& path, off_t offset, size_t length) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  std::string bytes(length, '\0');
  const ssize_t n = fd < 0 ? -1 : pread(fd, bytes.data(), length, offset);
  if (fd >= 0) close(fd);
  return n == static_cast<ssize_t>(length) ? bytes : "<unreadable>";
}

// The extended attribute `name` of `path`, or "<none>".
std::string attribute(const std::string& path, const char* name) {
  char value[4096];
  const ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
}

// The entries of `dir` whose names start with `prefix`.
int count_named(const std::string& dir, const std::string& prefix) {
  int count = 0;
  for (const std::string& name : listing_order(dir))
    count += name.compare(0, prefix.size(), prefix) == 0;
  return count;
}

// Each case with its spool "spool" beside the run's working directory.
class CopySafety : public AttackCase {
 protected:
  void start_case() {
    AttackCase::start_case();
    make_dir(at("spool"));
  }
  RunResult run() { return run_tool_as(at("work"), kDoit2, &kRoot, 60); }
  // Checks the run's status (`status`, or by default 1 when it counted
  // errors and 0 when not), that its output holds `lines` and closes as
  // `errors` counted errors make it close, and that the log says the same.
  void expect_run(const RunResult& r, const std::string& lines, int errors, int status = -1) {
    if (status < 0) status = errors > 0 ? 1 : 0;
    EXPECT_EQ(r.status, status) << "137: the run hung and was killed";
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, lines)) << r.out;
    const std::string end = closing(errors);
    EXPECT_EQ(r.out.compare(r.out.size() - std::min(r.out.size(), end.size()), end.size(), end), 0)
        << r.out;
    if (errors == 0) {
      EXPECT_FALSE(contains(r.out, "Warning, see")) << r.out;
    }
    EXPECT_EQ(read_file(at("work/skerrow.log")).size(),
              r.out.size() + 7 * static_cast<size_t>(errors == 0 ? 0 : errors + 1));
  }
};

// --- Attack 1: a mailbox of exabytes of holes ---------------------------------

// Makes `path` a file of 4 EiB holding `pieces` (offset, bytes) and holes.
bool make_sparse(const std::string& path,
                 const std::vector<std::pair<off_t, std::string>>& pieces) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (const auto& [offset, bytes] : pieces) {
    ok = ok && pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
  }
  ok = ok && ftruncate(fd, kExabytes) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Her mailbox claims 4 EiB; the letter directory m is another file system,
// so reaching m/a/mallory takes a copy. A copy that wrote the holes would
// fill m's disk; a comparison with a file of hers already there that read
// them would run for ages, deaf to SIGTERM. Both look only at the data.
TEST_F(CopySafety, MailboxOfExabytesOfHolesIsCopiedAndComparedByItsData) {
  const std::vector<std::pair<off_t, std::string>> kMailbox = {{0, "From mallory\n"},
                                                               {kExabytes / 2, "From far out\n"}};
  const std::string kExists =
      "Cannot copy as dst file exists already ../spool/m/a/mallory Invalid cross-device link\n"
      "Rename failed Invalid cross-device link\n"
      "Skipping duplicate name mallory at 2 places: ../spool/mallory ../spool/m/a/mallory\n"
      "Copy of mallory at ../spool/mallory: owned by uid 4343\n"
      "Copy of mallory at ../spool/m/a/mallory: owned by uid 4343\n";
  struct Case {
    const char* name;
    int destination;  // 0: none, 1: the same data and holes, 2: one byte more far out
    const char* lines;
    int errors;
  };
  const Case kCases[] = {
      {"no destination: the copy keeps the holes", 0, "", 0},
      {"the same file at the destination is taken as a finished copy", 1, "", 0},
      // The duplicate's lines are part of the failure: not counted again.
      {"a destination with data where the mailbox has a hole is kept", 2, kExists.c_str(), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    std::string skip = mount_on("spool", "tmpfs", "size=1m,mode=1777");
    if (skip.empty()) skip = mount_on("spool/m", "tmpfs", "size=1m,mode=1777");
    if (!skip.empty()) GTEST_SKIP() << skip;
    const std::string source = at("spool/mallory");
    const std::string destination = at("spool/m/a/mallory");
    ASSERT_EQ(act_as(kMalloryAlone, [&] { return make_sparse(source, kMailbox); }), 0);
    if (c.destination != 0) {
      make_dir(at("spool/m/a"));
      own(at("spool/m/a"), 0, 0, 01777);
      auto pieces = kMailbox;
      if (c.destination == 2) pieces.emplace_back(kExabytes / 4 * 3, "!");
      ASSERT_EQ(act_as(kMalloryAlone, [&] { return make_sparse(destination, pieces); }), 0);
    }

    const RunResult r = run();
    expect_run(r, "Move ../spool/mallory --> ../spool/m/a/mallory\n" + std::string(c.lines),
               c.errors);
    EXPECT_EQ(path_exists(source), c.errors != 0);
    const struct stat copy = status_of(destination);
    EXPECT_TRUE(S_ISREG(copy.st_mode));
    EXPECT_EQ(copy.st_size, kExabytes);
    EXPECT_LE(copy.st_blocks, 64) << "the holes were written";
    EXPECT_EQ(copy.st_uid, kMallory);
    EXPECT_EQ(copy.st_mode & 07777, 0600u);
    for (const auto& [offset, bytes] : kMailbox) {
      EXPECT_EQ(bytes_at(destination, offset, bytes.size()), bytes);
    }
    EXPECT_EQ(bytes_at(destination, kExabytes / 4 * 3, 1),
              c.destination == 2 ? "!" : std::string(1, '\0'));
  }
}

// What the run's process tells the process that stops it, in memory both
// share.
struct StopWatch {
  std::atomic<int> running_pid;  // set by the slowed call, once under way
  struct timespec signalled;     // when SIGTERM was sent
};
StopWatch* g_watch = nullptr;

void slow_down() {
  int none = 0;
  g_watch->running_pid.compare_exchange_strong(none, getpid());
  const struct timespec pause = {0, 100 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

// A copy or a comparison of a mailbox too large to finish soon: every chunk
// takes a tenth of a second.
ssize_t slow_copy_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                        unsigned int flags) {
  slow_down();
  return kRealPlatform.copy_range(in, in_offset, out, out_offset, length, flags);
}

ssize_t slow_read(int fd, void* buffer, size_t count) {
  slow_down();
  return kRealPlatform.read(fd, buffer, count);
}

double seconds_since(const struct timespec& then) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - then.tv_sec) +
         static_cast<double>(now.tv_nsec - then.tv_nsec) / 1e9;
}

// A process that sends SIGTERM to the run a moment after its slowed call
// began, and notes when.
pid_t start_stopper() {
  std::fflush(nullptr);
  pid_t stopper = fork();
  if (stopper != 0) return stopper;
  const struct timespec poll = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 6000 && g_watch->running_pid.load() == 0; ++i) nanosleep(&poll, nullptr);
  const struct timespec moment = {0, 300 * 1000 * 1000};
  nanosleep(&moment, nullptr);
  clock_gettime(CLOCK_MONOTONIC, &g_watch->signalled);
  if (g_watch->running_pid.load() != 0) kill(g_watch->running_pid.load(), SIGTERM);
  _exit(0);
}

// The copy, and the comparison with a destination a killed run may have
// left, of a mailbox that takes long: SIGTERM ends the run within a second,
// the source as it was, nothing new at the destination.
TEST_F(CopySafety, LongCopyOrComparisonEndsSoonAfterSigterm) {
  const std::string mail = mail_of_size(8 << 20);  // 128 chunks: 13 s and more slowed
  struct Case {
    const char* name;
    int destination;  // an identical file is there already
    void (*install)(Platform* table);
  };
  const Case kCases[] = {
      {"copy", 0, [](Platform* t) { t->copy_range = slow_copy_range; }},
      {"comparison with a copy a killed run left", 1, [](Platform* t) { t->read = slow_read; }},
  };
  void* shared =
      mmap(nullptr, sizeof(StopWatch), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  g_watch = new (shared) StopWatch();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    const std::string skip = mount_on("spool/t", "tmpfs", "size=32m");
    if (!skip.empty()) GTEST_SKIP() << skip;
    write_file(at("spool/tuvo"), mail);
    own(at("spool/tuvo"), kAlice, kAlice, 0600);
    if (c.destination) {
      make_dir(at("spool/t/u"));
      write_file(at("spool/t/u/tuvo"), mail);
      own(at("spool/t/u/tuvo"), kAlice, kAlice, 0600);
    }
    Platform table = kRealPlatform;
    c.install(&table);
    g_watch->running_pid = 0;
    const pid_t stopper = start_stopper();

    const RunResult r = run_skerrow_in_child(at("work"), kDoit2, table, 60);
    const double after_signal = seconds_since(g_watch->signalled);
    waitpid(stopper, nullptr, 0);
    expect_run(r,
               "Move ../spool/tuvo --> ../spool/t/u/tuvo\nRename failed Interrupted system call\n" +
                   std::string(kInterrupted),
               2, 143);
    EXPECT_LT(after_signal, 1.0);
    EXPECT_EQ(read_file(at("spool/tuvo")), mail);
    EXPECT_EQ(listing_order(at("spool/t/u")), c.destination ? Lines{"tuvo"} : Lines{});
    if (c.destination) {
      EXPECT_EQ(read_file(at("spool/t/u/tuvo")), mail);
    }
  }
  munmap(shared, sizeof(StopWatch));
  g_watch = nullptr;
}

// Writes `content` to the new file `path`, leaving its runs of zero bytes
// of 4 KiB and more (whole pages) as holes.
bool make_sparse_file(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  constexpr size_t kPage = 4096;
  for (size_t at = 0; ok && at < content.size(); at += kPage) {
    const size_t length = std::min(kPage, content.size() - at);
    if (content.find_first_not_of('\0', at) >= at + length) continue;
    ok = pwrite(fd, content.data() + at, length, static_cast<off_t>(at)) ==
         static_cast<ssize_t>(length);
  }
  ok = ok && ftruncate(fd, static_cast<off_t>(content.size())) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// A file system that cannot tell holes from data (SEEK_DATA refused).
off_t lseek_without_holes(int fd, off_t offset, int whence) {
  if (whence == SEEK_DATA || whence == SEEK_HOLE) {
    errno = EINVAL;
    return -1;
  }
  return kRealPlatform.lseek(fd, offset, whence);
}

// A mailbox with holes in the middle and at the end is copied byte for
// byte, and a copy a killed run left is recognised, whether the source's
// file system tells its holes or not; only where it tells them do they stay
// holes.
TEST_F(CopySafety, MailboxWithHolesIsCopiedAndRecognisedByteForByte) {
  struct Case {
    const char* name;
    int holes_told;
    int destination;  // the complete copy of a killed run is there
  };
  const Case kCases[] = {
      {"holes told, copied", 1, 0},
      {"holes told, left copy recognised", 1, 1},
      {"holes not told, copied", 0, 0},
      {"holes not told, left copy recognised", 0, 1},
  };
  const off_t kHole = 1 << 20;
  std::string mail = mail_of_size(70000);
  mail += std::string(kHole, '\0') + mail_of_size(3000) + std::string(kHole, '\0');
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    const std::string skip = mount_on("spool/t", "tmpfs", "size=8m");
    if (!skip.empty()) GTEST_SKIP() << skip;
    const std::string source = at("spool/tuvo");
    ASSERT_TRUE(make_sparse_file(source, mail));
    own(source, kAlice, kAlice, 0600);
    if (c.destination) {
      make_dir(at("spool/t/u"));
      ASSERT_TRUE(make_sparse_file(at("spool/t/u/tuvo"), mail));
      own(at("spool/t/u/tuvo"), kAlice, kAlice, 0600);
    }
    Platform table = kRealPlatform;
    if (!c.holes_told) table.lseek = lseek_without_holes;

    const RunResult r = run_skerrow_in_child(at("work"), kDoit2, table, 60);
    expect_run(r, "Move ../spool/tuvo --> ../spool/t/u/tuvo\n", 0);
    EXPECT_FALSE(path_exists(source));
    EXPECT_EQ(read_file(at("spool/t/u/tuvo")), mail);
    if (c.holes_told && !c.destination) {
      EXPECT_LT(status_of(at("spool/t/u/tuvo")).st_blocks * 512, 2 * kHole)
          << "the holes were written";
    }
  }
}

// --- Attack 2: temporary names planted in advance -----------------------------

// The names a run with the process id `pid` would have used when its
// temporary names were numbered from 0 in every run.
std::vector<std::string> counted_names(long pid, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back(std::string(kUnfinishedPrefix) + std::to_string(pid) + "-" + std::to_string(i));
  }
  return names;
}

long read_number(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  long number = -1;
  if (file != nullptr) {
    if (std::fscanf(file, "%ld", &number) != 1) number = -1;
    std::fclose(file);
  }
  return number;
}

// She fills the 1777 spool with links under the names the next runs would
// have tried for the letter directory a, eight for each of the next
// process ids. The run makes its directories and moves the mailbox as if
// they were not there, and leaves them alone.
TEST_F(CopySafety, LinksPlantedUnderTheNextProcessIdsChangeNothing) {
  constexpr int kPids = 1500;
  constexpr int kNamesPerPid = 8;
  start_case();
  own(at("spool"), 0, 0, 01777);
  make_dir(at("outside"));
  write_file(at("outside/secret"), "root's secret\n");
  own(at("outside"), 0, 0, 0700);
  write_file(at("spool/alice"), "mail of alice\n");
  own(at("spool/alice"), kAlice, kAlice, 0600);
  const long last = read_number("/proc/sys/kernel/ns_last_pid");
  const long pid_max = read_number("/proc/sys/kernel/pid_max");
  if (last < 0 || pid_max < 0) GTEST_SKIP() << "the kernel does not say which process id is next";
  std::set<long> planted;
  for (long i = 1; i <= kPids; ++i) planted.insert((last + i) % pid_max);
  const std::string spool = at("spool");
  const std::string target = at("outside");
  ASSERT_EQ(act_as(kMalloryAlone,
                   [&] {
                     for (long pid : planted) {
                       for (const std::string& name : counted_names(pid, kNamesPerPid)) {
                         if (symlink(target.c_str(), (spool + "/" + name).c_str()) != 0)
                           return false;
                       }
                     }
                     return true;
                   }),
            0);

  const RunResult r = run();
  if (planted.count(r.pid) == 0) {
    GTEST_SKIP() << "the run got process id " << r.pid << ", beyond the " << kPids
                 << " planted for: too many processes started meanwhile";
  }
  expect_run(r, "Move ../spool/alice --> ../spool/a/l/alice\n", 0);
  EXPECT_EQ(read_file(at("spool/a/l/alice")), "mail of alice\n");
  EXPECT_EQ(status_of(at("spool/a/l/alice")).st_uid, kAlice);
  EXPECT_EQ(count_named(spool, kUnfinishedPrefix), kPids * kNamesPerPid);
  EXPECT_EQ(listing_order(at("outside")), Lines{"secret"});
  EXPECT_EQ(read_file(at("outside/secret")), "root's secret\n");
}

// On a file system without unnamed files the copy is written under a
// temporary name. She plants the first 64 numbered names of the very
// process that runs, just before its copy begins.
std::string g_plant_target;
int g_planted = 0;

int openat_without_unnamed_files_planting(int dir_fd, const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // The copy's own temporary name, not the dot-lock's made beside the source.
  if ((flags & O_CREAT) && names_unfinished(path) && !g_planted) {
    g_planted = 1;
    const std::vector<std::string> names = counted_names(getpid(), 64);
    act_as(kMalloryAlone, [&] {
      for (const std::string& name : names) {
        if (symlinkat(g_plant_target.c_str(), dir_fd, name.c_str()) != 0) return false;
      }
      return true;
    });
  }
  return kRealPlatform.openat(dir_fd, path, flags, mode);
}

TEST_F(CopySafety, LinksPlantedUnderTheRunsNumberedNamesLeaveTheCopyAlone) {
  start_case();
  own(at("spool"), 0, 0, 01777);
  const std::string skip = mount_on("spool/a", "tmpfs", "size=1m,mode=1777");
  if (!skip.empty()) GTEST_SKIP() << skip;
  make_dir(at("spool/a/l"));
  own(at("spool/a/l"), 0, 0, 01777);
  write_file(at("spool/alice"), "mail of alice\n");
  own(at("spool/alice"), kAlice, kAlice, 0600);
  make_dir(at("outside"));
  own(at("outside"), 0, 0, 0700);
  g_plant_target = at("outside/copy");
  g_planted = 0;
  Platform table = kRealPlatform;
  table.openat = openat_without_unnamed_files_planting;

  const RunResult r = run_skerrow_in_child(at("work"), kDoit2, table, 60);
  expect_run(r, "Move ../spool/alice --> ../spool/a/l/alice\n", 0);
  EXPECT_EQ(read_file(at("spool/a/l/alice")), "mail of alice\n");
  EXPECT_FALSE(path_exists(at("spool/alice")));
  EXPECT_EQ(count_named(at("spool/a/l"), kUnfinishedPrefix), 64);
  EXPECT_EQ(listing_order(at("outside")), Lines{});
}

// Random bits the kernel does not give, and random bits that always make a
// name someone holds: the run tries a bounded number of times, says why it
// could not create the letter directory, and leaves the mailbox.
ssize_t getrandom_missing(void*, size_t, unsigned int) {
  errno = ENOSYS;
  return -1;
}

ssize_t getrandom_always_the_same(void* buffer, size_t length, unsigned int) {
  memset(buffer, 0xab, length);
  return static_cast<ssize_t>(length);
}

TEST_F(CopySafety, TemporaryNamesThatCannotBeHadFailTheCreationAndSaySo) {
  struct Case {
    const char* name;
    ssize_t (*getrandom)(void* buffer, size_t length, unsigned int flags);
    const char* lines;
  };
  const Case kCases[] = {
      {"no random bits", getrandom_missing,
       "Create failed ../spool/a 38 Function not implemented\n"
       "Rename failed Function not implemented\n"},
      {"every name drawn is taken", getrandom_always_the_same,
       "Create failed ../spool/a 11 Resource temporarily unavailable\n"
       "Rename failed Resource temporarily unavailable\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    own(at("spool"), 0, 0, 01777);
    write_file(at("spool/alice"), "mail of alice\n");
    const std::string taken = at("spool/") + kUnfinishedPrefix + "abababababababab";
    ASSERT_EQ(act_as(kMalloryAlone, [&] { return symlink("nowhere", taken.c_str()) == 0; }), 0);
    Platform table = kRealPlatform;
    table.getrandom = c.getrandom;

    const RunResult r = run_skerrow_in_child(at("work"), kDoit2, table, 60);
    expect_run(r, "Move ../spool/alice --> ../spool/a/l/alice\n" + std::string(c.lines), 1);
    EXPECT_EQ(read_file(at("spool/alice")), "mail of alice\n");
    EXPECT_FALSE(path_exists(at("spool/a")));
  }
}

// --- Attack 3: a mailbox whose ACL is narrower than its bits -----------------

const char kAcl[] = "system.posix_acl_access";

int set_acl(const std::string& options, const std::string& path) {
  return std::system(("setfacl " + options + " '" + path + "'").c_str());
}

// Whether `who` can open `path` for reading: "read", or why not.
std::string reading_as(const Credentials& who, const std::string& path) {
  const int status = act_as(who, [&] {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd >= 0;
  });
  return status == 0 ? "read" : status == 1 ? "refused" : "status " + std::to_string(status);
}

// An attribute the destination refuses to hold, where no file system does
// on demand.
int fsetxattr_without_room_for_user_attributes(int fd, const char* name, const void* value,
                                               size_t size, int flags) {
  if (strncmp(name, "user.", 5) == 0) {
    errno = ENOSPC;
    return -1;
  }
  return kRealPlatform.fsetxattr(fd, name, value, size, flags);
}

// Alice's mailbox -rw-rw----+ lets the user Mallory read it and shuts group
// mail out; its group bits are the ACL's mask. A copy with the bits alone
// would let every member of group mail read it. The copy carries the ACL
// and the other attributes, or does not happen.
TEST_F(CopySafety, CopyKeepsTheAclAndEveryAttributeOrIsNotMade) {
  const std::string kMailbox = "mail of alice\n";
  struct Case {
    const char* name;
    const char* target;      // the file system of the letter directory a
    int source_acl;          // the mailbox has the ACL (else only its bits)
    int letter_dir_default;  // a/l has a default ACL naming Mallory
    int destination;         // the same bytes, owner and bits, without ACL, are there
    void (*install)(Platform* table);
    std::string lines;
    int errors;
  };
  const std::string exists =
      "Cannot copy as dst file exists already ../spool/a/l/alice Invalid cross-device link\n"
      "Rename failed Invalid cross-device link\n"
      "Skipping duplicate name alice at 2 places: ../spool/alice ../spool/a/l/alice\n"
      "Copy of alice at ../spool/alice: owned by uid 4242\n"
      "Copy of alice at ../spool/a/l/alice: owned by uid 4242\n";
  const Case kCases[] = {
      {"target that holds ACLs", "tmpfs", 1, 0, 0, nullptr, "", 0},
      {"target without extended attributes", "ramfs", 1, 0, 0, nullptr,
       "Rename failed cannot keep system.posix_acl_access: Operation not supported\n", 1},
      {"target refusing the user attribute", "tmpfs", 1, 0, 0,
       [](Platform* t) { t->fsetxattr = fsetxattr_without_room_for_user_attributes; },
       "Rename failed cannot keep user.note: No space left on device\n", 1},
      {"letter directory with a default ACL, mailbox without ACL", "tmpfs", 0, 1, 0, nullptr, "",
       0},
      {"destination like the mailbox but without its ACL", "tmpfs", 1, 0, 1, nullptr, exists, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    own(at("spool"), 0, kMail, 02775);
    const std::string options =
        std::string(strcmp(c.target, "ramfs") == 0 ? "" : "size=1m,") + "mode=2775";
    const std::string skip = mount_on("spool/a", c.target, options.c_str());
    if (!skip.empty()) GTEST_SKIP() << skip;
    own(at("spool/a"), 0, kMail, 02775);
    const std::string source = at("spool/alice");
    const std::string destination = at("spool/a/l/alice");
    write_file(source, kMailbox);
    own(source, kAlice, kMail, 0660);
    ASSERT_EQ(setxattr(source.c_str(), "user.note", "kept", 4, 0), 0) << strerror(errno);
    if (c.source_acl) {
      ASSERT_EQ(set_acl("-m u:4343:r,g::-,m::rw", source), 0) << "setfacl (package acl) failed";
    }
    if (c.letter_dir_default || c.destination) {
      make_dir(at("spool/a/l"));
      own(at("spool/a/l"), 0, kMail, 02775);
    }
    if (c.letter_dir_default) {
      ASSERT_EQ(set_acl("-d -m u:4343:rw", at("spool/a/l")), 0);
    }
    if (c.destination) {
      write_file(destination, kMailbox);
      own(destination, kAlice, kMail, 0660);
      ASSERT_EQ(setxattr(destination.c_str(), "user.note", "kept", 4, 0), 0);
    }
    const std::string acl = attribute(source, kAcl);
    // The trap is set: the bits would let the group in, the ACL does not.
    EXPECT_EQ(reading_as(kMemberOfMail, source), c.source_acl ? "refused" : "read");
    EXPECT_EQ(reading_as(kMalloryAlone, source), c.source_acl ? "read" : "refused");

    RunResult r;
    if (c.install != nullptr) {
      Platform table = kRealPlatform;
      c.install(&table);
      r = run_skerrow_in_child(at("work"), kDoit2, table, 60);
    } else {
      r = run();
    }
    expect_run(r, "Move ../spool/alice --> ../spool/a/l/alice\n" + c.lines, c.errors);
    if (c.errors != 0) {
      EXPECT_EQ(read_file(source), kMailbox);
      EXPECT_EQ(attribute(source, kAcl), acl);
      EXPECT_EQ(listing_order(at("spool/a/l")), c.destination ? Lines{"alice"} : Lines{});
      if (c.destination) {
        EXPECT_EQ(attribute(destination, kAcl), "<none>");
      }
      continue;
    }
    EXPECT_FALSE(path_exists(source));
    EXPECT_EQ(read_file(destination), kMailbox);
    EXPECT_EQ(status_of(destination).st_mode & 07777, 0660u);
    EXPECT_EQ(attribute(destination, kAcl), acl);
    EXPECT_EQ(attribute(destination, "user.note"), "kept");
    EXPECT_EQ(reading_as(kMemberOfMail, destination), c.source_acl ? "refused" : "read");
    EXPECT_EQ(reading_as(kMalloryAlone, destination), c.source_acl ? "read" : "refused");
  }
}

}  // namespace
