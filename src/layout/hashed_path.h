// Where a mailbox or ".bin" directory belongs in the spool. Pure computation:
// no file-system access and no messages.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>
#include <vector>

// 1 when `text` starts with `prefix`. The first byte tells nearly every name
// (or message) apart without a call.
inline int starts_with(const char* text, const char* prefix) {
  return text[0] == prefix[0] && strncmp(text, prefix, strlen(prefix)) == 0;
}

// 1 when `name` is a ".bin" directory's name (".bin" or ".BIN" anywhere in
// it): such a directory moves as a whole, as a mailbox does.
int names_bin_directory(const char* name);

// The part of `name` that is hashed: the text after the first `separator`
// byte when the separator is above 0 and occurs in the name (possibly empty),
// otherwise the whole name.
std::string hash_key(const std::string& name, int separator);

// The letter directories `key` goes to under `scheme`, into `letters`;
// returns how many (0 to 2).
int hash_letters(const std::string& key, int scheme, char letters[2]);

// The destination of entry `name` under `scheme`: root + letter prefix + "/" +
// name. Scheme 1 adds one letter from the first four bytes of the lowered key,
// scheme 2 adds the key's first and second bytes as two levels, any other
// scheme adds nothing. The root and the name are used exactly as given.
std::string hashed_path(const std::string& key, const std::string& name, int scheme,
                        const std::string& root);

// Like hashed_path, but writes the destination into `*destination`, reusing
// its storage: the walk places every entry through it without an allocation.
void write_hashed_path(std::string* destination, const std::string& key, const std::string& name,
                       int scheme, const std::string& root);

// The letter directories a destination text names below the root: the
// components between the root text and the entry's name, "\" read as "/",
// empty and "." components left out (they name the directory itself).
struct LetterPath {
  std::string relative;            // the levels joined with "/", "" for the root
  std::vector<std::size_t> ends;   // where each level's name ends in the text
  std::vector<std::size_t> sizes;  // the length of each level's name
};

// Splits `destination` (the root text, then letter levels, then the entry's
// name) into `*levels`, reusing their storage.
void letter_path_of(const std::string& destination, std::size_t root_length, LetterPath* levels);
