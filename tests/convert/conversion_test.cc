// Whole runs of the binary on small spools: the lines it prints and logs, in
// the order the walk meets the entries, and the tree it leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/scenario.h"
#include "support/spool.h"

namespace {

using Conversion = SpoolScenario;

// Converts a flat spool to two letter levels, then runs again over the result to show that an
// already hashed tree is walked but left as it is.
TEST_F(Conversion, FlatToTwoLevelsThenASecondRunMovesNothing) {
  mailbox("spool/tuvo");
  mailbox("spool/abc");
  mailbox("spool/Zed");
  // A .bin directory is moved whole: its inner mailbox keeps its relative path and is never walked
  // on its own.
  make_dir(at("spool/tuvo.bin"));
  mailbox("spool/tuvo.bin/inner");
  // A log file of that name stays at the root: the walk lists no entry for it, and the converted
  // tree still has it in place.
  write_file(at("spool/skerrow.log"), "an old log\n");

  // The expected output is the banner followed by one walk of the root, with entries in the order
  // the walk meets them. Worked example for hash 2: tuvo goes to t/u/tuvo, and Zed is filed under
  // lower-case z/e.
  Lines first = concat({"Converting files under (spool) to hash 2"},
                       walk("spool", {
                                         {"tuvo", {move("spool/tuvo", "spool/t/u/tuvo")}},
                                         {"abc", {move("spool/abc", "spool/a/b/abc")}},
                                         {"Zed", {move("spool/Zed", "spool/z/e/Zed")}},
                                         {"tuvo.bin",
                                          {"Processing Bin Directory tuvo.bin",
                                           move("spool/tuvo.bin", "spool/t/u/tuvo.bin")}},
                                     }));
  expect_run({"-hash", "2", "-path", "spool", "-doit"}, first);
  // Entries are listed sorted, with directories marked by a trailing slash and files as
  // name=contents. This list is the expected tree after both runs.
  const Lines converted = {"a/",
                           "a/b/",
                           "a/b/abc=mail of spool/abc\n",
                           "skerrow.log=an old log\n",
                           "t/",
                           "t/u/",
                           "t/u/tuvo.bin/",
                           "t/u/tuvo.bin/inner=mail of spool/tuvo.bin/inner\n",
                           "t/u/tuvo=mail of spool/tuvo\n",
                           "z/",
                           "z/e/",
                           "z/e/Zed=mail of spool/Zed\n"};
  EXPECT_EQ(tree_of(at("spool")), converted);

  // On the second run the letter directories a, z and t are walked down to their second level and
  // nothing moves. The bin directory is still announced where it now stands.
  Lines second =
      concat({"Converting files under (spool) to hash 2"},
             walk("spool",
                  {
                      {"a", walk("spool/a", {{"b", walk("spool/a/b", {})}})},
                      {"z", walk("spool/z", {{"e", walk("spool/z/e", {})}})},
                      {"t", walk("spool/t", {{"u", walk("spool/t/u", {{"tuvo.bin",
                                                                       {"Processing Bin Directory "
                                                                        "tuvo.bin"}}})}})},
                  }));
  expect_run({"-hash", "2", "-path", "spool", "-doit"}, second);
  EXPECT_EQ(tree_of(at("spool")), converted);
}

// Without -doit the banner changes to "Pretending" and each move is printed as if done.
TEST_F(Conversion, DryRunAnnouncesTheSameMovesAndChangesNothing) {
  mailbox("spool/tuvo");
  mailbox("spool/q");
  make_dir(at("spool/ab.bin"));
  make_dir(at("spool/x"));
  mailbox("spool/x/xavier");
  // The tree is captured before the run so the test can check that nothing on disk changed.
  const Lines before = tree_of(at("spool"));

  // The one-letter name q maps to q/q, which is a single directory level. The existing directory x
  // is walked as a letter directory, so its mailbox xavier is placed by its second letter, at
  // x/a/xavier.
  Lines lines = concat(
      {"Pretending to convert files under (spool) to hash 2"},
      walk("spool",
           {
               {"tuvo", {move("spool/tuvo", "spool/t/u/tuvo")}},
               {"q", {move("spool/q", "spool/q/q")}},
               {"ab.bin",
                {"Processing Bin Directory ab.bin", move("spool/ab.bin", "spool/a/b/ab.bin")}},
               {"x", walk("spool/x", {{"xavier", {move("spool/x/xavier", "spool/x/a/xavier")}}})},
           }));
  expect_run({"-hash", "2", "-path", "spool"}, lines);
  EXPECT_EQ(tree_of(at("spool")), before);
}

// For hash 0 every mailbox found under letter directories goes back to the root. The directories
// emptied this way remain on disk.
TEST_F(Conversion, TwoLevelsToFlatKeepsEmptiedDirectoriesAndStopsAtTheDepthLimit) {
  make_dir(at("spool/t"));
  make_dir(at("spool/t/u"));
  mailbox("spool/t/u/tuvo");
  make_dir(at("spool/t/u/tuvo.bin"));
  make_dir(at("spool/t/longname"));
  make_dir(at("spool/x"));
  make_dir(at("spool/x/y"));
  make_dir(at("spool/x/y/z"));
  mailbox("spool/x/y/z/deep");
  mailbox("spool/abc");

  // A directory with a multi-letter name inside t is skipped rather than walked. Under x/y, the
  // third level z is reported as too deep, so the mailbox deep inside it stays put.
  Lines lines = concat(
      {"Converting files under (spool) to hash 0"},
      walk("spool",
           {
               {"t",
                walk("spool/t",
                     {{"u", walk("spool/t/u", {{"tuvo", {move("spool/t/u/tuvo", "spool/tuvo")}},
                                               {"tuvo.bin",
                                                {"Processing Bin Directory tuvo.bin",
                                                 move("spool/t/u/tuvo.bin", "spool/tuvo.bin")}}})},
                      {"longname", {"Skipping long directory name longname"}}})},
               {"x",
                walk("spool/x",
                     {{"y", walk("spool/x/y",
                                 {{"z", {"spool/x/y/z Too deep, can't be email hashing"}}})}})},
           }));
  expect_run({"-hash", "0", "-path", "spool", "-doit"}, lines);
  // The mailbox abc was already at the root and is not listed in the walk. The t/u and t/longname
  // directories survive, and x/y/z still holds deep.
  EXPECT_EQ(tree_of(at("spool")), (Lines{"abc=mail of spool/abc\n", "t/", "t/longname/", "t/u/",
                                         "tuvo.bin/", "tuvo=mail of spool/t/u/tuvo\n", "x/", "x/y/",
                                         "x/y/z/", "x/y/z/deep=mail of spool/x/y/z/deep\n"}));
}

// With hash 1 and a prefix separator, the run first prints the separator it uses. The expected
// letter directories are i for abc, c for abc.bin, u for pre_tuvo and j for q.
TEST_F(Conversion, FlatToOneLevelWithASeparator) {
  mailbox("spool/abc");
  make_dir(at("spool/abc.bin"));
  mailbox("spool/pre_tuvo");
  mailbox("spool/q");

  Lines lines = concat(
      {"Converting files under (spool) to hash 1", "Using prefix separator (_)"},
      walk("spool",
           {
               {"abc", {move("spool/abc", "spool/i/abc")}},
               {"abc.bin",
                {"Processing Bin Directory abc.bin", move("spool/abc.bin", "spool/c/abc.bin")}},
               {"pre_tuvo", {move("spool/pre_tuvo", "spool/u/pre_tuvo")}},
               {"q", {move("spool/q", "spool/j/q")}},
           }));
  expect_run({"-hash", "1", "-path", "spool", "-sep", "_", "-doit"}, lines);
  // The one-letter q passed its name to a letter directory as it left.
  EXPECT_EQ(tree_of(at("spool")),
            (Lines{"c/", "c/abc.bin/", "i/", "i/abc=mail of spool/abc\n", "j/",
                   "j/q=mail of spool/q\n", "q/", "u/", "u/pre_tuvo=mail of spool/pre_tuvo\n"}));
}

// Checks, in a dry run, which entries count as bin directories, which directories get walked and
// which entries are ignored. Nothing moves because -doit is absent.
TEST_F(Conversion, ClassifiesEntriesByTypeAndName) {
  // A directory named ab.binaries and one named AB.BIN are taken as bin directories, while ab.Bin
  // and longdir are skipped as long directory names. The directory named skerrow.log is not
  // mentioned in the walk at all.
  for (const char* d : {"spool/ab.binaries", "spool/AB.BIN", "spool/ab.Bin", "spool/longdir",
                        "spool/skerrow.log", "spool/k"}) {
    make_dir(at(d));
  }
  mailbox("spool/k/skerrow.log");
  // The logs a run keeps, when the spool was a run's working directory.
  mailbox("spool/k/skerrow.log.3");
  // The root-level skerrow.log.1 appears nowhere in the expected lines, and neither do the two log
  // files inside k.
  mailbox("spool/skerrow.log.1");
  mailbox("spool/k/kim");
  mailbox("spool/q");
  // A 300-byte name is still moved; it is expected to land under y.
  mailbox("spool/" + std::string(300, 'n'));
  ASSERT_EQ(symlink("k", at("spool/s").c_str()), 0);  // a link, not a letter directory

  const std::string long_name(300, 'n');
  Lines lines =
      concat({"Pretending to convert files under (spool) to hash 1"},
             walk("spool",
                  {
                      {"ab.binaries",
                       {"Processing Bin Directory ab.binaries",
                        move("spool/ab.binaries", "spool/b/ab.binaries")}},
                      {"AB.BIN",
                       {"Processing Bin Directory AB.BIN", move("spool/AB.BIN", "spool/b/AB.BIN")}},
                      {"ab.Bin", {"Skipping long directory name ab.Bin"}},
                      {"longdir", {"Skipping long directory name longdir"}},
                      {"k", walk("spool/k", {{"kim", {move("spool/k/kim", "spool/j/kim")}}})},
                      {"q", {move("spool/q", "spool/j/q")}},
                      {long_name, {move("spool/" + long_name, "spool/y/" + long_name)}},
                      // No mailbox: it would stand where delivery looks.
                      {"s", {"Skipping spool/s, a symbolic link is no mailbox"}},
                  }));
  expect_run({"-hash", "1", "-path", "spool"}, lines);
}

// A trailing slash on the root is kept verbatim, so the paths the walk builds contain a double
// slash, such as spool//t/u.
TEST_F(Conversion, RootEndingInSlashOrWrittenWithBackslashes) {
  mailbox("spool/abc");
  make_dir(at("spool/t"));
  make_dir(at("spool/t/u"));
  mailbox("spool/t/u/tuvo");
  Lines slash = concat(
      {"Converting files under (spool/) to hash 0"},
      walk("spool/",
           {{"t", walk("spool//t",
                       {{"u", walk("spool//t/u",
                                   {{"tuvo", {move("spool//t/u/tuvo", "spool//tuvo")}}})}})}}));
  expect_run({"-hash", "0", "-path", "spool/", "-doit"}, slash);
  EXPECT_EQ(tree_of(at("spool")),
            (Lines{"abc=mail of spool/abc\n", "t/", "t/u/", "tuvo=mail of spool/t/u/tuvo\n"}));

  // Backslashes are separators when paths are compared: the entries are
  // recognised as in place, while the walk shows the paths as it built them.
  make_dir(at("sp\\ool"));
  mailbox("sp\\ool/abc");
  make_dir(at("sp\\ool/a"));
  mailbox("sp\\ool/a/ann");
  // The walk prints the backslash root as given, but the move line shows the same paths with the
  // backslash turned into a slash. The mailbox abc at the root is not listed as needing a move.
  Lines backslash = concat(
      {"Pretending to convert files under (sp\\ool) to hash 0"},
      walk("sp\\ool", {{"a", walk("sp\\ool/a", {{"ann", {move("sp/ool/a/ann", "sp/ool/ann")}}})}}));
  expect_run({"-hash", "0", "-path", "sp\\ool"}, backslash);
}

// Mailboxes and directories whose names contain a backslash are each reported as skipped and
// counted as errors. Only tuvo moves.
TEST_F(Conversion, NamesWithBackslashesStayWhereTheyAre) {
  // Read with "\" as a separator these would point outside the spool or at
  // other mailboxes; a run as root must not move them.
  make_dir(at("outside"));
  write_file(at("outside/secret"), "not mail\n");
  mailbox("spool/..\\outside\\secret");
  mailbox("spool/a\\b");
  make_dir(at("spool/..\\outside.bin"));
  make_dir(at("spool/\\"));
  mailbox("spool/\\/inner");
  mailbox("spool/tuvo");

  // The walk meets root entries in the reverse of the listing order, so the expected lines are
  // built by walking the reversed listing.
  Lines lines = {"Converting files under (spool) to hash 1", "Processing Directory spool"};
  std::vector<int> errors;
  Lines names = listing_order(at("spool"));
  std::reverse(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name == "tuvo") {
      lines.push_back(move("spool/tuvo", "spool/u/tuvo"));
    } else {
      // Each entry of errors is the index, within lines, of a line expected to be an error.
      errors.push_back(static_cast<int>(lines.size()));
      lines.push_back("Skipping name with backslash spool/" + name);
    }
  }
  // The closing warning is itself an error line. Its count of 4 matches the four backslash names
  // created above.
  errors.push_back(static_cast<int>(lines.size()));
  lines.push_back("Warning, see skerrow.log, 4 possibly fatal errors occured");
  expect_run({"-hash", "1", "-path", "spool", "-doit"}, lines, errors);
  EXPECT_EQ(tree_of(at("outside")), Lines{"secret=not mail\n"});
  EXPECT_EQ(tree_of(at("spool")),
            (Lines{"..\\outside.bin/", "..\\outside\\secret=mail of spool/..\\outside\\secret\n",
                   "\\/", "\\/inner=mail of spool/\\/inner\n", "a\\b=mail of spool/a\\b\n", "u/",
                   "u/tuvo=mail of spool/tuvo\n"}));
}

