#include "run/progress.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "convert/census.h"
#include "convert/overlay.h"
#include "run/recent_moves.h"
#include "run/report.h"

int progress_active = 0;

namespace {

constexpr std::int64_t kNanosecond = 1000000000;
// A few updates a second: enough to see it move, too few to cost anything.
constexpr std::int64_t kInterval = kNanosecond / 4;
constexpr int kDefaultWidth = 80;

enum Mode { kDryRun, kCheck, kPerform };

struct Progress {
  Mode mode = kDryRun;
  int listing = 1;  // the census is still counting
  int shown = 0;    // the line is on the terminal now
  int drawn = 0;    // it has been drawn at least once
  int width = kDefaultWidth;
  std::int64_t started = 0;       // CLOCK_MONOTONIC, the run's start
  std::int64_t walk_started = 0;  // CLOCK_MONOTONIC_COARSE, the walk's start
  std::int64_t next_draw = 0;     // CLOCK_MONOTONIC_COARSE
  std::size_t listed = 0;         // mailbox entries the census noted
  std::size_t total = 0;          // the census's count, once it is done
  std::size_t walked = 0;         // entries of those kinds the walk took up
  // The run's messages, counted as they go by.
  int moves = 0;
  int failed = 0;
  int locked = 0;
  int collisions = 0;
  int duplicates = 0;
  int other_errors = 0;
  int letter_dirs = 0;
  // The move whose messages are going by: its slot among the recent ones.
  int in_move = 0;
  std::size_t current = 0;
  RecentMoves recent;
  ReportObserver earlier = nullptr;  // an observer set before the progress
};

Progress progress;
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
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    progress.width = size.ws_col;
  } else {
    progress.width = kDefaultWidth;
  }
}

