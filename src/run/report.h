// Run-wide state and the reporting functions every part of the run writes
// through: standard output plus the log file "skerrow.log".
#pragma once

#include <csignal>
#include <string>

// The choices of the command line, passed unchanged down the walk.
struct ConvertOptions {
  int scheme = -1;     // "-hash" number; below 0 means not given
  int separator = -1;  // first byte of "-sep" as a signed byte; only above 0 counts
  int perform = 0;     // 1 with "-doit": move entries instead of only announcing them
};

// Process-wide state of the run.
struct RunState {
  std::string root;         // the conversion root exactly as "-path" gave it
  int root_fd = -1;         // the root, opened once; everything below is reached from it
  unsigned root_owner = 0;  // uid owning the root: with root, the only trusted owner below it
  int depth = 0;            // nesting of the walk, 0 outside it
  int error_count = 0;      // number of log_error calls so far
  // 1 when this run's log is that of a run that changes the spool (-doit),
  // 0 for a dry run or a check, whose rotation spares such logs.
  int log_changes_spool = 1;
  // The signal that asked the run to stop, 0 while none has. Set from a
  // signal handler; the walk looks at it between entries, the copy between
  // chunks.
  volatile std::sig_atomic_t stop_signal = 0;
};

extern RunState run_state;

// Formats the message, writes it to standard output and appends it to the log.
// Formats may use %s, %d, %u, %c and %%. In a %s argument (a name or a path)
// every byte below 0x20, the byte 0x7f, the UTF-8 encodings of U+0080 to
// U+009F and the bytes 0x80 to 0x9f outside a valid UTF-8 sequence are
// written as a backslash and three octal digits, so no name can start a line
// of its own or send a terminal a control; other bytes stay as they are.
void log_note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Like log_note, but to standard output only: nothing goes to the log.
void print_note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Like log_note, but the log line carries "ERROR: " in front, and the error
// is counted in run_state.error_count.
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens "skerrow.log" in the working directory for this run, once: keeps the
// earlier logs (rotate_logs), then opens and truncates it without following a
// link and without waiting, and uses it only when it is a regular file with
// one link owned by the running user. Returns 1 while the log is open. When
// it cannot be used, says so on standard error once ("skerrow.log: REASON; "
// and what follows for the run: a -doit, as run_state.log_changes_spool
// tells, does not start; any other run writes no log) and returns 0 for the
// rest of the run, never opening the log later.
int open_log();

// Writes "PATH: ERROR TEXT\n" to standard error (the perror form), after
// whatever standard output holds so far, with the path's control bytes
// written as log_note writes them. Neither logged nor counted.
void report_path_error(const char* path, int error);

// Called, when set, after each message is written: 1 for an error (else 0),
// the message's format, its text, and the message as printed. For an error
// the text has no newline, and every %s value that starts with the run's
// root is written as "..." (so that failures of one kind read alike
// wherever they happen); for a note it is the message as printed.
using ReportObserver = void (*)(int is_error, const char* format, const std::string& text,
                                const std::string& printed);
extern ReportObserver report_observer;

// Keeps the log of the previous run before this one replaces it: in the
// working directory, "skerrow.log.8" becomes "skerrow.log.9" (the oldest is
// dropped), and so on down to "skerrow.log" becoming "skerrow.log.1". Only
// the running user's regular files with one link are renamed, by name
// relative to the working directory's descriptor, never through a link; a
// name of the chain that is something else stays, and ends the chain as the
// tenth would. When run_state.log_changes_spool is 0 and the log to be
// dropped is one of a run that changed the spool (its first line starts
// "Converting files under"), the oldest log that is not is dropped instead,
// the older ones keeping their names. Returns 1 when "skerrow.log" may be
// replaced (kept, or there was none to keep), or 0 with `*why` set when the
// previous log could not be kept: "skerrow.log.1" is not the user's own
// file, a rename failed, or every log of the chain is of a run that changed
// the spool and this one changes nothing. open_log calls it before it opens
// the log, and writes no log in this run when it returns 0.
int rotate_logs(const char** why);

// Pushes buffered output of standard output and the log to the kernel.
// Messages are buffered apart from stdio (written when a 256 KiB block fills,
// here, before a fork and at exit; on a terminal at once), so code that
// writes to standard output or standard error through stdio between messages
// calls this first to keep the order.
void flush_reports();
