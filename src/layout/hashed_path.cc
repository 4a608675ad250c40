#include "layout/hashed_path.h"

#include <string.h>

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string hash_key(const std::string& name, int separator) {
  if (separator <= 0) return name;
  std::string::size_type at = name.find(static_cast<char>(separator));
  if (at == std::string::npos) return name;
  return name.substr(at + 1);
}

int hash_letters(const std::string& key, int scheme, char letters[2]) {
  if (scheme == 1) {
    // Bytes count as signed and the remainder keeps the sign of the sum:
    // existing spools were laid out that way, so bytes of 128 and above can
    // pull the letter below "a".
    int sum = 0;
    for (std::string::size_type i = 0; i < key.size() && i < 4; ++i) {
      sum += static_cast<signed char>(lower_ascii(key[i]));
    }
    letters[0] = static_cast<char>('a' + sum % 26);
    return 1;
  }
  if (scheme != 2) return 0;
  int count = 0;
  for (; count < 2 && static_cast<std::string::size_type>(count) < key.size(); ++count) {
    letters[count] = lower_ascii(key[count]);
  }
  return count;
}

void write_hashed_path(std::string* destination, const std::string& key, const std::string& name,
                       int scheme, const std::string& root) {
  std::string& path = *destination;
  path.assign(root);
  char letters[2];
  const int count = hash_letters(key, scheme, letters);
  // Scheme 2 with an empty key still writes the level's "/".
  if (scheme == 2 && count == 0) path += '/';
  for (int i = 0; i < count; ++i) {
    path += '/';
    path += letters[i];
  }
  path += '/';
  path += name;
}

std::string hashed_path(const std::string& key, const std::string& name, int scheme,
                        const std::string& root) {
  std::string path;
  write_hashed_path(&path, key, name, scheme, root);
  return path;
}

void letter_path_of(const std::string& destination, std::size_t root_length, LetterPath* levels) {
  levels->relative.clear();
  levels->ends.clear();
  levels->sizes.clear();
  // Byte by byte: find_first_of would search its set of two once a byte.
  const auto separates = [&destination](std::size_t i) {
    return destination[i] == '/' || destination[i] == '\\';
  };
  std::size_t name_start = destination.size();
  while (name_start > 0 && !separates(name_start - 1)) --name_start;
  std::size_t at = root_length;
  while (at < name_start) {
    std::size_t end = at;
    while (end < name_start && !separates(end)) ++end;
    const std::size_t size = end - at;
    if (size > 0 && !(size == 1 && destination[at] == '.')) {
      if (!levels->relative.empty()) levels->relative += '/';
      levels->relative.append(destination, at, size);
      levels->ends.push_back(end);
      levels->sizes.push_back(size);
    }
    at = end + 1;
  }
}

int names_bin_directory(const char* name) {
  return strstr(name, ".bin") != nullptr || strstr(name, ".BIN") != nullptr;
}
