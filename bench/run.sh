#!/usr/bin/env bash
# Builds skerrow, the floor program and the spool generator in Release mode
# (in build-bench/) and runs the benchmark. Options go to bench/driver.py:
#   bash bench/run.sh            N = 200,000 on disk and on /dev/shm
#   bash bench/run.sh --full     also N = 1,000,000, and more runs for memory
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for tool in cmake g++ make python3 strace; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq cmake g++ make python3 strace
fi

cmake -S bench -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "$(nproc)" --target skerrow floor spoolgen measure >/dev/null
exec python3 bench/driver.py --build build-bench "$@"
