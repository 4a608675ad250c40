// The overlay table against the kernel: one sequence of calls done for real
// on a tree and through the overlay on a copy of it must give the same
// results, errors included, and leave the two trees listing and stating
// alike, in the same order. Both trees are on one tmpfs, which lists its
// newest names first.
#include "convert/overlay.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "convert/platform.h"
#include "support/fault.h"
#include "support/spool.h"

namespace {

// kList reads a directory's whole listing, as the walk does before it moves
// what the listing showed. kLeadsTo asks whether `dir`/`name` leads to what
// `to_dir`/`to_name` is now, as a move asks of what it moved. kMoveAndList
// moves as kNoReplace does, then lists `dir` through the descriptor the move
// used, which the listing closes; kListAndMove lists it first, moves through
// that descriptor, and then closes the listing.
enum OpKind {
  kExchange,
  kRename,
  kNoReplace,
  kLink,
  kMkdir,
  kCreate,
  kUnlink,
  kRmdir,
  kBadFlags,
  kList,
  kLeadsTo,
  kMoveAndList,
  kListAndMove
};

// One call: `dir`/`name` and, for two-name calls, `to_dir`/`to_name`; the
// directories are paths below the tree's top ("" for the top itself).
struct Op {
  OpKind kind;
  const char* dir;
  const char* name;
  const char* to_dir = "";
  const char* to_name = "";
};

// Opens the directory `rel` below `top` through the table in use.
int open_below(int top, const std::string& rel) {
  int fd = fcntl(top, F_DUPFD_CLOEXEC, 0);
  std::istringstream parts(rel);
  for (std::string part; fd >= 0 && std::getline(parts, part, '/');) {
    const int next = platform->openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    platform->close(fd);
    fd = next;
  }
  return fd;
}

// Does `op` through the table in use and says what came of it.
std::string perform(int top, const Op& op) {
  int dir = open_below(top, op.dir);
  const int to = open_below(top, op.to_dir);
  if (dir < 0 || to < 0) return std::string("cannot open: ") + strerror(errno);
  int result = -1;
  int elsewhere = 0;
  switch (op.kind) {
    case kExchange:
      result = platform->renameat2(dir, op.name, to, op.to_name, RENAME_EXCHANGE);
      break;
    case kRename:
      result = platform->renameat2(dir, op.name, to, op.to_name, 0);
      break;
    case kNoReplace:
      result = platform->renameat2(dir, op.name, to, op.to_name, RENAME_NOREPLACE);
      break;
    case kBadFlags:
      result =
          platform->renameat2(dir, op.name, to, op.to_name, RENAME_EXCHANGE | RENAME_NOREPLACE);
      break;
    case kLink:
      result = platform->linkat(dir, op.name, to, op.to_name, 0);
      break;
    case kMkdir:
      result = platform->mkdirat(dir, op.name, 0750);
      break;
    case kCreate: {
      const int fd = platform->openat(dir, op.name, O_WRONLY | O_CREAT | O_EXCL, 0640);
      result = fd < 0 ? -1 : 0;
      if (fd >= 0) {
        result = platform->write(fd, "made\n", 5) == 5 ? 0 : -1;
        platform->close(fd);
      }
      break;
    }
    case kUnlink:
      result = platform->unlinkat(dir, op.name, 0);
      break;
    case kRmdir:
      result = platform->unlinkat(dir, op.name, AT_REMOVEDIR);
      break;
    case kList: {
      DIR* listing = platform->fdopendir(fcntl(dir, F_DUPFD_CLOEXEC, 0));
      result = listing == nullptr ? -1 : 0;
      while (listing != nullptr && platform->readdir(listing) != nullptr) {
      }
      if (listing != nullptr) platform->closedir(listing);
      // Its copy shared the read position with `dir`, and so with the top.
      platform->lseek(dir, 0, SEEK_SET);
      break;
    }
    case kMoveAndList:
    case kListAndMove: {
      const int list_first = op.kind == kListAndMove;
      if (!list_first) result = platform->renameat2(dir, op.name, to, op.to_name, RENAME_NOREPLACE);
      int error = errno;
      DIR* listing = platform->fdopendir(dir);
      while (listing != nullptr && platform->readdir(listing) != nullptr) {
      }
      if (list_first) {
        result = platform->renameat2(dir, op.name, to, op.to_name, RENAME_NOREPLACE);
        error = errno;
      }
      if (listing != nullptr) {
        platform->closedir(listing);
        dir = -1;
      }
      errno = error;
      break;
    }
    case kLeadsTo: {
      struct stat st;
      result = platform->fstatat(to, op.to_name, &st, AT_SYMLINK_NOFOLLOW);
      if (result == 0) {
        const int leads = platform->leads_to(dir, op.name, IFTODT(st.st_mode), st.st_ino);
        elsewhere = leads == 0;
        result = leads == 1 ? 0 : leads;
      }
      break;
    }
  }
  const int error = errno;
  if (dir >= 0) platform->close(dir);
  platform->close(to);
  if (elsewhere) return "leads elsewhere";
  return result == 0 ? "ok" : strerror(error);
}

// Every name below the directory `fd` in listing order, with its type, bits,
// owner, links (of files) and size (of files), as the table in use says.
void describe(int fd, const std::string& rel, std::string* out) {
  DIR* listing = platform->fdopendir(fd);
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> names;
  for (struct dirent* entry; (entry = platform->readdir(listing)) != nullptr;) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names) {
    struct stat st;
    ASSERT_EQ(platform->fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << rel + name;
    char line[512];
    snprintf(line, sizeof line, "%s%s %s %o %u:%u", rel.c_str(), name.c_str(),
             S_ISDIR(st.st_mode) ? "dir" : "file", static_cast<unsigned>(st.st_mode & 07777),
             st.st_uid, st.st_gid);
    *out += line;
    if (!S_ISDIR(st.st_mode)) {
      *out += " links=" + std::to_string(st.st_nlink) + " size=" + std::to_string(st.st_size);
    }
    *out += "\n";
    if (S_ISDIR(st.st_mode)) {
      const int sub = platform->openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
      ASSERT_GE(sub, 0);
      describe(sub, rel + name + "/", out);
    }
  }
  platform->closedir(listing);
}

// The results of `ops` done on the tree at `top` and what it then looks
// like, through the overlay or for real.
std::string run_sequence(const std::string& top, const std::vector<Op>& ops, int overlay) {
  // The top is opened by its path before the overlay starts, as the run
  // opens its spool root.
  const int fd = platform->openat(AT_FDCWD, top.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (overlay) start_overlay();
  std::string out;
  for (const Op& op : ops) out += perform(fd, op) + "\n";
  describe(fcntl(fd, F_DUPFD_CLOEXEC, 0), "", &out);
  platform->close(fd);
  return out;
}

// The same tree at `top`: a letter directory with a mailbox and a subdirectory,
// a one-letter mailbox beside it, and a second directory with a file.
void make_tree(const std::string& top) {
  make_dir(top);
  make_dir(top + "/a");
  make_dir(top + "/a/b");
  write_file(top + "/a/abc", "mail of abc\n");
  write_file(top + "/a/b/abd", "mail of abd\n");
  write_file(top + "/q", "mail of q\n");
  make_dir(top + "/z");
  write_file(top + "/z/zed", "mail of zed\n");
}

struct SequenceCase {
  const char* name;
  std::vector<Op> ops;
  // Files made in both trees besides the usual ones, with their directories.
  std::vector<const char*> extra = {};
};

const std::vector<SequenceCase>& sequences() {
  static const std::vector<SequenceCase> all = {
      {"two files of one directory", {{kExchange, "a", "abc", "z", "zed"}}},
      {"a file and a directory, across directories", {{kExchange, "", "q", "a", "b"}}},
      {"a file and its own directory's name", {{kExchange, "", "q", "", "a"}}},
      {"both ways, back to where they were",
       {{kExchange, "a", "abc", "", "q"}, {kExchange, "", "q", "a", "abc"}}},
      {"a missing name on either side",
       {{kExchange, "", "q", "", "none"},
        {kExchange, "", "none", "a", "abc"},
        {kExchange, "", "q", "z", "zed"}}},
      {"a name with itself, and flags that contradict each other",
       {{kExchange, "", "q", "", "q"}, {kBadFlags, "", "q", "", "a"}}},
      {"a one-letter mailbox into the letter directory of its name",
       // The placement of a one-byte mailbox: a second name inside a new
       // directory, then that directory takes the mailbox's name.
       {{kMkdir, "", ".new"},
        {kLink, "", "q", ".new", "q"},
        {kExchange, "", ".new", "", "q"},
        {kUnlink, "", ".new"}}},
      {"made directory exchanged with a real one, then emptied and removed",
       {{kMkdir, "", "m"},
        {kCreate, "m", "inside"},
        {kExchange, "", "m", "", "z"},
        {kRmdir, "", "m"},
        {kUnlink, "m", "zed"},
        {kRmdir, "", "m"},
        {kRmdir, "", "z"}}},
      {"a tree copied under a new name, put in place, and the old one removed",
       {{kMkdir, "", ".tmp"},
        {kMkdir, ".tmp", "b"},
        {kCreate, ".tmp/b", "abd"},
        {kCreate, ".tmp", "abc"},
        {kNoReplace, "", ".tmp", "", "a"},
        {kRename, "", ".tmp", "", "copy"},
        {kUnlink, "a/b", "abd"},
        {kRmdir, "a", "b"},
        {kUnlink, "a", "abc"},
        {kRmdir, "", "a"},
        {kRename, "", "copy", "", "a"}}},
      {"links counted, and a renamed name listed as new",
       {{kLink, "a", "abc", "z", "second"},
        {kRename, "", "q", "z", "zed"},
        {kLink, "z", "zed", "", "q"},
        {kUnlink, "a", "abc"}}},
      // The walk's way: whole listings first, then entries moved under their
      // own names, among names made and removed, and the directories that
      // received them listed again.
      {"listed entries moved under their own names, among made ones",
       {{kList, "", ""},
        {kList, "a", ""},
        {kList, "z", ""},
        {kNoReplace, "a", "abc", "z", "abc"},
        {kCreate, "z", "made"},
        {kNoReplace, "", "q", "z", "q"},
        {kNoReplace, "z", "zed", "a", "zed"},
        {kList, "z", ""},
        {kNoReplace, "a", "zed", "", "zed"}}},
      {"an entry moved under its own name, then moved on, back, exchanged and removed",
       {{kList, "", ""},
        {kList, "a", ""},
        {kList, "z", ""},
        {kNoReplace, "a", "abc", "z", "abc"},
        {kNoReplace, "z", "abc", "a", "abc"},
        {kNoReplace, "a", "abc", "z", "abc"},
        {kExchange, "z", "abc", "", "q"},
        {kRename, "", "q", "a", "q"},
        {kUnlink, "z", "abc"},
        {kNoReplace, "z", "zed", "", "zed"},
        {kRename, "", "zed", "z", "again"}}},
      {"a name moved away under its own name and made again where it was",
       {{kList, "", ""},
        {kList, "a", ""},
        {kList, "z", ""},
        {kNoReplace, "a", "abc", "z", "abc"},
        {kCreate, "a", "abc"},
        {kNoReplace, "a", "abc", "z", "abc"},
        {kRename, "a", "abc", "z", "abc"},
        {kNoReplace, "z", "zed", "a", "zed"},
        {kRmdir, "", "z"},
        {kUnlink, "z", "abc"},
        {kRmdir, "", "z"}}},
      {"one name listed in two directories, one of them moved under it",
       {{kList, "", ""},
        {kList, "a", ""},
        {kList, "z", ""},
        {kNoReplace, "", "q", "a", "q"},
        {kNoReplace, "z", "zed", "a", "zed"},
        {kLink, "a", "zed", "", "second"},
        {kRename, "a", "zed", "", "moved"}},
       {"zed"}},
      {"names listed in two directories, both moved under them into new ones",
       // Into m, whose entries came from z alone, then into n, whose came
       // from a first: the second name must find the first there.
       {{kList, "", ""},
        {kList, "a", ""},
        {kList, "z", ""},
        {kMkdir, "", "m"},
        {kMkdir, "", "n"},
        {kNoReplace, "z", "abc", "m", "abc"},
        {kNoReplace, "", "q", "z", "q"},
        {kNoReplace, "a", "abc", "m", "abc"},
        {kNoReplace, "a", "one", "n", "one"},
        {kNoReplace, "z", "dup", "n", "dup"},
        {kNoReplace, "z", "zed", "", "zed"},
        {kNoReplace, "a", "dup", "n", "dup"},
        {kNoReplace, "a", "abc", "", "abc"}},
       {"z/abc", "a/one", "a/dup", "z/dup"}},
      {"a moved entry looked at where it went, and after it moved on",
       {{kList, "", ""},
        {kList, "a", ""},
        {kList, "z", ""},
        {kNoReplace, "", "q", "a", "q"},
        {kLeadsTo, "a", "q", "a", "q"},
        {kRename, "a", "q", "z", "q"},
        {kLeadsTo, "a", "q", "z", "q"},
        {kLeadsTo, "z", "q", "z", "q"},
        {kNoReplace, "z", "zed", "a", "zed"},
        {kLeadsTo, "z", "zed", "a", "zed"},
        {kCreate, "z", "made"},
        {kLeadsTo, "z", "made", "z", "q"},
        {kLeadsTo, "z", "made", "z", "q"}}},
      {"an entry moved out under its own name, where it was then listed through the move's "
       "descriptor",
       // What moved out is still reached where it is on disk once the
       // descriptor the move used is closed with a listing.
       {{kList, "", ""},
        {kList, "a", ""},
        {kList, "z", ""},
        {kMoveAndList, "a", "abc", "z", "abc"},
        {kMkdir, "", "m"},
        {kList, "z", ""},
        {kMoveAndList, "z", "abc", "m", "abc"}}},
      {"an entry moved out through the descriptor of a listing still open, then looked for",
       {{kList, "", ""},
        {kList, "z", ""},
        {kListAndMove, "a", "abc", "z", "abc"},
        {kMkdir, "", "m"},
        {kList, "z", ""},
        {kNoReplace, "z", "abc", "m", "abc"}}},
      {"entries listed one after another moved into one directory one stamp after another",
       {{kList, "", ""},
        {kList, "a", ""},
        {kList, "z", ""},
        {kNoReplace, "a", "abc", "z", "abc"},
        {kNoReplace, "a", "m1", "z", "m1"},
        {kNoReplace, "a", "m2", "z", "m2"}},
       {"a/m1", "a/m2"}},
      {"listed names moved onto names the run changed or no listing showed",
       {{kList, "", ""},
        {kList, "a", ""},
        {kUnlink, "a", "abc"},
        {kNoReplace, "a", "abc", "", "abc"},
        {kCreate, "a", "q"},
        {kNoReplace, "", "q", "a", "q"},
        {kNoReplace, "", "second", "z", "second"},
        {kNoReplace, "", "third", "z", "third"}},
       {"second", "z/second", "third"}},
      {"entries of many directories moved into one, which then keeps them apart",
       {{kList, "", ""},
        {kList, "a", ""},
        {kList, "z", ""},
        {kList, "c", ""},
        {kList, "d", ""},
        {kList, "e", ""},
        {kNoReplace, "a", "abc", "", "abc"},
        {kNoReplace, "z", "zed", "", "zed"},
        {kNoReplace, "c", "cow", "", "cow"},
        {kNoReplace, "d", "dog", "", "dog"},
        {kNoReplace, "e", "eel", "", "eel"},
        {kNoReplace, "e", "emu", "", "emu"},
        {kNoReplace, "c", "cat", "", "cat"},
        {kNoReplace, "d", "dog", "", "dog"},
        {kNoReplace, "", "q", "", "cow"},
        {kRename, "", "eel", "a", "eel"},
        {kNoReplace, "a", "eel", "", "eel"},
        {kExchange, "", "cat", "", "emu"},
        {kUnlink, "", "zed"},
        {kLink, "", "dog", "d", "dog"}},
       {"c/cow", "c/cat", "d/dog", "e/eel", "e/emu"}},
  };
  return all;
}

// Runs `body` in a child process, with a fresh file system of `type` on
// `dir` (the mount namespace and the overlay's state go with the child),
// and returns what it returned; "skip:" and why when no such file system
// can be mounted here.
std::string in_child(const std::string& dir, const char* type,
                     const std::function<std::string()>& body) {
  FILE* results = tmpfile();
  if (results == nullptr) return "no temporary file";
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string why = mount_private(dir, type, "size=1m,mode=0755");
    const std::string out = why.empty() ? body() : "skip:" + why;
    fwrite(out.data(), 1, out.size(), results);
    fflush(results);
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fclose(results);
    return "the child failed";
  }
  return read_stream(results);
}

class OverlayAgainstKernel : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OverlayAgainstKernel, SameResultsAndSameTree) {
  const SequenceCase& c = sequences()[GetParam()];
  const std::string dir = make_temp_dir();
  const std::string both = in_child(dir, "tmpfs", [&]() {
    make_tree(dir + "/real");
    make_tree(dir + "/checked");
    for (const char* extra : c.extra) {
      for (const char* tree : {"/real/", "/checked/"}) {
        const std::string path = dir + tree + extra;
        make_dir(path.substr(0, path.rfind('/')));
        write_file(path, std::string("file ") + extra + "\n");
      }
    }
    const std::string real = run_sequence(dir + "/real", c.ops, 0);
    return real + '\0' + run_sequence(dir + "/checked", c.ops, 1);
  });
  remove_tree(dir);
  if (both.rfind("skip:", 0) == 0) GTEST_SKIP() << both.substr(5);
  const std::size_t split = both.find('\0');
  ASSERT_NE(split, std::string::npos) << both;
  const std::string real = both.substr(0, split);
  EXPECT_EQ(both.substr(split + 1), real) << c.name;
  // The real sequence did what it was meant to: no case passes by failing
  // every call alike.
  EXPECT_NE(real.find("ok\n"), std::string::npos) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Sequences, OverlayAgainstKernel,
                         ::testing::Range<std::size_t>(0, sequences().size()));

