// Runs stopped by SIGINT, SIGTERM or SIGHUP: the move in progress is finished
// or undone, the walk stops, the run closes with "Interrupted, run again to
// finish" and the warning, and the status tells which signal it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "convert/platform.h"
#include "run/report.h"
#include "run/run.h"
#include "support/fault.h"
#include "support/spool.h"

namespace {

using Lines = std::vector<std::string>;

const char kInterrupted[] = "Interrupted, run again to finish\n";

int ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads `fd` to its end, giving up after `seconds` without data.
std::string drain(int fd, int seconds) {
  std::string text;
  char buffer[65536];
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, seconds * 1000) > 0) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Runs the binary with standard output into a pipe that is not read until
// the first output has arrived and `signal_number` has been sent. Output far
// larger than the pipe holds cannot all be written before then, so the
// signal is sure to reach the walk while it runs.
RunResult run_and_signal(const std::string& cwd, const Lines& args, int signal_number) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) std::abort();
  std::FILE* err = std::tmpfile();
  const pid_t pid = spawn_tool(cwd, args, out[1], fileno(err));
  close(out[1]);
  RunResult result;
  struct pollfd p = {out[0], POLLIN, 0};
  if (poll(&p, 1, 30000) == 1) kill(pid, signal_number);
  result.out = drain(out[0], 60);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.err = read_stream(err);
  return result;
}

struct SignalCase {
  int signal_number;
  int status;
};
const SignalCase kSignals[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 143}};

TEST(Interrupt, DryRunStopsAtTheNextEntry) {
  const std::string dir = make_temp_dir();
  make_dir(dir + "/spool");
  for (int i = 0; i < 20000; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/spool/m%05d", i);
    write_file(dir + name, "");
  }
  const Lines args = {"-hash", "2", "-path", "spool"};
  const RunResult whole = run_tool(dir, args);
  ASSERT_EQ(whole.status, 0);
  const Lines before = tree_of(dir + "/spool");
  for (const SignalCase& c : kSignals) {
    SCOPED_TRACE(strsignal(c.signal_number));
    const RunResult r = run_and_signal(dir, args, c.signal_number);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    const std::string closing =
        std::string(kInterrupted) + "Warning, see skerrow.log, 1 possibly fatal errors occured\n";
    ASSERT_TRUE(ends_with(r.out, closing))
        << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 500));
    // Whole lines of the uninterrupted run, and not all of them.
    const std::string done = r.out.substr(0, r.out.size() - closing.size());
    EXPECT_TRUE(done.empty() || done.back() == '\n');
    EXPECT_LT(done.size(), whole.out.size());
    EXPECT_EQ(whole.out.compare(0, done.size(), done), 0);
    EXPECT_EQ(read_file(dir + "/skerrow.log"),
              done + "ERROR: " + kInterrupted +
                  "ERROR: Warning, see skerrow.log, 1 possibly fatal errors occured\n");
    EXPECT_EQ(tree_of(dir + "/spool"), before);
  }
  remove_tree(dir);
}

// Raised from inside the run, at a chosen point of a move, through the
// handler the run installed.
int g_signal = 0;
int g_raised = 0;

ssize_t raise_after_first_chunk(int in, off_t* in_offset, int out, off_t* out_offset, size_t length,
                                unsigned int flags) {
  ssize_t n = kRealPlatform.copy_range(in, in_offset, out, out_offset, length, flags);
  if (!g_raised) {
    g_raised = 1;
    raise(g_signal);
  }
  return n;
}

int raise_after_rename_of_abc(int old_dir, const char* old_path, int new_dir, const char* new_path,
                              unsigned int flags) {
  int result = kRealPlatform.renameat2(old_dir, old_path, new_dir, new_path, flags);
  if (result == 0 && strcmp(old_path, "abc") == 0) raise(g_signal);
  return result;
}

