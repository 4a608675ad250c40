#!/usr/bin/env bash
# Delivers with procmail as the delivery agent (procmail -d USER, as an MTA
# runs it), its /etc/procmailrc the README's text, into a spool the binary
# converted to each layout: every message must land in the mailbox the tool
# placed. The rc file lives in a copy of /etc seen only in a private mount
# namespace, so the system's /etc never changes.
#   procmail_test.sh SKERROW_BINARY
# Exits 77 (skipped) when procmail is not installed, mounting is not
# permitted or the test is not root; under CI=true those fail instead.
set -euo pipefail
skerrow=$(realpath "$1")
. "$(dirname "$0")/delivery_lib.sh"

agent_test procmail p procmailrc
