#!/usr/bin/env bash
# Names planted in a letter directory against the one-byte placement: a spool
# whose mailbox q/q goes back to the flat root/q while the directory q holds
# N planted names, each case against a baseline measured in the same run.
#   lock:  N lock files (never moved, so q stays and q/q with it); baseline:
#          listing q (ls -f), the least any look at q costs.
#   aside: N files named as runs once set mailboxes aside (moved by the walk
#          like any file); baseline: the same run over N files of plain names.
#   stop:  the aside case stopped with SIGTERM 0.3 s in: seconds until it
#          ended.
#   bash bench/planted.sh SKERROW_BINARY [N...]   (default N: 25000 50000 100000)
set -euo pipefail
skerrow=$(realpath "$1")
shift
sizes=("${@:-25000}")
[ $# -gt 0 ] || sizes=(25000 50000 100000)
work=$(mktemp -d /var/tmp/planted.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

now() { date +%s.%N; }
# spool with q/q and N files in q named by the printf format $2
make_spool() {  # N FORMAT
  rm -rf spool
  mkdir -p spool/q
  echo mail > spool/q/q
  (cd spool/q && python3 -c '
import sys
n, fmt = int(sys.argv[1]), sys.argv[2]
for i in range(n):
    open(fmt % i, "w").close()' "$1" "$2")
  sync
}
timed() {  # COMMAND...: seconds
  local start
  start=$(now)
  "$@" > /dev/null 2>&1 || true
  python3 -c "print('%.3f' % ($(now) - $start))"
}
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }

printf '%8s  %-6s %9s %9s %7s\n' N case run_s base_s ratio
for n in "${sizes[@]}"; do
  make_spool "$n" 'p%d.lock'
  base=$(timed ls -f spool/q)
  run=$(timed "$skerrow" -hash 0 -path spool -doit)
  [ -f spool/q/q ] || { echo "q/q left the directory that holds planted names"; exit 1; }
  printf '%8d  %-6s %9s %9s %7s\n' "$n" lock "$run" "$base" "$(ratio "$run" "$base")"

  make_spool "$n" 'plain%d'
  base=$(timed "$skerrow" -hash 0 -path spool -doit)
  make_spool "$n" '.skerrow-aside-%016x-71'
  run=$(timed "$skerrow" -hash 0 -path spool -doit)
  [ -f spool/q ] || { echo "q/q did not take its name"; exit 1; }
  printf '%8d  %-6s %9s %9s %7s\n' "$n" aside "$run" "$base" "$(ratio "$run" "$base")"

  make_spool "$n" '.skerrow-aside-%016x-71'
  "$skerrow" -hash 0 -path spool -doit > /dev/null 2>&1 &
  pid=$!
  sleep 0.3
  start=$(now)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  printf '%8d  %-6s %9s\n' "$n" stop "$(python3 -c "print('%.3f' % ($(now) - $start))")"
done
