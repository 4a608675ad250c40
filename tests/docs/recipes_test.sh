#!/usr/bin/env bash
# Runs the README's recipes for a long run against real spools, as the README
# gives them with this test's spool for /var/spool/mail: timing renames in the
# spool, going back to the old layout (from a spool that was mixed), removing
# the emptied letter directories (and never one a delivery wrote into just
# before), and stopping a -doit that a script started in the background.
#   recipes_test.sh SKERROW_BINARY
# Exits 77 (skipped) when not root, or without perl or pgrep; under CI=true
# those fail instead.
set -euo pipefail
binary=$(realpath "$1")

# skip, fail and readme_block, as the delivery tests have them.
. "$(dirname "$0")/delivery_lib.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root, to give a letter directory to another user"
for tool in perl pgrep; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
# The recipes call `skerrow`; it is the binary under test.
mkdir "$work/bin"
ln -s "$binary" "$work/bin/skerrow"
export PATH="$work/bin:$PATH"
spool="$work/mail"

# The README's block starting at the line START, for this test's spool.
recipe() {  # START
  local text
  text=$(readme_block "$1")
  [ -n "$text" ] || fail "the README has no recipe starting: $1"
  printf '%s\n' "$text" | sed "s|/var/spool/mail|$spool|g"
}

# Every entry below the spool, with its kind and content.
tree() {
  (cd "$spool" && find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r entry; do
    if [ -L "$entry" ]; then
      echo "$entry@"
    elif [ -d "$entry" ]; then
      echo "$entry/"
    else
      echo "$entry=$(cat "$entry")"
    fi
  done | LC_ALL=C sort)
}

convert() {  # OPTIONS...
  (cd "$work" && skerrow "$@" -path "$spool" -doit > "$work/run.out") ||
    fail "skerrow $* -doit: $(tail -3 "$work/run.out")"
}

new_spool() {  # NAME...: mailboxes at the given places below the spool
  rm -rf "$spool"
  mkdir -m 1777 "$spool"
  local place
  for place in "$@"; do
    mkdir -p "$spool/$(dirname "$place")"
    echo "mail of $(basename "$place")" > "$spool/$place"
  done
}

# --- Timing renames in the spool's file system.
new_spool alice bob
before=$(tree)
timing=$( (bash -c "$(recipe '# 10,000 renames in the spool')") 2>&1) ||
  fail "the rename recipe failed: $timing"
echo "$timing" | grep -q '^real' || fail "the rename recipe printed no time: $timing"
[ "$(tree)" = "$before" ] || fail "the rename recipe left the spool changed: $(tree)"

# --- Going back, then removing the emptied letter directories: flat to 2 and
# back is the flat spool again once they are gone.
new_spool alice bob tuvo q j.doe abc_tuvo
flat=$(tree)
convert -hash 2
[ -f "$spool/t/u/tuvo" ] && [ -f "$spool/q/q" ] || fail "flat to 2 did not convert: $(tree)"
convert -hash 0
[ "$(tree | grep -v '/$')" = "$(echo "$flat" | grep -v '/$')" ] ||
  fail "going back to flat did not give the flat spool's mailboxes: $(tree)"
[ -d "$spool/t/u" ] || fail "going back left no emptied letter directory to remove"
# A one-byte directory another user made, and a link, are not the run's.
mkdir "$spool/z"
chown nobody "$spool/z"
ln -s /tmp "$spool/y"
removed=$(bash -c "$(recipe '# empty letter directories the layout does not use')")
[ "$(tree)" = "$(printf '%s\n' "$flat" './y@' './z/' | LC_ALL=C sort)" ] ||
  fail "the removal recipe did not leave the flat spool, the other user's directory and the link: $(tree)"
echo "$removed" | grep -qx './t/u' || fail "the removal recipe did not print what it removed: $removed"
rmdir "$spool/z"
rm "$spool/y"

# A spool that was mixed (flat, one level, two levels) goes back flat, whole.
new_spool alice u/tuvo j/d/jdoe
convert -hash 2
convert -hash 0
bash -c "$(recipe '# empty letter directories the layout does not use')" > /dev/null
[ "$(tree)" = "$(printf '%s\n' './alice=mail of alice' './jdoe=mail of jdoe' './tuvo=mail of tuvo')" ] ||
  fail "going back from a mixed spool did not make it flat: $(tree)"

# Back to one level from two: only the second level goes.
new_spool alice bob tuvo
convert -hash 2
convert -hash 1
recipe '# empty letter directories the layout does not use' | sed 's/^min=1$/min=2/' > "$work/one.sh"
grep -qx 'min=2' "$work/one.sh" || fail "the removal recipe no longer sets min=1"
bash "$work/one.sh" > /dev/null
[ -z "$(find "$spool" -mindepth 2 -type d)" ] ||
  fail "the removal recipe under -hash 1 left a second level: $(tree)"
for user in alice bob tuvo; do
  [ -f "$(skerrow -hash 1 -path "$spool" -where "$user")" ] ||
    fail "the removal recipe under -hash 1 lost $user: $(tree)"
