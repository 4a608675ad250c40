// Random spools sent through chains of conversions by the real binary. After
// every performing run each mailbox file and ".bin" directory exists exactly
// once with its content unchanged, either where the layout puts it or where it
// was with a counted error naming it (or, for a one-letter mailbox whose circle
// broke at another's failed move, a "Put back" line); the closing warning
// carries the number of counted errors; a dry run leaves the tree exactly as it
// was and announces exactly the moves the layout asks for.
//
// The default run covers the same fixed number of spools, of seeds from a
// fixed base it prints, every time; a run far slower than that ever takes
// fails instead of covering fewer. Environment:
//   SKERROW_SEED=n           replay the spool of seed n only
//   SKERROW_SOAK_SPOOLS=n    run n spools (seeds from a random base)
//   SKERROW_SOAK_SECONDS=s   run spools for s seconds (seeds from a random base)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/spool.h"

namespace {

const char kLogName[] = "skerrow.log";

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/')) parts.push_back(part);
  return parts;
}

std::string base_name(const std::string& path) { return split_path(path).back(); }

// Non-printable bytes as \xHH, so names with bytes of 128 and above can be read.
std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// ---- The layout rule, worked out here on its own -------------------------

// A line of the log with the bytes the tool writes as "\\ooo" (controls, and
// 0x80 to 0x9f outside UTF-8) turned back into the name's own bytes; names
// here hold no "\\", so every such sequence is one.
std::string unescaped(const std::string& line) {
  std::string text;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 3 < line.size()) {
      text += static_cast<char>((line[i + 1] - '0') * 64 + (line[i + 2] - '0') * 8 +
                                (line[i + 3] - '0'));
      i += 3;
    } else {
      text += line[i];
    }
  }
  return text;
}

int separator_byte(const std::string& value) {
  return value.empty() ? 0 : static_cast<int>(static_cast<signed char>(value[0]));
}

std::string key_of(const std::string& name, int separator) {
  if (separator <= 0) return name;
  std::string::size_type at = name.find(static_cast<char>(separator));
  return at == std::string::npos ? name : name.substr(at + 1);
}

int lowered(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// The letter directories between the root and the name, as text.
std::string letter_prefix(const std::string& key, int scheme) {
  if (scheme == 1) {
    int sum = 0;
    for (std::size_t i = 0; i < key.size() && i < 4; ++i) {
      int byte = lowered(static_cast<unsigned char>(key[i]));
      sum += byte >= 128 ? byte - 256 : byte;
    }
    int remainder = sum - (sum / 26) * 26;  // keeps the sign of the sum
    return std::string("/") + static_cast<char>('a' + remainder);
  }
  if (scheme == 2) {
    std::string prefix = "/";
    if (!key.empty()) prefix += static_cast<char>(lowered(static_cast<unsigned char>(key[0])));
    if (key.size() > 1) {
      prefix += "/";
      prefix += static_cast<char>(lowered(static_cast<unsigned char>(key[1])));
    }
    return prefix;
  }
  return "";
}

// The destination as the tool announces it: "\" is read as "/".
std::string destination_text(const std::string& root, const std::string& name, int scheme,
                             int separator) {
  std::string text = root + letter_prefix(key_of(name, separator), scheme) + "/" + name;
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// A path text of the tool as the entry it reaches, relative to the spool root:
// empty and "." components name nothing. "?" when it is not under the root.
std::string resolved(const std::string& text, const std::string& root) {
  if (text.compare(0, root.size(), root) != 0) return "?" + text;
  std::string out;
  for (const std::string& part : split_path(text.substr(root.size()))) {
    if (part.empty() || part == ".") continue;
    out += (out.empty() ? "" : "/") + part;
  }
  return out;
}

// ---- Spools ----------------------------------------------------------------

// One entry the test plants and follows from run to run.
struct Item {
  std::string path;  // relative to the spool root
  int is_directory = 0;
  std::string content;                        // a file's bytes
  std::map<std::string, std::string> inside;  // a directory's files by relative path
};

enum Role { kMailbox, kBinDirectory, kLeftAlone };

Role role_of(const Item& item) {
  std::string name = base_name(item.path);
  if (name == kLogName) return kLeftAlone;
  if (!item.is_directory) return kMailbox;
  if (name.find(".bin") != std::string::npos || name.find(".BIN") != std::string::npos) {
    return kBinDirectory;
  }
  return kLeftAlone;
}

// The walk lists the root, the one-byte directories in it and the one-byte
// directories in those; letter directories only ever come into being, so an
// entry there before the run is met by the run.
int walk_meets(const Item& item) {
  if (role_of(item) == kLeftAlone) return 0;
  std::vector<std::string> parts = split_path(item.path);
  if (parts.size() > 3) return 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].size() != 1) return 0;
  }
  return 1;
}

