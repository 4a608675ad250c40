// Runs as root on a 1777 spool where another user plants entries under a
// mailbox's name, or changes an entry between the run's listing and its
// move, or between the run's last look and the move itself. Whichever order the walk meets the
// entries in (the listings are served sorted one way or the other through the platform table), the
// impostor never takes the mailbox's place, and nothing is moved by a name
// that no longer leads to what was listed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "convert/platform.h"
#include "support/attack_case.h"
#include "support/fault.h"
#include "support/spool.h"

namespace {

using Lines = std::vector<std::string>;

constexpr unsigned kAlice = 4242;
constexpr unsigned kMallory = 4343;
const Credentials kMalloryAlone = {kMallory, kMallory, {}};

// Listings served in name order (or its reverse), so each case picks the
// order the walk meets entries in: the walk handles a listing backwards.
struct SortedListing {
  std::vector<struct dirent> entries;
  std::size_t at = 0;
};
std::map<DIR*, SortedListing> g_listings;
int g_descending = 0;

// The moment of a listing race: when the `on_end`-th listing of the spool
// root (inode `root_inode`) has been read to its end, `act` runs, and
// `then`, if any, at the end of the next one.
struct Race {
  ino_t root_inode = 0;
  int on_end = 0;
  int ends = 0;
  void (*act)() = nullptr;
  void (*then)() = nullptr;
};
Race g_race;
std::string g_spool;

struct dirent* sorted_readdir(DIR* dir) {
  auto found = g_listings.find(dir);
  if (found == g_listings.end()) {
    SortedListing listing;
    while (const struct dirent* e = kRealPlatform.readdir(dir)) listing.entries.push_back(*e);
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const struct dirent& a, const struct dirent& b) {
                return (strcmp(a.d_name, b.d_name) < 0) != (g_descending != 0);
              });
    found = g_listings.emplace(dir, listing).first;
  }
  SortedListing& listing = found->second;
  if (listing.at < listing.entries.size()) return &listing.entries[listing.at++];
  struct stat st;
  if (g_race.act != nullptr && fstat(dirfd(dir), &st) == 0 && st.st_ino == g_race.root_inode) {
    ++g_race.ends;
    if (g_race.ends == g_race.on_end) g_race.act();
    if (g_race.ends == g_race.on_end + 1 && g_race.then != nullptr) g_race.then();
  }
  errno = 0;
  return nullptr;
}

int sorted_closedir(DIR* dir) {
  g_listings.erase(dir);
  return kRealPlatform.closedir(dir);
}

Platform sorted_table() {
  Platform table = kRealPlatform;
  table.readdir = sorted_readdir;
  table.closedir = sorted_closedir;
  return table;
}

// Runs `action` as Mallory from inside the run; an attack that fails ends
// the run (status 124), so a case that did not happen cannot pass.
void as_mallory(const std::function<bool()>& action) {
  if (act_as(kMalloryAlone, action) != 0) _exit(124);
}

void remove_k() {
  as_mallory([] { return unlink((g_spool + "/k").c_str()) == 0; });
}

void plant_abc() {
  as_mallory([] {
    int fd = open((g_spool + "/abc").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    return fd >= 0 && write(fd, "hers\n", 5) == 5 && close(fd) == 0;
  });
}

// Her file where a letter directory of the run must go, made once the
// census has listed the root.
void plant_f() {
  as_mallory([] { return creat((g_spool + "/f").c_str(), 0644) >= 0; });
}

// Her empty file under Alice's name, taken away once the census has listed
// where it was.
void remove_planted() {
  as_mallory([] { return unlink((g_spool + "/r/rt-v1").c_str()) == 0; });
}

void hide_abc() {
  as_mallory(
      [] { return rename((g_spool + "/abc").c_str(), (g_spool + "/.hidden").c_str()) == 0; });
}

void restore_abc() {
  as_mallory(
      [] { return rename((g_spool + "/.hidden").c_str(), (g_spool + "/abc").c_str()) == 0; });
}

// Another file under the name abc: made before the old one goes, so it
// cannot be given the old one's inode.
void replace_abc() {
  as_mallory([] {
    return creat((g_spool + "/.new").c_str(), 0644) >= 0 &&
           rename((g_spool + "/.new").c_str(), (g_spool + "/abc").c_str()) == 0;
  });
}

// "f", "l", "p" or "d" for what `path` is, with its owner; "-" when nothing
// is there.
std::string kind_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "-";
  const char* kind = S_ISREG(st.st_mode)    ? "f"
                     : S_ISLNK(st.st_mode)  ? "l"
                     : S_ISFIFO(st.st_mode) ? "p"
                     : S_ISDIR(st.st_mode)  ? "d"
                                            : "?";
  return std::string(kind) + " " + std::to_string(st.st_uid);
}