void write_all(const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(STDERR_FILENO, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

// "12.3 s" under a minute, else "m:ss" or "h:mm:ss".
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

void append_format(std::string* text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void append_format(std::string* text, const char* format, ...) {
  char part[160];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(part, sizeof part, format, args);
  va_end(args);
  if (n > 0) text->append(part, static_cast<std::size_t>(n) < sizeof part ? n : sizeof part - 1);
}

// The progress line, without names: only figures and fixed words reach the
// terminal, so no name can send it a control.
std::string progress_text(std::int64_t now) {
  std::string text;
  if (progress.listing) {
    append_format(&text, "Listing the spool: %zu entries", progress.listed);
    return text;
  }
  // A mailbox moved into a letter directory that the walk lists later is
  // met there again: the count stops at the census's.
  const std::size_t walked = progress.walked < progress.total ? progress.walked : progress.total;
  append_format(&text, "%zu/%zu entries", walked, progress.total);
  if (progress.total > 0) {
    append_format(&text, " (%d%%)", static_cast<int>(walked * 100 / progress.total));
  }
  const int moved = progress.moves - progress.failed;
  if (progress.mode == kPerform) {
    append_format(&text, ", %d moved, %d failed", moved, progress.failed);
  } else if (progress.mode == kCheck) {
    append_format(&text, ", %d to move, %d would fail", moved, progress.failed);
  } else {
    append_format(&text, ", %d to move", progress.moves);
  }
  const std::int64_t elapsed = now - progress.walk_started;
  if (elapsed >= kNanosecond && walked > 0) {
    const double rate = static_cast<double>(walked) * kNanosecond / static_cast<double>(elapsed);
    append_format(&text, ", %.0f/s", rate);
    const double left = static_cast<double>(progress.total - walked) / rate;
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
  const std::size_t room = progress.width > 1 ? static_cast<std::size_t>(progress.width - 1) : 1;
  if (text.size() > room) text.resize(room);
  line += text;
  line += "\033[K";
  write_all(line.data(), line.size());
  progress.shown = 1;
  progress.drawn = 1;
  progress.next_draw = now + kInterval;
}

void tick() {
  const std::int64_t now = coarse_now();
  if (now >= progress.next_draw) draw(now);
}

int starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Counts the run's messages the way its log reads: a Move line starts a
// move, an error after it is that move's failure (the first one counts),
// and the walk's next message ends it.
void count_message(int is_error, const char* format, const std::string& text,
                   const std::string& printed) {
  if (!is_error) {
    if (starts_with(format, "Move ")) {
      int is_new = 0;
      const std::size_t slot = note_move_line(&progress.recent, text, &is_new);
      progress.moves += is_new;
      progress.current = slot;
      progress.in_move = 1;
    } else if (starts_with(format, "Name collision")) {
      progress.collisions++;
    } else if (!starts_with(format, "Create failed")) {
      progress.in_move = 0;
    }
  } else if (starts_with(format, "Interrupted") || starts_with(format, "Warning")) {
    // The run's closing lines are about the run, not a failure of their own.
  } else if (starts_with(format, "Skipping duplicate name") ||
             starts_with(format, "Duplicate name")) {
    progress.duplicates++;
    progress.in_move = 0;
  } else {
    if (starts_with(format, "Skipping") || starts_with(format, "Could not read directory")) {
      progress.in_move = 0;
    }
    if (!progress.in_move) {
      progress.other_errors++;
    } else if (!progress.recent.failed[progress.current]) {
      progress.recent.failed[progress.current] = 1;
      progress.failed++;
      if (text.find("mailbox is locked") != std::string::npos) progress.locked++;
    }
  }
  if (progress.earlier != nullptr) progress.earlier(is_error, format, text, printed);
}

// ", 3 names at more than one place, 1 name collision" and so on: the parts
// that are not 0.
void append_count(std::string* text, int count, const char* one, const char* many, int* first) {
  if (count == 0) return;
  text->append(*first ? "" : ", ");
  *first = 0;
  append_format(text, "%d %s", count, count == 1 ? one : many);
}

std::string summary_text(int stopped) {
  std::string text;
  const std::string took = duration_text(clock_ns(CLOCK_MONOTONIC) - progress.started, 1);
  if (stopped != 0) {
    text = "Stopped after " + took + ", run again to finish: ";
  } else if (progress.mode == kPerform) {
    text = "Done in " + took + ": ";
  } else if (progress.mode == kCheck) {
    text = "Checked in " + took + ": ";
  } else {
    text = "Dry run in " + took + ": ";
  }
  const int moved = progress.moves - progress.failed;
  int letter_dirs = progress.letter_dirs;
  if (progress.mode == kPerform) {
    append_format(&text, "%d moved, %d failed", moved, progress.failed);
  } else if (progress.mode == kCheck) {
    append_format(&text, "-doit would move %d, %d would fail", moved, progress.failed);
    // As the check's own summary counts them.
    letter_dirs = summarize_overlay().directories_created;
  } else {
    append_format(&text, "-doit would move %d", progress.moves);
  }
  std::string left;
  int first = 1;
  append_count(&left, progress.duplicates, "name at more than one place",
               "names at more than one place", &first);
  append_count(&left, progress.collisions, "name collision", "name collisions", &first);
  append_count(&left, progress.locked, "locked", "locked", &first);
  if (!left.empty()) {
    text += progress.mode == kPerform ? "; left where they are: " : "; would stay where they are: ";
    text += left;
  }
  if (progress.other_errors > 0) {
    append_format(&text, "; %d other %s", progress.other_errors,
                  progress.other_errors == 1 ? "error" : "errors");
  }
  if (progress.mode == kPerform) {
    append_format(&text, "; %d letter %s made", letter_dirs,
                  letter_dirs == 1 ? "directory" : "directories");
  } else if (progress.mode == kCheck) {
    append_format(&text, "; %d letter %s to make", letter_dirs,
                  letter_dirs == 1 ? "directory" : "directories");
  }
  text += '\n';
  return text;
}

}  // namespace

void progress_start(const ConvertOptions& options, int check) {
  // The one system call a run without a terminal pays for all this.
  if (!isatty(STDERR_FILENO)) return;
  progress.mode = check ? kCheck : options.perform == 1 ? kPerform : kDryRun;
  progress.started = clock_ns(CLOCK_MONOTONIC);
  progress.next_draw = coarse_now() + kInterval;
  read_width();
  struct sigaction action = {};
  action.sa_handler = note_window_change;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, nullptr);
  progress.earlier = report_observer;
  report_observer = count_message;
  progress_active = 1;
}

void progress_census_done() {
  if (!progress_active) return;
  progress.listing = 0;
  progress.total = progress.listed;
  progress.walk_started = coarse_now();
}

void progress_listed_slow() {
  progress.listed++;
  tick();
}

void progress_walked_slow(unsigned char type, const char* name) {
  if (type == DT_REG || (type == DT_DIR && name[1] != '\0' && names_bin_directory(name))) {
    progress.walked++;
  }
  tick();
}

void progress_letter_dir_made() {
  if (progress_active) progress.letter_dirs++;
}

void progress_clear() {
  if (!progress_active || !progress.shown) return;
  write_all("\r\033[K", 4);
  progress.shown = 0;
}

void progress_redraw() {
  if (progress_active && progress.drawn && !progress.shown) draw(coarse_now());
}

void progress_finish(int stopped) {
  if (!progress_active) return;
  // A stop that came while the run closed, held until it exits, ends it as
  // a stop all the same.
  sigset_t pending;
  if (stopped == 0 && sigpending(&pending) == 0) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      if (sigismember(&pending, signal_number)) stopped = signal_number;
    }
  }
  // Whatever the run wrote to standard output comes before its summary.
  flush_reports();
  progress_clear();
  const std::string summary = summary_text(stopped);
  write_all(summary.data(), summary.size());
  if (report_observer == count_message) report_observer = progress.earlier;
  progress_active = 0;
  signal(SIGWINCH, SIG_DFL);
}