struct Step {
  int scheme = 0;
  int has_separator = 0;
  std::string separator;
  int dry_run_first = 0;
};

struct Case {
  std::uint64_t seed = 0;
  std::string root;  // the "-path" value, relative to the working directory
  std::vector<Item> items;
  std::vector<Step> steps;
};

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine_); }
  int percent(int p) { return below(100) < p; }
  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))];
  }

  // A name byte: few distinct lower-case letters, so entries share letter
  // directories and meet each other; never "/", "\", a line feed or zero.
  char name_byte() {
    static const std::string lower = "abetu";
    static const std::string upper = "ABTU";
    static const std::string others = "0123456789_.-_";
    static const std::string high = "\x80\xa9\xc3\xe9\xff";
    int p = below(100);
    const std::string& set = p < 55 ? lower : p < 68 ? upper : p < 88 ? others : high;
    return set[static_cast<std::size_t>(below(static_cast<int>(set.size())))];
  }
  std::string name(int min_length, int max_length) {
    for (;;) {
      std::string text;
      int length = min_length + below(max_length - min_length + 1);
      for (int i = 0; i < length; ++i) text += name_byte();
      if (text != "." && text != ".." && text != kLogName) return text;
    }
  }
  std::string bytes(int max_length) {
    std::string text;
    int length = below(max_length + 1);
    for (int i = 0; i < length; ++i) text += static_cast<char>(below(256));
    return text;
  }

 private:
  std::mt19937_64 engine_;
};

// Places a new entry only where nothing else is and where every directory
// above it is (or can be) a letter directory.
class Occupancy {
 public:
  int fits(const std::string& path) const {
    if (used_.count(path)) return 0;
    std::string above;
    std::vector<std::string> parts = split_path(path);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      above += (i ? "/" : "") + parts[i];
      auto it = used_.find(above);
      if (it != used_.end() && it->second != 'd') return 0;
    }
    return 1;
  }
  void take(const std::string& path) {
    std::string above;
    std::vector<std::string> parts = split_path(path);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      above += (i ? "/" : "") + parts[i];
      used_[above] = 'd';
    }
    used_[path] = 'e';
  }

 private:
  std::map<std::string, char> used_;
};

Step random_step(Random& random) {
  Step step;
  // The three layouts, flat a little more often.
  static const std::vector<int> schemes = {0, 1, 2, 0, 1, 2, 0};
  step.scheme = random.pick(schemes);
  int p = random.below(100);
  step.has_separator = p >= 45;
  step.separator = p < 75 ? "_" : p < 85 ? "." : p < 93 ? "\xe9" : "";
  step.dry_run_first = random.percent(40);
  return step;
}

std::string letter_directories(Random& random, int depth) {
  std::string path;
  for (int i = 0; i < depth; ++i) {
    char c;
    do c = random.name_byte();
    while (c == '.');
    path += std::string(1, c) + "/";
  }
  return path;
}

