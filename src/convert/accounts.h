// The system's user database, read before the run fences itself into the
// spool (the database lies outside it, and its lookups open files there):
// which account a mailbox name names, and whose a uid is.
#pragma once

#include <sys/types.h>

#include <string>

// Reads every account the user database lists (for a directory service,
// those it enumerates): its name and uid. Replaces what an earlier call read.
void load_accounts();

// The account a mailbox named `name` belongs to: for a ".bin" directory's
// name, the mailbox's, the text before its first ".bin" or ".BIN"; else the
// name itself, a prefix included (the separator only places a name; the
// whole name is whose it is). "" for a ".bin" name with nothing before it.
std::string account_named_by(const std::string& name);

// 1, with its uid in *uid, when load_accounts found an account `account`.
int account_uid(const std::string& account, uid_t* uid);

// The name of the first account load_accounts found with uid `uid`, or "".
std::string account_name(uid_t uid);

// Frees what load_accounts read.
void forget_accounts();
