// What a run shows the person waiting at a terminal: one line on standard
// error, rewritten in place a few times a second while the run works, and
// one closing line saying what it did. Nothing of it goes to standard
// output or the log, and without a terminal on standard error nothing is
// shown and nothing is paid: every hook below is one test of a flag.
#pragma once

#include <cstddef>

struct ConvertOptions;

// 1 while a run shows its progress (standard error is a terminal).
extern int progress_active;

// Starts showing the progress of a run with `options` when standard error
// is a terminal (one isatty per run; nothing else without one): "Listing
// the spool" with the entries counted so far while the census lists, then
// the entries handled of the census's total, the moves done and failed,
// the rate and the time left. `check` says the run predicts rather than
// performs. From here on the messages of the run are counted for the line
// and for the summary, before reaching any observer set earlier.
void progress_start(const ConvertOptions& options, int check);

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

// Ends the progress: clears the line and writes the closing summary, one
// line: for a run that performs, what it moved, what failed, what was left
// where it is (names at more than one place, name collisions, locked
// mailboxes), the letter directories it made and the time taken; for a dry
// run and a check, what a -doit would do. `stopped` is the signal that
// stopped the walk, or 0; one held pending while the run closed counts too.
// Nothing without a terminal.
void progress_finish(int stopped);
