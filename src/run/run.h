// One whole run of skerrow, from the command line to the exit status.
#pragma once

// Parses the arguments, announces and validates the run, walks the root and
// closes with a warning when errors were counted. Returns the exit status.
int run_skerrow(int argc, const char* const* argv);
