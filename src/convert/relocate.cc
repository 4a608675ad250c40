#include "convert/relocate.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "convert/move.h"
#include "layout/hashed_path.h"

namespace {

// Works out where `name` belongs; returns 1 and announces the move when that
// differs from where it is.
int announce_move(const std::string& name, const std::string& directory,
                  const ConvertOptions& options, std::string* source, std::string* destination) {
  *destination = hashed_path(hash_key(name, options.separator), name, options.scheme,
                             run_state.root);
  *source = directory + "/" + name;
  forward_slashes(destination);
  forward_slashes(source);
  if (*destination == *source) return 0;
  log_note("Move %s --> %s\n", source->c_str(), destination->c_str());
  return 1;
}

}  // namespace

void forward_slashes(std::string* path) { std::replace(path->begin(), path->end(), '\\', '/'); }

int relocate_file(const std::string& name, const std::string& directory,
                  const ConvertOptions& options) {
  std::string source, destination;
  if (!announce_move(name, directory, options, &source, &destination)) return 1;
  if (options.perform != 1) return 0;
  return move_with_fallback(source, destination);
}

int relocate_bin_directory(const std::string& name, const std::string& directory,
                           const ConvertOptions& options) {
  log_note("Processing Bin Directory %s\n", name.c_str());
  std::string source, destination;
  if (!announce_move(name, directory, options, &source, &destination)) return 1;
  if (options.perform != 1) return 0;
  if (rename_noreplace(source, destination, 1) == 0) return 1;
  if (errno == ENOENT) {
    make_parent_dirs(destination);
    if (rename_noreplace(source, destination, 1) == 0) return 1;
  }
  log_error("Rename FAILED %s %s %s\n", strerror(errno), source.c_str(), destination.c_str());
  return 0;
}
