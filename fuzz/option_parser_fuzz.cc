// Random command lines for the option parser. The input is split at zero bytes
// into arguments; an argument of the single byte 1 to 9 stands for "-hash",
// "-path", "-sep", "-doit", "--help", "-h", "--version", "-check" or "-where",
// so the fuzzer meets the options often.
// What the parser reads is checked against the arguments themselves, and every
// "-hash" reading against strtol, which reads the same decimal form: a value
// is taken only when strtol reads all of it, at least one digit, as 0, 1 or 2.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "run/options.h"

namespace {

const char* const kOptions[] = {"-hash", "-path",     "-sep",   "-doit", "--help",
                                "-h",    "--version", "-check", "-where"};
constexpr int kOptionCount = sizeof kOptions / sizeof kOptions[0];

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

std::vector<std::string> split_arguments(const uint8_t* data, size_t size) {
  // An empty input is the command line without arguments.
  std::vector<std::string> args;
  if (size > 0) args.emplace_back();
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  for (std::string& arg : args) {
    if (arg.size() == 1 && arg[0] >= 1 && arg[0] <= kOptionCount) arg = kOptions[arg[0] - 1];
  }
  return args;
}

int takes_value(const std::string& arg) {
  return arg == "-hash" || arg == "-path" || arg == "-sep";
}

// 1 when strtol reads all of `text`, at least one digit, as 0, 1 or 2.
int hash_choice_by_strtol(const std::string& text, int* scheme) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || value < 0 || value > 2) return 0;
  *scheme = static_cast<int>(value);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = split_arguments(data, size);
  std::vector<const char*> argv = {"skerrow"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size()) - 1;

  for (const std::string& arg : args) {
    int by_parser = -1;
    int by_strtol = -1;
    require(read_hash_choice(arg.c_str(), &by_parser) == hash_choice_by_strtol(arg, &by_strtol) &&
                by_parser == by_strtol,
            "-hash choice differs from strtol's reading");
  }

  CommandLine line = parse_command_line(argc, argv.data());
  require(line.outcome == kParseRun || line.outcome == kParseInvalid ||
              line.outcome == kParseMissingValue || line.outcome == kParseBadHash ||
              line.outcome == kParseHelp || line.outcome == kParseVersion,
          "unknown outcome");

  // Where the parse has to stop, and the last value of each option before it.
  const std::string* hash = nullptr;
  const std::string* path = nullptr;
  const std::string* sep = nullptr;
  int doit = 0;
  int check = 0;
  int bad_hash = 0;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (takes_value(arg)) {
      if (i + 1 == args.size()) break;
      const std::string* value = &args[++i];
      int scheme;
      if (arg == "-hash" && !hash_choice_by_strtol(*value, &scheme)) {
        bad_hash = 1;
        break;
      }
      (arg == "-hash" ? hash : arg == "-path" ? path : sep) = value;
    } else if (arg == "-doit") {
      doit = 1;
    } else if (arg == "-check") {
      check = 1;
    } else {
      break;
    }
  }

  // "-where" with names after it ends the options: the rest are names.
  const int where = !bad_hash && i + 1 < args.size() && args[i] == "-where";
  if (bad_hash) {
    require(line.outcome == kParseBadHash, "a -hash value other than 0, 1 or 2 was taken");
    require(line.offending == args[i], "the refusal names another value");
  } else if (i == args.size() || where) {
    require(line.outcome == kParseRun, "a well-formed command line was refused");
    require(line.check == check, "check does not follow -check");
    require(line.where == where, "where does not follow -where");
    if (where) {
      require(line.names ==
                  std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()),
              "the names are not every argument after -where");
    }
    int scheme = -1;
    if (hash) hash_choice_by_strtol(*hash, &scheme);
    require(line.options.scheme == scheme, "scheme is not the reading of the last -hash value");
    int separator = sep ? (sep->empty() ? 0 : static_cast<signed char>((*sep)[0])) : -1;
    require(line.options.separator == separator,
            "separator is not the signed first byte of the last -sep value");
    require(line.root == (path ? *path : std::string()), "root is not the last -path value");
    require(line.options.perform == doit, "perform does not follow -doit");
  } else if (args[i] == "--help" || args[i] == "-h") {
    require(line.outcome == kParseHelp, "--help or -h did not ask for the usage");
  } else if (args[i] == "--version") {
    require(line.outcome == kParseVersion, "--version did not ask for the version");
  } else {
    const int wants_value = takes_value(args[i]) || args[i] == "-where";
    require(line.outcome == (wants_value ? kParseMissingValue : kParseInvalid), "wrong refusal");
    require(line.offending == args[i], "the refusal names another argument");
  }
  return 0;
}