Case make_case(std::uint64_t seed) {
  Random random(seed);
  Case c;
  c.seed = seed;
  static const std::vector<std::string> roots = {"spool", "spool", "spool/", "./spool"};
  c.root = random.pick(roots);
  int chain_length = 3 + random.below(3);
  for (int i = 0; i < chain_length; ++i) c.steps.push_back(random_step(random));

  Occupancy occupancy;
  int wanted = 8 + random.below(40);
  for (int n = 0; static_cast<int>(c.items.size()) < wanted && n < wanted * 4; ++n) {
    Item item;
    std::string tag = std::to_string(seed) + "-" + std::to_string(n);
    std::string name;
    int kind = random.below(100);
    if (!c.items.empty() && random.percent(15)) {
      // The same name elsewhere, as a half-finished earlier conversion leaves it.
      const Item& other = random.pick(c.items);
      name = base_name(other.path);
      item.is_directory = other.is_directory;
    } else if (kind < 55) {
      name = random.name(1, random.percent(15) ? 1 : 8);
    } else if (kind < 65) {  // a file whose name looks like a ".bin" directory
      name = random.name(1, 3) + (random.percent(50) ? ".bin" : ".BIN");
    } else if (kind < 80) {
      item.is_directory = 1;
      name = random.name(0, 3) + (random.percent(60) ? ".bin" : ".BIN") +
             (random.percent(25) ? "aries" : "");
    } else if (kind < 88) {  // long directories, ".Bin" among them: never entered
      item.is_directory = 1;
      name = random.percent(30) ? random.name(1, 3) + ".Bin" : random.name(2, 6);
      if (name.find(".bin") != std::string::npos || name.find(".BIN") != std::string::npos) {
        continue;
      }
    } else {
      name = kLogName;
      item.is_directory = random.percent(15);
    }
    if (item.is_directory) {
      int files = 1 + random.below(3);
      for (int f = 0; f < files; ++f) {
        // Two bytes or more, so no file takes the name of the one-byte directory.
        std::string inner = random.percent(30) ? letter_directories(random, 1) : "";
        inner += random.name(2, 6);
        item.inside[inner] = "inside " + tag + "/" + std::to_string(f) + "\n" + random.bytes(20);
      }
    } else {
      item.content = "mail " + tag + "\n" + random.bytes(40);
    }

    int where = random.below(100);
    std::string path;
    if (where < 12) {  // already where one of the chain's layouts puts it
      const Step& step = random.pick(c.steps);
      int separator = step.has_separator ? separator_byte(step.separator) : -1;
      path = resolved(destination_text(c.root, name, step.scheme, separator), c.root);
    } else {
      int depth = where < 45 ? 0 : where < 72 ? 1 : where < 94 ? 2 : 3;
      path = letter_directories(random, depth) + name;
    }
    if (!occupancy.fits(path)) continue;
    occupancy.take(path);
    item.path = path;
    c.items.push_back(item);
  }
  return c;
}

void plant(const std::string& spool, const Item& item) {
  std::vector<std::string> parts = split_path(item.path);
  std::string dir = spool;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    dir += "/" + parts[i];
    make_dir(dir);
  }
  std::string at = spool + "/" + item.path;
  if (!item.is_directory) {
    write_file(at, item.content);
    return;
  }
  make_dir(at);
  for (const auto& [inner, content] : item.inside) {
    std::vector<std::string> inner_parts = split_path(inner);
    if (inner_parts.size() > 1) make_dir(at + "/" + inner_parts[0]);
    write_file(at + "/" + inner, content);
  }
}

// Every entry below a directory: files with their content, directories apart.
struct Tree {
  std::map<std::string, std::string> files;
  std::set<std::string> directories;
};

void scan(const std::string& base, const std::string& rel, Tree* tree) {
  for (const std::string& name : listing_order(rel.empty() ? base : base + "/" + rel)) {
    std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat((base + "/" + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      tree->directories.insert(path);
      scan(base, path, tree);
    } else {
      tree->files[path] = read_file(base + "/" + path);
    }
  }
}

Tree scan_tree(const std::string& base) {
  Tree tree;
  scan(base, "", &tree);
  return tree;
}

// Whether `item` stands complete at `path`.
int holds(const Tree& tree, const std::string& path, const Item& item) {
  if (!item.is_directory) {
    auto it = tree.files.find(path);
    return it != tree.files.end() && it->second == item.content;
  }
  if (!tree.directories.count(path)) return 0;
  for (const auto& [inner, content] : item.inside) {
    auto it = tree.files.find(path + "/" + inner);
    if (it == tree.files.end() || it->second != content) return 0;
  }
  return 1;
}

// Whether something at `path`, or a file where one of its directories should
// be, keeps an entry from moving there. Such a blocker either stays for the
// whole run or was there before it.
int blocked(const Tree& tree, const std::string& path) {
  if (tree.files.count(path) || tree.directories.count(path)) return 1;
  for (std::string::size_type slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (tree.files.count(path.substr(0, slash))) return 1;
  }
  return 0;
}

// What the log of one run says.
struct RunLog {
  std::multiset<std::string> moves;         // "source --> destination"
  std::vector<std::string> failed_sources;  // as the tool wrote them
  // One-letter mailboxes given back their places when their circle broke:
  // not counted, the failure that broke it has its own line.
  std::vector<std::string> put_back;
  std::vector<std::string> duplicates;  // places of names found at several, as written
  int counted = 0;                      // "ERROR: " lines, the warning included
  int warning = -1;                     // the number in the closing warning
  std::vector<std::string> problems;
};

const char kMove[] = "Move ";
const char kArrow[] = " --> ";
const char kFileFailed[] = "ERROR: Rename failed ";
const char kDirectoryFailed[] = "ERROR: Rename FAILED ";
const char kWarning[] = "ERROR: Warning, see skerrow.log, ";
const char kDuplicate[] = "ERROR: Skipping duplicate name ";
// The same line after a failed move it explains: part of that failure.
const char kDuplicateOfFailure[] = "Skipping duplicate name ";
const char kPutBack[] = "Put back ";

int starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::string(prefix).size(), prefix) == 0;
}

