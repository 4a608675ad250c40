#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each one for
# the given number of seconds (default 60), starting from its seed corpus in
# fuzz/corpus/<target>/. Prints the executions of each target; fails on any
# crash or sanitizer report and keeps the input that caused it in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

bash scripts/deps.sh clang libclang-rt-dev

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSKERROW_FUZZ=ON -DSKERROW_TESTS=OFF
cmake --build build-fuzz -j "$(nproc)" --target option_parser_fuzz hashed_path_fuzz

for target in option_parser_fuzz hashed_path_fuzz; do
  # New inputs go to a scratch directory; the committed corpus stays as it is.
  work=$(mktemp -d)
  log=build-fuzz/$target.log
  status=0
  "build-fuzz/fuzz/$target" -max_total_time="$seconds" -artifact_prefix="build-fuzz/$target-" \
    "$work" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    echo "$target: FAILED (log in $log)"
    exit 1
  fi
  echo "$target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -n 1)"
done
