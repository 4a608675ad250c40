// The progress line and the closing summary a run shows when standard error
// is a terminal, driven through a pseudo-terminal: the figures of a known
// spool, updates while the run works, the line cleared at the end and kept
// to the terminal's width, and nothing of it on standard output, in the log,
// or anywhere without a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/fault.h"
#include "support/spool.h"

namespace {

using Lines = std::vector<std::string>;

constexpr int kUsers = 20000;
// Every regular file and ".bin" directory the census lists in the spool
// make_spool builds.
constexpr int kEntries = kUsers + 9;
// A name that would set a terminal's title and ring its bell.
const char kHostile[] = "evil\033]0;owned\007";

// A flat spool of kUsers mailboxes "user00000" ... (all into u/s under
// -hash 2), plus: alice, bob and alice.bin to move; carol.lock, a lock file
// left alone; a name holding terminal controls; "dup" at the root and in
// the letter directory x, neither its place (both stay); "carl" at the root
// and at its place c/a (its move fails); a symbolic link, no mailbox.
std::string make_spool() {
  const std::string dir = make_temp_dir();
  const std::string spool = dir + "/spool";
  make_dir(spool);
  char name[32];
  for (int i = 0; i < kUsers; ++i) {
    std::snprintf(name, sizeof name, "/user%05d", i);
    write_file(spool + name, "");
  }
  for (const char* user : {"alice", "bob", "carol.lock", "dup", "carl"}) {
    write_file(spool + "/" + user, std::string("mail of ") + user + "\n");
  }
  write_file(spool + "/" + kHostile, "mail\n");
  make_dir(spool + "/alice.bin");
  make_dir(spool + "/x");
  write_file(spool + "/x/dup", "the other dup\n");
  make_dir(spool + "/c");
  make_dir(spool + "/c/a");
  write_file(spool + "/c/a/carl", "carl at his place\n");
  if (symlink("alice", (spool + "/link").c_str()) != 0) std::abort();
  return dir;
}

struct TerminalRun {
  std::string out;  // standard output (a pipe), unless it went to the terminal
  std::string terminal;
  int status = -1;
};

struct TerminalSetup {
  int columns = 80;
  int stdout_on_terminal = 0;
  // Read standard output slowly, so that the run takes long enough to
  // update its line several times.
  int slow = 0;
  // Once this many progress lines have been read: the new width, or a
  // signal to send.
  std::size_t after_lines = 0;
  int resize_to = 0;
  int signal_number = 0;
};

// The progress lines of the walk drawn so far (not those of the census's
// listing, which come before any move).
std::size_t count_progress_lines(const std::string& terminal) {
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = terminal.find("\033[K", at)) != std::string::npos; at += 3) {
    const std::size_t start = terminal.rfind('\r', at);
    if (start != std::string::npos && terminal.find(" entries (", start) < at) lines++;
  }
  return lines;
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Runs the binary in `cwd` with standard error (and, when asked, standard
// output) on a fresh pseudo-terminal of `setup.columns` columns, which is
// its controlling terminal, as a shell's foreground job has it.
TerminalRun run_on_terminal(const std::string& cwd, const Lines& args, const TerminalSetup& setup) {
  struct termios raw;
  cfmakeraw(&raw);  // the bytes as written, no "\r\n" for "\n"
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(setup.columns);
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, &raw, &size) != 0) std::abort();
  int out[2];
  if (pipe(out) != 0) std::abort();
  const pid_t pid =
      spawn_tool(cwd, args, setup.stdout_on_terminal ? slave : out[1], slave, nullptr, [&] {
        // The terminal is its controlling one, as a
        // foreground job's is.
        setsid();
        ioctl(2, TIOCSCTTY, 0);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(master);
        close(out[0]);
      });
  close(slave);
  close(out[1]);
  TerminalRun run;
  int out_open = 1;
  int terminal_open = 1;
  int acted = 0;
  long long next_read = 0;
  const long long deadline = now_ms() + 60000;
  char buffer[65536];
  while ((out_open || terminal_open) && now_ms() < deadline) {
    struct pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
    const int reading_out = out_open && (!setup.slow || now_ms() >= next_read);
    const int n = poll(fds, reading_out ? 2 : 1, 20);
    if (n < 0) continue;
    if (fds[0].revents != 0) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      // The last holder of the terminal's other side has gone: EIO.
      if (got <= 0) {
        terminal_open = 0;
      } else {
        run.terminal.append(buffer, static_cast<std::size_t>(got));
      }
    }
    if (reading_out && fds[1].revents != 0) {
      const ssize_t got = read(out[0], buffer, sizeof buffer);
      if (got <= 0) {
        out_open = 0;
      } else {
        run.out.append(buffer, static_cast<std::size_t>(got));
        next_read = now_ms() + 120;
      }
    }
    if (!acted && setup.after_lines > 0 &&
        count_progress_lines(run.terminal) >= setup.after_lines) {
      acted = 1;
      if (setup.resize_to > 0) {
        size.ws_col = static_cast<unsigned short>(setup.resize_to);
        ioctl(master, TIOCSWINSZ, &size);
      }
      if (setup.signal_number != 0) kill(pid, setup.signal_number);
    }
  }
  close(master);
  close(out[0]);
  kill_when_overdue(pid, 30);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// What the terminal showed, split at each carriage return: progress lines