// The moment of a move race: when the run renames "bob" out of the spool
// root (or, with `at_open`, opens it to copy it), `before` runs first and
// `after` once the rename is done.
struct MoveRace {
  const char* name = "bob";
  ino_t root_inode = 0;
  int at_open = 0;
  int fired = 0;
  void (*before)() = nullptr;
  void (*after)() = nullptr;
};
MoveRace g_move_race;

// 1, once, when `path` of `dir` is the race's name in the spool root.
int move_race_due(int dir, const char* path) {
  struct stat st;
  if (g_move_race.fired || strcmp(path, g_move_race.name) != 0 || fstat(dir, &st) != 0 ||
      st.st_ino != g_move_race.root_inode) {
    return 0;
  }
  g_move_race.fired = 1;
  g_move_race.before();
  return 1;
}

int racing_openat(int dir, const char* path, int flags, mode_t mode) {
  if (g_move_race.at_open && (flags & O_ACCMODE) == O_RDWR) move_race_due(dir, path);
  return kRealPlatform.openat(dir, path, flags, mode);
}

int racing_renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
                     unsigned flags) {
  const int racing = !g_move_race.at_open && move_race_due(old_dir, old_path);
  const int result = kRealPlatform.renameat2(old_dir, old_path, new_dir, new_path, flags);
  const int saved = errno;
  if (racing && result == 0 && g_move_race.after != nullptr) g_move_race.after();
  errno = saved;
  return result;
}

// Mallory keeps her file bob in a directory the walk leaves alone and puts something else at its
// name.
void swap_bob_for_link() {
  as_mallory([] {
    return rename((g_spool + "/bob").c_str(), (g_spool + "/hers/bob").c_str()) == 0 &&
           symlink("/etc/shadow", (g_spool + "/bob").c_str()) == 0;
  });
}

void swap_bob_for_file() {
  as_mallory([] {
    return rename((g_spool + "/bob").c_str(), (g_spool + "/hers/bob").c_str()) == 0 &&
           rename((g_spool + "/hers/other").c_str(), (g_spool + "/bob").c_str()) == 0;
  });
}

// The same with her directory bob.bin: for a link, her other directory or
// a file.
void swap_bin(const char* with) {
  as_mallory([with] {
    const std::string name = g_spool + "/bob.bin";
    if (rename(name.c_str(), (g_spool + "/hers/bob.bin").c_str()) != 0) return false;
    if (strcmp(with, "link") == 0) return symlink("/etc/shadow", name.c_str()) == 0;
    if (strcmp(with, "directory") == 0) {
      return rename((g_spool + "/hers/other.bin").c_str(), name.c_str()) == 0;
    }
    return creat(name.c_str(), 0644) >= 0;
  });
}

