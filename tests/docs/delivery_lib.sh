# Shared by the tests that deliver mail with a real delivery program,
# configured as the README's "Pointing delivery at the new layout" says, into
# a spool the binary converted, at the place where the program really
# delivers. Sourced by exim_test.sh, procmail_test.sh and maildrop_test.sh.
#
# A test sets `skerrow`, calls `private_namespace "$@"` and
# `delivery_setup PREFIX`, then for each layout `convert OPTIONS...` and
# `deliver_to_all LABEL OPTIONS...` with its own `deliver USER MESSAGE_FILE`
# function.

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

# The rest of the test runs in a private mount namespace, where /etc is a
# copy of the system's (the test users and the programs' configuration go
# there) and the spool where the agents really deliver, /var/mail on Debian
# (also /var/spool/mail, the README's path, a link to it), is a directory of
# the test's: the system's /etc and mail are never touched, and nothing is
# left behind when the namespace ends with the test.
private_namespace() {  # "$@" of the test
  [ "$(id -u)" -eq 0 ] || skip "needs root, to add test users and deliver as them"
  if [ -z "${SKERROW_DELIVERY_NAMESPACE:-}" ]; then
    unshare -m --propagation private true 2>/dev/null ||
      skip "cannot make a private mount namespace (unshare -m)"
    SKERROW_DELIVERY_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$@"
  fi
}