// Three collisions each produce an error, and the final tree must equal the starting tree.
TEST_F(Conversion, NeverReplacesWhatIsInTheWay) {
  // Mailbox t, in its place, blocks the letter directory t/t that ttuvo
  // needs; directory ab.bin and mailbox abe already have an entry at their
  // destination.
  make_dir(at("spool/t"));
  mailbox("spool/t/t");
  mailbox("spool/ttuvo");
  make_dir(at("spool/ab.bin"));
  mailbox("spool/ab.bin/old");
  make_dir(at("spool/a"));
  make_dir(at("spool/a/b"));
  make_dir(at("spool/a/b/ab.bin"));
  mailbox("spool/a/b/ab.bin/new");
  mailbox("spool/abe");
  make_dir(at("spool/a/b/abe"));

  Lines lines = {"Converting files under (spool) to hash 2", "Processing Directory spool"};
  std::vector<int> errors;
  Lines names = listing_order(at("spool"));
  std::reverse(names.begin(), names.end());
  // Records the index of the line about to be pushed as an error, then pushes it.
  auto failed = [&](const std::string& text) {
    errors.push_back(static_cast<int>(lines.size()));
    lines.push_back(text);
  };
  for (const std::string& name : names) {
    if (name == "t") {
      // Directory t is walked but reports nothing for the mailbox t/t inside it.
      lines = concat(lines, walk("spool/t", {}));
    } else if (name == "ttuvo") {
      lines.push_back(move("spool/ttuvo", "spool/t/t/ttuvo"));
      lines.push_back(
          "Name collision: spool/t/t is the place of the mailbox t and the letter directory of "
          "spool/ttuvo");
      failed("Rename failed Not a directory: spool/t/t stays there");
    } else if (name == "abe") {
      lines.push_back(move("spool/abe", "spool/a/b/abe"));
      failed("Rename failed File exists");
    } else if (name == "ab.bin") {
      lines.push_back("Processing Bin Directory ab.bin");
      lines.push_back(move("spool/ab.bin", "spool/a/b/ab.bin"));
      // A failed rename of a bin directory is reported in upper case with both paths. It is
      // followed by the duplicate report and the owner of each copy.
      failed("Rename FAILED File exists spool/ab.bin spool/a/b/ab.bin");
      // The copy at its place keeps it, and the administrator learns of both
      // and whose they are, as part of the failure.
      lines.push_back("Skipping duplicate name ab.bin at 2 places: spool/ab.bin spool/a/b/ab.bin");
      lines.push_back("Copy of ab.bin at spool/ab.bin: owned by uid 0 (root)");
      lines.push_back("Copy of ab.bin at spool/a/b/ab.bin: owned by uid 0 (root)");
    } else if (name == "a") {
      // Inside a/b the existing ab.bin is announced as a bin directory, and the directory abe is
      // skipped as a long name.
      lines = concat(
          lines, walk("spool/a",
                      {{"b", walk("spool/a/b", {{"ab.bin", {"Processing Bin Directory ab.bin"}},
                                                {"abe", {"Skipping long directory name abe"}}})}}));
    }
  }
  failed("Warning, see skerrow.log, 3 possibly fatal errors occured");
  // The tree is taken only after the expectations are built, immediately before the run, so it can
  // be compared with the tree the run leaves.
  const Lines before = tree_of(at("spool"));
  expect_run({"-hash", "2", "-path", "spool", "-doit"}, lines, errors);
  EXPECT_EQ(tree_of(at("spool")), before);
}

