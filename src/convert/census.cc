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
// The names found at more than one place, with their places.
std::map<std::string, std::vector<std::uint32_t>> duplicates;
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

// Lists the place `place` again and adds to `*found` each mailbox entry
// whose hash is among the sorted `hashes`, with the place.
void find_names(std::uint32_t place, const std::vector<std::uint64_t>& hashes,
                std::vector<std::pair<std::string, std::uint32_t>>* found) {
  int fd = open_place(places[place]);
  if (fd < 0) return;
  // The root's copy starts where its last listing ended.
  platform->lseek(fd, 0, SEEK_SET);
  DIR* listing = platform->fdopendir(fd);
  if (listing == nullptr) {
    platform->close(fd);
    return;
  }
  while (const struct dirent* entry = platform->readdir(listing)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (!std::binary_search(hashes.begin(), hashes.end(), key_of(name, 0) >> kPlaceBits)) continue;
    if (is_mailbox_entry(name, type_of(fd, entry))) found->emplace_back(name, place);
  }
  platform->closedir(listing);
}

// The keys say only which hashes stand at more than one place; the names
// behind them, listed once more where such a hash stands, decide. Done
// before anything moves, so the run's own renames never hide a copy.
void find_duplicates() {
  std::vector<std::uint64_t> hashes;
  std::vector<std::uint32_t> looked_at;
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    int distinct = 0;
    for (; j < keys.size() && keys[j] >> kPlaceBits == keys[i] >> kPlaceBits; ++j) {
      if (j == i || keys[j] != keys[j - 1]) distinct++;
    }
    if (distinct > 1) {
      hashes.push_back(keys[i] >> kPlaceBits);
      for (std::size_t k = i; k < j; ++k) looked_at.push_back(keys[k] & kPlaceMask);
    }
    i = j;
  }
  if (hashes.empty()) return;
  std::sort(looked_at.begin(), looked_at.end());
  looked_at.erase(std::unique(looked_at.begin(), looked_at.end()), looked_at.end());
  std::vector<std::pair<std::string, std::uint32_t>> found;
  for (std::uint32_t place : looked_at) find_names(place, hashes, &found);
  std::sort(found.begin(), found.end());
  for (std::size_t i = 0; i < found.size();) {
    std::size_t j = i + 1;
    while (j < found.size() && found[j].first == found[i].first) ++j;
    if (j - i > 1) {
      std::vector<std::uint32_t>& at = duplicates[found[i].first];
      for (std::size_t k = i; k < j; ++k) at.push_back(found[k].second);
    }
    i = j;
  }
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
  std::sort(keys.begin(), keys.end());
  keys.shrink_to_fit();
  if (run_state.stop_signal == 0) find_duplicates();
  // Copies of the root's descriptor share its read position, and the walk
  // lists the root again.
  platform->lseek(root.fd, 0, SEEK_SET);
  return complete;
}

int census_saw(const std::string& name, const SpoolDir& dir) {
  auto place = place_of.find(dir.relative);
  if (place == place_of.end()) return 0;
  return std::binary_search(keys.begin(), keys.end(), key_of(name.c_str(), place->second));
}

int census_duplicate(const std::string& name, const std::string& destination) {
  auto found = duplicates.find(name);
  if (found == duplicates.end()) return 0;
  // One copy in its place already keeps it, whichever the walk meets first:
  // the others' moves find it there and never replace it.
  for (std::uint32_t place : found->second) {
    if (places[place] == destination) return 0;
  }
  if (!reported.insert(name).second) return 1;
  std::string where;
  for (std::uint32_t place : found->second) {
    if (!where.empty()) where += ' ';
    where += run_state.root + "/" + (places[place].empty() ? "" : places[place] + "/") + name;
  }
  log_error("Skipping duplicate name %s at %d places: %s\n", name.c_str(),
            static_cast<int>(found->second.size()), where.c_str());
  return 1;
}

int census_duplicate_in(const std::string& name, const std::string& place,
                        const std::string& destination) {
  auto found = duplicates.find(name);
  if (found == duplicates.end()) return 0;
  for (std::uint32_t at : found->second) {
    if (places[at] == place) return census_duplicate(name, destination);
  }
  return 0;
}

void forget_census() {
  std::vector<std::uint64_t>().swap(keys);
  places.clear();
  place_of.clear();
  duplicates.clear();
  reported.clear();
}
