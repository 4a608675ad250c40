// Runs whose log cannot be written: the operator reads the log for the run's
// errors and for what moved, so a -doit that cannot write it moves nothing,
// while a dry run or a check says so on standard error, once, and otherwise
// does exactly what it would have done.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>

#include "support/fault.h"
#include "support/scenario.h"
#include "support/spool.h"

namespace {

// A user other than the one running; no passwd entry needed.
constexpr uid_t kOtherUser = 4343;

enum class LogPlace {
  kDirectory,           // a directory named skerrow.log
  kFifoWithReader,      // a FIFO that opens for writing
  kLink,                // a symbolic link named skerrow.log
  kReadOnlyDir,         // a working directory the run may not write
  kReadOnlyOldLog,      // the log of an earlier run, which the run may not write
  kReadOnlyFileSystem,  // a working directory on a read-only mount
  kOtherUsersLog,       // a log another user made beforehand, which anyone may write
  kSecondLink,          // a hard link another user made to a file of the running user's
};

struct LogCase {
  const char* what;
  LogPlace place;
  const char* error;  // what standard error says after "skerrow.log: "
};

// Names the case in messages instead of its bytes.
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.what; }

class LogFailure : public SpoolScenario, public ::testing::WithParamInterface<LogCase> {
 protected:
  void TearDown() override {
    if (reader_ >= 0) close(reader_);
    if (mounted_) {
      umount2(at("spool").c_str(), MNT_DETACH);
      umount2(dir_.c_str(), MNT_DETACH);
    }
    chmod(dir_.c_str(), 0755);
    SpoolScenario::TearDown();
  }