void take_bob_again() {
  as_mallory([] { return creat((g_spool + "/bob").c_str(), 0644) >= 0; });
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Impostor : public AttackCase {
 protected:
  void make_spool() {
    make_dir(at("spool"));
    ASSERT_EQ(chmod(at("spool").c_str(), 01777), 0);
    g_spool = at("spool");
  }
  // The runs of this case read `lines` as the user database: a passwd file
  // of the case's own, bound over the system's in a private mount
  // namespace. "" when done, else why it cannot be.
  std::string use_accounts(const std::string& lines) {
    const std::string skip = mount_on("etc", "tmpfs", "size=64k,mode=0755");
    if (!skip.empty()) return skip;
    write_file(at("etc/passwd"), lines);
    if (mount(at("etc/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      return "cannot bind a passwd file over /etc/passwd (" + std::string(strerror(errno)) + ")";
    }
    mounts_.push_back("/etc/passwd");
    return "";
  }
  void write_mailbox(const std::string& rel, const std::string& content) {
    write_file(at(rel), content);
    ASSERT_EQ(chown(at(rel).c_str(), kAlice, kAlice), 0);
    ASSERT_EQ(chmod(at(rel).c_str(), 0600), 0);
  }
  // No race armed but the move race, on `name` in the spool's root.
  void arm_move_race(const char* name) {
    struct stat root;
    ASSERT_EQ(stat(at("spool").c_str(), &root), 0);
    g_descending = 0;
    g_race = Race();
    g_move_race = MoveRace();
    g_move_race.name = name;
    g_move_race.root_inode = root.st_ino;
  }
};

TEST_F(Impostor, EntryUnderAMailboxsNameNeverTakesItsPlace) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> plant;
    const char* kind;    // what stands at spool/abc afterwards
    const char* report;  // the line that says what was left
    int alice_moves;     // a file is a rival copy; anything else no mailbox
    int other_fs;        // the letter directory "a" is another file system: moves copy
  };
  auto file = [](const std::string& p) { return creat(p.c_str(), 0644) >= 0; };
  auto link = [](const std::string& p) { return symlink("/etc/passwd", p.c_str()) == 0; };
  const char kRivals[] = "Skipping duplicate name abc at 2 places: ../spool/abc ../spool/i/abc\n";
  const char kLink[] = "Skipping ../spool/abc, a symbolic link is no mailbox\n";
  const Case kCases[] = {
      {"file", file, "f 4343", kRivals, 0, 0},
      {"link out", link, "l 4343", kLink, 1, 0},
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }, "p 4343",
       "Skipping ../spool/abc, a FIFO is no mailbox\n", 1, 0},
      {"file, letter directory on another file system", file, "f 4343", kRivals, 0, 1},
      {"link out, letter directory on another file system", link, "l 4343", kLink, 1, 1},
  };
  for (const Case& c : kCases) {
    Lines orders;
    for (int descending = 0; descending < 2; ++descending) {
      SCOPED_TRACE(std::string(c.name) + (descending ? ", impostor first" : ", mailbox first"));
      start_case();
      make_spool();
      make_dir(at("spool/i"));
      ASSERT_EQ(chmod(at("spool/i").c_str(), 01777), 0);
      if (c.other_fs) {
        const std::string skip = mount_on("spool/a", "tmpfs", "size=1m,mode=1777");
        if (!skip.empty()) GTEST_SKIP() << skip;
      }
      write_mailbox("spool/i/abc", "mail of alice\n");
      const std::string impostor = at("spool/abc");
      ASSERT_EQ(act_as(kMalloryAlone, [&] { return c.plant(impostor); }), 0);
      g_descending = descending;
      g_race = Race();
      const RunResult r = run_skerrow_in_child(
          at("work"), {"-hash", "2", "-path", "../spool", "-doit"}, sorted_table(), 30);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(contains(r.out, c.report)) << r.out;
      EXPECT_EQ(r.status, c.alice_moves ? 0 : 1) << r.out;
      EXPECT_EQ(kind_of(impostor), c.kind);
      EXPECT_EQ(kind_of(at("spool/a/b/abc")), c.alice_moves ? "f 4242" : "-");
      EXPECT_EQ(read_file(at(c.alice_moves ? "spool/a/b/abc" : "spool/i/abc")), "mail of alice\n");
      // Which one the walk met first shows in where "i" is processed.
      orders.push_back(r.out.substr(0, r.out.find("Processing Directory ../spool/i\n")));
    }
    EXPECT_NE(orders[0], orders[1]) << "both walk orders were the same";
  }
}

