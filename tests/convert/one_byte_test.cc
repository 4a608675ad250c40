// One-byte mailboxes, which stand where a letter directory must be or whose
// place a letter directory takes: whole conversions by the real binary in
// every direction, the one-letter name collision, a file system that refuses
// the exchange or the link, and runs killed at every rename, link, mkdir and
// unlink of a placement, each finished by the next run without losing a
// mailbox or its name.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "convert/platform.h"
#include "layout/hashed_path.h"
#include "support/fault.h"
#include "support/spool.h"

namespace {

using Names = std::vector<std::string>;

// Calls `seen` with the relative path and status of every file below `root`.
void each_file(
    const std::string& root, const std::string& rel,
    const std::function<void(const std::string&, const std::string&, const struct stat&)>& seen) {
  for (const std::string& name : listing_order(root + rel)) {
    const std::string path = root + rel + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      each_file(root, rel + "/" + name, seen);
    } else {
      seen(rel.empty() ? name : rel.substr(1) + "/" + name, path, st);
    }
  }
}

std::map<std::string, std::string> files_of(const std::string& root) {
  std::map<std::string, std::string> files;
  each_file(root, "", [&](const std::string& shown, const std::string& path, const struct stat&) {
    files[shown] = read_file(path);
  });
  return files;
}

std::string content_of(const std::string& name) { return "From " + name + "\n\nmail\n"; }

// Where `name` lies under `scheme`, relative to the root, as the layout rule
// writes it ("j/./j.doe" is "j/j.doe").
std::string place_of(const std::string& name, int scheme, int separator) {
  std::string path = hashed_path(hash_key(name, separator), name, scheme, "");
  std::string out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    at = end + 1;
  }
  return out;
}

std::map<std::string, std::string> spool_in_layout(const Names& names, int scheme, int separator) {
  std::map<std::string, std::string> files;
  for (const std::string& name : names) files[place_of(name, scheme, separator)] = content_of(name);
  return files;
}

void make_spool(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& file : files) {
    std::string dir = root;
    std::size_t at = 0;
    for (std::size_t slash; (slash = file.first.find('/', at)) != std::string::npos;) {
      dir = root + "/" + file.first.substr(0, slash);
      if (!path_exists(dir)) make_dir(dir);
      at = slash + 1;
    }
    write_file(root + "/" + file.first, file.second);
  }
}

// Every mailbox is one file, with its content, reachable at a place a mail
// program uses (its place before or after the conversion, or its two-level
// place where a circle of placements parks one); other names of it are second
// links of a killed run. Nothing else is in the spool.
void expect_each_once(const std::string& root, const Names& names, int from, int to) {
  std::map<std::string, std::pair<dev_t, ino_t>> inodes;
  each_file(root, "", [&](const std::string& shown, const std::string&, const struct stat& st) {
    inodes[shown] = {st.st_dev, st.st_ino};
  });
  const std::map<std::string, std::string> files = files_of(root);
  std::map<std::pair<dev_t, ino_t>, int> mailbox_of_inode;
  for (const std::string& name : names) {
    int found = 0;
    for (int scheme : {from, to, 2}) {
      const std::string place = place_of(name, scheme, -1);
      if (found || files.count(place) == 0) continue;
      EXPECT_EQ(files.at(place), content_of(name)) << place;
      mailbox_of_inode[inodes[place]] = 1;
      found = 1;
    }
    EXPECT_TRUE(found) << name << " has no name a mail program uses";
  }
  for (const auto& file : inodes) {
    EXPECT_EQ(mailbox_of_inode.count(file.second), 1u) << file.first << " is no mailbox";
  }
}

const char kSep[] = "_";

// All 26 letters wait for each other under one level; "q" blocks every q*
// name under two; upper case, digits, dots and separators beside them.
Names every_kind_of_name() {
  Names names;
  for (char c = 'a'; c <= 'z'; ++c) names.push_back(std::string(1, c));
  for (const char* name : {"Q", "U", "1", "quinn", "uma", "nora", "j.doe", "Zed", "tuvo", "abc_q",
                           "x_u", "pre_tuvo"}) {
    names.push_back(name);
  }
  return names;
}

