// The delivery agents' own lock tool, dotlockfile (Debian's liblockfile-bin),
// standing for a delivery agent: it takes and releases "NAME.lock" the way
// the agents do, by its path.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

// Its exit status when the lock is held by someone else and no try is left.
constexpr int kDotlockfileHeld = 4;

// Starts dotlockfile with `args` as a child of the calling process, its
// output thrown away; with -p it writes the caller's process id into the
// lock. Returns the child's id, or -1.
inline pid_t start_dotlockfile(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"dotlockfile"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  return pid;
}

// Runs dotlockfile as start_dotlockfile does and returns its exit status, or
// -1 when it could not be run.
inline int run_dotlockfile(const std::vector<std::string>& args) {
  pid_t pid = start_dotlockfile(args);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// "" when dotlockfile is on the PATH, else why a test that needs it skips.
inline std::string dotlockfile_missing() {
  const char* path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (access((dir + "/dotlockfile").c_str(), X_OK) == 0) return "";
  }
  return "dotlockfile (Debian package liblockfile-bin) is not installed";
}
