// "-check" against "-doit" on small spools, one obstacle each: the check
// leaves the tree exactly as it was and prints the lines the real run prints
// right after it. Also the exit statuses and the earlier logs kept.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fault.h"
#include "support/spool.h"

namespace {

// The content of `path`, read without moving its access time where the
// test may (as the file's owner or as root).
std::string read_leaving_atime(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return read_file(path);
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// The names in the directory `path`, listed without moving its access time.
std::vector<std::string> names_leaving_atime(const std::string& path) {
  std::vector<std::string> names;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return names;
  }
  for (struct dirent* entry; (entry = readdir(dir)) != nullptr;) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry below `path` with its type, bits, owner, size, times of change
// and content; the access time is left out, as reading a file sets it.
void add_snapshot(const std::string& path, const std::string& rel, std::vector<std::string>* out) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  std::ostringstream line;
  line << rel << " mode=" << std::oct << st.st_mode << std::dec << " uid=" << st.st_uid
       << " gid=" << st.st_gid << " links=" << st.st_nlink << " mtime=" << st.st_mtim.tv_sec << "."
       << st.st_mtim.tv_nsec << " ctime=" << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
  // A sparse file of a gigabyte is told by its size and blocks.
  if (S_ISREG(st.st_mode)) line << " size=" << st.st_size << " blocks=" << st.st_blocks;
  if (S_ISREG(st.st_mode) && st.st_size <= (1 << 20)) line << " =" << read_leaving_atime(path);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    line << " -> " << std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  out->push_back(line.str());
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string& name : names_leaving_atime(path)) {
    add_snapshot(path + "/" + name, rel + "/" + name, out);
  }
}

// The access times of the files and directories below `root`, path by
// path; with `age`, each set three days back first. A read moves an old one
// to now, which a mail reader takes for "read since the last delivery"; a
// listed directory tells who looked into it. Directories count only where
// the kernel lets the user `runner` read without a trace: as root or as
// their owner.
std::string access_times(const std::string& root, int age, uid_t runner) {
  std::string times;
  for (const std::string& name : names_leaving_atime(root)) {
    const std::string path = root + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) times += access_times(path, age, runner);
    if (S_ISDIR(st.st_mode) && runner != 0 && st.st_uid != runner) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    if (age) {
      const struct timespec old[2] = {{time(nullptr) - 3 * 24 * 3600, 0}, {0, UTIME_OMIT}};
      utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW);
      lstat(path.c_str(), &st);
    }
    times += path + " atime=" + std::to_string(st.st_atim.tv_sec) + "\n";
  }
  return times;
}

std::string snapshot(const std::string& root) {
  std::vector<std::string> lines;
  add_snapshot(root, ".", &lines);
  std::sort(lines.begin(), lines.end());
  return join_lines(lines);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The output of a check without its first line and its summary, and that of
// the real run without its first line: the two must be equal.
std::string comparable(const std::string& out, int drop_summary) {
  std::vector<std::string> lines = lines_of(out);
  std::vector<std::string> kept;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (drop_summary && lines[i].rfind("Check: ", 0) == 0) continue;
    kept.push_back(lines[i]);
  }
  return join_lines(kept);
}

std::string summary_of(const std::string& out) {
  std::vector<std::string> kept;
  for (const std::string& line : lines_of(out)) {
    if (line.rfind("Check: ", 0) == 0) kept.push_back(line);
  }
  return join_lines(kept);
}

// The number at the start of `line` after `prefix`, or -1 when the line
// does not start so.
long number_after(const std::string& line, const char* prefix) {
  if (line.rfind(prefix, 0) != 0) return -1;
  return std::strtol(line.c_str() + std::strlen(prefix), nullptr, 10);
}

