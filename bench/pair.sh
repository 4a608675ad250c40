#!/usr/bin/env bash
# Two builds of the tool against each other: alternating runs (A B, B A, ...)
# on fresh spools, each timed with `measure`, then the medians of the paired
# B/A ratios. Needs `bash bench/run.sh` (or its cmake lines) built first, for
# spoolgen and measure in build-bench/.
#   bash bench/pair.sh OLD_SKERROW NEW_SKERROW DIR N PAIRS doit|back|dry
# doit: flat->2 -doit; back: 2->flat -doit; dry: flat->2 dry run (one spool).
set -euo pipefail
old=$(realpath "$1"); new=$(realpath "$2"); where=$3; n=$4; pairs=$5; mode=$6
B=$(realpath "$(dirname "$0")/../build-bench")
work=$(mktemp -d "$where/pair.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
run() {
  local layout=0 args=(-hash 2 -path spool -doit)
  [ "$mode" = back ] && { layout=2; args=(-hash 0 -path spool -doit); }
  [ "$mode" = dry ] && args=(-hash 2 -path spool)
  if [ "$mode" != dry ] || [ ! -d spool ]; then
    rm -rf spool
    "$B/spoolgen" make spool "$n" 7 "$layout"
    sync
  fi
  # wall, user, system (s), peak RSS (KiB)
  "$B/measure" "$1" "${args[@]}" 2>&1 >/dev/null | tail -1
}
for i in $(seq "$pairs"); do
  if [ $((i % 2)) = 1 ]; then a=$(run "$old"); b=$(run "$new"); else b=$(run "$new"); a=$(run "$old"); fi
  echo "$a $b"
done | python3 -c '
import sys, statistics as st
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
med = lambda f: st.median(f(r) for r in rows)
cpu = lambda r, o: r[o + 1] + r[o + 2]
print("pairs %d  wall A %.3fs B %.3fs B/A %.3f  cpu A %.3fs B %.3fs B/A %.3f  system B/A %.3f  RSS A %.1fMB B %.1fMB" % (
    len(rows), med(lambda r: r[0]), med(lambda r: r[4]), med(lambda r: r[4] / r[0]),
    med(lambda r: cpu(r, 0)), med(lambda r: cpu(r, 4)), med(lambda r: cpu(r, 4) / cpu(r, 0)),
    med(lambda r: r[6] / r[2]), max(r[3] for r in rows) / 1024, max(r[7] for r in rows) / 1024))'
