#include "convert/listing.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "convert/platform.h"

namespace {

// Caps on what a listing reserves from the directory's size, for file
// systems that report sizes unrelated to their entries.
constexpr std::size_t kMaxHint = std::size_t{64} << 20;
constexpr std::size_t kHintBytesPerEntry = 16;

}  // namespace

unsigned char listed_type(int dir_fd, const struct dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type;
  struct stat st;
  if (platform->fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return static_cast<unsigned char>(IFTODT(st.st_mode));
}

int list_directory(DIR* dir, int dir_fd, DirSnapshot* snapshot,
                   int (*note)(const char* name, unsigned char type)) {
  // A directory's size in bytes is about what its names take (more on most
  // file systems), so one block usually holds them without being regrown and
  // copied. Only a hint: the blocks still grow as needed, and an untouched
  // reservation costs no memory.
  struct stat st;
  if (platform->fstat(dir_fd, &st) == 0 && st.st_size > 0) {
    const std::size_t hint = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxHint);
    snapshot->names.reserve(hint);
    snapshot->entries.reserve(hint / kHintBytesPerEntry);
  }
  int complete = 1;
  for (;;) {
    errno = 0;
    const struct dirent* entry = platform->readdir(dir);
    if (entry == nullptr) {
      complete = errno == 0;
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    ListEntry item;
    item.name_offset = static_cast<std::uint32_t>(snapshot->names.size());
    item.type = listed_type(dir_fd, entry);
    item.inode = static_cast<std::uint64_t>(entry->d_ino);
    item.noted_once = note != nullptr && note(name, item.type);
    snapshot->names.append(name, strlen(name) + 1);
    snapshot->entries.push_back(item);
  }
  return complete;
}