// A listing during which its directory changed may show a name twice: the
// kernel's readdir below gives "abc" a second time, and makes a directory
// there as it does, which is how such a listing comes about.
const Platform* kernel = nullptr;
struct dirent* readdir_changing(DIR* dir) {
  static struct dirent again;
  static int pending = 0;
  if (pending) {
    pending = 0;
    return &again;
  }
  struct dirent* entry = kernel->readdir(dir);
  if (entry != nullptr && strcmp(entry->d_name, "abc") == 0) {
    again = *entry;
    pending = 1;
    mkdirat(dirfd(dir), "new", 0700);
  }
  return entry;
}

// A file system that keeps change times to the second: the change made
// while listing may leave the time as it was.
int fstat_to_the_second(int fd, struct stat* st) {
  const int result = kernel->fstat(fd, st);
  st->st_ctim.tv_nsec = 0;
  return result;
}

// One that answers with a change time it kept from long ago, as a network
// file system may answer from its cache.
int fstat_cached(int fd, struct stat* st) {
  const int result = kernel->fstat(fd, st);
  st->st_ctim = {1000000000, 0};
  return result;
}

// The second copy is no entry of its own: once "abc" moved, a second move
// of it finds nothing, whether or not the directory was looked at between
// its listing and the moves, and whether or not its change time showed the
// change made while listing (the change before was made just before, as a
// delivery's may be, or the time is a cache's). On a tmpfs or ramfs, which
// list newest first, "abc" and its copy come before "zzz", so that the two
// moves each meet the copy nearest where the last was found.
TEST(OverlayListing, ANameListedTwiceWhileItsDirectoryChangedIsOneName) {
  struct Case {
    const char* type;
    int (*fstat)(int fd, struct stat* st);
    const char* times;
  };
  for (const Case& c :
       {Case{"tmpfs", nullptr, "its own"}, Case{"tmpfs", fstat_to_the_second, "to the second"},
        Case{"ramfs", fstat_cached, "cached"}}) {
    for (const int looked_at : {1, 0}) {
      const std::string dir = make_temp_dir();
      const std::string result = in_child(dir, c.type, [&]() {
        make_dir(dir + "/a");
        make_dir(dir + "/z");
        write_file(dir + "/a/zzz", "mail of zzz\n");
        write_file(dir + "/a/abc", "mail of abc\n");
        kernel = platform;
        static Platform changing = *platform;
        changing.readdir = readdir_changing;
        if (c.fstat != nullptr) changing.fstat = c.fstat;
        platform = &changing;
        const int top = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        start_overlay();
        const int a = platform->openat(top, "a", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
        const int z = platform->openat(top, "z", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
        struct stat st;
        platform->fstat(a, &st);
        DIR* listing = platform->fdopendir(fcntl(a, F_DUPFD_CLOEXEC, 0));
        std::string shown;
        for (const struct dirent* entry; (entry = platform->readdir(listing)) != nullptr;) {
          if (entry->d_name[0] != '.') shown += std::string(entry->d_name) + " ";
        }
        platform->closedir(listing);
        if (looked_at) platform->fstat(a, &st);
        const int first = platform->renameat2(a, "abc", z, "abc", RENAME_NOREPLACE);
        const int second = platform->renameat2(a, "abc", top, "abc", RENAME_NOREPLACE);
        const std::string what = second == 0 ? "moved" : strerror(errno);
        return shown + "first " + std::to_string(first) + ", second " + what;
      });
      remove_tree(dir);
      if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result.substr(5);
      EXPECT_EQ(result, std::string("abc abc zzz first 0, second ") + strerror(ENOENT))
          << c.type << ", times " << c.times << ", looked at: " << looked_at;
    }
  }
}

}  // namespace
