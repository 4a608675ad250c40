#!/usr/bin/env bash
# The price of the Landlock fence: the tool against the same tool whose
# fence_beneath() returns at once, built from a copy of this tree, in
# alternating paired runs (bench/pair.sh) on disk and on tmpfs.
#   bash bench/fence_price.sh [N] [PAIRS]
# N defaults to 200000, PAIRS to 8. Each line is pair.sh's: B/A is the
# fenced tool over the unfenced one.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-200000}
pairs=${2:-8}
cmake -S bench -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j 2 --target skerrow spoolgen measure >/dev/null
copy=$(mktemp -d /var/tmp/unfenced.XXXXXX)
trap 'rm -rf "$copy"' EXIT
git ls-files -z | xargs -0 cp --parents -t "$copy"
# The unfenced build: fence_beneath() says "no fence" before any system call.
sed -i 's/^int fence_beneath(int root_fd) {$/int fence_beneath(int root_fd) {\n  if (root_fd >= 0) return 0;/' \
  "$copy/src/run/fence.cc"
grep -q 'if (root_fd >= 0) return 0;' "$copy/src/run/fence.cc"
cmake -S "$copy/bench" -B "$copy/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$copy/build" -j 2 --target skerrow >/dev/null
unfenced=$copy/build/skerrow/skerrow
fenced=build-bench/skerrow/skerrow
for where in /var/tmp /dev/shm; do
  for mode in doit back dry; do
    printf '%-9s %-5s ' "$(stat -f -c %T "$where")" "$mode"
    bash bench/pair.sh "$unfenced" "$fenced" "$where" "$n" "$pairs" "$mode"
  done
done
