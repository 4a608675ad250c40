#include "run/progress_line.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "layout/hashed_path.h"

int progress_active = 0;
ProgressFigures progress_figures;

namespace {

constexpr std::int64_t kNanosecond = 1000000000;
// A few updates a second: enough to see it move, too few to cost anything.
constexpr std::int64_t kInterval = kNanosecond / 4;
constexpr int kDefaultWidth = 80;

// The line's own state; the figures it shows are progress_figures.
struct Line {
  int shown = 0;  // the line is on the terminal now
  int drawn = 0;  // it has been drawn at least once
  int width = kDefaultWidth;
  std::int64_t walk_started = 0;  // CLOCK_MONOTONIC_COARSE, the walk's start
  std::int64_t next_draw = 0;     // CLOCK_MONOTONIC_COARSE
};

Line line_state;
volatile sig_atomic_t window_changed = 0;

std::int64_t clock_ns(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNanosecond + ts.tv_nsec;
}

// The coarse clock is read from memory the kernel keeps up to date, without
// a system call: the walk may look at it for every entry.
std::int64_t coarse_now() { return clock_ns(CLOCK_MONOTONIC_COARSE); }

void note_window_change(int) { window_changed = 1; }

void read_width() {
  struct winsize size;
  const int known = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0;
  line_state.width = known ? size.ws_col : kDefaultWidth;
}

}  // namespace

void write_whole(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

std::string duration_text(std::int64_t ns, int tenths) {
  char text[32];
  const std::int64_t seconds = ns / kNanosecond;
  if (seconds < 60) {
    if (tenths) {
      std::snprintf(text, sizeof text, "%lld.%lld s", static_cast<long long>(seconds),
                    static_cast<long long>(ns % kNanosecond / (kNanosecond / 10)));
    } else {
      std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(seconds));
    }
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  }
  return text;
}

void append_format(std::string* text, const char* format, ...) {
  char part[160];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(part, sizeof part, format, args);
  va_end(args);
  if (n > 0) text->append(part, static_cast<std::size_t>(n) < sizeof part ? n : sizeof part - 1);
}

namespace {

// The progress line, without names: only figures and fixed words reach the
// terminal, so no name can send it a control.
std::string progress_text(std::int64_t now) {
  std::string text;
  if (progress_figures.listing) {
    append_format(&text, "Listing the spool: %zu entries", progress_figures.listed);
    return text;
  }
  // A mailbox moved into a letter directory that the walk lists later is
  // met there again: the count stops at the census's.
  const std::size_t walked = std::min(progress_figures.walked, progress_figures.total);
  append_format(&text, "%zu/%zu entries", walked, progress_figures.total);
  if (progress_figures.total > 0) {
    append_format(&text, " (%d%%)", static_cast<int>(walked * 100 / progress_figures.total));
  }
  const int moved = progress_figures.moves - progress_figures.failed;
  if (progress_figures.mode == kProgressPerform) {
    append_format(&text, ", %d moved, %d failed", moved, progress_figures.failed);
  } else if (progress_figures.mode == kProgressCheck) {
    append_format(&text, ", %d to move, %d would fail", moved, progress_figures.failed);
  } else {
    append_format(&text, ", %d to move", progress_figures.moves);
  }
  const std::int64_t elapsed = now - line_state.walk_started;
  if (elapsed >= kNanosecond && walked > 0) {
    const double rate = static_cast<double>(walked) * kNanosecond / static_cast<double>(elapsed);
    append_format(&text, ", %.0f/s", rate);
    const double left = static_cast<double>(progress_figures.total - walked) / rate;
    text += ", ";
    // Rounded up: "0 s left" would say it is done.
    text += duration_text(static_cast<std::int64_t>(left * kNanosecond) + kNanosecond - 1, 0);
    text += " left";
  }
  return text;
}

void draw(std::int64_t now) {
  if (window_changed) {
    window_changed = 0;
    read_width();
  }
  std::string line = "\r";
  std::string text = progress_text(now);
  // The last column left free: a terminal that wraps there would push the
  // line onto a second one, which a carriage return no longer reaches.
  const std::size_t room =
      line_state.width > 1 ? static_cast<std::size_t>(line_state.width - 1) : 1;
  if (text.size() > room) text.resize(room);
  line += text;
  line += "\033[K";
  write_whole(STDERR_FILENO, line.data(), line.size());
  line_state.shown = 1;
  line_state.drawn = 1;
  line_state.next_draw = now + kInterval;
}

void tick() {
  const std::int64_t now = coarse_now();
  if (now >= line_state.next_draw) draw(now);
}

}  // namespace

void progress_line_start(ProgressMode mode) {
  progress_figures.mode = mode;
  progress_figures.started = clock_ns(CLOCK_MONOTONIC);
  line_state.next_draw = coarse_now() + kInterval;
  read_width();
  struct sigaction action = {};
  action.sa_handler = note_window_change;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, nullptr);
  progress_active = 1;
}

void progress_line_stop() {
  progress_clear();
  progress_active = 0;
  signal(SIGWINCH, SIG_DFL);
}

std::int64_t progress_elapsed() { return clock_ns(CLOCK_MONOTONIC) - progress_figures.started; }

void progress_census_done() {
  if (!progress_active) return;
  progress_figures.listing = 0;
  progress_figures.total = progress_figures.listed;
  line_state.walk_started = coarse_now();
}

void progress_listed_slow() {
  progress_figures.listed++;
  tick();
}

void progress_walked_slow(unsigned char type, const char* name) {
  if (type == DT_REG || (type == DT_DIR && name[1] != '\0' && names_bin_directory(name))) {
    progress_figures.walked++;
  }
  tick();
}

void progress_letter_dir_made() {
  if (progress_active) progress_figures.letter_dirs++;
}

void progress_clear() {
  if (!progress_active || !line_state.shown) return;
  write_whole(STDERR_FILENO, "\r\033[K", 4);
  line_state.shown = 0;
}

void progress_redraw() {
  if (progress_active && line_state.drawn && !line_state.shown) draw(coarse_now());
}
