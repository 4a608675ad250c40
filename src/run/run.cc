#include "run/run.h"

#include <cstdio>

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

}  // namespace

int run_skerrow(int argc, const char* const* argv) {
  if (argc <= 1) {
    print_usage();
    return 0;
  }
  CommandLine line = parse_command_line(argc, argv);
  if (line.outcome == kParseInvalid) {
    std::printf("Invalid option (%s)\n", line.offending.c_str());
    return 0;
  }
  if (line.outcome == kParseMissingValue) {
    std::printf("Missing value for option (%s)\n", line.offending.c_str());
    return 0;
  }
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
  walk_directory(line.root, options);
  if (run_state.error_count > 0) {
    log_error("Warning, see skerrow.log, %d possibly fatal errors occured\n",
              run_state.error_count);
  }
  return 0;
}
