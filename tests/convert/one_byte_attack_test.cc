// A local user without privileges against the placement of one-byte
// mailboxes in a root run over a 1777 spool: names planted in a letter
// directory, many of them, and a race with inotify for the moment a mailbox
// would leave its name. Alice's mailbox keeps a name a mail program uses
// throughout, and nobody else ever holds it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "convert/platform.h"
#include "layout/hashed_path.h"
#include "support/attack_case.h"
#include "support/fault.h"
#include "support/spool.h"

namespace {

using Lines = std::vector<std::string>;

constexpr unsigned kAlice = 4242;
constexpr unsigned kMallory = 4343;
const Credentials kRoot = {0, 0, {}};
const Credentials kMalloryAlone = {kMallory, kMallory, {}};

std::string mail_of(const std::string& name) { return "From alice\n\nmail of " + name + "\n"; }

class OneByteAttack : public AttackCase {
 protected:
  // A spool of root's, mode 1777, with Alice's mailbox q at `place`.
  void make_spool(const std::string& place) {
    make_dir(at("spool"));
    ASSERT_EQ(chmod(at("spool").c_str(), 01777), 0);
    if (place.find('/') != std::string::npos) {
      make_dir(at("spool/q"));
      ASSERT_EQ(chmod(at("spool/q").c_str(), 01777), 0);
    }
    write_file(at("spool/" + place), mail_of("q"));
    ASSERT_EQ(chown(at("spool/" + place).c_str(), kAlice, kAlice), 0);
    ASSERT_EQ(chmod(at("spool/" + place).c_str(), 0600), 0);
  }
  // A spool of root's, mode 1777 with letter directories alike, with
  // Alice's one-letter mailboxes `letters` laid out under `scheme`.
  void make_letters_spool(const std::string& letters, int scheme) {
    make_dir(at("spool"));
    ASSERT_EQ(chmod(at("spool").c_str(), 01777), 0);
    for (char letter : letters) {
      const std::string name(1, letter);
      const std::string path = hashed_path(name, name, scheme, at("spool"));
      const std::string dir = path.substr(0, path.rfind('/'));
      if (!path_exists(dir)) {
        make_dir(dir);
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
      }
      write_file(path, mail_of(name));
      ASSERT_EQ(chown(path.c_str(), kAlice, kAlice), 0);
      ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    }
  }
  // 1 when `rel` is Alice's mailbox `name`, intact.
  int is_alices_mailbox(const std::string& rel, const std::string& name = "q") {
    struct stat st;
    return lstat(at(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == kAlice &&
           read_file(at(rel)) == mail_of(name);
  }
  RunResult run(const Lines& args) { return run_tool_as(at("work"), args, &kRoot, 60); }
};

const Lines kToFlat = {"-hash", "0", "-path", "../spool", "-doit"};
const Lines kToTwoLevels = {"-hash", "2", "-path", "../spool", "-doit"};

// Mallory plants names in the letter directory q that look like what a run
// leaves; Alice's q/q goes back to root/q all the same, and nothing of
// Mallory's takes that name.
TEST_F(OneByteAttack, PlantedNamesTakeNoMailboxName) {
  struct Case {
    const char* name;
    const char* planted;
    bool directory;  // hers, holding a file "q": it stays, and so does q/q
  };
  const Case kCases[] = {
      {"an old set-aside name for q", ".skerrow-aside-0123456789abcdef-71", false},
      {"a temporary directory holding a file q", ".skerrow-new-fedcba9876543210", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_spool("q/q");
    const std::string planted = at("spool/q/") + c.planted;
    const std::string file = c.directory ? planted + "/q" : planted;
    ASSERT_EQ(act_as(kMalloryAlone,
                     [&] {
                       if (c.directory && mkdir(planted.c_str(), 0700) != 0) return false;
                       const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                       const bool written = fd >= 0 && write(fd, "hers\n", 5) == 5;
                       if (fd >= 0) close(fd);
                       return written;
                     }),
              0);
    const RunResult r = run(kToFlat);
    if (c.directory) {
      EXPECT_TRUE(is_alices_mailbox("spool/q/q")) << r.out;
      EXPECT_EQ(read_file(file), "hers\n");
    } else {
      EXPECT_TRUE(is_alices_mailbox("spool/q")) << r.out;
      EXPECT_EQ(read_file(at("spool/") + c.planted), "hers\n") << r.out;
      EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
    }
    end_case();
  }
}

// Thousands of planted names of the kind runs once set mailboxes aside
// under: each is a file like any other, moved by the walk once, and q/q
// then takes its name. The run ends well within its watchdog (work that
// compared every name with every other took days).
TEST_F(OneByteAttack, ManyPlantedNamesDoNotStallTheRun) {
  start_case();
  make_spool("q/q");
  const int kPlanted = 30000;
  const std::string dir = at("spool/q");
  ASSERT_EQ(act_as(kMalloryAlone,
                   [&] {
                     char name[64];
                     for (int i = 0; i < kPlanted; ++i) {
                       snprintf(name, sizeof name, "/.skerrow-aside-%016x-71", i);
                       const int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT, 0600);
                       if (fd < 0) return false;
                       close(fd);
                     }
                     return true;
                   }),
            0);
  const RunResult r = run(kToFlat);
  EXPECT_NE(r.status, 137) << "the run did not end";
  EXPECT_TRUE(is_alices_mailbox("spool/q"))
      << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  end_case();
}

// Mallory leaves an entry the walk passes over, or one that is no mailbox,
// where Alice's mailbox or a letter directory must go: the mailbox stays,
// and the failure names what stands in its way.
TEST_F(OneByteAttack, WhatKeepsAPlaceIsNamed) {
  struct Case {
    const char* name;
    Lines mailboxes;      // Alice's, below the spool
    const char* planted;  // Mallory's, below the spool
    bool link;            // a symbolic link, else an empty file
    Lines args;
    const char* expected;  // lines of the run's output, one after the other
  };
  const Lines kOneToFlat = {"-hash", "0", "-path", "../spool", "-doit"};
  const Lines kOneToTwo = {"-hash", "2", "-path", "../spool", "-doit"};
  const Case kCases[] = {
      {"a lock file in the letter directory a mailbox's name holds",
       {"j/q"},
       "q/x.lock",
       false,
       kOneToFlat,
       "Move ../spool/j/q --> ../spool/q\n"
       "Rename failed Directory not empty: ../spool/q/x.lock stays there\n"},
      {"a log's name there",
       {"j/q"},
       "q/skerrow.log",
       false,
       kOneToFlat,
       "Move ../spool/j/q --> ../spool/q\n"
       "Rename failed Directory not empty: ../spool/q/skerrow.log stays there\n"},
      {"a lock's temporary name there",
       {"j/q"},
       "q/.lk12345x",
       false,
       kOneToFlat,
       "Move ../spool/j/q --> ../spool/q\n"
       "Rename failed Directory not empty: ../spool/q/.lk12345x stays there\n"},
      {"a link where a letter directory must go",
       {"r/fa"},
       "f",
       true,
       kOneToTwo,
       "Move ../spool/r/fa --> ../spool/f/a/fa\n"
       "Rename failed Not a directory: ../spool/f stays there\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_dir(at("spool"));
    ASSERT_EQ(chmod(at("spool").c_str(), 01777), 0);
    for (const char* dir : {"spool/q", "spool/j", "spool/r"}) {
      make_dir(at(dir));
      ASSERT_EQ(chmod(at(dir).c_str(), 01777), 0);
    }
    for (const std::string& m : c.mailboxes) {
      write_file(at("spool/" + m), mail_of(m));
      ASSERT_EQ(chown(at("spool/" + m).c_str(), kAlice, kAlice), 0);
    }
    const std::string planted = at("spool/") + c.planted;
    ASSERT_EQ(act_as(kMalloryAlone,
                     [&] {
                       return c.link ? symlink("/etc/passwd", planted.c_str()) == 0
                                     : creat(planted.c_str(), 0644) >= 0;
                     }),
              0);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    const std::string failure = std::strchr(c.expected, '\n') + 1;
    EXPECT_NE(read_file(at("work/skerrow.log")).find("ERROR: " + failure), std::string::npos);
    for (const std::string& m : c.mailboxes) {
      EXPECT_EQ(read_file(at("spool/" + m)), mail_of(m)) << m;
    }
    struct stat st;
    EXPECT_EQ(lstat(planted.c_str(), &st), 0);
    end_case();
  }
}

// A SIGTERM that arrives while the run looks through the letter directory
// after its walk: nothing more is done, and the run says it was stopped.
int g_readdirs = 0;
struct dirent* readdir_then_stop(DIR* dir) {
  struct dirent* e = kRealPlatform.readdir(dir);
  // q is listed once, for the census and the walk alike; the second listing
  // is the look before q/q moves.
  if (e != nullptr && strcmp(e->d_name, "stays.lock") == 0 && ++g_readdirs == 2) raise(SIGTERM);
  return e;
}

TEST_F(OneByteAttack, StopWhileLookingThroughTheLetterDirectoryEndsTheRun) {
  start_case();
  make_spool("q/q");
  write_file(at("spool/q/stays.lock"), "");
  Platform table = kRealPlatform;
  table.readdir = readdir_then_stop;
  g_readdirs = 0;
  const RunResult r = run_skerrow_in_child(at("work"), kToFlat, table, 60);
  EXPECT_EQ(r.status, 143) << r.out;
  EXPECT_NE(r.out.find("Interrupted, run again to finish\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Rename failed"), std::string::npos) << r.out;
  EXPECT_TRUE(is_alices_mailbox("spool/q/q"));
  end_case();
}

// Mallory watches the spool with inotify and, at every change in it, tries
// for every name a mailbox of Alice's leaves: flat to two levels with q,
// flat to one level and back with the 26 one-letter mailboxes that wait for
// each other's names in one circle. To a layout with letters she makes her
// own directory under a mailbox's name; back to flat she makes a file under
// a mailbox's one-level name. Each name passes from the mailbox to the run's
// directory, or from the directory to the mailbox, in one step, and a
// mailbox set aside keeps its name until the directory it is in goes: she
// never gets one.
TEST_F(OneByteAttack, RaceForTheNameOfAMailboxIsNeverWon) {
  struct Case {
    const char* name;
    const char* letters;
    int from;
    int to;
  };
  const Case kCases[] = {
      {"flat to two levels", "q", 0, 2},
      {"the circle of all letters to one level", "abcdefghijklmnopqrstuvwxyz", 0, 1},
      {"the circle of all letters back to flat", "abcdefghijklmnopqrstuvwxyz", 1, 0},
  };
  constexpr int kTries = 20;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string letters = c.letters;
    int won = 0;
    int events = 0;
    for (int t = 0; t < kTries; ++t) {
      start_case();
      make_letters_spool(letters, c.from);
      const std::string root = at("spool");
      std::vector<std::string> watched = {root};
      for (const std::string& name : listing_order(root)) {
        struct stat st;
        if (lstat((root + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          watched.push_back(root + "/" + name);
        }
      }
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      const pid_t racer = fork();
      ASSERT_GE(racer, 0);
      if (racer == 0) {
        close(ready[0]);
        if (!become(kMalloryAlone)) _exit(125);
        const int in = inotify_init1(IN_CLOEXEC);
        if (in < 0) _exit(126);
        for (const std::string& dir : watched) {
          if (inotify_add_watch(in, dir.c_str(),
                                IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE) < 0) {
            _exit(126);
          }
        }
        if (write(ready[1], "r", 1) != 1) _exit(126);
        alignas(struct inotify_event) char buffer[4096];
        for (;;) {
          const ssize_t n = read(in, buffer, sizeof buffer);
          if (n <= 0) continue;
          for (ssize_t at = 0; at < n;) {
            const struct inotify_event* e =
                reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += sizeof *e + e->len;
            // Any change may be the moment: try for every name.
            for (char letter : letters) {
              const std::string name(1, letter);
              if (c.to != 0 && mkdir((root + "/" + name).c_str(), 0777) == 0) _exit(1);
              if (c.to == 0) {
                // Her file where the mailbox was keeps the directory from
                // the mailbox whose name it is; she goes on racing.
                const std::string place = hashed_path(name, name, c.from, root);
                const int fd = open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                if (fd >= 0) close(fd);
              }
            }
          }
        }
      }
      close(ready[1]);
      char ch;
      ASSERT_EQ(read(ready[0], &ch, 1), 1);
      close(ready[0]);
      const RunResult r = run({"-hash", std::to_string(c.to), "-path", "../spool", "-doit"});
      kill(racer, SIGKILL);
      int status = 0;
      waitpid(racer, &status, 0);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 1) ++won;
      if (WIFSIGNALED(status)) ++events;
      int stranded = 0;
      for (char letter : letters) {
        const std::string name(1, letter);
        if (c.to != 0) {
          struct stat st;
          ASSERT_EQ(lstat(at("spool/" + name).c_str(), &st), 0);
          EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
          EXPECT_EQ(st.st_uid, 0u) << "try " << t << ", " << name << "\n" << r.out;
          EXPECT_TRUE(is_alices_mailbox(hashed_path(name, name, c.to, "spool"), name))
              << "try " << t << ", " << name << "\n"
              << r.out;
          continue;
        }
        // Her files may keep mailboxes in their letter directories, but
        // each is at its place before or after the run.
        const int placed = is_alices_mailbox(hashed_path(name, name, c.to, "spool"), name) ||
                           is_alices_mailbox(hashed_path(name, name, c.from, "spool"), name);
        EXPECT_TRUE(placed) << "try " << t << ", " << name << "\n" << r.out;
        if (!placed) ++stranded;
      }
      if (stranded > 0) ++won;
      if (c.to != 0) {
        EXPECT_EQ(r.status, 0) << r.out;
      }
      end_case();
    }
    std::printf("%s: the racer won %d of %d tries and was still racing at the end of %d\n", c.name,
                won, kTries, events);
    EXPECT_EQ(won, 0);
    EXPECT_EQ(events, kTries) << "a racer that stopped early proves nothing";
  }
}

}  // namespace
