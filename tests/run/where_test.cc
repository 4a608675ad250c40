// "-where NAME ...": for random names, the path printed is the destination
// the Move line of a run over a spool holding those names announces, and
// nothing is changed or logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/spool.h"

namespace {

using Names = std::vector<std::string>;

// As the run writes a name in its messages.
std::string escaped(const std::string& text) {
  // Bytes below 0x20 and 0x7f become a backslash and three octal digits, so byte 0x0a is written
  // "\012"; bytes from 0x80 up are copied as they are.
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Names a walk places: no "/" or "\", no blank (the Move line's separator),
// none of the names it passes over.
Names random_names(std::mt19937* random, int count) {
  // The pool mixes letters, digits and ".", "_", "-" with control bytes and bytes above 0x7f, so
  // both escaping and non-ASCII names are exercised.
  const std::string bytes =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-\x01\x0a\x1f\x7f"
      "\x80\xa9\xc3\xe9\xff";
  Names names;
  while (static_cast<int>(names.size()) < count) {
    std::string name;
    // The remainder of 6 is 0 to 5, so names are 1 to 6 bytes long.
    const int length = 1 + static_cast<int>((*random)() % 6);
    for (int i = 0; i < length; ++i) name += bytes[(*random)() % bytes.size()];
    // A three-byte prefix compare drops ".lk" itself and any longer name starting with it, such as
    // ".lkq".
    if (name == "." || name == ".." || name.compare(0, 3, ".lk") == 0 ||
        name.compare(0, 9, ".skerrow-") == 0) {
      continue;
    }
    // Duplicates are rejected, so the loop ends with exactly `count` distinct names, each a file
    // of its own in the spool.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Where, PrintsTheDestinationsOfTheMoveLines) {
  std::random_device seed_source;
  // Each run draws new names; the trace records the seed so that a failing set can be rebuilt by
  // seeding mt19937 with it.
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::string dir = make_temp_dir();
  make_dir(dir + "/spool");
  const Names names = random_names(&random, 200);
  for (const std::string& name : names) write_file(dir + "/spool/" + name, "mail\n");
  struct Layout {
    const char* hash;
    const char* sep;  // null: none
  };
  // Each layout is run as a dry run and then with -where; a null sep leaves "-sep" off the
  // command.
  const Layout kLayouts[] = {{"1", nullptr}, {"2", nullptr}, {"1", "_"}, {"2", "."}, {"0", "_"}};
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(std::string("-hash ") + layout.hash + " -sep " + (layout.sep ? layout.sep : "-"));
    Names options = {"-hash", layout.hash, "-path", "spool"};
    if (layout.sep != nullptr) options.insert(options.end(), {"-sep", layout.sep});
    const RunResult dry = run_tool(dir, options);
    std::map<std::string, std::string> moves;
    // The key is the source as the Move line writes it, after the 11 bytes of "Move spool/"; the
    // value is all text after " --> ".
    for (const std::string& line : lines_of(dry.out)) {
      if (line.compare(0, 11, "Move spool/") != 0) continue;
      const std::size_t arrow = line.find(" --> ");
      moves[line.substr(11, arrow - 11)] = line.substr(arrow + 5);
    }
    Names args = options;
    args.push_back("-where");
    args.insert(args.end(), names.begin(), names.end());
    // Removing the log here means the check below sees only what the -where run itself leaves.
    std::remove((dir + "/skerrow.log").c_str());
    const RunResult where = run_tool(dir, args);
    EXPECT_EQ(where.status, 0);
    EXPECT_EQ(where.err, "");
    EXPECT_FALSE(path_exists(dir + "/skerrow.log")) << "-where wrote a log";
    const std::vector<std::string> printed = lines_of(where.out);
    // One line per name, in argument order, so printed[i] answers names[i].
    ASSERT_EQ(printed.size(), names.size()) << where.out;
    int compared = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto move = moves.find(escaped(names[i]));
      if (move == moves.end()) continue;  // in place: no Move line
      EXPECT_EQ(printed[i], move->second) << escaped(names[i]);
      ++compared;
    }
    // Under a letter layout nearly every name moves.
    if (std::string(layout.hash) != "0") {
      EXPECT_GT(compared, 150);
    }
  }
  // After every dry run and -where run, the spool still lists one entry per name created.
  EXPECT_EQ(listing_order(dir + "/spool").size(), names.size()) << "-where changed the spool";
  remove_tree(dir);
}

TEST(Where, TakesEveryLaterArgumentAsANameAndNeedsTheLayout) {
  const std::string dir = make_temp_dir();
  struct Case {
    Names args;
    std::string out;
    int status;  // 2 for a command that names no layout to place by
  };
  // After -where every argument is a name, options included: under -hash 2, "jdoe" goes to j/d,
  // one-letter "q" to q/q, and "-doit" to -/d.
  const Case kCases[] = {
      {{"-hash", "2", "-path", "/var/spool/mail", "-where", "q", "jdoe", "-doit", "-hash"},
       "/var/spool/mail/q/q\n/var/spool/mail/j/d/jdoe\n/var/spool/mail/-/d/-doit\n"
       "/var/spool/mail/-/h/-hash\n", 0},
      {{"-hash", "1", "-sep", "_", "-path", "/m", "-where", "abc_tuvo", "q"},
       "/m/u/abc_tuvo\n/m/j/q\n", 0},
      {{"-path", "/m", "-where", "q"}, "hash number not specified\n", 2},
      {{"-hash", "2", "-where", "q"}, "Path not specified\n", 2},
      {{"-hash", "2", "-path", "/m", "-where"}, "Missing value for option (-where)\n", 2},
  };
  for (const Case& c : kCases) {
    const RunResult r = run_tool(dir, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    // No case writes a log, not even the failing ones.
    EXPECT_FALSE(path_exists(dir + "/skerrow.log"));
  }
  remove_tree(dir);
}

}  // namespace
