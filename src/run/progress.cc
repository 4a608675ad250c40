#include "run/progress.h"

#include <unistd.h>

#include <cstddef>
#include <string>

#include "convert/overlay.h"
#include "layout/hashed_path.h"
#include "run/progress_line.h"
#include "run/recent_moves.h"
#include "run/report.h"

namespace {

// The move whose messages are going by, among the latest Move lines.
struct MessageCount {
  int in_move = 0;
  std::size_t current = 0;
  RecentMoves recent;
  ReportObserver earlier = nullptr;  // an observer set before the progress
};

MessageCount counting;

// Counts the run's messages the way its log reads: a Move line starts a
// move, an error after it is that move's failure (the first one counts),
// and the walk's next message ends it.
void count_message(int is_error, const char* format, const std::string& text,
                   const std::string& printed) {
  if (!is_error) {
    if (starts_with(format, "Move ")) {
      int is_new = 0;
      const std::size_t slot = note_move_line(&counting.recent, text, &is_new);
      progress_figures.moves += is_new;
      counting.current = slot;
      counting.in_move = 1;
    } else if (starts_with(format, "Name collision")) {
      progress_figures.collisions++;
    } else if (!starts_with(format, "Create failed")) {
      counting.in_move = 0;
    }
  } else if (starts_with(format, "Interrupted") || starts_with(format, "Warning")) {
    // The run's closing lines are about the run, not a failure of their own.
  } else if (starts_with(format, "Skipping duplicate name") ||
             starts_with(format, "Duplicate name")) {
    progress_figures.duplicates++;
    counting.in_move = 0;
  } else {
    if (starts_with(format, "Skipping") || starts_with(format, "Could not read directory")) {
      counting.in_move = 0;
    }
    if (!counting.in_move) {
      progress_figures.other_errors++;
    } else if (!counting.recent.failed[counting.current]) {
      counting.recent.failed[counting.current] = 1;
      progress_figures.failed++;
      if (text.find("mailbox is locked") != std::string::npos) progress_figures.locked++;
    }
  }
  if (counting.earlier != nullptr) counting.earlier(is_error, format, text, printed);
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
  const std::string took = duration_text(progress_elapsed(), 1);
  if (stopped != 0) {
    text = "Stopped after " + took + ", run again to finish: ";
  } else if (progress_figures.mode == kProgressPerform) {
    text = "Done in " + took + ": ";
  } else if (progress_figures.mode == kProgressCheck) {
    text = "Checked in " + took + ": ";
  } else {
    text = "Dry run in " + took + ": ";
  }
  const int moved = progress_figures.moves - progress_figures.failed;
  int letter_dirs = progress_figures.letter_dirs;
  if (progress_figures.mode == kProgressPerform) {
    append_format(&text, "%d moved, %d failed", moved, progress_figures.failed);
  } else if (progress_figures.mode == kProgressCheck) {
    append_format(&text, "-doit would move %d, %d would fail", moved, progress_figures.failed);
    // As the check's own summary counts them.
    letter_dirs = summarize_overlay().directories_created;
  } else {
    append_format(&text, "-doit would move %d", progress_figures.moves);
  }
  std::string left;
  int first = 1;
  append_count(&left, progress_figures.duplicates, "name at more than one place",
               "names at more than one place", &first);
  append_count(&left, progress_figures.collisions, "name collision", "name collisions", &first);
  append_count(&left, progress_figures.locked, "locked", "locked", &first);
  if (!left.empty()) {
    text += progress_figures.mode == kProgressPerform ? "; left where they are: "
                                                      : "; would stay where they are: ";
    text += left;
  }
  if (progress_figures.other_errors > 0) {
    append_format(&text, "; %d other %s", progress_figures.other_errors,
                  progress_figures.other_errors == 1 ? "error" : "errors");
  }
  if (progress_figures.mode != kProgressDryRun) {
    append_format(&text, "; %d letter %s %s", letter_dirs,
                  letter_dirs == 1 ? "directory" : "directories",
                  progress_figures.mode == kProgressPerform ? "made" : "to make");
  }
  text += '\n';
  return text;
}

}  // namespace

void progress_start(const ConvertOptions& options, int check) {
  // The one system call a run without a terminal pays for all this.
  if (!isatty(STDERR_FILENO)) return;
  progress_line_start(check                  ? kProgressCheck
                      : options.perform == 1 ? kProgressPerform
                                             : kProgressDryRun);
  counting.earlier = report_observer;
  report_observer = count_message;
}

void progress_finish(int stopped) {
  if (!progress_active) return;
  // Whatever the run wrote to standard output comes before its summary.
  flush_reports();
  const std::string summary = summary_text(stopped);
  write_whole(STDERR_FILENO, summary.data(), summary.size());
  if (report_observer == count_message) report_observer = counting.earlier;
  progress_line_stop();
}
