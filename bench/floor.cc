// The floor: the least work a conversion of a spool can do, as a baseline for
// skerrow. It takes the same command line (-hash n -path root [-doit]), walks
// the same directories (the root and one-byte directories two levels down),
// and does what any conversion must, through directory descriptors so that
// no call walks the root's path again:
//   - the root opened once; each walked one-byte directory opened relative to
//     its parent's descriptor (O_NOFOLLOW, O_DIRECTORY) and listed through
//     that descriptor (getdents64 into one growing buffer, the whole listing
//     read before the first move);
//   - one no-replace renameat2 per entry that moves, from the walked
//     directory's descriptor to the destination letter directory's, which is
//     opened once (O_PATH) and kept for the rest of the run;
//   - a letter directory made (mkdirat, relative to its parent's descriptor)
//     only when it is missing. Opening it first tells; where the run already
//     knows it is missing (a first letter not among the root's listing, a
//     second letter under a first-letter directory this run made), it is made
//     without trying the open;
//   - the same lines ("Processing Directory %s\n", "Processing Bin Directory
//     %s\n", "Move %s --> %s\n") to standard output and to skerrow.log, from one
//     1 MiB buffer written to both when full.
// Destinations follow the same rule as skerrow's for keys without a
// separator. Nothing else: no checks, no permissions copied, no copy across
// file systems, and errors only reported, not counted.
//
// With -safe it is the floor of a run that must not be fooled by the names
// it moves, the one the benchmark compares the tool with:
//   - the run fenced into the spool root once the root is open (the tool's
//     own Landlock fence, fence_beneath);
//   - after each rename, one look (fstatat, not following a link) at what
//     arrived: the inode and type the listing showed, else it is renamed
//     back. Nothing is looked at before the rename.
// That is one listing per directory, one rename and one look per move.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "run/fence.h"

namespace {

constexpr size_t kOutSize = 1 << 20;
constexpr size_t kPathSize = 4096;
constexpr size_t kListChunk = 1 << 18;

struct LinuxDirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

char out[kOutSize];
size_t out_length = 0;
int log_fd = -1;
const char* root = "";
size_t root_length = 0;
int scheme = 0;
int perform = 0;
int safe = 0;

void write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
}

void flush_out() {
  write_all(1, out, out_length);
  write_all(log_fd, out, out_length);
  out_length = 0;
}