RunLog read_run_log(const std::string& log) {
  RunLog run;
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(log);
  while (std::getline(in, line)) lines.push_back(line);
  std::string last_source;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string l = unescaped(lines[i]);
    if (starts_with(l, "ERROR: ")) run.counted++;
    if (starts_with(l, kMove)) {
      std::string rest = l.substr(std::string(kMove).size());
      std::string::size_type arrow = rest.find(kArrow);
      last_source = rest.substr(0, arrow);
      run.moves.insert(rest);
    } else if (starts_with(l, kFileFailed)) {
      // The message carries no path: the move announced last is the one that failed.
      if (last_source.empty()) run.problems.push_back("\"Rename failed\" without a Move line");
      run.failed_sources.push_back(last_source);
      last_source.clear();
    } else if (starts_with(l, kDirectoryFailed)) {
      // "<error text> <source> <destination>"; the error text has blanks, the paths none.
      std::vector<std::string> words;
      std::istringstream w(l);
      std::string word;
      while (w >> word) words.push_back(word);
      run.failed_sources.push_back(words.size() >= 2 ? words[words.size() - 2] : "");
    } else if (starts_with(l, kPutBack)) {
      run.put_back.push_back(l.substr(std::string(kPutBack).size()));
    } else if (starts_with(l, kDuplicate) || starts_with(l, kDuplicateOfFailure)) {
      if (starts_with(l, kDuplicateOfFailure) &&
          (i == 0 || !(starts_with(unescaped(lines[i - 1]), kFileFailed) ||
                       starts_with(unescaped(lines[i - 1]), kDirectoryFailed)))) {
        run.problems.push_back("an uncounted duplicate name that follows no failed move");
      }
      // "<name> at <n> places: <place> <place>...": names here hold no blank.
      std::istringstream w(l.substr(l.find(": ", std::strlen(kDuplicateOfFailure)) + 2));
      std::string place;
      int places = 0;
      while (w >> place) {
        run.duplicates.push_back(place);
        places++;
      }
      if (places < 2) run.problems.push_back("a duplicate name at fewer than two places");
    } else if (starts_with(l, kWarning)) {
      run.warning = std::atoi(l.c_str() + std::string(kWarning).size());
      if (i + 1 != lines.size()) run.problems.push_back("the warning is not the last line");
    } else if (starts_with(l, "ERROR: ")) {
      run.problems.push_back("unexpected counted message: " + shown(l));
    }
  }
  if (!run.put_back.empty() && run.failed_sources.empty()) {
    run.problems.push_back("a circle was put back, yet no move failed");
  }
  int failures = static_cast<int>(run.failed_sources.size());
  // A duplicate name is counted once, however many places it names.
  failures += static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return starts_with(unescaped(l), kDuplicate);
  }));
  if (failures == 0 && run.counted != 0) {
    run.problems.push_back("errors counted without a failed move");
  }
  if (failures > 0 && run.warning != failures) {
    run.problems.push_back("warning says " + std::to_string(run.warning) + ", " +
                           std::to_string(failures) + " moves failed");
  }
  if (failures > 0 && run.counted != failures + 1) {
    run.problems.push_back(std::to_string(run.counted) + " ERROR lines for " +
                           std::to_string(failures) + " failed moves and the warning");
  }
  return run;
}

std::string without_error_prefix(const std::string& log) {
  std::string out;
  std::string line;
  std::istringstream in(log);
  while (std::getline(in, line)) {
    out += (starts_with(line, "ERROR: ") ? line.substr(7) : line) + "\n";
  }
  return out;
}

struct Figures {
  long spools = 0;
  long conversions = 0;
  long dry_runs = 0;
  long mailboxes = 0;
  long bin_directories = 0;
  long moved = 0;
  long failed_moves = 0;
};

