#include "run/report.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/progress_line.h"

RunState run_state;
ReportObserver report_observer = nullptr;

namespace {

const char kLogName[] = "skerrow.log";
// How many earlier logs are kept, as "skerrow.log.1" to "skerrow.log.9".
constexpr int kKeptLogs = 9;
constexpr std::size_t kOutputBuffer = 1 << 18;

// Standard output and the log go through blocks of our own rather than
// stdio: a million Move lines would otherwise pay for two stdio calls each,
// a good share of a dry run. A block goes out with write() when it is full,
// at flush_reports, before a fork and at exit; on a terminal each message
// goes out at once, as line buffering would have it.
struct OutputBlock {
  int fd;
  int at_once;
  std::size_t used;
  char data[kOutputBuffer];
};

OutputBlock stdout_block;
OutputBlock log_block;
int stdout_prepared = 0;
int log_open = 0;
int flush_registered = 0;
const char kErrorPrefix[] = "ERROR: ";
// The text of the message being written; kept from one message to the next so
// that writing one allocates nothing.
std::string message;

void flush_block(OutputBlock* block) {
  write_whole(block->fd, block->data, block->used);
  block->used = 0;
}

// The log first: standard output may block on a reader that has stopped
// reading, and a signal then must not cost the log its last lines.
void flush_blocks() {
  if (log_open) flush_block(&log_block);
  if (stdout_prepared) flush_block(&stdout_block);
}

void append_block(OutputBlock* block, const char* text, std::size_t length) {
  if (!flush_registered) {
    flush_registered = 1;
    std::atexit(flush_blocks);
    // A child must not inherit text the parent has yet to write.
    pthread_atfork(flush_blocks, nullptr, nullptr);
  }
  if (block->used + length > sizeof block->data) {
    flush_block(block);
    if (length > sizeof block->data) {
      write_whole(block->fd, text, length);
      return;
    }
  }
  std::memcpy(block->data + block->used, text, length);
  block->used += length;
  if (block->at_once) flush_block(block);
}

// The length of the valid UTF-8 sequence (shortest form, no surrogate, at
// most U+10FFFF) that starts at `s`, whose first byte is 0x80 or above; 0
// when none starts there. A name ending mid-sequence ends at its '\0',
// which no continuation range holds.
std::size_t utf8_sequence_length(const unsigned char* s) {
  const unsigned char c = s[0];
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  std::size_t length;
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (s[1] < low || s[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (s[i] < 0x80 || s[i] > 0xbf) return 0;
  }
  return length;
}

void append_octal(std::string* text, unsigned char c) {
  const char octal[4] = {'\\', static_cast<char>('0' + (c >> 6)),
                         static_cast<char>('0' + ((c >> 3) & 7)), static_cast<char>('0' + (c & 7))};
  text->append(octal, sizeof octal);
}

// Appends `value` to `text` with every byte that a terminal or a reader of
// the log could take for a control written as "\\" and three octal digits:
// the bytes below 0x20 and 0x7f (a name holding a newline would otherwise
// write a line of its own, one that a reader of the log takes for the
// run's), the C1 controls U+0080 to U+009F in UTF-8 (0xc2 0x80 to 0xc2
// 0x9f), and the bytes 0x80 to 0x9f outside a valid UTF-8 sequence, which a
// terminal reading Latin-1 takes for C1 controls (0x9b starts a control
// sequence). Other bytes of UTF-8 or Latin-1 names stay as they are, so the
// names read as themselves.
void append_escaped(std::string* text, const char* value) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
  const unsigned char* end = p + strlen(value);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  for (;;) {
    // Printable ASCII, nearly every byte of nearly every name: eight bytes
    // at a time while none of them is below 0x20 or above 0x7e.
    const unsigned char* plain = p;
    for (std::uint64_t word; end - plain >= 8; plain += 8) {
      std::memcpy(&word, plain, sizeof word);
      if ((((word - 0x20 * kOnes) & ~word) | (word + kOnes) | word) & kHighs) break;
    }
    while (static_cast<unsigned char>(*plain - 0x20) < 0x5f) ++plain;
    text->append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(plain - p));
    p = plain;
    const unsigned char c = *p;
    if (c == '\0') return;
    if (c < 0x80) {
      append_octal(text, c);
      ++p;
      continue;
    }
    const std::size_t length = utf8_sequence_length(p);
    if (length == 2 && c == 0xc2 && p[1] <= 0x9f) {
      append_octal(text, p[0]);
      append_octal(text, p[1]);
    } else if (length > 0) {
      text->append(reinterpret_cast<const char*>(p), length);
    } else if (c <= 0x9f) {
      append_octal(text, c);
    } else {
      text->push_back(static_cast<char>(c));
    }
    p += length > 0 ? length : 1;
  }
}

