#include "run/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

RunState run_state;

namespace {

const char kLogName[] = "skerrow.log";
constexpr std::size_t kMessageBuffer = 2000;
constexpr std::size_t kOutputBuffer = 1 << 16;

FILE* log_stream = nullptr;
int stdout_prepared = 0;
// setvbuf without a buffer of our own keeps the C library's default size
// (one disk block), which means a write call every few dozen Move lines.
char log_buffer[kOutputBuffer];
char stdout_buffer[kOutputBuffer];
// Reused by every message, so a message costs no allocation.
std::string message_text;

// Appends `format` to `text` with each "%s" replaced by the next argument, in
// one pass and without vsnprintf: the Move lines, most of a large run, need
// nothing more, and this costs a fraction. Returns 0, leaving `text` partly
// written, at the first other conversion.
int expand_string_conversions(std::string* text, const char* format, va_list args) {
  const char* literal = format;
  for (const char* p = format;; ++p) {
    if (*p != '%' && *p != '\0') continue;
    text->append(literal, static_cast<std::size_t>(p - literal));
    if (*p == '\0') return 1;
    if (p[1] != 's') return 0;
    const char* value = va_arg(args, const char*);
    text->append(value != nullptr ? value : "(null)");
    ++p;
    literal = p + 1;
  }
}

// Formats into message_text and returns it.
const std::string& format_message(const char* format, va_list args) {
  std::string& text = message_text;
  text.clear();
  va_list again;
  va_copy(again, args);
  if (expand_string_conversions(&text, format, again)) {
    va_end(again);
    return text;
  }
  va_end(again);
  text.resize(kMessageBuffer);
  va_copy(again, args);
  int n = std::vsnprintf(&text[0], text.size(), format, args);
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) >= text.size()) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&text[0], text.size(), format, again);
  }
  va_end(again);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Into a file or a pipe, standard output is written in large blocks like the
// log; a terminal keeps the C library's line buffering.
void write_out(const std::string& text) {
  if (!stdout_prepared) {
    stdout_prepared = 1;
    if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, stdout_buffer, _IOFBF, kOutputBuffer);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

void log_append(const char* text, std::size_t length) {
  if (log_stream == nullptr) {
    // O_NOFOLLOW: a link planted under the log's name must not make a run as
    // root truncate the file it points to.
    int fd = open(kLogName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    log_stream = fdopen(fd, "w");
    if (log_stream == nullptr) {
      close(fd);
      return;
    }
    std::setvbuf(log_stream, log_buffer, _IOFBF, kOutputBuffer);
  }
  std::fwrite(text, 1, length, log_stream);
}

void log_note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string& text = format_message(format, args);
  va_end(args);
  write_out(text);
  log_append(text.data(), text.size());
}

void log_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string& text = format_message(format, args);
  va_end(args);
  write_out(text);
  std::string line = "ERROR: ";
  line += text;
  log_append(line.data(), line.size());
  run_state.error_count++;
}

void flush_reports() {
  std::fflush(stdout);
  if (log_stream != nullptr) std::fflush(log_stream);
}
