// The operator's procedure is a dry run, a -doit run, then runs until one
// prints no Move and no ERROR line. These runs of the binary check that such
// a quiet run means what it should: a directory the run could not read is a
// counted error, an entry already where it belongs is left alone however its
// destination is spelled, and a copy across file systems that a killed run
// completed is finished, or one it left unfinished removed, instead of
// reported for ever.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "convert/platform.h"
#include "convert/spool_dir.h"
#include "support/fault.h"
#include "support/scenario.h"
#include "support/spool.h"

namespace {

const char kWarningOfOne[] = "Warning, see skerrow.log, 1 possibly fatal errors occured";
const char kWarningOfTwo[] = "Warning, see skerrow.log, 2 possibly fatal errors occured";

// The first line of a run: what it converts, and how.
Lines header(int doit, const std::string& hash, const std::string& separator = "") {
  Lines lines = {(doit ? "Converting files under (spool) to hash "
                       : "Pretending to convert files under (spool) to hash ") +
                 hash};
  if (!separator.empty()) lines.push_back("Using prefix separator (" + separator + ")");
  return lines;
}

using Settle = SpoolScenario;

// --- Directories the run cannot list ----------------------------------------

TEST_F(Settle, RootThatCannotBeOpenedIsAMistypedCommandAndTouchesNoLog) {
  struct Case {
    const char* root;
    const char* error;
    int unprivileged;  // root may list any directory
  };
  const Case cases[] = {
      {"nosuch", "No such file or directory", 0},
      {"mailbox", "Not a directory", 0},
      {"closed", "Permission denied", 1},
  };
  write_file(at("mailbox"), "not a spool\n");
  make_dir(at("closed"));
  mailbox("closed/tuvo");
  give_to_unprivileged(dir_);
  ASSERT_EQ(chmod(at("closed").c_str(), 0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    // The unprivileged run may not replace a log the privileged one wrote.
    unlink(at("skerrow.log").c_str());
    const std::string root = c.root;
    // A -doit that reaches no spool changes nothing: its log would push
    // out the kept log of one that did.
    write_file(at("skerrow.log.1"), "Converting files under (spool) to hash 1\n");
    const Lines args = {"-hash", "2", "-path", root, "-doit"};
    RunResult r = c.unprivileged ? run_tool_unprivileged(dir_, args) : run_tool(dir_, args);
    if (r.status == 125) GTEST_SKIP() << "cannot switch to user " << kUnprivilegedId;
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, join_lines({"Converting files under (" + root + ") to hash 2",
                                 "Could not read directory " + root + " " + c.error}));
    EXPECT_FALSE(path_exists(at("skerrow.log")));
    EXPECT_EQ(read_file(at("skerrow.log.1")), "Converting files under (spool) to hash 1\n");
    EXPECT_FALSE(path_exists(at("skerrow.log.2")));
  }
  ASSERT_EQ(chmod(at("closed").c_str(), 0755), 0);
  EXPECT_EQ(tree_of(at("closed")), Lines{"tuvo=mail of closed/tuvo\n"});
  EXPECT_EQ(read_file(at("mailbox")), "not a spool\n");
}

TEST_F(Settle, LetterDirectoryThatCannotBeListedIsCountedAndTheWalkGoesOn) {
  mailbox("spool/abc");
  mailbox("spool/zed");
  make_dir(at("spool/k"));
  mailbox("spool/k/kim");
  make_dir(at("spool/x"));
  mailbox("spool/x/xavier");
  give_to_unprivileged(dir_);
  ASSERT_EQ(chmod(at("spool/x").c_str(), 0), 0);

  const std::string unreadable = "Could not read directory spool/x Permission denied";
  Lines first = concat(
      header(1, "2"),
      walk("spool", {
                        {"abc", {move("spool/abc", "spool/a/b/abc")}},
                        {"zed", {move("spool/zed", "spool/z/e/zed")}},
                        {"k", walk("spool/k", {{"kim", {move("spool/k/kim", "spool/k/i/kim")}}})},
                        {"x", {"Processing Directory spool/x", unreadable}},
                    }));
  first.push_back(kWarningOfOne);
  const Lines doit = {"-hash", "2", "-path", "spool", "-doit"};
  RunResult r = run_tool_unprivileged(dir_, doit);
  if (r.status == 125) GTEST_SKIP() << "cannot switch to user " << kUnprivilegedId;
  expect_output(r, first, indexes_of(first, {unreadable, kWarningOfOne}));

  // Once the operator lets the run read it, the next run places what it held.
  ASSERT_EQ(chmod(at("spool/x").c_str(), 0755), 0);
  EXPECT_EQ(tree_of(at("spool")),
            (Lines{"a/", "a/b/", "a/b/abc=mail of spool/abc\n", "k/", "k/i/",
                   "k/i/kim=mail of spool/k/kim\n", "x/", "x/xavier=mail of spool/x/xavier\n", "z/",
                   "z/e/", "z/e/zed=mail of spool/zed\n"}));
  const Lines second = concat(
      header(1, "2"),
      walk("spool",
           {
               {"a", walk("spool/a", {{"b", walk("spool/a/b", {})}})},
               {"z", walk("spool/z", {{"e", walk("spool/z/e", {})}})},
               {"k", walk("spool/k", {{"i", walk("spool/k/i", {})}})},
               {"x", walk("spool/x", {{"xavier", {move("spool/x/xavier", "spool/x/a/xavier")}}})},
           }));
  expect_output(run_tool_unprivileged(dir_, doit), second, {});
  EXPECT_TRUE(path_exists(at("spool/x/a/xavier")));
}

// --- Entries already in place ------------------------------------------------

class InPlace : public SpoolScenario {
 protected:
  // The first two steps of the procedure: a dry run that announces `body`
  // and changes nothing, then a -doit run that prints the same.
  void expect_dry_run_then_doit(const Lines& args, const std::string& hash,
                                const std::string& separator, const Lines& body) {
    const Lines before = tree_of(at("spool"));
    expect_run(args, concat(header(0, hash, separator), body));
    EXPECT_EQ(tree_of(at("spool")), before);
    expect_run(concat(args, {"-doit"}), concat(header(1, hash, separator), body));
  }
};

TEST_F(InPlace, NamesWhoseDestinationHoldsADotComponentUnderTwoLevels) {
  mailbox("spool/j.doe");
  mailbox("spool/.keep");
  make_dir(at("spool/q.bin"));
  mailbox("spool/q.bin/inner");
  make_dir(at("spool/Q.BIN"));
  mailbox("spool/tuvo");
  const Lines args = {"-hash", "2", "-path", "spool"};

  // The Move lines keep the "." components; the places they name do not.
  expect_dry_run_then_doit(
      args, "2", "",
      walk(
          "spool",
          {
              {"j.doe", {move("spool/j.doe", "spool/j/./j.doe")}},
              {".keep", {move("spool/.keep", "spool/./k/.keep")}},
              {"q.bin", {"Processing Bin Directory q.bin", move("spool/q.bin", "spool/q/./q.bin")}},
              {"Q.BIN", {"Processing Bin Directory Q.BIN", move("spool/Q.BIN", "spool/q/./Q.BIN")}},
              {"tuvo", {move("spool/tuvo", "spool/t/u/tuvo")}},
          }));
  const Lines placed = {"j/",
                        "j/j.doe=mail of spool/j.doe\n",
                        "k/",
                        "k/.keep=mail of spool/.keep\n",
                        "q/",
                        "q/Q.BIN/",
                        "q/q.bin/",
                        "q/q.bin/inner=mail of spool/q.bin/inner\n",
                        "t/",
                        "t/u/",
                        "t/u/tuvo=mail of spool/tuvo\n"};
  EXPECT_EQ(tree_of(at("spool")), placed);

  expect_run(
      concat(args, {"-doit"}),
      concat(
          header(1, "2"),
          walk("spool", {
                            {"j", walk("spool/j", {})},
                            {"k", walk("spool/k", {})},
                            {"q", walk("spool/q", {{"q.bin", {"Processing Bin Directory q.bin"}},
                                                   {"Q.BIN", {"Processing Bin Directory Q.BIN"}}})},
                            {"t", walk("spool/t", {{"u", walk("spool/t/u", {})}})},
                        })));
  EXPECT_EQ(tree_of(at("spool")), placed);
}

TEST_F(InPlace, NamesEndingInTheSeparatorBelongInTheRoot) {
  mailbox("spool/trailing_");
  mailbox("spool/pre_tuvo");
  make_dir(at("spool/x"));
  make_dir(at("spool/x/_"));
  mailbox("spool/x/_/x_");
  const Lines args = {"-hash", "2", "-path", "spool", "-sep", "_"};

  // trailing_ is where it belongs from the start; x_ is brought up to the
  // root, spelled "spool//x_".
  expect_dry_run_then_doit(
      args, "2", "_",
      walk("spool",
           {
               {"pre_tuvo", {move("spool/pre_tuvo", "spool/t/u/pre_tuvo")}},
               {"x", walk("spool/x", {{"_", walk("spool/x/_",
                                                 {{"x_", {move("spool/x/_/x_", "spool//x_")}}})}})},
           }));
  const Lines placed = {"t/",
                        "t/u/",
                        "t/u/pre_tuvo=mail of spool/pre_tuvo\n",
                        "trailing_=mail of spool/trailing_\n",
                        "x/",
                        "x/_/",
                        "x_=mail of spool/x/_/x_\n"};
  EXPECT_EQ(tree_of(at("spool")), placed);

  expect_run(concat(args, {"-doit"}),
             concat(header(1, "2", "_"),
                    walk("spool", {
                                      {"t", walk("spool/t", {{"u", walk("spool/t/u", {})}})},
                                      {"x", walk("spool/x", {{"_", walk("spool/x/_", {})}})},
                                  })));
  EXPECT_EQ(tree_of(at("spool")), placed);
}

TEST_F(InPlace, NamesWhoseLetterIsABackslashBelongInTheRoot) {
  // Bytes count as signed: 0xfb is -5, and so is 'z' + 'z' + 0x80 + 0x87.
  // A remainder of -5 gives the letter 'a' - 5, a backslash, which reads as
  // a separator: the destination is the root, spelled "spool///NAME".
  const std::string in_root = "zz\x80\x87";
  const std::string below = "\xfb";
  mailbox("spool/" + in_root);
  make_dir(at("spool/c"));
  mailbox("spool/c/" + below);
  mailbox("spool/abc");
  const Lines args = {"-hash", "1", "-path", "spool"};

  expect_dry_run_then_doit(
      args, "1", "",
      walk("spool",
           {
               {"c", walk("spool/c", {{below, {move("spool/c/" + below, "spool///" + below)}}})},
               {"abc", {move("spool/abc", "spool/i/abc")}},
           }));
  const Lines placed = {"c/", "i/", "i/abc=mail of spool/abc\n",
                        in_root + "=mail of spool/" + in_root + "\n",
                        below + "=mail of spool/c/" + below + "\n"};
  Lines sorted = placed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(tree_of(at("spool")), sorted);

  expect_run(concat(args, {"-doit"}),
             concat(header(1, "1"),
                    walk("spool", {{"c", walk("spool/c", {})}, {"i", walk("spool/i", {})}})));
  EXPECT_EQ(tree_of(at("spool")), sorted);
}

// --- A copy across file systems that a killed run completed -----------------

// The status a copy must share with its source to be taken for it.
struct Attributes {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  off_t size;
};

Attributes attributes_of(const std::string& path) {
  struct stat st = {};
  lstat(path.c_str(), &st);
  return {st.st_mode, st.st_uid, st.st_gid, st.st_size};
}

void set_attributes(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
  }
}

