// One whole run of skerrow, from the command line to the exit status.
#pragma once

// Parses the arguments, announces and validates the run, walks the root and
// closes with a warning when errors were counted. With "-check" the walk
// runs as with "-doit" through an overlay that changes nothing, and "Check: "
// summary lines close the run. SIGINT, SIGTERM and SIGHUP during the walk
// stop it after the move in progress, which is finished or undone, and add
// "Interrupted, run again to finish\n" before the warning. Returns the exit
// status: 130 after SIGINT, 143 after SIGTERM or SIGHUP, 2 for a mistyped
// command (an invalid option, a missing value, no path, no hash number), 1
// when errors were counted (for a check: failures predicted), else 0.
int run_skerrow(int argc, const char* const* argv);
