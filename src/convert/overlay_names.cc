#include "convert/overlay_names.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>

namespace overlay {

namespace {

// A name of a directory that the run changed. Names live in one block, so a
// run that moves a million mailboxes costs no heap block per move.
struct Change {
  std::uint32_t dir;
  std::uint32_t name;  // offset in `names`
  std::int32_t value;
  std::uint32_t next;  // the directory's next change, or kNone
  // When the name last got an entry: a file system lists names in the order
  // they got theirs, or the reverse.
  std::uint32_t stamp;
};

enum ListedState { kNotListed, kListed, kListedGone };

std::string names;
std::vector<Change> changes;
std::uint32_t next_stamp = 0;
// Open addressing: each slot holds the upper half of a change's key (where
// it goes, and a tag that rules out most others without a look at the
// change) above its index + 1; 0 when free.
std::vector<std::uint64_t> change_slots;
// The names real listings showed, as 63-bit keys of directory and name
// (never 0), the top bit set once the run moved the entry away.
std::vector<std::uint64_t> listed_names;
constexpr std::uint64_t kGone = std::uint64_t{1} << 63;
std::size_t listed_count = 0;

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

// The slot of `key` in listed_names: the one holding it, or the free one
// where it would go.
std::size_t listed_slot(std::uint64_t key) {
  const std::size_t mask = listed_names.size() - 1;
  std::size_t at = key & mask;
  while (listed_names[at] != 0 && (listed_names[at] & ~kGone) != key) at = (at + 1) & mask;
  return at;
}

std::uint64_t listed_key(std::uint64_t key) { return (key & ~kGone) | 1; }

ListedState listed_state(std::uint64_t key) {
  if (listed_names.empty()) return kNotListed;
  const std::uint64_t slot = listed_names[listed_slot(listed_key(key))];
  if (slot == 0) return kNotListed;
  return (slot & kGone) ? kListedGone : kListed;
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
  place_change(tag_of(key), index);
  return index;
}

// Appends the names the changes `added` gave entries to.
void list_added(const std::vector<std::uint32_t>& added, Listing* listing) {
  for (std::uint32_t i : added) {
    const std::int32_t value = changes[i].value;
    listing->names.push_back(name_at(changes[i].name));
    unsigned char type = DT_UNKNOWN;
    if (value >= 0) {
      type = nodes[static_cast<std::size_t>(value)].kind == kMadeDir ? DT_DIR : DT_REG;
    }
    listing->types.push_back(type);
  }
}

}  // namespace

std::uint64_t hash_text(const char* name) {
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h = (h ^ *p) * 1099511628211ull;
  }
  return h;
}

namespace {

std::uint64_t name_key(std::uint32_t dir, std::uint64_t text) {
  std::uint64_t k = text ^ ((static_cast<std::uint64_t>(dir) + 1) * 0x9e3779b97f4a7c15ull);
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  return k;
}

std::uint32_t set_found(const Found& found, std::int32_t value, std::uint32_t same_name) {
  return set_keyed(static_cast<std::uint32_t>(found.dir), found.name, found.key, found.change,
                   value, same_name);
}

}  // namespace

std::uint32_t find_change(std::uint32_t dir, const char* name) {
  if (changes.empty()) return kNone;
  return find_keyed(dir, name, name_key(dir, hash_text(name)));
}

std::uint32_t set_change(std::uint32_t dir, const char* name, std::int32_t value,
                         std::uint32_t same_name) {
  const std::uint64_t key = name_key(dir, hash_text(name));
  return set_keyed(dir, name, key, find_keyed(dir, name, key), value, same_name);
}

namespace {

// Grows listed_names to `size` slots, a power of two.
void grow_listed(std::size_t size) {
  std::vector<std::uint64_t> old;
  old.swap(listed_names);
  listed_names.assign(size, 0);
  for (std::uint64_t key : old) {
    if (key != 0) listed_names[listed_slot(key & ~kGone)] = key;
  }
}

// Room for `count` more in a vector or string that grows by doubling, got
// in one step rather than in several copies.
template <typename Block>
void make_room(Block* block, std::size_t count) {
  const std::size_t wanted = block->size() + count;
  if (wanted > block->capacity()) block->reserve(std::max(wanted, block->capacity() * 2));
}

}  // namespace

void expect_listed(std::size_t count) {
  flush_listed();
  std::size_t size = listed_names.empty() ? 1024 : listed_names.size();
  while ((listed_count + count) * 4 > size * 3) size *= 2;
  if (size != listed_names.size()) grow_listed(size);
  // Most names of a listing move: their changes and names get room now.
  make_room(&changes, count);
  make_room(&names, count * 12);
}

namespace {

void insert_listed(std::uint64_t key) {
  if ((listed_count + 1) * 4 > listed_names.size() * 3) {
    grow_listed(listed_names.empty() ? 1024 : listed_names.size() * 2);
  }
  const std::size_t at = listed_slot(key);
  if (listed_names[at] == 0) {
    listed_names[at] = key;
    listed_count++;
  }
}

// Listed names waiting to be noted: each one's slot is fetched from memory
// while the names after it are read, rather than waited for.
constexpr std::size_t kPending = 8;
std::uint64_t pending[kPending];
std::size_t pending_next = 0;
std::size_t pending_count = 0;

}  // namespace

void note_listed(std::uint32_t dir, const char* name) {
  const std::uint64_t key = listed_key(name_key(dir, hash_text(name)));
  if (!listed_names.empty()) __builtin_prefetch(&listed_names[key & (listed_names.size() - 1)]);
  if (pending_count == kPending) insert_listed(pending[pending_next]);
  pending[pending_next] = key;
  pending_next = (pending_next + 1) % kPending;
  if (pending_count < kPending) pending_count++;
}

