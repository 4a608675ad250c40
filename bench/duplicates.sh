#!/usr/bin/env bash
# Names planted at a second place against the census: a spool whose root
# holds N files and whose letter directory x holds N more, a dry run to
# -hash 2. dup: x holds the root's names again, so every name is at two
#   places; baseline: x holds N other names, the same count of entries.
# Prints the run's peak memory (KiB) and seconds for each, and their ratios.
#   bash bench/duplicates.sh SKERROW_BINARY [N...]   (default N: 50000 150000)
set -euo pipefail
skerrow=$(realpath "$1")
shift
sizes=("$@")
[ $# -gt 0 ] || sizes=(50000 150000)
work=$(mktemp -d /var/tmp/duplicates.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

make_spool() {  # N FORMAT_IN_X
  rm -rf spool
  mkdir -p spool/x
  python3 -c '
import sys
n, fmt = int(sys.argv[1]), sys.argv[2]
for i in range(n):
    open("spool/d%d" % i, "w").close()
    open("spool/x/" + fmt % i, "w").close()' "$1" "$2"
  sync
}
measured() {  # peak KiB and seconds of one dry run
  python3 -c '
import resource, subprocess, sys, time
start = time.monotonic()
subprocess.run([sys.argv[1], "-hash", "2", "-path", "spool"], stdout=subprocess.DEVNULL,
               stderr=subprocess.DEVNULL)
took = time.monotonic() - start
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, "%.3f" % took)' "$skerrow"
}
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }

printf '%8s %10s %10s %8s %8s %8s %8s\n' N dup_kib base_kib mem dup_s base_s time
for n in "${sizes[@]}"; do
  make_spool "$n" 'e%d'
  read -r base_kib base_s < <(measured)
  make_spool "$n" 'd%d'
  read -r dup_kib dup_s < <(measured)
  printf '%8d %10s %10s %8s %8s %8s %8s\n' "$n" "$dup_kib" "$base_kib" \
    "$(ratio "$dup_kib" "$base_kib")" "$dup_s" "$base_s" "$(ratio "$dup_s" "$base_s")"
done
