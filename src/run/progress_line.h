// The progress line a run shows the person waiting at a terminal: one line
// on standard error, rewritten in place a few times a second, with figures
// and fixed words only, so no name can send the terminal a control. Nothing
// of it goes to standard output or the log, and without a terminal nothing
// is shown and nothing is paid: every hook below is one test of a flag. The
// walk, the census and the reporting functions call these hooks; what
// counts the run's messages and writes the closing summary sits above them
// (progress.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum ProgressMode { kProgressDryRun, kProgressCheck, kProgressPerform };

// What the line shows and the closing summary tells.
struct ProgressFigures {
  ProgressMode mode = kProgressDryRun;
  int listing = 1;           // the census is still counting
  std::int64_t started = 0;  // CLOCK_MONOTONIC, the run's start
  std::size_t listed = 0;    // mailbox entries the census noted
  std::size_t total = 0;     // the census's count, once it is done
  std::size_t walked = 0;    // entries of those kinds the walk took up
  // The run's messages, counted as they go by.
  int moves = 0;
  int failed = 0;
  int locked = 0;
  int collisions = 0;
  int duplicates = 0;
  int other_errors = 0;
  int letter_dirs = 0;
};

// 1 while a run shows its progress (standard error is a terminal).
extern int progress_active;
extern ProgressFigures progress_figures;

// Starts the line of a run in `mode` (the caller found a terminal): "Listing
// the spool" with the entries counted so far while the census lists, then
// the entries handled of the census's total, the moves done and failed, the
// rate and the time left. Follows the terminal's width.
void progress_line_start(ProgressMode mode);

// Takes the line off the terminal for good.
void progress_line_stop();

// Nanoseconds since progress_line_start.
std::int64_t progress_elapsed();

// Writes `length` bytes of `data` to `fd`, whole; text that cannot be
// written (a reader gone away, a full disk) is dropped, as stdio drops it.
void write_whole(int fd, const char* data, std::size_t length);

// "12.3 s" under a minute (tenths only with `tenths`), else "m:ss" or
// "h:mm:ss", for `ns` nanoseconds.
std::string duration_text(std::int64_t ns, int tenths);

// Appends `format` and its arguments to `*text`.
void append_format(std::string* text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The census is done: the mailbox entries it noted (regular files and
// ".bin" directories, progress_listed) are the total the walk's count runs
// against from here on.
void progress_census_done();

// Out-of-line parts of the hooks below.
void progress_listed_slow();
void progress_walked_slow(unsigned char type, const char* name);

// The census noted one more mailbox entry.
inline void progress_listed() {
  if (progress_active) progress_listed_slow();
}

// The walk took up the entry `name` of the DT_ type `type`; only those the
// census counts (regular files, ".bin" directories) count here.
inline void progress_walked(unsigned char type, const char* name) {
  if (progress_active) progress_walked_slow(type, name);
}

// The run made a letter directory (or, in a check, would make one).
void progress_letter_dir_made();

// Takes the progress line off the terminal; the next update draws it again.
// Called before anything else is written to standard error, and before text
// goes to standard output when that is the same terminal.
void progress_clear();

// Draws the progress line again at once, when it was shown before the
// last progress_clear: after text went to standard output on the same
// terminal, so that the line stays below the run's messages.
void progress_redraw();
