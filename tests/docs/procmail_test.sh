#!/usr/bin/env bash
# procmail at /var/mail, where it delivers, as the README has it: as the
# delivery agent (procmail -d USER) for the flat layout only, and for every
# layout as a mail filter that Exim runs for each local user (procmail -m
# /etc/procmailrc through the README's router and transport), its
# /etc/procmailrc the README's text. Every message must land in the mailbox
# the tool placed and nothing else of the spool may change; and procmail -d
# under a letter layout does what the README warns of. The rc file, the Exim
# configuration and the test users live in a copy of /etc and the spool in a
# directory of the test's, both seen only in a private mount namespace.
#   procmail_test.sh SKERROW_BINARY
# Exits 77 (skipped) when procmail or Exim is not installed, mounting is not
# permitted or the test is not root; under CI=true those fail instead.
set -euo pipefail
skerrow=$(realpath "$1")
. "$(dirname "$0")/delivery_lib.sh"
private_namespace "$@"

command -v procmail >/dev/null ||
  skip "procmail is not installed (bash scripts/deps.sh --test installs it)"
procmail -v 2>&1 | grep -q 'Your system mailbox:.*/var/mail/' ||
  skip "this procmail's system mailbox is not in /var/mail"
delivery_setup p
exim_setup

readme_says <<'SAID'
cannot serve a letter layout with one-letter users
`procmail -m /etc/procmailrc`
SAID
router=$(readme_block 'procmail:')
transport=$(readme_block 'procmail_pipe:')
[[ "$router" == *'transport = procmail_pipe'* && "$router" == *caseful_local_part* &&
  "$transport" == *'procmail -m /etc/procmailrc'* ]] ||
  fail "the README's Exim texts for procmail are not all found"
exim_write_conf "$router" "$transport"

# The flat layout, with procmail as the delivery agent.
convert -hash 0
rc_text -hash 0 | etc_file procmailrc
deliver() { deliver_with_d procmail "$1" "$2"; }
deliver_to_all "procmail -d -hash 0" -hash 0

# Every layout with procmail as Exim's filter, switched to first while the
# spool is still flat; after each conversion the rc file follows before the
# next delivery, as the README's cut-over has it.
deliver() { exim_deliver "$1" "$2"; }
step=0
for layout in "-hash 0" "-hash 2" "-hash 1" "-hash 2 -sep _" "-hash 0"; do
  # shellcheck disable=SC2086
  convert $layout
  # shellcheck disable=SC2086
  rc_text $layout | etc_file procmailrc
  # shellcheck disable=SC2086
  step=$((step + 1))
  deliver_to_all "procmail -m $layout, step $step" $layout
done

# What the README says of procmail -d under a letter layout: the one-letter
# user's letter directory is renamed and the message goes to a new flat
# mailbox, before any rc file is read (there is none here). When a procmail
# no longer does this, the README must change.
convert -hash 2
rm /etc/procmailrc
printf 'Subject: bogus\n\nhello\n' > "$work/message"
procmail -d p < "$work/message" 2> "$work/stderr" || true
grep -q 'Renaming bogus mailbox "/var/mail/p" info "/var/mail/BOGUS\.p\.' "$work/stderr" &&
  [ -f "$spool/p" ] && [ ! -e "$spool/p/p" ] ||
  fail "procmail -d under -hash 2 no longer renames the letter directory p: $(cat "$work/stderr")"
echo "ok: procmail -d under -hash 2 renames the letter directory p, as the README says"