// Formats into `text` (emptied first) in one pass, without vsnprintf: the
// Move lines, most of a large run, need nothing more, and this costs a
// fraction. Knows %s, %d, %u, %c and %%; any other conversion is copied as it
// stands. With `hidden`, a %s value that starts with it is written as "...".
void format_message(std::string* text, const char* format, va_list args,
                    const std::string* hidden = nullptr) {
  text->clear();
  const char* literal = format;
  for (const char* p = strchrnul(format, '%');; p = strchrnul(p, '%')) {
    text->append(literal, static_cast<std::size_t>(p - literal));
    if (*p == '\0') return;
    char number[24];
    switch (p[1]) {
      case 's': {
        const char* value = va_arg(args, const char*);
        if (hidden != nullptr && value != nullptr && !hidden->empty() &&
            strncmp(value, hidden->c_str(), hidden->size()) == 0) {
          text->append("...");
          break;
        }
        append_escaped(text, value == nullptr ? "(null)" : value);
        break;
      }
      case 'd':
        text->append(number, static_cast<std::size_t>(
                                 std::snprintf(number, sizeof number, "%d", va_arg(args, int))));
        break;
      case 'u':
        text->append(number, static_cast<std::size_t>(std::snprintf(number, sizeof number, "%u",
                                                                    va_arg(args, unsigned))));
        break;
      case 'c':
        *text += static_cast<char>(va_arg(args, int));
        break;
      case '%':
        *text += '%';
        break;
      default:
        text->append(p, p[1] == '\0' ? 1 : 2);
        break;
    }
    if (p[1] == '\0') return;
    p += 2;
    literal = p;
  }
}

void write_out(const char* text, std::size_t length) {
  if (!stdout_prepared) {
    stdout_prepared = 1;
    stdout_block.fd = STDOUT_FILENO;
    stdout_block.at_once = isatty(STDOUT_FILENO);
    // Whatever went to standard output through stdio comes first.
    std::fflush(stdout);
  }
  // On a terminal the progress line steps aside for the message and comes
  // back below it.
  if (progress_active && stdout_block.at_once) progress_clear();
  append_block(&stdout_block, text, length);
  if (progress_active && stdout_block.at_once) progress_redraw();
}

// 1 once the log was found unusable: this run writes none, and never starts
// one part of the way through, which would read as the whole run's log.
int log_refused = 0;

// Appends `text` to the log, opening it first when it is not yet; dropped
// when this run writes no log.
void log_append(const char* text, std::size_t length) {
  if (!open_log()) return;
  append_block(&log_block, text, length);
}

}  // namespace

int open_log() {
  if (log_open) return 1;
  if (log_refused) return 0;
  const char* why = nullptr;
  int fd = -1;
  // The previous log is kept before this one replaces it; when it cannot be,
  // this run writes no log rather than destroy that one.
  if (rotate_logs(&why)) {
    // O_NOFOLLOW: a link planted under the log's name must not make a run as
    // root truncate the file it points to. O_NONBLOCK: a FIFO there must not
    // hold the run before its first move. Truncated only once it is known to
    // be a regular file.
    fd = open(kLogName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    struct stat st;
    if (fd < 0) {
      // The name is a plain name of the working directory: ELOOP can only
      // mean that it is a symbolic link, which the kernel's own words hide.
      why = errno == ELOOP ? "not a regular file: a symbolic link" : strerror(errno);
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      why = "not a regular file";
    } else if (st.st_nlink > 1) {
      // Another name for the same file, made by someone who may write the
      // working directory: truncating and writing the log would change that
      // file too, wherever it is.
      why = "has more than one link";
    } else if (st.st_uid != geteuid()) {
      // Another user who may write the working directory could have made it
      // beforehand, to read the run's log or to add lines of their own.
      why = "owned by another user";
    } else if (ftruncate(fd, 0) != 0) {
      why = strerror(errno);
    }
  }
  if (why != nullptr) {
    if (fd >= 0) close(fd);
    log_refused = 1;
    flush_reports();
    // A -doit is the run whose log the operator needs: it does not start
    // without one. A dry run or a check changes nothing and goes on.
    std::fprintf(stderr, "%s: %s; %s\n", kLogName, why,
                 run_state.log_changes_spool ? "-doit does not start without its log"
                                             : "this run writes no log");
    std::fflush(stderr);
    return 0;
  }
  log_block.fd = fd;
  log_open = 1;
  return 1;
}

void log_note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_message(&message, format, args);
  va_end(args);
  write_out(message.data(), message.size());
  log_append(message.data(), message.size());
  if (report_observer != nullptr) report_observer(0, format, message, message);
}

