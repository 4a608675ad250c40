#!/usr/bin/env bash
# The price of -check against the dry run it replaces, measured in the same
# run: on one spool (neither changes it) the two alternate, PAIRS times per
# case, and the table shows the medians of the paired check/dry ratios of
# wall and CPU time, the peak RSS of each and what the check holds beyond
# the dry run per moved entry, and the system calls per moved entry of each
# (strace -c -f of one run of each).
#   bash bench/check.sh [N] [PAIRS] [SKERROW]
# N defaults to 200000, PAIRS to 8, SKERROW to build-bench's binary.
# Works in fresh directories under /var/tmp (disk) and /dev/shm (tmpfs).
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-200000}
pairs=${2:-8}
cmake -S bench -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j 2 --target skerrow spoolgen measure >/dev/null
B=$(realpath build-bench)
tool=$(realpath "${3:-$B/skerrow/skerrow}")
[ -x "$tool" ] || tool=$B/skerrow
echo "check against dry run, N=$n, $pairs interleaved pairs per case (medians; ratio = median of paired check/dry ratios)"
printf '%-22s %8s %8s %6s  %8s %8s %6s  %8s %8s %9s  %9s %9s\n' case "wall dry" check ratio \
  "cpu dry" check ratio "RSS dry" check "B/moved" "calls/mv" "dry"
for where in /var/tmp /dev/shm; do
  work=$(mktemp -d "$where/check.XXXXXX")
  kind=$(stat -f -c %T "$work")
  for direction in flat-2 2-flat; do
    layout=0 hash=2
    [ "$direction" = 2-flat ] && { layout=2 hash=0; }
    rm -rf "$work/spool"
    (cd "$work" && "$B/spoolgen" make spool "$n" 7 "$layout")
    sync
    moved=$(cd "$work" && "$tool" -hash $hash -path spool | grep -c '^Move ')
    for i in $(seq "$pairs"); do
      run() {
        (cd "$work" && "$B/measure" "$tool" -hash $hash -path spool "$@" 2>&1 >/dev/null | tail -1)
      }
      if [ $((i % 2)) = 1 ]; then d=$(run); c=$(run -check); else c=$(run -check); d=$(run); fi
      echo "$d $c"
    done >"$work/rows"
    calls() {
      (cd "$work" && strace -c -f -o "$work/strace" "$tool" -hash $hash -path spool "$@" >/dev/null 2>&1 || true)
      awk '$NF == "total" { print $4 }' "$work/strace"
    }
    dry_calls=$(calls)
    check_calls=$(calls -check)
    python3 - "$work/rows" "$kind $direction N=$n" "$moved" "$dry_calls" "$check_calls" <<'EOF'
import sys, statistics as st
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
name, moved = sys.argv[2], max(int(sys.argv[3]), 1)
dry_calls, check_calls = int(sys.argv[4]), int(sys.argv[5])
med = lambda f: st.median(f(r) for r in rows)
cpu = lambda r, o: r[o + 1] + r[o + 2]
rss_dry = max(r[3] for r in rows) * 1024
rss_check = max(r[7] for r in rows) * 1024
print("%-22s %7.3fs %7.3fs %6.3f  %7.3fs %7.3fs %6.3f  %6.1fMB %6.1fMB %9.1f  %9.4f %9.4f" % (
    name, med(lambda r: r[0]), med(lambda r: r[4]), med(lambda r: r[4] / r[0]),
    med(lambda r: cpu(r, 0)), med(lambda r: cpu(r, 4)), med(lambda r: cpu(r, 4) / cpu(r, 0)),
    rss_dry / 1e6, rss_check / 1e6, (rss_check - rss_dry) / moved,
    check_calls / moved, dry_calls / moved))
EOF
  done
  rm -rf "$work"
done
