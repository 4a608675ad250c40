#!/usr/bin/env bash
# Converts a small spool at /var/spool/mail (a directory of the test's bound
# over /var/mail in a private mount namespace) through every layout and,
# after each conversion, points Dovecot at it exactly as the README's
# "Pointing delivery at the new layout" says: every user's INBOX must be
# found and read the same messages as before the first conversion, and
# reading them makes, removes or renames no entry of the spool. Then merges
# stragglers (mail delivered to the old place) between pairs of layouts with
# the README's two scripts.
#   dovecot_test.sh SKERROW_BINARY
# Exits 77 (skipped) when Dovecot is not installed or the test is not root;
# under CI=true those fail instead.
set -euo pipefail
skerrow=$(realpath "$1")

# skip, the README's path and the private mount namespace, as the other
# delivery tests have them.
. "$(dirname "$0")/delivery_lib.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root, to start Dovecot and give the mailboxes their user"
private_namespace "$@"
command -v dovecot >/dev/null && command -v doveadm >/dev/null ||
  skip "Dovecot is not installed (dovecot-core; bash scripts/deps.sh --test installs it)"
command -v dotlockfile >/dev/null || skip "dotlockfile is not installed (liblockfile-bin)"

# What the README says.
readme_says <<'SAID'
mail_location = mbox:~/mail:INBOX=/var/spool/mail/%u
mail_location = mbox:~/mail:INBOX=/var/spool/mail/%1Lu/%1.1Lu/%u
  printf '%s::%s:%s::%s::userdb_mail=mbox:~/mail:INBOX=%s\n' "$user" "$uid" "$gid" "$home" \
auth_username_format = %u
  sed -n 's|^Name collision: .* the letter directory of .*/||p' |
        "$(skerrow -hash 0 -path /var/spool/mail -where "$user")"
  args = /etc/dovecot/users-collided
SAID

work=$(mktemp -d)
chmod 755 "$work"
# The spool at /var/spool/mail, the README's path: a directory of the test's
# bound over /var/mail, where it leads, seen only in this namespace.
mail_dir=$(realpath -e /var/mail 2>/dev/null) && [ -d "$mail_dir" ] ||
  skip "there is no directory /var/mail"
[ "$(realpath -e "$spool" 2>/dev/null)" = "$mail_dir" ] || skip "$spool is not /var/mail here"
mkdir -m 1777 "$work/mail"
mount --bind "$work/mail" "$mail_dir"
conf=""
stop_dovecot() {
  if [ -n "$conf" ]; then
    doveadm -c "$conf" stop 2>/dev/null || true
    conf=""
  fi
}
trap 'stop_dovecot; rm -rf "$work"' EXIT

# One-letter, upper-case, dotted and separator names, and two that the
# one-letter ones block under the letter layouts.
users=(q x Zed j.doe tuvo abc_tuvo quinn u n)
mail_user=nobody
mail_group=$(id -gn nobody)
for user in "${users[@]}"; do
  {
    printf 'From sender@example.org Thu Jan  1 00:00:00 2026\nSubject: first for %s\n\nhello %s\n\n' \
      "$user" "$user"
    printf 'From other@example.org Fri Jan  2 00:00:00 2026\nSubject: second for %s\n\n>From the past\n\n' \
      "$user"
  } > "$spool/$user"
  mkdir -p "$work/home/$user"