// "" when the summary of the check `out` adds up with the lines above it:
// every Move line is a move or a move said twice, every failure is counted
// once, and the errors it sorts are the errors the run counted.
std::string reconcile(const std::string& out) {
  long move_lines = 0, errors = 0, moves = -1, failing = -1, lines = -1, twice = 0, sorted = 0;
  long sorted_failing = 0;
  for (const std::string& line : lines_of(out)) {
    if (line.rfind("Move ", 0) == 0) move_lines++;
    long n;
    if ((n = number_after(line, "Warning, see skerrow.log, ")) >= 0) errors = n;
    if (line == "Check: nothing to do") moves = failing = 0;
    if ((n = number_after(line, "Check: ")) < 0) continue;
    if (line.find(" moves, ") != std::string::npos) {
      moves = n;
      failing = std::strtol(line.c_str() + line.find(" moves, ") + 8, nullptr, 10);
    } else if (line.find(" Move lines, as ") != std::string::npos) {
      lines = n;
      twice = std::strtol(line.c_str() + line.find(" as ") + 4, nullptr, 10);
    } else if (line.find(" would fail with: ") != std::string::npos) {
      sorted_failing += n;
      sorted += n;
    } else if (line.find(" more errors of moves") != std::string::npos ||
               line.find(" other errors: ") != std::string::npos ||
               line.find(" names at more than one place") != std::string::npos) {
      sorted += n;
    }
  }
  if (lines < 0) lines = moves;
  std::ostringstream why;
  if (moves < 0) why << "no count of moves; ";
  if (lines != move_lines || moves + twice != lines) {
    why << move_lines << " Move lines against " << lines << " = " << moves << " + " << twice
        << "; ";
  }
  if (sorted_failing != failing) why << failing << " failing against " << sorted_failing << "; ";
  if (failing > moves) why << failing << " failing of " << moves << " moves; ";
  if (sorted != errors) why << errors << " errors against " << sorted << " sorted; ";
  return why.str();
}

// A process id that no process has now.
pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Has a child process hold an fcntl write lock on `path` for longer than the
// check and the run after it take (each waits for the lock a few seconds);
// the child ends by itself.
void hold_record_lock(const std::string& path) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Nothing to say: a test runner waits for output pipes to close.
    close(1);
    close(2);
    int fd = open(path.c_str(), O_RDWR);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const char state = fd >= 0 && fcntl(fd, F_SETLK, &whole) == 0 ? 'y' : 'n';
    if (write(ready[1], &state, 1) != 1) _exit(1);
    sleep(15);
    _exit(0);
  }
  char state = 'n';
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(state, 'y');
}

// Fills the file system of `path` with a new file there, to the last block.
void fill_up(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
}

// One spool with one obstacle. `make` builds it below `dir` (the spool is
// `dir`/spool) and returns "" or why the case cannot run here; `expected`
// is a line the real run prints because of the obstacle, and `summary` one
// the check closes with.
struct CheckCase {
  const char* name;
  const char* hash;
  std::function<std::string(const std::string& dir)> make;
  const char* expected;
  const char* summary;
  int unprivileged = 0;
};

std::string mount_other(const std::string& dir, const char* rel, const char* options) {
  make_dir(dir + "/" + rel);
  return mount_private_tmpfs(dir + "/" + rel, options);
}

