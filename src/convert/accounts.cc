/*
 * Reads the user database once into two maps, name to uid and uid to name, which the lookups then
 * answer from without touching the database; load_accounts must run first, and forget_accounts
 * empties both.
 */
#include "convert/accounts.h"

#include <pwd.h>

#include <algorithm>
#include <unordered_map>

namespace {

std::unordered_map<std::string, uid_t> uid_of;
std::unordered_map<uid_t, std::string> name_of;

}  // namespace

void load_accounts() {
  forget_accounts();
  setpwent();
  while (const struct passwd* account = getpwent()) {
    if (account->pw_name == nullptr || account->pw_name[0] == '\0') continue;
    uid_of.emplace(account->pw_name, account->pw_uid);
    // emplace keeps the first entry for a repeated name or uid, so a later duplicate never
    // replaces it.
    name_of.emplace(account->pw_uid, account->pw_name);
  }
  endpwent();
}

std::string account_named_by(const std::string& name) {
  // With neither suffix, both finds give npos and the whole name returns; "ann.bin" gives "ann".
  return name.substr(0, std::min(name.find(".bin"), name.find(".BIN")));
}

int account_uid(const std::string& account, uid_t* uid) {
  if (account.empty()) return 0;
  const auto found = uid_of.find(account);
  if (found == uid_of.end()) return 0;
  *uid = found->second;
  return 1;
}

std::string account_name(uid_t uid) {
  const auto found = name_of.find(uid);
  return found == name_of.end() ? std::string() : found->second;
}

void forget_accounts() {
  std::unordered_map<std::string, uid_t>().swap(uid_of);
  std::unordered_map<uid_t, std::string>().swap(name_of);
}
