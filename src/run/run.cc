#include "run/run.h"

#include <signal.h>

#include <cstdio>

#include "convert/relocate.h"
#include "convert/walk.h"
#include "run/options.h"
#include "run/report.h"

namespace {

void print_usage() {
  std::fputs(
      "Usage: skerrow -hash n -path /var/spool/mail [-sep _] -doit\n"
      "-hash n = 0 ./tuvo, 1 ./x/tuvo, ./t/u/tuvo\n"
      "-path path = root to convert to new hashing type\n"
      "-sep c = optional separater for prefix's which are not hashed\n"
      "-doit = Actually perform the operation, by default it just prints what it would do\n",
      stdout);
}

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

// Only raises the flag: stopping in the middle of a copy would leave half a
// mailbox under its final name, so the walk and the copy stop themselves.
void request_stop(int signal_number) {
  if (run_state.stop_signal == 0) run_state.stop_signal = signal_number;
}

// A signal the caller ignores (nohup, a background job) stays ignored.
// SA_RESTART so that a system call of the walk or the copy cut short by the
// signal goes on; the walk and the copy look at the flag between steps.
void catch_stop_signals(struct sigaction* previous) {
  struct sigaction action = {};
  action.sa_handler = request_stop;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kStopSignalCount; ++i) {
    sigaction(kStopSignals[i], nullptr, &previous[i]);
    if (previous[i].sa_handler != SIG_IGN) sigaction(kStopSignals[i], &action, nullptr);
  }
}

void restore_stop_signals(const struct sigaction* previous) {
  for (int i = 0; i < kStopSignalCount; ++i) sigaction(kStopSignals[i], &previous[i], nullptr);
}

// Prints where each of `line`'s names belongs, as a Move line names its
// destination; touches neither the spool nor the log.
int print_destinations(const CommandLine& line) {
  if (line.root.empty()) {
    print_note("Path not specified\n");
    return 0;
  }
  if (line.options.scheme < 0) {
    print_note("hash number not specified\n");
    return 0;
  }
  run_state.root = line.root;
  std::string destination;
  LetterPath levels;
  for (const std::string& name : line.names) {
    destination_of(name, line.options, &destination, &levels);
    print_note("%s\n", destination.c_str());
  }
  return 0;
}

}  // namespace

int run_skerrow(int argc, const char* const* argv) {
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
    return 0;
  }
  if (line.outcome == kParseMissingValue) {
    std::printf("Missing value for option (%s)\n", line.offending.c_str());
    return 0;
  }
  if (line.where) return print_destinations(line);
  const ConvertOptions& options = line.options;
  if (options.perform == 1) {
    log_note("Converting files under (%s) to hash %d\n", line.root.c_str(), options.scheme);
  } else {
    log_note("Pretending to convert files under (%s) to hash %d\n", line.root.c_str(),
             options.scheme);
  }
  if (options.separator > 0) log_note("Using prefix separator (%c)\n", options.separator);
  if (line.root.empty()) {
    log_note("Path not specified\n");
    return 0;
  }
  if (options.scheme < 0) {
    log_note("hash number not specified\n");
    return 0;
  }
  run_state.root = line.root;
  run_state.stop_signal = 0;
  struct sigaction previous[kStopSignalCount];
  catch_stop_signals(previous);
  walk_root(line.root, options);
  const int stop = run_state.stop_signal;
  if (stop != 0) log_error("Interrupted, run again to finish\n");
  if (run_state.error_count > 0) {
    log_error("Warning, see skerrow.log, %d possibly fatal errors occured\n",
              run_state.error_count);
  }
  restore_stop_signals(previous);
  if (stop == 0) return 0;
  return stop == SIGINT ? 130 : 143;
}