struct ConversionCase {
  const char* name;
  int from;
  int to;
  int separator;
};

TEST(OneByte, ConversionsInEveryDirectionEndInOneRun) {
  const Names names = every_kind_of_name();
  const ConversionCase kCases[] = {
      {"flat to two levels", 0, 2, -1},      {"two levels to flat", 2, 0, -1},
      {"flat to one level", 0, 1, -1},       {"one level to flat", 1, 0, -1},
      {"one level to two", 1, 2, -1},        {"two levels to one", 2, 1, -1},
      {"flat to two, separator", 0, 2, '_'}, {"two to one, separator", 2, 1, '_'},
      {"one to flat, separator", 1, 0, '_'},
  };
  for (const ConversionCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_temp_dir();
    const std::string root = dir + "/spool";
    make_dir(root);
    make_spool(root, spool_in_layout(names, c.from, c.separator));
    Names args = {"-hash", std::to_string(c.to), "-path", "spool"};
    if (c.separator > 0) args.insert(args.end(), {"-sep", kSep});
    const Names dry_args = args;
    args.push_back("-doit");
    RunResult r = run_tool(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Warning, see"), std::string::npos) << r.out;
    EXPECT_EQ(files_of(root), spool_in_layout(names, c.to, c.separator));
    // Nothing left to do: a dry run announces no move.
    r = run_tool(dir, dry_args);
    EXPECT_EQ(r.out.find("Move "), std::string::npos) << r.out;
    remove_tree(dir);
  }
}

// One run, one Move line per mailbox; a mailbox that made way for q says
// its line again after q's, so that an error line would be about it.
TEST(OneByte, FlatToTwoLevelsInOneRunWithItsMoveLines) {
  const std::string dir = make_temp_dir();
  make_dir(dir + "/spool");
  chmod((dir + "/spool").c_str(), 02775);
  write_file(dir + "/spool/q", content_of("q"));
  write_file(dir + "/spool/quinn", content_of("quinn"));
  const std::string q = "Move spool/q --> spool/q/q\n";
  const std::string quinn = "Move spool/quinn --> spool/q/u/quinn\n";
  // The walk meets entries in the reverse of the listing order.
  const int quinn_first = listing_order(dir + "/spool")[0] == "q";
  const RunResult dry = run_tool(dir, {"-hash", "2", "-path", "spool"});
  EXPECT_EQ(dry.out,
            "Pretending to convert files under (spool) to hash 2\n"
            "Processing Directory spool\n" +
                (quinn_first ? quinn + q : q + quinn));
  const RunResult r = run_tool(dir, {"-hash", "2", "-path", "spool", "-doit"});
  EXPECT_EQ(r.out,
            "Converting files under (spool) to hash 2\n"
            "Processing Directory spool\n" +
                (quinn_first ? quinn + q + quinn : q + quinn));
  EXPECT_EQ(files_of(dir + "/spool"),
            (std::map<std::string, std::string>{{"q/q", content_of("q")},
                                                {"q/u/quinn", content_of("quinn")}}));
  // The letter directory q is the root's kind: its owner, group and bits.
  struct stat root_st, made;
  ASSERT_EQ(stat((dir + "/spool").c_str(), &root_st), 0);
  ASSERT_EQ(stat((dir + "/spool/q").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode, root_st.st_mode);
  EXPECT_EQ(made.st_uid, root_st.st_uid);
  EXPECT_EQ(made.st_gid, root_st.st_gid);
  remove_tree(dir);
}

// Just before the exchange that gives q/q the name q, the directory q is
// renamed aside and an empty one put in its place: what the exchange would
// take the name from is not the directory that holds the mailbox.
int g_swaps = 0;
int swap_directory_then_exchange(int old_dir, const char* old_path, int new_dir,
                                 const char* new_path, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) && strcmp(new_path, "q") == 0 && g_swaps++ == 0) {
    if (kRealPlatform.renameat(new_dir, "q", new_dir, "set-aside") != 0 ||
        kRealPlatform.mkdirat(new_dir, "q", 0755) != 0) {
      std::abort();
    }
  }
  return kRealPlatform.renameat2(old_dir, old_path, new_dir, new_path, flags);
}