// Runs the steps of `c` on a fresh copy of its spool; returns what went wrong
// at the first step that broke a promise, or "" when every step kept them.
class ChainRun {
 public:
  ChainRun(const Case& c, Figures* figures) : c_(c), figures_(figures) {
    dir_ = make_temp_dir();
    spool_ = dir_ + "/spool";
    make_dir(spool_);
    for (const Item& item : c.items) {
      plant(spool_, item);
      locations_.push_back(item.path);
    }
  }
  ~ChainRun() { remove_tree(dir_); }

  std::string run() {
    for (std::size_t i = 0; i < c_.steps.size(); ++i) {
      const Step& step = c_.steps[i];
      std::string where = "step " + std::to_string(i + 1) + " (" + describe(step) + ")";
      if (step.dry_run_first) {
        std::string problem = dry_run(step);
        if (!problem.empty()) return where + ", dry run: " + problem;
      }
      std::string problem = perform(step);
      if (!problem.empty()) return where + ": " + problem;
    }
    return "";
  }

  static std::string describe(const Step& step) {
    std::string text = "-hash " + std::to_string(step.scheme);
    if (step.has_separator) text += " -sep \"" + shown(step.separator) + "\"";
    return text + " -doit" + (step.dry_run_first ? ", after a dry run" : "");
  }

 private:
  // `doit`: 0 for a dry run, 1 for -doit, 2 for -check.
  std::vector<std::string> arguments(const Step& step, int doit) const {
    std::vector<std::string> args = {"-hash", std::to_string(step.scheme), "-path", c_.root};
    if (step.has_separator) {
      args.push_back("-sep");
      args.push_back(step.separator);
    }
    if (doit) args.push_back(doit == 2 ? "-check" : "-doit");
    return args;
  }

  int separator(const Step& step) const {
    return step.has_separator ? separator_byte(step.separator) : -1;
  }

  std::string source_text(std::size_t i) const { return c_.root + "/" + locations_[i]; }

  // The names the walk meets at more than one place, none of them where
  // `step` puts the name: every copy stays, and one counted line names them.
  std::set<std::string> duplicated_names(const Step& step) const {
    std::map<std::string, std::vector<std::size_t>> places;
    for (std::size_t i = 0; i < c_.items.size(); ++i) {
      Item item = c_.items[i];
      item.path = locations_[i];
      if (walk_meets(item)) places[base_name(item.path)].push_back(i);
    }
    std::set<std::string> names;
    for (const auto& [name, items] : places) {
      if (items.size() < 2) continue;
      int in_place = 0;
      for (std::size_t i : items) {
        in_place = in_place || resolved(destination_of(i, step), c_.root) == locations_[i];
      }
      if (!in_place) names.insert(name);
    }
    return names;
  }

  std::string destination_of(std::size_t i, const Step& step) const {
    return destination_text(c_.root, base_name(locations_[i]), step.scheme, separator(step));
  }

  // Runs the binary and returns its log; `problem` tells when the run itself
  // misbehaved (exit status, standard error, standard output unlike the log).
  std::string run_tool_on_spool(const Step& step, int doit, std::string* problem,
                                std::string* out = nullptr) {
    remove_tree(dir_ + "/" + kLogName);
    RunResult r = run_tool(dir_, arguments(step, doit));
    std::string log = read_file(dir_ + "/" + kLogName);
    if (out != nullptr) *out = r.out;
    const int counted = log.find("ERROR: ") != std::string::npos;
    if (r.status != counted) *problem = "exit status " + std::to_string(r.status);
    if (!r.err.empty()) *problem = "standard error: " + shown(r.err);
    if (r.out != without_error_prefix(log)) *problem = "standard output differs from the log";
    return log;
  }

  std::string dry_run(const Step& step) {
    figures_->dry_runs++;
    Tree before = scan_tree(spool_);
    std::string problem;
    std::string log = run_tool_on_spool(step, 0, &problem);
    if (!problem.empty()) return problem;
    Tree after = scan_tree(spool_);
    if (after.files != before.files || after.directories != before.directories) {
      return "the dry run changed the tree";
    }
    RunLog run = read_run_log(log);
    const std::set<std::string> duplicated = duplicated_names(step);
    if (!run.problems.empty()) return run.problems.front();
    if (run.counted != 0 && duplicated.empty()) return "the dry run counted errors";
    std::multiset<std::string> expected;
    for (std::size_t i = 0; i < c_.items.size(); ++i) {
      Item item = c_.items[i];
      item.path = locations_[i];
      if (!walk_meets(item) || duplicated.count(base_name(item.path))) continue;
      // An entry whose destination names its own place, by another spelling
      // ("root/./k/.keep", "root//trailing_"), is in place: no Move line.
      std::string destination = destination_of(i, step);
      if (resolved(destination, c_.root) != item.path) {
        expected.insert(source_text(i) + kArrow + destination);
      }
    }
    if (run.moves != expected) {
      std::string text = "announced moves differ;";
      for (const std::string& m : expected) {
        if (!run.moves.count(m)) text += "\n  missing: Move " + shown(m);
      }
      for (const std::string& m : run.moves) {
        if (!expected.count(m)) text += "\n  unexpected: Move " + shown(m);
      }
      return text;
    }
    return "";
  }