// ("TEXT\033[K"), the clears ("\033[K") and, last, the clear with the
// summary after it.
Lines terminal_pieces(const std::string& terminal) {
  Lines pieces;
  std::size_t start = 0;
  while (start < terminal.size()) {
    EXPECT_EQ(terminal[start], '\r') << "text outside a progress line at " << start;
    std::size_t end = terminal.find('\r', start + 1);
    if (end == std::string::npos) end = terminal.size();
    pieces.push_back(terminal.substr(start + 1, end - start - 1));
    start = end;
  }
  return pieces;
}

// The summary with its time taken replaced by "T".
std::string timeless(const std::string& summary) {
  return std::regex_replace(summary, std::regex("in [0-9]+\\.[0-9] s"), "in T");
}

struct Progress {
  std::size_t walked;
  std::size_t total;
  int rated;  // it shows the rate and the time left
};

// The progress lines of `pieces` that show the walk's count.
std::vector<Progress> walk_lines(const Lines& pieces, const std::regex& shape) {
  std::vector<Progress> lines;
  for (const std::string& piece : pieces) {
    std::smatch m;
    if (std::regex_match(piece, m, shape)) {
      lines.push_back({std::stoul(m[1].str()), std::stoul(m[2].str()), m[3].matched ? 1 : 0});
    }
  }
  return lines;
}

// 1 when the terminal got no control but the progress line's own: a
// carriage return, "\033[K" and the summary's newline.
int only_own_controls(const std::string& terminal) {
  const std::string rest = std::regex_replace(terminal, std::regex("\033\\[K"), "");
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c == '\r' || (c == '\n' && i + 1 == rest.size())) continue;
    if (c < 0x20 || c == 0x7f) return 0;
  }
  return 1;
}

struct ModeCase {
  const char* mode;  // the option, "" for a dry run
  // The summary, its time as "T".
  const char* summary;
  // A progress line of the walk: its count, the total and the rest.
  const char* shape;
};

const ModeCase kModes[] = {
    {"-doit",
     "Done in T: 20004 moved, 1 failed; left where they are: 1 name at more than one place; 8 "
     "letter directories made\n",
     "([0-9]+)/([0-9]+) entries \\([0-9]+%\\), [0-9]+ moved, [0-9]+ failed"
     "(, [0-9]+/s, [0-9:]+ s? ?left)?\033\\[K"},
    {"-check",
     "Checked in T: -doit would move 20004, 1 would fail; would stay where they are: 1 name at "
     "more than one place; 8 letter directories to make\n",
     "([0-9]+)/([0-9]+) entries \\([0-9]+%\\), [0-9]+ to move, [0-9]+ would fail"
     "(, [0-9]+/s, [0-9:]+ s? ?left)?\033\\[K"},
    // carl's copy at its place keeps it: the other copy's move fails, and
    // the line naming both places is part of that failure, counted once. A
    // dry run cannot know that the move fails: that is learned when the move
    // finds its place taken.
    {"",
     "Dry run in T: -doit would move 20005; would stay where they are: 1 name at more than one "
     "place\n",
     "([0-9]+)/([0-9]+) entries \\([0-9]+%\\), [0-9]+ to move(, [0-9]+/s, [0-9:]+ s? ?left)?"
     "\033\\[K"},
};