done
chown -R "$mail_user:$mail_group" "$spool"/* "$work/home"

# A Dovecot of its own for one layout: `mail_location` and the userdb as
# the README writes them, with this test's paths.
start_dovecot() {  # NAME MAIL_LOCATION [PASSWD_FILE [FIRST]]
  stop_dovecot
  conf="$work/$1.conf"
  mkdir -p "$work/run-$1"
  {
    echo "base_dir = $work/run-$1"
    echo "state_dir = $work/run-$1"
    echo "log_path = $work/dovecot-$1.log"
    echo "ssl = no"
    echo "protocols ="
    echo "default_internal_user = $mail_user"
    echo "default_internal_group = $mail_group"
    echo "default_login_user = $mail_user"
    echo "first_valid_uid = 1"
    # Mailbox names keep their case; Dovecot lowers user names by default.
    echo "auth_username_format = %u"
    echo "mail_location = $2"
    echo "passdb {"
    echo "  driver = static"
    echo "  args = nopassword=y"
    echo "}"
    echo "userdb {"
    if [ -n "${3:-}" ]; then
      echo "  driver = passwd-file"
      echo "  args = $3"
    fi
    # FIRST: the passwd-file answers for the names in it, the rest as usual.
    if [ -n "${4:-}" ]; then
      echo "}"
      echo "userdb {"
    fi
    if [ -z "${3:-}" ] || [ -n "${4:-}" ]; then
      echo "  driver = static"
      echo "  args = uid=$mail_user gid=$mail_group home=$work/home/%u"
    fi
    echo "}"
  } > "$conf"
  dovecot -c "$conf"
}

# The userdb for layouts Dovecot's variables cannot write: one line a user,
# its INBOX as -where prints it (the README's loop, over this test's users).
write_passwd_file() {  # FILE SKERROW_LAYOUT_OPTIONS...
  local file=$1 user uid gid
  shift
  uid=$(id -u "$mail_user")
  gid=$(getent group "$mail_group" | cut -d: -f3)
  for user in "${users[@]}"; do
    printf '%s::%s:%s::%s::userdb_mail=mbox:~/mail:INBOX=%s\n' "$user" "$uid" "$gid" \
      "$work/home/$user" "$("$skerrow" "$@" -path "$spool" -where "$user")"
  done > "$file"
}

# Reading writes Dovecot's headers into a mailbox, so its size changes, but
# no entry of the spool may be made, removed or renamed.
entries() { (cd -P "$spool" && find . -mindepth 1 -printf '%y %i %p\n') | LC_ALL=C sort; }
inboxes() {  # DIRECTORY: each user's INBOX as Dovecot reads it
  local before
  before=$(entries)
  mkdir -p "$1"
  for user in "${users[@]}"; do
    doveadm -c "$conf" fetch -u "$user" text mailbox INBOX all > "$1/$user"
  done
  if [ "$(entries)" != "$before" ]; then
    echo "FAIL: reading the INBOXes changed the entries of the spool:"
    diff <(echo "$before") <(entries) || true
    exit 1
  fi
}

convert() {  # SKERROW_OPTIONS...: at most two runs, the last without errors
  (cd "$work" && "$skerrow" "$@" -path "$spool" -doit > /dev/null) || true
  if grep -q '^ERROR: ' "$work/skerrow.log"; then
    (cd "$work" && "$skerrow" "$@" -path "$spool" -doit > /dev/null) || true
  fi
  if grep '^ERROR: ' "$work/skerrow.log"; then
    echo "FAIL: skerrow $* -doit left errors"
    exit 1
  fi
}

check_layout() {  # NAME: every INBOX reads as before the first conversion
  inboxes "$work/read-$1"
  for user in "${users[@]}"; do
    if ! cmp -s "$work/read-flat/$user" "$work/read-$1/$user"; then
      echo "FAIL: $1: the INBOX of $user reads differently"
      diff "$work/read-flat/$user" "$work/read-$1/$user" || true
      exit 1
    fi
  done
  echo "ok: $1: ${#users[@]} INBOXes read the same $(grep -c '^text:' "$work/read-$1"/* | \
    awk -F: '{n += $2} END {print n}') messages"
}

start_dovecot flat "mbox:~/mail:INBOX=$spool/%u"
inboxes "$work/read-flat"
for user in "${users[@]}"; do
  [ "$(grep -c '^text:' "$work/read-flat/$user")" -eq 2 ] || {
    echo "FAIL: Dovecot does not read the two messages of $user in the flat spool"
    exit 1
  }
done

convert -hash 2
start_dovecot two-levels "mbox:~/mail:INBOX=$spool/%1Lu/%1.1Lu/%u"
check_layout two-levels

convert -hash 1
write_passwd_file "$work/users-one-level" -hash 1
start_dovecot one-level "mbox:~/mail" "$work/users-one-level"
check_layout one-level

convert -hash 2 -sep _
write_passwd_file "$work/users-separator" -hash 2 -sep _
start_dovecot separator "mbox:~/mail" "$work/users-separator"
check_layout separator

convert -hash 0
start_dovecot flat-again "mbox:~/mail:INBOX=$spool/%u"
check_layout flat-again

# Stragglers: after each conversion, a delivery agent still configured for
# the layout before wrote late mail at the old place of two users. One is
# merged with the README's shell script, the other, which a Dovecot for the
# old layout has already read (so it carries X-UID headers), with the
# README's doveadm import script.
extract_script() {  # NAME: the README's script saved as NAME, for this spool
  awk -v name="\`$1\` and run" 'index($0, name) {found = 1}
       found && /^```sh$/ {inside = 1; next}
       inside && /^```$/ {exit}
       inside' "$readme" | sed "s#/var/spool/mail#$spool#g" > "$work/$1"
  grep -q dotlockfile "$work/$1" || { echo "FAIL: no $1 in the README"; exit 1; }
}
extract_script merge-straggler.sh
extract_script merge-straggler-dovecot.sh
mkdir -p "$work/bin"
ln -sf "$skerrow" "$work/bin/skerrow"

dovecot_for() {  # NAME SKERROW_LAYOUT_OPTIONS...: a Dovecot for that layout
  local name=$1
  shift
  case "$*" in
    "-hash 0") start_dovecot "$name" "mbox:~/mail:INBOX=$spool/%u" ;;
    "-hash 2") start_dovecot "$name" "mbox:~/mail:INBOX=$spool/%1Lu/%1.1Lu/%u" ;;
    *)
      write_passwd_file "$work/users-$name" "$@"
      start_dovecot "$name" "mbox:~/mail" "$work/users-$name"
      ;;
  esac
}

late_mail() {  # USER LABEL SKERROW_LAYOUT_OPTIONS_OF_THE_OLD_PLACE...
  local user=$1 label=$2 old
  shift 2
  old=$("$skerrow" "$@" -path "$spool" -where "$user")
  mkdir -p "$(dirname "$old")"
  printf 'From late@example.org Sat Jan  3 00:00:00 2026\nSubject: %s for %s\n\nlate\n\n' \
    "$label" "$user" > "$old"
  chown "$mail_user:$mail_group" "$old"
}

# The source of the dry run's Move line for USER, as the README finds it.
move_source() {  # USER SKERROW_LAYOUT_OPTIONS...
  local user=$1
  shift
  (cd "$work" && "$skerrow" "$@" -path "$spool") | sed -n 's/^Move \(.*\) --> .*$/\1/p' |
    while IFS= read -r source; do
      if [ "$(basename "$source")" = "$user" ]; then echo "$source"; fi
    done
}

uids() {  # USER: the UIDs of the INBOX, one a line
  doveadm -c "$conf" fetch -u "$1" uid mailbox INBOX all 2>> "$work/doveadm-errors" |
    sed -n 's/^uid: //p'
}

straggler_case() {  # OLD_OPTIONS -- NEW_OPTIONS
  local old_opts=() new_opts=() label source merged before max_uid
  while [ "$1" != -- ]; do old_opts+=("$1"); shift; done
  shift
  new_opts=("$@")
  label="late ${old_opts[*]} to ${new_opts[*]}"
  convert "${new_opts[@]}"
  late_mail abc_tuvo "$label" "${old_opts[@]}"
  late_mail Zed "$label" "${old_opts[@]}"
  # A Dovecot still pointing at the old place reads and flags the late mail
  # of Zed, writing its X-UID headers into it (its index kept apart from the
  # new layout's).
  cases=$((cases + 1))
  zed_old=$("$skerrow" "${old_opts[@]}" -path "$spool" -where Zed)
  start_dovecot "old-$cases" "mbox:~/old-mail:INBOX=$zed_old:INDEX=MEMORY"
  doveadm -c "$conf" flags add -u Zed '\Seen' mailbox INBOX all
  grep -q '^X-UID: ' "$zed_old" || { echo "FAIL: Dovecot wrote no X-UID header into the straggler"; exit 1; }
  dovecot_for "new-$cases" "${new_opts[@]}"
  # The scripts' doveadm speaks to this test's Dovecot.
  printf '#!/bin/sh\nexec %s -c %s "$@"\n' "$(command -v doveadm)" "$conf" > "$work/bin/doveadm"
  chmod 755 "$work/bin/doveadm"

  source=$(move_source abc_tuvo "${new_opts[@]}")
  [ -n "$source" ] || { echo "FAIL: $label: no Move line for abc_tuvo's straggler"; exit 1; }
  before=$(uids abc_tuvo | wc -l)
  merged=$(cd "$work" && PATH="$work/bin:$PATH" sh merge-straggler.sh "$source" "${new_opts[@]}")
  [ "$merged" = "$before + 1 = $((before + 1))" ] ||
    { echo "FAIL: $label: the merge script said: $merged"; exit 1; }

  source=$(move_source Zed "${new_opts[@]}")
  [ -n "$source" ] || { echo "FAIL: $label: no Move line for Zed's straggler"; exit 1; }
  # Zed has read the mail at the new place: Dovecot wrote its headers there too.
  doveadm -c "$conf" flags add -u Zed '\Seen' mailbox INBOX all
  max_uid=$(uids Zed | tail -n 1)
  before=$(uids Zed | wc -l)
  (cd "$work" && PATH="$work/bin:$PATH" sh merge-straggler-dovecot.sh "$source") > /dev/null

  for user in abc_tuvo Zed; do
    doveadm -c "$conf" fetch -u "$user" text mailbox INBOX all > "$work/merged-$user" \
      2>> "$work/doveadm-errors"
    [ "$(grep -c "^Subject: $label for $user\$" "$work/merged-$user")" -eq 1 ] ||
      { echo "FAIL: $label: the late message of $user is not in the INBOX once"; exit 1; }
    [ -z "$(move_source "$user" "${new_opts[@]}")" ] ||
      { echo "FAIL: $label: a dry run still moves $user"; exit 1; }
  done
  [ "$(uids Zed | wc -l)" -eq $((before + 1)) ] ||
    { echo "FAIL: $label: Zed's INBOX does not hold one message more"; exit 1; }
  [ "$(uids Zed | tail -n 1)" -gt "$max_uid" ] ||
    { echo "FAIL: $label: the imported message has no fresh UID"; exit 1; }
  if grep -E 'Sync failed|UID inserted' "$work"/dovecot-*.log "$work/doveadm-errors"; then
    echo "FAIL: $label: Dovecot found its UIDs out of order"
    exit 1
  fi
  [ -z "$(find "$spool" -name '*.lock')" ] || { echo "FAIL: $label: a lock file is left"; exit 1; }
  echo "ok: $label: both stragglers merged, each message once, the imported one with a fresh UID"
}

cases=0
straggler_case -hash 0 -- -hash 2
straggler_case -hash 2 -- -hash 1
straggler_case -hash 1 -- -hash 2 -sep _
straggler_case -hash 2 -sep _ -- -hash 0

# The one-letter user a and aaron need the same place under two levels: a
# takes it, aaron stays at its flat place, and a passwd-file made with the
# README's lines gives aaron that place while everyone else has the
# two-level mail_location.
stop_dovecot
mkdir -m 1777 "$work/mail-collision"
umount "$mail_dir"
mount --bind "$work/mail-collision" "$mail_dir"
users=(a aaron abe)
for user in "${users[@]}"; do
  printf 'From sender@example.org Thu Jan  1 00:00:00 2026\nSubject: for %s\n\nhello %s\n\n' \
    "$user" "$user" > "$spool/$user"
  mkdir -p "$work/home/$user"
done
chown -R "$mail_user:$mail_group" "$spool"/* "$work/home"
start_dovecot collision-flat "mbox:~/mail:INBOX=$spool/%u"
inboxes "$work/read-collision-flat"
stop_dovecot
checked=$(cd "$work" && "$skerrow" -hash 2 -path "$spool" -check) || true
(cd "$work" && "$skerrow" -hash 2 -path "$spool" -doit > "$work/collision.out") || true
said="Name collision: $spool/a/a is the place of the mailbox a and the letter directory of $spool/aaron"
grep -qxF "$said" "$work/collision.out" || { echo "FAIL: the run did not say: $said"; exit 1; }
[ -f "$spool/a/a" ] && [ -f "$spool/aaron" ] && [ -f "$spool/a/b/abe" ] || {
  echo "FAIL: a, aaron and abe are not where the collision leaves them"
  exit 1
}
uid=$(id -u "$mail_user")
gid=$(getent group "$mail_group" | cut -d: -f3)
# The README's loop, with this test's spool and the mail user for every name.
printf '%s\n' "$checked" |
  sed -n 's|^Name collision: .* the letter directory of .*/||p' |
  while read -r user; do
    printf '%s::%s:%s::%s::userdb_mail=mbox:~/mail:INBOX=%s\n' "$user" "$uid" "$gid" \
      "$work/home/$user" "$("$skerrow" -hash 0 -path "$spool" -where "$user")"
  done > "$work/users-collided"
grep -q '^aaron::' "$work/users-collided" && [ "$(wc -l < "$work/users-collided")" -eq 1 ] || {
  echo "FAIL: the collision's passwd-file is not one line for aaron"
  cat "$work/users-collided"
  exit 1
}
start_dovecot collision "mbox:~/mail:INBOX=$spool/%1Lu/%1.1Lu/%u" "$work/users-collided" first
inboxes "$work/read-collision"
for user in "${users[@]}"; do
  cmp -s "$work/read-collision-flat/$user" "$work/read-collision/$user" &&
    grep -q '^text:' "$work/read-collision/$user" || {
    echo "FAIL: collision: the INBOX of $user reads differently"
    exit 1
  }
done
echo "ok: collision: a at a/a, aaron at its flat place through the passwd-file, ${#users[@]} INBOXes read the same"
stop_dovecot