// Letter directory t is a tmpfs, so spool/tuvo reaches spool/t/u/tuvo only
// by a copy. Each case starts with the source and what a killed run left at
// the destination.
class KilledCopy : public SpoolScenario {
 protected:
  void SetUp() override {
    SpoolScenario::SetUp();
    make_dir(at("spool/t"));
    skip_ = mount_private_tmpfs(at("spool/t"), "size=1m,mode=0755");
    if (!skip_.empty()) return;
    make_dir(at("spool/t/u"));
    write_file(at("spool/tuvo"), kMail);
    set_attributes(at("spool/tuvo"), 0640, 1234, 5678);
  }
  void TearDown() override {
    umount2(at("spool/t").c_str(), MNT_DETACH);
    SpoolScenario::TearDown();
  }

  // What a run (a dry one unless `doit`) prints for the spool as it stands,
  // with `tuvo` the lines of the mailbox's move and `in_u` those of the
  // entries of spool/t/u.
  Lines run_lines(const Lines& tuvo, const EntryLines& in_u = {}, int doit = 1) const {
    return concat(
        header(doit, "2"),
        walk("spool", {{"tuvo", tuvo}, {"t", walk("spool/t", {{"u", walk("spool/t/u", in_u)}})}}));
  }

  // More than one block of the byte-for-byte comparison.
  const std::string kMail = mail_of_size(100000);
  const Lines kDoit = {"-hash", "2", "-path", "spool", "-doit"};
  std::string skip_;
};

