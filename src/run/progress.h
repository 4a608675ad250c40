// The figures of a run's progress line (progress_line.h), counted from the
// run's messages as they go by, and the closing summary: one line on
// standard error when it is a terminal, nothing without one.
#pragma once

struct ConvertOptions;

// Starts showing the progress of a run with `options` when standard error
// is a terminal (one isatty per run; nothing else without one). `check`
// says the run predicts rather than performs. From here on the messages of
// the run are counted for the line and for the summary, before reaching
// any observer set earlier.
void progress_start(const ConvertOptions& options, int check);

// Ends the progress: clears the line and writes the closing summary, one
// line: for a run that performs, what it moved, what failed, what was left
// where it is (names at more than one place, name collisions, locked
// mailboxes), the letter directories it made and the time taken; for a dry
// run and a check, what a -doit would do. `stopped` is the signal that
// stopped the walk or came while the run closed, or 0. Nothing without a
// terminal.
void progress_finish(int stopped);
