// The command line, the announcement and validation of a run, and the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/spool.h"

namespace {

// Stands for "no log may exist". The final check compares read_file's result with this very text,
// so such a case passes only when read_file yields it for the log.
const char kNoLog[] = "<missing>";
// Matched byte for byte against the tool's output. Any change to the usage wording there must be
// made here too, or every usage case fails.
const std::string kUsage =
    "Usage: skerrow -hash n -path /var/spool/mail [-sep _] -doit\n"
    "-hash n = 0 ./tuvo, 1 ./x/tuvo, ./t/u/tuvo\n"
    "-path path = root to convert to new hashing type\n"
    "-sep c = optional separater for prefix's which are not hashed\n"
    "-doit = Actually perform the operation, by default it just prints what it would do\n"
    "-check = Change nothing, but print what -doit would print now, failures included\n";

// A mistyped command ends with 2, everything else here with 0.
int status_of_mistyped(const std::string& out) {
  // Finds the last line of the expected output. The search starts at size-2 so that the final
  // newline is skipped. For "Pretending ...\nhash number not specified\n" it stops at the first
  // newline, and for a single line such as "Invalid option (-bogus)\n" it finds none.
  const std::string::size_type last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  // With no earlier newline, the whole output is the closing line.
  const std::string closing = out.substr(last == std::string::npos ? 0 : last + 1);
  // These prefixes mark a refused command. The usage text ends with "-check ..." and the version
  // with "skerrow ...", so both come out as 0.
  for (const char* start : {"Invalid option", "Missing value for option", "Invalid hash number",
                            "Path not specified", "hash number not specified"}) {
    // rfind(start, 0) == 0 is a starts-with test on the closing line.
    if (closing.rfind(start, 0) == 0) return 2;
  }
  return 0;
}

// One run of the tool: its arguments, its whole expected stdout, and the log it must leave.
struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string log;  // kNoLog when no log may be written
};

// Each test gets a fresh temporary directory holding an empty spool. The tool runs with that
// directory as its working directory, so "spool" resolves there and the log lands at
// dir_/skerrow.log.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    make_dir(dir_ + "/spool");
  }
  void TearDown() override { remove_tree(dir_); }
  std::string dir_;
};

