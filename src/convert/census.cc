#include "convert/census.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "convert/accounts.h"
#include "convert/listing.h"
#include "convert/name_hash.h"
#include "convert/platform.h"
#include "layout/hashed_path.h"
#include "run/progress_line.h"
#include "run/report.h"

namespace {

// The walk lists letter directories two levels deep.
constexpr int kMaxLevel = 2;
// A key holds a name's hash above the index of its directory, above two
// marks. One-byte letter directories two levels deep make at most
// 1 + 255 + 255 * 255 directories, fewer than 2^17.
constexpr int kMarkBits = 2;
constexpr int kPlaceBits = 17;
constexpr int kHashShift = kPlaceBits + kMarkBits;
constexpr std::size_t kMaxPlaces = std::size_t{1} << kPlaceBits;
// Listings smaller than this are kept at their size, not as reserved.
constexpr std::size_t kShrinkBelow = std::size_t{1} << 20;
// Keys, candidates and the names of an index are counted by 32-bit indexes.
constexpr std::size_t kMaxEntries = std::size_t{0xffffffffu};
// Marks on the first key of a hash's run: its name is at more than one
// place; its line was printed.
constexpr std::uint64_t kDuplicate = 1;
constexpr std::uint64_t kReported = 2;

// The key of each mailbox listed, by its top eight bits: each part is sorted
// on its own once the pass is over, so that a hash's places are one run,
// and is small enough to sort in the cache. Grown block by block, never
// copied to a larger block, so they hold 8 bytes an entry at their peak,
// not twice that while they grow; and only until the names met more than
// once are known. Made only for a tree of more than one directory: each
// part holds a block from the start.
constexpr int kKeyParts = 256;
std::vector<std::deque<std::uint64_t>> keys;
std::size_t key_count = 0;

// A name met more than once (by hash), or of one byte, at one place: its
// key, with marks, and the inode listed there. Every other name the walk
// finds in the listing it takes, with its inode.
struct Entry {
  std::uint64_t key;
  std::uint64_t inode;
};
// Sorted: a hash's places are one run of entries.
std::vector<Entry> entries;
// Each directory listed: its letter path, which directory it is, when it
// last changed as its listing began, and its listing (in the order the file
// system gave it) until the walk takes it, or to the end of the run when the
// walk lists the directory afresh. The walk works from the very listing the
// census was made from unless the directory changed since, or the listing
// is not whole.
struct Place {
  std::string relative;
  dev_t device;
  ino_t inode;
  struct timespec changed;
  DirSnapshot listing;
  int whole;
  // Once asked by name about a listing the walk did not take: the indexes
  // of its names noted once, in the order of the names.
  int indexed;
  std::vector<std::uint32_t> by_name;
};
std::vector<Place> places;
std::map<std::string, std::uint32_t> place_of;
std::uint64_t hash_seed = 0;
// Tells names of one hash apart in the second listing.
std::uint64_t check_seed = 0;
// For each duplicated name asked about (by the first entry of its run): the
// place of its account's copy, or -1 when all its copies stay. Decided once,
// so every copy is told the same.
std::map<std::size_t, long> account_copy_at;

// Another user chooses the names, so the hash is keyed with random bits:
// nobody can make names collide on purpose. A collision costs only another
// listing of the places where it stands.
std::uint64_t hash_name(const char* name, std::uint64_t seed) {
  return mix_bits(hash_bytes(seed, name, strlen(name)));
}

// The key of `name` in the directory numbered `place`, without marks.
std::uint64_t key_of(const char* name, std::uint32_t place) {
  return (hash_name(name, hash_seed) << kHashShift) | (std::uint64_t{place} << kMarkBits);
}

// The entries [*begin, *end) whose keys agree with `key` above bit `shift`.
void find_run(std::uint64_t key, int shift, std::size_t* begin, std::size_t* end) {
  const std::uint64_t wanted = key >> shift;
  auto first =
      std::lower_bound(entries.begin(), entries.end(), wanted,
                       [shift](const Entry& e, std::uint64_t w) { return e.key >> shift < w; });
  auto last =
      std::upper_bound(first, entries.end(), wanted,
                       [shift](std::uint64_t w, const Entry& e) { return w < e.key >> shift; });
  *begin = static_cast<std::size_t>(first - entries.begin());
  *end = static_cast<std::size_t>(last - entries.begin());
}

std::uint32_t place_in(std::uint64_t key) {
  return static_cast<std::uint32_t>((key >> kMarkBits) & (kMaxPlaces - 1));
}
std::uint32_t place_in(const Entry& e) { return place_in(e.key); }

int is_mailbox_entry(const char* name, unsigned char type) {
  if (type == DT_REG) return 1;
  return type == DT_DIR && name[1] != '\0' && names_bin_directory(name);
}

// Marks each mailbox entry as it is listed; its key is made once the whole
// tree is listed (note_keys), and only when there is more than one place.
int note_entry(const char* name, unsigned char type) {
  if (!is_mailbox_entry(name, type) || key_count >= kMaxEntries) return 0;
  key_count++;
  progress_listed();
  return 1;
}

// Lists the directory open as `fd` (which it closes), the letter directory
// `relative` at `level`, keeps the listing for the walk, notes its entries
// and goes on into its letter directories.
void count_directory(int fd, const std::string& relative, int level) {
  if (places.size() >= kMaxPlaces) {
    platform->close(fd);
    return;
  }
  const std::uint32_t place = static_cast<std::uint32_t>(places.size());
  struct stat st;
  const int known = platform->fstat(fd, &st) == 0;
  places.push_back(Place{relative,
                         known ? st.st_dev : 0,
                         known ? st.st_ino : 0,
                         known ? st.st_ctim : timespec{},
                         DirSnapshot(),
                         0,
                         0,
                         {}});
  place_of[relative] = place;
  DIR* listing = platform->fdopendir(fd);
  if (listing == nullptr) {
    platform->close(fd);
    return;
  }
  DirSnapshot snapshot;
  const int whole =
      list_directory(listing, fd, &snapshot, note_entry) && known && key_count < kMaxEntries;
  for (const ListEntry& item : snapshot.entries) {
    const char* name = entry_name(snapshot, item);
    if (run_state.stop_signal != 0) break;
    if (item.type == DT_DIR && name[1] == '\0' && name[0] != '\\' && level < kMaxLevel) {
      int sub = open_trusted_dir(fd, name);
      if (sub >= 0) {
        const std::string below = relative.empty() ? name : relative + "/" + name;
        count_directory(sub, below, level + 1);
      }
    }
  }
  platform->closedir(listing);
  // Kept until the walk gets there, so what the size hint reserved in vain
  // goes back. A large listing (a flat spool's root) is walked first and
  // would only be copied. Only a whole listing stands for the directory:
  // the walk lists anything less afresh, and says what stopped it.
  if (snapshot.names.capacity() < kShrinkBelow) {
    snapshot.names.shrink_to_fit();
    snapshot.entries.shrink_to_fit();
  }
  places[place].listing = std::move(snapshot);
  places[place].whole = whole;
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

// Lists the place `place` again and, for each mailbox entry whose hash
// stands at more than one place (the sorted entry indexes `candidates`),
// fills the next empty slot of `seen` (one per candidate) that belongs to
// this place with a second hash of the name. A name with no slot left was
// not there at the first listing: its hash is marked a duplicate.
void find_names(std::uint32_t place, const std::vector<std::uint32_t>& candidates,
                std::vector<std::uint64_t>* seen) {
  int fd = open_place(places[place].relative);
  if (fd < 0) return;
  DIR* listing = platform->fdopendir(fd);
  if (listing == nullptr) {
    platform->close(fd);
    return;
  }
  while (run_state.stop_signal == 0) {
    const struct dirent* entry = platform->readdir(listing);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    std::size_t begin, end;
    find_run(key_of(name, place), kMarkBits, &begin, &end);
    if (begin == end) continue;
    auto first = std::lower_bound(candidates.begin(), candidates.end(), begin);
    if (first == candidates.end() || *first != begin) continue;
    if (!is_mailbox_entry(name, listed_type(fd, entry))) continue;
    const std::size_t slot = static_cast<std::size_t>(first - candidates.begin());
    std::size_t k = 0;
    while (k < end - begin && (*seen)[slot + k] != 0) ++k;
    if (k < end - begin) {
      (*seen)[slot + k] = hash_name(name, check_seed) | 1;
    } else {
      entries[begin].key |= kDuplicate;
    }
  }
  platform->closedir(listing);
}

// Marks the entries [begin, end) of one hash a duplicate unless every place
// showed a name of that hash and the names all differ: `slots` holds the
// second hashes of the names found there (sorted here, in place).
void decide(std::size_t begin, std::size_t end, std::uint64_t* slots) {
  std::uint64_t* slots_end = slots + (end - begin);
  std::sort(slots, slots_end);
  int duplicate = slots[0] == 0 || std::adjacent_find(slots, slots_end) != slots_end;
  for (std::size_t i = begin; i < end; ++i) duplicate = duplicate || (entries[i].key & kDuplicate);
  if (!duplicate) return;
  for (std::size_t i = begin; i < end; ++i) entries[i].key |= kDuplicate;
}

// 1 when the entries [begin, end) are names of one file: the same inode on
// one file system. Only root and the file's owner can give a mailbox a
// second name, and a run killed while placing a one-byte mailbox leaves
// one; such names are one mailbox, not copies of a name.
int one_file(std::size_t begin, std::size_t end) {
  for (std::size_t k = begin + 1; k < end; ++k) {
    if (entries[k].inode != entries[begin].inode ||
        places[place_in(entries[k])].device != places[place_in(entries[begin])].device) {
      return 0;
    }
  }
  return 1;
}

// Sorts the keys [begin, end) that agree above bit `shift` + 8: in place,
// by their next eight bits, then each of those runs on its own. A pass
// writes to at most 256 places at once; a short run is sorted by comparison.
void sort_keys(std::uint64_t* begin, std::uint64_t* end, int shift) {
  if (end - begin <= 32 || shift < 0) {
    std::sort(begin, end);
    return;
  }
  const auto bucket_of = [shift](std::uint64_t key) {
    return static_cast<std::size_t>(key >> shift & 255);
  };
  std::size_t starts[257] = {};
  for (const std::uint64_t* key = begin; key < end; ++key) starts[bucket_of(*key) + 1]++;
  for (std::size_t bucket = 0; bucket < 256; ++bucket) starts[bucket + 1] += starts[bucket];
  // Each key is swapped straight into the next free slot of its bucket.
  std::size_t next[256];
  std::copy(starts, starts + 256, next);
  for (std::size_t bucket = 0; bucket < 256; ++bucket) {
    while (next[bucket] < starts[bucket + 1]) {
      std::uint64_t& key = begin[next[bucket]];
      const std::size_t home = bucket_of(key);
      if (home == bucket) {
        next[bucket]++;
      } else {
        std::swap(key, begin[next[home]++]);
      }
    }
  }
  for (std::size_t bucket = 0; bucket < 256; ++bucket) {
    sort_keys(begin + starts[bucket], begin + starts[bucket + 1], shift - 8);
  }
}

// The key of every mailbox entry listed, by place. A single listing never
// holds a name twice, so a tree of one directory needs none.
void note_keys() {
  if (places.size() < 2) return;
  keys.resize(kKeyParts);
  for (std::uint32_t place = 0; place < places.size(); ++place) {
    const DirSnapshot& listing = places[place].listing;
    for (const ListEntry& item : listing.entries) {
      if (!item.noted_once) continue;
      const std::uint64_t key = key_of(entry_name(listing, item), place);
      keys[key >> 56].push_back(key);
    }
  }
}

// Keeps, with the inode listed, each name whose hash the census met more
// than once and each name of one byte (which the placing of one-byte
// mailboxes asks about), and takes back the noted_once of the former in
// the listings: the walk asks about those. The keys go, part by part: every
// other name is in the listing the walk takes, with its inode.
void keep_copies() {
  std::vector<std::uint64_t> shared;
  std::vector<unsigned char> shared_at(places.size(), 0);
  std::vector<std::uint64_t> part;
  for (std::deque<std::uint64_t>& unsorted : keys) {
    part.assign(unsorted.begin(), unsorted.end());
    std::deque<std::uint64_t>().swap(unsorted);
    sort_keys(part.data(), part.data() + part.size(), 48);
    for (std::size_t i = 0; i < part.size();) {
      std::size_t j = i + 1;
      while (j < part.size() && part[j] >> kHashShift == part[i] >> kHashShift) ++j;
      if (j - i > 1) {
        shared.push_back(part[i] >> kHashShift);
        for (std::size_t k = i; k < j; ++k) shared_at[place_in(part[k])] = 1;
      }
      i = j;
    }
  }
  std::vector<std::deque<std::uint64_t>>().swap(keys);
  key_count = 0;
  for (std::uint32_t place = 0; place < places.size(); ++place) {
    const int has_shared = shared_at[place];
    DirSnapshot& listing = places[place].listing;
    for (ListEntry& item : listing.entries) {
      const char* name = entry_name(listing, item);
      if (!item.noted_once || (!has_shared && name[1] != '\0')) continue;
      const std::uint64_t key = key_of(name, place);
      const int is_shared =
          has_shared && std::binary_search(shared.begin(), shared.end(), key >> kHashShift);
      if (!is_shared && name[1] != '\0') continue;
      entries.push_back(Entry{key, item.inode});
      if (is_shared) item.noted_once = 0;
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

// A hash at more than one place in the first listing is a duplicate; only
// a second listing that tells every one of its names apart says that two
// names merely share a hash. Done before anything moves, so the run's own
// renames never hide a copy.
void find_duplicates() {
  std::vector<std::uint32_t> candidates;
  std::vector<unsigned char> looked_at(places.size(), 0);
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    int distinct = 0;
    for (; j < entries.size() && entries[j].key >> kHashShift == entries[i].key >> kHashShift;
         ++j) {
      if (j == i || place_in(entries[j]) != place_in(entries[j - 1])) distinct++;
    }
    if (distinct > 1 && !one_file(i, j)) {
      for (std::size_t k = i; k < j; ++k) {
        candidates.push_back(static_cast<std::uint32_t>(k));
        looked_at[place_in(entries[k])] = 1;
      }
    }
    i = j;
  }
  if (candidates.empty()) return;
  std::vector<std::uint64_t> seen(candidates.size(), 0);
  for (std::uint32_t place = 0; place < places.size(); ++place) {
    if (looked_at[place]) find_names(place, candidates, &seen);
  }
  // A stop leaves slots empty: every candidate then counts as a duplicate.
  for (std::size_t c = 0; c < candidates.size();) {
    std::size_t begin, end;
    find_run(entries[candidates[c]].key, kHashShift, &begin, &end);
    decide(begin, end, &seen[c]);
    c += end - begin;
  }
}

// The run of entries for `name` when its hash was found to be a duplicate.
int duplicate_run(const std::string& name, std::size_t* begin, std::size_t* end) {
  find_run(key_of(name.c_str(), 0), kHashShift, begin, end);
  return *begin != *end && (entries[*begin].key & kDuplicate) != 0;
}

// 1 when one of the copies [begin, end) stands in the letter directory
// `relative`.
int has_copy_at(std::size_t begin, std::size_t end, const std::string& relative) {
  const auto placed = place_of.find(relative);
  if (placed == place_of.end()) return 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (place_in(entries[i]) == placed->second) return 1;
  }
  return 0;
}

// What stands under `name` in the place `place` now, not following a link:
// 1 with its status in *st, 0 when nothing does (or it cannot be looked at).
int look_at_copy(const std::string& name, std::uint32_t place, struct stat* st) {
  const int fd = open_place(places[place].relative);
  if (fd < 0) return 0;
  const int found = platform->fstatat(fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
  platform->close(fd);
  return found;
}

// 1 when `st` is an entry the census listed under the name of the run
// [begin, end) at `place`.
int listed_there(const struct stat& st, std::size_t begin, std::size_t end, std::uint32_t place) {
  for (std::size_t i = begin; i < end; ++i) {
    if (place_in(entries[i]) == place &&
        entries[i].inode == static_cast<std::uint64_t>(st.st_ino)) {
      return 1;
    }
  }
  return 0;
}

// The place of the copy of the duplicated `name` (the run [begin, end)) that
// belongs to the account its name names, when exactly one listed copy is
// that account's; else -1. Only root can give a file to another user, so
// nobody can plant a copy of someone else's; a copy gone since the census
// listed it (one planted and taken away again) is nobody's and keeps the
// account's copy from nothing.
long account_copy(const std::string& name, std::size_t begin, std::size_t end) {
  const auto decided = account_copy_at.find(begin);
  if (decided != account_copy_at.end()) return decided->second;
  long found = -1;
  int owned = 0;
  uid_t uid;
  if (account_uid(account_named_by(name), &uid)) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t place = place_in(entries[i]);
      if (i > begin && place == place_in(entries[i - 1])) continue;
      struct stat st;
      if (!look_at_copy(name, place, &st) || st.st_uid != uid ||
          !listed_there(st, begin, end, place)) {
        continue;
      }
      if (S_ISREG(st.st_mode) || (S_ISDIR(st.st_mode) && names_bin_directory(name.c_str()))) {
        owned++;
        found = place;
      }
    }
  }
  if (owned != 1) found = -1;
  account_copy_at[begin] = found;
  return found;
}

// The path of `name` in the place `place`, as the duplicate lines write it.
std::string path_in(const std::string& name, std::uint32_t place) {
  return run_state.root + "/" +
         (places[place].relative.empty() ? "" : places[place].relative + "/") + name;
}

// Says, once for the duplicated `name` (the run [begin, end)), where its
// copies are, which of them moves (`moving`, the place of its account's
// copy, or -1), and, for every place, whether a copy stands there now and
// whose it is. The line is counted unless it only explains a failure
// counted already (`joins_failure`), or its account's copy moves and no
// other copy is still there.
void report_duplicate(const std::string& name, std::size_t begin, std::size_t end, long moving,
                      int joins_failure) {
  if ((entries[begin].key & kReported) != 0) return;
  entries[begin].key |= kReported;
  std::string where;
  std::vector<std::string> paths;
  std::vector<std::string> states;
  int others_there = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t place = place_in(entries[i]);
    if (i > begin && place == place_in(entries[i - 1])) continue;
    paths.push_back(path_in(name, place));
    if (!where.empty()) where += ' ';
    where += paths.back();
    struct stat st;
    if (!look_at_copy(name, place, &st)) {
      states.push_back("gone");
      continue;
    }
    if (static_cast<long>(place) != moving) others_there = 1;
    std::string state = "owned by uid " + std::to_string(static_cast<unsigned>(st.st_uid));
    const std::string owner = account_name(st.st_uid);
    if (!owner.empty()) state += " (" + owner + ")";
    if (!listed_there(st, begin, end, place)) state += ", changed since it was listed";
    if (static_cast<long>(place) == moving) state += ", its account's: it moves";
    states.push_back(state);
  }
  const int count = static_cast<int>(paths.size());
  void (*say)(const char*, ...) __attribute__((format(printf, 1, 2))) = log_error;
  if (joins_failure || (moving >= 0 && !others_there)) say = log_note;
  if (moving >= 0) {
    say("Duplicate name %s at %d places: %s, its account's copy moves\n", name.c_str(), count,
        where.c_str());
  } else {
    say("Skipping duplicate name %s at %d places: %s\n", name.c_str(), count, where.c_str());
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    log_note("Copy of %s at %s: %s\n", name.c_str(), paths[i].c_str(), states[i].c_str());
  }
}

// The inode the census listed under `name` in the place `place`, when the
// walk did not take that listing: 1 with it in *inode, else 0. Once the walk
// took it, 0: the walk found every name noted once there in that listing,
// and a name asked about afterwards that no entry holds, such as one made
// since, is none the census listed.
int listed_by_name(const std::string& name, std::uint32_t place, std::uint64_t* inode) {
  Place& listed = places[place];
  const DirSnapshot& listing = listed.listing;
  const auto name_of = [&listing](std::uint32_t i) {
    return entry_name(listing, listing.entries[i]);
  };
  if (!listed.indexed) {
    listed.indexed = 1;
    for (std::uint32_t i = 0; i < listing.entries.size(); ++i) {
      if (listing.entries[i].noted_once) listed.by_name.push_back(i);
    }
    std::sort(listed.by_name.begin(), listed.by_name.end(),
              [&name_of](std::uint32_t a, std::uint32_t b) {
                return strcmp(name_of(a), name_of(b)) < 0;
              });
  }
  auto at = std::lower_bound(listed.by_name.begin(), listed.by_name.end(), name,
                             [&name_of](std::uint32_t i, const std::string& n) {
                               return strcmp(name_of(i), n.c_str()) < 0;
                             });
  if (at == listed.by_name.end() || name != name_of(*at)) return 0;
  *inode = listing.entries[*at].inode;
  return 1;
}

// Whether the census listed a mailbox `name` in `dir`: the entries of its
// hash kept there [*begin, *end), the first one's inode in *inode; or, when
// none is kept, the one of that name in the listing (*begin == *end).
int find_listed(const std::string& name, const SpoolDir& dir, std::size_t* begin, std::size_t* end,
                std::uint64_t* inode) {
  auto place = place_of.find(dir.relative);
  if (place == place_of.end()) return 0;
  find_run(key_of(name.c_str(), place->second), kMarkBits, begin, end);
  if (*begin != *end) {
    *inode = entries[*begin].inode;
    return 1;
  }
  return listed_by_name(name, place->second, inode);
}

}  // namespace

