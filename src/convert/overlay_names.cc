#include "convert/overlay_names.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace overlay {

namespace {

// A name of a directory that the run changed in any way but an arrival
// (overlay_listed.h). Names live in one block, so changes cost no heap block
// each.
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
// Open addressing: each slot holds the upper half of a change's key (where
// it goes, and a tag that rules out most others without a look at the
// change) above its index + 1; 0 when free.
std::vector<std::uint64_t> change_slots;

// The last name looked up and what it was, until the names change: a move
// asks about its two names more than once.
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

// Makes `arrived`, the new name of an entry that came under its own name
// from the listing of `origin`, what a lookup of it finds.
void mark_arrival(Found* arrived, std::uint32_t origin) {
  arrived->kind = kMoved;
  arrived->listed = 1;
  arrived->arrival = 1;
  arrived->origin_dir = origin;
}

}  // namespace

void remember(const Found& found) {
  if (found.length > NAME_MAX) return;
  memo.version = names_version;
  memo.found = found;
  memcpy(memo.name, found.name, found.length + 1);
}

int remembered_listed(int dir_fd, const char* name) {
  if (memo.version != names_version || !memo.found.listed) return 0;
  return dir_of(dir_fd) == memo.found.dir && strcmp(memo.name, name) == 0;
}

std::uint32_t find_change(std::uint32_t dir, const char* name) {
  if (changes.empty()) return kNone;
  return find_keyed(dir, name, name_key(dir, hash_text(name)));
}

std::uint32_t set_change(std::uint32_t dir, const char* name, std::int32_t value,
                         std::uint32_t same_name) {
  const std::uint64_t key = name_key(dir, hash_text(name));
  std::uint32_t index = find_keyed(dir, name, key);
  names_version++;
  if (index != kNone) {
    changes[index].value = value;
    if (value != kRemoved && value != kStillThere) changes[index].stamp = take_stamp();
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
  change.stamp = take_stamp();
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

int lookup(int dir_fd, const char* name, Found* found, const Found* same) {
  const int d = dir_of(dir_fd);
  if (d < 0) return 0;
  const std::uint32_t u = static_cast<std::uint32_t>(d);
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
  found->text = same != nullptr ? same->text : hash_bytes(name, found->length);
  Dir& dir = dirs[static_cast<std::size_t>(d)];
  found->kind = dir.real ? kReal : kAbsent;
  const std::uint32_t index = (dir.change_lengths & length_bit(found->length)) == 0
                                  ? kNone
                                  : find_keyed(u, name, name_key(u, found->text));
  found->change = index;
  if (index == kNone) {
    std::uint32_t origin = kNone;
    const std::uint32_t untouched_in = same != nullptr && same->kind == kReal && same->listed
                                           ? static_cast<std::uint32_t>(same->dir)
                                           : kNone;
    if (find_arrival(u, found->text, untouched_in, &origin)) {
      mark_arrival(found, origin);
    } else if (dir.listed) {
      const std::uint32_t at =
          lists_length(dir, found->length) ? find_listed(u, found->text) : kNone;
      if (at == kNone || listed_went(u, at) != 0) {
        found->kind = kAbsent;
      } else {
        found->listed = 1;
        found->listed_at = at;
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

int note_listed_move(int from_fd, int to_fd, const char* name) {
  if (running_user != 0) return 0;
  // One at a time: a descriptor that is no directory must not have the
  // other registered before the general way refuses the move.
  const int from_index = dir_of(from_fd);
  if (from_index < 0) return 0;
  const int to_index = dir_of(to_fd);
  if (to_index < 0) return 0;
  const std::uint32_t f = static_cast<std::uint32_t>(from_index);
  const std::uint32_t t = static_cast<std::uint32_t>(to_index);
  Dir& from = dirs[f];
  const Dir& to = dirs[t];
  const std::size_t length = strlen(name);
  // Root may change names anywhere but on a read-only mount. A name with a
  // change of its own, and a real directory whose names no whole listing
  // showed, are the general way's.
  if (!from.real || !from.listed || from.read_only || to.read_only || from.dev != to.dev ||
      ((from.change_lengths | to.change_lengths) & length_bit(length)) != 0 ||
      (to.real && !to.listed) || length > NAME_MAX) {
    return 0;
  }
  const std::uint64_t text = hash_bytes(name, length);
  const std::uint32_t at = find_listed(f, text);
  if (at == kNone || listed_went(f, at) != 0) return 0;
  // Nothing may hold the name where it goes: no arrival and no listed entry.
  std::uint32_t origin = kNone;
  if (find_arrival(t, text, f, &origin)) return 0;
  if (lists_length(to, length)) {
    const std::uint32_t there = find_listed(t, text);
    if (there != kNone && listed_went(t, there) == 0) return 0;
  }
  keep_dir(from_index, from_fd);
  if (!note_arrival(f, at, t, text)) return 0;
  Found arrived;
  arrived.dir = to_index;
  arrived.dir_fd = to_fd;
  arrived.name = name;
  arrived.length = static_cast<std::uint32_t>(length);
  arrived.text = text;
  mark_arrival(&arrived, f);
  // The move looks at where its entry went next.
  remember(arrived);
  return 1;
}

int note_moved(const Found& from, const Found& to) {
  if (from.listed_at == kNone || !note_arrival(static_cast<std::uint32_t>(from.dir), from.listed_at,
                                               static_cast<std::uint32_t>(to.dir), from.text)) {
    return 0;
  }
  Found arrived = to;
  mark_arrival(&arrived, static_cast<std::uint32_t>(from.dir));
  remember(arrived);
  return 1;
}

int origin_fd(const Found& found) {
  return found.origin_dir == kNone ? -1 : dirs[found.origin_dir].kept_fd;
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
      found.kind == kMoved ? found.origin_dir : static_cast<std::uint32_t>(found.dir);
  return holder != kNone && st.st_dev != dirs[holder].dev;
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
  keep_dir(found.dir, found.dir_fd);
  const std::uint32_t origin =
      set_change(static_cast<std::uint32_t>(found.dir), found.name, kStillThere);
  return kMovedFrom - static_cast<std::int32_t>(origin);
}

void add_name(int d, const char* name, std::int32_t value) {
  const std::uint32_t origin =
      value <= kMovedFrom ? static_cast<std::uint32_t>(kMovedFrom - value) : kNone;
  set_change(static_cast<std::uint32_t>(d), name, value, origin);
  // What the run made counts its names: a made file's links, a made
  // directory's names.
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
  if (dirs[u].arrivals != 0) list_arrivals(u, &added);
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
      const std::uint64_t text = hash_text(entry->d_name);
      const std::uint32_t index = find_keyed(u, entry->d_name, name_key(u, text));
      if (index != kNone && changes[index].value != kStillThere) continue;
      if (index == kNone && dir.listed) {
        const std::uint32_t at = find_listed(u, text);
        if (at != kNone && listed_went(u, at) != 0) continue;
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
