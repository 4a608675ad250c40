// Moves that meet faults no file system gives on demand: one call of the
// platform table is wrapped, everything else runs on the real disk. A copy
// crosses into a small tmpfs in a private mount namespace, so the cross-device
// fallback is the real one.
#include "convert/move.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "convert/platform.h"
#include "run/report.h"
#include "support/fault.h"
#include "support/spool.h"

namespace {

using Lines = std::vector<std::string>;

// Three chunks of the copy and a bit.
const std::string kMail = mail_of_size(3 * 65536 + 5000);

// State of the wrappers; reset by the fixture for every case.
int g_calls = 0;
// Path of spool/tuvo under the case's temporary directory; the wrappers that change the source
// during a copy reach it by this name.
std::string g_source;
// Path of t/tuvo; the close and copy wrappers look it up to tell whether the copy stands under
// that name.
std::string g_destination;

// The first call copies through the real table. The second call fails with EIO, so one chunk is
// already written when the move meets the error, and the source is more than three chunks long.
ssize_t read_fails_after_first_chunk(int in, off_t* in_offset, int out, off_t* out_offset,
                                     size_t length, unsigned int flags) {
  // g_calls is shared by several wrappers and reset before each case, so "== 2" always means the
  // second call of that move.
  if (++g_calls == 2) {
    errno = EIO;
    return -1;
  }
  return kRealPlatform.copy_range(in, in_offset, out, out_offset, length, flags);
}

// As the signal handler would, while the copy is under way.
ssize_t stop_requested_after_first_chunk(int in, off_t* in_offset, int out, off_t* out_offset,
                                         size_t length, unsigned int flags) {
  // The real copy of this chunk still runs. Any stop the move reports comes from reading run_state
  // between chunks, and the test expects "Interrupted system call".
  if (++g_calls == 2) run_state.stop_signal = SIGTERM;
  return kRealPlatform.copy_range(in, in_offset, out, out_offset, length, flags);
}

// The copy itself, not its directory, fails to reach the disk.
int fsync_of_copy_fails(int fd) {
  struct stat st;
  // Only descriptors of regular files fail, so an fsync of the destination directory goes through
  // to the real table.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return kRealPlatform.fsync(fd);
}

// Network file systems report a failed write-back only when the file is
// closed; the descriptor is gone all the same. The copy is told by its inode,
// since an unnamed copy has no path of its own.
int close_of_destination_fails(int fd) {
  struct stat open_file, destination;
  // The test runs before the close because a closed descriptor can no longer be fstat'd. If lstat
  // of the destination fails, as for a copy not yet given the name, the result is 0.
  int is_destination =
      fstat(fd, &open_file) == 0 && lstat(g_destination.c_str(), &destination) == 0 &&
      open_file.st_dev == destination.st_dev && open_file.st_ino == destination.st_ino;
  // The real close always runs first, so the descriptor is released even when EIO is reported for
  // it.
  int result = kRealPlatform.close(fd);
  if (result != 0 || !is_destination) return result;
  errno = EIO;
  return -1;
}

// Notes whether anything stood under the destination's name while the copy
// was being written.
int g_destination_seen = 0;
// The check runs before every chunk, so it covers the whole time the copy is being written, not
// the moment after it is complete.
ssize_t copy_watching_destination(int in, off_t* in_offset, int out, off_t* out_offset,
                                  size_t length, unsigned int flags) {
  if (path_exists(g_destination)) g_destination_seen = 1;
  return kRealPlatform.copy_range(in, in_offset, out, out_offset, length, flags);
}

// Without CAP_DAC_READ_SEARCH the kernel refuses to link a descriptor.
int linkat_without_capability(int old_dir, const char* old_path, int new_dir, const char* new_path,
                              int flags) {
  // AT_EMPTY_PATH is the form that links a descriptor itself. Only that form is refused, so a link
  // from a temporary name still reaches the real call.
  if (flags & AT_EMPTY_PATH) {
    errno = ENOENT;
    return -1;
  }
  return kRealPlatform.linkat(old_dir, old_path, new_dir, new_path, flags);
}

int open_without_unnamed_files(int dir_fd, const char* path, int flags, mode_t mode) {
  // O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared; a plain O_DIRECTORY
  // open is not taken for an unnamed file.
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return kRealPlatform.openat(dir_fd, path, flags, mode);
}

// Deliveries that did not wait for the run, each after the first chunk.
ssize_t append_during_copy(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                           unsigned int flags) {
  // The append happens between chunks, through a separate descriptor opened by path. It adds 19
  // bytes, so the size differs from what the move listed.
  if (++g_calls == 2) {
    int delivery = open(g_source.c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(write(delivery, "From late delivery\n", 19), 19);
    close(delivery);
  }
  return kRealPlatform.copy_range(in, in_offset, out, out_offset, length, flags);
}

// Some writers put the times back; the size still tells.
ssize_t append_keeping_times_during_copy(int in, off_t* in_offset, int out, off_t* out_offset,
                                         size_t length, unsigned int flags) {
  // The check reads g_calls before append_during_copy increments it. The first call sees 0 and
  // copies plainly. The second sees 1, saves the times, appends (g_calls becomes 2), and writes
  // back the old access and modification times.
  if (g_calls == 1) {
    struct stat old;
    EXPECT_EQ(lstat(g_source.c_str(), &old), 0);
    ssize_t n = append_during_copy(in, in_offset, out, out_offset, length, flags);
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    EXPECT_EQ(utimensat(AT_FDCWD, g_source.c_str(), times, 0), 0);
    return n;
  }
  return append_during_copy(in, in_offset, out, out_offset, length, flags);
}

ssize_t touch_during_copy(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                          unsigned int flags) {
  if (++g_calls == 2) {
    // UTIME_OMIT leaves the access time alone. Only the modification time is set, to a fixed
    // value, while size and content stay the same.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1200000000, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, g_source.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  return kRealPlatform.copy_range(in, in_offset, out, out_offset, length, flags);
}

// The new file has the same size and times: only its identity differs.
ssize_t replace_during_copy(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                            unsigned int flags) {
  // A second file with the same content and copied times is renamed over the source. Only the
  // inode differs from what the move holds open.
  if (++g_calls == 2) {
    struct stat old;
    EXPECT_EQ(lstat(g_source.c_str(), &old), 0);
    const std::string fresh = g_source + ".new";
    write_file(fresh, kMail);
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    EXPECT_EQ(utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
    EXPECT_EQ(rename(fresh.c_str(), g_source.c_str()), 0);
  }
  return kRealPlatform.copy_range(in, in_offset, out, out_offset, length, flags);
}

// The errno that refuse_noreplace_flag reports. Each test sets it before the refused call.
int g_refusal = 0;

int refuse_noreplace_flag(int old_dir, const char* old_path, int new_dir, const char* new_path,
                          unsigned int flags) {
  // Calls without RENAME_NOREPLACE, such as the fallback's own, go to the real renameat2.
  if (flags & RENAME_NOREPLACE) {
    errno = g_refusal;
    return -1;
  }
  return kRealPlatform.renameat2(old_dir, old_path, new_dir, new_path, flags);
}

// Set by move_again to its descriptor of spool. The match is by descriptor number, so only the
// unlink of tuvo relative to that directory fails.
int g_source_dir = -1;

int unlink_of_source_fails(int dir_fd, const char* path, int flags) {
  if (dir_fd == g_source_dir && strcmp(path, "tuvo") == 0) {
    errno = EPERM;
    return -1;
  }
  return kRealPlatform.unlinkat(dir_fd, path, flags);
}

class MoveFault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { work_in_temp_dir(); }
  void SetUp() override {
    dir_ = make_temp_dir();
    // Each test edits fields of table_. Pointing platform at the copy keeps kRealPlatform intact
    // for the wrappers to call through.
    table_ = kRealPlatform;
    platform = &table_;
    run_state = RunState();
    g_calls = 0;
    g_source = at("spool/tuvo");
    g_destination = at("t/tuvo");
    make_dir(at("spool"));
    make_dir(at("t"));
  }
  void TearDown() override {
    // Restored before table_ is destroyed with the fixture, so platform never points at a dead
    // table.
    platform = &kRealPlatform;
    run_state = RunState();
    // Detaching the tmpfs comes before remove_tree. For tests that mounted nothing, the call fails
    // and is ignored.
    umount2(at("t").c_str(), MNT_DETACH);
    remove_tree(dir_);
  }
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }

  // Moves spool/tuvo onto the tmpfs at t; returns what the move printed.
  std::string move_across(int* moved) {
    // The source is rewritten for each case, so a case that appended or replaced it starts from
    // kMail again.
    write_file(g_source, kMail);
    return move_again(moved);
  }

  // Moves spool/tuvo, as it is, to t.
  std::string move_again(int* moved) {
    const int from = open(at("spool").c_str(), O_RDONLY | O_DIRECTORY);
    const int to = open(at("t").c_str(), O_RDONLY | O_DIRECTORY);
    g_source_dir = from;
    struct stat listed;
    // The listed inode is handed to the move, so the file named tuvo can be checked against the
    // one that was listed.
    EXPECT_EQ(lstat(g_source.c_str(), &listed), 0);
    std::string out = capture_stdout([&] {
      *moved = move_listed_file(from, to, "tuvo", listed.st_ino, g_source, g_destination);
    });
    close(from);
    close(to);
    return out;
  }

  std::string dir_;
  Platform table_;
};

TEST_F(MoveFault, FailedCopyKeepsTheSourceAndLeavesNoPartialCopy) {
  // kMail is 3 * 65536 + 5000 = 201608 bytes, which fits in the 1m tmpfs. A non-empty message
  // means the mount could not be made and the test is skipped.
  const std::string skip = mount_private_tmpfs(at("t"), "size=1m");
  if (!skip.empty()) GTEST_SKIP() << skip;
  struct Case {
    const char* name;
    void (*install)(Platform* table);
    std::string out;  // after "%s" is replaced by the destination
    int errors;
  };
  const Case kCases[] = {
      {"read error in the middle",
       [](Platform* t) { t->copy_range = read_fails_after_first_chunk; },
       "Rename failed Input/output error\n", 1},
      {"the copy cannot reach the disk", [](Platform* t) { t->fsync = fsync_of_copy_fails; },
       "Rename failed Input/output error\n", 1},
      {"closing the destination fails", [](Platform* t) { t->close = close_of_destination_fails; },
       "Could not close %s Input/output error\nRename failed Input/output error\n", 2},
      {"stop requested in the middle",
       [](Platform* t) { t->copy_range = stop_requested_after_first_chunk; },
       "Rename failed Interrupted system call\n", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the real table with one wrapper installed, so a fault of an earlier
    // case does not carry over.
    table_ = kRealPlatform;
    c.install(&table_);
    run_state = RunState();
    g_calls = 0;
    int moved = -1;
    const std::string out = move_across(&moved);
    std::string expected = c.out;
    // Only the close case names the destination in its output. Its first "%s" is replaced by the
    // full path.
    if (expected.find("%s") != std::string::npos) {
      expected.replace(expected.find("%s"), 2, g_destination);
    }
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(run_state.error_count, c.errors);
    EXPECT_EQ(read_file(g_source), kMail);
    // An empty t means neither the copy nor a temporary name of it remains.
    EXPECT_EQ(tree_of(at("t")), Lines{});
  }
}

TEST_F(MoveFault, HalfACopyNeverStandsUnderTheDestinationName) {
  const std::string skip = mount_private_tmpfs(at("t"), "size=1m");
  if (!skip.empty()) GTEST_SKIP() << skip;
  struct Case {
    const char* name;
    int (*openat)(int dir_fd, const char* path, int flags, mode_t mode);
    int (*linkat)(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags);
  };
  const Case kCases[] = {
      {"unnamed until complete", kRealPlatform.openat, kRealPlatform.linkat},
      {"without the capability to link it: written again under a temporary name",
       kRealPlatform.openat, linkat_without_capability},
      {"file system without unnamed files: written under a temporary name",
       open_without_unnamed_files, kRealPlatform.linkat},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    table_ = kRealPlatform;
    table_.openat = c.openat;
    table_.linkat = c.linkat;
    table_.copy_range = copy_watching_destination;
    g_destination_seen = 0;
    // Each case must start without t/tuvo. For the first case the unlink simply fails.
    unlink(g_destination.c_str());
    int moved = -1;
    EXPECT_EQ(move_across(&moved), "");
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(g_destination_seen, 0);
    // No temporary name is left beside the copy.
    EXPECT_EQ(tree_of(at("t")), Lines{"tuvo=" + kMail});
    EXPECT_FALSE(path_exists(g_source));
  }
}

TEST_F(MoveFault, SourceWrittenToDuringTheCopyStaysForTheNextRun) {
  const std::string skip = mount_private_tmpfs(at("t"), "size=1m");
  if (!skip.empty()) GTEST_SKIP() << skip;
  struct Case {
    const char* name;
    ssize_t (*copy_range)(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                          unsigned int flags);
    std::string source_after;
  };
  const Case kCases[] = {
      {"mail appended", append_during_copy, kMail + "From late delivery\n"},
      {"mail appended, times put back", append_keeping_times_during_copy,
       kMail + "From late delivery\n"},
      {"modification time changed", touch_during_copy, kMail},
      {"replaced by a file of the same size and times", replace_during_copy, kMail},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    table_ = kRealPlatform;
    table_.copy_range = c.copy_range;
    run_state = RunState();
    g_calls = 0;
    int moved = -1;
    const std::string out = move_across(&moved);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(out, "Rename failed source changed during copy\n");
    EXPECT_EQ(run_state.error_count, 1);
    EXPECT_EQ(read_file(g_source), c.source_after);
    EXPECT_EQ(tree_of(at("t")), Lines{});
  }
  // Once the writer is done, the next run moves it.
  table_ = kRealPlatform;
  int moved = -1;
  // After the loop the source holds kMail, as the last case left it. With the real table, the same
  // file moves without being rewritten.
  move_again(&moved);
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(read_file(g_destination), kMail);
  EXPECT_FALSE(path_exists(g_source));
}

// Where the file system refuses the no-replace flag, neither fallback may
// replace what is there: rename() would replace a file, and an empty
// directory, without a word.
TEST_F(MoveFault, FallbackWithoutTheNoReplaceFlagNeverReplaces) {
  // rename_noreplace is called directly here, without the tmpfs or a move. Each of the 12
  // combinations gets its own caseN directory.
  table_.renameat2 = refuse_noreplace_flag;
  int n = 0;
  for (int refusal : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    for (int is_directory : {0, 1}) {
      for (int present : {0, 1}) {
        SCOPED_TRACE(std::string(strerror(refusal)) + (is_directory ? ", directory" : ", file") +
                     (present ? ", destination present" : ", destination absent"));
        g_refusal = refusal;
        const std::string base = at("case" + std::to_string(n++));
        make_dir(base);
        make_dir(base + "/from");
        make_dir(base + "/to");
        Lines before;
        if (is_directory) {
          make_dir(base + "/from/x");
          write_file(base + "/from/x/inner", "new\n");
          before = {"from/", "from/x/", "from/x/inner=new\n", "to/"};
          if (present) make_dir(base + "/to/x");
          if (present) before.push_back("to/x/");
        } else {
          write_file(base + "/from/x", "new mail\n");
          before = {"from/", "from/x=new mail\n", "to/"};
          if (present) write_file(base + "/to/x", "old mail\n");
          if (present) before.push_back("to/x=old mail\n");
        }
        const int from = open((base + "/from").c_str(), O_RDONLY | O_DIRECTORY);
        const int to = open((base + "/to").c_str(), O_RDONLY | O_DIRECTORY);
        // errno is cleared so the value read back comes from rename_noreplace. It is saved before
        // close can change it.
        errno = 0;
        const int result = rename_noreplace(from, "x", to, "x", is_directory);
        const int error = errno;
        close(from);
        close(to);
        // A present destination, even an empty directory, must give EEXIST and leave the tree
        // exactly as it was.
        if (present) {
          EXPECT_EQ(result, -1);
          EXPECT_EQ(error, EEXIST);
          EXPECT_EQ(tree_of(base), before);
        } else {
          EXPECT_EQ(result, 0);
          const Lines moved = is_directory ? Lines{"from/", "to/", "to/x/", "to/x/inner=new\n"}
                                           : Lines{"from/", "to/", "to/x=new mail\n"};
          EXPECT_EQ(tree_of(base), moved);
        }
      }
    }
  }
}

TEST_F(MoveFault, LinkWhoseSourceCannotBeUnlinkedIsUndone) {
  // With the no-replace rename refused by EINVAL and the unlink of spool/tuvo refused by EPERM,
  // the move is expected to report EPERM. It must leave tuvo only in spool and nothing in t.
  table_.renameat2 = refuse_noreplace_flag;
  table_.unlinkat = unlink_of_source_fails;
  g_refusal = EINVAL;
  int moved = -1;
  const std::string out = move_across(&moved);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(out, "Rename failed Operation not permitted\n");
  EXPECT_EQ(run_state.error_count, 1);
  EXPECT_EQ(tree_of(at("spool")), (Lines{"tuvo=" + kMail}));
  EXPECT_EQ(tree_of(at("t")), Lines{});
}

}  // namespace