// Appends the pieces as one line; the log is created with the first line.
void emit(const char* const* pieces, int count) {
  if (log_fd < 0) log_fd = open("skerrow.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += strlen(pieces[i]);
  if (out_length + total > kOutSize) flush_out();
  for (int i = 0; i < count; ++i) {
    size_t n = strlen(pieces[i]);
    memcpy(out + out_length, pieces[i], n);
    out_length += n;
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Where an entry goes: how many letter directories below the root (0, 1 or
// 2) and their one-byte names.
struct Place {
  int levels;
  unsigned char first;
  unsigned char second;
};

// root + letter directories + "/" + name, into `path`; returns its length and
// sets `*place`.
size_t destination_of(const char* name, char* path, Place* place) {
  size_t n = root_length;
  memcpy(path, root, n);
  size_t name_length = strlen(name);
  place->levels = 0;
  if (scheme == 1) {
    int sum = 0;
    for (size_t i = 0; i < name_length && i < 4; ++i)
      sum += static_cast<signed char>(lower(name[i]));
    path[n++] = '/';
    path[n++] = static_cast<char>('a' + sum % 26);
    place->levels = 1;
    place->first = static_cast<unsigned char>(path[n - 1]);
  } else if (scheme == 2) {
    path[n++] = '/';
    if (name_length > 0) {
      path[n++] = lower(name[0]);
      place->levels = 1;
      place->first = static_cast<unsigned char>(path[n - 1]);
    }
    if (name_length > 1) {
      path[n++] = '/';
      path[n++] = lower(name[1]);
      place->levels = 2;
      place->second = static_cast<unsigned char>(path[n - 1]);
    }
  }
  path[n++] = '/';
  memcpy(path + n, name, name_length + 1);
  return n + name_length;
}

// The root's descriptor, opened once; it lists the root and is the parent of
// the first-level letter directories (and the destination of the flat layout).
int root_fd = -1;
// Destination letter directories, opened once and kept: descriptor + 1, 0
// while not opened yet. Indexed by the directories' one-byte names; pages
// never touched cost no memory.
int first_level_fd[256];
int second_level_fd[256][256];
// One-byte directories in the root's listing, and first-level letter
// directories this run made: a first letter not listed, or a second letter
// under a directory made here, cannot exist yet.
unsigned char listed_in_root[256];
unsigned char made_here[256];

// A spool with many letter directories can need more descriptors than the
// soft limit; the limit is raised to the hard one the first time it is hit.
void raise_descriptor_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

int open_directory(int parent_fd, const char* name, int flags) {
  int fd = openat(parent_fd, name, flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EMFILE) {
    raise_descriptor_limit();
    fd = openat(parent_fd, name, flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  return fd;
}

// Opens the letter directory `letter` under `parent_fd` as a destination,
// making it if it is missing; sets `*made` when this call made it.
int open_letter_directory(int parent_fd, unsigned char letter, int known_missing,
                          unsigned char* made) {
  const char name[2] = {static_cast<char>(letter), '\0'};
  if (!known_missing) {
    int fd = open_directory(parent_fd, name, O_PATH);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  if (mkdirat(parent_fd, name, 0777) == 0) {
    if (made != nullptr) *made = 1;
  } else if (errno != EEXIST) {
    return -1;
  }
  return open_directory(parent_fd, name, O_PATH);
}

// The descriptor of the directory `place` names; -1 if it cannot be had.
int destination_fd(const Place& place) {
  if (place.levels == 0) return root_fd;
  int& first = first_level_fd[place.first];
  if (first == 0) {
    first = open_letter_directory(root_fd, place.first, !listed_in_root[place.first],
                                  &made_here[place.first]) +
            1;
  }
  if (place.levels == 1 || first == 0) return first - 1;
  int& second = second_level_fd[place.first][place.second];
  if (second == 0) {
    second = open_letter_directory(first - 1, place.second, made_here[place.first], nullptr) + 1;
  }
  return second - 1;
}

// -safe: 1 when what the rename of `name` took to `to_fd` is the entry the
// listing showed (`inode`, DT_ type `type`); else it is renamed back.
int arrived_as_listed(int from_fd, int to_fd, const char* name, unsigned long long inode,
                      unsigned char type) {
  struct stat st;
  if (fstatat(to_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == inode &&
      IFTODT(st.st_mode) == type) {
    return 1;
  }
  renameat2(to_fd, name, from_fd, name, RENAME_NOREPLACE);
  return 0;
}

void move_entry(int directory_fd, const char* directory, const LinuxDirent64* entry,
                unsigned char type) {
  const char* name = entry->d_name;
  char source[kPathSize];
  char destination[kPathSize];
  size_t directory_length = strlen(directory);
  memcpy(source, directory, directory_length);
  source[directory_length] = '/';
  strcpy(source + directory_length + 1, name);
  Place place;
  destination_of(name, destination, &place);
  if (strcmp(source, destination) == 0) return;
  const char* line[] = {"Move ", source, " --> ", destination, "\n"};
  emit(line, 5);
  if (!perform) return;
  int to_fd = destination_fd(place);
  if (to_fd >= 0 && renameat2(directory_fd, name, to_fd, name, RENAME_NOREPLACE) == 0) {
    if (!safe || arrived_as_listed(directory_fd, to_fd, name, entry->d_ino, type)) return;
    const char* changed[] = {"Skipping ", source, ", changed since it was listed\n"};
    emit(changed, 3);
    return;
  }
  const char* failed[] = {"Rename failed ", strerror(errno), "\n"};
  emit(failed, 3);
}

// One listing buffer per level of the walk, kept from one directory to the
// next and grown by doubling.
char* listing_buffer[3];
size_t listing_capacity[3];

// Reads the whole listing of `fd` into the buffer of `depth`; returns it and
// sets `*length`.
char* read_listing(int fd, int depth, size_t* length) {
  char*& buffer = listing_buffer[depth];
  size_t& capacity = listing_capacity[depth];
  *length = 0;
  for (;;) {
    if (capacity - *length < kListChunk) {
      capacity = capacity == 0 ? kListChunk : capacity * 2;
      buffer = static_cast<char*>(realloc(buffer, capacity));
    }
    long n = syscall(SYS_getdents64, fd, buffer + *length, capacity - *length);
    if (n <= 0) break;
    *length += static_cast<size_t>(n);
  }
  return buffer;
}

// Notes the one-byte directories of the root's listing.
void note_root_directories(const char* listing, size_t length) {
  for (size_t at = 0; at < length;) {
    const LinuxDirent64* entry = reinterpret_cast<const LinuxDirent64*>(listing + at);
    at += entry->d_reclen;
    const char* name = entry->d_name;
    if (name[0] != '\0' && name[1] == '\0' &&
        (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN))
      listed_in_root[static_cast<unsigned char>(name[0])] = 1;
  }
}

// Walks the directory `name` under `parent_fd` (the root itself at depth 0),
// known to the lines it prints as `path`.
void walk(int parent_fd, const char* name, const char* path, int depth) {
  if (depth > 2) {
    const char* line[] = {path, " Too deep, can't be email hashing\n"};
    emit(line, 2);
    return;
  }
  const char* line[] = {"Processing Directory ", path, "\n"};
  emit(line, 3);
  int fd = depth == 0 ? root_fd : open_directory(parent_fd, name, O_RDONLY);
  if (fd < 0) return;
  size_t length;
  char* listing = read_listing(fd, depth, &length);
  if (depth == 0) note_root_directories(listing, length);
  for (size_t at = 0; at < length;) {
    const LinuxDirent64* entry = reinterpret_cast<const LinuxDirent64*>(listing + at);
    at += entry->d_reclen;
    const char* entry_name = entry->d_name;
    if (entry_name[0] == '\0' || strcmp(entry_name, ".") == 0 || strcmp(entry_name, "..") == 0)
      continue;
    if (strcmp(entry_name, "skerrow.log") == 0) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(fd, entry_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(st.st_mode);
    }
    const int is_directory = type == DT_DIR;
    if (!is_directory) {
      move_entry(fd, path, entry, type);
    } else if (entry_name[1] == '\0') {
      char sub[kPathSize];
      snprintf(sub, sizeof sub, "%s/%s", path, entry_name);
      walk(fd, entry_name, sub, depth + 1);
    } else if (strstr(entry_name, ".bin") != nullptr || strstr(entry_name, ".BIN") != nullptr) {
      const char* bin[] = {"Processing Bin Directory ", entry_name, "\n"};
      emit(bin, 3);
      move_entry(fd, path, entry, type);
    } else {
      const char* skip[] = {"Skipping long directory name ", entry_name, "\n"};
      emit(skip, 3);
    }
  }
  // The root stays open to the end: it is a parent and a destination.
  if (depth > 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-hash") == 0 && i + 1 < argc) {
      scheme = atoi(argv[++i]);
    } else if (strcmp(argv[i], "-path") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else if (strcmp(argv[i], "-doit") == 0) {
      perform = 1;
    } else if (strcmp(argv[i], "-safe") == 0) {
      safe = 1;
    } else {
      fprintf(stderr, "usage: floor -hash n -path root [-doit] [-safe]\n");
      return 2;
    }
  }
  root_length = strlen(root);
  char number[16];
  snprintf(number, sizeof number, "%d", scheme);
  const char* head[] = {
      perform ? "Converting files under (" : "Pretending to convert files under (", root,
      ") to hash ", number, "\n"};
  emit(head, 5);
  root_fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The log is open (the first line made it): from here on nothing outside
  // the spool is needed.
  if (safe && root_fd >= 0 && !fence_beneath(root_fd)) {
    fprintf(stderr, "floor: no Landlock fence on this kernel\n");
    return 1;
  }
  walk(AT_FDCWD, root, root, 0);
  flush_out();
  return 0;
}