  // The lines of `out` after the first, without the summary of a check.
  static std::vector<std::string> body_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      if (line.rfind("Check: ", 0) != 0) lines.push_back(line);
    }
    return lines;
  }

  // 1 when a check's lines equal the run's, or first differ after the run
  // listed a directory it had moved entries into (or made a letter directory
  // in): that listing comes in the file system's order, which decides the
  // order of what follows.
  // `path` with empty and "." components left out, as the walk reads them.
  static std::string plain_path(const std::string& path) {
    std::string plain;
    for (const std::string& part : split_path(path)) {
      if (part.empty() || part == ".") continue;
      plain += part + "/";
    }
    return plain;
  }

  static int agrees_with_run(const std::vector<std::string>& predicted,
                             const std::vector<std::string>& printed) {
    std::size_t same = 0;
    while (same < predicted.size() && same < printed.size() && predicted[same] == printed[same]) {
      ++same;
    }
    if (same == predicted.size() && same == printed.size()) return 1;
    const std::string kListing = "Processing Directory ";
    std::vector<std::string> destinations;
    for (std::size_t i = 0; i < same; ++i) {
      const std::string& line = printed[i];
      const std::size_t arrow = line.find(kArrow);
      if (line.rfind("Move ", 0) == 0 && arrow != std::string::npos) {
        destinations.push_back(plain_path(line.substr(arrow + std::strlen(kArrow))));
      } else if (line.rfind(kListing, 0) == 0) {
        const std::string dir = plain_path(line.substr(kListing.size()));
        for (const std::string& destination : destinations) {
          if (destination.rfind(dir, 0) == 0) return 1;
        }
      }
    }
    return 0;
  }

  std::string perform(const Step& step) {
    figures_->conversions++;
    Tree before = scan_tree(spool_);
    std::string problem;
    std::string check_out;
    run_tool_on_spool(step, 2, &problem, &check_out);
    if (!problem.empty()) return "check: " + problem;
    Tree checked = scan_tree(spool_);
    if (checked.files != before.files || checked.directories != before.directories) {
      return "the check changed the tree";
    }
    std::string doit_out;
    std::string log = run_tool_on_spool(step, 1, &problem, &doit_out);
    if (!problem.empty()) return problem;
    if (!agrees_with_run(body_lines(check_out), body_lines(doit_out))) {
      return "the check predicted other lines:\n" + shown(check_out) + "\nthan the run printed:\n" +
             shown(doit_out);
    }
    RunLog run = read_run_log(log);
    if (!run.problems.empty()) return run.problems.front();
    figures_->failed_moves += static_cast<long>(run.failed_sources.size());
    std::set<std::string> failed;
    for (const std::string& source : run.failed_sources) failed.insert(resolved(source, c_.root));
    std::set<std::string> put_back;
    for (const std::string& source : run.put_back) put_back.insert(resolved(source, c_.root));
    std::set<std::string> reported_duplicates;
    for (const std::string& place : run.duplicates) {
      reported_duplicates.insert(resolved(place, c_.root));
    }
    const std::set<std::string> duplicated = duplicated_names(step);

    Tree after = scan_tree(spool_);
    std::vector<std::string> next = locations_;
    std::ostringstream problems;
    for (std::size_t i = 0; i < c_.items.size(); ++i) {
      Item item = c_.items[i];
      item.path = locations_[i];
      if (!walk_meets(item)) continue;
      std::string destination = destination_of(i, step);
      std::string target = resolved(destination, c_.root);
      if (target == item.path) continue;
      if (duplicated.count(base_name(item.path))) {
        // Stays, whichever copy the walk met first: `next` keeps it here.
        if (!reported_duplicates.count(item.path)) {
          problems << "\n  " << shown(item.path) << " has its name elsewhere too, unreported";
        }
        continue;
      }
      if (holds(after, target, item)) {
        next[i] = target;
        figures_->moved++;
        if (!run.moves.count(source_text(i) + kArrow + destination)) {
          problems << "\n  " << shown(item.path) << " moved to " << shown(target)
                   << " without its Move line";
        }
      } else if (put_back.count(item.path) && !failed.count(item.path)) {
        // Where it was: its circle broke at another mailbox's failed move.
        continue;
      } else if (!failed.count(item.path)) {
        problems << "\n  " << shown(item.path) << " is not at " << shown(target)
                 << " and no counted error names it";
      } else if (!blocked(before, target) && !blocked(after, target)) {
        problems << "\n  the move of " << shown(item.path) << " to " << shown(target)
                 << " failed, yet nothing stands in its way";
      }
    }
    for (const std::string& source : failed) {
      if (std::find(next.begin(), next.end(), source) == next.end()) {
        problems << "\n  a failed move names " << shown(source) << ", where no entry stayed";
      }
    }
    std::string lost = compare_with_model(before, after, next);
    if (!lost.empty()) problems << lost;
    locations_ = next;
    return problems.str().empty() ? "" : "broken promises:" + problems.str();
  }

  // Every file must be exactly where the model has its entry, with its
  // content; directories apart from the entries are letter directories, and
  // none of those present before has gone.
  std::string compare_with_model(const Tree& before, const Tree& after,
                                 const std::vector<std::string>& places) const {
    Tree expected;
    std::set<std::string> entry_directories_before;
    std::set<std::string> taken;
    std::ostringstream problems;
    for (std::size_t i = 0; i < c_.items.size(); ++i) {
      const Item& item = c_.items[i];
      if (!taken.insert(places[i]).second) {
        problems << "\n  two entries at " << shown(places[i]) << ", one of them overwritten";
      }
      if (!item.is_directory) {
        expected.files[places[i]] = item.content;
        continue;
      }
      expected.directories.insert(places[i]);
      entry_directories_before.insert(locations_[i]);
      for (const auto& [inner, content] : item.inside) {
        expected.files[places[i] + "/" + inner] = content;
        std::vector<std::string> parts = split_path(inner);
        if (parts.size() > 1) {
          expected.directories.insert(places[i] + "/" + parts[0]);
          entry_directories_before.insert(locations_[i] + "/" + parts[0]);
        }
      }
    }
    for (const auto& [path, content] : expected.files) {
      auto it = after.files.find(path);
      if (it == after.files.end()) {
        problems << "\n  lost: " << shown(path);
      } else if (it->second != content) {
        problems << "\n  changed: " << shown(path);
      }
    }
    for (const auto& [path, content] : after.files) {
      if (!expected.files.count(path)) problems << "\n  unexpected file: " << shown(path);
    }
    for (const std::string& path : before.directories) {
      // An emptied letter directory goes where a one-byte mailbox takes its
      // name (or its parent's).
      const std::string top = split_path(path)[0];
      if (expected.files.count(path) || expected.files.count(top)) continue;
      if (!entry_directories_before.count(path) && !after.directories.count(path)) {
        problems << "\n  letter directory gone: " << shown(path);
      }
    }
    for (const std::string& path : after.directories) {
      if (expected.directories.count(path) || before.directories.count(path)) continue;
      std::vector<std::string> parts = split_path(path);
      if (parts.size() > 2 || parts.back().size() != 1) {
        problems << "\n  unexpected directory: " << shown(path);
      }
    }
    for (const std::string& path : expected.directories) {
      if (!after.directories.count(path)) problems << "\n  lost directory: " << shown(path);
    }
    return problems.str();
  }

  const Case& c_;
  Figures* figures_;
  std::string dir_;
  std::string spool_;
  std::vector<std::string> locations_;  // where each item is now
};

