/*
 * Runs the binary for the tests and builds, reads and removes the spools they use. Each run forks
 * a child that writes to unlinked temporary files, may drop to other credentials, and then execs
 * the binary. The parent may watch the child against a deadline without reaping it, then reaps it
 * and reads both files back from the start. remove_tree also deletes the run lock named after each
 * directory it removes.
 */
#include "support/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// The child wrote through the same open file description, so the offset sits at the end of its
// output; rewinding first is what makes the read see it.
std::string slurp_fd(int fd) {
  std::string text;
  char buffer[65536];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

void remove_run_lock(const struct stat& dir) {
  // Root's locks are under /run/skerrow, anyone else's under /run/user/<uid>/skerrow; device 8:1
  // with inode 1234 gives "/8.1.1234.lock" here.
  const std::string base = geteuid() == 0 ? std::string("/run/skerrow")
                                          : "/run/user/" + std::to_string(geteuid()) + "/skerrow";
  char name[96];
  std::snprintf(name, sizeof name, "/%u.%u.%llu.lock", major(dir.st_dev), minor(dir.st_dev),
                static_cast<unsigned long long>(dir.st_ino));
  // There is often no lock to remove, so a failing unlink is ignored.
  unlink((base + name).c_str());
}

namespace {

int unlink_entry(const char* path, const struct stat* st, int type, struct FTW*) {
  // FTW_DP comes only with FTW_DEPTH, after the directory's contents are gone, with `st`
  // describing the directory itself, so its lock goes just before it does.
  if (type == FTW_DP) remove_run_lock(*st);
  return ::remove(path);
}

int give_entry(const char* path, const struct stat*, int, struct FTW*) {
  // lchown changes a link itself and not its target; a failure returns -1, which ends the nftw
  // walk there.
  return lchown(path, kUnprivilegedId, kUnprivilegedId);
}

// `rel` is "" at the root or starts with "/", which `shown` drops: rel "/spool/t" and name "u"
// give "spool/t/u".
void collect(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  for (const std::string& name : listing_order(root + rel)) {
    std::string path = root + rel + "/" + name;
    std::string shown = (rel.empty() ? "" : rel.substr(1) + "/") + name;
    struct stat st;
    // An entry gone since the listing is skipped.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      out->push_back(shown + "@");
    } else if (S_ISDIR(st.st_mode)) {
      out->push_back(shown + "/");
      collect(root, rel + "/" + name, out);
    } else {
      out->push_back(shown + "=" + read_file(path));
    }
  }
}

}  // namespace

// Groups and gid are set while still root, since after setresuid drops root those calls would be
// refused; && stops at the first failure.
int become(const Credentials& who) {
  const pid_t parent = getppid();
  std::vector<gid_t> groups(who.groups.begin(), who.groups.end());
  // The user's child dies with the test that made it, even when a failed
  // assertion leaves it running: a change of credentials clears the
  // request, so it is made after, and a parent gone already is seen.
  return setgroups(groups.size(), groups.data()) == 0 &&
         setresgid(who.gid, who.gid, who.gid) == 0 && setresuid(who.uid, who.uid, who.uid) == 0 &&
         prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
}

int act_as(const Credentials& who, const std::function<bool()>& action) {
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!become(who)) _exit(125);
    _exit(action() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reports 128 plus its number, as a shell does: SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void reset_stop_signals() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
}

int spawn_tool(const std::string& cwd, const std::vector<std::string>& args, int out_fd, int err_fd,
               const Credentials* who, const std::function<void()>& in_child) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // chdir comes after the switch, so `cwd` is entered with the new user's permissions, giving
    // 126 when that user cannot reach it.
    if (who != nullptr && geteuid() == 0 && !become(*who)) _exit(125);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    reset_stop_signals();
    if (in_child) in_child();
    std::vector<char*> argv = {const_cast<char*>(SKERROW_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SKERROW_BIN, argv.data());
    // Only reached when execv fails, reported as 127.
    _exit(127);
  }
  return pid;
}

RunResult run_tool_as(const std::string& cwd, const std::vector<std::string>& args,
                      const Credentials* who, int seconds) {
  char out_name[] = "/tmp/skerrow-out-XXXXXX";
  char err_name[] = "/tmp/skerrow-err-XXXXXX";
  int out_fd = mkstemp(out_name);
  int err_fd = mkstemp(err_name);
  // Unlinked at once so no file stays behind; the open descriptors keep both alive for the child
  // and for reading back.
  unlink(out_name);
  unlink(err_name);
  const pid_t pid = spawn_tool(cwd, args, out_fd, err_fd, who);
  if (seconds > 0) kill_when_overdue(pid, seconds);
  RunResult result = wait_for_run(pid, out_fd, err_fd);
  close(out_fd);
  close(err_fd);
  return result;
}

RunResult run_tool(const std::string& cwd, const std::vector<std::string>& args) {
  return run_tool_as(cwd, args, nullptr);
}

RunResult run_tool_unprivileged(const std::string& cwd, const std::vector<std::string>& args) {
  // No supplementary groups, so setgroups in become clears those of root.
  static const Credentials kNobody = {kUnprivilegedId, kUnprivilegedId, {}};
  return run_tool_as(cwd, args, &kNobody);
}

void give_to_unprivileged(const std::string& path) {
  // FTW_PHYS changes links instead of following them; 16 caps the descriptors nftw holds open.
  if (geteuid() == 0) nftw(path.c_str(), give_entry, 16, FTW_PHYS);
}

RunResult wait_for_run(int pid, int out_fd, int err_fd) {
  RunResult result;
  result.pid = pid;
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = slurp_fd(out_fd);
  result.err = slurp_fd(err_fd);
  return result;
}

void kill_when_overdue(int pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Not reaped: the process killed can only be the child.
    siginfo_t info = {};
    // WNOWAIT leaves an ended child unreaped for wait_for_run; a waitid error also returns, as
    // there is then no child to kill.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      return;
    }
    // Polls every 10 ms until the child ends or the deadline passes.
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

std::string mail_of_size(std::size_t size) {
  std::string mail;
  // Whole lines are added until the size is reached: for 25 bytes, three 12-byte lines give 36.
  for (int i = 0; mail.size() < size; ++i) mail += "From line " + std::to_string(i) + "\n";
  return mail;
}

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/skerrow-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) std::abort();
  return buffer.data();
}

void remove_tree(const std::string& path) {
  nftw(path.c_str(), unlink_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string& path, const std::string& content) {
  // The temporary stream is flushed and closed at the end of the statement; a failure to write
  // goes unreported.
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A fixed text lets tests compare a missing file like any other content.
  if (!in) return "<missing>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int path_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void make_dir(const std::string& path) { mkdir(path.c_str(), 0755); }

std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

std::vector<std::string> tree_of(const std::string& root) {
  std::vector<std::string> entries;
  collect(root, "", &entries);
  // Sorted so comparisons do not depend on the order the file system lists entries in.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string as_log(const std::vector<std::string>& lines, const std::vector<int>& error_lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::find(error_lines.begin(), error_lines.end(), static_cast<int>(i)) !=
        error_lines.end()) {
      text += "ERROR: ";
    }
    text += lines[i] + "\n";
  }
  return text;
}

int status_after(const std::string& out) {
  // The warning is matched exactly as the run prints it, newline included.
  return out.find("possibly fatal errors occured\n") != std::string::npos ? 1 : 0;
}