// A stop during a move finishes or undoes it. A signal the caller left
// ignored (SIGHUP under nohup) stays ignored: the run goes on to its end.
TEST(Interrupt, MoveInProgressIsFinishedOrUndone) {
  const std::string mail(300000, 'm');  // five chunks of the copy
  struct Case {
    const char* name;
    int signal_number;
    int status;
    void (*install)(Platform* table);
    const char* stopped_at;  // the entry whose move was under way, or null
    std::string lines;       // its lines
    int errors;              // counted, the interruption included
    int ignored;             // the signal starts ignored
  };
  const std::string copy_lines =
      "Move spool/tuvo --> spool/t/u/tuvo\nRename failed Interrupted system call\n";
  const Case kCases[] = {
      {"copy across file systems", SIGINT, 130,
       [](Platform* t) { t->copy_range = raise_after_first_chunk; }, "tuvo", copy_lines, 2, 0},
      {"copy across file systems", SIGHUP, 143,
       [](Platform* t) { t->copy_range = raise_after_first_chunk; }, "tuvo", copy_lines, 2, 0},
      {"copy across file systems, SIGHUP ignored from the start", SIGHUP, 0,
       [](Platform* t) { t->copy_range = raise_after_first_chunk; }, nullptr, "", 0, 1},
      {"rename", SIGTERM, 143, [](Platform* t) { t->renameat2 = raise_after_rename_of_abc; }, "abc",
       "Move spool/abc --> spool/a/b/abc\n", 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + ", " + strsignal(c.signal_number));
    const std::string dir = make_temp_dir();
    const std::string spool = dir + "/spool";
    make_dir(spool);
    make_dir(spool + "/t");
    const std::string skip = mount_private_tmpfs(spool + "/t", "size=1m");
    if (!skip.empty()) {
      remove_tree(dir);
      GTEST_SKIP() << skip;
    }
    write_file(spool + "/tuvo", mail);
    write_file(spool + "/abc", "mail of abc\n");
    write_file(spool + "/zed", "mail of zed\n");
    Lines order = listing_order(spool);
    std::reverse(order.begin(), order.end());
    const auto stopped =
        c.stopped_at == nullptr ? order.end() : std::find(order.begin(), order.end(), c.stopped_at);

    Platform table = kRealPlatform;
    c.install(&table);
    g_signal = c.signal_number;
    g_raised = 0;
    std::vector<int> ignored;
    if (c.ignored) ignored.push_back(c.signal_number);
    const RunResult r =
        run_skerrow_in_child(dir, {"-hash", "2", "-path", "spool", "-doit"}, table, 60, ignored);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.err, "");
    if (c.errors == 0) {
      EXPECT_EQ(r.out.find("Interrupted"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
    } else {
      const std::string warning = "Warning, see skerrow.log, " + std::to_string(c.errors) +
                                  " possibly fatal errors occured\n";
      EXPECT_TRUE(ends_with(r.out, c.lines + kInterrupted + warning)) << r.out;
      EXPECT_TRUE(ends_with(read_file(dir + "/skerrow.log"),
                            "ERROR: " + std::string(kInterrupted) + "ERROR: " + warning));
    }

    // Entries met before the interrupted one were moved, those after it
    // were not touched; the interrupted copy left only its source.
    const struct {
      const char* name;
      const char* destination;
      std::string content;
    } kEntries[] = {{"abc", "a/b/abc", "mail of abc\n"},
                    {"zed", "z/e/zed", "mail of zed\n"},
                    {"tuvo", "t/u/tuvo", mail}};
    for (const auto& e : kEntries) {
      SCOPED_TRACE(e.name);
      // A rename is atomic: the one under way is finished.
      const int moved = std::find(order.begin(), stopped, e.name) != stopped ||
                        (c.stopped_at != nullptr && std::string(e.name) == c.stopped_at &&
                         e.name != std::string("tuvo"));
      EXPECT_EQ(read_file(spool + "/" + (moved ? e.destination : e.name)), e.content);
      EXPECT_FALSE(path_exists(spool + "/" + (moved ? e.name : e.destination)));
    }
    umount2((spool + "/t").c_str(), MNT_DETACH);
    remove_tree(dir);
  }
}

// A stop at the edges of a run: before the walk starts, as the spool root is
// opened, and while the run closes. Each is caught, says so, and gives the
// status of the signal; what the run had not started stays as it was.
int g_edge_signal = 0;

int raise_at_root_open(int dir_fd, const char* path, int flags, mode_t mode) {
  if (dir_fd == AT_FDCWD) raise(g_edge_signal);
  return kRealPlatform.openat(dir_fd, path, flags, mode);
}

void raise_at_warning(int, const char* format, const std::string&, const std::string&) {
  if (strncmp(format, "Warning", 7) == 0) raise(g_edge_signal);
}

TEST(Interrupt, StopAtTheEdgesOfTheRunIsCaught) {
  enum Moment { kBeforeTheRun, kAtTheRootsOpening, kAsTheRunCloses };
  struct Case {
    const char* name;
    Moment moment;
    int moved;  // 1 when the walk ran to its end
  };
  const Case kCases[] = {
      {"before the run starts", kBeforeTheRun, 0},
      {"as the spool root is opened", kAtTheRootsOpening, 0},
      {"as the closing warning is written", kAsTheRunCloses, 1},
  };
  for (const Case& c : kCases) {
    for (const SignalCase& s : kSignals) {
      SCOPED_TRACE(std::string(c.name) + ", " + strsignal(s.signal_number));
      const std::string dir = make_temp_dir();
      make_dir(dir + "/spool");
      make_dir(dir + "/spool/i");
      write_file(dir + "/spool/alice", "mail of alice\n");
      // A name at two places: a counted error, so the run closes with the
      // warning.
      write_file(dir + "/spool/abc", "one\n");
      write_file(dir + "/spool/i/abc", "two\n");
      const Lines before = tree_of(dir + "/spool");
      std::FILE* out = std::tmpfile();
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        dup2(fileno(out), 1);
        if (chdir(dir.c_str()) != 0) _exit(126);
        reset_stop_signals();
        g_edge_signal = s.signal_number;
        Platform table = kRealPlatform;
        if (c.moment == kAtTheRootsOpening) table.openat = raise_at_root_open;
        if (c.moment == kAsTheRunCloses) report_observer = raise_at_warning;
        platform = &table;
        if (c.moment == kBeforeTheRun) {
          catch_stop_signals();
          raise(s.signal_number);
        }
        const char* argv[] = {"skerrow", "-hash", "2", "-path", "spool", "-doit", nullptr};
        const int status = run_skerrow(6, argv);
        flush_reports();
        _exit(status);
      }
      int wait_status = 0;
      waitpid(pid, &wait_status, 0);
      const std::string printed = read_stream(out);
      ASSERT_TRUE(WIFEXITED(wait_status)) << "killed by signal " << WTERMSIG(wait_status);
      EXPECT_EQ(WEXITSTATUS(wait_status), s.status) << printed;
      EXPECT_TRUE(printed.find(kInterrupted) != std::string::npos) << printed;
      if (c.moment == kAsTheRunCloses) {
        EXPECT_TRUE(ends_with(printed, std::string("occured\n") + kInterrupted)) << printed;
      }
      if (c.moment == kBeforeTheRun) {
        EXPECT_EQ(printed.find("Processing Directory"), std::string::npos) << printed;
      }
      if (c.moved) {
        EXPECT_EQ(read_file(dir + "/spool/a/l/alice"), "mail of alice\n");
      } else {
        EXPECT_EQ(tree_of(dir + "/spool"), before);
      }
      remove_tree(dir);
    }
  }
}

}  // namespace