TEST_F(Impostor, NothingMovesThatChangedSinceItWasListed) {
  struct Case {
    const char* name;
    const char* hash;
    Lines mailboxes;      // Alice's, below the run's root
    const char* planted;  // Mallory's file before the run, or null
    int on_end;           // which listing of the root ends before she acts
    void (*act)();
    void (*then)();    // what she does when the next listing of the root ends
    Lines expected;    // lines of the run's output
    Lines placed;      // where Alice's mailboxes are afterwards
    const char* hers;  // where Mallory's entry is
    const char* left;  // and what it is afterwards
    int unseen = 0;    // her change came after the listing: nothing to report
  };
  const Case kCases[] = {
      // She removes her file k once the root is listed (the walk works
      // from that listing), and the run makes its own letter directory k,
      // which must not be moved as "k".
      {"file removed after the walk's listing",
       "1",
       {"d3ujt", "rmc"},
       "k",
       1,
       remove_k,
       nullptr,
       {"Move ../spool/d3ujt --> ../spool/k/d3ujt\n", "Move ../spool/rmc --> ../spool/k/rmc\n",
        "Skipping ../spool/k, changed since it was listed\n"},
       {"k/d3ujt", "k/rmc"},
       "k",
       "d 0"},
      // She makes abc once the root is listed: the walk works from that
      // listing and never meets it, so it is no rival of i/abc, and stays.
      {"file made after the census",
       "2",
       {"i/abc"},
       nullptr,
       1,
       plant_abc,
       nullptr,
       {"Move ../spool/i/abc --> ../spool/a/b/abc\n"},
       {"a/b/abc"},
       "abc",
       "f 4343",
       1},
      // Her abc stands beside i/abc when the census lists the root, hides
      // while it lists the places of that name again, and is back, the same
      // file, for the walk: the name is still at two places.
      {"file hidden from the census's second listing",
       "2",
       {"i/abc"},
       "abc",
       1,
       hide_abc,
       restore_abc,
       {"Skipping duplicate name abc at 2 places: ../spool/abc ../spool/i/abc\n"},
       {"i/abc"},
       "abc",
       "f 4343"},
      // She puts another file under her name abc once the census has listed
      // the root: the walk lists the new one, which the census never saw.
      {"file made again after the census",
       "2",
       {},
       "abc",
       1,
       replace_abc,
       nullptr,
       {"Skipping ../spool/abc, changed since it was listed\n"},
       {},
       "abc",
       "f 4343"},
      // Alice's f stands at two places, so it stays; she makes a file f in
      // the root once the census has listed it, where fa needs the letter
      // directory f. Clearing fa's way moves only what the census listed:
      // her f stays, and so does fa.
      {"file made where a letter directory must go, after the census",
       "2",
       {"y/f", "b/f", "r/fa"},
       nullptr,
       1,
       plant_f,
       nullptr,
       {"Skipping duplicate name f at 2 places: ",
        "Move ../spool/r/fa --> ../spool/f/a/fa\nSkipping ../spool/f, changed since it was "
        "listed\nRename failed Not a directory: ../spool/f stays there\n"},
       {"y/f", "b/f", "r/fa"},
       "f",
       "f 4343"},
  };
  for (const Case& c : kCases) {
    for (int descending = 0; descending < 2; ++descending) {
      SCOPED_TRACE(std::string(c.name) + (descending ? ", descending" : ", ascending"));
      start_case();
      make_spool();
      for (const std::string& m : c.mailboxes) {
        if (m.find('/') != std::string::npos) {
          make_dir(at("spool/" + m.substr(0, m.find('/'))));
          ASSERT_EQ(chmod(at("spool/" + m.substr(0, m.find('/'))).c_str(), 01777), 0);
        }
        write_mailbox("spool/" + m, "mail of " + m + "\n");
      }
      if (c.planted != nullptr) {
        const std::string path = at("spool/") + c.planted;
        ASSERT_EQ(act_as(kMalloryAlone, [&] { return creat(path.c_str(), 0644) >= 0; }), 0);
      }
      struct stat root;
      ASSERT_EQ(stat(at("spool").c_str(), &root), 0);
      g_descending = descending;
      g_race = Race();
      g_race.root_inode = root.st_ino;
      g_race.on_end = c.on_end;
      g_race.act = c.act;
      g_race.then = c.then;
      const RunResult r = run_skerrow_in_child(
          at("work"), {"-hash", c.hash, "-path", "../spool", "-doit"}, sorted_table(), 30);
      EXPECT_EQ(r.status, c.unseen ? 0 : 1) << r.out;
      EXPECT_EQ(r.err, "");
      for (const std::string& line : c.expected) {
        EXPECT_TRUE(contains(r.out, line)) << line << r.out;
      }
      if (c.unseen) {
        EXPECT_FALSE(contains(r.out, "../spool/" + std::string(c.hers))) << r.out;
      }
      for (std::size_t i = 0; i < c.placed.size(); ++i) {
        EXPECT_EQ(read_file(at("spool/" + c.placed[i])), "mail of " + c.mailboxes[i] + "\n")
            << c.placed[i];
        EXPECT_EQ(kind_of(at("spool/" + c.placed[i])), "f 4242");
      }
      EXPECT_EQ(kind_of(at("spool/") + c.hers), c.left);
      EXPECT_EQ(r.out.find("Move ../spool/f --> "), std::string::npos) << r.out;
      // Nothing went to where the old name's place was.
      EXPECT_EQ(kind_of(at("spool/d/k")), "-");
      EXPECT_EQ(kind_of(at("spool/a/b/abc")), c.placed == Lines{"a/b/abc"} ? "f 4242" : "-");
      const std::string log = read_file(at("work/skerrow.log"));
      for (const std::string& line : c.expected) {
        if (line.rfind("Skipping", 0) == 0) {
          EXPECT_TRUE(contains(log, "ERROR: " + line)) << line;
        }
      }
    }
  }
}

