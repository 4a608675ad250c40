#include "convert/overlay_names.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <utility>

namespace overlay {

namespace {

// A name of a directory that the run changed in any way but an arrival (see
// below). Names live in one block, so changes cost no heap block each.
struct Change {
  std::uint32_t dir;
  std::uint32_t name;  // offset in `names`
  std::int32_t value;
  std::uint32_t next;  // the directory's next change, or kNone
  // When the name last got an entry: a file system lists names in the order
  // they got theirs, or the reverse.
  std::uint32_t stamp;
};

std::string names;
std::vector<Change> changes;
// Stamps are counted over changes and arrivals alike; never 0.
std::uint32_t next_stamp = 1;
// Open addressing: each slot holds the upper half of a change's key (where
// it goes, and a tag that rules out most others without a look at the
// change) above its index + 1; 0 when free.
std::vector<std::uint64_t> change_slots;

// A listed key: the top bits of a name's key in its directory, above where
// the run moved that entry under its own name (0 nowhere, else the index of
// the directory it went to + 1).
constexpr int kWhereBits = 16;
constexpr std::uint64_t kWhereMask = (std::uint64_t{1} << kWhereBits) - 1;
constexpr std::uint32_t kMaxWhere = static_cast<std::uint32_t>(kWhereMask) - 1;
constexpr std::size_t kKeysPerBucket = 4;
// Keys of all whole listings: an upper bound on the arrivals to come.
std::size_t listed_total = 0;

// Arrivals, by open addressing: each slot holds the top bits of the key of
// the name an entry arrived under (they also say where the slot is looked
// for first) above the stamp of its arrival; 0 when free.
constexpr int kStampBits = 28;
constexpr int kTagBits = 64 - kStampBits;
constexpr std::uint32_t kMaxStamp = (std::uint32_t{1} << kStampBits) - 1;
std::vector<std::uint64_t> arrival_slots;
std::size_t arrival_count = 0;
constexpr std::size_t kPendingArrivals = 64;
std::uint64_t pending_arrivals[kPendingArrivals];
std::size_t pending_count = 0;
// A directory whose entries came from this many directories or fewer tells
// an arrival by their listed names, which a move has just looked at.
constexpr std::size_t kFewOrigins = 4;

std::uint64_t name_seed = 0;

// The last name looked up and what it was, until the names change: a move
// asks about its two names more than once.
std::uint64_t names_version = 0;
struct Memo {
  std::uint64_t version = ~std::uint64_t{0};
  Found found;
  char name[NAME_MAX + 1] = "";
};
Memo memo;


const char* name_at(std::uint32_t offset) { return names.c_str() + offset; }

std::uint32_t tag_of(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }

// Where a change of that tag is looked for first: the tag's bits spread
// over the table, so a table grows without hashing a name again.
std::size_t home_of(std::uint32_t tag, std::size_t mask) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(tag) * 0x9e3779b97f4a7c15ull) >> 32) &
         mask;
}

void place_change(std::uint32_t tag, std::uint32_t index) {
  const std::size_t mask = change_slots.size() - 1;
  std::size_t at = home_of(tag, mask);
  while (change_slots[at] != 0) at = (at + 1) & mask;
  change_slots[at] = (static_cast<std::uint64_t>(tag) << 32) | (index + 1);
}

std::uint64_t length_bit(std::size_t length) {
  return std::uint64_t{1} << std::min<std::size_t>(length, 63);
}

// hash_text() of the `length` bytes at `name`, eight bytes a step;
// name_key() mixes the result.
std::uint64_t hash_bytes(const char* name, std::size_t length) {
  std::uint64_t h = (14695981039346656037ull ^ name_seed) + length;
  for (; length >= 8; length -= 8, name += 8) {
    std::uint64_t word;
    memcpy(&word, name, 8);
    h = ((h ^ word) * 0x9e3779b97f4a7c15ull);
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  memcpy(&tail, name, length);
  h = (h ^ tail) * 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 31);
}

