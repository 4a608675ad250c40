// Placing one spool entry where the chosen layout wants it.
#pragma once

#include <string>

#include "run/report.h"

// Turns every "\" in `path` into "/".
void forward_slashes(std::string* path);

// Places the mailbox file `name` found in `directory`: announces
// "Move %s --> %s\n" when it is not where the layout wants it and, when the
// run performs, moves it. Returns 1 when in place or moved, 0 otherwise.
int relocate_file(const std::string& name, const std::string& directory,
                  const ConvertOptions& options);

// Places the ".bin" directory `name` found in `directory` as a whole, by
// rename only: a directory is never copied. Returns like relocate_file.
int relocate_bin_directory(const std::string& name, const std::string& directory,
                           const ConvertOptions& options);