TEST_F(Impostor, WhatTheMoveTakesIsWhatWasListed) {
  struct Case {
    const char* name;
    void (*before)();  // as the rename of bob begins
    void (*after)();   // once it is done
    int other_fs;      // the letter directory "b" is another file system: the move copies
    int at_open;       // `before` runs as the copy opens bob instead
    const char* report;
    const char* at_name;   // what stands at spool/bob afterwards
    const char* at_place;  // and at spool/b/o/bob
  };
  const char kChanged[] = "Skipping ../spool/bob, changed since it was listed\n";
  const Case kCases[] = {
      {"link", swap_bob_for_link, nullptr, 0, 0, kChanged, "l 4343", "-"},
      {"other file", swap_bob_for_file, nullptr, 0, 0, kChanged, "f 4343", "-"},
      {"link, name taken again", swap_bob_for_link, take_bob_again, 0, 0,
       "Skipping ../spool/bob, changed since it was listed, left at ../spool/b/o/bob: File "
       "exists\n",
       "f 4343", "l 4343"},
      {"link, across file systems", swap_bob_for_link, nullptr, 1, 0, kChanged, "l 4343", "-"},
      {"other file, across file systems", swap_bob_for_file, nullptr, 1, 0, kChanged, "f 4343",
       "-"},
      {"link, as the copy opens it", swap_bob_for_link, nullptr, 1, 1, kChanged, "l 4343", "-"},
      {"other file, as the copy opens it", swap_bob_for_file, nullptr, 1, 1, kChanged, "f 4343",
       "-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_spool();
    if (c.other_fs) {
      const std::string skip = mount_on("spool/b", "tmpfs", "size=1m,mode=1777");
      if (!skip.empty()) GTEST_SKIP() << skip;
    }
    make_dir(at("spool/hers"));
    ASSERT_EQ(chown(at("spool/hers").c_str(), kMallory, kMallory), 0);
    write_mailbox("spool/ann", "mail of ann\n");
    write_file(at("spool/bob"), "listed\n");
    write_file(at("spool/hers/other"), "other\n");
    for (const char* rel : {"spool/bob", "spool/hers/other"}) {
      ASSERT_EQ(chown(at(rel).c_str(), kMallory, kMallory), 0);
    }
    ASSERT_NO_FATAL_FAILURE(arm_move_race("bob"));
    g_move_race.before = c.before;
    g_move_race.after = c.after;
    g_move_race.at_open = c.at_open;
    Platform table = sorted_table();
    table.renameat2 = racing_renameat2;
    table.openat = racing_openat;
    const RunResult r =
        run_skerrow_in_child(at("work"), {"-hash", "2", "-path", "../spool", "-doit"}, table, 30);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "Move ../spool/bob --> ../spool/b/o/bob\n")) << r.out;
    EXPECT_TRUE(contains(r.out, c.report)) << r.out;
    EXPECT_TRUE(contains(read_file(at("work/skerrow.log")), std::string("ERROR: ") + c.report));
    EXPECT_EQ(kind_of(at("spool/bob")), c.at_name);
    EXPECT_EQ(kind_of(at("spool/b/o/bob")), c.at_place);
    // Her listed file is where she put it, untouched, and nothing of hers was copied.
    EXPECT_EQ(read_file(at("spool/hers/bob")), "listed\n");
    EXPECT_FALSE(path_exists(at("spool/b/o/other")));
    // The rest of the run goes on.
    EXPECT_EQ(read_file(at("spool/a/n/ann")), "mail of ann\n");
  }
}

