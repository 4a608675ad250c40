#include "convert/census.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "convert/platform.h"
#include "run/report.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The walk lists letter directories two levels deep.
constexpr int kMaxLevel = 2;
// A key holds a name's hash above the index of its directory. One-byte
// letter directories two levels deep make at most 1 + 255 + 255 * 255
// directories, fewer than 2^17.
constexpr int kPlaceBits = 17;
constexpr std::uint64_t kPlaceMask = (std::uint64_t{1} << kPlaceBits) - 1;
constexpr std::size_t kMaxPlaces = std::size_t{1} << kPlaceBits;

// Sorted once the pass is over: a name's places are one run of keys.
std::vector<std::uint64_t> keys;
std::vector<std::string> places;  // the letter path of each directory listed
std::map<std::string, std::uint32_t> place_of;
std::set<std::string> reported;
std::uint64_t hash_seed = 0;

// Another user chooses the names, so the hash is keyed with random bits:
// nobody can make names collide on purpose. A collision would only make two
// names look alike until census_duplicate looks at the places themselves.
std::uint64_t hash_name(const char* name) {
  std::uint64_t h = hash_seed ^ 0xcbf29ce484222325ull;
  for (const unsigned char* at = reinterpret_cast<const unsigned char*>(name); *at != 0; ++at) {
    h = (h ^ *at) * 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

std::uint64_t key_of(const char* name, std::uint32_t place) {
  return (hash_name(name) << kPlaceBits) | place;
}

int is_mailbox_entry(const char* name, unsigned char type) {
  if (type == DT_REG) return 1;
  return type == DT_DIR && name[1] != '\0' && names_bin_directory(name);
}

unsigned char type_of(int dir_fd, const struct dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type;
  struct stat st;
  if (platform->fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return static_cast<unsigned char>(IFTODT(st.st_mode));
}

// The directory `name` of `parent_fd` opened as the walk opens it, or -1
// when it is not one the walk would list.
int open_trusted_dir(int parent_fd, const char* name) {
  int fd = platform->openat(parent_fd, name, kDirFlags, 0);
  if (fd < 0) return -1;
  struct stat st;
  if (platform->fstat(fd, &st) != 0 || !trusted_directory(st.st_uid)) {
    platform->close(fd);
    return -1;
  }
  return fd;
}

// Notes the entries of the directory open as `fd` (which it closes), the
// letter directory `relative` at `level`, and those of its letter
// directories. Returns 1 when all of them were listed.
int count_directory(int fd, const std::string& relative, int level) {
  if (places.size() >= kMaxPlaces) {
    platform->close(fd);
    return 0;
  }
  const std::uint32_t place = static_cast<std::uint32_t>(places.size());
  places.push_back(relative);
  place_of[relative] = place;
  DIR* listing = platform->fdopendir(fd);
  if (listing == nullptr) {
    platform->close(fd);
    return 0;
  }
  int complete = 1;
  for (;;) {
    if (run_state.stop_signal != 0) {
      complete = 0;
      break;
    }
    errno = 0;
    const struct dirent* entry = platform->readdir(listing);
    if (entry == nullptr) {
      complete = complete && errno == 0;
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    const unsigned char type = type_of(fd, entry);
    if (is_mailbox_entry(name, type)) {
      keys.push_back(key_of(name, place));
    } else if (type == DT_DIR && name[1] == '\0' && name[0] != '\\' && level < kMaxLevel) {
      int sub = open_trusted_dir(fd, name);
      if (sub >= 0) {
        const std::string below = relative.empty() ? name : relative + "/" + name;
        complete = count_directory(sub, below, level + 1) && complete;
      }
    }
  }
  platform->closedir(listing);
  return complete;
}

// The letter directory `relative` opened level by level from the root,
// never through a link, or -1.
int open_place(const std::string& relative) {
  int fd = fcntl(run_state.root_fd, F_DUPFD_CLOEXEC, 0);
  std::size_t start = 0;
  while (fd >= 0 && start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string level = relative.substr(start, end - start);
    int sub = open_trusted_dir(fd, level.c_str());
    platform->close(fd);
    fd = sub;
    start = end + 1;
  }
  return fd;
}

// 1 when `name` stands in `fd` as a regular file or a ".bin" directory.
int stands_as_mailbox(int fd, const std::string& name) {
  struct stat st;
  if (platform->fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return is_mailbox_entry(name.c_str(), static_cast<unsigned char>(IFTODT(st.st_mode)));
}

}  // namespace

int names_bin_directory(const char* name) {
  return strstr(name, ".bin") != nullptr || strstr(name, ".BIN") != nullptr;
}

int take_census(const SpoolDir& root) {
  forget_census();
  if (platform->getrandom(&hash_seed, sizeof hash_seed, 0) != sizeof hash_seed) {
    hash_seed = 0x9e3779b97f4a7c15ull;
  }
  int fd = fcntl(root.fd, F_DUPFD_CLOEXEC, 0);
  const int complete = fd >= 0 && count_directory(fd, "", 0);
  // The copy shares the root's read position, and the walk lists it again.
  platform->lseek(root.fd, 0, SEEK_SET);
  std::sort(keys.begin(), keys.end());
  keys.shrink_to_fit();
  return complete;
}

int census_saw(const std::string& name, const SpoolDir& dir) {
  auto place = place_of.find(dir.relative);
  if (place == place_of.end()) return 0;
  return std::binary_search(keys.begin(), keys.end(), key_of(name.c_str(), place->second));
}

int census_duplicate(const std::string& name, const std::string& destination) {
  const std::uint64_t first = hash_name(name.c_str()) << kPlaceBits;
  auto from = std::lower_bound(keys.begin(), keys.end(), first);
  auto to = std::upper_bound(from, keys.end(), first | kPlaceMask);
  if (to - from < 2) return 0;
  if (reported.count(name) != 0) return 1;
  // The keys only say that the name may be at these places; what stands
  // there now decides.
  std::string where;
  int count = 0;
  for (auto key = from; key != to; ++key) {
    // Two names of one hash in one directory: that directory is looked at once.
    if (key != from && *key == *(key - 1)) continue;
    const std::string& relative = places[static_cast<std::size_t>(*key & kPlaceMask)];
    int fd = open_place(relative);
    if (fd < 0) continue;
    const int stands = stands_as_mailbox(fd, name);
    platform->close(fd);
    // One copy in its place already keeps it, whichever the walk meets
    // first: the others' moves find it there and never replace it.
    if (stands && relative == destination) return 0;
    if (stands) {
      count++;
      if (!where.empty()) where += ' ';
      where += run_state.root + "/" + (relative.empty() ? "" : relative + "/") + name;
    }
  }
  if (count < 2) return 0;
  reported.insert(name);
  log_error("Skipping duplicate name %s at %d places: %s\n", name.c_str(), count, where.c_str());
  return 1;
}

void forget_census() {
  std::vector<std::uint64_t>().swap(keys);
  places.clear();
  place_of.clear();
  reported.clear();
}
