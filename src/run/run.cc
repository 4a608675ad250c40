#include "run/run.h"

#include <errno.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "convert/overlay.h"
#include "convert/platform.h"
#include "convert/relocate.h"
#include "convert/walk.h"
#include "layout/hashed_path.h"
#include "run/options.h"
#include "run/progress.h"
#include "run/recent_moves.h"
#include "run/report.h"
#include "run/run_lock.h"

namespace {

void print_usage() {
  std::fputs(
      "Usage: skerrow -hash n -path /var/spool/mail [-sep _] -doit\n"
      "-hash n = 0 ./tuvo, 1 ./x/tuvo, ./t/u/tuvo\n"
      "-path path = root to convert to new hashing type\n"
      "-sep c = optional separater for prefix's which are not hashed\n"
      "-doit = Actually perform the operation, by default it just prints what it would do\n"
      "-check = Change nothing, but print what -doit would print now, failures included\n",
      stdout);
}

// Exit statuses besides 0 and those of a stop.
constexpr int kStatusErrors = 1;
constexpr int kStatusUsage = 2;

// What a check has seen go by, for its summary: the moves, and the first
// error of each move that failed, by its text without paths.
struct CheckTally {
  int moves = 0;
  int move_lines = 0;
  RecentMoves recent;
  std::size_t current = 0;  // the slot of the move being told
  int in_move = 0;
  int failed_moves = 0;
  int collisions = 0;  // "Name collision" notes
  // Error lines of a move after the one it is counted by.
  int further_errors = 0;
  // Directories left alone as untrusted, as printed, and the text of that
  // line: a move into one fails because of it, whatever its error says.
  std::vector<std::pair<std::string, std::string>> untrusted;
  int move_into_untrusted = -1;
  std::map<std::string, int> failures;
  std::map<std::string, int> other_errors;
  int duplicates = 0;
};

CheckTally tally;

// Which untrusted directory the Move line `printed` leads into, or -1.
int untrusted_destination(const std::string& printed) {
  const std::size_t arrow = printed.find(" --> ");
  if (arrow == std::string::npos) return -1;
  for (std::size_t i = 0; i < tally.untrusted.size(); ++i) {
    const std::string& dir = tally.untrusted[i].first;
    if (printed.compare(arrow + 5, dir.size(), dir) == 0 &&
        printed.size() > arrow + 5 + dir.size() && printed[arrow + 5 + dir.size()] == '/') {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void note_untrusted(const std::string& text, const std::string& printed) {
  const char kPrefix[] = "Untrusted directory ";
  const std::size_t end = printed.rfind(" owned by uid ");
  if (end == std::string::npos || end < sizeof kPrefix - 1) return;
  tally.untrusted.emplace_back(printed.substr(sizeof kPrefix - 1, end - (sizeof kPrefix - 1)),
                               text);
}

// A move's messages follow its "Move" line up to the next entry's; the walk's
// own messages end them.
void count_for_check(int is_error, const char* format, const std::string& text,
                     const std::string& printed) {
  if (!is_error) {
    if (starts_with(format, "Move ")) {
      tally.move_lines++;
      int is_new = 0;
      const std::size_t slot = note_move_line(&tally.recent, text, &is_new);
      tally.moves += is_new;
      tally.current = slot;
      tally.in_move = 1;
      tally.move_into_untrusted = tally.untrusted.empty() ? -1 : untrusted_destination(printed);
    } else if (starts_with(format, "Name collision")) {
      tally.collisions++;
    } else if (!starts_with(format, "Create failed")) {
      tally.in_move = 0;
    }
    return;
  }
  // The closing lines of the run are about the run, not a failure of their own.
  if (starts_with(format, "Interrupted") || starts_with(format, "Warning")) return;
  if (starts_with(format, "Skipping duplicate name") || starts_with(format, "Duplicate name")) {
    tally.duplicates++;
    tally.in_move = 0;
    return;
  }
  if (starts_with(format, "Skipping") || starts_with(format, "Could not read directory")) {
    tally.in_move = 0;
  }
  if (starts_with(format, "Untrusted directory ")) note_untrusted(text, printed);
  if (!tally.in_move) {
    tally.other_errors[text]++;
  } else if (!tally.recent.failed[tally.current]) {
    tally.recent.failed[tally.current] = 1;
    tally.failed_moves++;
    // Refused because its letter directory was left alone before.
    const int untrusted = tally.move_into_untrusted;
    if (untrusted >= 0 && text.find(std::strerror(EPERM)) != std::string::npos) {
      tally.failures[tally.untrusted[static_cast<std::size_t>(untrusted)].second]++;
    } else {
      tally.failures[text]++;
    }
  } else {
    tally.further_errors++;
  }
}

// The "Check: " lines closing a check.
void print_check_summary() {
  report_observer = nullptr;
  const OverlaySummary summary = summarize_overlay();
  if (tally.moves == 0) {
    log_note("Check: nothing to do\n");
  } else {
    log_note("Check: %d moves, %d would fail\n", tally.moves, tally.failed_moves);
  }
  if (tally.move_lines > tally.moves) {
    log_note("Check: %d Move lines, as %d moves say theirs twice\n", tally.move_lines,
             tally.move_lines - tally.moves);
  }
  for (const auto& failure : tally.failures) {
    log_note("Check: %d would fail with: %s\n", failure.second, failure.first.c_str());
  }
  if (tally.further_errors > 0) {
    log_note("Check: %d more errors of moves that would fail\n", tally.further_errors);
  }
  for (const auto& error : tally.other_errors) {
    log_note("Check: %d other errors: %s\n", error.second, error.first.c_str());
  }
  if (tally.duplicates > 0) {
    log_note("Check: %d names at more than one place, left where they are\n", tally.duplicates);
  }
  if (tally.collisions > 0) {
    log_note("Check: %d name collisions of a one-byte mailbox and a letter directory\n",
             tally.collisions);
  }
  if (summary.directories_created > 0) {
    log_note("Check: %d letter directories to create\n", summary.directories_created);
  }
  for (const OverlayCopies& copies : summary.copies) {
    log_note(
        "Check: %d copies to the file system of device %u:%u, %s bytes, %s bytes free there "
        "now, %s after\n",
        copies.copies, copies.major, copies.minor, std::to_string(copies.bytes).c_str(),
        std::to_string(copies.free).c_str(), std::to_string(copies.left).c_str());
  }
}

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Only raises the flag: stopping in the middle of a copy would leave half a
// mailbox under its final name, so the walk and the copy stop themselves.
void request_stop(int signal_number) {
  if (run_state.stop_signal == 0) run_state.stop_signal = signal_number;
}

// From here on a stop is held, not acted on: the run is closing, and a stop
// that comes now is still told by the status (stop_after_close).
void hold_stop_signals() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal_number : kStopSignals) sigaddset(&held, signal_number);
  sigprocmask(SIG_BLOCK, &held, nullptr);
}

// The stop signal that came while the signals were held, or 0.
int stop_after_close() {
  if (run_state.stop_signal != 0) return run_state.stop_signal;
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int signal_number : kStopSignals) {
    if (sigismember(&pending, signal_number)) return signal_number;
  }
  return 0;
}

int stop_status(int signal_number) { return signal_number == SIGINT ? 130 : 143; }

// kStatusUsage after saying that `line` lacks the root or the hash number, else 0.
int missing_path_or_hash(const CommandLine& line) {
  if (line.root.empty()) {
    print_note("Path not specified\n");
    return kStatusUsage;
  }
  if (line.options.scheme < 0) {
    print_note("hash number not specified\n");
    return kStatusUsage;
  }
  return 0;
}

// Prints where each of `line`'s names belongs, as a Move line names its
// destination; touches neither the spool nor the log.
int print_destinations(const CommandLine& line) {
  if (const int status = missing_path_or_hash(line)) return status;
  run_state.root = line.root;
  std::string destination;
  LetterPath levels;
  for (const std::string& name : line.names) {
    destination_of(name, line.options, &destination, &levels);
    print_note("%s\n", destination.c_str());
  }
  return 0;
}

// Opens the spool root `root` as a directory into *fd (links in the path
// followed: the administrator chose it); its error, or 0. The root is
// resolved by its path this once: the lock, the fence and the walk all take
// this descriptor, so a path changed meanwhile cannot give them two
// different directories.
int open_root(const std::string& root, int* fd) {
  *fd = platform->openat(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  return *fd < 0 ? errno : 0;
}

// The run itself, with the stop signals caught.
int run_command(int argc, const char* const* argv) {
  CommandLine line = parse_command_line(argc, argv);
  if (argc <= 1 || line.outcome == kParseHelp) {
    print_usage();
    return 0;
  }
  if (line.outcome == kParseVersion) {
    // SKERROW_VERSION is the version that project() declares in CMakeLists.txt.
    std::fputs("skerrow " SKERROW_VERSION "\n", stdout);
    return 0;
  }
  if (line.outcome == kParseInvalid) {
    std::printf("Invalid option (%s)\n", line.offending.c_str());
    return kStatusUsage;
  }
  if (line.outcome == kParseMissingValue) {
    std::printf("Missing value for option (%s)\n", line.offending.c_str());
    return kStatusUsage;
  }
  if (line.outcome == kParseBadHash) {
    print_note("Invalid hash number (%s): -hash takes 0, 1 or 2\n", line.offending.c_str());
    return kStatusUsage;
  }
  if (line.where) return print_destinations(line);
  ConvertOptions& options = line.options;
  // A mistyped command (no path, no hash number, a root that cannot be
  // opened) prints what a run would announce, but writes no log: a new log
  // would push out the kept log of a run that changed the spool, and a -doit
  // that reached no spool is no such run.
  int root_fd = -1;
  const int named = !line.root.empty() && options.scheme >= 0;
  const int unopened = named ? open_root(line.root, &root_fd) : 0;
  const int doit = !line.check && options.perform == 1;
  // Two -doit runs at once would each meet the other's moves half made; a
  // dry run or a check changes nothing and may run beside one. A run kept
  // out touches neither the spool nor the log.
  const int busy = doit && named && unopened == 0 && take_run_lock(root_fd) == kRunLockBusy;
  void (*announce)(const char*, ...) __attribute__((format(printf, 1, 2))) = log_note;
  const int runnable = named && unopened == 0 && !busy;
  if (!runnable) announce = print_note;
  run_state.log_changes_spool = doit;
  // The log is opened before anything is announced: a -doit whose log cannot
  // be written leaves the operator no record of what moved, so it moves
  // nothing; a dry run or a check, which change nothing, go on without it.
  if (runnable && !open_log() && doit) return kStatusUsage;
  if (line.check) {
    // The very run -doit makes, through a table that changes nothing.
    options.perform = 1;
    announce("Checking a conversion of files under (%s) to hash %d\n", line.root.c_str(),
             options.scheme);
  } else if (doit) {
    announce("Converting files under (%s) to hash %d\n", line.root.c_str(), options.scheme);
  } else {
    announce("Pretending to convert files under (%s) to hash %d\n", line.root.c_str(),
             options.scheme);
  }
  if (options.separator > 0) announce("Using prefix separator (%c)\n", options.separator);
  if (const int status = missing_path_or_hash(line)) return status;
  if (unopened != 0) {
    print_note("Could not read directory %s %s\n", line.root.c_str(), std::strerror(unopened));
    return kStatusUsage;
  }
  if (busy) {
    print_note("Another run is converting files under (%s): not started\n", line.root.c_str());
    return kStatusUsage;
  }
  if (line.check) {
    start_overlay();
    report_observer = count_for_check;
  }
  run_state.root = line.root;
  progress_start(options, line.check);
  if (run_state.stop_signal == 0) {
    walk_root(root_fd, line.root, options);
  } else {
    platform->close(root_fd);
  }
  hold_stop_signals();
  const int stop = run_state.stop_signal;
  if (stop != 0) log_error("Interrupted, run again to finish\n");
  if (run_state.error_count > 0 && open_log()) {
    log_error("Warning, see skerrow.log, %d possibly fatal errors occured\n",
              run_state.error_count);
  } else if (run_state.error_count > 0) {
    // Standard error said at the start that this run writes no log.
    log_error("Warning, %d possibly fatal errors occured\n", run_state.error_count);
  }
  const int errors = run_state.error_count;
  if (line.check) print_check_summary();
  // A stop while the run closed finds nothing more to do, but a later run
  // may still: the caller is told as after any stop.
  const int stopped = stop_after_close();
  if (stop == 0 && stopped != 0) log_error("Interrupted, run again to finish\n");
  progress_finish(stopped);
  if (stop != 0) return stop_status(stop);
  return errors > 0 ? kStatusErrors : 0;
}

}  // namespace

void catch_stop_signals() {
  // SA_RESTART so that a system call of the walk or the copy cut short by
  // the signal goes on; the walk and the copy look at the flag between steps.
  struct sigaction action = {};
  action.sa_handler = request_stop;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigset_t held;
  sigemptyset(&held);
  for (int signal_number : kStopSignals) {
    struct sigaction previous;
    sigaction(signal_number, nullptr, &previous);
    if (previous.sa_handler != SIG_IGN) sigaction(signal_number, &action, nullptr);
    sigaddset(&held, signal_number);
  }
  // Held by an earlier run's close in this process: a stop that waited is
  // taken now.
  sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

int run_skerrow(int argc, const char* const* argv) {
  catch_stop_signals();
  const int status = run_command(argc, argv);
  hold_stop_signals();
  const int stop = stop_after_close();
  return stop != 0 ? stop_status(stop) : status;
}
