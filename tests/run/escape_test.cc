// How names appear in messages: bytes a terminal or a reader of the log
// could take for a control are written as "\ooo", and every other byte of a
// name in UTF-8 or Latin-1 as it is, so the name reads as itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "run/report.h"
#include "support/fault.h"
#include "support/spool.h"

namespace {

struct EscapeCase {
  const char* what;
  std::string name;
  std::string shown;
};

TEST(Escape, NamesShowEveryControlAsOctalAndOtherBytesAsThemselves) {
  work_in_temp_dir();
  const EscapeCase kCases[] = {
      {"plain ASCII", "alice.bin", "alice.bin"},
      {"C0 controls and delete", "a\n\033[2K\177z", "a\\012\\033[2K\\177z"},
      {"UTF-8 letters", "caf\xc3\xa9-\xe4\xb8\xad-\xf0\x9f\x93\xab",
       "caf\xc3\xa9-\xe4\xb8\xad-\xf0\x9f\x93\xab"},
      {"U+0080, U+009B and U+009F in UTF-8", "a\xc2\x80 \xc2\x9b[2K \xc2\x9fz",
       "a\\302\\200 \\302\\233[2K \\302\\237z"},
      {"U+00A0 and U+00FF in UTF-8", "\xc2\xa0\xc3\xbf", "\xc2\xa0\xc3\xbf"},
      {"Latin-1 letters", "caf\xe9 \xa9\xff", "caf\xe9 \xa9\xff"},
      {"lone bytes 0x80 to 0x9f", "\x80\x9b[2K\x9f", "\\200\\233[2K\\237"},
      {"0xc2 before a plain byte", "\xc2z", "\xc2z"},
      {"0xc2 at the end of the name", "z\xc2", "z\xc2"},
      {"Latin-1 letter before a C1 byte", "\xe9\x9b", "\xe9\\233"},
      {"overlong NUL", "\xc0\x80", "\xc0\\200"},
      {"overlong three-byte form of U+009B", "\xe0\x82\x9b", "\xe0\\202\\233"},
      {"surrogate half", "\xed\xa0\x80", "\xed\xa0\\200"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\xf4\\220\\200\\200"},
      {"sequence cut by the end of the name", "z\xe4\xb8", "z\xe4\xb8"},
      {"four-byte sequence cut short", "\xf0\x9f\x93", "\xf0\\237\\223"},
      {"sequence cut by a plain byte", "\xe2\x80z", "\xe2\\200z"},
      {"continuation bytes of a valid sequence", "\xe2\x80\x9b", "\xe2\x80\x9b"},
  };
  for (const EscapeCase& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(capture_stdout([&] { log_note("Move %s --> x\n", c.name.c_str()); }),
              "Move " + c.shown + " --> x\n");
  }
}

// Long names are looked at eight bytes at a time while they are plain: a
// control is found at any place of the name, after any run of plain bytes,
// and the plain bytes at the edges (space and "~") stay as they are.
TEST(Escape, AControlAnywhereInALongNameIsFound) {
  work_in_temp_dir();
  const std::string plain = " ~Az09 ~ ~Az09 ~ ~Az";
  const struct {
    char byte;
    const char* shown;
  } kControls[] = {{'\x01', "\\001"}, {'\x1f', "\\037"}, {'\x7f', "\\177"},
                   {'\x80', "\\200"}, {'\x9b', "\\233"}};
  for (const auto& c : kControls) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      SCOPED_TRACE(std::string(c.shown) + " at " + std::to_string(at));
      const std::string name = plain.substr(0, at) + c.byte + plain.substr(at);
      EXPECT_EQ(capture_stdout([&] { log_note("Move %s --> x\n", name.c_str()); }),
                "Move " + plain.substr(0, at) + c.shown + plain.substr(at) + " --> x\n");
    }
  }
  EXPECT_EQ(capture_stdout([&] { log_note("Move %s --> x\n", plain.c_str()); }),
            "Move " + plain + " --> x\n");
}

// A user of a 1777 spool names her mailboxes so that a run as root would send
// the terminal a control sequence (CSI, U+009B, in UTF-8 and in Latin-1):
// every message shows the control as octal, and her letters as they are.
TEST(Escape, ControlSequenceInANameNeverReachesTheTerminal) {
  if (geteuid() != 0) GTEST_SKIP() << "making the names as another user needs root";
  const std::string dir = make_temp_dir();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  make_dir(dir + "/spool");
  ASSERT_EQ(chmod((dir + "/spool").c_str(), 01777), 0);
  const std::string utf8 =
      "ev\xc2\x9b"
      "2J\xc3\xa9";
  const std::string latin1 =
      "ev\x9b"
      "2J\xe9";
  const Credentials her = {4343, 4343, {}};
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!become(her)) _exit(1);
    write_file(dir + "/spool/" + utf8, "mail\n");
    write_file(dir + "/spool/" + latin1, "mail\n");
    _exit(path_exists(dir + "/spool/" + utf8) && path_exists(dir + "/spool/" + latin1) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "she cannot make her mailboxes";

  const RunResult r = run_tool(dir, {"-hash", "2", "-path", "spool"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const std::string& shown :
       {std::string("ev\\302\\2332J\xc3\xa9"), std::string("ev\\2332J\xe9")}) {
    const std::string line = "Move spool/" + shown + " --> spool/e/v/" + shown + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
  }
  EXPECT_EQ(r.out.find('\x9b'), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir + "/skerrow.log"), r.out);
  remove_tree(dir);
}

}  // namespace
