// The command line of skerrow: "-hash n", "-path root", "-sep c", "-doit",
// "-check", "-where NAME ...", and "--help" ("-h") and "--version", which
// answer without running.
#pragma once

#include <string>
#include <vector>

#include "run/report.h"

enum ParseOutcome {
  kParseRun,           // options read; announce and run
  kParseInvalid,       // `offending` is not an option
  kParseMissingValue,  // `offending` takes a value but is the last argument
  kParseBadHash,       // `offending` is a "-hash" value other than 0, 1 or 2
  kParseHelp,          // "--help" or "-h": print the usage and stop
  kParseVersion,       // "--version": print the version and stop
};

struct CommandLine {
  ParseOutcome outcome = kParseRun;
  ConvertOptions options;
  int check = 0;                   // "-check": run as -doit would, changing nothing
  std::string root;                // "-path" value, unchanged; empty when not given
  std::string offending;           // the argument that stopped the parse
  int where = 0;                   // 1 with "-where": print where `names` belong, convert nothing
  std::vector<std::string> names;  // the arguments after "-where"
};

// Reads the arguments after the program name, left to right. A value option
// takes the next argument whatever it looks like; a repeated option keeps its
// last value. "-where" takes every argument after it as a name, at least
// one. Stops at the first argument that is not an option, at a "-hash" value
// read_hash_choice refuses, and at "--help", "-h" or "--version" (read there
// as an option, not as a value).
CommandLine parse_command_line(int argc, const char* const* argv);

// Reads a "-hash" value: leading white space, one optional sign, then decimal
// digits, at least one and nothing after them, for a whole number of 0, 1 or
// 2. Returns 1 with `*scheme` set, or 0 (`*scheme` unchanged).
int read_hash_choice(const char* text, int* scheme);
