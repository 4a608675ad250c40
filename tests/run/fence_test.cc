// The kernel fence: once the root is open, a call that names an entry
// outside the spool (a bug that resolves a name from the top instead of
// from the walk's descriptor) meets the kernel's refusal and changes
// nothing. The faults come through the seam, in a child run of the library.
#include "run/fence.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "support/fault.h"
#include "support/scenario.h"
#include "support/spool.h"

namespace {

// Set before the run; the child inherits them.
std::string g_outside;  // a directory beside the spool, with the same letter directories
int g_record = -1;      // a file outside the spool, opened before the run

// Notes what the kernel said to a call that reached outside the spool.
void record(const char* call, const std::string& path, int result, int error) {
  const std::string line =
      std::string(call) + " " + path + ": " + (result >= 0 ? "done" : strerror(error)) + "\n";
  if (write(g_record, line.data(), line.size()) < 0) _exit(120);
}

// Below the root, names the entry from the top, inside the outside
// directory, as if the descriptor had been lost; and tries a file of the
// system, which no run needs.
int openat_from_the_top(int dir_fd, const char* path, int flags, mode_t mode) {
  if (dir_fd == AT_FDCWD) return kRealPlatform.openat(dir_fd, path, flags, mode);
  const int system_file = kRealPlatform.openat(AT_FDCWD, "/etc/passwd", O_RDONLY | O_CLOEXEC, 0);
  record("openat", "/etc/passwd", system_file, errno);
  if (system_file >= 0) close(system_file);
  const std::string wrong = g_outside + "/" + path;
  const int fd = kRealPlatform.openat(AT_FDCWD, wrong.c_str(), flags, mode);
  record("openat", wrong, fd, errno);
  return fd;
}

int renameat2_to_the_top(int old_dir, const char* old_path, int new_dir, const char* new_path,
                         unsigned int flags) {
  (void)new_dir;
  const std::string wrong = g_outside + "/" + new_path;
  const int result = kRealPlatform.renameat2(old_dir, old_path, AT_FDCWD, wrong.c_str(), flags);
  record("renameat2", wrong, result, errno);
  return result;
}

int renameat_to_the_top(int old_dir, const char* old_path, int new_dir, const char* new_path) {
  (void)new_dir;
  const std::string wrong = g_outside + "/" + new_path;
  const int result = kRealPlatform.renameat(old_dir, old_path, AT_FDCWD, wrong.c_str());
  record("renameat", wrong, result, errno);
  return result;
}

class Fence : public SpoolScenario {
 protected:
  void SetUp() override {
    SpoolScenario::SetUp();
    const int abi = fence_abi_version();
    if (abi < 2) {
      GTEST_SKIP() << "the kernel offers no Landlock fence of ABI 2 or later (ABI " << abi << ")";
    }
  }
};

TEST_F(Fence, CallsThatNameAnEntryOutsideTheSpoolAreRefused) {
  struct Case {
    const char* what;
    void (*wrong)(Platform* table);
  };
  const Case kCases[] = {
      {"openat from the top", [](Platform* table) { table->openat = openat_from_the_top; }},
      {"rename to the top",
       [](Platform* table) {
         table->renameat2 = renameat2_to_the_top;
         table->renameat = renameat_to_the_top;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    remove_tree(at("spool"));
    remove_tree(at("outside"));
    make_dir(at("spool"));
    mailbox("spool/tuvo");
    // The letter directories the mailbox goes to, outside as well as inside:
    // a wrong name from the top would find them.
    for (const char* dir : {"spool/t", "spool/t/u", "outside", "outside/t", "outside/t/u"}) {
      make_dir(at(dir));
    }
    g_outside = at("outside");
    g_record = open(at("record").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(g_record, 0);
    Platform table = kRealPlatform;
    c.wrong(&table);

    const RunResult r =
        run_skerrow_in_child(dir_, {"-hash", "2", "-path", "spool", "-doit"}, table);
    close(g_record);
    EXPECT_EQ(r.status, status_after(r.out)) << r.out << r.err;
    const std::string calls = read_file(at("record"));
    EXPECT_NE(calls, "") << "no call reached outside the spool";
    for (std::size_t at_line = 0; at_line < calls.size();) {
      const std::size_t end = calls.find('\n', at_line);
      const std::string line = calls.substr(at_line, end - at_line);
      EXPECT_NE(line.find(": Permission denied"), std::string::npos) << line;
      at_line = end + 1;
    }
    // Nothing outside changed, and the mail is still in the spool.
    EXPECT_EQ(tree_of(at("outside")), (Lines{"t/", "t/u/"}));
    EXPECT_EQ(tree_of(at("spool")), (Lines{"t/", "t/u/", "tuvo=mail of spool/tuvo\n"}));
    EXPECT_NE(r.out.find("Move spool/tuvo --> spool/t/u/tuvo\n"), std::string::npos) << r.out;
  }
}

// A descriptor that cannot be linked directly, as a run without root's
// capability finds on older kernels.
int linkat_without_empty_path(int old_dir, const char* old_path, int new_dir, const char* new_path,
                              int flags) {
  if ((flags & AT_EMPTY_PATH) != 0) {
    errno = ENOENT;
    return -1;
  }
  return kRealPlatform.linkat(old_dir, old_path, new_dir, new_path, flags);
}

// A copy to another file system is named inside the fence even when its
// descriptor must be linked by another way than directly.
TEST_F(Fence, CopyAcrossFileSystemsIsNamedInsideTheFence) {
  make_dir(at("spool/t"));
  const std::string skip = mount_private_tmpfs(at("spool/t"), "size=64k,mode=0755");
  if (!skip.empty()) GTEST_SKIP() << skip;
  mailbox("spool/tuvo");
  Platform table = kRealPlatform;
  table.linkat = linkat_without_empty_path;

  const RunResult r = run_skerrow_in_child(dir_, {"-hash", "2", "-path", "spool", "-doit"}, table);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Converting files under (spool) to hash 2\nProcessing Directory spool\n"
            "Move spool/tuvo --> spool/t/u/tuvo\nProcessing Directory spool/t\n"
            "Processing Directory spool/t/u\n");
  EXPECT_EQ(tree_of(at("spool")), (Lines{"t/", "t/u/", "t/u/tuvo=mail of spool/tuvo\n"}));
  umount2(at("spool/t").c_str(), MNT_DETACH);
}

// The spool root is the one directory a run opens by its path. Opened
// once, the lock, the fence and the walk all take that descriptor: a path
// changed meanwhile (the root renamed aside and another directory put in its
// place) cannot hand them another directory.
std::string g_dir;  // the scenario's directory, where the run starts
int g_root_opens = 0;

int openat_then_swap_root(int dir_fd, const char* path, int flags, mode_t mode) {
  const int fd = kRealPlatform.openat(dir_fd, path, flags, mode);
  if (dir_fd == AT_FDCWD && strcmp(path, "spool") == 0 && fd >= 0 && g_root_opens++ == 0) {
    if (rename((g_dir + "/spool").c_str(), (g_dir + "/opened").c_str()) != 0) _exit(121);
    make_dir(g_dir + "/spool");
    write_file(g_dir + "/spool/other", "mail of other\n");
  }
  return fd;
}

class RootByPath : public SpoolScenario {};

TEST_F(RootByPath, TheRunWorksInTheDirectoryItOpened) {
  struct Case {
    const char* mode;  // the option besides -hash and -path
    Lines opened;      // the opened root afterwards
  };
  const Case kCases[] = {
      {"-doit", {"t/", "t/u/", "t/u/tuvo=mail of spool/tuvo\n"}},
      {"-check", {"tuvo=mail of spool/tuvo\n"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    remove_tree(at("spool"));
    remove_tree(at("opened"));
    make_dir(at("spool"));
    mailbox("spool/tuvo");
    g_dir = dir_;
    g_root_opens = 0;
    Platform table = kRealPlatform;
    table.openat = openat_then_swap_root;

    const RunResult r = run_skerrow_in_child(dir_, {"-hash", "2", "-path", "spool", c.mode}, table);
    EXPECT_NE(r.out.find("Move spool/tuvo --> spool/t/u/tuvo\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("other"), std::string::npos) << r.out;
    EXPECT_EQ(tree_of(at("opened")), c.opened);
    EXPECT_EQ(tree_of(at("spool")), (Lines{"other=mail of other\n"}));
  }
}

}  // namespace
