// Helpers for tests that run the real binary on real directory trees.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
  int pid = -1;     // the process that ran
};

// The exit status of a run that printed `out`: 1 when it closed with the
// warning that errors were counted, else 0.
int status_after(const std::string& out);

// Runs the skerrow binary with `args` in the working directory `cwd`.
RunResult run_tool(const std::string& cwd, const std::vector<std::string>& args);

// Who a run of the binary runs as, when the tests run as root.
struct Credentials {
  unsigned uid;
  unsigned gid;
  std::vector<unsigned> groups;  // supplementary groups
};

// Puts SIGINT, SIGTERM and SIGHUP back to their defaults, as from a
// terminal: a test started as a background job may have them ignored.
void reset_stop_signals();

// Starts the binary with `args` in `cwd` in a child process, its standard
// output on `out_fd` and its standard error on `err_fd`, as `who` (null, or a
// test not run as root: as the test itself; status 125 when it cannot
// switch), with the stop signals at their defaults (reset_stop_signals).
// `in_child`, when given, runs in the child just before the binary starts.
// Returns its pid.
int spawn_tool(const std::string& cwd, const std::vector<std::string>& args, int out_fd, int err_fd,
               const Credentials* who = nullptr, const std::function<void()>& in_child = {});

// Runs the binary with `args` in `cwd` as `who` (null, or a test not run as
// root: as the test itself), with the stop signals as from a terminal. With
// `seconds`, a run still going after that long is killed (status 137), so a
// run that hangs fails instead of holding the suite.
RunResult run_tool_as(const std::string& cwd, const std::vector<std::string>& args,
                      const Credentials* who, int seconds = 0);

// Drops the calling process to `who` for good, to die with the process
// that made it; 1 on success.
int become(const Credentials& who);

// Runs `action` in a child process with the credentials of `who`. Returns 0
// when the action returned true, else the child's failure (125: could not
// drop to `who`).
int act_as(const Credentials& who, const std::function<bool()>& action);

// The user and group that unprivileged runs take when the tests run as root.
constexpr unsigned kUnprivilegedId = 65534;

// Like run_tool, but without the privileges of root, which reads, writes and
// opens whatever the permission bits say: as kUnprivilegedId (user and group)
// when the tests run as root, else as the current user. The status is 125
// when the switch of user is refused.
RunResult run_tool_unprivileged(const std::string& cwd, const std::vector<std::string>& args);

// Gives `path` and everything below it to the user run_tool_unprivileged
// runs as; nothing to do when the tests do not run as root.
void give_to_unprivileged(const std::string& path);

// Waits for the child `pid` and reads what it wrote to the files `out_fd`
// and `err_fd` (left open).
RunResult wait_for_run(int pid, int out_fd, int err_fd);

// Waits up to `seconds` for the child `pid` to end, without reaping it, and
// kills it with SIGKILL if it is still running then: a run that hangs ends
// with status 137 instead of holding the suite. The watchdog is the
// caller's, as a run may set and cancel alarms of its own.
void kill_when_overdue(int pid, int seconds);

// A mailbox of numbered "From" lines, at least `size` bytes long.
std::string mail_of_size(std::size_t size);

// A fresh empty directory under $TMPDIR (or /tmp).
std::string make_temp_dir();

// Removes `path` and everything below it; symbolic links are not followed.
void remove_tree(const std::string& path);

// A -doit run leaves its lock, named after the spool root's device and
// inode, in a directory of the running user's under /run: a test's spool
// that goes takes the lock named after the directory `dir` along, so the
// suite leaves none behind.
void remove_run_lock(const struct stat& dir);

void write_file(const std::string& path, const std::string& content);
// The content of `path`, or "<missing>" when it cannot be read.
std::string read_file(const std::string& path);
int path_exists(const std::string& path);
void make_dir(const std::string& path);

// Names in `dir` in the order the file system lists them, without "." and
// "..": the walk handles them in the reverse of this order.
std::vector<std::string> listing_order(const std::string& dir);

// Every entry below `root`, as sorted relative paths; directories end in "/",
// symbolic links in "@", files carry "=" and their content.
std::vector<std::string> tree_of(const std::string& root);

std::string join_lines(const std::vector<std::string>& lines);

// Prefixes lines that the run counted as errors, as the log shows them.
std::string as_log(const std::vector<std::string>& lines, const std::vector<int>& error_lines);
