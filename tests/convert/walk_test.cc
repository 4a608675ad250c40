// The walk over a listing whose entries carry no type, as some file systems
// give it: the type must then come from the entry itself, never from the
// target of a link.
#include "convert/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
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
    types[entry_name(snapshot, entry)] = static_cast<int>(entry.is_directory);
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

}  // namespace
