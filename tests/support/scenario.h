// Whole runs of the binary on a small spool, checked line by line: the lines
// a run prints and logs follow the order in which the walk meets the
// entries, which is the reverse of the order the file system lists them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/spool.h"

using Lines = std::vector<std::string>;
using EntryLines = std::map<std::string, Lines>;

inline std::string move(const std::string& from, const std::string& to) {
  return "Move " + from + " --> " + to;
}

inline Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The indexes in `lines` of the lines equal to one of `counted`: the lines a
// run counts as errors, for as_log.
inline std::vector<int> indexes_of(const Lines& lines, const Lines& counted) {
  std::vector<int> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::find(counted.begin(), counted.end(), lines[i]) != counted.end()) {
      found.push_back(static_cast<int>(i));
    }
  }
  return found;
}

// A temporary directory holding an empty "spool"; runs work in the directory
// and name the spool "spool".
class SpoolScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    make_dir(at("spool"));
  }
  void TearDown() override { remove_tree(dir_); }

  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }

  void mailbox(const std::string& rel) { write_file(at(rel), "mail of " + rel + "\n"); }

  // What the walk of `rel_dir` prints: its header, then the lines of each
  // entry in the reverse of the directory's listing order. Entries without
  // lines (in place, or passed over) print nothing. Lists the directory now:
  // call it before the run changes the directory.
  Lines walk(const std::string& rel_dir, const EntryLines& entries) const {
    Lines lines = {"Processing Directory " + rel_dir};
    Lines names = listing_order(at(rel_dir));
    std::reverse(names.begin(), names.end());
    for (const std::string& name : names) {
      auto it = entries.find(name);
      if (it != entries.end()) lines = concat(lines, it->second);
    }
    return lines;
  }

  // Checks a finished run: exit status 0 (1 when errors were counted),
  // standard error `err`, standard
  // output `lines`, and the log in `log_dir` holding the same lines with
  // "ERROR: " before those at the indexes `errors`.
  void expect_output(const RunResult& r, const Lines& lines, const std::vector<int>& errors,
                     const std::string& err = "", const std::string& log_dir = "") const {
    EXPECT_EQ(r.status, errors.empty() ? 0 : 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, join_lines(lines));
    const std::string log = (log_dir.empty() ? dir_ : log_dir) + "/skerrow.log";
    EXPECT_EQ(read_file(log), as_log(lines, errors));
  }

  // Runs the tool in the scenario's directory and checks it as expect_output.
  void expect_run(const Lines& args, const Lines& lines, const std::vector<int>& errors = {}) {
    expect_output(run_tool(dir_, args), lines, errors);
  }

  std::string dir_;
};
