#!/usr/bin/env bash
# Delivers with maildrop as the delivery agent (maildrop -d USER, as an MTA
# runs it), its /etc/maildroprc the README's text, into a spool the binary
# converted to each layout: every message must land in the mailbox the tool
# placed. The rc file lives in a copy of /etc seen only in a private mount
# namespace, so the system's /etc never changes.
#   maildrop_test.sh SKERROW_BINARY
# Exits 77 (skipped) when maildrop is not installed, mounting is not
# permitted or the test is not root; under CI=true those fail instead.
set -euo pipefail
skerrow=$(realpath "$1")
. "$(dirname "$0")/delivery_lib.sh"

agent_test maildrop m maildroprc