Lines with_mode(const char* mode) {
  Lines args = {"-hash", "2", "-path", "spool"};
  if (*mode != '\0') args.push_back(mode);
  return args;
}

TEST(Progress, ShowsTheFiguresOfAKnownSpoolAndClearsItsLine) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.mode);
    const std::string dir = make_spool();
    TerminalSetup setup;
    setup.slow = 1;
    const TerminalRun run = run_on_terminal(dir, with_mode(c.mode), setup);
    EXPECT_EQ(run.status, 1);  // the duplicates are counted errors
    const Lines pieces = terminal_pieces(run.terminal);
    ASSERT_GE(pieces.size(), 2u) << run.terminal;
    // Cleared, then the summary on a line of its own, and nothing after it.
    EXPECT_EQ(timeless(pieces.back()), std::string("\033[K") + c.summary);
    const std::vector<Progress> lines = walk_lines(pieces, std::regex(c.shape));
    // Updated while it worked, the count growing towards the census's total.
    ASSERT_GE(lines.size(), 2u) << run.terminal;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].total, static_cast<std::size_t>(kEntries));
      EXPECT_LE(lines[i].walked, lines[i].total);
      if (i > 0) {
        EXPECT_GE(lines[i].walked, lines[i - 1].walked);
      }
    }
    EXPECT_GT(lines.back().walked, lines.front().walked);
    // Once the walk has gone on for a second, the rate and the time left.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const Progress& p) { return p.rated; }))
        << run.terminal;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      const std::string& piece = pieces[i];
      EXPECT_TRUE(std::regex_match(piece, std::regex(c.shape)) ||
                  std::regex_match(piece, std::regex("Listing the spool: [0-9]+ entries\033\\[K")))
          << piece;
      EXPECT_LE(piece.size(), 79u + 3);
    }
    // No name reaches the terminal, so neither do its controls.
    EXPECT_TRUE(only_own_controls(run.terminal)) << run.terminal;
    EXPECT_EQ(run.terminal.find("evil"), std::string::npos);

    // Standard output and the log are those of a run without a terminal.
    const std::string plain_dir = make_spool();
    const RunResult plain = run_tool(plain_dir, with_mode(c.mode));
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.status, run.status);
    const std::string expected_out = std::regex_replace(plain.out, std::regex(plain_dir), dir);
    EXPECT_EQ(run.out, expected_out);
    EXPECT_EQ(
        read_file(dir + "/skerrow.log"),
        std::regex_replace(read_file(plain_dir + "/skerrow.log"), std::regex(plain_dir), dir));
    EXPECT_EQ(tree_of(dir + "/spool"), tree_of(plain_dir + "/spool"));
    remove_tree(dir);
    remove_tree(plain_dir);
  }
}

TEST(Progress, KeepsToTheTerminalsWidthAndFollowsItsChanges) {
  const std::string dir = make_spool();
  TerminalSetup setup;
  setup.slow = 1;
  setup.columns = 50;
  // The line follows a change at its next drawing, and the walk may draw
  // only twice while its output waits on the slow reader: the change comes
  // after the first line.
  setup.after_lines = 1;
  setup.resize_to = 24;
  const TerminalRun run = run_on_terminal(dir, with_mode(""), setup);
  EXPECT_EQ(run.status, 1);
  const Lines pieces = terminal_pieces(run.terminal);
  // A line before the change, one after it, and the summary.
  ASSERT_GE(pieces.size(), 3u) << run.terminal;
  std::size_t narrow = 0;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::size_t shown = pieces[i].size() - 3;  // without "\033[K"
    EXPECT_LE(shown, 49u) << pieces[i];
    if (shown <= 23) narrow++;
  }
  // The line before the final clear was drawn after the change.
  EXPECT_LE(pieces[pieces.size() - 2].size() - 3, 23u) << pieces[pieces.size() - 2];
  EXPECT_GE(narrow, 1u);
  // The summary is a line of its own, not cut to the width.
  EXPECT_NE(pieces.back().find("-doit would move 20005"), std::string::npos) << pieces.back();
  remove_tree(dir);
}

