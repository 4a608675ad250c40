#!/usr/bin/env bash
# What the progress line costs: alternating runs of the tool with standard
# error on a terminal (script(1) gives it one; standard output goes to
# /dev/null either way) and without, each timed with `measure`, on fresh
# tmpfs spools, then the medians of the paired terminal/plain ratios. Needs
# `bash bench/run.sh` (or its cmake lines) built first, for build-bench/.
#   bash bench/terminal.sh N PAIRS doit|dry
set -euo pipefail
n=$1; pairs=$2; mode=$3
B=$(realpath "$(dirname "$0")/../build-bench")
tool=$B/skerrow/skerrow
work=$(mktemp -d /dev/shm/terminal.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
args="-hash 2 -path spool"
[ "$mode" = doit ] && args="$args -doit"
# wall, user, system (s), peak RSS (KiB)
one() {
  if [ "$mode" = doit ] || [ ! -d spool ]; then
    rm -rf spool
    "$B/spoolgen" make spool "$n" 7 0
    sync
  fi
  if [ "$1" = terminal ]; then
    # measure's figures come last, after the run's summary.
    script -qec "$B/measure $tool $args > /dev/null" /dev/null | tr '\r' '\n' | grep -v '^$' | tail -1
  else
    "$B/measure" $tool $args 2>&1 > /dev/null | tail -1
  fi
}
echo "N=$n $mode, $(nproc) CPUs, load: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$pairs"); do
  if [ $((i % 2)) = 1 ]; then a=$(one plain); b=$(one terminal); else b=$(one terminal); a=$(one plain); fi
  echo "$a $b"
done | python3 -c '
import sys, statistics as st
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
med = lambda f: st.median(f(r) for r in rows)
print("pairs %d  wall plain %.3fs terminal %.3fs ratio %.3f  cpu plain %.3fs terminal %.3fs ratio %.3f  user ratio %.3f" % (
    len(rows), med(lambda r: r[0]), med(lambda r: r[4]), med(lambda r: r[4] / r[0]),
    med(lambda r: r[1] + r[2]), med(lambda r: r[5] + r[6]), med(lambda r: (r[5] + r[6]) / (r[1] + r[2])),
    med(lambda r: r[5] / r[1])))'
