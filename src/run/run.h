// One whole run of skerrow, from the command line to the exit status.
#pragma once

// Parses the arguments, announces and validates the run, walks the root and
// closes with a warning when errors were counted. With "-check" the walk
// runs as with "-doit" through an overlay that changes nothing, and "Check: "
// summary lines close the run. SIGINT, SIGTERM and SIGHUP at any time until
// it returns are caught (catch_stop_signals): during the walk they stop it
// after the move in progress, which is finished or undone; before it, no
// walk starts; either way "Interrupted, run again to finish\n" comes before
// the warning. One that comes while the run closes adds that line last. A
// run that writes no log (usage, version, destinations, a mistyped command)
// only gives the status of the stop. Returns the exit
// status: 130 after SIGINT, 143 after SIGTERM or SIGHUP, 2 for a mistyped
// command (an invalid option, a missing value, no path, no hash number), 1
// when errors were counted (for a check: failures predicted), else 0.
// A run that walks shows its progress and a closing summary on standard
// error when that is a terminal (progress_start).
int run_skerrow(int argc, const char* const* argv);

// Catches SIGINT, SIGTERM and SIGHUP for the rest of the process, except
// those the caller ignores (nohup, a background job): each only raises
// run_state.stop_signal, which the walk and the copy look at between steps.
void catch_stop_signals();
