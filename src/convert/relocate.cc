#include "convert/relocate.h"

#include <errno.h>
#include <string.h>

#include "convert/bin_copy.h"
#include "convert/census.h"
#include "convert/copy.h"
#include "convert/move.h"
#include "convert/one_byte.h"
#include "convert/platform.h"

namespace {

// Where the entry being placed is and where it belongs; kept from one entry
// to the next so that placing an entry allocates nothing.
std::string source_path;
std::string destination_path;
LetterPath destination_levels;

// Works out where `name`, whose destination find_destination has found,
// is into source_path; returns 1 and announces the move when the two name
// different places.
int announce_move(const std::string& name, const SpoolDir& dir) {
  source_path.assign(dir.path);
  source_path += '/';
  source_path += name;
  forward_slashes(&source_path);
  if (destination_levels.relative == dir.relative) return 0;
  log_note("Move %s --> %s\n", source_path.c_str(), destination_path.c_str());
  return 1;
}

// 1 when a letter directory of the announced move is blocked by a copy of
// a mailbox whose name stands at more than one place: moving that copy out
// of the way, ahead of its turn, would give it the name's place.
int duplicate_in_the_way(const ConvertOptions& options) {
  std::string parent;
  std::string level;
  std::string its_destination;
  LetterPath its_levels;
  for (std::size_t i = 0; i < destination_levels.ends.size(); ++i) {
    const std::size_t size = destination_levels.sizes[i];
    level.assign(destination_path, destination_levels.ends[i] - size, size);
    destination_of(level, options, &its_destination, &its_levels);
    if (census_duplicate_in(level, parent, its_levels.relative)) return 1;
    parent = parent.empty() ? level : parent + "/" + level;
  }
  return 0;
}

// The open destination directory of the announced move, creating missing
// letter directories and moving a one-byte mailbox out of their way; -1 with
// errno when there is none to use.
int destination_dir(const ConvertOptions& options) {
  const int fd = open_letter_dir(destination_path, destination_levels, 1);
  if (fd < 0 && errno == ENOTDIR) {
    if (!duplicate_in_the_way(options)) {
      return open_blocked_letter_dir(source_path, destination_path, destination_levels, options);
    }
    errno = ENOTDIR;
  }
  return fd;
}

}  // namespace

const LetterPath& find_destination(const std::string& name, const ConvertOptions& options) {
  destination_of(name, options, &destination_path, &destination_levels);
  return destination_levels;
}

int relocate_file(const std::string& name, std::uint64_t inode, const SpoolDir& dir,
                  const ConvertOptions& options) {
  if (names_one_byte_mailbox(name, dir)) {
    // One that would have to move a duplicate out of its way
    // (duplicate_in_the_way) fails, after its Move line.
    if (options.perform == 1 && destination_levels.relative != dir.relative &&
        duplicate_in_the_way(options)) {
      announce_move(name, dir);
      report_rename_failure(destination_path, destination_levels, ENOTDIR);
      return 0;
    }
    return place_one_byte(name, dir, options);
  }
  if (!announce_move(name, dir)) return 1;
  if (options.perform != 1) return 0;
  int to_dir = destination_dir(options);
  if (to_dir < 0) {
    report_rename_failure(destination_path, destination_levels, errno);
    return 0;
  }
  return move_listed_file(dir.fd, to_dir, name, inode, source_path, destination_path);
}

int relocate_bin_directory(const std::string& name, std::uint64_t inode, const SpoolDir& dir,
                           const ConvertOptions& options) {
  log_note("Processing Bin Directory %s\n", name.c_str());
  if (!announce_move(name, dir)) return 1;
  if (options.perform != 1) return 0;
  int to_dir = destination_dir(options);
  if (to_dir >= 0 && rename_noreplace(dir.fd, name.c_str(), to_dir, name.c_str(), 1) == 0) {
    return arrived_as_listed(dir.fd, to_dir, name, DT_DIR, inode, source_path, destination_path);
  }
  if (to_dir >= 0 && errno == EXDEV) {
    // Nothing moved: the copy takes the tree the name leads to now, so that
    // must be the one listed. One gone meanwhile is the copy's to report.
    if (platform->leads_to(dir.fd, name.c_str(), DT_DIR, inode) == 0) {
      return report_changed_since_listed(source_path);
    }
    errno = EXDEV;
    return copy_bin_directory(dir.fd, to_dir, name, source_path, destination_path);
  }
  log_error("Rename FAILED %s %s %s\n", strerror(errno), source_path.c_str(),
            destination_path.c_str());
  return 0;
}