TEST_F(KilledCopy, AnIdenticalCopyIsTakenAndTheSourceRemoved) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  write_file(at("spool/t/u/tuvo"), kMail);
  set_attributes(at("spool/t/u/tuvo"), 0640, 1234, 5678);
  const Attributes copy = attributes_of(at("spool/t/u/tuvo"));

  expect_run(kDoit, run_lines({move("spool/tuvo", "spool/t/u/tuvo")}));
  // The source and the dot-lock taken for it are gone; the copy is untouched.
  EXPECT_EQ(tree_of(at("spool")), (Lines{"t/", "t/u/", "t/u/tuvo=" + kMail}));
  const Attributes after = attributes_of(at("spool/t/u/tuvo"));
  EXPECT_EQ(after.mode, copy.mode);
  EXPECT_EQ(after.uid, copy.uid);
  EXPECT_EQ(after.gid, copy.gid);

  expect_run(kDoit, run_lines({}));
  EXPECT_EQ(tree_of(at("spool")), (Lines{"t/", "t/u/", "t/u/tuvo=" + kMail}));
}

// Where the file system has no unnamed files the copy is written under a
// temporary name. A run killed while writing it leaves that name, never the
// destination's: the next -doit run removes it and moves the mailbox, where a
// half copy under the destination's name would be reported by every run.
int open_without_unnamed_files(int dir_fd, const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return kRealPlatform.openat(dir_fd, path, flags, mode);
}

