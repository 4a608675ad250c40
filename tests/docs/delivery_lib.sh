# Shared by the tests that deliver mail with a real delivery program,
# configured as the README's "Pointing delivery at the new layout" says, into
# a spool the binary converted. Sourced by exim_test.sh, procmail_test.sh and
# maildrop_test.sh; each gives its own user names, so they can run at once.
#
# A test sets `skerrow`, calls `delivery_setup PREFIX`, then for each layout
# `convert OPTIONS...` and `deliver_to_all LABEL OPTIONS...` with its own
# `deliver USER MESSAGE_FILE` function.

readme="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/README.md"

skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL (CI): $*"
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

fail() {
  [ -z "${on_fail:-}" ] || eval "$on_fail"
  echo "FAIL: $*"
  exit 1
}

# A code block of the README: when the first line matching START (a fixed
# string) is inside a block, the block from that line on; otherwise the next
# block after it. The fences are left out.
readme_block() {  # START
  awk -v start="$1" '
    /^```/ && !found {fenced = !fenced; next}
    !found && index($0, start) {found = 1; inside = fenced; if (inside) print; next}
    found && !inside && /^```/ {inside = 1; next}
    found && inside && /^```$/ {exit}
    found && inside' "$readme"
}

# Fails unless the README still says each line read from standard input.
readme_says() {
  local line
  while IFS= read -r line; do
    grep -qF -- "$line" "$readme" || fail "the README no longer says: $line"
  done
}

users=()
marker="skerrow delivery test"
# useradd and userdel give up at once when another one holds the password
# file's lock (the delivery tests run side by side): try again a few times.
retry() {  # COMMAND...
  local i
  for i in 1 2 3 4 5 6 7 8 9 10; do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}
cleanup_users() {
  local user
  for user in "${users[@]}"; do
    if [ "$(getent passwd "$user" | cut -d: -f5)" = "$marker" ]; then
      retry userdel "$user" 2>/dev/null || true
    fi
  done
}

# A spool like Debian's (2775 root:mail), flat, and test users: a one-letter
# name, an upper-case one, a dotted one, one with a separator, one whose
# mailbox is 0600 and one whose shell is nologin. Each mailbox holds one
# message.
delivery_setup() {  # PREFIX: a lower-case letter, distinct for each test
  local p=$1 upper user shell
  upper=$(printf '%s' "$p" | tr a-z A-Z)
  users=("$p" "${upper}ba" "$p.lo" "${p}x_tuvo" "${p}six" "${p}nol")
  nologin_user="${p}nol"
  private_user="${p}six"
  upper_user="${upper}ba"
  [ "$(id -u)" -eq 0 ] || skip "needs root, to add test users and deliver as them"
  getent group mail >/dev/null || skip "there is no group mail"
  [ -x /usr/sbin/nologin ] || skip "there is no /usr/sbin/nologin"
  work=$(mktemp -d)
  chmod 755 "$work"
  trap 'cleanup_users; rm -rf "$work"' EXIT
  for user in "${users[@]}"; do
    if getent passwd "$user" >/dev/null; then
      # A killed run of this test may have left its user; any other is not ours.
      [ "$(getent passwd "$user" | cut -d: -f5)" = "$marker" ] ||
        skip "a user $user exists already"
      retry userdel "$user"
    fi
    shell=/bin/sh
    [ "$user" = "$nologin_user" ] && shell=/usr/sbin/nologin
    retry useradd -M -N -g mail -c "$marker" -d "$work/home/$user" -s "$shell" "$user"
    mkdir -p "$work/home/$user"
    chown "$user" "$work/home/$user"
  done
  spool="$work/mail"
  mkdir "$spool"
  chown root:mail "$spool"
  chmod 2775 "$spool"
  for user in "${users[@]}"; do
    printf 'From sender@example.org Thu Jan  1 00:00:00 2026\nSubject: first for %s\n\nhello\n\n' \
      "$user" > "$spool/$user"
    chown "$user:mail" "$spool/$user"
    chmod 660 "$spool/$user"
  done
  chmod 600 "$spool/$private_user"
}

convert() {  # SKERROW_OPTIONS...: at most two runs, the last without errors
  (cd "$work" && "$skerrow" "$@" -path "$spool" -doit > /dev/null) || true
  if grep -q '^ERROR: ' "$work/skerrow.log"; then
    (cd "$work" && "$skerrow" "$@" -path "$spool" -doit > /dev/null) || true
  fi
  if grep '^ERROR: ' "$work/skerrow.log"; then
    fail "skerrow $* -doit left errors"
  fi
}

# Delivers a message to every user and checks that it landed, once, in the
# mailbox at the place -where gives, after the message that was there.
deliver_to_all() {  # LABEL SKERROW_LAYOUT_OPTIONS...
  local label=$1 user place msg found
  shift
  for user in "${users[@]}"; do
    msg="$work/message"
    printf 'From: sender@example.org\nTo: %s@localhost\nSubject: %s for %s\n\nhello\n' \
      "$user" "$label" "$user" > "$msg"
    deliver "$user" "$msg"
    place=$("$skerrow" "$@" -path "$spool" -where "$user")
    found=$(grep -rlF -- "Subject: $label for $user" "$spool" || true)
    if [ "$found" != "$(realpath -s "$place")" ] && [ "$found" != "$place" ]; then
      fail "$label: the message to $user went to '${found:-nowhere}', not $place"
    fi
    [ "$(grep -c '^From ' "$place")" -ge 2 ] && grep -q "^Subject: first for $user\$" "$place" ||
      fail "$label: the mailbox of $user lost its first message"
    # The message is the last one in the mailbox.
    [ "$(grep '^Subject: ' "$place" | tail -n 1)" = "Subject: $label for $user" ] ||
      fail "$label: the message to $user is not the last one of $place"
  done
  echo "ok: $label: ${#users[@]} users, each message in the mailbox at its place"
}

# Runs a command in a private mount namespace that sees a copy of /etc, into
# which `etc_file` writes a program's global configuration, so the system's
# own /etc is never changed.
etc_copy() {
  unshare -m --propagation private true 2>/dev/null ||
    skip "cannot make a private mount namespace (unshare -m)"
  cp -a /etc/. "$work/etc"
}
etc_file() {  # NAME: standard input becomes /etc/NAME in the copy
  cat > "$work/etc/$1"
  chmod 644 "$work/etc/$1"
}
with_etc_copy() {  # COMMAND...
  unshare -m --propagation private sh -c 'mount --bind "$0" /etc && exec "$@"' "$work/etc" "$@"
}

# A procmail or maildrop rc file of the README, with this test's paths and
# the layout's options for `-hash 2`.
rc_text() {  # FIRST_LINE SKERROW_LAYOUT_OPTIONS...
  local first=$1 text
  shift
  text=$(readme_block "$first")
  [[ "$text" == *'-where "$LOGNAME"'* ]] || fail "no text starting $first in the README"
  printf '%s\n' "$text" | sed -e "s#/var/spool/mail#$spool#g" -e "s#/usr/sbin/skerrow#$skerrow#g" \
    -e "s#-hash 2#$*#"
}

# The procmail and maildrop tests: PROGRAM -d USER delivers, as an MTA runs
# it, with the README's text as /etc/RC_FILE, after each conversion.
agent_test() {  # PROGRAM PREFIX RC_FILE
  local program=$1 layout
  command -v "$program" >/dev/null ||
    skip "$program is not installed (bash scripts/deps.sh --test installs it)"
  delivery_setup "$2"
  etc_copy
  readme_says <<'SAID'
**procmail** (`/etc/procmailrc`) and **maildrop** (`/etc/maildroprc`) set the
SAID
  deliver() {  # USER MESSAGE_FILE
    local status=0
    with_etc_copy timeout 30 "$program" -d "$1" < "$2" 2> "$work/stderr" || status=$?
    [ "$status" -eq 0 ] || fail "$program -d $1 exited with status $status: $(tail -n 3 "$work/stderr")"
  }
  for layout in "-hash 0" "-hash 2" "-hash 1" "-hash 2 -sep _"; do
    # shellcheck disable=SC2086
    convert $layout
    # shellcheck disable=SC2086
    rc_text '**procmail** (`/etc/procmailrc`) and' $layout | etc_file "$3"
    # shellcheck disable=SC2086
    deliver_to_all "$program $layout" $layout
  done
}