std::string run_case(const Case& c, Figures* figures) {
  Figures ignored;
  ChainRun chain(c, figures != nullptr ? figures : &ignored);
  return chain.run();
}

std::string describe_case(const Case& c) {
  std::ostringstream text;
  text << "root \"" << c.root << "\", steps:";
  for (const Step& step : c.steps) text << "\n  " << ChainRun::describe(step);
  text << "\nspool (" << c.items.size() << " entries):";
  for (const Item& item : c.items) {
    text << "\n  " << shown(item.path) << (item.is_directory ? "/" : "");
    for (const auto& [inner, content] : item.inside) text << "\n    " << shown(inner);
  }
  return text.str();
}

// Drops entries, then steps, while the case still fails, so the report shows
// a small spool that still breaks a promise.
Case shrink(Case c) {
  int budget = 300;
  for (std::size_t chunk = c.items.size() / 2; chunk >= 1 && budget > 0;) {
    int removed = 0;
    for (std::size_t start = 0; start < c.items.size() && budget > 0; --budget) {
      Case smaller = c;
      auto first = smaller.items.begin() + static_cast<std::ptrdiff_t>(start);
      smaller.items.erase(
          first, first + static_cast<std::ptrdiff_t>(std::min(chunk, c.items.size() - start)));
      if (!run_case(smaller, nullptr).empty()) {
        c = smaller;
        removed = 1;
      } else {
        start += chunk;
      }
    }
    if (!removed) chunk /= 2;
  }
  for (std::size_t i = 0; i < c.steps.size() && c.steps.size() > 1 && budget > 0; --budget) {
    Case smaller = c;
    smaller.steps.erase(smaller.steps.begin() + static_cast<std::ptrdiff_t>(i));
    if (!run_case(smaller, nullptr).empty()) {
      c = smaller;
    } else {
      ++i;
    }
  }
  return c;
}