spool=/var/spool/mail
users=()
# The entries of the system's spool named as a test user, or as procmail
# names a mailbox it renamed.
system_mail() {
  local user
  for user in "${users[@]}"; do
    find "$work/system-mail" -mindepth 1 -maxdepth 1 \( -name "$user" -o -name "BOGUS.$user.*" \) \
      -printf '%y %i %U:%G %m %p %s\n'
  done | LC_ALL=C sort
}
delivery_cleanup() {
  local status=$?
  if [ -f "$work/system-mail-before" ] &&
    [ "$(system_mail)" != "$(cat "$work/system-mail-before")" ]; then
    echo "FAIL: the system's /var/mail has other entries of the test users now:"
    system_mail
    status=1
  fi
  # Never removed while the system's spool is in sight there.
  if ! mountpoint -q "$work/system-mail" || umount "$work/system-mail"; then
    rm -rf "$work"
  fi
  exit "$status"
}
# A spool like Debian's (2775 root:mail), flat, at the agents' own spool
# directory, and test users: a one-letter name, an upper-case one, a dotted
# one, one with a separator, one whose mailbox is 0600 and one whose shell
# is nologin. Each mailbox holds one message.
delivery_setup() {  # PREFIX: a lower-case letter, distinct for each test
  local p=$1 upper user shell
  upper=$(printf '%s' "$p" | tr a-z A-Z)
  users=("$p" "${upper}ba" "$p.lo" "${p}x_tuvo" "${p}six" "${p}nol")
  nologin_user="${p}nol"
  private_user="${p}six"
  upper_user="${upper}ba"
  [ -n "${SKERROW_DELIVERY_NAMESPACE:-}" ] || fail "delivery_setup outside the private namespace"
  getent group mail >/dev/null || skip "there is no group mail"
  [ -x /usr/sbin/nologin ] || skip "there is no /usr/sbin/nologin"
  mail_dir=$(realpath -e /var/mail 2>/dev/null) && [ -d "$mail_dir" ] ||
    skip "there is no directory /var/mail, where the agents deliver"
  [ "$(realpath -e "$spool" 2>/dev/null)" = "$mail_dir" ] ||
    skip "$spool is not /var/mail here"
  work=$(mktemp -d)
  chmod 755 "$work"
  mkdir "$work/system-mail"
  trap delivery_cleanup EXIT
  cp -a /etc/. "$work/etc"
  mount --bind "$work/etc" /etc
  # The system's own spool stays in sight, read-only, under another name: an
  # agent that wrote there for a test user (its compiled-in spool, past the
  # test's) fails the test at its end.
  mount --bind "$mail_dir" "$work/system-mail"
  mount -o remount,bind,ro "$work/system-mail"
  system_mail > "$work/system-mail-before"
  mkdir "$work/mail"
  chown root:mail "$work/mail"
  chmod 2775 "$work/mail"
  mount --bind "$work/mail" "$mail_dir"
  for user in "${users[@]}"; do
    getent passwd "$user" >/dev/null && skip "a user $user exists already"
    shell=/bin/sh
    [ "$user" = "$nologin_user" ] && shell=/usr/sbin/nologin
    useradd -M -N -g mail -d "$work/home/$user" -s "$shell" "$user"
    mkdir -p "$work/home/$user"
    chown "$user" "$work/home/$user"
  done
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

# Every entry of the spool: type, inode, mode, owner and path, and the size
# of all but directories (whose size says nothing about their entries).
spool_listing() {
  (cd -P "$spool" && find . -mindepth 1 \( -type d -printf 'd %i %m %u:%g %p\n' \) -o \
    -printf '%y %i %m %u:%g %p %s\n') | LC_ALL=C sort
}

# Delivers a message to every user and checks that it landed, once, in the
# mailbox at the place -where gives, after the message that was there, and
# that nothing else of the spool changed: no entry made, removed or renamed,
# no other file written, the mailbox itself the same file with the same
# owner and mode, only longer.
deliver_to_all() {  # LABEL SKERROW_LAYOUT_OPTIONS...
  local label=$1 user place relative msg found was now
  shift
  for user in "${users[@]}"; do
    msg="$work/message"
    printf 'From: sender@example.org\nTo: %s@localhost\nSubject: %s for %s\n\nhello\n' \
      "$user" "$label" "$user" > "$msg"
    place=$("$skerrow" "$@" -path "$spool" -where "$user")
    # A dotted name's second letter is ".": m/./m.lo is m/m.lo.
    relative="./$(realpath -ms --relative-to="$spool" -- "$place")"
    spool_listing > "$work/before"
    deliver "$user" "$msg"
    spool_listing > "$work/after"
    was=$(awk -v p="$relative" '$1 == "f" && $5 == p' "$work/before")
    now=$(awk -v p="$relative" '$1 == "f" && $5 == p' "$work/after")
    [ -n "$was" ] || fail "$label: no mailbox of $user at $place before the delivery"
    [ "${now% *}" = "${was% *}" ] && [ "${now##* }" -gt "${was##* }" ] ||
      fail "$label: the mailbox of $user at $place was '$was', is '${now:-gone}'"
    if ! diff <(grep -vxF -- "$was" "$work/before") <(grep -vxF -- "$now" "$work/after") \
      > "$work/changed"; then
      fail "$label: delivering to $user changed more than $place:
$(cat "$work/changed")"
    fi
    found=$(grep -rlF -- "Subject: $label for $user" "$mail_dir" || true)
    [ "$found" = "$mail_dir/${relative#./}" ] ||
      fail "$label: the message to $user went to '${found:-nowhere}', not $place"
    [ "$(grep -c '^From ' "$place")" -ge 2 ] && grep -q "^Subject: first for $user\$" "$place" ||
      fail "$label: the mailbox of $user lost its first message"
    # The message is the last one in the mailbox, a message of its own.
    [ "$(grep '^Subject: ' "$place" | tail -n 1)" = "Subject: $label for $user" ] &&
      [ "$(grep -c '^From ' "$place")" -eq "$(grep -c '^Subject: ' "$place")" ] ||
      fail "$label: the message to $user is not the last message of its own in $place"
  done
  echo "ok: $label: ${#users[@]} users, each message in the mailbox at its place, nothing else changed"
}

# A program's global configuration, in the namespace's copy of /etc.
etc_file() {  # NAME: standard input becomes /etc/NAME
  cat > "/etc/$1"
  chmod 644 "/etc/$1"
}

# Exim (Debian's exim4-daemon-light), run in the foreground (-odf) with a
# configuration of the test's bound over the one it reads, so nothing stays
# running.
exim_setup() {
  command -v exim >/dev/null ||
    skip "Exim is not installed (exim4-daemon-light; bash scripts/deps.sh --test installs it)"
  exim_conf=$(exim -bV 2>/dev/null | sed -n 's/^Configuration file is //p')
  [ -f "$exim_conf" ] || skip "Exim names no configuration file it reads"
  mkdir "$work/exim"
  chown "$(exim -bP exim_user | sed 's/.*= //')" "$work/exim"
  : > "$work/exim.conf"
  mount --bind "$work/exim.conf" "$exim_conf"
  on_fail='echo "--- Exim log:"; tail -n 20 "$work/exim/mainlog" 2>/dev/null || true'
}
exim_write_conf() {  # ROUTER TRANSPORT: rewritten in place, so the bind mount sees it
  {
    echo "keep_environment ="
    echo "primary_hostname = test.example"
    echo "domainlist local_domains = localhost"
    echo "spool_directory = $work/exim"
    echo "log_file_path = $work/exim/%slog"
    echo "begin routers"
    echo "$1"
    echo "begin transports"
    echo "$2"
  } | sed -e "s#/usr/sbin/skerrow#$skerrow#g" > "$work/exim.conf"
}
exim_deliver() {  # USER MESSAGE_FILE: returns once Exim has delivered or given up
  timeout 30 exim -odf -oi -f sender@example.org "$1@localhost" < "$2" || true
}

# A procmail or maildrop rc file of the README, with this test's binary and
# the layout's options for `-hash 2`.
rc_text() {  # SKERROW_LAYOUT_OPTIONS...
  local text
  text=$(readme_block '**procmail** (`/etc/procmailrc`) and')
  [[ "$text" == *'-where "$LOGNAME"'* ]] || fail "no procmail and maildrop text in the README"
  printf '%s\n' "$text" | sed -e "s#/usr/sbin/skerrow#$skerrow#g" -e "s#-hash 2#$*#"
}
readme_says <<'SAID'
**procmail** (`/etc/procmailrc`) and **maildrop** (`/etc/maildroprc`) set the
SAID

# PROGRAM -d USER, as an MTA runs a delivery agent; fails unless it exits 0.
deliver_with_d() {  # PROGRAM USER MESSAGE_FILE
  local status=0
  timeout 30 "$1" -d "$2" < "$3" 2> "$work/stderr" || status=$?
  [ "$status" -eq 0 ] || fail "$1 -d $2 exited with status $status: $(tail -n 3 "$work/stderr")"
}