void take_census(const SpoolDir& root) {
  forget_census();
  std::uint64_t seeds[2];
  if (platform->getrandom(seeds, sizeof seeds, 0) != sizeof seeds) {
    seeds[0] = 0x9e3779b97f4a7c15ull;
    seeds[1] = 0xbf58476d1ce4e5b9ull;
  }
  hash_seed = seeds[0];
  check_seed = seeds[1];
  // A copy of the root's descriptor, for the listing to own and close.
  int fd = fcntl(root.fd, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) count_directory(fd, "", 0);
  note_keys();
  keep_copies();
  find_duplicates();
}

int census_saw(const std::string& name, const SpoolDir& dir, unsigned char type,
               std::uint64_t* inode) {
  std::size_t begin, end;
  std::uint64_t listed;
  if (!find_listed(name, dir, &begin, &end, &listed)) return 0;
  if (inode == nullptr) return 1;
  // Names of one hash in one directory are told apart by their inodes.
  const std::size_t count = begin == end ? 1 : end - begin;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t candidate = begin == end ? listed : entries[begin + k].inode;
    const int now = platform->leads_to(dir.fd, name.c_str(), type, candidate);
    if (now < 0) return 0;
    if (now == 1) {
      *inode = candidate;
      return 1;
    }
  }
  return 0;
}