// The change of `name` in the directory `dir`, of key `key`, or kNone.
std::uint32_t find_keyed(std::uint32_t dir, const char* name, std::uint64_t key) {
  if (changes.empty()) return kNone;
  const std::size_t mask = change_slots.size() - 1;
  const std::uint32_t tag = tag_of(key);
  for (std::size_t at = home_of(tag, mask);; at = (at + 1) & mask) {
    const std::uint64_t slot = change_slots[at];
    if (slot == 0) return kNone;
    if (static_cast<std::uint32_t>(slot >> 32) != tag) continue;
    const std::uint32_t index = static_cast<std::uint32_t>(slot) - 1;
    const Change& change = changes[index];
    if (change.dir == dir && strcmp(name_at(change.name), name) == 0) return index;
  }
}

// set_change() for a name of key `key` whose change is `index` (kNone when
// it has none yet).
std::uint32_t set_keyed(std::uint32_t dir, const char* name, std::uint64_t key, std::uint32_t index,
                        std::int32_t value, std::uint32_t same_name) {
  names_version++;
  if (index != kNone) {
    changes[index].value = value;
    if (value != kRemoved && value != kStillThere) changes[index].stamp = next_stamp++;
    return index;
  }
  if ((changes.size() + 1) * 4 > change_slots.size() * 3) {
    std::vector<std::uint64_t> old;
    old.swap(change_slots);
    change_slots.assign(old.empty() ? 1024 : old.size() * 2, 0);
    for (std::uint64_t slot : old) {
      if (slot != 0)
        place_change(static_cast<std::uint32_t>(slot >> 32), static_cast<std::uint32_t>(slot) - 1);
    }
  }
  Dir& owner = dirs[dir];
  Change change;
  change.dir = dir;
  change.value = value;
  change.next = owner.first_change;
  change.stamp = next_stamp++;
  if (same_name != kNone && strcmp(name_at(changes[same_name].name), name) == 0) {
    change.name = changes[same_name].name;
  } else {
    change.name = static_cast<std::uint32_t>(names.size());
    names.append(name, strlen(name) + 1);
  }
  changes.push_back(change);
  index = static_cast<std::uint32_t>(changes.size() - 1);
  owner.first_change = index;
  owner.change_count++;
  owner.change_lengths |= length_bit(strlen(name));
  place_change(tag_of(key), index);
  return index;
}

// The listed key of `key` in the directory `dir`, or null when its listing
// did not show that name.
std::uint64_t* listed_entry(Dir& dir, std::uint64_t key) {
  std::vector<std::uint64_t>& keys = dir.listed_keys;
  if (keys.empty()) return nullptr;
  auto low = keys.begin();
  auto high = keys.end();
  if (dir.listed_bits > 0) {
    const std::size_t bucket = static_cast<std::size_t>(key >> (64 - dir.listed_bits));
    low = keys.begin() + dir.listed_buckets[bucket];
    high = keys.begin() + dir.listed_buckets[bucket + 1];
  }
  const std::uint64_t wanted = key >> kWhereBits;
  auto at = std::lower_bound(low, high, wanted, [](std::uint64_t listed, std::uint64_t w) {
    return listed >> kWhereBits < w;
  });
  return at != high && *at >> kWhereBits == wanted ? &*at : nullptr;
}

std::size_t arrival_home(std::uint64_t tag) {
  return static_cast<std::size_t>(
      (static_cast<unsigned __int128>(tag) * arrival_slots.size()) >> kTagBits);
}

void place_arrival(std::uint64_t slot) {
  std::size_t at = arrival_home(slot >> kStampBits);
  while (arrival_slots[at] != 0) {
    if (++at == arrival_slots.size()) at = 0;
  }
  arrival_slots[at] = slot;
}

