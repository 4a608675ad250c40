#include "convert/relocate.h"

#include <errno.h>
#include <string.h>

#include "convert/move.h"
#include "layout/hashed_path.h"

namespace {

// Where the entry being placed is and where it belongs; kept from one entry
// to the next so that placing an entry allocates nothing.
std::string source_path;
std::string destination_path;

// Works out where `name` belongs into destination_path, and where it is into
// source_path; returns 1 and announces the move when the two differ.
int announce_move(const std::string& name, const std::string& directory,
                  const ConvertOptions& options) {
  // Without a separator the key is the name itself; no copy needed.
  if (options.separator > 0) {
    write_hashed_path(&destination_path, hash_key(name, options.separator), name, options.scheme,
                      run_state.root);
  } else {
    write_hashed_path(&destination_path, name, name, options.scheme, run_state.root);
  }
  source_path.assign(directory);
  source_path += '/';
  source_path += name;
  forward_slashes(&destination_path);
  forward_slashes(&source_path);
  if (destination_path == source_path) return 0;
  log_note("Move %s --> %s\n", source_path.c_str(), destination_path.c_str());
  return 1;
}

}  // namespace

void forward_slashes(std::string* path) {
  // Paths almost never hold a backslash; memchr skips to each one instead of
  // looking at every byte in turn.
  char* end = &(*path)[0] + path->size();
  for (char* at = &(*path)[0]; (at = static_cast<char*>(memchr(at, '\\', end - at))) != nullptr;) {
    *at++ = '/';
  }
}

int relocate_file(const std::string& name, const std::string& directory,
                  const ConvertOptions& options) {
  if (!announce_move(name, directory, options)) return 1;
  if (options.perform != 1) return 0;
  return move_with_fallback(source_path, destination_path);
}

int relocate_bin_directory(const std::string& name, const std::string& directory,
                           const ConvertOptions& options) {
  log_note("Processing Bin Directory %s\n", name.c_str());
  if (!announce_move(name, directory, options)) return 1;
  if (options.perform != 1) return 0;
  if (rename_creating_parents(source_path, destination_path, 1) == 0) return 1;
  log_error("Rename FAILED %s %s %s\n", strerror(errno), source_path.c_str(),
            destination_path.c_str());
  return 0;
}
