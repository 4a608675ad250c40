// One -doit run at a time on a spool: a lock file of the running user's,
// named after the spool root's device and inode, in a directory no other
// user may write.
#pragma once

// What take_run_lock found.
enum RunLockOutcome {
  kRunLockHeld = 1,      // this process holds the spool's lock until it exits
  kRunLockBusy = 0,      // another process holds it
  kRunLockUnguarded = 2  // there is no place for it: the run goes on without
};

// Takes the lock of the spool root open as `root_fd`, before the log is
// opened and before the fence, and
// keeps it until the process exits. For root the lock lives in /run/skerrow,
// for another user in /run/user/UID/skerrow; that directory is made (mode
// 0700) when missing. Its parent must be the running user's or root's and
// writable by no one else, and it and the lock file must be the running
// user's; otherwise, or when the root or the parent cannot be looked at,
// the run is unguarded (kRunLockUnguarded) and nothing is said. Never
// waits. The lock file (empty, mode 0600) stays after the run: one per
// spool root, taken again by the next run.
RunLockOutcome take_run_lock(int root_fd);
