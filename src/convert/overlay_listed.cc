#include "convert/overlay_listed.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "convert/name_hash.h"
#include "convert/overlay_names.h"

namespace overlay {

std::uint64_t names_version = 0;

namespace {

// A listed key: the top bits of a name's hash, above where the run moved
// that entry under its own name (0 nowhere, else the index of the directory
// it went to + 1; kDead for a second copy of a name).
constexpr int kWhereBits = 16;
constexpr std::uint64_t kWhereMask = (std::uint64_t{1} << kWhereBits) - 1;
constexpr std::uint64_t kDead = kWhereMask;
constexpr std::uint32_t kMaxWhere = static_cast<std::uint32_t>(kWhereMask) - 2;
constexpr std::size_t kKeysPerBucket = 4;
// Listings reserved for fewer keys than this (64 KiB) are shrunk to fit.
constexpr std::size_t kShrinkBelow = 8192;
// The listed_bits of a listing not sorted yet: of a directory not looked at
// since, or one that stood still while it was listed.
constexpr int kUnsettled = -2;
constexpr int kUnsorted = -1;
// Nanoseconds: a second, and more than a tick of the kernel's clock.
constexpr long long kSecond = 1000000000;
constexpr long long kTickMargin = 20000000;
// A directory whose entries came from this many directories or fewer tells
// an arrival by their listed names, which the move has just looked at.
constexpr std::size_t kFewOrigins = 4;

std::uint64_t name_seed = 0;
std::uint32_t next_stamp = 1;
// Names of all whole listings: only a listed entry arrives anywhere.
std::size_t listed_total = 0;

// The arrivals of directories whose entries came from many, by open
// addressing: each slot holds the upper half of the key of the directory
// and the name (never 0), looked for first where its lower half says.
std::vector<std::uint32_t> arrival_tags;
std::size_t arrival_count = 0;

std::uint32_t tag_of(std::uint64_t key) {
  const std::uint32_t tag = static_cast<std::uint32_t>(key >> 32);
  return tag != 0 ? tag : 1;
}

std::size_t tag_home(std::uint64_t key) {
  return static_cast<std::size_t>(((key & 0xffffffffull) * arrival_tags.size()) >> 32);
}

void place_tag(std::uint64_t key) {
  std::size_t at = tag_home(key);
  while (arrival_tags[at] != 0) {
    if (++at == arrival_tags.size()) at = 0;
  }
  arrival_tags[at] = tag_of(key);
  arrival_count++;
}

// The key of the arrival of a name of hash `text` in the directory `d`,
// made of the bits a listed key keeps: a listing's next name, which the
// walk moves next, tells where its arrival would be.
std::uint64_t arrival_key(std::uint32_t d, std::uint64_t text) {
  return name_key(d, text >> kWhereBits << kWhereBits);
}

int has_tag(std::uint64_t key) {
  if (arrival_tags.empty()) return 0;
  const std::uint32_t tag = tag_of(key);
  for (std::size_t at = tag_home(key);;) {
    const std::uint32_t slot = arrival_tags[at];
    if (slot == 0) return 0;
    if (slot == tag) return 1;
    if (++at == arrival_tags.size()) at = 0;
  }
}

// Calls each(name, text, type, at) for every entry the directory `o` holds
// on disk that went to the directory `d` under its own name, `at` being
// where o's listing showed it. The entries are still there: a check moves
// nothing. A new open, not a copy of a descriptor: that would share the
// read position of the listings the run reads.
template <typename Each>
void read_back(std::uint32_t o, std::uint32_t d, Each each) {
  const int fd = dirs[o].kept_fd < 0
                     ? -1
                     : open_real(dirs[o].kept_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* real = below->fdopendir(fd);
  if (real == nullptr) {
    below->close(fd);
    return;
  }
  for (const struct dirent* entry; (entry = below->readdir(real)) != nullptr;) {
    const std::uint64_t text = hash_text(entry->d_name);
    const std::uint32_t at = find_listed(o, text);
    if (at != kNone && listed_went(o, at) == d + 1) each(entry->d_name, text, entry->d_type, at);
  }
  below->closedir(real);
}

// Enters in the table the arrivals of the directory `d`.
void place_arrivals(std::uint32_t d) {
  for (std::uint32_t o : dirs[d].origins) {
    read_back(o, d, [d](const char*, std::uint64_t text, unsigned char, std::uint32_t) {
      place_tag(arrival_key(d, text));
    });
  }
}

// Enters in the table the arrivals of every directory that keeps them there,
// in a table with room for `wanted` of them and every listed name.
void fill_table(std::size_t wanted) {
  arrival_tags.assign(std::max({std::size_t{1024}, listed_total * 4 / 3 + 64, wanted * 2}), 0);
  arrival_count = 0;
  for (std::uint32_t d = 0; d < dirs.size(); ++d) {
    if (dirs[d].arrival_table) place_arrivals(d);
  }
}

// Keeps the arrivals of the directory `d` in the table from now on.
void use_table(std::uint32_t d) {
  dirs[d].arrival_table = 1;
  const std::size_t wanted = arrival_count + dirs[d].arrivals;
  if (wanted * 4 > arrival_tags.size() * 3) {
    fill_table(wanted);
  } else {
    place_arrivals(d);
  }
}

// Sorts the positions `order` of the listed keys `keys` by key: each goes
// to the bucket of its key's top `bits` bits (keys are hashes, spread
// evenly), and sorting the few of each bucket sorts them all.
void sort_positions(const std::vector<std::uint64_t>& keys, int bits,
                    std::vector<std::uint32_t>* order, std::vector<std::uint32_t>* starts) {
  auto by_key = [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; };
  order->resize(keys.size());
  if (bits == 0) {
    for (std::uint32_t i = 0; i < keys.size(); ++i) (*order)[i] = i;
    std::sort(order->begin(), order->end(), by_key);
    starts->clear();
    return;
  }
  const std::size_t count = std::size_t{1} << bits;
  starts->assign(count + 1, 0);
  for (std::uint64_t key : keys) (*starts)[(key >> (64 - bits)) + 1]++;
  for (std::size_t bucket = 0; bucket < count; ++bucket) (*starts)[bucket + 1] += (*starts)[bucket];
  std::vector<std::uint32_t> next(starts->begin(), starts->end() - 1);
  for (std::uint32_t i = 0; i < keys.size(); ++i) (*order)[next[keys[i] >> (64 - bits)]++] = i;
  for (std::size_t bucket = 0; bucket < count; ++bucket) {
    std::sort(order->begin() + (*starts)[bucket], order->begin() + (*starts)[bucket + 1], by_key);
  }
}

// Notes that the entry listed at `at` in `dir` moved at `stamp`: as a run
// of stamps while the moves go through the listing from its end, one stamp
// after another, and while the runs take little room; else by itself.
void note_stamp(Dir* dir, std::uint32_t at, std::uint32_t stamp) {
  std::vector<Dir::StampRun>& runs = dir->stamp_runs;
  if (dir->listed_stamps.empty()) {
    // The lowest position the runs cover.
    const std::uint32_t lowest = runs.empty() ? kNone : runs.back().last + 1 - runs.back().count;
    if (!runs.empty() && at + 1 == lowest && stamp == runs.back().first + runs.back().count) {
      runs.back().count++;
      return;
    }
    if (at < lowest && runs.size() < dir->listed_keys.size() / 16 + 16) {
      runs.push_back(Dir::StampRun{at, 1, stamp});
      return;
    }
    dir->listed_stamps.assign(dir->listed_keys.size(), 0);
    for (const Dir::StampRun& run : runs) {
      for (std::uint32_t k = 0; k < run.count; ++k) {
        dir->listed_stamps[run.last - k] = run.first + k;
      }
    }
    std::vector<Dir::StampRun>().swap(runs);
  }
  dir->listed_stamps[at] = stamp;
}

// The stamp of the move of the entry listed at `at` in `dir`.
std::uint32_t stamp_at(const Dir& dir, std::uint32_t at) {
  if (!dir.listed_stamps.empty()) return dir.listed_stamps[at];
  // The first run whose lowest entry is not above `at`.
  auto run = std::lower_bound(
      dir.stamp_runs.begin(), dir.stamp_runs.end(), at,
      [](const Dir::StampRun& r, std::uint32_t a) { return r.last + 1 - r.count > a; });
  return run != dir.stamp_runs.end() && run->last >= at ? run->first + (run->last - at) : 0;
}

// Sorts the listed keys of `dir` into its index. A name that the listing of
// a directory that may have changed meanwhile showed twice is one name: the
// copies after the first in order are no entry.
void sort_listed(Dir* dir) {
  const int unsettled = dir->listed_bits == kUnsettled;
  std::vector<std::uint64_t>& keys = dir->listed_keys;
  int bits = 0;
  while (bits < 32 && (keys.size() >> bits) >= 2 * kKeysPerBucket) bits++;
  dir->listed_bits = bits;
  sort_positions(keys, bits, &dir->listed_order, &dir->listed_buckets);
  for (std::size_t i = 1; unsettled && i < dir->listed_order.size(); ++i) {
    if (keys[dir->listed_order[i]] == keys[dir->listed_order[i - 1]]) {
      keys[dir->listed_order[i]] |= kDead;
    }
  }
}

}  // namespace

void seed_names(std::uint64_t seed) { name_seed = seed; }

std::uint64_t hash_bytes(const char* name, std::size_t length) {
  return ::hash_bytes(name_seed, name, length);
}

std::uint64_t hash_text(const char* name) { return hash_bytes(name, strlen(name)); }

std::uint64_t name_key(std::uint32_t dir, std::uint64_t text) {
  return mix_bits(text ^ ((static_cast<std::uint64_t>(dir) + 1) * 0x9e3779b97f4a7c15ull));
}

std::uint32_t take_stamp() { return next_stamp++; }

int begin_listing(std::uint32_t d, std::size_t hint) {
  Dir& dir = dirs[d];
  if (dir.listed || dir.noting) return 0;
  dir.noting = 1;
  // A change while the listing goes shows in the change time only where
  // the file system keeps it from the kernel's clock, and the one seen
  // before is older than the listing by more than a tick of that clock (10
  // ms at most), or, for a time kept to the second, by more than a second:
  // a change within the same tick or second may keep it. Else the listing
  // counts as changed, whatever the time says afterwards.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const timespec& before = dir.changed;
  const long long margin = before.tv_nsec != 0 ? kTickMargin : 2 * kSecond;
  const int told = spaces[dir.dev].local_times && before.tv_sec > 0 &&
                   (now.tv_sec - before.tv_sec) * kSecond + (now.tv_nsec - before.tv_nsec) > margin;
  dir.changed_before_listing = told ? dir.changed : timespec{-1, -1};
  dir.listed_keys.clear();
  dir.listed_lengths = 0;
  // Only a hint: an untouched reservation costs no memory.
  dir.listed_keys.reserve(hint);
  return 1;
}

void note_listed(std::uint32_t d, const char* name) {
  const std::size_t length = strlen(name);
  dirs[d].listed_lengths |= length_bit(length);
  dirs[d].listed_keys.push_back(hash_bytes(name, length) >> kWhereBits << kWhereBits);
}

void note_change_time(std::uint32_t d, const struct timespec& changed) {
  Dir& dir = dirs[d];
  if (dir.listed_bits == kUnsettled) {
    // Looked at since it was listed, and not changed since it was looked
    // at well before: the listing showed each name once, and is sorted only
    // once a name is looked for away from where the walk goes through it
    // (a flat spool going to letter directories asks for none).
    const struct timespec& before = dir.changed_before_listing;
    if (changed.tv_sec == before.tv_sec && changed.tv_nsec == before.tv_nsec) {
      dir.listed_bits = kUnsorted;
    } else {
      sort_listed(&dir);
    }
  }
  dir.changed = changed;
}

void end_listing(std::uint32_t d, int whole) {
  Dir& dir = dirs[d];
  dir.noting = 0;
  std::vector<std::uint64_t>& keys = dir.listed_keys;
  if (!whole) {
    std::vector<std::uint64_t>().swap(keys);
    return;
  }
  // A large listing keeps the room its hint reserved beyond its names: that
  // is never touched and takes no memory, where a copy would touch every
  // page afresh; unless the hint was far off (a directory keeps the size it
  // once grew to). Small listings share the heap, where the room left in
  // each adds up (a letter directory's hint is several times its names).
  const std::size_t room = keys.capacity() - keys.size();
  if (room > keys.size() / 8 && (keys.capacity() < kShrinkBelow || room > 3 * keys.size())) {
    keys.shrink_to_fit();
  }
  dir.listed_bits = kUnsettled;
  dir.cursor = keys.empty() ? 0 : static_cast<std::uint32_t>(keys.size() - 1);
  dir.listed = 1;
  listed_total += keys.size();
  names_version++;
}

std::uint32_t find_listed(std::uint32_t d, std::uint64_t text) {
  Dir& dir = dirs[d];
  const std::vector<std::uint64_t>& keys = dir.listed_keys;
  const std::uint32_t size = static_cast<std::uint32_t>(keys.size());
  if (size == 0) return kNone;
  if (dir.listed_bits == kUnsettled) sort_listed(&dir);
  const std::uint64_t wanted = text >> kWhereBits;
  // The walk goes through a listing from its end; reading one back goes
  // from its start.
  for (const std::uint32_t near : {dir.cursor - 1, dir.cursor, dir.cursor + 1, dir.cursor - 2}) {
    if (near < size && keys[near] >> kWhereBits == wanted && (keys[near] & kWhereMask) != kDead) {
      dir.cursor = near;
      return near;
    }
  }
  if (dir.listed_bits == kUnsorted) sort_listed(&dir);
  auto low = dir.listed_order.begin();
  auto high = dir.listed_order.end();
  if (dir.listed_bits > 0) {
    const std::size_t bucket = static_cast<std::size_t>(text >> (64 - dir.listed_bits));
    low = dir.listed_order.begin() + dir.listed_buckets[bucket];
    high = dir.listed_order.begin() + dir.listed_buckets[bucket + 1];
  }
  auto at = std::lower_bound(low, high, wanted, [&keys](std::uint32_t position, std::uint64_t w) {
    return keys[position] >> kWhereBits < w;
  });
  if (at == high || keys[*at] >> kWhereBits != wanted) return kNone;
  dir.cursor = *at;
  return *at;
}

std::uint32_t listed_went(std::uint32_t d, std::uint32_t at) {
  return static_cast<std::uint32_t>(dirs[d].listed_keys[at] & kWhereMask);
}

int note_arrival(std::uint32_t from, std::uint32_t at, std::uint32_t to, std::uint64_t text) {
  if (to >= kMaxWhere || next_stamp == 0xffffffffu) return 0;
  Dir& origin = dirs[from];
  std::uint64_t& listed = origin.listed_keys[at];
  if ((listed & kWhereMask) != 0) return 0;
  listed |= static_cast<std::uint64_t>(to) + 1;
  note_stamp(&origin, at, next_stamp++);
  origin.gone_count++;
  names_version++;
  Dir& target = dirs[to];
  target.arrivals++;
  if (std::find(target.origins.rbegin(), target.origins.rend(), from) == target.origins.rend()) {
    target.origins.push_back(from);
    if (target.origins.size() > kFewOrigins && !target.arrival_table) {
      use_table(to);
      return 1;
    }
  }
  if (target.arrival_table) {
    if ((arrival_count + 1) * 4 > arrival_tags.size() * 3) {
      fill_table(arrival_count + 1);
    } else {
      place_tag(arrival_key(to, text));
    }
    // The walk goes through a listing from its end: the entry listed before
    // this one moves next, and where its arrival would be is read now, not
    // waited for then.
    if (at > 0) {
      __builtin_prefetch(&arrival_tags[tag_home(arrival_key(to, origin.listed_keys[at - 1]))]);
    }
  }
  return 1;
}

int find_arrival(std::uint32_t d, std::uint64_t text, std::uint32_t untouched_in,
                 std::uint32_t* origin) {
  const Dir& dir = dirs[d];
  if (dir.arrivals == 0) return 0;
  if (untouched_in != kNone && dir.origins.size() == 1 && dir.origins[0] == untouched_in) return 0;
  // A tag holds only part of a key: the listed name where it came from says
  // for sure.
  if (dir.arrival_table && !has_tag(arrival_key(d, text))) return 0;
  // The latest first: a name asked about again most often came last.
  for (auto it = dir.origins.rbegin(); it != dir.origins.rend(); ++it) {
    const std::uint32_t at = find_listed(*it, text);
    if (at != kNone && listed_went(*it, at) == d + 1) {
      *origin = *it;
      return 1;
    }
  }
  return 0;
}

void list_arrivals(std::uint32_t d, std::vector<Added>* added) {
  for (std::uint32_t o : dirs[d].origins) {
    read_back(o, d,
              [o, d, added](const char* name, std::uint64_t, unsigned char type, std::uint32_t at) {
                if (find_change(d, name) == kNone)
                  added->push_back(Added{stamp_at(dirs[o], at), name, type});
              });
  }
}

}  // namespace overlay