int census_listed(const std::string& name, const SpoolDir& dir, unsigned char type,
                  std::uint64_t* inode) {
  std::size_t begin, end;
  std::uint64_t listed;
  if (!find_listed(name, dir, &begin, &end, &listed)) return 0;
  if (end - begin > 1) return census_saw(name, dir, type, inode);
  *inode = listed;
  return 1;
}

int census_listing(const std::string& relative, const struct stat& st, DirSnapshot* snapshot) {
  auto place = place_of.find(relative);
  if (place == place_of.end()) return 0;
  Place& listed = places[place->second];
  if (!listed.whole || listed.device != st.st_dev || listed.inode != st.st_ino ||
      listed.changed.tv_sec != st.st_ctim.tv_sec || listed.changed.tv_nsec != st.st_ctim.tv_nsec) {
    return 0;
  }
  listed.whole = 0;
  // Walked once: its memory goes back now, not at the end of the run, and
  // with it any index by name, which would lead into the listing gone. A
  // name asked about here afterwards is one the census kept, or none.
  *snapshot = std::move(listed.listing);
  listed.listing = DirSnapshot();
  listed.indexed = 0;
  std::vector<std::uint32_t>().swap(listed.by_name);
  return 1;
}

void census_report_duplicate(const std::string& name, const std::string& destination,
                             int joins_failure) {
  std::size_t begin, end;
  if (!duplicate_run(name, &begin, &end)) return;
  // A copy at the name's place keeps it: none moves.
  const long moving = has_copy_at(begin, end, destination) ? -1 : account_copy(name, begin, end);
  report_duplicate(name, begin, end, moving, joins_failure);
}

int census_duplicate(const std::string& name, const std::string& destination,
                     const std::string& place) {
  std::size_t begin, end;
  if (!duplicate_run(name, &begin, &end) || has_copy_at(begin, end, destination)) return 0;
  const long moving = account_copy(name, begin, end);
  report_duplicate(name, begin, end, moving, 0);
  if (moving < 0) return 1;
  auto here = place_of.find(place);
  return here == place_of.end() || static_cast<long>(here->second) != moving;
}

int census_duplicate_in(const std::string& name, const std::string& place,
                        const std::string& destination) {
  std::size_t begin, end;
  if (!duplicate_run(name, &begin, &end) || !has_copy_at(begin, end, place)) return 0;
  return census_duplicate(name, destination, place);
}

void forget_census() {
  std::vector<std::deque<std::uint64_t>>().swap(keys);
  key_count = 0;
  std::vector<Entry>().swap(entries);
  std::vector<Place>().swap(places);
  place_of.clear();
  account_copy_at.clear();
}
