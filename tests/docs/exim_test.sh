#!/usr/bin/env bash
# Delivers with Debian's Exim (exim4-daemon-light), its transport and router
# taken from the README, into a spool the binary converted to each layout the
# README gives Exim a text for, at /var/spool/mail as the README's texts
# say: every message must land in the mailbox the tool placed, and nothing
# else of the spool may change. Exim runs in the foreground (-odf) with a
# configuration of the test's, bound over the one it reads in a private mount
# namespace where /etc is a copy and the spool a directory of the test's, so
# nothing of the system's Exim or mail changes and nothing stays running.
#   exim_test.sh SKERROW_BINARY
# Exits 77 (skipped) when Exim is not installed, mounting is not permitted or
# the test is not root; under CI=true those fail instead.
set -euo pipefail
skerrow=$(realpath "$1")
. "$(dirname "$0")/delivery_lib.sh"

private_namespace "$@"
delivery_setup e
exim_setup

readme_says <<'SAID'
**Exim** (Debian's `exim4-daemon-light`, Exim 4.96): the `appendfile`
`local_user`, `/etc/exim4/conf.d/router/900_exim4-config_local_user`):
SAID
transport=$(readme_block 'mail_spool:')
router=$(readme_block 'local_user:')
file_flat=$(readme_block 'For the flat layout the `file` line')
file_lookup=$(readme_block '  file = ${lookup')
places_script=$(readme_block 'getent passwd | cut -d: -f1')
[[ "$transport" == *'driver = appendfile'* && "$router" == *caseful_local_part* &&
  "$file_flat" == *'file = '* && "$file_lookup" == *lsearch* &&
  "$places_script" == *mailbox-places* ]] || fail "the README's Exim texts are not all found"

write_conf() {  # ROUTER TRANSPORT_FILE_LINE: the README's transport with that file line
  # The README's file line, continued lines included, gives way to the layout's.
  exim_write_conf "$1" "$(echo "$transport" |
    awk -v file="$2" '/^  file = / {print file; more = /\\$/; next}
                      more {more = /\\$/; next} {print}')"
}
deliver() { exim_deliver "$1" "$2"; }

# The README's own file line, for two levels, with the lines it continues on.
transport_file=$(echo "$transport" | awk '/^  file = / {on = 1} on {print; if (!/\\$/) exit}')
[[ "$transport_file" == *'$local_part_data' ]] || fail "the README's file line is not whole: $transport_file"

# Without caseful_local_part an upper-case login is unrouteable, as the
# README says.
write_conf "$(echo "$router" | grep -v caseful_local_part)" \
  "$transport_file"
printf 'Subject: case\n\nhello\n' > "$work/case"
deliver "$upper_user" "$work/case"
grep -q "$upper_user@localhost.*Unrouteable address" "$work/exim/mainlog" ||
  fail "Exim routed the upper-case login $upper_user without caseful_local_part"
echo "ok: without caseful_local_part, $upper_user is an unrouteable address"

convert -hash 0
write_conf "$router" "$file_flat"
deliver_to_all flat -hash 0
# With caseful_local_part, only the login's exact case reaches it.
lower_user=$(printf '%s' "$upper_user" | tr A-Z a-z)
deliver "$lower_user" "$work/case"
grep -q "$lower_user@localhost.*Unrouteable address" "$work/exim/mainlog" ||
  fail "Exim routed $lower_user, the login $upper_user in another case"

convert -hash 2
write_conf "$router" "$transport_file"
deliver_to_all two-levels -hash 2

convert -hash 1
echo "$places_script" | sed "s#/usr/sbin/skerrow#$skerrow#g" | sh
grep -q "^e.lo: $spool/" /etc/exim4/mailbox-places || fail "the places file has no line for e.lo"
write_conf "$router" "$file_lookup"
deliver_to_all one-level -hash 1

convert -hash 2 -sep _
echo "$places_script" | sed -e "s#/usr/sbin/skerrow#$skerrow#g" -e 's/-hash 1/-hash 2 -sep _/' | sh
deliver_to_all separator -hash 2 -sep _

if grep -q 'Tainted\|wrong mode' "$work/exim/mainlog"; then
  fail "Exim logged: $(grep 'Tainted\|wrong mode' "$work/exim/mainlog" | head -n 1)"
fi
