// A ".bin" directory whose destination is on another file system: a small
// tmpfs mounted as the letter directory spool/t in a private mount
// namespace, so spool/tuvo.bin reaches spool/t/u/tuvo.bin only as a copy.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/fault.h"
#include "support/scenario.h"

namespace {

const char kNote[] = "trusted.note";
const Lines kDoit = {"-hash", "2", "-path", "spool", "-doit"};
const Lines kCheck = {"-hash", "2", "-path", "spool", "-check"};
const char kMoveLine[] = "Move spool/tuvo.bin --> spool/t/u/tuvo.bin\n";

// Every entry below `root` with what a copy must keep: kind, bits, owner,
// group, times, extended attribute `kNote`, and a file's size and bytes.
// Directories' sizes differ between file systems and are left out.
void describe(const std::string& root, const std::string& rel, Lines* out) {
  DIR* listing = opendir((root + rel).c_str());
  if (listing == nullptr) return;
  Lines names;
  while (const struct dirent* e = readdir(listing)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = root + rel + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    char note[64] = {0};
    lgetxattr(path.c_str(), kNote, note, sizeof note - 1);
    std::string acls;
    for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
      unsigned char value[256];
      const ssize_t n = lgetxattr(path.c_str(), acl, value, sizeof value);
      acls += " acl";
      for (ssize_t i = 0; i < n; ++i) acls += " " + std::to_string(value[i]);
    }
    std::string line = rel + "/" + name + " mode " + std::to_string(st.st_mode) + " owner " +
                       std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " mtime " +
                       std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " note [" + note + "]" + acls;
    if (S_ISREG(st.st_mode)) {
      line += " size " + std::to_string(st.st_size);
      // Only the file's tail: the sparse one is mostly hole.
      std::string content = read_file(path);
      line += " ends [" + content.substr(content.size() > 16 ? content.size() - 16 : 0) + "]";
    }
    out->push_back(line);
    if (S_ISDIR(st.st_mode)) describe(root, rel + "/" + name, out);
  }
}

Lines description_of(const std::string& root) {
  Lines lines;
  describe(root, "", &lines);
  return lines;
}