ssize_t copy_then_die(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                      unsigned int flags) {
  kRealPlatform.copy_range(in, in_offset, out, out_offset, length, flags);
  raise(SIGKILL);
  return -1;
}

int fchown_then_die(int fd, uid_t owner, gid_t group) {
  kRealPlatform.fchown(fd, owner, group);
  raise(SIGKILL);
  return -1;
}

// Once the copy has its owner it cannot be told from a file its owner made
// under that name: it is left, and said, and the mail is at its source.
TEST_F(KilledCopy, AnUnfinishedCopyIsRemovedByTheNextRun) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  struct Case {
    const char* name;
    void (*install)(Platform* table);
    bool removed;
  };
  const Case kCases[] = {
      {"killed after the first block", [](Platform* t) { t->copy_range = copy_then_die; }, true},
      {"killed once the copy is complete and has its owner",
       [](Platform* t) { t->fchown = fchown_then_die; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    remove_tree(at("spool/t/u"));
    make_dir(at("spool/t/u"));
    write_file(at("spool/tuvo"), kMail);
    set_attributes(at("spool/tuvo"), 0640, 1234, 5678);
    Platform table = kRealPlatform;
    table.openat = open_without_unnamed_files;
    c.install(&table);
    ASSERT_EQ(run_skerrow_in_child(dir_, kDoit, table).status, 128 + SIGKILL);
    EXPECT_FALSE(path_exists(at("spool/t/u/tuvo")));
    const Lines left = listing_order(at("spool/t/u"));
    ASSERT_EQ(left.size(), 1u);
    const std::string leftover = left[0];
    EXPECT_EQ(leftover.compare(0, strlen(kUnfinishedPrefix), kUnfinishedPrefix), 0) << leftover;
    EXPECT_EQ(read_file(at("spool/tuvo")), kMail);

    // A dry run leaves it alone, and says nothing of it.
    const Lines before = tree_of(at("spool"));
    expect_run({"-hash", "2", "-path", "spool"},
               run_lines({move("spool/tuvo", "spool/t/u/tuvo")}, {}, 0));
    EXPECT_EQ(tree_of(at("spool")), before);

    const std::string copied = read_file(at("spool/t/u/" + leftover));
    const std::string left_alone = "Left alone spool/t/u/" + leftover + ": no copy of a run";
    expect_run(
        kDoit,
        run_lines({move("spool/tuvo", "spool/t/u/tuvo")},
                  {{leftover,
                    {c.removed ? "Removed unfinished copy spool/t/u/" + leftover : left_alone}}}));
    if (c.removed) {
      EXPECT_EQ(tree_of(at("spool")), (Lines{"t/", "t/u/", "t/u/tuvo=" + kMail}));
      expect_run(kDoit, run_lines({}));
    } else {
      EXPECT_EQ(tree_of(at("spool")),
                (Lines{"t/", "t/u/", "t/u/" + leftover + "=" + copied, "t/u/tuvo=" + kMail}));
      expect_run(kDoit, run_lines({}, {{leftover, {left_alone}}}));
    }
  }
}

// What stands at spool/t/u/tuvo instead of the source's copy: the source's
// bytes and attributes (0640 1234:5678) but for one thing.
struct Difference {
  const char* what;
  int needs_root;  // only root can give a file another owner
  enum Change { kByte, kShorter, kSame } content;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  int through_link;  // a link to such a file, not the file itself
};

void make_destination(const std::string& spool, const std::string& mail, const Difference& d) {
  std::string bytes = mail;
  if (d.content == Difference::kByte) bytes[bytes.size() / 2] ^= 1;
  if (d.content == Difference::kShorter) bytes.pop_back();
  const std::string file = spool + (d.through_link ? "/t/u/tuvo-copy" : "/t/u/tuvo");
  write_file(file, bytes);
  set_attributes(file, d.mode, d.uid, d.gid);
  if (d.through_link) {
    ASSERT_EQ(symlink("tuvo-copy", (spool + "/t/u/tuvo").c_str()), 0);
  }
}

// Names the case in messages instead of its bytes.
void PrintTo(const Difference& c, std::ostream* os) { *os << c.what; }

class DifferentDestination : public KilledCopy, public ::testing::WithParamInterface<Difference> {};

TEST_P(DifferentDestination, IsReportedAndBothFilesKept) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  if (GetParam().needs_root && geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  make_destination(at("spool"), kMail, GetParam());
  if (HasFatalFailure()) return;
  const Lines before = tree_of(at("spool"));
  const Attributes source = attributes_of(at("spool/tuvo"));
  const Attributes destination = attributes_of(at("spool/t/u/tuvo"));

  const std::string exists =
      "Cannot copy as dst file exists already spool/t/u/tuvo Invalid cross-device link";
  const std::string failed = "Rename failed Invalid cross-device link";
  const std::string both = "Skipping duplicate name tuvo at 2 places: spool/tuvo spool/t/u/tuvo";
  // A link at the place is no copy of the mailbox: only a file there is
  // reported as the name's second place.
  const int linked = GetParam().through_link;
  // Whose each copy is, as the run's user database names them.
  auto owned = [](const char* path, uid_t uid) {
    const struct passwd* account = getpwuid(uid);
    return std::string("Copy of tuvo at ") + path + ": owned by uid " + std::to_string(uid) +
           (account != nullptr ? std::string(" (") + account->pw_name + ")" : "");
  };
  Lines moved = {move("spool/tuvo", "spool/t/u/tuvo"), exists, failed};
  if (!linked) {
    // Part of the failure before: not counted again.
    moved.push_back(both);
    moved.push_back(owned("spool/tuvo", source.uid));
    moved.push_back(owned("spool/t/u/tuvo", destination.uid));
  }
  Lines lines = run_lines(moved);
  lines.push_back(kWarningOfTwo);
  expect_run(kDoit, lines, indexes_of(lines, {exists, failed, kWarningOfTwo}));

  EXPECT_EQ(tree_of(at("spool")), before);
  for (const auto& [path, was] :
       {std::pair{"spool/tuvo", source}, std::pair{"spool/t/u/tuvo", destination}}) {
    const Attributes now = attributes_of(at(path));
    EXPECT_EQ(now.mode, was.mode) << path;
    EXPECT_EQ(now.uid, was.uid) << path;
    EXPECT_EQ(now.gid, was.gid) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    KilledCopy, DifferentDestination,
    ::testing::Values(Difference{"content", 0, Difference::kByte, 0640, 1234, 5678, 0},
                      Difference{"size", 0, Difference::kShorter, 0640, 1234, 5678, 0},
                      Difference{"mode", 0, Difference::kSame, 0600, 1234, 5678, 0},
                      Difference{"owner", 1, Difference::kSame, 0640, 4321, 5678, 0},
                      Difference{"group", 1, Difference::kSame, 0640, 1234, 8765, 0},
                      // Judged by the name itself: the file a link leads to is no copy.
                      // The link's target is a mailbox in place of its own.
                      Difference{"link to an identical copy", 0, Difference::kSame, 0640, 1234,
                                 5678, 1}),
    [](const ::testing::TestParamInfo<Difference>& info) {
      std::string name;
      for (const char* c = info.param.what; *c != '\0'; ++c) name += isalnum(*c) ? *c : '_';
      return name;
    });

}  // namespace