// Puts the arrivals noted since the last time in the table: their slots are
// fetched from memory together, not waited for one by one. Only a listed
// entry arrives, so the table is made with room for every name listed so
// far and is seldom copied to a larger one while the run goes on.
void flush_arrivals() {
  if (pending_count == 0) return;
  if ((arrival_count + pending_count) * 4 > arrival_slots.size() * 3) {
    std::vector<std::uint64_t> old;
    old.swap(arrival_slots);
    arrival_slots.assign(std::max({std::size_t{1024}, listed_total * 4 / 3 + 64,
                                   old.size() * 3 / 2, (arrival_count + pending_count) * 2}),
                         0);
    for (std::uint64_t slot : old) {
      if (slot != 0) place_arrival(slot);
    }
  }
  for (std::size_t i = 0; i < pending_count; ++i) {
    __builtin_prefetch(&arrival_slots[arrival_home(pending_arrivals[i] >> kStampBits)]);
  }
  for (std::size_t i = 0; i < pending_count; ++i) place_arrival(pending_arrivals[i]);
  arrival_count += pending_count;
  pending_count = 0;
}

// The stamp of the arrival of key `key`, or 0 when none.
std::uint32_t find_arrival(std::uint64_t key) {
  flush_arrivals();
  if (arrival_slots.empty()) return 0;
  const std::uint64_t tag = key >> kStampBits;
  for (std::size_t at = arrival_home(tag);;) {
    const std::uint64_t slot = arrival_slots[at];
    if (slot == 0) return 0;
    if (slot >> kStampBits == tag) return static_cast<std::uint32_t>(slot & kMaxStamp);
    if (++at == arrival_slots.size()) at = 0;
  }
}

// Notes an arrival of key `key`.
void put_arrival(std::uint64_t key, std::uint32_t stamp) {
  pending_arrivals[pending_count++] = ((key >> kStampBits) << kStampBits) | stamp;
  if (pending_count == kPendingArrivals) flush_arrivals();
}

std::uint64_t name_key(std::uint32_t dir, std::uint64_t text) {
  std::uint64_t k = text ^ ((static_cast<std::uint64_t>(dir) + 1) * 0x9e3779b97f4a7c15ull);
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

// A name that got an entry in a listed directory, to be listed by its stamp.
struct Added {
  std::uint32_t stamp;
  std::string name;
  unsigned char type;
};

// Adds to `added` the names of the directory `d` that the changes gave
// entries to.
void added_by_changes(const Dir& dir, std::vector<Added>* added) {
  for (std::uint32_t i = dir.first_change; i != kNone; i = changes[i].next) {
    const std::int32_t value = changes[i].value;
    if (value == kRemoved || value == kStillThere) continue;
    unsigned char type = DT_UNKNOWN;
    if (value >= 0) {
      type = nodes[static_cast<std::size_t>(value)].kind == kMadeDir ? DT_DIR : DT_REG;
    }
    added->push_back(Added{changes[i].stamp, name_at(changes[i].name), type});
  }
}

// Adds to `added` the names of the entries that arrived in the directory `d`
// from the directory `o`, read back from `o` on disk, where they still are.
void added_from(std::uint32_t d, std::uint32_t o, std::vector<Added>* added) {
  // Opened anew: a copy of its descriptor would share the read position of
  // the listings the run reads.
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
    const std::uint64_t* listed = listed_entry(dirs[o], name_key(o, text));
    if (listed == nullptr || (*listed & kWhereMask) != d + 1) continue;
    const std::uint32_t stamp = find_arrival(name_key(d, text));
    // A change made since holds the name now.
    if (stamp == 0 || find_change(d, entry->d_name) != kNone) continue;
    added->push_back(Added{stamp, entry->d_name, entry->d_type});
  }
  below->closedir(real);
}

}  // namespace

void seed_names(std::uint64_t seed) { name_seed = seed; }

std::uint64_t hash_text(const char* name) { return hash_bytes(name, strlen(name)); }

void remember(const Found& found) {
  if (found.length > NAME_MAX) return;
  memo.version = names_version;
  memo.found = found;
  memcpy(memo.name, found.name, found.length + 1);
}

std::uint32_t find_change(std::uint32_t dir, const char* name) {
  if (changes.empty()) return kNone;
  return find_keyed(dir, name, name_key(dir, hash_text(name)));
}

std::uint32_t set_change(std::uint32_t dir, const char* name, std::int32_t value,
                         std::uint32_t same_name) {
  const std::uint64_t key = name_key(dir, hash_text(name));
  return set_keyed(dir, name, key, find_keyed(dir, name, key), value, same_name);
}