// A .bin directory moves by one rename too, and what that rename took is
// what is looked at: anything but the directory listed goes back.
TEST_F(Impostor, WhatABinDirectorysRenameTakesIsWhatWasListed) {
  struct Case {
    const char* with;     // what she puts at bob.bin as its rename begins
    const char* at_name;  // what stands at spool/bob.bin afterwards
  };
  const Case kCases[] = {{"link", "l 4343"}, {"directory", "d 4343"}, {"file", "f 4343"}};
  static const char* g_with = nullptr;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.with);
    start_case();
    make_spool();
    make_dir(at("spool/hers"));
    make_dir(at("spool/bob.bin"));
    make_dir(at("spool/hers/other.bin"));
    write_mailbox("spool/ann", "mail of ann\n");
    write_file(at("spool/bob.bin/inbox"), "listed\n");
    for (const char* rel :
         {"spool/hers", "spool/bob.bin", "spool/bob.bin/inbox", "spool/hers/other.bin"}) {
      ASSERT_EQ(chown(at(rel).c_str(), kMallory, kMallory), 0);
    }
    ASSERT_NO_FATAL_FAILURE(arm_move_race("bob.bin"));
    g_with = c.with;
    g_move_race.before = [] { swap_bin(g_with); };
    Platform table = sorted_table();
    table.renameat2 = racing_renameat2;
    const RunResult r =
        run_skerrow_in_child(at("work"), {"-hash", "2", "-path", "../spool", "-doit"}, table, 30);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "Move ../spool/bob.bin --> ../spool/b/o/bob.bin\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Skipping ../spool/bob.bin, changed since it was listed\n"))
        << r.out;
    EXPECT_EQ(kind_of(at("spool/bob.bin")), c.at_name);
    EXPECT_EQ(kind_of(at("spool/b/o/bob.bin")), "-");
    EXPECT_EQ(read_file(at("spool/hers/bob.bin/inbox")), "listed\n");
    EXPECT_EQ(read_file(at("spool/a/n/ann")), "mail of ann\n");
  }
}

// A directory whose change time stays the same though entries were made in
// it (in one clock tick, on a file system that keeps whole seconds, or
// through a client's cached attributes): the walk takes the census's
// listing of it, which does not hold them.
ino_t g_still_inode = 0;
struct timespec g_still_changed = {};
int g_still_seen = 0;
int still_fstat(int fd, struct stat* st) {
  const int result = kRealPlatform.fstat(fd, st);
  if (result == 0 && st->st_ino == g_still_inode) {
    if (!g_still_seen) g_still_changed = st->st_ctim;
    g_still_seen = 1;
    st->st_ctim = g_still_changed;
  }
  return result;
}

void plant_q_and_r() {
  as_mallory([] {
    return creat((g_spool + "/a/q").c_str(), 0644) >= 0 &&
           creat((g_spool + "/a/r").c_str(), 0644) >= 0;
  });
}

// Her files, made in the letter directory a once the census has listed it,
// stand where the letter directories a/q and a/r must go. The census is
// asked about each (none is a name it listed) before and after the walk
// takes a's listing; both mailboxes stay, and so do her files.
TEST_F(Impostor, BlockersMadeAfterTheListingOfADirectoryThatSeemsUnchanged) {
  start_case();
  make_spool();
  make_dir(at("spool/a"));
  ASSERT_EQ(chmod(at("spool/a").c_str(), 01777), 0);
  write_mailbox("spool/aqzz", "mail of aqzz\n");
  write_mailbox("spool/a/arzz", "mail of arzz\n");
  struct stat a;
  ASSERT_EQ(stat(at("spool/a").c_str(), &a), 0);
  g_descending = 0;
  g_race = Race();
  g_race.root_inode = a.st_ino;
  g_race.on_end = 1;
  g_race.act = plant_q_and_r;
  g_still_inode = a.st_ino;
  g_still_seen = 0;
  Platform table = sorted_table();
  table.fstat = still_fstat;
  const RunResult r =
      run_skerrow_in_child(at("work"), {"-hash", "2", "-path", "../spool", "-doit"}, table, 30);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err, "");
  // The root's listing is walked backwards: aqzz first, then a.
  EXPECT_TRUE(contains(r.out, "Move ../spool/aqzz --> ../spool/a/q/aqzz\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Move ../spool/a/arzz --> ../spool/a/r/arzz\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Rename failed Not a directory: ../spool/a/r stays there\n"))
      << r.out;
  EXPECT_EQ(read_file(at("spool/aqzz")), "mail of aqzz\n");
  EXPECT_EQ(read_file(at("spool/a/arzz")), "mail of arzz\n");
  EXPECT_EQ(kind_of(at("spool/a/q")), "f 4343");
  EXPECT_EQ(kind_of(at("spool/a/r")), "f 4343");
  end_case();
}

