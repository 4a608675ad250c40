// Moves whose destination is on another file system: a small tmpfs mounted
// as a letter directory inside the spool, in a private mount namespace.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/spool.h"

namespace {

using Lines = std::vector<std::string>;

class CrossFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    make_dir(dir_ + "/spool");
    make_dir(dir_ + "/spool/t");
    // Each test runs in its own process, so the namespace ends with it.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip_ = "mounting is not permitted here (" + std::string(strerror(errno)) + ")";
      return;
    }
    if (mount("tmpfs", (dir_ + "/spool/t").c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      skip_ = "cannot mount a tmpfs (" + std::string(strerror(errno)) + ")";
    }
  }
  void TearDown() override {
    umount2((dir_ + "/spool/t").c_str(), MNT_DETACH);
    remove_tree(dir_);
  }
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }

  // The run's lines: the walk meets mailbox `name` and letter directory t in
  // the reverse of the listing order, so the lines of t's walk (which shows
  // t/u when it exists by then) come before or after those of the move.
  std::string expected(const std::string& name, const std::string& move_lines, int t_u_before,
                       const std::string& closing) {
    Lines names = listing_order(at("spool"));
    int t_first = std::find(names.begin(), names.end(), "t") >
                  std::find(names.begin(), names.end(), name);
    std::string t_lines = "Processing Directory spool/t\n";
    if (!t_first || t_u_before) t_lines += "Processing Directory spool/t/u\n";
    return "Converting files under (spool) to hash 2\nProcessing Directory spool\n" +
           (t_first ? t_lines + move_lines : move_lines + t_lines) + closing;
  }

  std::string dir_;
  std::string skip_;
};

TEST_F(CrossFileSystem, CopyKeepsContentModeOwnerAndTimesThenRemovesTheSource) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  const std::string content(30000, 'm');
  write_file(at("spool/tuvo"), content);
  write_file(at("spool/tiny"), "");
  for (const char* name : {"spool/tuvo", "spool/tiny"}) {
    ASSERT_EQ(chmod(at(name).c_str(), 0640), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(at(name).c_str(), 1234, 5678), 0);
    }
    const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, at(name).c_str(), times, 0), 0);
  }
  RunResult r = run_tool(dir_, {"-hash", "2", "-path", "spool", "-doit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos);
  EXPECT_EQ(r.out.find("Rename failed"), std::string::npos) << r.out;
  for (const char* name : {"spool/t/u/tuvo", "spool/t/i/tiny"}) {
    struct stat st;
    ASSERT_EQ(lstat(at(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    if (geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 1234u) << name;
      EXPECT_EQ(st.st_gid, 5678u) << name;
    }
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << name;
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000) << name;
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321) << name;
  }
  // Read only now: reading sets the access time.
  EXPECT_EQ(read_file(at("spool/t/u/tuvo")), content);
  EXPECT_EQ(read_file(at("spool/t/i/tiny")), "");
  EXPECT_FALSE(path_exists(at("spool/tuvo")));
  EXPECT_FALSE(path_exists(at("spool/tiny")));
}

TEST_F(CrossFileSystem, ExistingDestinationIsNeverWritten) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  write_file(at("spool/tuvo"), "new mail\n");
  make_dir(at("spool/t/u"));
  write_file(at("spool/t/u/tuvo"), "old mail\n");
  ASSERT_EQ(chmod(at("spool/t/u/tuvo").c_str(), 0), 0);  // unreadable is still there
  RunResult r = run_tool(dir_, {"-hash", "2", "-path", "spool", "-doit"});
  EXPECT_EQ(r.status, 0);
  const std::string out = expected(
      "tuvo",
      "Move spool/tuvo --> spool/t/u/tuvo\n"
      "Cannot copy as dst file exists already spool/t/u/tuvo Invalid cross-device link\n"
      "Rename failed Invalid cross-device link\n",
      1, "Warning, see skerrow.log, 2 possibly fatal errors occured\n");
  EXPECT_EQ(r.out, out);
  std::string log = out;
  for (const char* error : {"Cannot copy", "Rename failed", "Warning"}) {
    log.insert(log.find(error), "ERROR: ");
  }
  EXPECT_EQ(read_file(at("skerrow.log")), log);
  EXPECT_EQ(read_file(at("spool/tuvo")), "new mail\n");
  EXPECT_EQ(read_file(at("spool/t/u/tuvo")), "old mail\n");
}

TEST_F(CrossFileSystem, FullDestinationLeavesNoPartialCopy) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  const std::string content(200000, 'x');  // more than the 64k tmpfs holds
  write_file(at("spool/tuvo"), content);
  RunResult r = run_tool(dir_, {"-hash", "2", "-path", "spool", "-doit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected("tuvo",
                            "Move spool/tuvo --> spool/t/u/tuvo\n"
                            "Rename failed No space left on device\n",
                            0, "Warning, see skerrow.log, 1 possibly fatal errors occured\n"));
  EXPECT_EQ(read_file(at("spool/tuvo")), content);
  EXPECT_FALSE(path_exists(at("spool/t/u/tuvo")));
  EXPECT_TRUE(path_exists(at("spool/t/u")));
}

TEST_F(CrossFileSystem, SpecialFilesAreNeverOpened) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_EQ(mkfifo(at("spool/tuvo").c_str(), 0600), 0);  // opening it would block the run
  ASSERT_EQ(symlink("/etc/passwd", at("spool/tulip").c_str()), 0);
  RunResult r = run_tool(dir_, {"-hash", "2", "-path", "spool", "-doit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Move spool/tuvo --> spool/t/u/tuvo\nRename failed Invalid cross-device "
                       "link\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Move spool/tulip --> spool/t/u/tulip\nRename failed Invalid "
                       "cross-device link\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Warning, see skerrow.log, 2 possibly fatal errors occured\n"),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(lstat(at("spool/tuvo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(lstat(at("spool/tulip").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(path_exists(at("spool/t/u/tuvo")));
  EXPECT_FALSE(path_exists(at("spool/t/u/tulip")));
}

}  // namespace
