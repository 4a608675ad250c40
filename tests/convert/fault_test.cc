// Moves that meet a real fault of a real file system: letter directory t of
// the spool is a small tmpfs in a private mount namespace, so every move of
// an entry tu... to t/u/ has to cross file systems. Faults that depend on a
// moment inside the run (a source that vanishes, a destination that appears)
// are placed there by wrapping one call of the platform table in a child
// running the same library.
#include "support/fault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/spool.h"

namespace {

using Lines = std::vector<std::string>;

// Larger than the 64k tmpfs, so a copy runs out of space part-way.
const std::string kMail = mail_of_size(100000);

// The paths as the run names them (it works in the directory above spool).
const char kSource[] = "spool/tuvo";
const char kDestination[] = "spool/t/u/tuvo";

void write_mailbox(const std::string& spool) { write_file(spool + "/tuvo", kMail); }

// A mailbox the small tmpfs can hold, for faults that must not be masked by
// a full destination.
const char kSmallMail[] = "From small\n";
void write_small_mailbox(const std::string& spool) { write_file(spool + "/tuvo", kSmallMail); }

void make_bin_directory(const std::string& spool) {
  make_dir(spool + "/tuvo.bin");
  write_file(spool + "/tuvo.bin/inner", "kept\n");
}

// The spool as sorted relative paths: directories end in "/", links carry
// "@" and their target, FIFOs "|", sockets "=socket", files "=" and their
// content. Special files are never opened.
void collect_tree(const std::string& root, const std::string& rel, Lines* out) {
  for (const std::string& name : listing_order(root + rel)) {
    const std::string path = root + rel + "/" + name;
    const std::string shown = (rel.empty() ? "" : rel.substr(1) + "/") + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out->push_back(shown + "/");
      collect_tree(root, rel + "/" + name, out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[256];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      out->push_back(shown + "@" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
    } else if (S_ISFIFO(st.st_mode)) {
      out->push_back(shown + "|");
    } else if (S_ISSOCK(st.st_mode)) {
      out->push_back(shown + "=socket");
    } else {
      out->push_back(shown + "=" + read_file(path));
    }
  }
}

Lines spool_tree(const std::string& spool) {
  Lines entries;
  collect_tree(spool, "", &entries);
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The log holds the output with "ERROR: " before every counted line; a
// duplicate's line that follows a failed move is part of that failure.
std::string as_logged(const std::string& out) {
  static const char* const kCounted[] = {
      "Rename failed ", "Rename FAILED ",          "Cannot copy ", "Could not ", "Warning, see ",
      "Interrupted",    "Skipping duplicate name "};
  static const char kDuplicate[] = "Skipping duplicate name ";
  std::string log;
  size_t start = 0;
  int after_failure = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string line = out.substr(start, end - start);
    int counted_here = 0;
    for (const char* counted : kCounted) {
      if (line.compare(0, strlen(counted), counted) == 0) counted_here = 1;
    }
    if (counted_here && after_failure && line.compare(0, strlen(kDuplicate), kDuplicate) == 0) {
      counted_here = 0;
    }
    if (counted_here) log += "ERROR: ";
    after_failure = line.compare(0, 7, "Rename ") == 0;
    log += line;
    start = end;
  }
  return log;
}

// The wrappers below act once, on the entry the run moves; the run works in
// the directory above spool, so "spool/NAME" reaches it from the test.
int g_fault_done = 0;

int vanish_before_rename(int old_dir, const char* old_path, int new_dir, const char* new_path,
                         unsigned int flags) {
  if (!g_fault_done && strncmp(old_path, "tuvo", 4) == 0) {
    g_fault_done = 1;
    remove_tree(std::string("spool/") + old_path);
  }
  return kRealPlatform.renameat2(old_dir, old_path, new_dir, new_path, flags);
}

int vanish_before_open(int dir_fd, const char* path, int flags, mode_t mode) {
  if (!g_fault_done && strcmp(path, "tuvo") == 0) {
    g_fault_done = 1;
    unlink(kSource);
  }
  return kRealPlatform.openat(dir_fd, path, flags, mode);
}

// Another delivery creates the destination just after the copy found it free.
int appear_after_check(int dir_fd, const char* path, struct stat* st, int flags) {
  int result = kRealPlatform.fstatat(dir_fd, path, st, flags);
  if (result != 0 && !g_fault_done && strcmp(path, "tuvo") == 0) {
    g_fault_done = 1;
    write_file(kDestination, "old mail\n");
  }
  return result;
}

// Mounts read-only what the test just filled, and makes sure it is.
void remount_read_only(const std::string& dir) {
  ASSERT_EQ(mount("none", dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << strerror(errno);
  int fd = open((dir + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_LT(fd, 0);
  ASSERT_EQ(errno, EROFS);
}

struct FaultCase {
  const char* name;
  const char* entry;                          // the entry's name in the spool
  void (*prepare)(const std::string& spool);  // makes the entry and sets the fault
  void (*seam)(Platform* table);              // null: the real binary runs
  std::string lines;                          // the entry's lines, from its Move on
  std::string err;                            // standard error
  int errors;                                 // counted errors before the warning
  Lines after;                                // the spool afterwards
};

// Every case gets a fresh spool with its own empty tmpfs as letter directory t.
class Fault : public ::testing::Test {
 protected:
  void TearDown() override { end_case(); }
  std::string start_case() {
    dir_ = make_temp_dir();
    make_dir(at("spool"));
    make_dir(at("spool/t"));
    return mount_private_tmpfs(at("spool/t"), "size=64k,mode=0755");
  }
  void end_case() {
    if (dir_.empty()) return;
    umount2(at("spool/t").c_str(), MNT_DETACH);
    remove_tree(dir_);
    dir_.clear();
  }
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
};

TEST_F(Fault, NothingIsLostOverwrittenOrLeftHalfCopied) {
  const std::string skip = start_case();
  end_case();
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::string xdev = "Invalid cross-device link";
  // The line saying whose the copy at `path` is: the test's own.
  auto owned = [](const std::string& path) {
    const struct passwd* account = getpwuid(geteuid());
    return "Copy of tuvo at " + path + ": owned by uid " + std::to_string(geteuid()) +
           (account != nullptr ? std::string(" (") + account->pw_name + ")" : "") + "\n";
  };
  const Lines kept = {"t/", "t/u/", "tuvo=" + kMail};
  const FaultCase kCases[] = {
      {"destination file system full part-way", "tuvo", write_mailbox, nullptr,
       "Rename failed No space left on device\n", "", 1, kept},
      {"letter directory on a read-only file system", "tuvo",
       [](const std::string& spool) {
         write_mailbox(spool);
         make_dir(spool + "/t/u");
         remount_read_only(spool + "/t");
       },
       nullptr, "Rename failed Read-only file system\n", "spool/t/u/tuvo: Read-only file system\n",
       1, kept},
      {"missing letter directory on a read-only file system",
       "tuvo",
       [](const std::string& spool) {
         write_mailbox(spool);
         remount_read_only(spool + "/t");
       },
       nullptr,
       "Create failed spool/t/u 30 Read-only file system\n"
       "Rename failed Read-only file system\n",
       "",
       1,
       {"t/", "tuvo=" + kMail}},
      // Across mounts the rename says EXDEV before it looks for the source.
      {"source vanishes between listing and rename",
       "tuvo",
       write_mailbox,
       [](Platform* table) { table->renameat2 = vanish_before_rename; },
       "Rename failed No such file or directory\n",
       "spool/tuvo: No such file or directory\n",
       1,
       {"t/", "t/u/"}},
      {"source vanishes between the cross-device rename and the copy",
       "tuvo",
       write_mailbox,
       [](Platform* table) { table->openat = vanish_before_open; },
       "Rename failed No such file or directory\n",
       "spool/tuvo: No such file or directory\n",
       1,
       {"t/", "t/u/"}},
      {"FIFO",
       "tuvo",
       [](const std::string& spool) { mkfifo((spool + "/tuvo").c_str(), 0600); },
       nullptr,
       "Skipping spool/tuvo, a FIFO is no mailbox\n",
       "",
       0,
       {"t/", "tuvo|"}},
      {"socket",
       "tuvo",
       [](const std::string& spool) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         snprintf(address.sun_path, sizeof address.sun_path, "%s/tuvo", spool.c_str());
         ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0)
             << strerror(errno);
         close(fd);
       },
       nullptr,
       "Skipping spool/tuvo, a socket is no mailbox\n",
       "",
       0,
       {"t/", "tuvo=socket"}},
      {"symbolic link",
       "tuvo",
       [](const std::string& spool) { symlink("/etc/passwd", (spool + "/tuvo").c_str()); },
       nullptr,
       "Skipping spool/tuvo, a symbolic link is no mailbox\n",
       "",
       0,
       {"t/", "tuvo@/etc/passwd"}},
      {"destination present before the run",
       "tuvo",
       [](const std::string& spool) {
         write_mailbox(spool);
         make_dir(spool + "/t/u");
         write_file(spool + "/t/u/tuvo", "old mail\n");
         chmod((spool + "/t/u/tuvo").c_str(), 0);  // unreadable is still there
       },
       nullptr,
       "Cannot copy as dst file exists already spool/t/u/tuvo " + xdev + "\nRename failed " + xdev +
           "\nSkipping duplicate name tuvo at 2 places: spool/tuvo spool/t/u/tuvo\n" +
           owned("spool/tuvo") + owned("spool/t/u/tuvo"),
       "",
       2,
       {"t/", "t/u/", "t/u/tuvo=old mail\n", "tuvo=" + kMail}},
      {"destination created between its check and the copy",
       "tuvo",
       write_small_mailbox,
       [](Platform* table) { table->fstatat = appear_after_check; },
       "Cannot copy as dst file exists already spool/t/u/tuvo " + xdev + "\nRename failed " + xdev +
           "\n",
       "",
       2,
       {"t/", "t/u/", "t/u/tuvo=old mail\n", std::string("tuvo=") + kSmallMail}},
      {".bin directory, letter directory on a read-only file system",
       "tuvo.bin",
       [](const std::string& spool) {
         make_bin_directory(spool);
         make_dir(spool + "/t/u");
         remount_read_only(spool + "/t");
       },
       nullptr,
       "Rename FAILED Read-only file system spool/tuvo.bin spool/t/u/tuvo.bin\n",
       "",
       1,
       {"t/", "t/u/", "tuvo.bin/", "tuvo.bin/inner=kept\n"}},
      {".bin directory vanishes between listing and rename",
       "tuvo.bin",
       make_bin_directory,
       [](Platform* table) { table->renameat2 = vanish_before_rename; },
       "Rename FAILED " + xdev + " spool/tuvo.bin spool/t/u/tuvo.bin\n",
       "",
       1,
       {"t/", "t/u/"}},
  };
  for (const FaultCase& c : kCases) {
    SCOPED_TRACE(c.name);
    end_case();
    ASSERT_EQ(start_case(), "");
    c.prepare(at("spool"));
    if (HasFatalFailure()) return;
    const int t_first = listing_order(at("spool"))[0] != "t";  // walked in reverse order
    const int t_u_before = path_exists(at("spool/t/u"));
    const std::vector<std::string> args = {"-hash", "2", "-path", "spool", "-doit"};
    RunResult r;
    if (c.seam == nullptr) {
      r = run_tool(dir_, args);
    } else {
      Platform table = kRealPlatform;
      c.seam(&table);
      g_fault_done = 0;
      r = run_skerrow_in_child(dir_, args, table);
    }
    const int t_u_after = path_exists(at("spool/t/u"));
    std::string t_lines = "Processing Directory spool/t\n";
    if (t_first ? t_u_before : t_u_after) t_lines += "Processing Directory spool/t/u\n";
    const std::string entry = c.entry;
    // What is no mailbox is never moved: its line alone, not counted.
    std::string block = c.lines.rfind("Skipping ", 0) == 0
                            ? c.lines
                            : "Move spool/" + entry + " --> spool/t/u/" + entry + "\n" + c.lines;
    if (entry.find(".bin") != std::string::npos) {
      block = "Processing Bin Directory " + entry + "\n" + block;
    }
    const std::string out =
        "Converting files under (spool) to hash 2\n"
        "Processing Directory spool\n" +
        (t_first ? t_lines + block : block + t_lines) +
        (c.errors == 0 ? std::string()
                       : "Warning, see skerrow.log, " + std::to_string(c.errors) +
                             " possibly fatal errors occured\n");
    EXPECT_EQ(r.status, status_after(r.out));
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(at("skerrow.log")), as_logged(out));
    EXPECT_EQ(spool_tree(at("spool")), c.after);
  }
}

}  // namespace
