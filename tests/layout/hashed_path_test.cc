/*
 * Checks hash_key and hashed_path together against a table of literal paths, then hash_key alone.
 * For each case, hash_key first derives a key from the name and separator, and hashed_path then
 * places the name under the root for the given scheme. The second test pins down the key on its
 * own, so that a failing path can be told apart from a failing key.
 */
#include "layout/hashed_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// In the table, a separator of -1 or of 0 leaves the whole name as the key: "abc_tuvo" goes to a/b
// under either one, and only '_' moves it to t/u.
struct Case {
  std::string name;
  int separator;
  int scheme;
  std::string root;
  std::string expected;
};

// No trailing slash. The cases with other roots show that the root is joined with one "/" as
// given: "/var/spool/mail/" yields a doubled slash, and "" yields a path that starts at "/".
const std::string kRoot = "/var/spool/mail";

// Literal paths: a changed value here moves real mailboxes.
const Case kCases[] = {
    {"tuvo", -1, 0, kRoot, "/var/spool/mail/tuvo"},
    {"tuvo", -1, 1, kRoot, "/var/spool/mail/u/tuvo"},
    {"Tuvo.bin", -1, 1, kRoot, "/var/spool/mail/u/Tuvo.bin"},
    {"tuvo", -1, 2, kRoot, "/var/spool/mail/t/u/tuvo"},
    {"TUvo", -1, 2, kRoot, "/var/spool/mail/t/u/TUvo"},
    {"abc_tuvo", '_', 2, kRoot, "/var/spool/mail/t/u/abc_tuvo"},
    {"abc_tuvo", -1, 2, kRoot, "/var/spool/mail/a/b/abc_tuvo"},
    {"abc_tuvo", 0, 2, kRoot, "/var/spool/mail/a/b/abc_tuvo"},
    {"a_b_c", '_', 2, kRoot, "/var/spool/mail/b/_/a_b_c"},
    {"tuvo", '_', 2, kRoot, "/var/spool/mail/t/u/tuvo"},
    {"q", -1, 1, kRoot, "/var/spool/mail/j/q"},
    {"q", -1, 2, kRoot, "/var/spool/mail/q/q"},
    {"Q", -1, 2, kRoot, "/var/spool/mail/q/Q"},
    {"ab", -1, 1, kRoot, "/var/spool/mail/n/ab"},
    {"abc", -1, 1, kRoot, "/var/spool/mail/i/abc"},
    {"abc.bin", -1, 1, kRoot, "/var/spool/mail/c/abc.bin"},
    {"tuvo.bin", -1, 1, kRoot, "/var/spool/mail/u/tuvo.bin"},
    {"tuvoxyz", -1, 1, kRoot, "/var/spool/mail/u/tuvoxyz"},
    {"abc_", '_', 1, kRoot, "/var/spool/mail/a/abc_"},
    {"abc_", '_', 2, kRoot, "/var/spool/mail//abc_"},
    {"\xe9\xe9\xe9\xe9", -1, 1, kRoot, "/var/spool/mail/S/\xe9\xe9\xe9\xe9"},
    {".profile", -1, 2, kRoot, "/var/spool/mail/./p/.profile"},
    {"tuvo", -1, 3, kRoot, "/var/spool/mail/tuvo"},
    {"tuvo", -1, 99, kRoot, "/var/spool/mail/tuvo"},
    {"tuvo", -1, 0, "/var/spool/mail/", "/var/spool/mail//tuvo"},
    {"tuvo", -1, 2, "", "/t/u/tuvo"},
};

// Schemes 3 and 99 place the name straight under the root, as scheme 0 does, and an empty key
// under scheme 2 leaves an empty level ("//abc_").
TEST(HashedPath, PlacesEveryCaseOfTheLayoutRule) {
  for (const Case& c : kCases) {
    std::string key = hash_key(c.name, c.separator);
    EXPECT_EQ(hashed_path(key, c.name, c.scheme, c.root), c.expected)
        << "name " << c.name << " separator " << c.separator << " scheme " << c.scheme;
  }
}

// Only the first separator splits: "a_b_c" with '_' gives "b_c". A trailing separator gives an
// empty key, and a separator that does not occur, or is 0 or negative, keeps the whole name.
TEST(HashKey, SplitsAtTheFirstSeparatorOnly) {
  const struct {
    std::string name;
    int separator;
    std::string key;
  } cases[] = {
      {"abc_tuvo", '_', "tuvo"}, {"a_b_c", '_', "b_c"},       {"abc_", '_', ""},
      {"tuvo", '_', "tuvo"},     {"abc_tuvo", 0, "abc_tuvo"}, {"a\xe9z", -23, "a\xe9z"},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_key(c.name, c.separator), c.key) << c.name;
}

}  // namespace
