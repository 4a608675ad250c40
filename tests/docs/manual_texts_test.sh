#!/usr/bin/env bash
# The manual's texts that configure another program (Dovecot, Exim,
# procmail, maildrop, the straggler scripts) are the README's, which the
# other tests of this directory run against the real programs: every such
# example of doc/skerrow.8, and every Exim "file =" line it gives inline,
# read as man shows it, must stand in the README line for line.
#   manual_texts_test.sh
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
manual="$top/doc/skerrow.8"
readme="$top/README.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The roff escapes the manual's examples use, as man prints them.
unescape() {
  sed -e 's/\\-/-/g' -e 's/\\(ti/~/g' -e "s/\\\\(aq/'/g" -e 's/\\(ga/`/g' \
    -e 's/\\&//g' -e 's/\\e/\\/g'
}

# 1 when the README holds the text of FILE as whole lines, in a row.
in_readme() {  # FILE
  awk -v text="$1" 'BEGIN {while ((getline line < text) > 0) want = want line "\n"}
    {all = all $0 "\n"} END {exit !index("\n" all, "\n" want)}' "$readme"
}

awk -v dir="$work" '/^\.EX$/ {n++; on = 1; next} /^\.EE$/ {on = 0; next}
  on {print > (dir "/example-" n)}' "$manual"
checked=0
failed=0
for example in "$work"/example-*; do
  grep -qE 'mail_location|appendfile|DEFAULT=|dotlockfile|doveadm|userdb_mail|procmail' "$example" ||
    continue
  unescape < "$example" > "$example.text"
  checked=$((checked + 1))
  if ! in_readme "$example.text"; then
    echo "FAIL: this example of the manual is not in the README as it stands:"
    cat "$example.text"
    failed=1
  fi
done
# Exim's other file lines, which the manual gives inline.
grep -o '"file = [^"]*"' "$manual" | tr -d '"' | unescape |
  while IFS= read -r line; do echo "  $line"; done > "$work/file-lines"
while IFS= read -r line; do
  printf '%s\n' "$line" > "$work/line"
  checked=$((checked + 1))
  in_readme "$work/line" || { echo "FAIL: the manual's Exim line is not in the README:$line"; failed=1; }
done < "$work/file-lines"
# The examples were found: a manual rewritten past this test's reading fails it.
[ "$checked" -ge 7 ] || { echo "FAIL: only $checked configuration texts found in the manual"; exit 1; }
[ "$failed" -eq 0 ] || exit 1
echo "ok: $checked configuration texts of the manual stand in the README"
