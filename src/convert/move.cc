#include "convert/move.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "convert/census.h"
#include "convert/copy.h"
#include "convert/platform.h"
#include "layout/hashed_path.h"
#include "run/report.h"

namespace {

// move_with_fallback, and with `listed_inode` the check that the move took
// that file.
int move_file(int from_dir, int to_dir, const std::string& name, const std::uint64_t* listed_inode,
              const std::string& source, const std::string& destination) {
  // A mailbox moved out of a letter directory's way, ahead of the walk,
  // must not take a place its name has elsewhere too. The walk asked that
  // of what it listed before handing it here.
  if (listed_inode == nullptr) {
    LetterPath levels;
    letter_path_of(destination, run_state.root.size(), &levels);
    if (census_duplicate(name, levels.relative, nullptr)) {
      log_error("Rename failed %s\n", "Its name is at more than one place");
      return 0;
    }
  }
  if (rename_noreplace(from_dir, name.c_str(), to_dir, name.c_str(), 0) != 0) {
    if (errno == EXDEV) {
      return copy_mailbox(from_dir, to_dir, name, listed_inode, source, destination);
    }
    log_error("Rename failed %s\n", strerror(errno));
    return 0;
  }
  if (listed_inode == nullptr) return 1;
  return arrived_as_listed(from_dir, to_dir, name, DT_REG, *listed_inode, source, destination);
}

}  // namespace

int arrived_as_listed(int from_dir, int to_dir, const std::string& name, unsigned char type,
                      std::uint64_t inode, const std::string& source,
                      const std::string& destination) {
  // The rename took whatever the name led to by then, and this one look is
  // all that tells: nothing looked before it, since a name swapped before the
  // rename arrives here as another entry anyway. From here on, what stands at
  // the destination is only what its owner could put there anyway.
  const int took = platform->leads_to(to_dir, name.c_str(), type, inode);
  if (took < 0) return report_changed_since_listed(source);
  if (took == 1) return 1;
  if (rename_noreplace(to_dir, name.c_str(), from_dir, name.c_str(), type == DT_DIR) != 0) {
    log_error("Skipping %s, changed since it was listed, left at %s: %s\n", source.c_str(),
              destination.c_str(), strerror(errno));
    return 0;
  }
  return report_changed_since_listed(source);
}

int move_with_fallback(int from_dir, int to_dir, const std::string& name, const std::string& source,
                       const std::string& destination) {
  return move_file(from_dir, to_dir, name, nullptr, source, destination);
}

int move_listed_file(int from_dir, int to_dir, const std::string& name, std::uint64_t inode,
                     const std::string& source, const std::string& destination) {
  return move_file(from_dir, to_dir, name, &inode, source, destination);
}
