#include "run/options.h"

#include <cstring>

int read_hash_choice(const char* text, int* scheme) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const int negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  const char* digits = p;
  // Stops growing once past 2, so that a long run of digits cannot wrap
  // around into the choices.
  int value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value <= 2) value = value * 10 + (*p - '0');
  }
  // "two", "2x" or an empty value read as 0 would turn a hashed spool flat.
  if (p == digits || *p != '\0' || value > 2 || (negative && value != 0)) return 0;
  *scheme = value;
  return 1;
}

namespace {

// A parse that stopped at `offending` with `outcome`: nothing read before it
// counts.
CommandLine stopped_at(ParseOutcome outcome, const char* offending) {
  CommandLine line;
  line.outcome = outcome;
  line.offending = offending;
  return line;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // "-where" takes at least one name.
    int takes_value = std::strcmp(arg, "-hash") == 0 || std::strcmp(arg, "-path") == 0 ||
                      std::strcmp(arg, "-sep") == 0 || std::strcmp(arg, "-where") == 0;
    if (takes_value && i + 1 >= argc) return stopped_at(kParseMissingValue, arg);
    if (std::strcmp(arg, "-hash") == 0) {
      const char* value = argv[++i];
      if (!read_hash_choice(value, &line.options.scheme)) return stopped_at(kParseBadHash, value);
    } else if (std::strcmp(arg, "-path") == 0) {
      line.root = argv[++i];
    } else if (std::strcmp(arg, "-sep") == 0) {
      line.options.separator = static_cast<signed char>(argv[++i][0]);
    } else if (std::strcmp(arg, "-where") == 0) {
      line.where = 1;
      line.names.assign(argv + i + 1, argv + argc);
      break;
    } else if (std::strcmp(arg, "-doit") == 0) {
      line.options.perform = 1;
    } else if (std::strcmp(arg, "-check") == 0) {
      line.check = 1;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      return stopped_at(kParseHelp, "");
    } else if (std::strcmp(arg, "--version") == 0) {
      return stopped_at(kParseVersion, "");
    } else {
      return stopped_at(kParseInvalid, arg);
    }
  }
  return line;
}
