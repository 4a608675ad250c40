#include "convert/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// openat() and fcntl() are variadic; the table wants fixed signatures.
int open_at(int dir_fd, const char* path, int flags, mode_t mode) {
  return ::openat(dir_fd, path, flags, mode);
}

// Through the table, so that a table that swaps an entry at its fstatat
// swaps it here too.
int leads_to(int dir_fd, const char* path, unsigned char type, std::uint64_t inode) {
  struct stat st;
  if (platform->fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return IFTODT(st.st_mode) == type && static_cast<std::uint64_t>(st.st_ino) == inode;
}

int set_lock(int fd, const struct flock* lock) { return ::fcntl(fd, F_SETLK, lock); }

// One bounded chunk through a buffer: the kernel's copy_file_range refuses
// to cross many pairs of file systems, and a caller that wants to look at a
// stop request between chunks asks for chunks it can wait for.
ssize_t copy_through_buffer(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                            unsigned int) {
  char buffer[65536];
  if (length > sizeof buffer) length = sizeof buffer;
  ssize_t n;
  do {
    n = ::pread(in, buffer, length, *in_offset);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  size_t done = 0;
  while (done < static_cast<size_t>(n)) {
    ssize_t w = ::pwrite(out, buffer + done, static_cast<size_t>(n) - done,
                         *out_offset + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    if (w == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  *in_offset += n;
  *out_offset += n;
  return n;
}

}  // namespace

// Named fields: several entries share a signature, so a table filled by
// position could swap two calls and still compile.
const Platform kRealPlatform = {
    .openat = open_at,
    .renameat2 = ::renameat2,
    .renameat = ::renameat,
    .linkat = ::linkat,
    .unlinkat = ::unlinkat,
    .mkdirat = ::mkdirat,
    .read = ::read,
    .write = ::write,
    .close = ::close,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .leads_to = leads_to,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
    .futimens = ::futimens,
    .fsync = ::fsync,
    .lseek = ::lseek,
    .ftruncate = ::ftruncate,
    .copy_range = copy_through_buffer,
    .flistxattr = ::flistxattr,
    .fgetxattr = ::fgetxattr,
    .fsetxattr = ::fsetxattr,
    .fstatvfs = ::fstatvfs,
    .getrandom = ::getrandom,
    .kill = ::kill,
    .set_record_lock = set_lock,
    .getdents64 = ::getdents64,
    .fdopendir = ::fdopendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
};

const Platform* platform = &kRealPlatform;

namespace {

int refuses_noreplace_flag(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

void close_quietly(int fd) {
  const int saved = errno;
  platform->close(fd);
  errno = saved;
}

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to, int is_directory) {
  if (platform->renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (!refuses_noreplace_flag(errno)) return -1;
  if (is_directory) {
    // A plain rename would replace an empty directory of that name.
    struct stat st;
    if (platform->fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    return platform->renameat(from_dir, from, to_dir, to);
  }
  // A link never replaces an existing name, so the mailbox is at both names
  // for a moment but never lost.
  if (platform->linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
  if (platform->unlinkat(from_dir, from, 0) != 0) {
    int saved = errno;
    platform->unlinkat(to_dir, to, 0);
    errno = saved;
    return -1;
  }
  return 0;
}
