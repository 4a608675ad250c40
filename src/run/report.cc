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
constexpr std::size_t kLogBuffer = 1 << 16;

FILE* log_stream = nullptr;

// Formats into `small` when it fits, else into `large`; returns the text.
const char* format_message(char* small, std::string* large, std::size_t* length,
                           const char* format, va_list args) {
  va_list again;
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

void write_out(const char* text, std::size_t length) { std::fwrite(text, 1, length, stdout); }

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
    std::setvbuf(log_stream, nullptr, _IOFBF, kLogBuffer);
  }
  std::fwrite(text, 1, length, log_stream);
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
  if (log_stream != nullptr) std::fflush(log_stream);
}
