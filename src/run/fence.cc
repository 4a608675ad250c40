#include "run/fence.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace {

// Rights newer than some C library headers.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

// Moving an entry between two directories is a rename that only ABI 2
// allows under a fence; without it every move into a letter directory
// would fail.
constexpr int kLeastAbi = 2;

// The file-system rights of ABI 1 (bits 0 to 12), then those that later
// versions add.
constexpr std::uint64_t kAbiOneRights = (1ULL << 13) - 1;

// Every file-system right the kernel's ABI knows: a right left unhandled
// would stay allowed everywhere.
std::uint64_t known_rights(int abi) {
  std::uint64_t rights = kAbiOneRights | LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

// What a conversion does beneath the root: every right but two. It lists,
// reads, writes, makes and removes, and it moves entries of any type between
// directories, which the kernel counts as making one of that type (a link, a
// FIFO, a device where someone left one). Executing a file and device ioctls
// stay refused there too: a conversion never does either.
std::uint64_t conversion_rights(int abi) {
  return known_rights(abi) & ~(LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_IOCTL_DEV);
}

// A build with AddressSanitizer checks for leaks at exit, and its checker
// lists the process's threads and memory under /proc; that build's fence also
// lets it read there. Other builds read nothing outside the spool.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kLeakCheckReadsProc = 1;
#else
constexpr int kLeakCheckReadsProc = 0;
#endif

int allow_beneath(int ruleset_fd, int dir_fd, std::uint64_t rights) {
  struct landlock_path_beneath_attr beneath = {};
  beneath.allowed_access = rights;
  beneath.parent_fd = dir_fd;
  return syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0U) == 0;
}

int allow_leak_check(int ruleset_fd) {
  if (!kLeakCheckReadsProc) return 1;
  const int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  const int allowed =
      allow_beneath(ruleset_fd, proc, LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR);
  close(proc);
  return allowed;
}

}  // namespace

int fence_abi_version() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

int fence_beneath(int root_fd) {
  const int saved = errno;
  const int abi = fence_abi_version();
  if (abi < kLeastAbi) return 0;
  // Zero beyond the file-system rights: no network rights handled, no scope
  // (the lock's check on a delivery agent's process must still reach it).
  struct landlock_ruleset_attr ruleset = {};
  ruleset.handled_access_fs = known_rights(abi);
  int ruleset_fd =
      static_cast<int>(syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0U));
  if (ruleset_fd < 0) {
    errno = saved;
    return 0;
  }
  const int fenced = allow_beneath(ruleset_fd, root_fd, conversion_rights(abi)) &&
                     allow_leak_check(ruleset_fd) && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                     syscall(SYS_landlock_restrict_self, ruleset_fd, 0U) == 0;
  close(ruleset_fd);
  errno = saved;
  return fenced;
}
