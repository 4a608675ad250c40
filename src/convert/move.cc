#include "convert/move.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "convert/copy.h"
#include "convert/platform.h"
#include "run/report.h"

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

int move_listed_file(int from_dir, int to_dir, const std::string& name, std::uint64_t inode,
                     const std::string& source, const std::string& destination) {
  if (rename_noreplace(from_dir, name.c_str(), to_dir, name.c_str(), 0) != 0) {
    if (errno == EXDEV) return copy_mailbox(from_dir, to_dir, name, inode, source, destination);
    log_error("Rename failed %s\n", strerror(errno));
    return 0;
  }
  return arrived_as_listed(from_dir, to_dir, name, DT_REG, inode, source, destination);
}