TEST_F(CommandLine, AnnouncesValidatesOrRefuses) {
  // Longer than any fixed buffer of a message, and still the spool.
  const std::string long_root = "spool" + std::string(1500, '/');
  // The parsing rules the table fixes: an option's value is taken whatever it looks like ("-path
  // --help"), and later -hash, -path or -doit replace earlier ones. -sep keeps the first character
  // of "-x". A hash may have leading blanks and a sign (" \t+02" gives 2), but trailing text, an
  // empty value, -1, 7 and 4294967298 are all refused.
  const Case cases[] = {
      {{}, kUsage, kNoLog},
      {{"--help"}, kUsage, kNoLog},
      {{"-h"}, kUsage, kNoLog},
      {{"-hash", "2", "-path", "spool", "-doit", "-h"}, kUsage, kNoLog},
      {{"--version"}, "skerrow " SKERROW_VERSION "\n", kNoLog},
      {{"--version", "-bogus"}, "skerrow " SKERROW_VERSION "\n", kNoLog},
      {{"-bogus", "--help"}, "Invalid option (-bogus)\n", kNoLog},
      {{"-help"}, "Invalid option (-help)\n", kNoLog},
      {{"-version"}, "Invalid option (-version)\n", kNoLog},
      {{"--HELP"}, "Invalid option (--HELP)\n", kNoLog},
      {{"-path", "--help"},
       "Pretending to convert files under (--help) to hash -1\nhash number not specified\n",
       kNoLog},
      {{"-hash", "2", "-path", "/x", "-bogus"}, "Invalid option (-bogus)\n", kNoLog},
      {{"-HASH", "2", "-path", "spool"}, "Invalid option (-HASH)\n", kNoLog},
      {{"-hash", "2", "-path"}, "Missing value for option (-path)\n", kNoLog},
      {{"-path", "spool", "-hash", "2", "-sep"}, "Missing value for option (-sep)\n", kNoLog},
      {{"-path", "spool"},
       "Pretending to convert files under (spool) to hash -1\nhash number not specified\n",
       kNoLog},
      {{"-hash", "2"},
       "Pretending to convert files under () to hash 2\nPath not specified\n",
       kNoLog},
      {{"-hash", "2", "-path", ""},
       "Pretending to convert files under () to hash 2\nPath not specified\n",
       kNoLog},
      {{"-doit"}, "Converting files under () to hash -1\nPath not specified\n", kNoLog},
      {{"-path", "-doit"},
       "Pretending to convert files under (-doit) to hash -1\nhash number not specified\n",
       kNoLog},
      {{"-hash", " \t+02", "-path", "spool"},
       "Pretending to convert files under (spool) to hash 2\nProcessing Directory spool\n",
       ""},
      {{"-hash", "-0", "-path", "spool"},
       "Pretending to convert files under (spool) to hash 0\nProcessing Directory spool\n",
       ""},
      {{"-hash", "1", "-path", "spool"},
       "Pretending to convert files under (spool) to hash 1\nProcessing Directory spool\n",
       ""},
      {{"-hash", "two", "-path", "spool", "-doit"},
       "Invalid hash number (two): -hash takes 0, 1 or 2\n",
       kNoLog},
      {{"-hash", "2x", "-path", "spool"},
       "Invalid hash number (2x): -hash takes 0, 1 or 2\n",
       kNoLog},
      {{"-hash", "2 ", "-path", "spool"},
       "Invalid hash number (2 ): -hash takes 0, 1 or 2\n",
       kNoLog},
      {{"-hash", "", "-path", "spool"}, "Invalid hash number (): -hash takes 0, 1 or 2\n", kNoLog},
      {{"-hash", "+", "-path", "spool"},
       "Invalid hash number (+): -hash takes 0, 1 or 2\n",
       kNoLog},
      {{"-hash", "-1", "-path", "spool"},
       "Invalid hash number (-1): -hash takes 0, 1 or 2\n",
       kNoLog},
      {{"-hash", "7", "-path", "spool", "-doit"},
       "Invalid hash number (7): -hash takes 0, 1 or 2\n",
       kNoLog},
      // The bad value is refused where it stands, whatever a later one says.
      {{"-hash", "two", "-hash", "2", "-path", "spool"},
       "Invalid hash number (two): -hash takes 0, 1 or 2\n",
       kNoLog},
      {{"-hash", "x", "-where", "q"}, "Invalid hash number (x): -hash takes 0, 1 or 2\n", kNoLog},
      {{"-hash", "4294967298", "-path", "spool"},
       "Invalid hash number (4294967298): -hash takes 0, 1 or 2\n",
       kNoLog},
      {{"-doit", "-hash", "1", "-doit", "-hash", "2", "-path", "x", "-path", "spool"},
       "Converting files under (spool) to hash 2\nProcessing Directory spool\n",
       ""},
      {{"-hash", "2", "-path", "spool", "-sep", "_"},
       "Pretending to convert files under (spool) to hash 2\nUsing prefix separator (_)\n"
       "Processing Directory spool\n",
       ""},
      {{"-hash", "2", "-path", "spool", "-sep", ""},
       "Pretending to convert files under (spool) to hash 2\nProcessing Directory spool\n",
       ""},
      {{"-hash", "2", "-path", "spool", "-sep", "\xe9"},
       "Pretending to convert files under (spool) to hash 2\nProcessing Directory spool\n",
       ""},
      {{"-sep", "-x", "-path", "spool"},
       "Pretending to convert files under (spool) to hash -1\nUsing prefix separator (-)\n"
       "hash number not specified\n",
       kNoLog},
      {{"-hash", "2", "-path", long_root},
       "Pretending to convert files under (" + long_root + ") to hash 2\n" +
           "Processing Directory " + long_root + "\n",
       ""},
  };
  for (const Case& c : cases) {
    // Removed before each case, so that a log from the case before cannot pass for this one's.
    unlink((dir_ + "/skerrow.log").c_str());
    std::string shown;
    // The brackets make empty and space-ended arguments visible in failure messages: "2 " shows as
    // "[2 ] ".
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    RunResult r = run_tool(dir_, c.args);
    // The status comes from the expected output, so the table needs no status column.
    EXPECT_EQ(r.status, status_of_mistyped(c.out)) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, "") << shown;
    // Every logged run writes exactly what it printed.
    EXPECT_EQ(read_file(dir_ + "/skerrow.log"), c.log == kNoLog ? kNoLog : c.out) << shown;
  }
}

// No run that stops at the command line may touch an earlier log. This covers usage, version, a
// mistyped option, a missing value, a missing path or hash, and a bad hash. Such a run must
// neither overwrite the log nor rotate it to skerrow.log.1.
TEST_F(CommandLine, RunsThatStopAtTheCommandLineKeepThePreviousLog) {
  write_file(dir_ + "/skerrow.log", "earlier run\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"-bogus"},
                                               {"-hash", "2", "-path"},
                                               {"-hash", "2"},
                                               {"-path", "spool", "-doit"},
                                               {"-hash", "two", "-path", "spool", "-doit"},
                                               {"--help"},
                                               {"-h"},
                                               {"--version"}}) {
    run_tool(dir_, args);
    EXPECT_EQ(read_file(dir_ + "/skerrow.log"), "earlier run\n") << join_lines(args);
    EXPECT_FALSE(path_exists(dir_ + "/skerrow.log.1")) << join_lines(args);
  }
}

// A dry run whose log name is a symbolic link still prints its announcement and ends with 0. The
// link's target keeps its content and the link itself stays in place.
TEST_F(CommandLine, NeverWritesTheLogThroughASymbolicLink) {
  write_file(dir_ + "/precious", "keep me\n");
  ASSERT_EQ(symlink("precious", (dir_ + "/skerrow.log").c_str()), 0);
  RunResult r = run_tool(dir_, {"-hash", "2", "-path", "spool"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Pretending to convert files under (spool) to hash 2\n"
            "Processing Directory spool\n");
  EXPECT_EQ(read_file(dir_ + "/precious"), "keep me\n");
  // Zeroed, and readlink is given one byte less than the buffer, because readlink writes no
  // terminating NUL and EXPECT_STREQ needs one.
  char target[64] = {0};
  EXPECT_GT(readlink((dir_ + "/skerrow.log").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "precious");
}

}  // namespace