int begin_listing(std::uint32_t d, std::size_t hint) {
  Dir& dir = dirs[d];
  if (dir.listed || dir.noting) return 0;
  dir.noting = 1;
  dir.listed_keys.clear();
  // Only a hint: an untouched reservation costs no memory.
  dir.listed_keys.reserve(hint);
  return 1;
}

void note_listed(std::uint32_t d, const char* name) {
  dirs[d].listed_keys.push_back((name_key(d, hash_text(name)) >> kWhereBits) << kWhereBits);
}

void end_listing(std::uint32_t d, int whole) {
  Dir& dir = dirs[d];
  dir.noting = 0;
  std::vector<std::uint64_t>& keys = dir.listed_keys;
  if (!whole) {
    std::vector<std::uint64_t>().swap(keys);
    return;
  }
  // Keys are hashes, spread evenly: each goes to the bucket of its top bits,
  // and sorting the few of each bucket sorts them all. A name a listing
  // showed twice stays twice; a lookup only ever finds the first.
  int bits = 0;
  while (bits < 32 && (keys.size() >> bits) >= 2 * kKeysPerBucket) bits++;
  dir.listed_bits = bits;
  std::vector<std::uint32_t>& starts = dir.listed_buckets;
  if (bits == 0) {
    std::sort(keys.begin(), keys.end());
    starts.clear();
  } else {
    const std::size_t count = std::size_t{1} << bits;
    starts.assign(count + 1, 0);
    for (std::uint64_t key : keys) starts[(key >> (64 - bits)) + 1]++;
    for (std::size_t bucket = 0; bucket < count; ++bucket) starts[bucket + 1] += starts[bucket];
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    std::vector<std::uint64_t> sorted(keys.size());
    for (std::uint64_t key : keys) sorted[next[key >> (64 - bits)]++] = key;
    for (std::size_t bucket = 0; bucket < count; ++bucket) {
      std::sort(sorted.begin() + starts[bucket], sorted.begin() + starts[bucket + 1]);
    }
    keys.swap(sorted);
  }
  dir.listed = 1;
  listed_total += keys.size();
  names_version++;
}

int note_arrival(const Found& from, const Found& to) {
  if (static_cast<std::uint32_t>(to.dir) >= kMaxWhere || next_stamp > kMaxStamp) return 0;
  Dir& origin = dirs[static_cast<std::size_t>(from.dir)];
  std::uint64_t* listed = from.listed_at != nullptr ? from.listed_at : listed_entry(origin, from.key);
  if (listed == nullptr || (*listed & kWhereMask) != 0) return 0;
  *listed |= static_cast<std::uint64_t>(to.dir) + 1;
  names_version++;
  origin.gone_count++;
  put_arrival(to.key, next_stamp++);
  Dir& target = dirs[static_cast<std::size_t>(to.dir)];
  target.arrivals++;
  const std::uint32_t from_dir = static_cast<std::uint32_t>(from.dir);
  if (target.origins.empty() ||
      (target.origins.back() != from_dir &&
       std::find(target.origins.begin(), target.origins.end(), from_dir) == target.origins.end())) {
    target.origins.push_back(from_dir);
  }
  // The move looks at where its entry went next.
  Found arrived = to;
  arrived.kind = kMoved;
  arrived.listed = 1;
  arrived.arrival = 1;
  arrived.origin_dir = from_dir;
  remember(arrived);
  return 1;
}

namespace {

// 1 when the name `found` of the directory `dir` got an entry that arrived
// there; then its origin is noted when it is known.
int arrived(const Dir& dir, Found* found) {
  if (dir.origins.size() > kFewOrigins) return find_arrival(found->key) != 0;
  const std::uint64_t here = static_cast<std::uint64_t>(found->dir) + 1;
  for (std::uint32_t o : dir.origins) {
    const std::uint64_t* listed = listed_entry(dirs[o], name_key(o, found->text));
    if (listed != nullptr && (*listed & kWhereMask) == here) {
      found->origin_dir = o;
      return 1;
    }
  }
  return 0;
}

}  // namespace