// Standard output on the same terminal: the line steps aside for each
// message and comes back below it, so the messages read as without it.
TEST(Progress, StepsAsideForMessagesOnTheSameTerminal) {
  const std::string dir = make_spool();
  TerminalSetup setup;
  setup.stdout_on_terminal = 1;
  const TerminalRun run = run_on_terminal(dir, with_mode(""), setup);
  EXPECT_EQ(run.status, 1);
  const std::string plain_dir = make_spool();
  const RunResult plain = run_tool(plain_dir, with_mode(""));
  const std::string messages =
      std::regex_replace(run.terminal, std::regex("\r[^\r\n]*\033\\[K"), "");
  const std::string expected = std::regex_replace(plain.out, std::regex(plain_dir), dir);
  ASSERT_GE(messages.size(), expected.size());
  EXPECT_EQ(messages.substr(0, expected.size()), expected);
  EXPECT_EQ(timeless(messages.substr(expected.size())),
            std::string("Dry run in T: -doit would move 20005; would stay where they are: 1 name "
                        "at more than one place\n"));
  remove_tree(dir);
  remove_tree(plain_dir);
}

// A run stopped by SIGTERM says so, and what it moved: every Move line
// without an error line after it.
TEST(Progress, SaysWhatAStoppedRunDid) {
  const std::string dir = make_spool();
  TerminalSetup setup;
  setup.slow = 1;
  setup.after_lines = 2;
  setup.signal_number = SIGTERM;
  const TerminalRun run = run_on_terminal(dir, with_mode("-doit"), setup);
  EXPECT_EQ(run.status, 143);
  int moves = 0;
  for (std::size_t at = 0; (at = run.out.find("\nMove ", at)) != std::string::npos; ++at) moves++;
  EXPECT_GT(moves, 0);
  EXPECT_LT(moves, kEntries);
  const Lines pieces = terminal_pieces(run.terminal);
  ASSERT_FALSE(pieces.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(pieces.back(), m,
                               std::regex("\033\\[KStopped after [0-9]+\\.[0-9] s, run again to "
                                          "finish: ([0-9]+) moved, ([0-9]+) failed;.*\n")))
      << pieces.back();
  // Each Move line is a move done, or one that failed.
  EXPECT_EQ(std::stoi(m[1].str()) + std::stoi(m[2].str()), moves);
  remove_tree(dir);
}

// A copy to another file system waits for a held lock, then leaves the
// mailbox where it is: a failed move, counted as locked.
TEST(Progress, CountsALockedMailboxAmongTheFailed) {
  const std::string dir = make_temp_dir();
  make_dir(dir + "/spool");
  make_dir(dir + "/spool/a");
  const std::string why = mount_private_tmpfs(dir + "/spool/a", "size=64k,mode=0755");
  if (!why.empty()) GTEST_SKIP() << why;
  write_file(dir + "/spool/abc", "mail\n");
  write_file(dir + "/spool/abc.lock", std::to_string(getpid()) + "\n");
  write_file(dir + "/spool/bob", "mail\n");
  const TerminalRun run = run_on_terminal(dir, with_mode("-doit"), TerminalSetup());
  EXPECT_EQ(run.status, 1);
  const Lines pieces = terminal_pieces(run.terminal);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(timeless(pieces.back()),
            "\033[KDone in T: 1 moved, 1 failed; left where they are: 1 locked; 3 letter "
            "directories made\n");
  EXPECT_NE(run.out.find("Rename failed mailbox is locked"), std::string::npos) << run.out;
  umount2((dir + "/spool/a").c_str(), MNT_DETACH);
  remove_tree(dir);
}

TEST(Progress, NothingWithoutATerminal) {
  const std::string dir = make_spool();
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.mode);
    const RunResult r = run_tool(dir, with_mode(c.mode));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
  }
  remove_tree(dir);
}

}  // namespace
