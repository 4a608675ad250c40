// Run-wide state and the reporting functions every part of the run writes
// through: standard output plus the log file "skerrow.log".
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

// The choices of the command line, passed unchanged down the walk.
struct ConvertOptions {
  int scheme = -1;     // "-hash" number; below 0 means not given
  int separator = -1;  // first byte of "-sep" as a signed byte; only above 0 counts
  int perform = 0;     // 1 with "-doit": move entries instead of only announcing them
};

// Process-wide state of the run.
struct RunState {
  std::string root;     // the conversion root exactly as "-path" gave it
  int depth = 0;        // nesting of the walk, 0 outside it
  int error_count = 0;  // number of log_error calls so far
  // The signal that asked the run to stop, 0 while none has. Set from a
  // signal handler; the walk looks at it between entries, the copy between
  // chunks.
  volatile std::sig_atomic_t stop_signal = 0;
};

extern RunState run_state;

// Formats the message, writes it to standard output and appends it to the log.
void log_note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Like log_note, but the log line carries "ERROR: " in front, and the error
// is counted in run_state.error_count.
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends `text` to "skerrow.log" in the working directory, opening (and
// truncating) it on first use. When it cannot be opened the text is dropped
// and the next call tries again. Never opens the log through a symbolic link.
void log_append(const char* text, std::size_t length);

// Pushes buffered output of standard output and the log to the kernel.
// Messages are buffered apart from stdio (written when a 256 KiB block fills,
// here, before a fork and at exit; on a terminal at once), so code that
// writes to standard output or standard error through stdio between messages
// calls this first to keep the order.
void flush_reports();
