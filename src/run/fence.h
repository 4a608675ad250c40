// The kernel fence around the spool: once the root is open, the run gives up
// every file-system right outside it, so that even a name resolved from the
// wrong place meets the kernel's refusal.
#pragma once

// Restricts the calling process, for good and with its future children, to
// the directory open as `root_fd` and what lies beneath it: no file or
// directory elsewhere can be opened, made, removed or renamed, and beneath it
// nothing can be executed nor given a device ioctl (a build with
// AddressSanitizer may still read /proc, for its leak check). Descriptors
// already open (the log, standard output and error) stay usable, and the
// fence does not touch signals or the network. Sets PR_SET_NO_NEW_PRIVS just
// before, as the kernel asks. Returns 1 when the fence is up; 0 where the
// kernel lacks Landlock or an ABI of 2 or later (renames across directories
// need it), or refuses a step: the run then goes on as without the fence.
int fence_beneath(int root_fd);

// The Landlock ABI version the kernel offers, 0 without Landlock.
int fence_abi_version();
