// A spool whose letter directory t is a tmpfs in a private mount namespace:
// spool/tuvo reaches spool/t/u/tuvo only by a copy across file systems.
#pragma once

#include <sys/mount.h>

#include <string>

#include "support/fault.h"
#include "support/scenario.h"

class CopyScenario : public SpoolScenario {
 protected:
  void SetUp() override {
    SpoolScenario::SetUp();
    make_dir(at("spool/t"));
    skip_ = mount_private_tmpfs(at("spool/t"), "size=64m,mode=0755");
    // As left by an earlier move, so every run walks the same directories.
    if (skip_.empty()) make_dir(at("spool/t/u"));
  }
  void TearDown() override {
    umount2(at("spool/t").c_str(), MNT_DETACH);
    SpoolScenario::TearDown();
  }

  // What a -doit run prints for the spool as it stands, with `tuvo` the
  // lines of the mailbox's move.
  Lines run_lines(const Lines& tuvo) const {
    return concat(
        {"Converting files under (spool) to hash 2"},
        walk("spool", {{"tuvo", tuvo}, {"t", walk("spool/t", {{"u", walk("spool/t/u", {})}})}}));
  }

  const Lines kDoit = {"-hash", "2", "-path", "spool", "-doit"};
  std::string skip_;  // why the test cannot run here, or ""
};