// Needs a chain of two blocked destinations. The test asserts only that the duplicate is reported,
// that no move of spool/t is printed, and that the tree is unchanged.
TEST_F(Conversion, NoCopyOfADuplicatedNameIsMovedOutOfTheWayOfAChain) {
  // "ke" needs the letter directory "a", where the one-byte mailbox "a"
  // stands; "a" needs "t", where one of the two copies of "t" stands.
  // Moving that copy out of the way would give it the name's place.
  mailbox("spool/t");
  make_dir(at("spool/q"));
  mailbox("spool/q/t");
  mailbox("spool/a");
  mailbox("spool/ke");
  const Lines before = tree_of(at("spool"));
  const RunResult r = run_tool(dir_, {"-hash", "1", "-path", "spool", "-doit"});
  EXPECT_EQ(tree_of(at("spool")), before) << r.out;
  EXPECT_NE(r.out.find("Skipping duplicate name t at 2 places: spool/t spool/q/t\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Move spool/t --> "), std::string::npos) << r.out;
}

// The run's standard output is a pipe whose read end is already closed. The run must still exit 0,
// finish every move and write the full log.
TEST_F(Conversion, AReaderThatGoesAwayNeitherStopsTheRunNorLosesTheLog) {
  mailbox("spool/tuvo");
  mailbox("spool/abc");
  Lines lines = concat({"Converting files under (spool) to hash 2"},
                       walk("spool", {{"tuvo", {move("spool/tuvo", "spool/t/u/tuvo")}},
                                      {"abc", {move("spool/abc", "spool/a/b/abc")}}}));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // as a pager that was quit before the run began
  pid_t pid = fork();
  // In the child, file descriptor 1 becomes the dead pipe. Exit codes 126 and 127 mark a failed
  // chdir and a failed exec, so neither can pass for a successful run.
  if (pid == 0) {
    dup2(fds[1], 1);
    if (chdir(dir_.c_str()) != 0) _exit(126);
    // SIGPIPE is reset to its default so that an ignored disposition inherited from the test
    // process cannot hide what the binary does on a write to the closed pipe.
    signal(SIGPIPE, SIG_DFL);
    execl(SKERROW_BIN, SKERROW_BIN, "-hash", "2", "-path", "spool", "-doit", nullptr);
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The log must hold every expected line with no error lines, even though the standard output was
  // lost.
  EXPECT_EQ(read_file(at("skerrow.log")), as_log(lines, {}));
  EXPECT_EQ(tree_of(at("spool")), (Lines{"a/", "a/b/", "a/b/abc=mail of spool/abc\n", "t/", "t/u/",
                                         "t/u/tuvo=mail of spool/tuvo\n"}));
}

// Only root can give the spool another owner, so other users skip this test.
TEST_F(Conversion, NewLetterDirectoriesTakeTheirParentsModeAndOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the spool another owner";
  ASSERT_EQ(chown(at("spool").c_str(), 8, 12), 0);
  ASSERT_EQ(chmod(at("spool").c_str(), 02771), 0);
  mailbox("spool/tuvo");
  // A umask of 077 would strip the group and other bits from a newly created directory. Getting
  // 02771 back therefore shows that the mode is copied from the parent rather than derived from
  // the umask.
  umask(077);
  RunResult r = run_tool(dir_, {"-hash", "2", "-path", "spool", "-doit"});
  umask(022);
  // The umask is restored first so that later tests create files normally. Only a single move is
  // expected in the output.
  EXPECT_EQ(r.out, "Converting files under (spool) to hash 2\nProcessing Directory spool\n" +
                       move("spool/tuvo", "spool/t/u/tuvo") + "\n");
  for (const char* d : {"spool/t", "spool/t/u"}) {
    struct stat st;
    ASSERT_EQ(lstat(at(d).c_str(), &st), 0) << d;
    // Both new levels, t and t/u, must match the spool's mode bits, including setgid, as well as
    // its uid and gid.
    EXPECT_EQ(st.st_mode & 07777, 02771u) << d;
    EXPECT_EQ(st.st_uid, 8u) << d;
    EXPECT_EQ(st.st_gid, 12u) << d;
  }
}

}  // namespace
