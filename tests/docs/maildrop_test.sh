#!/usr/bin/env bash
# Delivers with maildrop as the delivery agent (maildrop -d USER, as an MTA
# runs it), its /etc/maildroprc the README's text, into a spool the binary
# converted to each layout, at /var/mail where maildrop delivers: every
# message must land in the mailbox the tool placed, and nothing else of the
# spool may change. The rc file and the test users live in a copy of /etc
# and the spool in a directory of the test's, both seen only in a private
# mount namespace, so the system's /etc and mail never change.
#   maildrop_test.sh SKERROW_BINARY
# Exits 77 (skipped) when maildrop is not installed, mounting is not
# permitted or the test is not root; under CI=true those fail instead.
set -euo pipefail
skerrow=$(realpath "$1")
. "$(dirname "$0")/delivery_lib.sh"
private_namespace "$@"

command -v maildrop >/dev/null ||
  skip "maildrop is not installed (bash scripts/deps.sh --test installs it)"
delivery_setup m
deliver() { deliver_with_d maildrop "$1" "$2"; }
for layout in "-hash 0" "-hash 2" "-hash 1" "-hash 2 -sep _"; do
  # shellcheck disable=SC2086
  convert $layout
  # shellcheck disable=SC2086
  rc_text $layout | etc_file maildroprc
  # shellcheck disable=SC2086
  deliver_to_all "maildrop $layout" $layout
done