// Back to flat, root/q/q takes the name of the directory q only when q holds
// nothing but empty letter directories of a trusted owner, and is the
// directory that holds the mailbox; anything else there stays, and so does
// the mailbox, under one name.
TEST(OneByte, WhatStaysInTheDirectoryKeepsTheMailboxInIt) {
  struct Obstacle {
    const char* name;
    void (*make)(const std::string& root);
    void (*install)(Platform* table);  // a fault of the run's own, or null
    const char* mailbox_after;         // where q is then, below the root
    const char* stays;                 // the entry the failure names, or null
  };
  const Obstacle kObstacles[] = {
      {"a mailbox that cannot move out",
       [](const std::string& root) {
         make_dir(root + "/q/u");
         write_file(root + "/q/u/notes", "stays\n");
         write_file(root + "/notes", "another\n");  // its place is taken
       },
       nullptr, "q/q", "spool/q/u/notes"},
      {"a lock file", [](const std::string& root) { write_file(root + "/q/q.lock", ""); }, nullptr,
       "q/q", "spool/q/q.lock"},
      {"a directory of another name",
       [](const std::string& root) { make_dir(root + "/q/archive"); }, nullptr, "q/q",
       "spool/q/archive"},
      {"an empty letter directory of another user",
       [](const std::string& root) {
         make_dir(root + "/q/u");
         ASSERT_EQ(chown((root + "/q/u").c_str(), kUnprivilegedId, kUnprivilegedId), 0);
       },
       nullptr, "q/q", "spool/q/u"},
      {"an empty directory swapped in just before the exchange", [](const std::string&) {},
       [](Platform* t) { t->renameat2 = swap_directory_then_exchange; }, "set-aside/q", nullptr},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  for (const Obstacle& o : kObstacles) {
    SCOPED_TRACE(o.name);
    const std::string dir = make_temp_dir();
    const std::string root = dir + "/spool";
    make_dir(root);
    make_dir(root + "/q");
    write_file(root + "/q/q", content_of("q"));
    o.make(root);
    const RunResult dry = run_tool(dir, {"-hash", "0", "-path", "spool"});
    EXPECT_EQ(dry.out.find("Rename failed"), std::string::npos) << dry.out;
    const Names args = {"-hash", "0", "-path", "spool", "-doit"};
    Platform table = kRealPlatform;
    if (o.install != nullptr) o.install(&table);
    g_swaps = 0;
    const RunResult r =
        o.install != nullptr ? run_skerrow_in_child(dir, args, table, 60) : run_tool(dir, args);
    const std::string failure =
        o.stays == nullptr ? std::string("Directory not empty\n")
                           : "Directory not empty: " + std::string(o.stays) + " stays there\n";
    EXPECT_NE(r.out.find("Move spool/q/q --> spool/q\nRename failed " + failure),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(root + "/" + o.mailbox_after), content_of("q"));
    struct stat st;
    EXPECT_EQ(lstat((root + "/" + o.mailbox_after).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "the mailbox has another name";
    EXPECT_EQ(lstat((root + "/q").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    remove_tree(dir);
  }
}

// Under two levels the one-letter mailbox a and the letter directory a/a of
// every name starting with "aa" need the same place. The mailbox keeps it
// (or takes it); the other name stays where it is; the run and the check
// say which names collide, and the check counts them.
TEST(OneByte, OneLetterMailboxAndLetterDirectoryCollide) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> spool;
    std::string lines;  // what the run says about the collision
    std::map<std::string, std::string> after;
  };
  const Case kCases[] = {
      {"the mailbox moves first",
       {{"a", content_of("a")}, {"aaron", content_of("aaron")}},
       "Move spool/aaron --> spool/a/a/aaron\n"
       "Name collision: spool/a/a is the place of the mailbox a and the letter directory of "
       "spool/aaron\n"
       "Rename failed Not a directory: spool/a/a stays there\n",
       {{"a/a", content_of("a")}, {"aaron", content_of("aaron")}}},
      {"the letter directory is there first",
       {{"t/a", content_of("a")}, {"a/a/aaron", content_of("aaron")}},
       "Move spool/t/a --> spool/a/a\n"
       "Name collision: spool/a/a is the place of the mailbox a and the letter directory of "
       "spool/a/a/aaron\n"
       "Rename failed Directory not empty: spool/a/a/aaron stays there\n",
       {{"t/a", content_of("a")}, {"a/a/aaron", content_of("aaron")}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_temp_dir();
    make_dir(dir + "/spool");
    make_spool(dir + "/spool", c.spool);
    const RunResult check = run_tool(dir, {"-hash", "2", "-path", "spool", "-check"});
    EXPECT_NE(check.out.find(c.lines), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("Check: 1 name collisions of a one-byte mailbox and a letter "
                             "directory\n"),
              std::string::npos)
        << check.out;
    EXPECT_EQ(files_of(dir + "/spool"), c.spool);
    const RunResult r = run_tool(dir, {"-hash", "2", "-path", "spool", "-doit"});
    EXPECT_NE(r.out.find(c.lines), std::string::npos) << r.out;
    EXPECT_EQ(files_of(dir + "/spool"), c.after);
    remove_tree(dir);
  }
}

// Back to flat, the one-letter mailbox x/q finds root/q already there. Only
// when the two names are one file is x/q a second link a killed run left, and
// it goes; another file there is another mailbox, and both stay.
TEST(OneByte, OnlyTheSameFileAtTheMailboxsPlaceMakesItASecondLink) {
  struct Case {
    const char* name;
    int same_file;
    const char* lines;  // what the run says of x/q
    int status;
    std::map<std::string, std::string> after;
  };
  const Case kCases[] = {
      {"a second link left by a killed run",
       1,
       "Processing Directory spool/x\nRemoved second link spool/x/q\n",
       0,
       {{"q", content_of("q")}}},
      {"another file under the name",
       0,
       "Processing Directory spool/x\nMove spool/x/q --> spool/q\nRename failed File exists\n",
       1,
       {{"q", content_of("q")}, {"x/q", "From other\n\nits own mail\n"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_temp_dir();
    const std::string root = dir + "/spool";
    make_dir(root);
    make_dir(root + "/x");
    write_file(root + "/q", content_of("q"));
    if (c.same_file) {
      ASSERT_EQ(link((root + "/q").c_str(), (root + "/x/q").c_str()), 0);
    } else {
      write_file(root + "/x/q", "From other\n\nits own mail\n");
    }
    const RunResult r = run_tool(dir, {"-hash", "0", "-path", "spool", "-doit"});
    EXPECT_NE(r.out.find(c.lines), std::string::npos) << r.out;
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(files_of(root), c.after);
    remove_tree(dir);
  }
}

// A file system that refuses the exchange of names or the second link: the
// mailbox stays under its name, the failure is said, and nothing of the
// run's is left in the spool.
int refuse_exchange(int a, const char* b, int c, const char* d, unsigned int flags) {
  if (flags & RENAME_EXCHANGE) {
    errno = EINVAL;
    return -1;
  }
  return kRealPlatform.renameat2(a, b, c, d, flags);
}
int refuse_link(int, const char*, int, const char*, int) {
  errno = EPERM;
  return -1;
}

TEST(OneByte, RefusedExchangeOrLinkLeavesTheMailboxUnderItsName) {
  struct Case {
    const char* name;
    int from;
    int to;
    bool refuse_link;
    const char* failure;
  };
  const Case kCases[] = {
      {"no exchange, to two levels", 0, 2, false, "Rename failed Invalid argument\n"},
      {"no exchange, back to flat", 2, 0, false, "Rename failed Invalid argument\n"},
      {"no link, to two levels", 0, 2, true, "Rename failed Operation not permitted\n"},
      {"no link, back to flat", 2, 0, true, "Rename failed Operation not permitted\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_temp_dir();
    const std::string root = dir + "/spool";
    make_dir(root);
    const auto before = spool_in_layout({"q"}, c.from, -1);
    make_spool(root, before);
    Platform table = kRealPlatform;
    if (c.refuse_link) {
      table.linkat = refuse_link;
    } else {
      table.renameat2 = refuse_exchange;
    }
    const RunResult r = run_skerrow_in_child(
        dir, {"-hash", std::to_string(c.to), "-path", "spool", "-doit"}, table, 60);
    EXPECT_NE(r.out.find(c.failure), std::string::npos) << r.out;
    EXPECT_EQ(files_of(root), before);
    // Nothing under a temporary name, and no directory but the letter q.
    const Names left = listing_order(root);
    EXPECT_EQ(left, Names{"q"}) << r.out;
    remove_tree(dir);
  }
}

// An entry made in the directory q while q/q takes its name: the exchange
// is undone, and the failure names what came in.
std::string g_late_entry;
int make_late_entry_then_exchange(int a, const char* b, int c, const char* d, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) && strcmp(d, "q") == 0 && !g_late_entry.empty()) {
    write_file(g_late_entry, "");
    g_late_entry.clear();
  }
  return kRealPlatform.renameat2(a, b, c, d, flags);
}

TEST(OneByte, AnEntryThatComesInLateIsNamed) {
  const std::string dir = make_temp_dir();
  const std::string root = dir + "/spool";
  make_dir(root);
  const auto before = spool_in_layout({"q"}, 2, -1);
  make_spool(root, before);
  g_late_entry = root + "/q/late";
  Platform table = kRealPlatform;
  table.renameat2 = make_late_entry_then_exchange;
  const RunResult r =
      run_skerrow_in_child(dir, {"-hash", "0", "-path", "spool", "-doit"}, table, 60);
  EXPECT_NE(r.out.find("Move spool/q/q --> spool/q\n"
                       "Rename failed Directory not empty: spool/q/late stays there\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 1);
  auto after = before;
  after["q/late"] = "";
  EXPECT_EQ(files_of(root), after);
  remove_tree(dir);
}

// A circle of all 26 letters that breaks once one of its mailboxes was set
// aside: to one level every link refused after the first, back to flat the
// second exchange of names refused. Every mailbox is where it
// was, under the name a mail program uses, and nothing of the run's is
// left.
int g_one_byte_links = 0;
int g_exchanges = 0;
int refuse_second_exchange(int a, const char* b, int c, const char* d, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) && ++g_exchanges == 2) {
    errno = EINVAL;
    return -1;
  }
  return kRealPlatform.renameat2(a, b, c, d, flags);
}
int refuse_later_letter_links(int a, const char* b, int c, const char* d, int e) {
  if (d[0] != '\0' && d[1] == '\0' && ++g_one_byte_links > 1) {
    errno = EPERM;
    return -1;
  }
  return kRealPlatform.linkat(a, b, c, d, e);
}

TEST(OneByte, ABrokenCircleLeavesEveryMailboxWhereItWas) {
  struct Case {
    const char* name;
    int from;
    int to;
  };
  const Case kCases[] = {
      {"to one level, a link refused", 0, 1},
      {"back to flat, an exchange refused", 1, 0},
  };
  Names alphabet;
  for (char c = 'a'; c <= 'z'; ++c) alphabet.push_back(std::string(1, c));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_temp_dir();
    const std::string root = dir + "/spool";
    make_dir(root);
    const auto before = spool_in_layout(alphabet, c.from, -1);
    make_spool(root, before);
    Names dirs_before = listing_order(root);
    std::sort(dirs_before.begin(), dirs_before.end());
    Platform table = kRealPlatform;
    if (c.to == 1) {
      table.linkat = refuse_later_letter_links;
    } else {
      table.renameat2 = refuse_second_exchange;
    }
    g_one_byte_links = 0;
    g_exchanges = 0;
    const RunResult r = run_skerrow_in_child(
        dir, {"-hash", std::to_string(c.to), "-path", "spool", "-doit"}, table, 60);
    EXPECT_NE(r.out.find("Rename failed"), std::string::npos) << r.out;
    EXPECT_EQ(files_of(root), before) << r.out;
    Names dirs_after = listing_order(root);
    std::sort(dirs_after.begin(), dirs_after.end());
    EXPECT_EQ(dirs_after, dirs_before) << r.out;
    remove_tree(dir);
  }
}

// ---- Runs killed at every step ---------------------------------------------

int g_calls = 0;
int g_kill_at = 0;

void count_or_die() {
  if (++g_calls == g_kill_at) raise(SIGKILL);
}
int counted_renameat2(int a, const char* b, int c, const char* d, unsigned int e) {
  count_or_die();
  return kRealPlatform.renameat2(a, b, c, d, e);
}
int counted_mkdirat(int a, const char* b, mode_t c) {
  count_or_die();
  return kRealPlatform.mkdirat(a, b, c);
}
int counted_unlinkat(int a, const char* b, int c) {
  count_or_die();
  return kRealPlatform.unlinkat(a, b, c);
}
int counted_linkat(int a, const char* b, int c, const char* d, int e) {
  count_or_die();
  return kRealPlatform.linkat(a, b, c, d, e);
}

struct KillCase {
  const char* name;
  Names names;
  int from;
  int to;
};

TEST(OneByte, KilledAtEveryStepNothingIsLostAndTheNextRunFinishes) {
  Names alphabet;
  for (char c = 'a'; c <= 'z'; ++c) alphabet.push_back(std::string(1, c));
  Names chain = {"u", "n", "g", "z", "nora"};
  const KillCase kCases[] = {
      {"flat to two levels", {"q", "quinn", "tuvo"}, 0, 2},
      {"two levels to flat", {"q", "quinn", "tuvo"}, 2, 0},
      {"a chain under one level", chain, 0, 1},
      {"one level back to flat, a chain", chain, 1, 0},
      {"the whole alphabet to one level", alphabet, 0, 1},
      {"the whole alphabet back to flat", alphabet, 1, 0},
  };
  Platform table = kRealPlatform;
  table.renameat2 = counted_renameat2;
  table.mkdirat = counted_mkdirat;
  table.unlinkat = counted_unlinkat;
  table.linkat = counted_linkat;
  for (const KillCase& c : kCases) {
    int killed = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", killed at call " + std::to_string(n));
      const std::string dir = make_temp_dir();
      const std::string root = dir + "/spool";
      make_dir(root);
      make_spool(root, spool_in_layout(c.names, c.from, -1));
      const Names args = {"-hash", std::to_string(c.to), "-path", "spool", "-doit"};
      g_calls = 0;
      g_kill_at = n;
      const RunResult r = run_skerrow_in_child(dir, args, table, 60);
      g_kill_at = 0;
      expect_each_once(root, c.names, c.from, c.to);
      const RunResult next = run_skerrow_in_child(dir, args, kRealPlatform, 60);
      EXPECT_EQ(next.out.find("Warning"), std::string::npos) << r.out << "then\n" << next.out;
      EXPECT_EQ(files_of(root), spool_in_layout(c.names, c.to, -1)) << r.out << "then\n"
                                                                    << next.out;
      remove_tree(dir);
      if (r.status != 128 + SIGKILL) {
        EXPECT_EQ(r.status, 0);
        break;
      }
      ++killed;
    }
    std::printf("%s: killed at %d steps\n", c.name, killed);
    EXPECT_GT(killed, 0) << c.name;
  }
}

}  // namespace