int lookup(int dir_fd, const char* name, Found* found, std::uint64_t text) {
  const int d = dir_of(dir_fd);
  if (d < 0) return 0;
  if (memo.version == names_version && memo.found.dir == d && strcmp(memo.name, name) == 0) {
    *found = memo.found;
    found->dir_fd = dir_fd;
    found->name = name;
    return 1;
  }
  *found = Found();
  found->dir = d;
  found->dir_fd = dir_fd;
  found->name = name;
  found->length = static_cast<std::uint32_t>(strlen(name));
  found->text = text != 0 ? text : hash_bytes(name, found->length);
  found->key = name_key(static_cast<std::uint32_t>(d), found->text);
  Dir& dir = dirs[static_cast<std::size_t>(d)];
  found->kind = dir.real ? kReal : kAbsent;
  const std::uint32_t index =
      (dir.change_lengths & length_bit(found->length)) == 0
          ? kNone
          : find_keyed(static_cast<std::uint32_t>(d), name, found->key);
  found->change = index;
  if (index == kNone) {
    if (dir.arrivals != 0 && arrived(dir, found)) {
      found->kind = kMoved;
      found->listed = 1;
      found->arrival = 1;
    } else if (dir.listed) {
      std::uint64_t* listed = listed_entry(dir, found->key);
      if (listed == nullptr || (*listed & kWhereMask) != 0) {
        found->kind = kAbsent;
      } else {
        found->listed = 1;
        found->listed_at = listed;
      }
    }
    return 1;
  }
  const std::int32_t value = changes[index].value;
  if (value == kRemoved) {
    found->kind = kAbsent;
  } else if (value == kStillThere) {
    found->kind = kReal;
  } else if (value >= 0) {
    found->kind = kNode;
    found->node = value;
  } else {
    found->kind = kMoved;
    const Change& origin = changes[static_cast<std::size_t>(kMovedFrom - value)];
    found->origin_dir = origin.dir;
    found->origin_name = origin.name;
  }
  return 1;
}

std::uint32_t origin_of(const Found& found) {
  if (!found.arrival || found.origin_dir != kNone) return found.origin_dir;
  // The one directory its entries came from whose listed name says it went here.
  const std::uint32_t d = static_cast<std::uint32_t>(found.dir);
  for (std::uint32_t o : dirs[d].origins) {
    const std::uint64_t* listed = listed_entry(dirs[o], name_key(o, found.text));
    if (listed != nullptr && (*listed & kWhereMask) == d + 1) return o;
  }
  return kNone;
}

int origin_fd(const Found& found) {
  const std::uint32_t origin = origin_of(found);
  return origin == kNone ? -1 : dirs[origin].kept_fd;
}

const char* origin_name(const Found& found) {
  return found.arrival ? found.name : name_at(found.origin_name);
}

int stat_found(const Found& found, struct stat* st) {
  if (found.kind == kAbsent) return fail(ENOENT);
  if (found.kind == kNode) return stat_node(found.node, st);
  const int result =
      found.kind == kMoved
          ? below->fstatat(origin_fd(found), origin_name(found), st, AT_SYMLINK_NOFOLLOW)
          : below->fstatat(found.dir_fd, found.name, st, AT_SYMLINK_NOFOLLOW);
  if (result == 0) count_links(st);
  return result;
}

int is_mount_point(const Found& found, const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || found.kind == kNode || found.kind == kAbsent) return 0;
  const std::uint32_t holder =
      found.kind == kMoved ? origin_of(found) : static_cast<std::uint32_t>(found.dir);
  return holder != kNone && st.st_dev != dirs[holder].dev;
}

std::int32_t value_of(const Found& found) {
  if (found.kind == kNode) return found.node;
  if (found.kind == kMoved) {
    // Its place on disk as a change of its own, whatever the new name.
    const std::string name = origin_name(found);
    const std::uint32_t holder = origin_of(found);
    std::uint32_t origin = find_change(holder, name.c_str());
    if (origin == kNone) origin = set_change(holder, name.c_str(), kRemoved);
    return kMovedFrom - static_cast<std::int32_t>(origin);
  }
  Dir& dir = dirs[static_cast<std::size_t>(found.dir)];
  if (dir.kept_fd < 0) dir.kept_fd = fcntl(found.dir_fd, F_DUPFD_CLOEXEC, 0);
  const std::uint32_t origin =
      set_change(static_cast<std::uint32_t>(found.dir), found.name, kStillThere);
  return kMovedFrom - static_cast<std::int32_t>(origin);
}

