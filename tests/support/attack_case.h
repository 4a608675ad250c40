// Cases run as root in which other users attack the run: each case gets a
// fresh directory they can reach, with the run's working directory "work"
// (where its log goes) beside the spool.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fault.h"
#include "support/spool.h"

// Removes everything below the open directory `fd`, by descriptor: some
// trees here are deeper than a path the kernel takes.
inline void remove_below(int fd) {
  DIR* listing = fdopendir(dup(fd));
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const struct dirent* e = readdir(listing)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  for (const std::string& name : names) {
    int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      struct stat st;
      if (fstat(sub, &st) == 0) remove_run_lock(st);
      remove_below(sub);
      close(sub);
      unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(fd, name.c_str(), 0);
    }
  }
}

// Mounts made for a case are undone with it, and its tree is removed by
// descriptor.
class AttackCase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "these attacks need a run as root and users to attack it; run as root";
    }
  }
  void TearDown() override { end_case(); }

  void start_case() {
    end_case();
    dir_ = make_temp_dir();
    chmod(dir_.c_str(), 0755);
    make_dir(at("work"));
  }
  void end_case() {
    if (dir_.empty()) return;
    for (auto m = mounts_.rbegin(); m != mounts_.rend(); ++m) umount2(m->c_str(), MNT_DETACH);
    mounts_.clear();
    int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      remove_below(fd);
      close(fd);
    }
    rmdir(dir_.c_str());
    dir_.clear();
  }
  // "" when a file system of `type` with `options` is mounted on `rel`,
  // which is made first when missing.
  std::string mount_on(const std::string& rel, const char* type, const char* options) {
    if (!path_exists(at(rel))) make_dir(at(rel));
    std::string skip = mount_private(at(rel), type, options);
    if (skip.empty()) mounts_.push_back(at(rel));
    return skip;
  }
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
  std::vector<std::string> mounts_;
};