void flush_listed() {
  for (std::size_t i = 0; i < pending_count; ++i) {
    insert_listed(pending[(pending_next + kPending - pending_count + i) % kPending]);
  }
  pending_count = 0;
}

std::uint64_t prefetch_name(int dir_fd, const char* name, std::uint64_t text) {
  if (text == 0) text = hash_text(name);
  const int d = dir_of(dir_fd);
  if (d < 0) return text;
  const std::uint64_t key = name_key(static_cast<std::uint32_t>(d), text);
  if (!listed_names.empty()) {
    __builtin_prefetch(&listed_names[listed_key(key) & (listed_names.size() - 1)]);
  }
  if (!change_slots.empty()) {
    __builtin_prefetch(&change_slots[home_of(tag_of(key), change_slots.size() - 1)]);
  }
  return text;
}

void mark_listed_gone(const Found& found) {
  listed_names[listed_slot(listed_key(found.key))] |= kGone;
}

int lookup(int dir_fd, const char* name, Found* found, std::uint64_t text) {
  const int d = dir_of(dir_fd);
  if (d < 0) return 0;
  found->dir = d;
  found->dir_fd = dir_fd;
  found->name = name;
  found->text = text != 0 ? text : hash_text(name);
  found->key = name_key(static_cast<std::uint32_t>(d), found->text);
  const Dir& dir = dirs[static_cast<std::size_t>(d)];
  found->kind = dir.real ? kReal : kAbsent;
  const std::uint32_t index =
      dir.change_count == 0 ? kNone : find_keyed(static_cast<std::uint32_t>(d), name, found->key);
  found->change = index;
  if (index == kNone) {
    if (dir.listed && listed_state(found->key) != kListed) {
      found->kind = kAbsent;
    } else if (dir.listed) {
      found->listed = 1;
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
  } else if (value < kMovedFromDir + kMaxIndex) {
    found->kind = kMoved;
    found->listed = 1;
    found->origin_dir = static_cast<std::uint32_t>(value - kMovedFromDir);
    found->origin_name = changes[index].name;
  } else {
    found->kind = kMoved;
    const Change& origin = changes[static_cast<std::size_t>(kMovedFrom - value)];
    found->origin_dir = origin.dir;
    found->origin_name = origin.name;
  }
  return 1;
}

int origin_fd(const Found& found) { return dirs[found.origin_dir].kept_fd; }

const char* origin_name(const Found& found) { return name_at(found.origin_name); }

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
      found.kind == kMoved ? found.origin_dir : static_cast<std::uint32_t>(found.dir);
  return st.st_dev != dirs[holder].dev;
}

std::int32_t value_of(const Found& found) {
  if (found.kind == kNode) return found.node;
  if (found.kind == kMoved) {
    // Its place on disk as a change of its own, whatever the new name.
    const std::string name = origin_name(found);
    std::uint32_t origin = find_change(found.origin_dir, name.c_str());
    if (origin == kNone) origin = set_change(found.origin_dir, name.c_str(), kRemoved);
    return kMovedFrom - static_cast<std::int32_t>(origin);
  }
  Dir& dir = dirs[static_cast<std::size_t>(found.dir)];
  if (dir.kept_fd < 0) dir.kept_fd = fcntl(found.dir_fd, F_DUPFD_CLOEXEC, 0);
  const std::uint32_t origin =
      set_change(static_cast<std::uint32_t>(found.dir), found.name, kStillThere);
  return kMovedFrom - static_cast<std::int32_t>(origin);
}

void add_name(int d, const char* name, std::int32_t value) {
  const std::uint32_t origin = value <= kMovedFrom && value >= kMovedFromDir + kMaxIndex
                                   ? static_cast<std::uint32_t>(kMovedFrom - value)
                                   : kNone;
  set_change(static_cast<std::uint32_t>(d), name, value, origin);
  count_name(value);
}

void add_found(const Found& found, std::int32_t value) {
  const std::uint32_t origin = value <= kMovedFrom && value >= kMovedFromDir + kMaxIndex
                                   ? static_cast<std::uint32_t>(kMovedFrom - value)
                                   : kNone;
  set_found(found, value, origin);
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
  const Dir& dir = dirs[static_cast<std::size_t>(d)];
  std::vector<std::uint32_t> added;
  for (std::uint32_t i = dir.first_change; i != kNone; i = changes[i].next) {
    if (changes[i].value != kRemoved && changes[i].value != kStillThere) added.push_back(i);
  }
  const int newest_first = spaces[dir.dev].newest_first;
  std::sort(added.begin(), added.end(), [newest_first](std::uint32_t a, std::uint32_t b) {
    return newest_first ? changes[a].stamp > changes[b].stamp : changes[a].stamp < changes[b].stamp;
  });
  if (newest_first) list_added(added, listing);
  if (real != nullptr) {
    for (;;) {
      const struct dirent* entry = below->readdir(real);
      if (entry == nullptr) break;
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      const std::uint64_t key = name_key(static_cast<std::uint32_t>(d), hash_text(entry->d_name));
      const std::uint32_t index = find_keyed(static_cast<std::uint32_t>(d), entry->d_name, key);
      if (index != kNone && changes[index].value != kStillThere) continue;
      if (index == kNone && dir.listed && listed_state(key) == kListedGone) continue;
      listing->names.push_back(entry->d_name);
      listing->types.push_back(entry->d_type);
    }
  }
  if (!newest_first) list_added(added, listing);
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