// Alice's account rt-v1 owns her mailbox rt-v1 in the root; Mallory puts
// an empty file or directory of that name in the letter directory r, which
// is not its place under -hash 2 (r/t). The copy of the account the name
// names moves, hers stays, and the run says whose each copy is; where no
// copy, or more than one, is the account's, all stay.
TEST_F(Impostor, TheAccountsCopyOfADuplicateNameMoves) {
  const char kAccounts[] =
      "root:x:0:0:root:/root:/bin/sh\nrt-v1:x:4242:4242::/home/rt-v1:/bin/sh\n"
      "mallory:x:4343:4343::/home/mallory:/bin/sh\n";
  const char kNoAccount[] = "root:x:0:0:root:/root:/bin/sh\nmallory:x:4343:4343::/:/bin/sh\n";
  // The name's account owns neither copy.
  const char kOtherOwner[] =
      "root:x:0:0:root:/root:/bin/sh\nrt-v1:x:4444:4444::/home/rt-v1:/bin/sh\n"
      "mallory:x:4343:4343::/home/mallory:/bin/sh\n";
  struct Case {
    const char* name;
    const char* entry;  // Alice's, in the root; the planted copy is r/ENTRY
    const char* accounts;
    unsigned planted_by;  // whose the copy in r is
    void (*act)();        // once the census has listed the root
    int moves;            // Alice's copy goes to r/t/ENTRY
    int status;
    Lines expected;  // lines of the run's output, each followed by the next
  };
  const std::string kMine = "Copy of rt-v1 at ../spool/rt-v1: owned by uid 4242 (rt-v1)";
  const std::string kHers = "Copy of rt-v1 at ../spool/r/rt-v1: owned by uid 4343 (mallory)\n";
  const Case kCases[] = {
      {"planted, taken away after the census",
       "rt-v1",
       kAccounts,
       kMallory,
       remove_planted,
       1,
       0,
       {"Duplicate name rt-v1 at 2 places: ../spool/rt-v1 ../spool/r/rt-v1, its account's copy "
        "moves\n" +
        kMine + ", its account's: it moves\nCopy of rt-v1 at ../spool/r/rt-v1: gone\n"}},
      {"planted and left",
       "rt-v1",
       kAccounts,
       kMallory,
       nullptr,
       1,
       1,
       {"Duplicate name rt-v1 at 2 places: ../spool/rt-v1 ../spool/r/rt-v1, its account's copy "
        "moves\n" +
        kMine + ", its account's: it moves\n" + kHers}},
      {"a name of no account",
       "rt-v1",
       kNoAccount,
       kMallory,
       nullptr,
       0,
       1,
       {"Skipping duplicate name rt-v1 at 2 places: ../spool/rt-v1 ../spool/r/rt-v1\nCopy of "
        "rt-v1 at ../spool/rt-v1: owned by uid 4242\n" +
        kHers}},
      {"neither copy the account's",
       "rt-v1",
       kOtherOwner,
       kMallory,
       nullptr,
       0,
       1,
       {"Skipping duplicate name rt-v1 at 2 places: ../spool/rt-v1 ../spool/r/rt-v1\nCopy of "
        "rt-v1 at ../spool/rt-v1: owned by uid 4242\n" +
        kHers}},
      {"both copies the account's",
       "rt-v1",
       kAccounts,
       kAlice,
       nullptr,
       0,
       1,
       {"Skipping duplicate name rt-v1 at 2 places: ../spool/rt-v1 ../spool/r/rt-v1\n" + kMine +
        "\nCopy of rt-v1 at ../spool/r/rt-v1: owned by uid 4242 (rt-v1)\n"}},
      {".bin directory, planted and left",
       "rt-v1.bin",
       kAccounts,
       kMallory,
       nullptr,
       1,
       1,
       {"Duplicate name rt-v1.bin at 2 places: ../spool/rt-v1.bin ../spool/r/rt-v1.bin, its "
        "account's copy moves\nCopy of rt-v1.bin at ../spool/rt-v1.bin: owned by uid 4242 "
        "(rt-v1), its account's: it moves\nCopy of rt-v1.bin at ../spool/r/rt-v1.bin: owned by "
        "uid 4343 (mallory)\n"}},
  };
  for (const Case& c : kCases) {
    for (int descending = 0; descending < 2; ++descending) {
      SCOPED_TRACE(std::string(c.name) + (descending ? ", descending" : ", ascending"));
      start_case();
      const std::string skip = use_accounts(c.accounts);
      if (!skip.empty()) GTEST_SKIP() << skip;
      make_spool();
      make_dir(at("spool/r"));
      ASSERT_EQ(chmod(at("spool/r").c_str(), 01777), 0);
      const std::string entry = c.entry;
      const int bin = entry.find(".bin") != std::string::npos;
      const std::string mine = at("spool/" + entry);
      const std::string planted = at("spool/r/" + entry);
      if (bin) {
        make_dir(mine);
        write_mailbox("spool/" + entry + "/1", "mail of rt-v1\n");
        ASSERT_EQ(chown(mine.c_str(), kAlice, kAlice), 0);
      } else {
        write_mailbox("spool/" + entry, "mail of rt-v1\n");
      }
      if (c.planted_by == kMallory) {
        ASSERT_EQ(act_as(kMalloryAlone,
                         [&] {
                           return bin ? mkdir(planted.c_str(), 0700) == 0
                                      : creat(planted.c_str(), 0644) >= 0;
                         }),
                  0);
      } else {
        write_mailbox("spool/r/" + entry, "mail of rt-v1, again\n");
      }
      struct stat root;
      ASSERT_EQ(stat(at("spool").c_str(), &root), 0);
      g_descending = descending;
      g_race = Race();
      g_race.root_inode = root.st_ino;
      // Once the census has listed the root and r, as its second listing
      // of the root (for the places of rt-v1) ends.
      g_race.on_end = 2;
      g_race.act = c.act;
      const RunResult r = run_skerrow_in_child(
          at("work"), {"-hash", "2", "-path", "../spool", "-doit"}, sorted_table(), 30);
      EXPECT_EQ(r.status, c.status) << r.out;
      EXPECT_EQ(r.err, "");
      for (const std::string& line : c.expected) {
        EXPECT_TRUE(contains(r.out, line)) << line << r.out;
      }
      const std::string log = read_file(at("work/skerrow.log"));
      const std::string first = c.expected[0].substr(0, c.expected[0].find('\n') + 1);
      EXPECT_EQ(contains(log, "ERROR: " + first), c.status != 0) << log;
      const std::string kind = std::string(bin ? "d" : "f") + " 4242";
      EXPECT_EQ(kind_of(at("spool/r/t/" + entry)), c.moves ? kind : "-");
      EXPECT_EQ(kind_of(mine), c.moves ? "-" : kind);
      EXPECT_EQ(
          read_file(at("spool/" + std::string(c.moves ? "r/t/" : "") + entry + (bin ? "/1" : ""))),
          "mail of rt-v1\n");
      EXPECT_EQ(
          kind_of(planted),
          c.act != nullptr ? "-" : std::string(bin ? "d " : "f ") + std::to_string(c.planted_by));
    }
  }
}

