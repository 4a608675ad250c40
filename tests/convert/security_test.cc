// Runs as root on spools that other users can write into: each test plays one
// way a local user could try to steer such a run (a planted link, a letter
// directory of their own, a directory swapped or killed at a chosen moment, a
// name that forges log lines, a log that is no file, a root too long for a
// path, a lock that is no file, a temporary name taken in advance) and checks that nothing outside
// the spool changed, that no mailbox ended in a directory an unprivileged user owns, that every
// mailbox is intact, and that each refusal was counted. The users are bare numeric ids with no
// passwd entry; moments inside a run are reached through the platform table in a child process
// running the same library.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "convert/platform.h"
#include "convert/spool_dir.h"
#include "support/attack_case.h"
#include "support/fault.h"
#include "support/spool.h"

namespace {

using Lines = std::vector<std::string>;

constexpr uid_t kAlice = 4242;    // owns the mailboxes
constexpr uid_t kMallory = 4343;  // the local user who attacks
constexpr gid_t kMail = 4300;     // the spool's group where it has one

using Who = Credentials;
const Who kRoot = {0, 0, {}};
const Who kMalloryAlone = {kMallory, kMallory, {}};
const Who kMalloryInMail = {kMallory, kMallory, {kMail}};
const Who kAliceInMail = {kAlice, kAlice, {kMail}};

// Runs `action` in a child with the credentials of `who`, as act_as.
int as_user(const Who& who, const std::function<bool()>& action) { return act_as(who, action); }

// Runs the binary as `who` in `cwd`. A run still going after `seconds` is
// killed (status 137), so a run that hangs fails instead of holding the
// suite.
RunResult run_as(const Who& who, const std::string& cwd, const Lines& args, int seconds = 60) {
  return run_tool_as(cwd, args, &who, seconds);
}

std::string read_fd(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// One line for the entry `name` of `dir_fd`, from lstat: type, permission
// bits, owner, group, then a file's content or a link's target. FIFOs
// and devices are never opened.
std::string describe(int dir_fd, const char* name, const struct stat& st) {
  char head[64];
  const char type = S_ISDIR(st.st_mode)    ? 'd'
                    : S_ISREG(st.st_mode)  ? 'f'
                    : S_ISLNK(st.st_mode)  ? 'l'
                    : S_ISFIFO(st.st_mode) ? 'p'
                                           : '?';
  snprintf(head, sizeof head, " %c %04o %u:%u", type, static_cast<unsigned>(st.st_mode & 07777),
           static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
  std::string line = head;
  if (S_ISREG(st.st_mode)) {
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    line += " " + (fd < 0 ? std::string("<unreadable>") : read_fd(fd));
    if (fd >= 0) close(fd);
  } else if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlinkat(dir_fd, name, target, sizeof target);
    line += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return line;
}

void snapshot_below(int dir_fd, const std::string& prefix, Lines* out) {
  DIR* listing = fdopendir(dup(dir_fd));
  if (listing == nullptr) return;
  while (const struct dirent* e = readdir(listing)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out->push_back(prefix + name + describe(dir_fd, e->d_name, st));
    if (!S_ISDIR(st.st_mode)) continue;
    int sub = openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    snapshot_below(sub, prefix + name + "/", out);
    close(sub);
  }
  closedir(listing);
}

// Every entry of the open directory `fd`, the directory itself as ".", one
// line each, sorted: two snapshots are equal when nothing in the tree was
// added, removed, rewritten, relinked, given away or re-moded.
Lines snapshot_fd(int fd) {
  Lines lines;
  struct stat st;
  if (fstat(fd, &st) != 0) return lines;
  lines.push_back("." + describe(fd, ".", st));
  snapshot_below(fd, "", &lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

Lines snapshot(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {"<cannot open " + path + ">"};
  Lines lines = snapshot_fd(fd);
  close(fd);
  return lines;
}

// The line a snapshot gives the entry `path` itself, never following it.
std::string entry_line(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  int dir = open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  std::string line = "<missing>";
  if (dir >= 0 && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    line = describe(dir, name.c_str(), st);
  }
  if (dir >= 0) close(dir);
  return line;
}

// "" when `rel` below the open directory `top` is a regular file holding
// `content` and every directory on the way to it is a real directory (no
// link) that root owns; else what is wrong.
std::string placed_safely_at(int top, const std::string& rel, const std::string& content) {
  int fd = dup(top);
  std::size_t at = 0;
  std::string problem;
  for (;;) {
    const std::size_t slash = rel.find('/', at);
    const std::string part = rel.substr(at, slash == std::string::npos ? slash : slash - at);
    if (slash == std::string::npos) {
      int file = openat(fd, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat st;
      if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = rel + " is not a regular file there";
      } else if (read_fd(file) != content) {
        problem = rel + " lost content";
      }
      if (file >= 0) close(file);
      break;
    }
    struct stat st;
    if (fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      problem = rel + ": " + part + " is not a real directory";
      break;
    }
    if (st.st_uid != 0) {
      problem = rel + ": " + part + " is owned by uid " + std::to_string(st.st_uid);
      break;
    }
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
    at = slash + 1;
  }
  close(fd);
  return problem;
}

std::string placed_safely(const std::string& spool, const std::string& rel,
                          const std::string& content) {
  int top = open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return "cannot open " + spool;
  std::string problem = placed_safely_at(top, rel, content);
  close(top);
  return problem;
}

// The N of the closing "Warning, see skerrow.log, N ..." line; 0 without one.
int closing_errors(const std::string& out) {
  const std::string prefix = "Warning, see skerrow.log, ";
  const std::string suffix = " possibly fatal errors occured\n";
  const std::size_t line = out.rfind(prefix);
  if (line == std::string::npos || (line > 0 && out[line - 1] != '\n')) return 0;
  if (out.compare(out.size() - suffix.size(), suffix.size(), suffix) != 0) return -1;
  return std::atoi(out.c_str() + line + prefix.size());
}

Lines lines_of(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Lines error_lines(const std::string& log) {
  Lines errors;
  for (const std::string& line : lines_of(log)) {
    if (line.compare(0, 7, "ERROR: ") == 0) errors.push_back(line);
  }
  return errors;
}

// The log as the run writes it: the output with "ERROR: " before every line
// the run counts. A duplicate's line that follows a failed move is part of that failure.
std::string as_logged(const std::string& out) {
  static const char* const kCounted[] = {
      "Rename failed ", "Rename FAILED ", "Cannot copy ",         "Could not ",
      "Warning, see ",  "Interrupted",    "Untrusted directory ", "Skipping duplicate name "};
  static const char kDuplicate[] = "Skipping duplicate name ";
  std::string log;
  int after_failure = 0;
  for (const std::string& line : lines_of(out)) {
    int counted_here = 0;
    for (const char* counted : kCounted) {
      if (line.compare(0, strlen(counted), counted) == 0) counted_here = 1;
    }
    if (after_failure && line.compare(0, strlen(kDuplicate), kDuplicate) == 0) counted_here = 0;
    if (counted_here) log += "ERROR: ";
    after_failure = line.compare(0, 7, "Rename ") == 0;
    log += line + "\n";
  }
  return log;
}

// The run counted `errors` errors, closed with the warning when there were
// any, and its log holds the same lines with exactly the counted ones (and
// the warning) marked.
void expect_counted(const RunResult& r, const std::string& log, int errors) {
  EXPECT_EQ(closing_errors(r.out), errors) << r.out;
  EXPECT_EQ(log, as_logged(r.out));
  EXPECT_EQ(error_lines(log).size(), static_cast<std::size_t>(errors == 0 ? 0 : errors + 1)) << log;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The names of `dir` in the order the walk handles them.
Lines walk_order(const std::string& dir) {
  Lines order = listing_order(dir);
  std::reverse(order.begin(), order.end());
  return order;
}

int handled_before(const Lines& order, const std::string& first, const std::string& second) {
  return std::find(order.begin(), order.end(), first) <
         std::find(order.begin(), order.end(), second);
}

void set_owner(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path << ": " << strerror(errno);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

void write_mailbox(const std::string& path, const std::string& content, uid_t uid, gid_t gid,
                   mode_t mode) {
  write_file(path, content);
  set_owner(path, uid, gid, mode);
}

// The attacks on a run as root.
class Security : public AttackCase {
 protected:
  // "" when a tmpfs with `options` is mounted on the existing `rel`.
  std::string mount_tmpfs(const std::string& rel, const char* options) {
    return mount_on(rel, "tmpfs", options);
  }
  RunResult run(const Lines& args) { return run_as(kRoot, at("work"), args); }
  std::string log() const { return read_file(at("work/skerrow.log")); }
};

const Lines kDoit2 = {"-hash", "2", "-path", "../spool", "-doit"};

// Attack 1: in a 1777 spool a user plants a link where a letter directory
// belongs, pointing at a directory of her own. Mailboxes that would go
// through it stay in the spool with a counted error, wherever the link
// points; a link met as a mailbox is only ever renamed, never followed.
TEST_F(Security, PlantedLinkToLetterDirectoryLeadsNowhere) {
  struct Case {
    const char* name;
    int elsewhere_on_tmpfs;  // a move would have to copy
    int second_level;        // the link is root/a/n instead of root/a
  };
  const Case kCases[] = {
      {"link as root/a to a directory beside the spool", 0, 0},
      {"link as root/a to a directory on another file system", 1, 0},
      {"link as root/a/n inside a 1777 letter directory", 0, 1},
      {"link as root/a/n to another file system", 1, 1},
  };
  const struct {
    const char* name;
    std::string content;
  } kMailboxes[] = {{"anne", "From x\nmail of anne\n"}, {"andy", "From y\nmail of andy\n"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_dir(at("spool"));
    set_owner(at("spool"), 0, 0, 01777);
    make_dir(at("elsewhere"));
    if (c.elsewhere_on_tmpfs) {
      const std::string skip = mount_tmpfs("elsewhere", "size=1m");
      if (!skip.empty()) GTEST_SKIP() << skip;
    }
    set_owner(at("elsewhere"), kMallory, kMallory, 0755);
    write_file(at("elsewhere/hers"), "her own file\n");
    for (const auto& m : kMailboxes) {
      write_mailbox(at("spool/") + m.name, m.content, kAlice, kAlice, 0600);
    }
    std::string link = "spool/a";
    if (c.second_level) {
      make_dir(at("spool/a"));
      set_owner(at("spool/a"), 0, 0, 01777);
      link = "spool/a/n";
    }
    const std::string target = at("elsewhere");
    const std::string link_path = at(link);
    ASSERT_EQ(
        as_user(kMalloryAlone, [&] { return symlink(target.c_str(), link_path.c_str()) == 0; }), 0);
    const Lines elsewhere = snapshot(at("elsewhere"));
    const Lines order = walk_order(at("spool"));

    const RunResult r = run(kDoit2);
    EXPECT_EQ(r.status, status_after(r.out));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(at("elsewhere")), elsewhere);
    int errors = 0;
    for (const auto& m : kMailboxes) {
      SCOPED_TRACE(m.name);
      const std::string move =
          "Move ../spool/" + std::string(m.name) + " --> ../spool/a/n/" + m.name;
      // The failure names what stands where the letter directory must be.
      EXPECT_TRUE(
          contains(r.out, move + "\nRename failed Not a directory: ../" + link + " stays there\n"))
          << r.out;
      EXPECT_EQ(placed_safely(at("spool"), m.name, m.content), "");
      errors++;
    }
    // The link is no mailbox: it stays where it is, in either walk order,
    // and the run says so without counting it.
    EXPECT_TRUE(contains(r.out, "Skipping ../" + link + ", a symbolic link is no mailbox\n"))
        << r.out;
    char target_now[4096];
    const ssize_t n = readlink(at(link).c_str(), target_now, sizeof target_now);
    EXPECT_EQ(std::string(target_now, n > 0 ? static_cast<size_t>(n) : 0), target);
    expect_counted(r, log(), errors);
  }
}

// Attack 2: a user makes a real directory where a letter directory belongs.
// It is reported once, counted, neither walked nor filled: the mailbox and
// the .bin directory that would go there stay, and what she put inside it
// is not moved into the spool.
TEST_F(Security, UserOwnedLetterDirectoryIsLeftAlone) {
  struct Case {
    const char* name;
    const char* hers;  // the directory she makes
  };
  const Case kCases[] = {
      {"first level, in a 1777 spool", "spool/a"},
      {"second level, in a 1777 letter directory", "spool/a/l"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_dir(at("spool"));
    set_owner(at("spool"), 0, 0, 01777);
    if (std::string(c.hers) == "spool/a/l") {
      make_dir(at("spool/a"));
      set_owner(at("spool/a"), 0, 0, 01777);
    }
    write_mailbox(at("spool/alice"), "mail of alice\n", kAlice, kAlice, 0600);
    make_dir(at("spool/alice.bin"));
    write_file(at("spool/alice.bin/inner"), "kept\n");
    const std::string hers = at(c.hers);
    // "zed" would be moved to root/z/e/zed if her directory were walked.
    ASSERT_EQ(as_user(kMalloryAlone,
                      [&] {
                        if (mkdir(hers.c_str(), 0777) != 0 || chmod(hers.c_str(), 0777) != 0) {
                          return false;
                        }
                        write_file(hers + "/zed", "planted mail\n");
                        return path_exists(hers + "/zed") != 0;
                      }),
              0);
    const Lines planted = snapshot(hers);
    const Lines bin = snapshot(at("spool/alice.bin"));

    const RunResult r = run(kDoit2);
    EXPECT_EQ(r.status, status_after(r.out));
    EXPECT_EQ(r.err, "");
    const std::string untrusted =
        "Untrusted directory ../" + std::string(c.hers) + " owned by uid 4343, left alone\n";
    EXPECT_EQ(r.out.find(untrusted), r.out.rfind(untrusted)) << r.out;
    EXPECT_TRUE(contains(r.out, untrusted)) << r.out;
    EXPECT_TRUE(contains(r.out,
                         "Move ../spool/alice --> ../spool/a/l/alice\n"
                         "Rename failed Operation not permitted\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out,
                         "Move ../spool/alice.bin --> ../spool/a/l/alice.bin\n"
                         "Rename FAILED Operation not permitted ../spool/alice.bin "
                         "../spool/a/l/alice.bin\n"))
        << r.out;
    expect_counted(r, log(), 3);
    EXPECT_EQ(snapshot(hers), planted);
    EXPECT_EQ(placed_safely(at("spool"), "alice", "mail of alice\n"), "");
    EXPECT_EQ(snapshot(at("spool/alice.bin")), bin);
    EXPECT_FALSE(path_exists(at("spool/z")));
  }
}

// Attack 3: a letter directory swapped for a link to a foreign directory of
// root's after its parent was listed. The swap is made from inside the run,
// just before the directory is opened.
struct Swap {
  std::string dir;     // the directory holding the swapped name
  std::string name;    // the name swapped for a link
  std::string aside;   // where the real directory goes
  std::string target;  // where the link points
  int on_call;         // the opening of `name` that is preceded by the swap
  int calls;
};
Swap g_swap;

int swap_then_open(int dir_fd, const char* path, int flags, mode_t mode) {
  if (g_swap.name == path && ++g_swap.calls == g_swap.on_call) {
    const std::string swapped = g_swap.dir + "/" + g_swap.name;
    if (rename(swapped.c_str(), g_swap.aside.c_str()) != 0 ||
        symlink(g_swap.target.c_str(), swapped.c_str()) != 0) {
      _exit(124);
    }
  }
  return kRealPlatform.openat(dir_fd, path, flags, mode);
}

// The lines of a mailbox whose destination root/a is swapped just before
// the move opens it; walked first, root/a was still a directory.
std::string destination_swapped(int walked_first, const std::string& mailbox) {
  const std::string walked = "Processing Directory ../spool/a\n";
  const std::string move = "Move ../spool/" + mailbox + " --> ../spool/a/" + mailbox.substr(1, 1) +
                           "/" + mailbox +
                           "\nRename failed Not a directory: ../spool/a stays there\n";
  return walked_first ? walked + move
                      : move + walked + "Could not read directory ../spool/a Not a directory\n";
}

int destination_errors(int walked_first) { return walked_first ? 1 : 2; }

TEST_F(Security, LetterDirectorySwappedForLinkIsNotFollowed) {
  struct Case {
    const char* name;
    const char* hash;
    const char* swapped_dir;  // below spool/
    const char* swapped_name;
    const char* mailbox;  // where the mailbox starts, below spool/
    const char* after;    // where it is after the swap, the real directory set aside
    // The output after "Processing Directory ../spool\n", given whether the
    // letter directory is walked before the mailbox is placed.
    std::string (*lines)(int walked_first, const std::string& mailbox);
    int (*errors)(int walked_first);
  };
  const Case kCases[] = {
      {"walked letter directory", "0", "", "a", "a/l/alice", ".aside/l/alice",
       [](int, const std::string&) {
         return std::string(
             "Processing Directory ../spool/a\n"
             "Could not read directory ../spool/a Not a directory\n");
       },
       [](int) { return 1; }},
      {"walked second-level letter directory", "0", "a", "l", "a/l/alice", ".aside/alice",
       [](int, const std::string&) {
         return std::string(
             "Processing Directory ../spool/a\n"
             "Processing Directory ../spool/a/l\n"
             "Could not read directory ../spool/a/l Not a directory\n");
       },
       [](int) { return 1; }},
      // Two mailboxes, so that on most file systems one is placed before
      // root/a is walked and the other after.
      {"destination letter directory, alice", "2", "", "a", "alice", "alice", destination_swapped,
       destination_errors},
      {"destination letter directory, anne", "2", "", "a", "anne", "anne", destination_swapped,
       destination_errors},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_dir(at("spool"));
    make_dir(at("spool/a"));
    if (std::string(c.mailbox) == "a/l/alice") make_dir(at("spool/a/l"));
    write_mailbox(at("spool/") + c.mailbox, "mail\n", kAlice, kAlice, 0600);
    // Root's files a walk of the foreign directory would move into the spool.
    make_dir(at("foreign"));
    make_dir(at("foreign/l"));
    set_owner(at("foreign"), 0, 0, 0700);
    write_mailbox(at("foreign/zoe"), "root's zoe\n", 0, 0, 0600);
    write_mailbox(at("foreign/l/zed"), "root's zed\n", 0, 0, 0600);
    const Lines foreign = snapshot(at("foreign"));
    const int walked_first = handled_before(walk_order(at("spool")), "a", c.mailbox);

    g_swap.dir = at("spool") + (*c.swapped_dir != '\0' ? "/" + std::string(c.swapped_dir) : "");
    g_swap.name = c.swapped_name;
    g_swap.aside = at("spool/.aside");
    g_swap.target = at("foreign");
    // The census of names opens the directory first, before anything is
    // listed for the walk. In the destination case the walk opens root/a
    // too: the swap comes before whichever opening is the move's.
    g_swap.on_call = 1 + (std::string(c.hash) == "2" && walked_first ? 2 : 1);
    g_swap.calls = 0;
    Platform table = kRealPlatform;
    table.openat = swap_then_open;
    const RunResult r =
        run_skerrow_in_child(at("work"), {"-hash", c.hash, "-path", "../spool", "-doit"}, table);
    EXPECT_EQ(r.status, status_after(r.out));
    EXPECT_EQ(r.err, "");
    const int errors = c.errors(walked_first);
    EXPECT_EQ(r.out, "Converting files under (../spool) to hash " + std::string(c.hash) +
                         "\nProcessing Directory ../spool\n" + c.lines(walked_first, c.mailbox) +
                         "Warning, see skerrow.log, " + std::to_string(errors) +
                         " possibly fatal errors occured\n");
    expect_counted(r, log(), errors);
    EXPECT_EQ(snapshot(at("foreign")), foreign);
    EXPECT_EQ(placed_safely(at("spool"), c.after, "mail\n"), "");
    for (const std::string& line : snapshot(at("spool"))) {
      EXPECT_FALSE(contains(line, "root's")) << line;
    }
  }
}

// Attack 4: the race of a letter directory's creation. In a 2775 root:mail
// spool a member of group mail may remove, rename and create entries of the
// spool's root; at a chosen moment of the creation she acts, as herself,
// from inside the run.
enum Moment { kAfterMkdir, kAfterChown, kAfterChmod };
struct CreationRace {
  Moment moment;
  void (*act)();
  std::string target;     // where her links point
  int parent_fd;          // the directory the first letter directory is made in
  std::string temporary;  // the name it was made under
  int done;
};
CreationRace g_race;

// Runs `action` as the member of group mail; a failing attack ends the run
// (status 124), so a case that did not happen cannot pass.
void as_mallory(const std::function<bool()>& action) {
  if (as_user(kMalloryInMail, action) != 0) _exit(124);
}

void temporary_to_link() {
  as_mallory([] {
    return unlinkat(g_race.parent_fd, g_race.temporary.c_str(), AT_REMOVEDIR) == 0 &&
           symlinkat(g_race.target.c_str(), g_race.parent_fd, g_race.temporary.c_str()) == 0;
  });
}

void temporary_to_her_directory() {
  as_mallory([] {
    return unlinkat(g_race.parent_fd, g_race.temporary.c_str(), AT_REMOVEDIR) == 0 &&
           mkdirat(g_race.parent_fd, g_race.temporary.c_str(), 0777) == 0;
  });
}

void letter_name_to_link() {
  as_mallory([] { return symlinkat(g_race.target.c_str(), g_race.parent_fd, "a") == 0; });
}

// Her own process, started before the run: the run fences itself to the
// spool, and a process forked from it would share the fence she is not in.
// The run hands it the directory and the temporary name at the moment of the
// race over a socket and waits for the byte that says her attack is done.
int g_hand = -1;  // the run's end of the socket

void act_as_her_own_process(int socket) {
  char name[256] = {};
  char control[CMSG_SPACE(sizeof(int))] = {};
  struct iovec data = {name, sizeof name - 1};
  struct msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(socket, &message, 0) <= 0) _exit(0);
  const struct cmsghdr* passed = CMSG_FIRSTHDR(&message);
  if (passed == nullptr || passed->cmsg_type != SCM_RIGHTS) _exit(1);
  memcpy(&g_race.parent_fd, CMSG_DATA(passed), sizeof(int));
  g_race.temporary = name;
  // A failed attack ends this process without an answer, and so the run.
  g_race.act();
  const char outcome = 0;
  _exit(write(socket, &outcome, 1) == 1 ? 0 : 1);
}

void race_at(Moment moment) {
  if (g_race.done || g_race.moment != moment || g_race.temporary.empty()) return;
  g_race.done = 1;
  char control[CMSG_SPACE(sizeof(int))] = {};
  struct iovec data = {const_cast<char*>(g_race.temporary.c_str()), g_race.temporary.size()};
  struct msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  struct cmsghdr* passed = CMSG_FIRSTHDR(&message);
  passed->cmsg_level = SOL_SOCKET;
  passed->cmsg_type = SCM_RIGHTS;
  passed->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(passed), &g_race.parent_fd, sizeof(int));
  char outcome = 1;
  if (sendmsg(g_hand, &message, 0) < 0 || read(g_hand, &outcome, 1) != 1 || outcome != 0) {
    _exit(124);
  }
}

// Runs the binary's library in a child with the racing table below, her own
// process standing by.
RunResult run_racing(const std::string& cwd, const Lines& args, const Platform& table) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  std::fflush(nullptr);
  pid_t hand = fork();
  if (hand == 0) {
    close(ends[0]);
    act_as_her_own_process(ends[1]);
  }
  close(ends[1]);
  g_hand = ends[0];
  RunResult result = run_skerrow_in_child(cwd, args, table);
  close(g_hand);
  g_hand = -1;
  waitpid(hand, nullptr, 0);
  return result;
}

int mkdirat_racing(int dir_fd, const char* path, mode_t mode) {
  const int result = kRealPlatform.mkdirat(dir_fd, path, mode);
  if (result == 0 && g_race.temporary.empty() &&
      strncmp(path, kUnfinishedPrefix, strlen(kUnfinishedPrefix)) == 0) {
    g_race.parent_fd = dir_fd;
    g_race.temporary = path;
  }
  if (result == 0) race_at(kAfterMkdir);
  return result;
}

int fchown_racing(int fd, uid_t owner, gid_t group) {
  const int result = kRealPlatform.fchown(fd, owner, group);
  if (result == 0) race_at(kAfterChown);
  return result;
}

int fchmod_racing(int fd, mode_t mode) {
  const int result = kRealPlatform.fchmod(fd, mode);
  if (result == 0) race_at(kAfterChmod);
  return result;
}

Platform racing_table() {
  Platform table = kRealPlatform;
  table.mkdirat = mkdirat_racing;
  table.fchown = fchown_racing;
  table.fchmod = fchmod_racing;
  return table;
}

std::string mode_line(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "<missing>";
  char text[64];
  snprintf(text, sizeof text, "%06o %u:%u", static_cast<unsigned>(st.st_mode),
           static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
  return text;
}

// A spool of mode 2775 root:mail holding alice's mailbox, as delivery agents
// of group mail need it.
void make_mail_group_spool(const std::string& spool, mode_t mode) {
  make_dir(spool);
  set_owner(spool, 0, kMail, mode);
  write_mailbox(spool + "/alice", "mail of alice\n", kAlice, kMail, 0600);
}

// Every directory of the spool is a real one of root's with the spool's
// group and bits: none was given away or left private.
void expect_directories_finished(const Lines& spool, const std::string& bits_owner) {
  for (const std::string& line : spool) {
    const std::size_t type = line.find(" d ");
    if (type == std::string::npos) continue;
    EXPECT_EQ(line.substr(type + 3), bits_owner) << line;
  }
}

// 1 when `move` is followed by "Rename failed ", with at most the note of a
// failed creation between them.
int move_failed(const std::string& out, const std::string& move) {
  std::size_t at = out.find(move);
  if (at == std::string::npos) return 0;
  at += move.size();
  if (out.compare(at, 14, "Create failed ") == 0) at = out.find('\n', at) + 1;
  return out.compare(at, 14, "Rename failed ") == 0;
}

TEST_F(Security, CreationRaceGivesNothingAwayOutsideTheSpool) {
  struct Case {
    const char* name;
    Moment moment;
    void (*act)();
    int to_root;        // her link points at "/" instead of a directory of root's
    std::string lines;  // after the Move line; "" for any counted "Rename failed"
  };
  // Where the letter name was taken, the failure names what took it.
  const std::string kNotDir = "Rename failed Not a directory\n";
  const std::string kLinkThere = "Rename failed Not a directory: ../spool/a stays there\n";
  const Case kCases[] = {
      {"temporary name swapped for a link after mkdirat", kAfterMkdir, temporary_to_link, 0,
       kNotDir},
      {"temporary name swapped for a link to / after mkdirat", kAfterMkdir, temporary_to_link, 1,
       kNotDir},
      {"temporary name swapped for her own directory after mkdirat", kAfterMkdir,
       temporary_to_her_directory, 0,
       "Create failed ../spool/a 1 Operation not permitted\n"
       "Rename failed Operation not permitted\n"},
      // The run holds the directory it made, now removed: which error ends
      // the move is not what matters.
      {"temporary name swapped for a link after fchown", kAfterChown, temporary_to_link, 0, ""},
      {"temporary name swapped for a link to / after fchown", kAfterChown, temporary_to_link, 1,
       ""},
      {"letter name taken by a link after fchmod", kAfterChmod, letter_name_to_link, 0, kLinkThere},
      {"letter name taken by a link to / after fchmod", kAfterChmod, letter_name_to_link, 1,
       kLinkThere},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_mail_group_spool(at("spool"), 02775);
    make_dir(at("outside"));
    set_owner(at("outside"), 0, 0, 0700);
    write_mailbox(at("outside/secret"), "root's secret\n", 0, 0, 0600);
    const Lines outside = snapshot(at("outside"));
    const std::string slash = mode_line("/");
    g_race = CreationRace{c.moment, c.act, c.to_root ? "/" : at("outside"), -1, "", 0};

    const RunResult r = run_racing(at("work"), kDoit2, racing_table());
    EXPECT_EQ(r.status, status_after(r.out));
    EXPECT_EQ(r.err, "");
    const std::string move = "Move ../spool/alice --> ../spool/a/l/alice\n";
    if (c.lines.empty()) {
      EXPECT_TRUE(move_failed(r.out, move)) << r.out;
    } else {
      EXPECT_TRUE(contains(r.out, move + c.lines)) << r.out;
    }
    expect_counted(r, log(), 1);
    EXPECT_EQ(snapshot(at("outside")), outside);
    EXPECT_EQ(mode_line("/"), slash);
    EXPECT_EQ(placed_safely(at("spool"), "alice", "mail of alice\n"), "");
    expect_directories_finished(snapshot(at("spool")), "2775 0:4300");
  }
}

// Within the spool's root she may also rename a directory that is not hers,
// such as a private one of root's, into the place of the temporary name:
// owned by the running user like the one made, it must not be taken for it,
// given to group mail, named as the letter directory and filled with mail.
void temporary_to_roots_directory() {
  as_mallory([] {
    return unlinkat(g_race.parent_fd, g_race.temporary.c_str(), AT_REMOVEDIR) == 0 &&
           renameat(g_race.parent_fd, "private", g_race.parent_fd, g_race.temporary.c_str()) == 0;
  });
}

TEST_F(Security, CreationRaceGivesNoDirectoryOfRootsAway) {
  struct Case {
    const char* name;
    int spool_on_tmpfs;
    std::string file;  // what root's directory holds
  };
  // On a tmpfs "." and ".." come first, and a long name does not fit the
  // rest of a small listing buffer: the directory must be read to its end.
  const Case kCases[] = {
      {"a short name inside", 0, "secret"},
      {"a name too long for the first listing, spool on a tmpfs", 1, std::string(200, 's')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    if (c.spool_on_tmpfs) {
      make_dir(at("spool"));
      const std::string skip = mount_tmpfs("spool", "size=1m");
      if (!skip.empty()) GTEST_SKIP() << skip;
    }
    make_mail_group_spool(at("spool"), 02775);
    make_dir(at("spool/private"));
    set_owner(at("spool/private"), 0, 0, 0700);
    write_mailbox(at("spool/private/" + c.file), "root's secret\n", 0, 0, 0600);
    const Lines roots = snapshot(at("spool/private"));
    g_race = CreationRace{kAfterMkdir, temporary_to_roots_directory, "", -1, "", 0};

    const RunResult r = run_racing(at("work"), kDoit2, racing_table());
    EXPECT_EQ(r.status, status_after(r.out));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out,
                         "Move ../spool/alice --> ../spool/a/l/alice\n"
                         "Create failed ../spool/a 1 Operation not permitted\n"
                         "Rename failed Operation not permitted\n"))
        << r.out;
    expect_counted(r, log(), 1);
    EXPECT_EQ(placed_safely(at("spool"), "alice", "mail of alice\n"), "");
    EXPECT_FALSE(path_exists(at("spool/a")));
    // Root's directory stays under the name she gave it (the run removes
    // only an empty one there), with its owner, bits and content.
    std::string moved;
    for (const std::string& name : listing_order(at("spool"))) {
      if (name.compare(0, strlen(kUnfinishedPrefix), kUnfinishedPrefix) == 0) moved = name;
    }
    ASSERT_NE(moved, "") << join_lines(snapshot(at("spool")));
    EXPECT_EQ(snapshot(at("spool/" + moved)), roots);
  }
}

// The new directory moved away under its temporary name and a link left in
// its place: the run must not name her link root/a and then report a move
// into root/a/l that went into the directory she moved. After fchown the
// directory is root:mail 0700, so she may rename it within the spool's root;
// after fchmod it is 2775 root:mail, so she may also move it out of the spool
// into a directory of her own on the same file system.
std::string g_moved_to;

void temporary_moved_away() {
  as_mallory([] {
    return renameat(g_race.parent_fd, g_race.temporary.c_str(), AT_FDCWD, g_moved_to.c_str()) ==
               0 &&
           symlinkat(g_race.target.c_str(), g_race.parent_fd, g_race.temporary.c_str()) == 0;
  });
}

// The run renames whatever stands under the temporary name; it must find
// its own directory at the letter name afterwards, or fail the move.
TEST_F(Security, NewLetterDirectoryMovedAwayBeforeItsNamingIsNotUsed) {
  struct Case {
    const char* name;
    Moment moment;
    const char* moved_to;
  };
  const Case kCases[] = {
      {"moved within the spool after fchown", kAfterChown, "spool/mine"},
      {"moved out of the spool after fchmod", kAfterChmod, "hers/mine"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_mail_group_spool(at("spool"), 02775);
    make_dir(at("hers"));
    set_owner(at("hers"), kMallory, kMallory, 0755);
    make_dir(at("outside"));
    set_owner(at("outside"), 0, 0, 0700);
    const Lines outside = snapshot(at("outside"));
    g_race = CreationRace{c.moment, temporary_moved_away, at("outside"), -1, "", 0};
    g_moved_to = at(c.moved_to);

    const RunResult r = run_racing(at("work"), kDoit2, racing_table());
    EXPECT_EQ(r.status, status_after(r.out));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(at("outside")), outside);
    // The move fails, counted, and alice stays where she was.
    EXPECT_TRUE(contains(r.out,
                         "Move ../spool/alice --> ../spool/a/l/alice\n"
                         "Create failed ../spool/a 1 Operation not permitted\n"
                         "Rename failed Operation not permitted\n"))
        << r.out;
    EXPECT_EQ(placed_safely(at("spool"), "alice", "mail of alice\n"), "");
    expect_counted(r, log(), 1);
  }
}

// Attack 5: a run killed while it creates a letter directory. Whatever the
// moment, the letter name never shows a private directory; the next run
// removes the leftover, makes the directory with the spool's bits, owner and
// group, and alice, who reaches the spool through group mail, still reads
// her mailbox.
int g_kill_on = 0;
int g_kill_calls = 0;

void die_on_watched_call() {
  if (++g_kill_calls == g_kill_on) raise(SIGKILL);
}

int mkdirat_then_die(int dir_fd, const char* path, mode_t mode) {
  const int result = kRealPlatform.mkdirat(dir_fd, path, mode);
  if (result == 0) die_on_watched_call();
  return result;
}

int fchown_then_die(int fd, uid_t owner, gid_t group) {
  const int result = kRealPlatform.fchown(fd, owner, group);
  if (result == 0) die_on_watched_call();
  return result;
}

int fchmod_then_die(int fd, mode_t mode) {
  const int result = kRealPlatform.fchmod(fd, mode);
  if (result == 0) die_on_watched_call();
  return result;
}

TEST_F(Security, RunKilledWhileCreatingLeavesNoPrivateLetterDirectory) {
  struct Case {
    const char* name;
    void (*install)(Platform* table);
    int level;  // 1: killed making root/a, 2: making root/a/l
  };
  const Case kCases[] = {
      {"after mkdirat of root/a", [](Platform* t) { t->mkdirat = mkdirat_then_die; }, 1},
      {"after fchown of root/a", [](Platform* t) { t->fchown = fchown_then_die; }, 1},
      {"after fchmod of root/a", [](Platform* t) { t->fchmod = fchmod_then_die; }, 1},
      {"after mkdirat of root/a/l", [](Platform* t) { t->mkdirat = mkdirat_then_die; }, 2},
      {"after fchown of root/a/l", [](Platform* t) { t->fchown = fchown_then_die; }, 2},
      {"after fchmod of root/a/l", [](Platform* t) { t->fchmod = fchmod_then_die; }, 2},
  };
  const std::string mail = "mail of alice\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_mail_group_spool(at("spool"), 02770);
    const std::string before = at("spool/alice");
    ASSERT_EQ(as_user(kAliceInMail, [&] { return read_file(before) == mail; }), 0);

    Platform table = kRealPlatform;
    c.install(&table);
    g_kill_on = c.level;
    g_kill_calls = 0;
    const RunResult killed = run_skerrow_in_child(at("work"), kDoit2, table);
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    // The one leftover sits where the killed creation was under way, under
    // its temporary name (private until finished); every directory under a
    // name of its own is finished, and the letter directory is not there yet.
    const Lines left = snapshot(at("spool"));
    const std::string where = c.level == 1 ? "" : "a/";
    std::string leftover;
    Lines named;
    for (const std::string& line : left) {
      if (line.compare(0, where.size() + strlen(kUnfinishedPrefix), where + kUnfinishedPrefix) ==
          0) {
        EXPECT_EQ(leftover, "") << "two leftovers";
        leftover = line.substr(0, line.find(' '));
      } else {
        named.push_back(line);
      }
    }
    ASSERT_NE(leftover, "") << join_lines(left);
    expect_directories_finished(named, "2770 0:4300");
    EXPECT_FALSE(path_exists(at(c.level == 1 ? "spool/a" : "spool/a/l")));
    EXPECT_EQ(placed_safely(at("spool"), "alice", mail), "");

    const RunResult next = run(kDoit2);
    EXPECT_EQ(next.status, status_after(next.out));
    EXPECT_EQ(next.err, "");
    EXPECT_TRUE(contains(next.out, "Removed unfinished directory ../spool/" + leftover + "\n"))
        << next.out;
    EXPECT_TRUE(contains(next.out, "Move ../spool/alice --> ../spool/a/l/alice\n")) << next.out;
    expect_counted(next, log(), 0);
    const Lines after = snapshot(at("spool"));
    expect_directories_finished(after, "2770 0:4300");
    for (const std::string& line : after) EXPECT_FALSE(contains(line, kUnfinishedPrefix)) << line;
    EXPECT_EQ(placed_safely(at("spool"), "a/l/alice", mail), "");
    const std::string moved = at("spool/a/l/alice");
    EXPECT_EQ(as_user(kAliceInMail, [&] { return read_file(moved) == mail; }), 0);
  }
}

// What a run does with a ".skerrow-new-" directory it did not just make:
// only a -doit run removes one, and only an empty one of a trusted owner.
TEST_F(Security, OnlyEmptyTrustedLeftoversAreRemoved) {
  struct Case {
    const char* name;
    const Who* owner;
    int with_file;
    int doit;
    int removed;
  };
  const Case kCases[] = {
      {"empty, of root, -doit", &kRoot, 0, 1, 1},
      {"empty, of root, dry run", &kRoot, 0, 0, 0},
      {"empty, of a member of group mail", &kMalloryInMail, 0, 1, 0},
      {"holding a file, of root", &kRoot, 1, 1, 0},
  };
  const std::string name = std::string(kUnfinishedPrefix) + "1-0";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_mail_group_spool(at("spool"), 02775);
    const std::string leftover = at("spool/" + name);
    ASSERT_EQ(as_user(*c.owner,
                      [&] {
                        if (mkdir(leftover.c_str(), 0700) != 0) return false;
                        if (c.with_file) write_file(leftover + "/kept", "kept\n");
                        return true;
                      }),
              0);
    const Lines kept = snapshot(leftover);
    Lines args = {"-hash", "0", "-path", "../spool"};
    if (c.doit) args.push_back("-doit");
    const RunResult r = run(args);
    EXPECT_EQ(r.status, status_after(r.out));
    EXPECT_EQ(r.err, "");
    const std::string converting = c.doit ? "Converting" : "Pretending to convert";
    const std::string kept_line = "Skipping long directory name " + name + "\n";
    const std::string removed_line = "Removed unfinished directory ../spool/" + name + "\n";
    EXPECT_EQ(r.out, converting +
                         " files under (../spool) to hash 0\nProcessing Directory ../spool\n" +
                         (c.removed ? removed_line : kept_line));
    expect_counted(r, log(), 0);
    if (c.removed) {
      EXPECT_FALSE(path_exists(leftover));
    } else {
      EXPECT_EQ(snapshot(leftover), kept);
    }
  }
}

// A file under a temporary name goes only when it is what a killed copy
// leaves: the running user's with one link (a copy before its owner is
// given), or a second name of a mailbox of the same directory. Anyone in
// group mail may make a file of that name: hers of one link is her data, and
// so is hers whose other name is outside the spool; a file whose only names
// are two temporary ones is no mailbox's second name, whoever owns it.
TEST_F(Security, OnlyCopiesOfARunGoAsUnfinished) {
  enum OtherName { kNone, kMailbox, kOutside, kTemporary };
  struct Case {
    const char* name;
    const Who* owner;
    OtherName other;
    int removed;
  };
  const Case kCases[] = {
      {"of root, one link", &kRoot, kNone, 1},
      {"of a member of group mail, one link", &kMalloryInMail, kNone, 0},
      {"of a member of group mail, a second name of her mailbox", &kMalloryInMail, kMailbox, 1},
      {"of a member of group mail, its other name outside the spool", &kMalloryInMail, kOutside, 0},
      {"of root, its only names two temporary ones", &kRoot, kTemporary, 0},
  };
  const std::string name = std::string(kUnfinishedPrefix) + "0123456789abcdef";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_mail_group_spool(at("spool"), 02775);
    make_dir(at("outside"));
    ASSERT_EQ(chown(at("outside").c_str(), kMallory, kMallory), 0);
    const std::string leftover = at("spool/" + name);
    const std::string other =
        c.other == kMailbox   ? at("spool/mallory")
        : c.other == kOutside ? at("outside/kept")
                              : at("spool/" + std::string(kUnfinishedPrefix) + "fedcba9876543210");
    ASSERT_EQ(as_user(*c.owner,
                      [&] {
                        write_file(leftover, "hers\n");
                        if (c.other == kNone) return true;
                        return link(leftover.c_str(), other.c_str()) == 0;
                      }),
              0);
    // One line for each temporary name, in the order the walk meets them.
    Lines names = listing_order(at("spool"));
    std::reverse(names.begin(), names.end());
    const RunResult r = run({"-hash", "0", "-path", "../spool", "-doit"});
    EXPECT_EQ(r.status, status_after(r.out));
    std::string lines;
    for (const std::string& entry : names) {
      if (entry.rfind(kUnfinishedPrefix, 0) != 0) continue;
      lines += c.removed ? "Removed unfinished copy ../spool/" + entry + "\n"
                         : "Left alone ../spool/" + entry + ": no copy of a run\n";
    }
    EXPECT_EQ(
        r.out,
        "Converting files under (../spool) to hash 0\nProcessing Directory ../spool\n" + lines);
    expect_counted(r, log(), 0);
    EXPECT_EQ(path_exists(leftover), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(read_file(leftover), "hers\n");
    }
    if (c.other != kNone) {
      EXPECT_EQ(read_file(other), "hers\n");
    }
  }
}

// Attack 6: a member of group mail runs the conversion herself, and root/a
// is another file system. A copy she makes could only be hers: it is not
// made, the mailbox stays alice's and where it was, and the spool is left as
// it was found.
TEST_F(Security, CopyByNonRootNeverGivesTheMailboxAway) {
  struct Case {
    const char* name;
    int letter_dir_exists;  // root/a/l is there, so the copy itself is tried
    std::string lines;
  };
  const Case kCases[] = {
      {"copy into an existing letter directory", 1, "Rename failed Operation not permitted\n"},
      {"letter directory to be created first", 0,
       "Create failed ../spool/a/l 1 Operation not permitted\n"
       "Rename failed Operation not permitted\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_dir(at("spool"));
    set_owner(at("spool"), 0, kMail, 02775);
    make_dir(at("spool/a"));
    const std::string skip = mount_tmpfs("spool/a", "size=1m,mode=2775,uid=0,gid=4300");
    if (!skip.empty()) GTEST_SKIP() << skip;
    if (c.letter_dir_exists) {
      make_dir(at("spool/a/l"));
      set_owner(at("spool/a/l"), 0, kMail, 02775);
    }
    // Readable and writable by the group, so the copy gets as far as its owner.
    write_mailbox(at("spool/alice"), "mail of alice\n", kAlice, kMail, 0660);
    set_owner(at("work"), kMallory, kMallory, 0755);
    const Lines spool = snapshot(at("spool"));

    const RunResult r = run_as(kMalloryInMail, at("work"), kDoit2);
    EXPECT_EQ(r.status, status_after(r.out));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "Move ../spool/alice --> ../spool/a/l/alice\n" + c.lines)) << r.out;
    expect_counted(r, log(), 1);
    // Nothing left at the destination, no lock, nothing of hers.
    EXPECT_EQ(snapshot(at("spool")), spool);
  }
}

// Attack 7: names holding control bytes. The entry keeps its real name and
// moves (or fails) as any other; every message shows the bytes as "\" and
// three octal digits, so the log's "ERROR: " lines are exactly the ones the
// run counted.
TEST_F(Security, NamesCannotForgeLines) {
  const std::string forging = "zz\nERROR: Rename failed File exists\nzz";
  const std::string forging_shown = "zz\\012ERROR: Rename failed File exists\\012zz";
  // The copy at its place keeps it, and both places are named with whose
  // copy is there, as part of the failure: not counted again.
  const std::string forging_places =
      "Skipping duplicate name " + forging_shown + " at 2 places: ../spool/" + forging_shown +
      " ../spool/z/z/" + forging_shown + "\nCopy of " + forging_shown + " at ../spool/" +
      forging_shown + ": owned by uid 0 (root)\nCopy of " + forging_shown + " at ../spool/z/z/" +
      forging_shown + ": owned by uid 0 (root)\n";
  const std::string control = "qq\r\033[2K\177.bin";
  const std::string control_shown = "qq\\015\\033[2K\\177.bin";
  const std::string control_places =
      "Skipping duplicate name " + control_shown + " at 2 places: ../spool/" + control_shown +
      " ../spool/q/q/" + control_shown + "\nCopy of " + control_shown + " at ../spool/" +
      control_shown + ": owned by uid 0 (root)\nCopy of " + control_shown + " at ../spool/q/q/" +
      control_shown + ": owned by uid 0 (root)\n";
  const std::string forging_move =
      "Move ../spool/" + forging_shown + " --> ../spool/z/z/" + forging_shown + "\n";
  struct Case {
    const char* name;
    std::string entry;
    std::function<std::string()> prepare;  // "" or why the case cannot run here
    std::string lines;
    std::string err;
    Lines errors;       // the counted lines as the log shows them, the warning left out
    std::string after;  // where the entry is afterwards, below the spool
  };
  const Case kCases[] = {
      {"newlines, moved",
       forging,
       [] { return std::string(); },
       forging_move,
       "",
       {},
       "z/z/" + forging},
      {"newlines, destination taken",
       forging,
       [&] {
         make_dir(at("spool/z"));
         make_dir(at("spool/z/z"));
         write_file(at("spool/z/z/" + forging), "older mail\n");
         return std::string();
       },
       forging_move + "Rename failed File exists\n" + forging_places,
       "",
       {"ERROR: Rename failed File exists"},
       forging},
      {"carriage return, escape and delete in a .bin directory, destination taken",
       control,
       [&] {
         make_dir(at("spool/q"));
         make_dir(at("spool/q/q"));
         make_dir(at("spool/q/q/" + control));
         return std::string();
       },
       "Processing Bin Directory " + control_shown + "\nMove ../spool/" + control_shown +
           " --> ../spool/q/q/" + control_shown + "\nRename FAILED File exists ../spool/" +
           control_shown + " ../spool/q/q/" + control_shown + "\n" + control_places,
       "",
       {"ERROR: Rename FAILED File exists ../spool/" + control_shown + " ../spool/q/q/" +
        control_shown},
       control},
      {"newlines, copy refused by a read-only file system",
       forging,
       [&] {
         make_dir(at("spool/z"));
         std::string skip = mount_tmpfs("spool/z", "size=64k");
         if (!skip.empty()) return skip;
         make_dir(at("spool/z/z"));
         if (mount("none", at("spool/z").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
           return "cannot remount a tmpfs read-only (" + std::string(strerror(errno)) + ")";
         }
         return std::string();
       },
       forging_move + "Rename failed Read-only file system\n",
       "../spool/z/z/" + forging_shown + ": Read-only file system\n",
       {"ERROR: Rename failed Read-only file system"},
       forging},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_dir(at("spool"));
    if (c.entry == control) {
      make_dir(at("spool/" + control));
    } else {
      write_file(at("spool/" + c.entry), "mail\n");
    }
    const std::string skip = c.prepare();
    if (!skip.empty()) GTEST_SKIP() << skip;

    const RunResult r = run(kDoit2);
    const std::string logged = log();
    EXPECT_EQ(r.status, status_after(r.out));
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(contains(r.out, c.lines)) << r.out;
    Lines errors = c.errors;
    if (!errors.empty()) {
      errors.push_back("ERROR: Warning, see skerrow.log, " + std::to_string(errors.size()) +
                       " possibly fatal errors occured");
    }
    EXPECT_EQ(error_lines(logged), errors);
    expect_counted(r, logged, static_cast<int>(c.errors.size()));
    for (const std::string* text : {&r.out, &logged, &r.err}) {
      for (char byte : *text) {
        EXPECT_TRUE(byte == '\n' || (static_cast<unsigned char>(byte) >= 0x20 && byte != 0x7f))
            << "raw byte " << static_cast<int>(byte) << " in " << *text;
      }
    }
    EXPECT_TRUE(path_exists(at("spool/" + c.after)));
  }
}

// Attack 8: something other than a regular file named skerrow.log where the
// run works. The run neither hangs nor writes through it: it says why once
// on standard error, and a -doit without its log moves nothing.
TEST_F(Security, LogThatIsNoRegularFileIsRefusedWithoutHanging) {
  int reader = -1;
  struct Case {
    const char* name;
    std::function<bool(const std::string& log_path)> prepare;
    std::string err;
  };
  const std::string loop = "skerrow.log: not a regular file: a symbolic link";
  const Case kCases[] = {
      {"FIFO without a reader",
       [](const std::string& path) { return mkfifo(path.c_str(), 0666) == 0; },
       "skerrow.log: No such device or address"},
      {"FIFO with a reader",
       [&](const std::string& path) {
         if (mkfifo(path.c_str(), 0666) != 0) return false;
         reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         return reader >= 0;
       },
       "skerrow.log: not a regular file"},
      {"link to a file of root's",
       [&](const std::string& path) {
         return symlink(at("outside/precious").c_str(), path.c_str()) == 0;
       },
       loop},
      {"link to a name not yet taken",
       [&](const std::string& path) {
         return symlink(at("outside/new").c_str(), path.c_str()) == 0;
       },
       loop},
      {"directory", [](const std::string& path) { return mkdir(path.c_str(), 0755) == 0; },
       "skerrow.log: Is a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_dir(at("spool"));
    write_mailbox(at("spool/alice"), "mail of alice\n", kAlice, kAlice, 0600);
    make_dir(at("outside"));
    write_mailbox(at("outside/precious"), "root's file\n", 0, 0, 0644);
    const std::string log_path = at("work/skerrow.log");
    ASSERT_TRUE(c.prepare(log_path)) << strerror(errno);
    const Lines outside = snapshot(at("outside"));
    const Lines work = snapshot(at("work"));

    const RunResult r = run_as(kRoot, at("work"), kDoit2, 20);
    EXPECT_EQ(r.status, 2) << "137: the run hung and was killed after 20 s";
    EXPECT_EQ(r.err, c.err + "; -doit does not start without its log\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(placed_safely(at("spool"), "alice", "mail of alice\n"), "");
    EXPECT_EQ(snapshot(at("outside")), outside);
    EXPECT_EQ(snapshot(at("work")), work);
    if (reader >= 0) {
      EXPECT_EQ(read_fd(reader), "") << "the run wrote into the FIFO";
      close(reader);
      reader = -1;
    }
  }
}

// Attack 9: a root path of 4,093 bytes, so every path below it is longer
// than the kernel takes. The letter directories are still listed and the
// mailbox converted, both ways.
TEST_F(Security, RootPathOfAlmostPathMaxIsWalkedAndConverted) {
  struct Case {
    const char* name;
    const char* hash;
    const char* from;  // below the root
    const char* to;
    std::string (*lines)(const std::string& root);
  };
  const Case kCases[] = {
      {"two levels to flat", "0", "a/l/alice", "alice",
       [](const std::string& root) {
         return "Processing Directory " + root + "/a\nProcessing Directory " + root +
                "/a/l\nMove " + root + "/a/l/alice --> " + root + "/alice\n";
       }},
      {"flat to two levels", "2", "alice", "a/l/alice",
       [](const std::string& root) {
         return "Move " + root + "/alice --> " + root + "/a/l/alice\n";
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    // The root as the run is given it, relative to its working directory.
    std::string root = "../spool";
    Lines parts = {"spool"};
    while (4093 - root.size() - 1 > 255) {
      parts.push_back(std::string(250, 'd'));
      root += "/" + parts.back();
    }
    parts.push_back(std::string(4093 - root.size() - 1, 'e'));
    root += "/" + parts.back();
    ASSERT_EQ(root.size(), 4093u);
    int top = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = dup(top);
    for (const std::string& part : parts) {
      ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0) << strerror(errno);
      const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = next;
    }
    const int root_fd = fd;
    if (std::string(c.from) != "alice") {
      ASSERT_EQ(mkdirat(root_fd, "a", 0755), 0);
      ASSERT_EQ(mkdirat(root_fd, "a/l", 0755), 0);
    }
    const int mailbox = openat(root_fd, c.from, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(mailbox, 0) << strerror(errno);
    ASSERT_EQ(write(mailbox, "mail of alice\n", 14), 14);
    close(mailbox);

    const RunResult r = run({"-hash", c.hash, "-path", root, "-doit"});
    EXPECT_EQ(r.status, status_after(r.out));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Converting files under (" + root + ") to hash " + c.hash +
                         "\nProcessing Directory " + root + "\n" + c.lines(root));
    expect_counted(r, log(), 0);
    EXPECT_EQ(placed_safely_at(root_fd, c.to, "mail of alice\n"), "");
    struct stat st;
    EXPECT_NE(fstatat(root_fd, c.from, &st, AT_SYMLINK_NOFOLLOW), 0);
    close(root_fd);
    close(top);
  }
}

// Attack 10: a dot-lock planted beside a mailbox that must be copied to
// another file system. In a 1777 spool anyone may make NAME.lock, as
// delivery agents running as the mail's owner do; a FIFO there could hold
// the run for ever, and a link would have root read whatever it points to.
// The copy gives up at once, counted, and leaves the mailbox, the planted
// entry and its target as they were.
std::function<bool()> g_plant_lock;

// The lock's name free when the run began to take it, then taken by her
// just before the run links its lock there.
int plant_lock_then_linkat(int old_dir, const char* old_path, int new_dir, const char* new_path,
                           int flags) {
  const std::size_t length = strlen(new_path);
  if (g_plant_lock && length > 5 && strcmp(new_path + length - 5, ".lock") == 0) {
    const std::function<bool()> plant = g_plant_lock;
    g_plant_lock = nullptr;
    as_mallory(plant);
  }
  return kRealPlatform.linkat(old_dir, old_path, new_dir, new_path, flags);
}

TEST_F(Security, PlantedLockThatIsNoFileStopsTheCopy) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& lock)> plant;
    int after_check;  // planted during the run, once the name was found free
  };
  const auto fifo = [](const std::string& lock) { return mkfifo(lock.c_str(), 0666) == 0; };
  const Case kCases[] = {
      {"FIFO", fifo, 0},
      {"link to a file of root's outside the spool",
       [&](const std::string& lock) {
         return symlink(at("outside/secret").c_str(), lock.c_str()) == 0;
       },
       0},
      {"FIFO swapped in after the check", fifo, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_dir(at("spool"));
    set_owner(at("spool"), 0, 0, 01777);
    make_dir(at("spool/a"));
    const std::string skip = mount_tmpfs("spool/a", "size=1m");
    if (!skip.empty()) GTEST_SKIP() << skip;
    write_mailbox(at("spool/alice"), "mail of alice\n", kAlice, kAlice, 0600);
    make_dir(at("outside"));
    set_owner(at("outside"), 0, 0, 0700);
    write_mailbox(at("outside/secret"), "root's secret\n", 0, 0, 0600);
    const std::string lock = at("spool/alice.lock");
    std::string planted;
    if (!c.after_check) {
      ASSERT_EQ(as_user(kMalloryAlone, [&] { return c.plant(lock); }), 0);
      planted = entry_line(lock);
    }
    const Lines outside = snapshot(at("outside"));

    RunResult r;
    if (c.after_check) {
      g_plant_lock = [&] { return c.plant(lock); };
      Platform table = kRealPlatform;
      table.linkat = plant_lock_then_linkat;
      r = run_skerrow_in_child(at("work"), kDoit2, table, 20);
      g_plant_lock = nullptr;
    } else {
      r = run_as(kRoot, at("work"), kDoit2, 20);
    }
    EXPECT_EQ(r.status, status_after(r.out)) << "137: the run hung and was killed after 20 s";
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out,
                         "Move ../spool/alice --> ../spool/a/l/alice\n"
                         "Rename failed mailbox lock is not a regular file\n"))
        << r.out;
    expect_counted(r, log(), 1);
    EXPECT_EQ(placed_safely(at("spool"), "alice", "mail of alice\n"), "");
    EXPECT_FALSE(path_exists(at("spool/a/l/alice")));
    if (c.after_check) {
      EXPECT_EQ(entry_line(lock).compare(0, 3, " p "), 0) << entry_line(lock);
      EXPECT_TRUE(contains(entry_line(lock), " " + std::to_string(kMallory) + ":"))
          << entry_line(lock);
    } else {
      EXPECT_EQ(entry_line(lock), planted);
    }
    EXPECT_EQ(snapshot(at("outside")), outside);
  }
}

// Attack 11: the run's next temporary name taken in advance (its process id
// is easy to guess) by a link out of the spool. The run passes over it for
// the next name and converts as if it were not there; the link stays as it
// was, and what it points to is untouched.
std::string g_planted_target;
int g_planted = 0;

// Plants the link under `path` the first time the run is about to create a
// temporary name.
void plant_before_creating(int dir_fd, const char* path) {
  if (g_planted || strncmp(path, kUnfinishedPrefix, strlen(kUnfinishedPrefix)) != 0) return;
  g_planted = 1;
  as_mallory([&] { return symlinkat(g_planted_target.c_str(), dir_fd, path) == 0; });
}

int mkdirat_after_planting(int dir_fd, const char* path, mode_t mode) {
  plant_before_creating(dir_fd, path);
  return kRealPlatform.mkdirat(dir_fd, path, mode);
}

// On a file system without unnamed files the copy, too, is written under a
// temporary name.
int openat_without_unnamed_files_after_planting(int dir_fd, const char* path, int flags,
                                                mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (flags & O_CREAT) plant_before_creating(dir_fd, path);
  return kRealPlatform.openat(dir_fd, path, flags, mode);
}

TEST_F(Security, PlantedTemporaryNameIsPassedOver) {
  struct Case {
    const char* name;
    int copied;  // root/a is another file system
    void (*install)(Platform* table);
  };
  const Case kCases[] = {
      {"name of a new letter directory", 0,
       [](Platform* t) { t->mkdirat = mkdirat_after_planting; }},
      {"name of a copy on a file system without unnamed files", 1,
       [](Platform* t) { t->openat = openat_without_unnamed_files_after_planting; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_case();
    make_mail_group_spool(at("spool"), 02775);
    if (c.copied) {
      make_dir(at("spool/a"));
      const std::string skip = mount_tmpfs("spool/a", "size=1m,mode=2775,uid=0,gid=4300");
      if (!skip.empty()) GTEST_SKIP() << skip;
    }
    make_dir(at("outside"));
    set_owner(at("outside"), 0, 0, 0700);
    write_mailbox(at("outside/secret"), "root's secret\n", 0, 0, 0600);
    const Lines outside = snapshot(at("outside"));
    g_planted_target = at("outside");
    g_planted = 0;
    Platform table = kRealPlatform;
    c.install(&table);

    const RunResult r = run_skerrow_in_child(at("work"), kDoit2, table);
    EXPECT_EQ(r.status, status_after(r.out));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "Move ../spool/alice --> ../spool/a/l/alice\n")) << r.out;
    expect_counted(r, log(), 0);
    EXPECT_EQ(placed_safely(at("spool"), "a/l/alice", "mail of alice\n"), "");
    EXPECT_EQ(snapshot(at("outside")), outside);
    // The planted link is the one temporary name left.
    const Lines spool = snapshot(at("spool"));
    Lines left;
    for (const std::string& line : spool) {
      if (contains(line, kUnfinishedPrefix)) left.push_back(line);
    }
    ASSERT_EQ(left.size(), 1u) << join_lines(spool);
    EXPECT_TRUE(contains(left[0], " l 0777 " + std::to_string(kMallory) + ":")) << left[0];
    EXPECT_TRUE(contains(left[0], " -> " + at("outside"))) << left[0];
    expect_directories_finished(spool, "2775 0:4300");
  }
}

}  // namespace
