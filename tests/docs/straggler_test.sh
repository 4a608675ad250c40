#!/usr/bin/env bash
# The README's merge-straggler.sh, run as written on /var/spool/mail (a
# directory of the test's bound over /var/mail in a private mount
# namespace): late mail goes after the user's mailbox, a history left at the
# old place goes before what arrived since, and where the new place holds no
# mailbox (a letter directory, or nothing) it changes nothing.
#   straggler_test.sh SKERROW_BINARY
# Exits 77 (skipped) when dotlockfile is not installed, mounting is not
# permitted or the test is not root; under CI=true those fail instead.
set -euo pipefail
skerrow=$(realpath "$1")
. "$(dirname "$0")/delivery_lib.sh"
private_namespace "$@"
command -v dotlockfile >/dev/null || skip "dotlockfile is not installed (liblockfile-bin)"
mail_dir=$(realpath -e /var/mail 2>/dev/null) && [ -d "$mail_dir" ] ||
  skip "there is no directory /var/mail"
[ "$(realpath -e "$spool" 2>/dev/null)" = "$mail_dir" ] || skip "$spool is not /var/mail here"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 2775 "$work/mail" "$work/bin"
mount --bind "$work/mail" "$mail_dir"
ln -s "$skerrow" "$work/bin/skerrow"
awk 'index($0, "`merge-straggler.sh` and run") {found = 1}
     found && /^```sh$/ {inside = 1; next}
     inside && /^```$/ {exit}
     inside' "$readme" > "$work/merge-straggler.sh"
grep -q dotlockfile "$work/merge-straggler.sh" || fail "no merge-straggler.sh in the README"

message() {  # DATE SUBJECT
  printf 'From sender@example.org %s\nSubject: %s\n\nhello\n\n' "$1" "$2"
}
subjects() { sed -n 's/^Subject: //p' "$1" | tr '\n' ' '; }
merge() {  # OLD OPTIONS...: the script's standard output; its status in $status
  status=0
  out=$(cd "$work" && PATH="$work/bin:$PATH" sh merge-straggler.sh "$@") || status=$?
}

# Late mail at the flat place, the user's mailbox at its two-level place.
mkdir -p "$spool/t/u"
{ message "Thu Jan  1 00:00:00 2026" one; message "Fri Jan  2 00:00:00 2026" two; } \
  > "$spool/t/u/tuvo"
message "Sat Jan  3 00:00:00 2026" late > "$spool/tuvo"
merge "$spool/tuvo" -hash 2
[ "$status" -eq 0 ] && [ "$out" = "2 + 1 = 3" ] || fail "late mail: status $status, said: $out"
[ "$(subjects "$spool/t/u/tuvo")" = "one two late " ] && [ ! -e "$spool/tuvo" ] ||
  fail "late mail: $(subjects "$spool/t/u/tuvo"), the old one $(ls "$spool")"
echo "ok: late mail goes after the user's mailbox"

# Going back to flat with delivery switched first: the history stayed at the
# two-level place, the flat mailbox has only what arrived since. The merged
# mailbox is the flat one's own file, its owner and mode kept.
message "Sun Jan  4 00:00:00 2026" since > "$spool/tuvo"
chown nobody:mail "$spool/tuvo"
chmod 600 "$spool/tuvo"
inode=$(stat -c %i "$spool/tuvo")
merge "$spool/t/u/tuvo" -hash 0
[ "$status" -eq 0 ] && [ "$out" = "1 + 3 = 4" ] || fail "history: status $status, said: $out"
[ "$(subjects "$spool/tuvo")" = "one two late since " ] ||
  fail "history: the merged mailbox reads $(subjects "$spool/tuvo")"
[ "$(stat -c '%i %U %a' "$spool/tuvo")" = "$inode nobody 600" ] && [ ! -e "$spool/t/u/tuvo" ] ||
  fail "history: the merged mailbox is $(stat -c '%i %U %a' "$spool/tuvo"), was $inode nobody 600"
[ -z "$(find "$spool" -name '*.lock')" ] && ! ls /var/tmp/straggler.* > /dev/null 2>&1 ||
  fail "history: a lock or the merge's copy is left"
echo "ok: a history at the old place goes before what arrived since"

# A Move whose new place is a letter directory, or holds nothing, is no
# straggler: the script says so and changes nothing.
mkdir -p "$spool/z" "$spool/s"
message "Mon Jan  5 00:00:00 2026" zed > "$spool/s/z"
message "Mon Jan  5 00:00:00 2026" bea > "$spool/s/bea"
for old in "$spool/s/z" "$spool/s/bea"; do
  before=$(spool_listing)
  merge "$old" -hash 0
  [ "$status" -eq 1 ] && [[ "$out" == *" is no mailbox: nothing merged, see Stragglers" ]] ||
    fail "$old: status $status, said: $out"
  [ "$(spool_listing)" = "$before" ] || fail "$old: the spool changed"
done
echo "ok: a new place that is a letter directory or nothing: nothing merged, nothing changed"