done
[ -d "$spool/a" ] || fail "the removal recipe under -hash 1 took a letter directory of its own: $(tree)"

# A delivery that writes into a letter directory between find's look and the
# removal: rmdir, called by find from the PATH, finds it written into.
new_spool alice tuvo
convert -hash 2
convert -hash 0
mkdir "$work/late"
cat > "$work/late/rmdir" <<EOF
#!/bin/sh
# The delivery comes just before the removal of t/u.
[ "\$(basename "\$PWD")" = t ] && [ "\$2" = ./u ] && echo "late mail" > "\$2/tuvo"
exec $(command -v rmdir) "\$@"
EOF
chmod 755 "$work/late/rmdir"
removed=$(PATH="$work/late:$PATH" bash -c "$(recipe '# empty letter directories the layout does not use')" 2>"$work/rmdir.err")
[ "$(cat "$spool/t/u/tuvo")" = "late mail" ] || fail "the removal took a directory a delivery wrote into: $(tree)"
grep -q 'Directory not empty' "$work/rmdir.err" || fail "rmdir did not say why it kept t/u: $(cat "$work/rmdir.err")"
[ ! -d "$spool/a" ] || fail "the removal recipe stopped at the directory kept: $(tree)"

# --- Stopping a -doit that a script started in the background. Its standard
# output is a FIFO the test holds, so the run waits on its output, well
# inside the walk, until the test reads it.
stop_spool() {
  rm -rf "$spool"
  mkdir -m 1777 "$spool"
  (cd "$spool" && for i in $(seq 10000 29999); do : > "user$i"; done)
}
run_in_background() {  # SCRIPT: starts it as a script's job, output into the FIFO
  rm -f "$work/convert.out" "$work"/skerrow.log*
  mkfifo "$work/convert.out"
  exec 3<>"$work/convert.out"
  # As from a terminal: a job started with & would start with SIGINT ignored,
  # and a shell cannot trap a signal it started with ignored.
  (cd "$work" && exec env --default-signal=INT bash "$1" 3<&-) > "$work/script.out" 2>&1 &
  script=$!
  for _ in $(seq 100); do
    run=$(pgrep -P "$script" -x skerrow || true)
    [ -n "$run" ] && break
    sleep 0.1
  done
  [ -n "$run" ] || fail "the script started no run"
  # The run opens its log after it has taken its signals, before it moves
  # anything; nobody reads its output yet, so it cannot be done by then.
  for _ in $(seq 300); do
    [ -e "$work/skerrow.log" ] && break
    sleep 0.1
  done
  [ -e "$work/skerrow.log" ] || fail "the run opened no log"
  # A stop during the listing would move nothing; the first block of output
  # fills the FIFO thousands of moves into the walk.
  for _ in $(seq 300); do
    [ "$(find "$spool" -maxdepth 1 -type f | wc -l)" -lt 20000 ] && break
    sleep 0.1
  done
}
drain() {  # reads the FIFO to its end, once the run has closed it
  # A reader of its own, opened while this shell still holds the FIFO (so
  # the open does not wait and nothing written is lost); with this shell's
  # end closed, the reader meets the end when the run's goes.
  exec 4<"$work/convert.out"
  exec 3<&-
  cat <&4 > "$work/output" &
  local reader=$!
  exec 4<&-
  wait "$script" || true
  wait "$reader"
}

# As a background job of a script, the run ignores SIGINT: it goes on to its end.
stop_spool
printf 'skerrow -hash 2 -path %s -doit > convert.out &\nwait $!\necho "ended with status $?"\n' \
  "$spool" > "$work/plain.sh"
run_in_background "$work/plain.sh"
kill -INT "$run"
drain
grep -qx 'ended with status 0' "$work/script.out" ||
  fail "SIGINT was not ignored by a background run: $(cat "$work/script.out")"
! grep -q '^Interrupted' "$work/output" || fail "the background run took SIGINT"
[ -z "$(find "$spool" -maxdepth 1 -type f)" ] || fail "the background run did not finish"

# The README's script passes Control-C on as SIGTERM, which stops the run cleanly.
stop_spool
recipe '# a -doit in the background of a script' > "$work/stop.sh"
run_in_background "$work/stop.sh"
kill -INT "$script"
drain
grep -qx 'skerrow ended with status 143' "$work/script.out" ||
  fail "the README's script did not stop the run with SIGTERM: $(cat "$work/script.out")"
tail -2 "$work/output" | head -1 | grep -qx 'Interrupted, run again to finish' ||
  fail "the stopped run did not say so: $(tail -3 "$work/output")"
left=$(find "$spool" -maxdepth 1 -type f | wc -l)
[ "$left" -gt 0 ] && [ "$left" -lt 20000 ] || fail "the stopped run moved $((20000 - left)) of 20000"
# And the same command again finishes the conversion.
convert -hash 2
[ -z "$(find "$spool" -maxdepth 1 -type f)" ] || fail "the run after the stop did not finish"

echo "PASS"
