// Helpers for tests that make the file system misbehave: a scratch tmpfs in a
// private mount namespace, whole runs of the library in a child process with
// a chosen platform table, and the output of library calls.
#pragma once

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "convert/platform.h"
#include "run/report.h"
#include "run/run.h"
#include "support/spool.h"

// Mounts a file system of `type` ("tmpfs", "ramfs") with `options` (e.g.
// "size=64k,mode=0755") on the existing directory `path`, first moving the
// process into a private mount namespace so nothing outside it sees the
// mount; it goes away with the process. Returns "" on success, else why
// mounting is not possible here.
inline std::string mount_private(const std::string& path, const char* type, const char* options) {
  static int private_namespace = 0;
  if (!private_namespace) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "mounting is not permitted here (" + std::string(strerror(errno)) + ")";
    }
    private_namespace = 1;
  }
  if (mount(type, path.c_str(), type, 0, options) != 0) {
    return "cannot mount a " + std::string(type) + " (" + std::string(strerror(errno)) + ")";
  }
  return "";
}

inline std::string mount_private_tmpfs(const std::string& path, const char* options) {
  return mount_private(path, "tmpfs", options);
}

inline std::string read_stream(std::FILE* stream) {
  std::string text;
  std::fseek(stream, 0, SEEK_SET);
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, n);
  std::fclose(stream);
  return text;
}

// Runs run_skerrow with `args` in a forked child working in `cwd`, calling
// the file system through `table`: the child starts with a fresh log, run
// state and signal dispositions, and whatever the table's wrappers do stays
// in it. Returns what the binary would give. With `seconds`, a run still
// going after that long is killed (status 137). The signals `ignored` start
// ignored, as a caller such as nohup leaves them.
inline RunResult run_skerrow_in_child(const std::string& cwd, const std::vector<std::string>& args,
                                      const Platform& table, int seconds = 0,
                                      const std::vector<int>& ignored = {}) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    reset_stop_signals();
    for (int signal_number : ignored) signal(signal_number, SIG_IGN);
    platform = &table;
    std::vector<const char*> argv = {"skerrow"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int status = run_skerrow(static_cast<int>(argv.size()) - 1, argv.data());
    flush_reports();
    std::fflush(stderr);
    _exit(status);
  }
  if (seconds > 0) kill_when_overdue(pid, seconds);
  RunResult result = wait_for_run(pid, fileno(out), fileno(err));
  std::fclose(out);
  std::fclose(err);
  return result;
}

// Runs `action` with standard output sent to a file and returns what it
// wrote there, the messages of log_note and log_error included.
template <typename Action>
std::string capture_stdout(Action action) {
  flush_reports();
  std::FILE* file = std::tmpfile();
  int saved = dup(1);
  dup2(fileno(file), 1);
  action();
  flush_reports();
  dup2(saved, 1);
  close(saved);
  return read_stream(file);
}

// Moves the test process into a fresh directory of its own, so the log that
// library calls open in the working directory stays out of the build tree.
inline void work_in_temp_dir() {
  if (chdir(make_temp_dir().c_str()) != 0) std::abort();
}
