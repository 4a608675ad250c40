#!/usr/bin/env bash
# How long a conversion takes on one file system, for the README's answer to
# "how long will my spool take": a flat spool of N mailboxes made in a fresh
# directory under DIR, then, each timed with `measure`: a dry run to -hash 2,
# -doit flat to 2, a dry run back to flat and -doit 2 to flat; and 10,000
# renames timed as the README's recipe times them. Prints the times, the
# cost of a move beyond the dry run's, and that cost in renames. Needs
# `bash bench/run.sh` (or its cmake lines) built first, for build-bench/.
#   bash bench/how_long.sh DIR N
set -euo pipefail
where=$1; n=$2
B=$(realpath "$(dirname "$0")/../build-bench")
tool=$B/skerrow/skerrow
work=$(mktemp -d "$where/how_long.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "N=$n in $(df --output=fstype "$work" | tail -1) ($where), $(nproc) CPUs, load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$B/spoolgen" make spool "$n" 7 0
sync
# wall, user, system (s), peak RSS (KiB); standard output into a file, as
# an administrator keeps it.
timed() {  # LABEL ARGS...
  local label=$1; shift
  local figures
  figures=$("$B/measure" "$tool" "$@" -path spool 2>&1 >out | tail -1)
  sync
  echo "$label $figures"
}
dry_to_2=$(timed "dry run flat to 2 " -hash 2)
doit_to_2=$(timed "-doit flat to 2   " -hash 2 -doit)
"$B/spoolgen" check spool "$n" 7 2
dry_back=$(timed "dry run 2 to flat " -hash 0)
doit_back=$(timed "-doit 2 to flat   " -hash 0 -doit)
"$B/spoolgen" check spool "$n" 7 0
mkdir spool/.rename-test && : > spool/.rename-test/a
start=$(date +%s%N)
perl -e 'for (1 .. 5000) { rename "spool/.rename-test/a", "spool/.rename-test/b" or die;
  rename "spool/.rename-test/b", "spool/.rename-test/a" or die }'
rename_ns=$(( ($(date +%s%N) - start) / 10000 ))
printf '%s\n' "$dry_to_2" "$doit_to_2" "$dry_back" "$doit_back" | awk -v n="$n" -v r="$rename_ns" '
  {label = substr($0, 1, 18); split(substr($0, 19), f, " "); wall[NR] = f[1]
   printf "%s %8.3f s wall  %7.3f s user  %7.3f s system  %6.1f MB peak\n", label, f[1], f[2], f[3], f[4] / 1024}
  END {
    printf "one rename (perl, 10,000 in one directory): %.1f us\n", r / 1000
    for (i = 1; i <= 3; i += 2) {
      per = (wall[i + 1] - wall[i]) / n * 1e6
      printf "%s: a move costs %.1f us beyond the dry run, %.1f renames\n",
             i == 1 ? "flat to 2" : "2 to flat", per, per * 1000 / r
    }
  }'