const std::vector<CheckCase>& cases() {
  static const std::vector<CheckCase> all = {
      {"one-byte mailbox placed under its own letter", "2",
       [](const std::string& d) {
         // Listed newest first and walked oldest first: "abc" meets the
         // mailbox "a" where its letter directory must be.
         std::string why = mount_private_tmpfs(d + "/spool", "size=1m,mode=0755");
         if (!why.empty()) return why;
         write_file(d + "/spool/abc", "mail\n");
         write_file(d + "/spool/alice", "mail\n");
         write_file(d + "/spool/bob", "mail\n");
         write_file(d + "/spool/a", "x");
         return std::string();
       },
       "Move spool/a --> spool/a/a", "Check: 5 Move lines, as 1 moves say theirs twice"},
      {"one-byte mailbox placed under its own letter, among thousands", "2",
       [](const std::string& d) {
         // A listing this large is searched by name only once a name is
         // asked for away from where the walk is in it: here the letter
         // "a", which the last mailbox listed already holds.
         std::string why = mount_private_tmpfs(d + "/spool", "size=64m,mode=0755");
         if (!why.empty()) return why;
         write_file(d + "/spool/abc", "mail\n");
         for (int i = 0; i < 9000; ++i) write_file(d + "/spool/m" + std::to_string(i), "mail\n");
         write_file(d + "/spool/a", "x");
         // Only a listing of a directory that last changed more than a
         // tick of the clock before is told to have stood still while listed.
         usleep(50000);
         return std::string();
       },
       "Move spool/a --> spool/a/a", "Check: 9003 Move lines, as 1 moves say theirs twice"},
      {"one-byte mailbox back to flat once its letter directory empties", "0",
       [](const std::string& d) {
         make_dir(d + "/spool/q");
         make_dir(d + "/spool/q/u");
         write_file(d + "/spool/q/q", "mail of q\n");
         write_file(d + "/spool/q/u/quinn", "mail\n");
         return std::string();
       },
       "Move spool/q/q --> spool/q", "Check: 2 moves, 0 would fail"},
      {"one-byte mailbox back to flat where its letter directory is a mount point", "0",
       [](const std::string& d) {
         // "j" is where the one-level layout keeps "q".
         std::string why = mount_other(d, "spool/q", "size=64k,mode=0755");
         if (!why.empty()) return why;
         make_dir(d + "/spool/j");
         write_file(d + "/spool/j/q", "mail of q\n");
         return std::string();
       },
       "Rename failed Device or resource busy",
       "Check: 1 would fail with: Rename failed Device or resource busy"},
      {".bin directory moved into a letter directory the run made, listed after it", "2",
       [](const std::string& d) {
         // A file system that lists its newest names first: "b" lists the
         // letter directory "z" the run makes before "bz.bin", so the walk
         // moves "bz.bin" into "z" and then lists "z".
         std::string why = mount_private_tmpfs(d + "/spool", "size=1m,mode=0755");
         if (!why.empty()) return why;
         write_file(d + "/spool/bzm", "mail\n");
         make_dir(d + "/spool/b");
         make_dir(d + "/spool/b/bz.bin");
         write_file(d + "/spool/b/bz.bin/note", "kept\n");
         return std::string();
       },
       "Processing Directory spool/b/z\nProcessing Bin Directory bz.bin",
       "Check: 2 moves, 0 would fail"},
      {".bin directory moved into a letter directory the spool has, listed after it", "2",
       [](const std::string& d) {
         // Listed newest first: the walk moves "aAu.bin" into the letter
         // directory "a/a" before it lists "a/a", which then shows it, and
         // the mailbox "a" cannot take the place of that directory.
         std::string why = mount_private_tmpfs(d + "/spool", "size=1m,mode=0755");
         if (!why.empty()) return why;
         make_dir(d + "/spool/aAu.bin");
         write_file(d + "/spool/aAu.bin/note", "kept\n");
         make_dir(d + "/spool/a");
         make_dir(d + "/spool/a/a");
         make_dir(d + "/spool/A");
         write_file(d + "/spool/A/a", "mail of a\n");
         return std::string();
       },
       "Processing Directory spool/a/a\nProcessing Bin Directory aAu.bin",
       "Check: 1 would fail with: Rename failed Directory not empty: ... stays there"},
      {"a move said again in a chain fails again, still one failed move", "1",
       [](const std::string& d) {
         // "ke" needs the name "a" as its letter directory, so the one-letter
         // mailbox "a", which failed at its own turn (its place "t" is a
         // duplicate's name), is tried again in ke's chain.
         write_file(d + "/spool/t", "mail of t\n");
         make_dir(d + "/spool/q");
         write_file(d + "/spool/q/t", "another t\n");
         write_file(d + "/spool/a", "mail of a\n");
         write_file(d + "/spool/ke", "mail of ke\n");
         return std::string();
       },
       "Move spool/ke --> spool/a/ke\nMove spool/a --> spool/t/a\nRename failed Not a directory: "
       "spool/t stays there",
       "Check: 2 moves, 2 would fail"},
      {"files where letter directories of both levels must be", "2",
       [](const std::string& d) {
         make_dir(d + "/spool/a");
         write_file(d + "/spool/a/b", "x");
         write_file(d + "/spool/b", "y");
         write_file(d + "/spool/abc", "mail\n");
         return std::string();
       },
       "Rename failed Not a directory: spool/a/b stays there",
       "Check: 1 would fail with: Rename failed Not a directory: ... stays there"},
      {"a name at two places, neither its own", "2",
       [](const std::string& d) {
         make_dir(d + "/spool/i");
         write_file(d + "/spool/i/abc", "one\n");
         write_file(d + "/spool/abc", "two\n");
         write_file(d + "/spool/bob", "mail\n");
         return std::string();
       },
       "Skipping duplicate name abc at 2 places: spool/abc spool/i/abc",
       "Check: 1 names at more than one place, left where they are"},
      {"existing destination", "0",
       [](const std::string& d) {
         make_dir(d + "/spool/a");
         write_file(d + "/spool/a/abc", "one\n");
         write_file(d + "/spool/abc", "two\n");
         return std::string();
       },
       // The copy at its place keeps it, and both places are named.
       "Rename failed File exists\nSkipping duplicate name abc at 2 places: spool/abc spool/a/abc",
       "Check: 1 would fail with: Rename failed File exists"},
      {"letter directory of another user", "2",
       [](const std::string& d) {
         make_dir(d + "/spool/a");
         if (chown((d + "/spool/a").c_str(), 4321, 4321) != 0) return std::string("needs root");
         write_file(d + "/spool/abc", "mail\n");
         write_file(d + "/spool/ann", "mail\n");
         return std::string();
       },
       "Untrusted directory spool/a owned by uid 4321, left alone",
       // Both moves fail because of it, whichever meets it first.
       "Check: 2 would fail with: Untrusted directory ... owned by uid 4321, left alone"},
      {"link where a letter directory should be", "2",
       [](const std::string& d) {
         make_dir(d + "/elsewhere");
         EXPECT_EQ(symlink("../elsewhere", (d + "/spool/a").c_str()), 0);
         write_file(d + "/spool/abc", "mail\n");
         return std::string();
       },
       "Rename failed Not a directory: spool/a stays there", "Check: 1 moves, 1 would fail"},
      {"copies that do not all fit on the other file system", "2",
       [](const std::string& d) {
         std::string why = mount_other(d, "spool/a", "size=24k,mode=0755");
         if (!why.empty()) return why;
         write_file(d + "/spool/abc", mail_of_size(9000));
         write_file(d + "/spool/abd", mail_of_size(9000));
         write_file(d + "/spool/abe", mail_of_size(9000));
         write_file(d + "/spool/bee", "mail\n");
         return std::string();
       },
       "Rename failed No space left on device", "Check: 4 moves, 1 would fail"},
      {"moves out of a full file system, after a tree copied out of it made room", "2",
       [](const std::string& d) {
         // Walked oldest first: the copy of the tree frees its blocks in x,
         // which the dot-locks of the copies after it take.
         std::string why = mount_other(d, "spool/x", "size=64k,mode=0755");
         if (!why.empty()) return why;
         make_dir(d + "/spool/x/zed.bin");
         write_file(d + "/spool/x/zed.bin/note", mail_of_size(8000));
         for (const char* name : {"alice", "bob", "carol", "dave", "erin", "frank"}) {
           write_file(d + "/spool/x/" + name, "mail\n");
         }
         fill_up(d + "/spool/x/zfull");
         return std::string();
       },
       "Move spool/x/frank --> spool/f/r/frank", "Check: 8 moves, 0 would fail"},
      {"a sparse mailbox larger than the other file system", "2",
       [](const std::string& d) {
         std::string why = mount_other(d, "spool/a", "size=64k,mode=0755");
         if (!why.empty()) return why;
         // A gigabyte of which one byte is data: its copy takes one block.
         const std::string sparse = d + "/spool/abc";
         write_file(sparse, "");
         if (truncate(sparse.c_str(), (1 << 30) - 1) != 0) return std::string("no sparse file");
         std::FILE* f = std::fopen(sparse.c_str(), "a");
         if (f == nullptr) return std::string("no sparse file");
         std::fputs("x", f);
         std::fclose(f);
         return std::string();
       },
       "Move spool/abc --> spool/a/b/abc", "Check: 1 moves, 0 would fail"},
      {"letter directory on a read-only file system", "2",
       [](const std::string& d) {
         std::string why = mount_other(d, "spool/a", "size=64k,mode=0755");
         if (!why.empty()) return why;
         if (mount("none", (d + "/spool/a").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) !=
             0) {
           return std::string("cannot remount read-only: ") + strerror(errno);
         }
         write_file(d + "/spool/abc", "mail\n");
         write_file(d + "/spool/bob", "mail\n");
         return std::string();
       },
       "Rename failed Read-only file system",
       "Check: 1 would fail with: Rename failed Read-only file system"},
      {"a spool on a read-only file system, back to flat", "0",
       [](const std::string& d) {
         std::string why = mount_private_tmpfs(d + "/spool", "size=64k,mode=0755");
         if (!why.empty()) return why;
         make_dir(d + "/spool/a");
         make_dir(d + "/spool/a/b");
         write_file(d + "/spool/a/b/abc", "mail\n");
         write_file(d + "/spool/a/b/abd", "mail\n");
         if (mount("none", (d + "/spool").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
           return std::string("cannot remount read-only: ") + strerror(errno);
         }
         return std::string();
       },
       "Rename failed Read-only file system",
       "Check: 2 would fail with: Rename failed Read-only file system"},
      {"a mailbox attribute the other file system cannot hold", "2",
       [](const std::string& d) {
         make_dir(d + "/spool/a");
         std::string why = mount_private(d + "/spool/a", "ramfs", "mode=0755");
         if (!why.empty()) return why;
         write_file(d + "/spool/abc", "mail\n");
         if (setxattr((d + "/spool/abc").c_str(), "user.note", "x", 1, 0) != 0) {
           return std::string("no user attributes here: ") + strerror(errno);
         }
         return std::string();
       },
       "Rename failed cannot keep user.note: Operation not supported",
       "Check: 1 would fail with: Rename failed cannot keep user.note: Operation not supported"},
      {"dot-lock held by a live process", "2",
       [](const std::string& d) {
         std::string why = mount_other(d, "spool/a", "size=64k,mode=0755");
         if (!why.empty()) return why;
         write_file(d + "/spool/abc", "mail\n");
         write_file(d + "/spool/abc.lock", std::to_string(getpid()) + "\n");
         return std::string();
       },
       "Rename failed mailbox is locked",
       "Check: 1 would fail with: Rename failed mailbox is locked"},
      {"record lock held by a live process", "2",
       [](const std::string& d) {
         std::string why = mount_other(d, "spool/a", "size=64k,mode=0755");
         if (!why.empty()) return why;
         write_file(d + "/spool/abc", "mail\n");
         hold_record_lock(d + "/spool/abc");
         return std::string();
       },
       "Rename failed mailbox is locked",
       "Check: 1 would fail with: Rename failed mailbox is locked"},
      {"dot-lock of a dead process", "2",
       [](const std::string& d) {
         std::string why = mount_other(d, "spool/a", "size=64k,mode=0755");
         if (!why.empty()) return why;
         write_file(d + "/spool/abc", "mail\n");
         write_file(d + "/spool/abc.lock", std::to_string(dead_pid()) + "\n");
         return std::string();
       },
       "Move spool/abc --> spool/a/b/abc", "Check: 1 moves, 0 would fail"},
      {"finished copy of a killed run, and a different file at a destination", "2",
       [](const std::string& d) {
         std::string why = mount_other(d, "spool/a", "size=64k,mode=0755");
         if (!why.empty()) return why;
         make_dir(d + "/spool/a/b");
         write_file(d + "/spool/abc", "mail\n");
         write_file(d + "/spool/a/b/abc", "mail\n");
         write_file(d + "/spool/abd", "mail\n");
         write_file(d + "/spool/a/b/abd", "other\n");
         return std::string();
       },
       "Cannot copy as dst file exists already spool/a/b/abd Invalid cross-device link",
       "Check: 1 would fail with: Cannot copy as dst file exists already ... Invalid cross-device "
       "link"},
      {"skipped names and leftovers of a killed run", "2",
       [](const std::string& d) {
         write_file(d + "/spool/a\\b", "mail\n");
         write_file(d + "/spool/.skerrow-new-1-0", "half\n");
         make_dir(d + "/spool/.skerrow-new-1-1");
         make_dir(d + "/spool/longer");
         return std::string();
       },
       "Skipping name with backslash spool/a\\b", "Check: nothing to do"},
      {"a run without root's rights", "2",
       [](const std::string& d) {
         if (chmod((d + "/spool").c_str(), 01777) != 0) return std::string("chmod refused");
         write_file(d + "/spool/abc", "mail\n");
         write_file(d + "/spool/bob", "mail\n");
         make_dir(d + "/spool/c");
         make_dir(d + "/spool/c/a");
         write_file(d + "/spool/carol", "mail\n");
         give_to_unprivileged(d + "/spool/abc");
         give_to_unprivileged(d + "/spool/carol");
         return std::string();
       },
       "Rename failed Operation not permitted", "Check: 3 moves, 3 would fail", 1},
      {"a run without root's rights, from a sticky spool into a letter directory of root's", "2",
       [](const std::string& d) {
         // Taking "bob" out of the sticky spool is refused before the
         // letter directory it cannot write is looked at.
         if (chmod((d + "/spool").c_str(), 01777) != 0) return std::string("chmod refused");
         write_file(d + "/spool/bob", "mail\n");
         make_dir(d + "/spool/b");
         make_dir(d + "/spool/b/o");
         return std::string();
       },
       "Rename failed Operation not permitted",
       "Check: 1 would fail with: Rename failed Operation not permitted", 1},
      {"a run without root's rights, linking a mailbox of root's", "0",
       [](const std::string& d) {
         // The one-byte mailbox "q" gives its name to the flat layout by a
         // second link first, which the kernel refuses for another's file
         // before it looks at the spool it cannot write.
         if (read_file("/proc/sys/fs/protected_hardlinks") != "1\n") {
           return std::string("needs fs.protected_hardlinks = 1");
         }
         make_dir(d + "/spool/q");
         write_file(d + "/spool/q/q", "mail of q\n");
         return std::string();
       },
       "Rename failed Operation not permitted",
       "Check: 1 would fail with: Rename failed Operation not permitted", 1},
      {"a run whose rights come from an access control list", "2",
       [](const std::string& d) {
         make_dir(d + "/spool/a");
         make_dir(d + "/spool/a/b");
         write_file(d + "/spool/abc", "mail\n");
         write_file(d + "/spool/andy", "mail\n");
         const std::string grant =
             "setfacl -R -m u:" + std::to_string(kUnprivilegedId) + ":rwx " + d + "/spool";
         if (geteuid() != 0 || std::system(grant.c_str()) != 0) {
           return std::string("needs root and setfacl (Debian package acl)");
         }
         return std::string();
       },
       "Move spool/abc --> spool/a/b/abc", "Check: 2 moves, 1 would fail", 1},
  };
  return all;
}

class CheckAgainstRun : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CheckAgainstRun, ChangesNothingAndPrintsWhatTheRunPrints) {
  const CheckCase& c = cases()[GetParam()];
  const std::string dir = make_temp_dir();
  make_dir(dir + "/spool");
  const std::string why = c.make(dir);
  if (!why.empty()) {
    remove_tree(dir);
    GTEST_SKIP() << why;
  }
  auto run = [&](const char* mode) {
    const std::vector<std::string> args = {"-hash", c.hash, "-path", "spool", mode};
    return c.unprivileged ? run_tool_unprivileged(dir, args) : run_tool(dir, args);
  };
  // The run writes its log there; the spool stays root's.
  if (c.unprivileged && geteuid() == 0) {
    ASSERT_EQ(chown(dir.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  }
  const uid_t runner = c.unprivileged ? kUnprivilegedId : 0;
  const std::string read_before = access_times(dir + "/spool", 1, runner);
  const std::string before = snapshot(dir + "/spool");
  const RunResult check = run("-check");
  // Read or not, no mailbox looks read: a check leaves access times alone.
  EXPECT_EQ(access_times(dir + "/spool", 0, runner), read_before) << c.name;
  EXPECT_EQ(snapshot(dir + "/spool"), before) << c.name << "\n" << check.out;
  const std::string check_log = read_file(dir + "/skerrow.log");
  const RunResult doit = run("-doit");

  EXPECT_EQ(check.out.rfind("Checking a conversion of files under (spool) to hash ", 0), 0u);
  EXPECT_EQ(comparable(check.out, 1), comparable(doit.out, 0)) << c.name;
  EXPECT_NE(doit.out.find(std::string(c.expected) + "\n"), std::string::npos) << c.name << "\n"
                                                                              << doit.out;
  EXPECT_NE(summary_of(check.out).find(std::string(c.summary) + "\n"), std::string::npos)
      << c.name << "\n"
      << check.out;
  EXPECT_EQ(reconcile(check.out), "") << c.name << "\n" << check.out;
  EXPECT_EQ(check.status, doit.status) << c.name;
  EXPECT_EQ(check.err, doit.err) << c.name;
  // The check's log is what it printed, errors marked as in any run; the
  // real run kept it as the first earlier log.
  EXPECT_EQ(read_file(dir + "/skerrow.log.1"), check_log);
  std::string unmarked = check_log;
  for (std::size_t at; (at = unmarked.find("ERROR: ")) != std::string::npos;) unmarked.erase(at, 7);
  EXPECT_EQ(unmarked, check.out);
  remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Obstacles, CheckAgainstRun,
                         ::testing::Range<std::size_t>(0, cases().size()));

// What the caller of each kind of run learns from its exit status.
TEST(ExitStatus, SaysWhetherTheRunEndedCleanFailedOrWasMistyped) {
  const std::string dir = make_temp_dir();
  make_dir(dir + "/spool");
  write_file(dir + "/spool/abc", "mail\n");
  // A link where the letter directory a must be: the two-level moves fail.
  ASSERT_EQ(symlink("nowhere", (dir + "/spool/a").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> table = {
      {{}, 0},
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{"--doit"}, 2},
      {{"-hash", "2", "-path"}, 2},
      {{"-hash", "2"}, 2},
      {{"-path", "spool", "-doit"}, 2},
      {{"-hash", "two", "-path", "spool", "-doit"}, 2},
      {{"-hash", "3", "-path", "spool", "-doit"}, 2},
      {{"-hash", "2", "-path", "missing", "-doit"}, 2},
      {{"-hash", "0", "-path", "spool"}, 0},
      {{"-hash", "2", "-path", "spool"}, 0},
      {{"-hash", "2", "-path", "spool", "-check"}, 1},
      {{"-check", "-hash", "1", "-path", "spool", "-doit"}, 0},
      {{"-hash", "2", "-path", "spool", "-doit"}, 1},
      {{"-hash", "0", "-path", "spool", "-doit"}, 0},
  };
  const std::string before = snapshot(dir + "/spool");
  for (const Case& c : table) {
    EXPECT_EQ(run_tool(dir, c.args).status, c.status) << join_lines(c.args);
    if (c.args.size() > 4 && c.args[0] == "-check") {
      // With -doit too, a check changes nothing.
      EXPECT_EQ(snapshot(dir + "/spool"), before);
    }
  }
  remove_tree(dir);
}

class KeptLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    make_dir(dir_ + "/spool");
  }
  void TearDown() override { remove_tree(dir_); }
  std::string log(int i) const {
    return dir_ + "/skerrow.log" + (i == 0 ? std::string() : "." + std::to_string(i));
  }
  void fill(int last) {
    for (int i = 0; i <= last; ++i) write_file(log(i), "run " + std::to_string(i) + "\n");
  }
  std::string dir_;
};

TEST_F(KeptLogs, EachRunShiftsTheEarlierLogsAndDropsTheTenth) {
  fill(9);
  RunResult r = run_tool(dir_, {"-hash", "0", "-path", "spool"});
  EXPECT_EQ(read_file(log(0)), r.out);
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(read_file(log(i)), "run " + std::to_string(i - 1) + "\n");
  EXPECT_FALSE(path_exists(log(10)));
}

TEST_F(KeptLogs, AGapEndsTheShiftAndATypoTouchesNothing) {
  fill(3);
  remove((log(2)).c_str());
  EXPECT_EQ(run_tool(dir_, {"--doit"}).status, 2);
  EXPECT_EQ(read_file(log(0)), "run 0\n");
  run_tool(dir_, {"-hash", "0", "-path", "spool"});
  EXPECT_EQ(read_file(log(1)), "run 0\n");
  EXPECT_EQ(read_file(log(2)), "run 1\n");
  EXPECT_EQ(read_file(log(3)), "run 3\n");
  EXPECT_FALSE(path_exists(log(4)));
}

// The chain of logs as letters, newest first: D for a run that changed the
// spool, P for one that changed nothing, "-" for a free name.
TEST_F(KeptLogs, ARunThatChangesNothingNeverDropsTheLogOfOneThatDid) {
  const char kDoit[] = "Converting files under (spool) to hash 0\n";
  const char kDry[] = "Pretending to convert files under (spool) to hash 0\n";
  struct Case {
    const char* before;  // skerrow.log, then .1 to .9
    const char* run;     // "-doit", "-check" or "" for a dry run
    const char* after;   // the chain after the run, its own log first
  };
  const Case cases[] = {
      // Room left: nothing is dropped, whatever the kinds.
      {"DDDD------", "", "PDDDD-----"},
      // Full: a -doit run drops the oldest, whatever it is.
      {"DDDDDDDDDD", "-doit", "DDDDDDDDDD"},
      {"PPPPPPPPPD", "-doit", "DPPPPPPPPP"},
      // Full: a dry run or a check drops the oldest log of a run like it.
      {"PPPPPPPPPD", "", "PPPPPPPPPD"},
      {"DPDDDDDDDD", "-check", "PDDDDDDDDD"},
      {"PDDDDDDDDD", "", "PDDDDDDDDD"},
      {"DDPDPDDDDD", "", "PDDPDDDDDD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " " + c.run);
    remove_tree(dir_);
    SetUp();
    // Each log says which earlier run it was, so a shifted one is told apart.
    for (int i = 0; i <= 9; ++i) {
      if (c.before[i] == '-') continue;
      write_file(log(i), std::string(c.before[i] == 'D' ? kDoit : kDry) + "run " +
                             std::to_string(i) + "\n");
    }
    std::vector<std::string> args = {"-hash", "0", "-path", "spool"};
    if (*c.run != '\0') args.push_back(c.run);
    RunResult r = run_tool(dir_, args);
    EXPECT_EQ(r.err, "");
    std::string after;
    for (int i = 0; i <= 9; ++i) {
      const std::string text = read_file(log(i));
      after += text == "<missing>" ? '-' : text.rfind(kDoit, 0) == 0 ? 'D' : 'P';
    }
    EXPECT_EQ(after, c.after);
    EXPECT_FALSE(path_exists(log(10)));
    // The kept logs keep their order: the runs named in them only grow older.
    int previous = -1;
    for (int i = 1; i <= 9; ++i) {
      const std::string text = read_file(log(i));
      const std::size_t at = text.find("run ");
      if (at == std::string::npos) continue;
      const int run = std::stoi(text.substr(at + 4));
      EXPECT_GT(run, previous) << "skerrow.log." << i;
      previous = run;
    }
  }
}

TEST_F(KeptLogs, ARunThatChangesNothingWritesNoLogWhenEveryKeptOneChangedTheSpool) {
  for (int i = 0; i <= 9; ++i) {
    write_file(log(i), "Converting files under (spool) to hash 0\nrun " + std::to_string(i) + "\n");
  }
  RunResult r = run_tool(dir_, {"-hash", "0", "-path", "spool", "-check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Check: nothing to do\n"), std::string::npos);
  EXPECT_EQ(r.err,
            "skerrow.log: not written: every kept log is of a -doit run, which a run that changes "
            "nothing never drops; this run writes no log\n");
  for (int i = 0; i <= 9; ++i) {
    EXPECT_EQ(read_file(log(i)),
              "Converting files under (spool) to hash 0\nrun " + std::to_string(i) + "\n");
  }
  // The next -doit run drops the oldest as ever.
  r = run_tool(dir_, {"-hash", "0", "-path", "spool", "-doit"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(log(0)), r.out);
  EXPECT_EQ(read_file(log(9)), "Converting files under (spool) to hash 0\nrun 8\n");
}

TEST_F(KeptLogs, OnlyTheUsersOwnPlainFilesAreRenamed) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  };
  const std::vector<Case> table = {
      {"a link", [](const std::string& at) { EXPECT_EQ(symlink("/etc/passwd", at.c_str()), 0); }},
      {"a second link",
       [](const std::string& at) {
         write_file(at + ".other", "planted\n");
         EXPECT_EQ(link((at + ".other").c_str(), at.c_str()), 0);
       }},
      {"another user's file",
       [](const std::string& at) {
         write_file(at, "planted\n");
         if (geteuid() == 0) {
           EXPECT_EQ(chown(at.c_str(), 4321, 4321), 0);
         }
       }},
  };
  for (const Case& c : table) {
    if (std::string(c.what) == "another user's file" && geteuid() != 0) {
      continue;
    }
    // The planted name ends the chain: the name before it is dropped, as
    // the tenth is, and the previous log is still kept.
    for (int planted : {3, 1}) {
      SCOPED_TRACE(std::string(c.what) + " as skerrow.log." + std::to_string(planted));
      remove_tree(dir_);
      SetUp();
      for (int i = 0; i < planted; ++i) write_file(log(i), "run " + std::to_string(i) + "\n");
      c.plant(log(planted));
      struct stat before;
      ASSERT_EQ(lstat(log(planted).c_str(), &before), 0);
      RunResult r = run_tool(dir_, {"-hash", "0", "-path", "spool"});
      struct stat after;
      ASSERT_EQ(lstat(log(planted).c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_FALSE(path_exists(log(planted + 1)));
      if (planted == 3) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(log(0)), r.out);
        EXPECT_EQ(read_file(log(1)), "run 0\n");
        EXPECT_EQ(read_file(log(2)), "run 1\n");
      } else {
        // No place to keep the previous log: this run writes none, and says so.
        EXPECT_EQ(r.err,
                  "skerrow.log: kept as it is: skerrow.log.1 is not the running user's own "
                  "file; this run writes no log\n");
        EXPECT_EQ(read_file(log(0)), "run 0\n");
        EXPECT_NE(r.out, "");
      }
    }
  }
}

}  // namespace