long environment_number(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : -1;
}

// The default run: its spools take a few seconds, and about a minute under
// the sanitizers; the limit only stops a run that has gone wrong, before the
// suite's own timeout would.
constexpr long kSpools = 30;
constexpr double kSafetySeconds = 240.0;

TEST(RandomConversion, EveryMailboxSurvivesEveryChainOfConversions) {
  const long replay = environment_number("SKERROW_SEED");
  const long soak_spools = environment_number("SKERROW_SOAK_SPOOLS");
  const long soak_seconds = environment_number("SKERROW_SOAK_SECONDS");
  const int soak = soak_spools > 0 || soak_seconds > 0;

  // The default run replays the same seeds every time; a soak starts elsewhere.
  std::uint64_t base = 20261212;
  if (soak) base = (static_cast<std::uint64_t>(std::random_device{}()) << 20) + 1;
  if (replay >= 0) base = static_cast<std::uint64_t>(replay);
  const long max_spools = replay >= 0        ? 1
                          : soak_spools > 0  ? soak_spools
                          : soak_seconds > 0 ? -1
                                             : kSpools;
  const double max_seconds = soak_seconds > 0      ? soak_seconds
                             : soak || replay >= 0 ? -1
                                                   : kSafetySeconds;
  std::cout << "random conversions: seeds from " << base
            << (max_spools > 0 ? " to " + std::to_string(base + max_spools - 1)
                               : ", for " + std::to_string(soak_seconds) + " seconds")
            << " (replay one with SKERROW_SEED=n)" << std::endl;

  Figures figures;
  auto start = std::chrono::steady_clock::now();
  for (long n = 0; max_spools < 0 || n < max_spools; ++n) {
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    if (max_seconds > 0 && n > 0 && spent.count() > max_seconds) {
      // A soak ends at its time; the fixed spools do not, unless something
      // made them many times slower than they are.
      if (soak_seconds <= 0) {
        ADD_FAILURE() << "only " << n << " of " << max_spools << " spools in " << spent.count()
                      << " seconds: stopped at the safety limit";
      }
      break;
    }
    std::uint64_t seed = base + static_cast<std::uint64_t>(n);
    Case c = make_case(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) +
                 " (replay with SKERROW_SEED=" + std::to_string(seed) + ")");
    figures.spools++;
    for (const Item& item : c.items) {
      figures.mailboxes += role_of(item) == kMailbox;
      figures.bin_directories += role_of(item) == kBinDirectory;
    }
    std::string failure = run_case(c, &figures);
    if (!failure.empty()) {
      Case smallest = shrink(c);
      ADD_FAILURE() << "seed " << seed << ": " << failure << "\n"
                    << describe_case(c)
                    << "\n\nsmallest failing case: " << run_case(smallest, nullptr) << "\n"
                    << describe_case(smallest);
      break;
    }
  }
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  std::cout << "random conversions: " << figures.spools << " spools, " << figures.conversions
            << " conversions, " << figures.dry_runs << " dry runs, " << figures.mailboxes
            << " mailboxes, " << figures.bin_directories << " .bin directories, " << figures.moved
            << " moves, " << figures.failed_moves << " counted failed moves, " << spent.count()
            << " seconds\n";
}

}  // namespace
