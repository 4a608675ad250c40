// Moves whose destination is on another file system: a small tmpfs mounted
// as a letter directory inside the spool, in a private mount namespace. The
// faults such moves meet are in fault_test.cc.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/spool.h"

namespace {

class CrossFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    make_dir(dir_ + "/spool");
    make_dir(dir_ + "/spool/t");
    // Each test runs in its own process, so the namespace ends with it.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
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
  // Nothing was counted: no warning, and the log holds exactly what was printed.
  EXPECT_EQ(r.out.find("Warning, see skerrow.log"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(at("skerrow.log")), r.out);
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

// A run killed while it gave the one-byte mailbox q's name to a letter
// directory left q a second name in a directory of its own. The next run,
// copying q to j on another file system, meets q before that directory: the
// run's own second name goes first, so the copy leaves no old mailbox
// behind, and the check says the same. Any other second name keeps a file
// from being copied (stall_test.cc).
TEST_F(CrossFileSystem, ASecondNameAKilledRunLeftGoesBeforeTheCopy) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  umount2(at("spool/t").c_str(), MNT_DETACH);
  // Newest first on a tmpfs: the walk meets q first.
  ASSERT_EQ(mount("tmpfs", at("spool").c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
  make_dir(at("spool/j"));
  ASSERT_EQ(mount("tmpfs", at("spool/j").c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
  write_file(at("spool/q"), "mail of q\n");
  const std::string left = "spool/.skerrow-new-0123456789abcdef";
  make_dir(at(left));
  ASSERT_EQ(link(at("spool/q").c_str(), at(left + "/q").c_str()), 0);

  const RunResult check = run_tool(dir_, {"-hash", "1", "-path", "spool", "-check"});
  const RunResult r = run_tool(dir_, {"-hash", "1", "-path", "spool", "-doit"});
  const std::string lines =
      "Move spool/q --> spool/j/q\n"
      "Removed second link " +
      left +
      "/q\n"
      "Removed unfinished directory " +
      left + "\n";
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(lines), std::string::npos) << r.out;
  EXPECT_NE(check.out.find(lines), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("Check: 1 moves, 0 would fail\n"), std::string::npos) << check.out;
  EXPECT_EQ(read_file(at("spool/j/q")), "mail of q\n");
  EXPECT_EQ(listing_order(at("spool")), (std::vector<std::string>{"j"}));
  umount2(at("spool/j").c_str(), MNT_DETACH);
  umount2(at("spool").c_str(), MNT_DETACH);
}

}  // namespace
