// The floor: the least work a conversion of a spool can do, as a baseline for
// skerrow. It takes the same command line (-hash n -path root [-doit]), walks
// the same directories (the root and one-byte directories two levels down),
// and does what any conversion must:
//   - one full listing per directory (getdents64 into one growing buffer,
//     the whole listing read before the first move);
//   - one no-replace rename per entry that moves, creating the letter
//     directories under the root only when a rename says ENOENT;
//   - the same lines ("Processing Directory %s\n", "Processing Bin Directory
//     %s\n", "Move %s --> %s\n") to standard output and to skerrow.log, from one
//     1 MiB buffer written to both when full.
// Destinations follow the same rule as skerrow's for keys without a
// separator. Nothing else: no checks, no permissions copied, no copy across
// file systems, and errors only reported, not counted.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// root + letter directories + "/" + name, into `path`; returns its length.
size_t destination_of(const char* name, char* path) {
  size_t n = root_length;
  memcpy(path, root, n);
  size_t name_length = strlen(name);
  if (scheme == 1) {
    int sum = 0;
    for (size_t i = 0; i < name_length && i < 4; ++i)
      sum += static_cast<signed char>(lower(name[i]));
    path[n++] = '/';
    path[n++] = static_cast<char>('a' + sum % 26);
  } else if (scheme == 2) {
    path[n++] = '/';
    if (name_length > 0) path[n++] = lower(name[0]);
    if (name_length > 1) {
      path[n++] = '/';
      path[n++] = lower(name[1]);
    }
  }
  path[n++] = '/';
  memcpy(path + n, name, name_length + 1);
  return n + name_length;
}

void make_letter_directories(char* destination) {
  for (char* p = destination + root_length + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    mkdir(destination, 0777);
    *p = '/';
  }
}

void move_entry(const char* directory, const char* name) {
  char source[kPathSize];
  char destination[kPathSize];
  size_t directory_length = strlen(directory);
  memcpy(source, directory, directory_length);
  source[directory_length] = '/';
  strcpy(source + directory_length + 1, name);
  destination_of(name, destination);
  if (strcmp(source, destination) == 0) return;
  const char* line[] = {"Move ", source, " --> ", destination, "\n"};
  emit(line, 5);
  if (!perform) return;
  if (renameat2(AT_FDCWD, source, AT_FDCWD, destination, RENAME_NOREPLACE) == 0) return;
  if (errno == ENOENT) {
    make_letter_directories(destination);
    if (renameat2(AT_FDCWD, source, AT_FDCWD, destination, RENAME_NOREPLACE) == 0) return;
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

void walk(const char* path, int depth) {
  if (depth > 2) {
    const char* line[] = {path, " Too deep, can't be email hashing\n"};
    emit(line, 2);
    return;
  }
  const char* line[] = {"Processing Directory ", path, "\n"};
  emit(line, 3);
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  size_t length;
  char* listing = read_listing(fd, depth, &length);
  for (size_t at = 0; at < length;) {
    const LinuxDirent64* entry = reinterpret_cast<const LinuxDirent64*>(listing + at);
    at += entry->d_reclen;
    const char* name = entry->d_name;
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (strcmp(name, "skerrow.log") == 0) continue;
    int is_directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_directory = fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_directory) {
      move_entry(path, name);
    } else if (name[1] == '\0') {
      char sub[kPathSize];
      snprintf(sub, sizeof sub, "%s/%s", path, name);
      walk(sub, depth + 1);
    } else if (strstr(name, ".bin") != nullptr || strstr(name, ".BIN") != nullptr) {
      const char* bin[] = {"Processing Bin Directory ", name, "\n"};
      emit(bin, 3);
      move_entry(path, name);
    } else {
      const char* skip[] = {"Skipping long directory name ", name, "\n"};
      emit(skip, 3);
    }
  }
  close(fd);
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
    } else {
      fprintf(stderr, "usage: floor -hash n -path root [-doit]\n");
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
  walk(root, 0);
  flush_out();
  return 0;
}
