#!/usr/bin/env bash
# What the manual and the README say the program prints is what it prints:
# each case runs the binary and checks its line and status, then that the
# manual (as man renders it) and the README still say it.
#   program_texts_test.sh SKERROW_BINARY
set -euo pipefail
skerrow=$(realpath "$1")
top="$(cd "$(dirname "$0")/../.." && pwd)"
readme="$top/README.md"
command -v mandoc >/dev/null || {
  echo "SKIP: mandoc is not installed (bash scripts/deps.sh --test installs it)"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
# One paragraph a line, as man shows it.
manual=$(mandoc -T ascii -O width=1000 "$top/doc/skerrow.8" | sed 's/.\x08//g')
failed=0
fail() { echo "FAIL: $*"; failed=1; }
says() {  # WHERE TEXT PHRASE...: each phrase stands in the text
  local where=$1 text=$2 phrase
  shift 2
  for phrase in "$@"; do
    [[ "$text" == *"$phrase"* ]] || fail "the $where no longer says: $phrase"
  done
}

# A spool whose conversion to two levels has one failing move (abe's place
# is taken by a directory).
spool_with_error() {  # DIRECTORY
  mkdir -p "$1/spool/a/b/abe"
  echo "mail" > "$1/spool/tuvo"
  echo "mail" > "$1/spool/abe"
}
run() {  # DIRECTORY ARGS...: sets out, err, status
  local dir=$1
  shift
  status=0
  (cd "$dir" && "$skerrow" "$@" > "$work/out" 2> "$work/err") || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# -hash takes 0, 1 or 2: any other number is refused.
mkdir -p "$work/hash/spool"
run "$work/hash" -hash 3 -path spool
[ "$status" -eq 2 ] && [ "$out" = "Invalid hash number (3): -hash takes 0, 1 or 2" ] ||
  fail "-hash 3: status $status, printed: $out"
says manual "$manual" "(3, 99, ...) is refused with Invalid hash number and exit status 2."
says README "$(cat "$readme")" '`Invalid hash number`'

# A symbolic link under the log's name: named as such; a -doit does not
# start, a dry run and a check go on and their closing warning names no log.
mkdir "$work/link"
spool_with_error "$work/link"
ln -s precious "$work/link/skerrow.log"
link="skerrow.log: not a regular file: a symbolic link"
run "$work/link" -hash 2 -path spool -doit
[ "$status" -eq 2 ] && [ "$out" = "" ] &&
  [ "$err" = "$link; -doit does not start without its log" ] && [ -f "$work/link/spool/tuvo" ] ||
  fail "-doit with a linked log: status $status, said: $err, printed: $out"
run "$work/link" -hash 2 -path spool -check
[ "$status" -eq 1 ] && [ "$err" = "$link; this run writes no log" ] &&
  [[ "$out" == *$'\nWarning, 1 possibly fatal errors occured\n'* ]] && [[ "$out" != *skerrow.log* ]] ||
  fail "-check with a linked log: status $status, said: $err, printed: $out"
says manual "$manual" "not a regular file: a symbolic link" \
  "; -doit does not start without its log and ends at once with exit status 2" \
  "; this run writes no log" "Warning, n possibly fatal errors occured"
says README "$(cat "$readme")" '`not a regular file: a symbolic link`' \
  "-doit does not start without its log\`) and ends at once with status 2" \
  'this run writes no' '`Warning, N possibly fatal'

[ "$failed" -eq 0 ] || exit 1
echo "ok: the -hash refusal, the log's messages and the closing warning read as the manual and the README say"
