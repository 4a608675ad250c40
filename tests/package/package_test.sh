#!/usr/bin/env bash
# Checks what an administrator gets: the manual page renders without a warning
# under groff and mandoc, and the Debian package built by CPack installs a
# skerrow that runs and a page that man finds.
#   package_test.sh SOURCE_DIR BUILD_DIR
# Exits 77 (skipped) when a tool it needs is not installed.
set -euo pipefail
source_dir=$1
build_dir=$2
page="$source_dir/doc/skerrow.8"
export LC_ALL=C MANPAGER=cat MANWIDTH=80

missing=()
for tool in groff mandoc man cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIP: not installed: ${missing[*]} (bash scripts/deps.sh installs them)"
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Any output at all from the linters is a warning to fix.
for lint in "groff -man -ww -z" "mandoc -T lint"; do
  if ! out=$($lint "$page" 2>&1) || [ -n "$out" ]; then
    fail "$lint $page:"
    printf '%s\n' "$out"
  fi
done

if ! cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/pkg" \
    >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  fail "cpack -G DEB failed"
  exit 1
fi
debs=("$scratch"/pkg/skerrow_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  ls -la "$scratch/pkg"
  fail "expected one skerrow_*.deb"
  exit 1
fi
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = skerrow ] || fail "Package is '$(field Package)'"
[ "$(field Section)" = admin ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
for lib in libc6 liblockfile1; do
  [[ $depends == *"$lib "* || $depends == *"$lib" || $depends == *"$lib,"* ]] ||
    fail "Depends '$depends' lacks $lib"
done

root="$scratch/root"
dpkg -x "$deb" "$root"
binary="$root/usr/sbin/skerrow"
installed_page="$root/usr/share/man/man8/skerrow.8.gz"
[ -x "$binary" ] || fail "no executable usr/sbin/skerrow in the package"
[ -f "$installed_page" ] || fail "no usr/share/man/man8/skerrow.8.gz in the package"

if [ -x "$binary" ]; then
  mkdir "$scratch/cwd"
  expected="Usage: skerrow -hash n -path /var/spool/mail [-sep _] -doit
-hash n = 0 ./tuvo, 1 ./x/tuvo, ./t/u/tuvo
-path path = root to convert to new hashing type
-sep c = optional separater for prefix's which are not hashed
-doit = Actually perform the operation, by default it just prints what it would do"
  status=0
  actual=$(cd "$scratch/cwd" && "$binary") || status=$?
  [ "$status" -eq 0 ] || fail "skerrow without arguments exited with $status"
  if [ "$actual" != "$expected" ]; then
    fail "usage text differs:"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
  fi
  [ ! -e "$scratch/cwd/skerrow.log" ] || fail "the usage text wrote skerrow.log"
fi

if [ -f "$installed_page" ]; then
  zcat "$installed_page" | cmp -s - "$page" ||
    fail "the packaged page is not doc/skerrow.8"
  rendered=$(man -l "$installed_page" 2>&1) || fail "man -l $installed_page failed"
  grep -q 'skerrow - convert a mail spool between flat and hashed layouts' <<<"$rendered" ||
    fail "man -l does not show the NAME line; it printed: $(head -5 <<<"$rendered")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "ok: page lints clean; $(basename "$deb") installs usr/sbin/skerrow and its page"
