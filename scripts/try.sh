#!/usr/bin/env bash
# Builds skerrow (installing only what that takes) and shows a dry run
# (nothing is changed) converting a spool to the two-level layout. Without an
# argument it makes a small flat sample spool in build/try/ of the source
# tree, anew each time; with one it dry-runs that spool instead. The run's log
# is written to build/try/ too, so nothing is left anywhere else.
#   bash scripts/try.sh [SPOOL] [HASH]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

bash "$repo/scripts/deps.sh"
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$repo/build" -j "$(nproc)" --target skerrow >/dev/null

work="$repo/build/try"
rm -rf "$work"
mkdir -p "$work"
spool="${1:-}"
# The run happens in a scratch directory (where its log goes), so a spool
# given as a relative path is made absolute first.
[ -n "$spool" ] && spool=$(realpath -- "$spool")
if [ -z "$spool" ]; then
  spool="$work/mail"
  mkdir -p "$spool"
  for user in tuvo alice bob carol dave_x q; do
    printf 'From %s\n\nhello\n' "$user" > "$spool/$user"
  done
  mkdir "$spool/alice.bin"
  echo "Sample flat spool: $spool"
fi
cd "$work"
"$repo/build/skerrow" -hash "${2:-2}" -path "$spool"
echo
echo "That was a dry run: nothing was moved. The log is $work/skerrow.log"
echo "Add -doit to perform it: $repo/build/skerrow -hash ${2:-2} -path $spool -doit"
echo "This binary is not installed; to install /usr/sbin/skerrow and its manual, build and"
echo "install the package (README: Building and installing the packages)."