  // Puts the working directory in the state the case names; returns why
  // that is not possible here, or "".
  std::string prepare(LogPlace place) {
    switch (place) {
      case LogPlace::kDirectory:
        make_dir(at("skerrow.log"));
        break;
      case LogPlace::kFifoWithReader:
        if (mkfifo(at("skerrow.log").c_str(), 0644) != 0) return "mkfifo failed";
        reader_ = open(at("skerrow.log").c_str(), O_RDONLY | O_NONBLOCK);
        break;
      case LogPlace::kLink:
        write_file(at("precious"), "keep me\n");
        if (symlink("precious", at("skerrow.log").c_str()) != 0) return "symlink failed";
        break;
      case LogPlace::kReadOnlyDir:
        chmod(dir_.c_str(), 0555);
        break;
      case LogPlace::kReadOnlyOldLog:
        write_file(at("skerrow.log"), "an old log\n");
        chmod(at("skerrow.log").c_str(), 0444);
        chmod(dir_.c_str(), 0555);
        break;
      case LogPlace::kOtherUsersLog:
        if (geteuid() != 0) return "giving the log to another user needs root";
        write_file(at("skerrow.log"), "an old log\n");
        if (chown(at("skerrow.log").c_str(), kOtherUser, kOtherUser) != 0 ||
            chmod(at("skerrow.log").c_str(), 0666) != 0) {
          return "cannot give the log to another user (" + std::string(strerror(errno)) + ")";
        }
        break;
      case LogPlace::kSecondLink: {
        // In a directory anyone may write, she links a file of root's that
        // she may read and write under the log's name: the file keeps its
        // owner, so only its second name gives it away.
        if (geteuid() != 0) return "linking as another user needs root";
        write_file(at("precious"), "keep me\n");
        chmod(at("precious").c_str(), 0666);
        chmod(dir_.c_str(), 01777);
        const Credentials other = {kOtherUser, kOtherUser, {}};
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
          _exit(become(other) && link(at("precious").c_str(), at("skerrow.log").c_str()) == 0 ? 0
                                                                                              : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "another user cannot link here";
        break;
      }
      case LogPlace::kReadOnlyFileSystem: {
        // The working directory becomes a read-only tmpfs holding the spool,
        // itself a writable tmpfs.
        std::string skip = mount_private_tmpfs(dir_, "mode=0755");
        if (!skip.empty()) return skip;
        mounted_ = 1;
        make_dir(at("spool"));
        if (mount("tmpfs", at("spool").c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
          return "cannot mount a read-only tmpfs (" + std::string(strerror(errno)) + ")";
        }
        break;
      }
    }
    return "";
  }

  int reader_ = -1;
  int mounted_ = 0;
};

TEST_P(LogFailure, DoitRefusesAtOnceAndTheOtherRunsGoOnWithoutIt) {
  const LogCase& c = GetParam();
  const std::string skip = prepare(c.place);
  if (!skip.empty()) GTEST_SKIP() << skip;
  // Enough entries for a good many messages, a counted error among them.
  mailbox("spool/tuvo");
  mailbox("spool/abe");
  make_dir(at("spool/a"));
  make_dir(at("spool/a/b"));
  make_dir(at("spool/a/b/abe"));
  const Lines before = tree_of(at("spool"));
  // Root writes wherever it likes: these runs go without its privileges.
  const int unprivileged =
      c.place == LogPlace::kReadOnlyDir || c.place == LogPlace::kReadOnlyOldLog;
  if (unprivileged) give_to_unprivileged(dir_);
  auto run = [&](const Lines& args) {
    return unprivileged ? run_tool_unprivileged(dir_, args) : run_tool(dir_, args);
  };
  const std::string said = "skerrow.log: " + std::string(c.error);

  // A -doit without its log moves nothing and announces nothing.
  RunResult r = run({"-hash", "2", "-path", "spool", "-doit"});
  if (r.status == 125) GTEST_SKIP() << "cannot switch to user " << kUnprivilegedId;
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, said + "; -doit does not start without its log\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tree_of(at("spool")), before);

  // A dry run and a check say so and go on, with the lines they print with a
  // log; the check's closing warning names no log.
  const std::string warning = "Warning, 1 possibly fatal errors occured\n";
  r = run({"-hash", "2", "-path", "spool"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, said + "; this run writes no log\n");
  // Its lines, in the order the file system lists the spool.
  Lines lines;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.out.substr(at, end - at));
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{"Move spool/abe --> spool/a/b/abe", "Move spool/tuvo --> spool/t/u/tuvo",
                          "Pretending to convert files under (spool) to hash 2",
                          "Processing Directory spool", "Processing Directory spool/a",
                          "Processing Directory spool/a/b", "Skipping long directory name abe"}))
      << r.out;
  r = run({"-hash", "2", "-path", "spool", "-check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, said + "; this run writes no log\n");
  EXPECT_NE(r.out.find("\n" + warning + "Check: 2 moves, 1 would fail\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("skerrow.log"), std::string::npos) << r.out;
  EXPECT_EQ(tree_of(at("spool")), before);

  // Whatever stood under the log's name is as it was.
  struct stat st;
  const int found = lstat(at("skerrow.log").c_str(), &st) == 0;
  switch (c.place) {
    case LogPlace::kDirectory:
      ASSERT_TRUE(found && S_ISDIR(st.st_mode));
      EXPECT_EQ(listing_order(at("skerrow.log")), Lines{});
      break;
    case LogPlace::kFifoWithReader: {
      ASSERT_TRUE(found && S_ISFIFO(st.st_mode));
      char byte;
      EXPECT_LE(read(reader_, &byte, 1), 0) << "the run wrote into the FIFO";
      break;
    }
    case LogPlace::kLink:
      ASSERT_TRUE(found && S_ISLNK(st.st_mode));
      EXPECT_EQ(read_file(at("precious")), "keep me\n");
      break;
    case LogPlace::kReadOnlyOldLog:
      EXPECT_EQ(read_file(at("skerrow.log")), "an old log\n");
      break;
    case LogPlace::kOtherUsersLog:
      ASSERT_TRUE(found);
      EXPECT_EQ(st.st_uid, kOtherUser);
      EXPECT_EQ(st.st_mode & 07777, 0666u);
      EXPECT_EQ(read_file(at("skerrow.log")), "an old log\n");
      break;
    case LogPlace::kSecondLink:
      ASSERT_TRUE(found);
      EXPECT_EQ(st.st_nlink, 2u);
      EXPECT_EQ(read_file(at("precious")), "keep me\n");
      break;
    case LogPlace::kReadOnlyDir:
    case LogPlace::kReadOnlyFileSystem:
      EXPECT_FALSE(found);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Log, LogFailure,
    ::testing::Values(
        // The open itself refuses a directory for writing.
        LogCase{"directory", LogPlace::kDirectory, "Is a directory"},
        LogCase{"fifo with a reader", LogPlace::kFifoWithReader, "not a regular file"},
        LogCase{"symbolic link", LogPlace::kLink, "not a regular file: a symbolic link"},
        LogCase{"read-only working directory", LogPlace::kReadOnlyDir, "Permission denied"},
        LogCase{"read-only log of an earlier run", LogPlace::kReadOnlyOldLog, "Permission denied"},
        LogCase{"read-only file system", LogPlace::kReadOnlyFileSystem, "Read-only file system"},
        LogCase{"log of another user", LogPlace::kOtherUsersLog, "owned by another user"},
        LogCase{"second link to a file of the running user", LogPlace::kSecondLink,
                "has more than one link"}),
    [](const ::testing::TestParamInfo<LogCase>& info) {
      std::string name;
      for (const char* c = info.param.what; *c != '\0'; ++c) name += isalnum(*c) ? *c : '_';
      return name;
    });

}  // namespace