// Fixed times, so a copy that did not keep them shows.
void set_times(const std::string& path, long seconds) {
  const struct timespec times[2] = {{seconds, 111}, {seconds + 7, 222}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class BinCopy : public SpoolScenario {
 protected:
  // Mounts a tmpfs with `options` on spool/t and makes spool/t/u; "" or why
  // it cannot.
  std::string mount_target(const char* options) {
    make_dir(at("spool/t"));
    std::string skip = mount_private_tmpfs(at("spool/t"), options);
    if (skip.empty()) {
      mounted_ = 1;
      make_dir(at("spool/t/u"));
    }
    return skip;
  }
  void TearDown() override {
    if (mounted_) umount2(at("spool/t").c_str(), MNT_DETACH);
    SpoolScenario::TearDown();
  }
  // A fresh scenario for the next case of a table, its target mounted as
  // mount_target mounts it; "" or why it cannot be.
  std::string start_case(const char* options) {
    if (mounted_) {
      umount2(at("spool/t").c_str(), MNT_DETACH);
      mounted_ = 0;
    }
    remove_tree(dir_);
    SpoolScenario::SetUp();
    return mount_target(options);
  }

  // spool/tuvo.bin: nested directories with their own bits (a set-group-id
  // one among them), files of another owner, an empty file and directory,
  // an extended attribute on a file and on a directory, a file of 8 MiB of
  // hole and a few bytes, and every time set.
  void make_bin() {
    const std::string bin = at("spool/tuvo.bin");
    for (const char* d : {"", "/sub", "/sub/deep", "/empty"}) make_dir(bin + d);
    write_file(bin + "/trash", "an old message\n");
    write_file(bin + "/sub/deep/f", "deep\n");
    write_file(bin + "/nothing", "");
    int fd = open((bin + "/sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "the end", 7, 8 << 20), 7);
    close(fd);
    ASSERT_EQ(setxattr((bin + "/trash").c_str(), kNote, "kept", 4, 0), 0);
    ASSERT_EQ(setxattr((bin + "/sub").c_str(), kNote, "dir", 3, 0), 0);
    const struct {
      const char* rel;
      mode_t mode;
    } kModes[] = {{"/trash", 0640},    {"/sub/deep/f", 0600}, {"/nothing", 0604}, {"/sparse", 0600},
                  {"/sub/deep", 0755}, {"/sub", 02750},       {"/empty", 0700},   {"", 0700}};
    long seconds = 1000000000;
    for (const auto& m : kModes) {
      const std::string path = bin + m.rel;
      ASSERT_EQ(lchown(path.c_str(), 1234, 5678), 0);
      ASSERT_EQ(chmod(path.c_str(), m.mode), 0);
      set_times(path, seconds += 1000);
    }
  }

  // The move failed as `lines` (after the Move line) say: the source is as
  // it was, nothing is at the destination, and no temporary entry is left.
  void expect_source_kept(const RunResult& r, const Lines& source_before,
                          const std::string& failure, const Lines& destination_entries = {}) {
    EXPECT_NE(r.out.find(kMoveLine + failure), std::string::npos) << r.out;
    EXPECT_EQ(description_of(at("spool/tuvo.bin")), source_before);
    Lines left = listing_order(at("spool/t/u"));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, destination_entries);
  }

  int mounted_ = 0;
};

// What a check prints, and what the run after it prints, are the same lines
// but for the first and the check's summary.
std::string run_lines(const std::string& out) {
  std::string lines = out.substr(out.find('\n') + 1);
  std::string kept;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find('\n', at) + 1;
    const std::string line = lines.substr(at, end - at);
    if (line.rfind("Check: ", 0) != 0) kept += line;
    at = end;
  }
  return kept;
}

TEST_F(BinCopy, CopiesTheTreeAsItIsThenRemovesTheSource) {
  const std::string skip = mount_target("size=16m,mode=0755");
  if (!skip.empty()) GTEST_SKIP() << skip;
  make_bin();
  // The copy keeps the ACLs of its source, and takes none from the letter
  // directory's default ACL, which would let user 4343 in.
  const std::string acls = "setfacl -m u:4343:r -d -m u:4344:rx '" + at("spool/tuvo.bin/sub") +
                           "' && setfacl -d -m u:4343:rwx '" + at("spool/t/u") + "'";
  ASSERT_EQ(std::system(acls.c_str()), 0) << "setfacl (package acl) failed";
  const Lines before = description_of(at("spool/tuvo.bin"));
  EXPECT_NE(before[3].find(" acl 2 "), std::string::npos) << before[3];
  const RunResult check = run_tool(dir_, kCheck);
  EXPECT_NE(check.out.find("Check: 1 moves, 0 would fail\n"), std::string::npos) << check.out;
  // The copy's directories are not letter directories; u is there already.
  EXPECT_EQ(check.out.find("letter directories to create"), std::string::npos) << check.out;
  EXPECT_EQ(description_of(at("spool/tuvo.bin")), before);
  EXPECT_EQ(listing_order(at("spool/t/u")), Lines{}) << "the check made something";

  const RunResult r = run_tool(dir_, kDoit);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(kMoveLine), std::string::npos) << r.out;
  EXPECT_EQ(run_lines(check.out), run_lines(r.out));
  EXPECT_EQ(description_of(at("spool/t/u/tuvo.bin")), before);
  struct stat top;
  ASSERT_EQ(lstat(at("spool/t/u/tuvo.bin").c_str(), &top), 0);
  EXPECT_EQ(top.st_mode, S_IFDIR | 0700u);
  EXPECT_EQ(top.st_uid, 1234u);
  struct stat sparse;
  ASSERT_EQ(lstat(at("spool/t/u/tuvo.bin/sparse").c_str(), &sparse), 0);
  EXPECT_LT(sparse.st_blocks * 512, 1 << 20) << "the hole was written out";
  EXPECT_FALSE(path_exists(at("spool/tuvo.bin")));
  EXPECT_EQ(listing_order(at("spool/t/u")), Lines{"tuvo.bin"});
}

// Its owner gave one file of a mebibyte forty more names in the tree: a
// copy of every name would need 41 MiB on a target of 4, and fail. The
// copy is one file with the same names, as cp -a makes it.
TEST_F(BinCopy, NamesOfOneFileStayNamesOfOneFile) {
  const std::string skip = mount_target("size=4m,mode=0755");
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::string bin = at("spool/tuvo.bin");
  make_dir(bin);
  make_dir(bin + "/sub");
  write_file(bin + "/big", mail_of_size(1 << 20));
  write_file(bin + "/other", "another file\n");
  Lines names = {"big"};
  for (int i = 1; i <= 40; ++i) {
    names.push_back((i % 2 ? "sub/big-" : "big-") + std::to_string(i));
    ASSERT_EQ(link((bin + "/big").c_str(), (bin + "/" + names.back()).c_str()), 0);
  }
  for (const char* rel : {"/sub", "/big", "/other", ""}) {
    ASSERT_EQ(lchown((bin + rel).c_str(), 1234, 5678), 0);
  }
  const Lines before = description_of(bin);

  const RunResult check = run_tool(dir_, kCheck);
  EXPECT_NE(check.out.find("Check: 1 moves, 0 would fail\n"), std::string::npos) << check.out;
  const RunResult r = run_tool(dir_, kDoit);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(kMoveLine), std::string::npos) << r.out;
  EXPECT_EQ(run_lines(check.out), run_lines(r.out));
  EXPECT_FALSE(path_exists(bin));
  const std::string copy = at("spool/t/u/tuvo.bin");
  EXPECT_EQ(description_of(copy), before);
  struct stat first;
  ASSERT_EQ(lstat((copy + "/big").c_str(), &first), 0);
  EXPECT_EQ(first.st_nlink, 41u);
  for (const std::string& name : names) {
    struct stat st;
    ASSERT_EQ(lstat((copy + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_ino, first.st_ino) << name;
  }
  struct stat other;
  ASSERT_EQ(lstat((copy + "/other").c_str(), &other), 0);
  EXPECT_EQ(other.st_nlink, 1u);
}

TEST_F(BinCopy, WhatCannotBeCopiedFailsTheMoveAndLeavesTheSourceWhole) {
  struct Case {
    const char* name;
    const char* mount_options;
    std::function<void(const std::string&)> plant;  // given the test directory
    std::string failure;                            // the lines after the Move line
    Lines destination;                              // what spool/t/u holds after
  };
  const std::string deep = "spool/tuvo.bin" + [] {
    std::string path;
    for (int i = 0; i < 64; ++i) path += "/d";
    return path;
  }();
  const std::string kept = "spool/tuvo.bin spool/t/u/tuvo.bin\n";
  const Case cases[] = {
      {"a link deep inside",
       "size=16m",
       [](const std::string& d) {
         ASSERT_EQ(symlink("/etc/shadow", (d + "/spool/tuvo.bin/sub/deep/link").c_str()), 0);
       },
       "Cannot copy spool/tuvo.bin/sub/deep/link: not a regular file or directory\n"
       "Rename FAILED Invalid cross-device link " +
           kept,
       {}},
      {"a FIFO",
       "size=16m",
       [](const std::string& d) {
         ASSERT_EQ(mkfifo((d + "/spool/tuvo.bin/sub/pipe").c_str(), 0600), 0);
       },
       "Cannot copy spool/tuvo.bin/sub/pipe: not a regular file or directory\n"
       "Rename FAILED Invalid cross-device link " +
           kept,
       {}},
      {"a tree deeper than the run follows",
       "size=16m",
       [](const std::string& d) {
         std::string path = d + "/spool/tuvo.bin";
         for (int i = 0; i < 66; ++i) make_dir(path += "/d");
       },
       "Rename FAILED too deeply nested: " + deep + " " + kept,
       {}},
      {"a target too small",
       "size=1m",
       [](const std::string& d) {
         write_file(d + "/spool/tuvo.bin/sub/big", std::string(2 << 20, 'x'));
       },
       "Rename FAILED No space left on device " + kept,
       {}},
      {"an existing destination",
       "size=16m",
       [](const std::string& d) { make_dir(d + "/spool/t/u/tuvo.bin"); },
       "Rename FAILED File exists " + kept,
       {"tuvo.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string skip = start_case(c.mount_options);
    if (!skip.empty()) GTEST_SKIP() << skip;
    make_bin();
    c.plant(dir_);
    const Lines before = description_of(at("spool/tuvo.bin"));
    const RunResult check = run_tool(dir_, kCheck);
    const RunResult r = run_tool(dir_, kDoit);
    EXPECT_EQ(r.status, 1);
    expect_source_kept(r, before, c.failure, c.destination);
    EXPECT_EQ(run_lines(check.out), run_lines(r.out)) << "the check did not predict it";
    EXPECT_EQ(check.status, 1);
  }
}

// Wrappers of the real calls for runs in a child process.
int g_copy_calls = 0;
const char* g_changed_path = nullptr;

int fsetxattr_refusing_the_note(int fd, const char* name, const void* value, size_t size,
                                int flags) {
  if (std::string(name) == kNote) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return kRealPlatform.fsetxattr(fd, name, value, size, flags);
}

ssize_t copy_range_then_stop(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                             unsigned int flags) {
  raise(SIGTERM);
  return kRealPlatform.copy_range(in, in_offset, out, out_offset, length, flags);
}

ssize_t copy_range_while_mail_comes(int in, off_t* in_offset, int out, off_t* out_offset,
                                    size_t length, unsigned int flags) {
  if (g_copy_calls++ == 0) write_file(g_changed_path, "new\n");
  return kRealPlatform.copy_range(in, in_offset, out, out_offset, length, flags);
}

// Mail appended to the file being copied, once, before its first chunk: the
// copy holds the file as it was when it was opened.
ssize_t copy_range_while_mail_is_appended(int in, off_t* in_offset, int out, off_t* out_offset,
                                          size_t length, unsigned int flags) {
  struct stat copied;
  struct stat changed;
  if (g_copy_calls == 0 && fstat(in, &copied) == 0 && stat(g_changed_path, &changed) == 0 &&
      copied.st_ino == changed.st_ino) {
    ++g_copy_calls;
    const int fd = open(g_changed_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || write(fd, "appended\n", 9) != 9) std::abort();
    close(fd);
  }
  return kRealPlatform.copy_range(in, in_offset, out, out_offset, length, flags);
}

ssize_t copy_range_then_killed(int, off_t*, int, off_t*, size_t, unsigned int) { _exit(137); }

TEST_F(BinCopy, AFaultAStopOrAChangeDuringTheCopyLeavesTheSourceWhole) {
  struct Case {
    const char* name;
    void (*install)(Platform* table);
    std::string failure;
    int status;
    int changes_source;  // the case adds spool/tuvo.bin/new, or appends to trash (2)
  };
  const std::string kept = "spool/tuvo.bin spool/t/u/tuvo.bin\n";
  const Case cases[] = {
      {"an attribute the target refuses",
       [](Platform* t) { t->fsetxattr = fsetxattr_refusing_the_note; },
       "Rename FAILED cannot keep trusted.note: Operation not supported " + kept, 1, 0},
      {"a stop", [](Platform* t) { t->copy_range = copy_range_then_stop; },
       "Rename FAILED Interrupted system call " + kept, 143, 0},
      {"a file added while copying",
       [](Platform* t) { t->copy_range = copy_range_while_mail_comes; },
       "Rename FAILED source changed during copy " + kept, 1, 1},
      {"mail appended to a file while copying it",
       [](Platform* t) { t->copy_range = copy_range_while_mail_is_appended; },
       "Rename FAILED source changed during copy " + kept, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string skip = start_case("size=16m");
    if (!skip.empty()) GTEST_SKIP() << skip;
    make_bin();
    Lines before = description_of(at("spool/tuvo.bin"));
    const std::string changed =
        at(c.changes_source == 2 ? "spool/tuvo.bin/trash" : "spool/tuvo.bin/new");
    g_changed_path = changed.c_str();
    g_copy_calls = 0;
    Platform table = kRealPlatform;
    c.install(&table);
    const RunResult r = run_skerrow_in_child(dir_, kDoit, table, 60);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.changes_source == 1) {
      // The new file is the only change: nothing of the source went.
      EXPECT_EQ(read_file(changed), "new\n");
      unlink(changed.c_str());
      set_times(at("spool/tuvo.bin"), 1000008000);
    }
    if (c.changes_source == 2) {
      // The appended mail is the only change: it stayed with its source.
      EXPECT_EQ(read_file(changed), "an old message\nappended\n");
      ASSERT_EQ(truncate(changed.c_str(), 15), 0);
      set_times(changed, 1000001000);
    }
    expect_source_kept(r, before, c.failure);
  }
}

TEST_F(BinCopy, TheRunAfterAKilledOneRemovesWhatItBuiltAndMovesTheTree) {
  const std::string skip = mount_target("size=16m");
  if (!skip.empty()) GTEST_SKIP() << skip;
  make_bin();
  // A letter directory others may rename in: the leftover goes by the run's
  // mark on it.
  ASSERT_EQ(chmod(at("spool/t/u").c_str(), 02775), 0);
  const Lines before = description_of(at("spool/tuvo.bin"));
  Platform table = kRealPlatform;
  table.copy_range = copy_range_then_killed;
  EXPECT_EQ(run_skerrow_in_child(dir_, kDoit, table, 60).status, 137);
  EXPECT_EQ(description_of(at("spool/tuvo.bin")), before);
  const Lines left = listing_order(at("spool/t/u"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".skerrow-new-", 0), 0u) << left[0];

  const RunResult r = run_tool(dir_, kDoit);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Removed unfinished directory spool/t/u/" + left[0] + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(description_of(at("spool/t/u/tuvo.bin")), before);
  EXPECT_FALSE(path_exists(at("spool/tuvo.bin")));
  EXPECT_EQ(listing_order(at("spool/t/u")), Lines{"tuvo.bin"});
}

int g_unlinks = 0;

// Killed after the first file of the source is removed.
int unlinkat_then_killed(int dir_fd, const char* path, int flags) {
  if (!(flags & AT_REMOVEDIR) && g_unlinks++ == 1) _exit(137);
  return kRealPlatform.unlinkat(dir_fd, path, flags);
}

// Stopped after the first file of the source is removed.
int unlinkat_then_stopped(int dir_fd, const char* path, int flags) {
  if (!(flags & AT_REMOVEDIR) && g_unlinks++ == 1) raise(SIGTERM);
  return kRealPlatform.unlinkat(dir_fd, path, flags);
}

// A stop once the copy has its name ends the run only after the source is
// gone: the tree is at one place, never at both.
TEST_F(BinCopy, AStopWhileRemovingTheSourceFinishesTheRemovalFirst) {
  const std::string skip = mount_target("size=16m");
  if (!skip.empty()) GTEST_SKIP() << skip;
  make_bin();
  const Lines before = description_of(at("spool/tuvo.bin"));
  Platform table = kRealPlatform;
  table.unlinkat = unlinkat_then_stopped;
  g_unlinks = 0;
  const RunResult r = run_skerrow_in_child(dir_, kDoit, table, 60);
  EXPECT_EQ(r.status, 143) << r.out;
  EXPECT_NE(r.out.find(std::string(kMoveLine) + "Interrupted, run again to finish\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Could not remove"), std::string::npos) << r.out;
  EXPECT_FALSE(path_exists(at("spool/tuvo.bin")));
  EXPECT_EQ(description_of(at("spool/t/u/tuvo.bin")), before);
}

TEST_F(BinCopy, TheRunAfterOneKilledWhileRemovingTheSourceFinishesIt) {
  struct Case {
    const char* name;
    const char* changed;  // a file of the copy changed in between, or null
    const char* failure;  // the line after the Move line, if any
    int (*unlinkat)(int, const char*, int);
    int status;  // of the run that is ended while removing
  };
  const Case cases[] = {
      {"the copy as it was left", nullptr, "", unlinkat_then_killed, 137},
      {"a copy changed since", "sub/deep/f",
       "Rename FAILED File exists spool/tuvo.bin spool/t/u/tuvo.bin\n", unlinkat_then_killed, 137},
      {"a copy whose directory changed owner", "sub",
       "Rename FAILED File exists spool/tuvo.bin spool/t/u/tuvo.bin\n", unlinkat_then_killed, 137},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string skip = start_case("size=16m");
    if (!skip.empty()) GTEST_SKIP() << skip;
    make_bin();
    const Lines before = description_of(at("spool/tuvo.bin"));
    Platform table = kRealPlatform;
    table.unlinkat = c.unlinkat;
    g_unlinks = 0;
    EXPECT_EQ(run_skerrow_in_child(dir_, kDoit, table, 60).status, c.status);
    EXPECT_EQ(description_of(at("spool/t/u/tuvo.bin")), before);
    const Lines partial = description_of(at("spool/tuvo.bin"));
    EXPECT_LT(partial.size(), before.size()) << "nothing of the source was removed";
    if (c.changed != nullptr) {
      const std::string changed = at("spool/t/u/tuvo.bin/") + c.changed;
      if (std::string(c.changed) == "sub") {
        ASSERT_EQ(lchown(changed.c_str(), 4321, 5678), 0);
      } else {
        write_file(changed, "other\n");
      }
    }

    const RunResult r = run_tool(dir_, kDoit);
    EXPECT_NE(r.out.find(std::string(kMoveLine) + c.failure), std::string::npos) << r.out;
    if (c.changed == nullptr) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
      EXPECT_FALSE(path_exists(at("spool/tuvo.bin")));
      EXPECT_EQ(description_of(at("spool/t/u/tuvo.bin")), before);
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(description_of(at("spool/tuvo.bin")), partial);
    }
  }
}

// A directory under a temporary name of the run that is not the run's
// private one is no leftover of a copy, whatever it holds. Without the
// run's mark, a private directory of root's could have been renamed to that
// name by anyone who may rename in its directory: it goes only where no one
// else may.
TEST_F(BinCopy, OnlyTheRunsOwnPrivateDirectoryGoesWithWhatItHolds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories away and mark them";
  const std::string name = ".skerrow-new-0123456789abcdef";
  struct Case {
    const char* name;
    unsigned owner;
    mode_t mode;
    mode_t parent_mode;
    int marked;
    int removed;
  };
  const Case cases[] = {
      {"private, in a directory only its owner writes", 0, 0700, 0755, 0, 1},
      {"private, in a sticky directory", 0, 0700, 01777, 0, 1},
      {"private and marked, in a directory a group writes", 0, 0700, 02775, 1, 1},
      {"private, unmarked, in a directory a group writes", 0, 0700, 02775, 0, 0},
      {"marked, but others may enter", 0, 0755, 0755, 1, 0},
      {"marked, but others may write", 0, 0733, 0755, 1, 0},
      {"marked, but another user's", 4321, 0700, 0755, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(dir_);
    SpoolScenario::SetUp();
    const std::string left = at("spool/t/u/" + name);
    make_dir(at("spool/t"));
    make_dir(at("spool/t/u"));
    make_dir(left);
    make_dir(left + "/tuvo.bin");
    write_file(left + "/tuvo.bin/trash", "x\n");
    if (c.marked) {
      ASSERT_EQ(setxattr(left.c_str(), "trusted.skerrow-build", "1", 1, 0), 0);
    }
    ASSERT_EQ(chown(left.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(left.c_str(), c.mode), 0);
    ASSERT_EQ(chmod(at("spool/t/u").c_str(), c.parent_mode), 0);
    const RunResult r = run_tool(dir_, kDoit);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find((c.removed ? "Removed unfinished directory spool/t/u/"
                                    : "Skipping long directory name ") +
                         name + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(path_exists(left + "/tuvo.bin/trash"), !c.removed);
  }
}

}  // namespace
