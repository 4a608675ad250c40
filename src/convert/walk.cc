#include "convert/walk.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "convert/platform.h"
#include "convert/relocate.h"

namespace {

const char kLogName[] = "skerrow.log";
constexpr int kMaxDepth = 2;
// Caps on what a listing reserves from the directory's size, for file
// systems that report sizes unrelated to their entries.
constexpr std::size_t kMaxHint = std::size_t{64} << 20;
constexpr std::size_t kHintBytesPerEntry = 16;

int listed_as_directory(DIR* dir, const struct dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat st;
  if (platform->fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return S_ISDIR(st.st_mode);
}

int names_bin_directory(const char* name) {
  return strstr(name, ".bin") != nullptr || strstr(name, ".BIN") != nullptr;
}

}  // namespace

DirSnapshot list_directory(const std::string& path) {
  DirSnapshot snapshot;
  DIR* dir = platform->opendir(path.c_str());
  if (dir == nullptr) return snapshot;
  // A directory's size in bytes is about what its names take (more on most
  // file systems), so one block usually holds them without being regrown and
  // copied. Only a hint: the blocks still grow as needed, and an untouched
  // reservation costs no memory.
  struct stat st;
  if (platform->fstat(dirfd(dir), &st) == 0 && st.st_size > 0) {
    const std::size_t hint = std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxHint);
    snapshot.names.reserve(hint);
    snapshot.entries.reserve(hint / kHintBytesPerEntry);
  }
  while (const struct dirent* entry = platform->readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    ListEntry item;
    item.name_offset = static_cast<std::uint32_t>(snapshot.names.size());
    item.is_directory = static_cast<std::uint32_t>(listed_as_directory(dir, entry));
    snapshot.names.append(name, strlen(name) + 1);
    snapshot.entries.push_back(item);
  }
  platform->closedir(dir);
  std::reverse(snapshot.entries.begin(), snapshot.entries.end());
  return snapshot;
}

int walk_directory(const std::string& path, const ConvertOptions& options) {
  if (run_state.depth > kMaxDepth) {
    log_note("%s Too deep, can't be email hashing\n", path.c_str());
    return 0;
  }
  run_state.depth++;
  log_note("Processing Directory %s\n", path.c_str());
  // The listing is complete before the first move, so moves into or out of
  // this directory never disturb the walk.
  DirSnapshot snapshot = list_directory(path);
  for (const ListEntry& entry : snapshot.entries) {
    if (run_state.stop_signal != 0) break;
    const char* name = entry_name(snapshot, entry);
    if (strcmp(name, kLogName) == 0) continue;
    if (strchr(name, '\\') != nullptr) {
      // "\" counts as a path separator where paths are compared and letter
      // directories created, so such a name would be looked for and placed
      // under other names, even outside the spool ("..\..\etc"). It stays
      // where it is, and the run says so.
      log_error("Skipping name with backslash %s/%s\n", path.c_str(), name);
      continue;
    }
    if (!entry.is_directory) {
      relocate_file(name, path, options);
    } else if (name[1] == '\0') {
      walk_directory(path + "/" + name, options);
    } else if (names_bin_directory(name)) {
      relocate_bin_directory(name, path, options);
    } else {
      log_note("Skipping long directory name %s\n", name);
    }
  }
  run_state.depth--;
  return 1;
}