// Alice's abc is already at its place under -hash 1, the root; Mallory's
// file of that name stands in i. Whichever the walk meets first, hers does
// not replace Alice's, and the administrator is told of both places and whose
// each copy is, as part of the one failure: one error, counted once.
TEST_F(Impostor, ACopyAtItsPlaceKeepsItAndTheOtherIsReported) {
  for (int descending = 0; descending < 2; ++descending) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    start_case();
    make_spool();
    make_dir(at("spool/i"));
    ASSERT_EQ(chmod(at("spool/i").c_str(), 01777), 0);
    write_mailbox("spool/abc", "mail of alice\n");
    const std::string planted = at("spool/i/abc");
    ASSERT_EQ(act_as(kMalloryAlone, [&] { return creat(planted.c_str(), 0644) >= 0; }), 0);
    g_descending = descending;
    g_race = Race();
    const std::string both =
        "Skipping duplicate name abc at 2 places: ../spool/abc ../spool/i/abc\n";
    const std::string copies =
        "Copy of abc at ../spool/abc: owned by uid 4242\nCopy of abc at ../spool/i/abc: owned by "
        "uid 4343\n";
    // The check counts as the run does.
    for (const char* mode : {"-check", "-doit"}) {
      SCOPED_TRACE(mode);
      const RunResult r = run_skerrow_in_child(
          at("work"), {"-hash", "1", "-path", "../spool", mode}, sorted_table(), 30);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(contains(r.out, "Rename failed File exists\n" + both + copies)) << r.out;
      EXPECT_TRUE(contains(r.out, "Warning, see skerrow.log, 1 possibly fatal errors occured\n"))
          << r.out;
      const std::string log = read_file(at("work/skerrow.log"));
      EXPECT_TRUE(contains(log, "ERROR: Rename failed File exists\n" + both + copies)) << log;
      if (std::string(mode) == "-check") {
        EXPECT_TRUE(contains(r.out,
                             "Check: 1 moves, 1 would fail\nCheck: 1 would fail with: "
                             "Rename failed File exists\n"))
            << r.out;
        EXPECT_FALSE(contains(r.out, "names at more than one place")) << r.out;
      }
    }
    EXPECT_EQ(read_file(at("spool/abc")), "mail of alice\n");
    EXPECT_EQ(kind_of(at("spool/abc")), "f 4242");
    EXPECT_EQ(kind_of(planted), "f 4343");
  }
}

}  // namespace
