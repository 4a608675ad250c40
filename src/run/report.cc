#include "run/report.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

RunState run_state;

namespace {

const char kLogName[] = "skerrow.log";
constexpr std::size_t kMessageBuffer = 2000;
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

// Text that cannot be written (a reader gone away, a full disk) is dropped,
// as stdio drops it.
void write_fully(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

void flush_block(OutputBlock* block) {
  write_fully(block->fd, block->data, block->used);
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
      write_fully(block->fd, text, length);
      return;
    }
  }
  std::memcpy(block->data + block->used, text, length);
  block->used += length;
  if (block->at_once) flush_block(block);
}

// Writes `format` into `buffer` with each "%s" replaced by the next argument,
// in one pass and without vsnprintf: the Move lines, most of a large run, need
// nothing more, and this costs a fraction. Returns the length, or -1 at any
// other conversion or when the text does not fit in `size` bytes.
long expand_string_conversions(char* buffer, std::size_t size, const char* format, va_list args) {
  std::size_t used = 0;
  const char* literal = format;
  for (const char* p = strchrnul(format, '%');; p = strchrnul(p + 1, '%')) {
    std::size_t n = static_cast<std::size_t>(p - literal);
    if (used + n > size) return -1;
    std::memcpy(buffer + used, literal, n);
    used += n;
    if (*p == '\0') return static_cast<long>(used);
    if (p[1] != 's') return -1;
    const char* value = va_arg(args, const char*);
    if (value == nullptr) value = "(null)";
    n = std::strlen(value);
    if (used + n > size) return -1;
    std::memcpy(buffer + used, value, n);
    used += n;
    ++p;
    literal = p + 1;
  }
}

// Formats into `small` (kMessageBuffer bytes) when the text fits, else into
// `large`; sets `*length` and returns the text.
const char* format_message(char* small, std::string* large, std::size_t* length, const char* format,
                           va_list args) {
  va_list again;
  va_copy(again, args);
  long expanded = expand_string_conversions(small, kMessageBuffer, format, again);
  va_end(again);
  if (expanded >= 0) {
    *length = static_cast<std::size_t>(expanded);
    return small;
  }
  va_copy(again, args);
  int n = std::vsnprintf(small, kMessageBuffer, format, args);
  if (n < 0) n = 0;
  *length = static_cast<std::size_t>(n);
  if (*length < kMessageBuffer) {
    va_end(again);
    return small;
  }
  large->resize(*length + 1);
  std::vsnprintf(&(*large)[0], large->size(), format, again);
  va_end(again);
  large->resize(*length);
  return large->c_str();
}

void write_out(const char* text, std::size_t length) {
  if (!stdout_prepared) {
    stdout_prepared = 1;
    stdout_block.fd = STDOUT_FILENO;
    stdout_block.at_once = isatty(STDOUT_FILENO);
    // Whatever went to standard output through stdio comes first.
    std::fflush(stdout);
  }
  append_block(&stdout_block, text, length);
}

}  // namespace

void log_append(const char* text, std::size_t length) {
  if (!log_open) {
    // O_NOFOLLOW: a link planted under the log's name must not make a run as
    // root truncate the file it points to.
    int fd = open(kLogName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    log_block.fd = fd;
    log_open = 1;
  }
  append_block(&log_block, text, length);
}

void log_note(const char* format, ...) {
  char small[kMessageBuffer];
  std::string large;
  std::size_t length;
  va_list args;
  va_start(args, format);
  const char* text = format_message(small, &large, &length, format, args);
  va_end(args);
  write_out(text, length);
  log_append(text, length);
}

void log_error(const char* format, ...) {
  char small[kMessageBuffer];
  std::string large;
  std::size_t length;
  va_list args;
  va_start(args, format);
  const char* text = format_message(small, &large, &length, format, args);
  va_end(args);
  write_out(text, length);
  std::string line = "ERROR: ";
  line.append(text, length);
  log_append(line.data(), line.size());
  run_state.error_count++;
}

void flush_reports() {
  std::fflush(stdout);
  flush_blocks();
}
