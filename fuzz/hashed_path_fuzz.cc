// Random names, separators, schemes and roots for the layout rule. The input's
// first byte is the scheme (as a signed byte), the second the separator (as a
// signed byte), then the root up to the first zero byte, then the name. Every
// destination must read root + letter directories + "/" + name, with the
// letter directories the scheme allows and independent of upper case.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "layout/hashed_path.h"

namespace {

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int scheme = static_cast<int8_t>(data[0]);
  const int separator = static_cast<int8_t>(data[1]);
  std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string::size_type zero = rest.find('\0');
  const std::string root = rest.substr(0, zero);
  const std::string name = zero == std::string::npos ? std::string() : rest.substr(zero + 1);

  const std::string key = hash_key(name, separator);
  require(key.size() <= name.size() && name.compare(name.size() - key.size(), key.size(), key) == 0,
          "the key is not a suffix of the name");
  if (key.size() < name.size()) {
    std::string::size_type at = name.size() - key.size() - 1;
    require(separator > 0 && name[at] == static_cast<char>(separator) &&
                name.find(static_cast<char>(separator)) == at,
            "the key does not start after the first separator");
  } else {
    require(separator <= 0 || name.find(static_cast<char>(separator)) == std::string::npos,
            "the separator was passed over");
  }

  const std::string path = hashed_path(key, name, scheme, root);
  require(path.size() >= root.size() + 1 + name.size(), "destination too short");
  require(path.compare(0, root.size(), root) == 0, "destination does not start with the root");
  require(path.compare(path.size() - name.size() - 1, std::string::npos, "/" + name) == 0,
          "destination does not end with / and the name");
  const std::string prefix = path.substr(root.size(), path.size() - root.size() - name.size() - 1);
  if (scheme == 1) {
    require(prefix.size() == 2 && prefix[0] == '/', "scheme 1 wants one letter directory");
    require(prefix[1] >= 'a' - 25 && prefix[1] <= 'a' + 25, "scheme 1 letter out of range");
    require(hashed_path(key.substr(0, 4), name, scheme, root) == path,
            "scheme 1 looked past the fourth byte");
  } else if (scheme == 2) {
    std::string expected = "/";
    if (!key.empty()) expected += lower(key[0]);
    if (key.size() > 1) expected += std::string("/") + lower(key[1]);
    require(prefix == expected, "scheme 2 wants the key's first and second bytes");
  } else {
    require(prefix.empty(), "flat layouts take no letter directories");
  }

  std::string shouted = key;
  for (char& c : shouted) c = upper(c);
  require(hashed_path(shouted, name, scheme, root) == path, "upper case moved the entry");
  return 0;
}
