#!/usr/bin/env bash
# Builds skerrow and runs every test twice: in a plain build and in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer. Fails on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh --test
jobs=$(nproc)

# ctest shows the output of failed tests only; the figures of the test that
# copies mailboxes while a delivery agent appends to them (runs, lines
# appended, lines lost) are printed for every run.
run_tests() {
  local status=0
  ctest --test-dir "$1" --output-on-failure -j "$jobs" || status=$?
  grep -h "^appender:" "$1/Testing/Temporary/LastTest.log" || true
  return "$status"
}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
run_tests build

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DSKERROW_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-sanitize
