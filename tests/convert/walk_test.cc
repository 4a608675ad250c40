// The walk over a listing whose entries carry no type, as some file systems
// give it: the type must then come from the entry itself, never from the
// target of a link.
#include "convert/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "convert/platform.h"
#include "run/report.h"
#include "support/fault.h"
#include "support/spool.h"

namespace {

int g_untyped = 0;

struct dirent* read_without_types(DIR* dir) {
  struct dirent* entry = kRealPlatform.readdir(dir);
  if (entry != nullptr) {
    entry->d_type = DT_UNKNOWN;
    g_untyped++;
  }
  return entry;
}

class UntypedListing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { work_in_temp_dir(); }
  void SetUp() override {
    dir_ = make_temp_dir();
    table_ = kRealPlatform;
    table_.readdir = read_without_types;
    platform = &table_;
    run_state = RunState();
    g_untyped = 0;
  }
  void TearDown() override {
    platform = &kRealPlatform;
    run_state = RunState();
    remove_tree(dir_);
  }
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
  Platform table_;
};

TEST_F(UntypedListing, TypeComesFromTheEntryNotFromWhereALinkPoints) {
  make_dir(at("spool"));
  make_dir(at("spool/t"));
  make_dir(at("spool/x.bin"));
  make_dir(at("spool/long"));
  write_file(at("spool/abc"), "mail\n");
  ASSERT_EQ(symlink("t", at("spool/d").c_str()), 0);
  ASSERT_EQ(symlink("abc", at("spool/f").c_str()), 0);

  DIR* listing = opendir(at("spool").c_str());
  ASSERT_NE(listing, nullptr);
  DirSnapshot snapshot;
  EXPECT_EQ(list_directory(listing, dirfd(listing), &snapshot), 1);
  closedir(listing);
  std::map<std::string, int> types;
  for (const ListEntry& entry : snapshot.entries) {
    types[entry_name(snapshot, entry)] = static_cast<int>(entry.type == DT_DIR);
  }
  EXPECT_EQ(g_untyped, 8);  // the six entries, "." and ".."
  EXPECT_EQ(types, (std::map<std::string, int>{
                       {"t", 1}, {"x.bin", 1}, {"long", 1}, {"abc", 0}, {"d", 0}, {"f", 0}}));

  // A one-byte link to a directory is never a letter directory to enter,
  // nor a mailbox to place.
  run_state.root = at("spool");
  ConvertOptions options;
  options.scheme = 2;
  // In a child: the walk fences the process it runs in to the spool.
  const std::string out = capture_stdout([&] {
    pid_t pid = fork();
    if (pid == 0) {
      walk_root(open(at("spool").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), at("spool"),
                options);
      flush_reports();
      _exit(0);
    }
    waitpid(pid, nullptr, 0);
  });
  const std::string spool = at("spool");
  for (const std::string& line : std::vector<std::string>{
           "Processing Directory " + spool + "/t\n",
           "Skipping " + spool + "/d, a symbolic link is no mailbox\n",
           "Processing Bin Directory x.bin\n", "Skipping long directory name long\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
  }
  EXPECT_EQ(out.find("Processing Directory " + spool + "/d\n"), std::string::npos) << out;
}

// What a run pays the file system: each directory that was there before it
// is read once (the census and the walk share that listing), and a moved
// mailbox costs its rename and one look at what arrived, no look before.
int g_record = -1;  // where the child notes its listings and looks

void note(const std::string& line) {
  if (write(g_record, line.data(), line.size()) < 0) _exit(120);
}

DIR* noted_fdopendir(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0) note("list " + std::to_string(st.st_ino) + "\n");
  return kRealPlatform.fdopendir(fd);
}

int noted_fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
  note(std::string("look ") + path + "\n");
  return kRealPlatform.fstatat(dir_fd, path, st, flags);
}

TEST(RunCost, EachDirectoryIsReadOnceAndEachMoveLookedAtOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> spool;  // mailboxes, below the root
    std::vector<std::string> args;
    int looks;  // per moved mailbox
  };
  const Case kCases[] = {
      {"flat to two levels",
       {"alice", "bob", "carol", "z/z/zed"},
       {"-hash", "2", "-path", "spool", "-doit"},
       1},
      {"two levels to flat",
       {"a/l/alice", "b/o/bob", "c/a/carol"},
       {"-hash", "0", "-path", "spool", "-doit"},
       1},
      {"a dry run", {"alice", "bob", "carol", "z/z/zed"}, {"-hash", "2", "-path", "spool"}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string dir = make_temp_dir();
    make_dir(dir + "/spool");
    for (const std::string& rel : c.spool) {
      for (std::size_t slash = rel.find('/'); slash != std::string::npos;
           slash = rel.find('/', slash + 1)) {
        make_dir(dir + "/spool/" + rel.substr(0, slash));
      }
      write_file(dir + "/spool/" + rel, "mail\n");
    }
    // The directories there before the run, by inode.
    std::map<std::string, int> listings;
    for (const std::string& line : tree_of(dir + "/spool")) {
      if (line.back() != '/') continue;
      struct stat st;
      ASSERT_EQ(stat((dir + "/spool/" + line).c_str(), &st), 0);
      listings[std::to_string(st.st_ino)] = 0;
    }
    struct stat root;
    ASSERT_EQ(stat((dir + "/spool").c_str(), &root), 0);
    listings[std::to_string(root.st_ino)] = 0;
    g_record = open((dir + "/record").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(g_record, 0);
    Platform table = kRealPlatform;
    table.fdopendir = noted_fdopendir;
    table.fstatat = noted_fstatat;
    const RunResult r = run_skerrow_in_child(dir, c.args, table);
    close(g_record);
    EXPECT_EQ(r.status, 0) << r.out;

    std::map<std::string, int> looks;
    std::istringstream record(read_file(dir + "/record"));
    for (std::string word, what; record >> word >> what;) {
      if (word == "list" && listings.count(what) != 0) listings[what]++;
      if (word == "look") looks[what]++;
    }
    for (const auto& listed : listings) {
      EXPECT_EQ(listed.second, 1) << "directory of inode " << listed.first;
    }
    for (const std::string& rel : c.spool) {
      const std::string name = rel.substr(rel.rfind('/') + 1);
      if (name == "zed") continue;  // in its place already
      EXPECT_EQ(looks[name], c.looks) << name;
    }
    remove_tree(dir);
  }
}

}  // namespace
