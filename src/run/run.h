// One whole run of skerrow, from the command line to the exit status.
#pragma once

// Parses the arguments, announces and validates the run, walks the root and
// closes with a warning when errors were counted. SIGINT, SIGTERM and SIGHUP
// during the walk stop it after the move in progress, which is finished or
// undone, and add "Interrupted, run again to finish\n" before the warning.
// Returns the exit status: 130 after SIGINT, 143 after SIGTERM or SIGHUP,
// else 0.
int run_skerrow(int argc, const char* const* argv);