void add_name(int d, const char* name, std::int32_t value) {
  const std::uint32_t origin =
      value <= kMovedFrom ? static_cast<std::uint32_t>(kMovedFrom - value) : kNone;
  set_change(static_cast<std::uint32_t>(d), name, value, origin);
  count_name(value);
}

void count_name(std::int32_t value) {
  if (value < 0) return;
  Node& node = nodes[static_cast<std::size_t>(value)];
  if (node.kind == kMadeDir) dirs[static_cast<std::size_t>(node.dir)].names++;
  if (node.kind == kMadeFile) node.links++;
}

void drop_name(const Found& found) {
  // In a real directory the name may hide a real entry moved away before.
  set_change(static_cast<std::uint32_t>(found.dir), found.name, kRemoved);
  if (found.kind != kNode) return;
  Node& node = nodes[static_cast<std::size_t>(found.node)];
  if (node.kind == kMadeDir) dirs[static_cast<std::size_t>(node.dir)].names--;
  if (node.kind == kMadeFile && --node.links == 0 && node.opened == 0) charge_back(node);
}

void list_names(int d, DIR* real, Listing* listing) {
  const std::uint32_t u = static_cast<std::uint32_t>(d);
  std::vector<Added> added;
  added_by_changes(dirs[u], &added);
  if (dirs[u].arrivals != 0) {
    for (std::uint32_t o : dirs[u].origins) added_from(u, o, &added);
  }
  const int newest_first = spaces[dirs[u].dev].newest_first;
  std::sort(added.begin(), added.end(), [newest_first](const Added& a, const Added& b) {
    return newest_first ? a.stamp > b.stamp : a.stamp < b.stamp;
  });
  auto list_added = [&added, listing]() {
    for (const Added& name : added) {
      listing->names.push_back(name.name);
      listing->types.push_back(name.type);
    }
  };
  if (newest_first) list_added();
  if (real != nullptr) {
    Dir& dir = dirs[u];
    for (;;) {
      const struct dirent* entry = below->readdir(real);
      if (entry == nullptr) break;
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      const std::uint64_t key = name_key(u, hash_text(entry->d_name));
      const std::uint32_t index = find_keyed(u, entry->d_name, key);
      if (index != kNone && changes[index].value != kStillThere) continue;
      if (index == kNone && dir.listed) {
        const std::uint64_t* listed = listed_entry(dir, key);
        if (listed != nullptr && (*listed & kWhereMask) != 0) continue;
      }
      listing->names.push_back(entry->d_name);
      listing->types.push_back(entry->d_type);
    }
  }
  if (!newest_first) list_added();
}

int is_empty_dir(const Found& found, const struct stat& st) {
  auto known = real_dirs.find(std::make_pair(st.st_dev, st.st_ino));
  if (found.kind == kNode && nodes[static_cast<std::size_t>(found.node)].kind == kMadeDir) {
    Listing listing;
    list_names(nodes[static_cast<std::size_t>(found.node)].dir, nullptr, &listing);
    return listing.names.empty();
  }
  int parent_fd = found.dir_fd;
  const char* name = found.name;
  if (found.kind == kMoved) {
    parent_fd = origin_fd(found);
    name = origin_name(found);
  }
  int fd = open_real(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* real = below->fdopendir(fd);
  if (real == nullptr) {
    below->close(fd);
    return 0;
  }
  Listing listing;
  if (known != real_dirs.end()) {
    list_names(known->second, real, &listing);
  } else {
    for (const struct dirent* entry; (entry = below->readdir(real)) != nullptr;) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        listing.names.push_back(entry->d_name);
      }
    }
  }
  below->closedir(real);
  return listing.names.empty();
}

}  // namespace overlay
