#include "convert/overlay_listings.h"

#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "convert/overlay_files.h"
#include "convert/overlay_listed.h"
#include "convert/overlay_names.h"
#include "convert/overlay_tree.h"

namespace overlay {

namespace {

// The real listings being read, by the directory they list (+ 1, negative
// when the listing notes its names), and the last one asked for.
std::unordered_map<const void*, int> real_listings;
const void* cached_listing = nullptr;
int cached_dir = -1;
int cached_noting = 0;
std::unordered_set<const void*> listings;

}  // namespace

ssize_t overlay_getdents64(int fd, void* buffer, size_t size) {
  if (!info(fd).placeholder) return below->getdents64(fd, buffer, size);
  if (info(fd).node >= 0) return fail(ENOTDIR);
  Listing listing;
  listing.names = {".", ".."};
  listing.types = {DT_DIR, DT_DIR};
  list_names(info(fd).dir, nullptr, &listing);
  FdInfo& open = info(fd);
  char* out = static_cast<char*>(buffer);
  size_t used = 0;
  while (static_cast<std::size_t>(open.offset) < listing.names.size()) {
    const std::string& name = listing.names[static_cast<std::size_t>(open.offset)];
    const size_t length = (offsetof(struct dirent64, d_name) + name.size() + 1 + 7) & ~size_t{7};
    if (used + length > size) {
      if (used == 0) return fail(EINVAL);
      break;
    }
    struct dirent64* entry = reinterpret_cast<struct dirent64*>(out + used);
    memset(entry, 0, length);
    entry->d_ino = kMadeInodes + static_cast<ino_t>(open.offset);
    entry->d_off = open.offset + 1;
    entry->d_reclen = static_cast<unsigned short>(length);
    entry->d_type = listing.types[static_cast<std::size_t>(open.offset)];
    memcpy(entry->d_name, name.c_str(), name.size() + 1);
    used += length;
    open.offset++;
  }
  return static_cast<ssize_t>(used);
}

DIR* overlay_fdopendir(int fd) {
  const int d = dir_of(fd);
  if (d < 0) return nullptr;
  const int placeholder = info(fd).placeholder;
  const Dir& dir = dirs[static_cast<std::size_t>(d)];
  if (!placeholder && dir.change_count == 0 && dir.gone_count == 0 && dir.arrivals == 0) {
    // Unchanged, nothing moved in either: the real listing, its names noted
    // on the way.
    DIR* real = below->fdopendir(fd);
    if (real == nullptr) return nullptr;
    // A name takes at least 12 bytes of a directory's size on the file
    // systems a spool lives on; a size that says more is only a hint.
    const int noting =
        begin_listing(static_cast<std::uint32_t>(d),
                      static_cast<std::size_t>(std::min<off_t>(dir.size, off_t{64} << 20) / 12));
    real_listings[real] = noting ? -(d + 1) : d + 1;
    return real;
  }
  Listing* listing = new Listing();
  listing->fd = fd;
  if (!placeholder) {
    listing->real = below->fdopendir(fd);
    if (listing->real == nullptr) {
      delete listing;
      return nullptr;
    }
  }
  list_names(d, listing->real, listing);
  listings.insert(listing);
  return reinterpret_cast<DIR*>(listing);
}

struct dirent* overlay_readdir(DIR* dir) {
  if (dir != cached_listing) {
    auto real = real_listings.find(dir);
    cached_listing = real != real_listings.end() ? dir : nullptr;
    cached_dir = real != real_listings.end() ? std::abs(real->second) - 1 : -1;
    cached_noting = real != real_listings.end() && real->second < 0;
  }
  if (cached_listing != nullptr) {
    errno = 0;
    struct dirent* entry = below->readdir(dir);
    if (!cached_noting) return entry;
    const int saved = errno;
    if (entry != nullptr) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        note_listed(static_cast<std::uint32_t>(cached_dir), entry->d_name);
      }
    } else {
      end_listing(static_cast<std::uint32_t>(cached_dir), saved == 0);
      real_listings[dir] = cached_dir + 1;
      cached_noting = 0;
    }
    errno = saved;
    return entry;
  }
  if (listings.count(dir) == 0) return below->readdir(dir);
  Listing* listing = reinterpret_cast<Listing*>(dir);
  if (listing->at >= listing->names.size()) return nullptr;
  const std::string& name = listing->names[listing->at];
  struct dirent* entry = &listing->entry;
  memset(entry, 0, sizeof *entry);
  // The census keeps the inode a listing shows.
  Found found;
  struct stat st;
  entry->d_ino = lookup(listing->fd, name.c_str(), &found) && stat_found(found, &st) == 0
                     ? st.st_ino
                     : kMadeInodes + listing->at;
  entry->d_type = listing->types[listing->at];
  snprintf(entry->d_name, sizeof entry->d_name, "%s", name.c_str());
  listing->at++;
  return entry;
}

int overlay_closedir(DIR* dir) {
  // The next listing may get the same address, and its descriptor's number
  // is free again.
  auto real = real_listings.find(dir);
  if (real != real_listings.end()) {
    // A listing left before its end tells nothing of the names it missed.
    if (real->second < 0) end_listing(static_cast<std::uint32_t>(-real->second - 1), 0);
    real_listings.erase(real);
    cached_listing = nullptr;
    release_kept(dirfd(dir), 0);
    info(dirfd(dir)) = FdInfo();
  }
  if (listings.erase(dir) == 0) return below->closedir(dir);
  Listing* listing = reinterpret_cast<Listing*>(dir);
  int result;
  if (listing->real != nullptr) {
    release_kept(listing->fd, 0);
    info(listing->fd) = FdInfo();
    result = below->closedir(listing->real);
  } else {
    result = overlay_close(listing->fd);
  }
  delete listing;
  return result;
}

}  // namespace overlay