void print_note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_message(&message, format, args);
  va_end(args);
  write_out(message.data(), message.size());
}

void log_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  format_message(&message, format, args);
  va_end(args);
  write_out(message.data(), message.size());
  if (report_observer != nullptr) {
    std::string text;
    format_message(&text, format, again, &run_state.root);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    report_observer(1, format, text, message);
  }
  va_end(again);
  message.insert(0, kErrorPrefix, sizeof kErrorPrefix - 1);
  log_append(message.data(), message.size());
  run_state.error_count++;
}

namespace {

// 1 when the log `name` of `dir` is that of a run that changed the spool:
// its first line is the announcement of a -doit run.
int names_changed_spool(int dir, const std::string& name) {
  static const char kChanging[] = "Converting files under (";
  int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  char start[sizeof kChanging - 1];
  ssize_t n = pread(fd, start, sizeof start, 0);
  close(fd);
  return n == static_cast<ssize_t>(sizeof start) && memcmp(start, kChanging, sizeof start) == 0;
}

}  // namespace

int rotate_logs(const char** why) {
  int dir = openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 1;  // the log cannot be opened there either
  std::string names[kKeptLogs + 1];
  names[0] = kLogName;
  for (int i = 1; i <= kKeptLogs; ++i) names[i] = std::string(kLogName) + "." + std::to_string(i);
  // The first free name ends the chain; so does a name that is not the
  // user's own plain file, which stays and takes the place of the tenth: the
  // name before it is dropped instead. With neither, the oldest is dropped.
  const uid_t user = geteuid();
  int last = kKeptLogs;
  for (int i = 0; i <= kKeptLogs; ++i) {
    struct stat st;
    if (fstatat(dir, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && i > 0) {
        last = i;
        break;
      }
      // No log yet, or one that log_append refuses anyway.
      close(dir);
      return 1;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != user || st.st_nlink != 1) {
      if (i <= 1) {
        close(dir);
        if (i == 0) return 1;
        *why = "kept as it is: skerrow.log.1 is not the running user's own file";
        return 0;
      }
      last = i - 1;
      break;
    }
  }
  // `last` names the log replaced by the one below it, or a free name.
  if (!run_state.log_changes_spool && names_changed_spool(dir, names[last])) {
    // A run that changed nothing makes room by dropping the oldest log of a
    // run like it instead, so the log of a -doit run outlives any number of
    // dry runs and checks.
    while (last >= 0 && names_changed_spool(dir, names[last])) --last;
    if (last < 0) {
      close(dir);
      *why =
          "not written: every kept log is of a -doit run, which a run that changes nothing "
          "never drops";
      return 0;
    }
  }
  for (int i = last; i > 0; --i) {
    if (renameat(dir, names[i - 1].c_str(), dir, names[i].c_str()) != 0) {
      *why = strerror(errno);
      close(dir);
      return 0;
    }
  }
  close(dir);
  return 1;
}

void report_path_error(const char* path, int error) {
  std::string line;
  append_escaped(&line, path);
  line += ": ";
  line += strerror(error);
  line += '\n';
  flush_reports();
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void flush_reports() {
  // What follows may go to standard error, over the progress line.
  progress_clear();
  std::fflush(stdout);
  flush_blocks();
}
