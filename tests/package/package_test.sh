#!/usr/bin/env bash
# Checks what an administrator gets: the manual page renders without a warning
# under groff and mandoc; the .deb built by CPack passes lintian without an
# error or a warning; the .deb and the .rpm each install a skerrow that tells
# its version and prints its usage, and a page that man renders.
#   package_test.sh SOURCE_DIR BUILD_DIR plain|sanitized
# Exits 77 (skipped) in a sanitized build, and when a tool it needs is not
# installed, except under CI, which must have them all.
set -euo pipefail
source_dir=$1
build_dir=$2
build_kind=$3
page="$source_dir/doc/skerrow.8"
export LC_ALL=C MANPAGER=cat MANWIDTH=80

if [ "$build_kind" = sanitized ]; then
  echo "SKIP: the packages are checked in the plain build; this one is instrumented with" \
    "sanitizers, which no package ships"
  exit 77
fi

missing=()
for tool in groff mandoc man cpack dpkg-deb dpkg-shlibdeps lintian rpmbuild rpm rpm2cpio cpio; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIP: not installed: ${missing[*]} (bash scripts/deps.sh --test installs them)"
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
maintainer=$(cache_value SKERROW_MAINTAINER)
[ -n "$version" ] || fail "no CMAKE_PROJECT_VERSION in $build_dir/CMakeCache.txt"

# Any output at all from the linters is a warning to fix.
for lint in "groff -man -ww -z" "mandoc -T lint"; do
  if ! out=$($lint "$page" 2>&1) || [ -n "$out" ]; then
    fail "$lint $page:"
    printf '%s\n' "$out"
  fi
done

if ! cpack -G "DEB;RPM" --config "$build_dir/CPackConfig.cmake" -B "$scratch/pkg" \
  >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  fail "cpack -G DEB;RPM failed"
  exit 1
fi
debs=("$scratch"/pkg/skerrow_*.deb)
rpms=("$scratch"/pkg/skerrow-*.rpm)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ] || [ ${#rpms[@]} -ne 1 ] ||
  [ ! -f "${rpms[0]}" ]; then
  ls -la "$scratch/pkg"
  fail "expected one skerrow_*.deb and one skerrow-*.rpm"
  exit 1
fi
deb=${debs[0]}
rpm=${rpms[0]}

# lintian's tags go to standard output; standard error carries its own notes
# (such as running as root), shown only when it fails.
status=0
lintian --fail-on error,warning "$deb" >"$scratch/lintian.out" 2>"$scratch/lintian.err" ||
  status=$?
if [ "$status" -ne 0 ] || [ -s "$scratch/lintian.out" ]; then
  fail "lintian $(basename "$deb") exited with $status:"
  cat "$scratch/lintian.out" "$scratch/lintian.err"
fi
# What the README says lintian prints: nothing but, as root, its note.
root_note="running with root privileges is not recommended!"
grep -qF "prints no tag; run as root, it says only \`$root_note\`" "$source_dir/README.md" ||
  fail "the README no longer says what lintian prints"
expected=""
[ "$(id -u)" -ne 0 ] || expected=$root_note
[ "$(cat "$scratch/lintian.err")" = "$expected" ] ||
  fail "lintian said on standard error: $(cat "$scratch/lintian.err")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = skerrow ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version-1" ] || fail "Version is '$(field Version)', not $version-1"
[ "$(field Section)" = admin ] || fail "Section is '$(field Section)'"
[ "$(field Priority)" = optional ] || fail "Priority is '$(field Priority)'"
[ "$(field Maintainer)" = "$maintainer" ] ||
  fail "Maintainer is '$(field Maintainer)', not SKERROW_MAINTAINER '$maintainer'"
depends=$(field Depends)
[[ $depends == *"libc6 "* || $depends == *"libc6" || $depends == *"libc6,"* ]] ||
  fail "Depends '$depends' lacks libc6"
# The dot-lock is spoken by the tool itself: no lock library to depend on.
[[ $depends != *liblockfile* ]] || fail "Depends '$depends' names liblockfile"

query() { rpm -qp --queryformat "%{$1}" "$rpm" 2>/dev/null; }
[ "$(query NAME)" = skerrow ] || fail "rpm Name is '$(query NAME)'"
[ "$(query VERSION)-$(query RELEASE)" = "$version-1" ] ||
  fail "rpm version is '$(query VERSION)-$(query RELEASE)', not $version-1"
[ "$(query LICENSE)" = MIT ] || fail "rpm License is '$(query LICENSE)'"
[[ $(query SUMMARY) == *"mail spool"* ]] || fail "rpm Summary is '$(query SUMMARY)'"
# The same words as the .deb's extended description, not CPack's placeholder.
[ "$(query DESCRIPTION)" = "$(field Description | sed '1d; s/^ //')" ] ||
  fail "rpm Description differs from the .deb's: '$(query DESCRIPTION)'"
requires=$(rpm -qp --requires "$rpm" 2>/dev/null)
grep -q "^libc.so.6" <<<"$requires" || fail "rpm requirements lack libc.so.6: $requires"
! grep -q "liblockfile" <<<"$requires" || fail "rpm requirements name liblockfile: $requires"
# Directories of the distribution's filesystem package, and files only Debian reads.
files=$(rpm -qlp "$rpm" 2>/dev/null)
for path in /usr/sbin /usr/share/man/man8 /usr/share/lintian/overrides/skerrow \
  /usr/share/doc/skerrow/changelog.Debian.gz; do
  ! grep -qx "$path" <<<"$files" || fail "the rpm owns $path"
done

dpkg-deb -x "$deb" "$scratch/deb-root"
mkdir "$scratch/rpm-root"
(cd "$scratch/rpm-root" && rpm2cpio "$rpm" | cpio -idm --quiet)

expected_usage="Usage: skerrow -hash n -path /var/spool/mail [-sep _] -doit
-hash n = 0 ./tuvo, 1 ./x/tuvo, ./t/u/tuvo
-path path = root to convert to new hashing type
-sep c = optional separater for prefix's which are not hashed
-doit = Actually perform the operation, by default it just prints what it would do
-check = Change nothing, but print what -doit would print now, failures included"

# check_installed NAME ROOT: the binary and the page as the package put them.
check_installed() {
  local name=$1 root=$2
  local binary="$root/usr/sbin/skerrow"
  local installed_page="$root/usr/share/man/man8/skerrow.8.gz"
  [ -f "$root/usr/share/doc/skerrow/copyright" ] || fail "$name: no usr/share/doc/skerrow/copyright"
  if [ -x "$binary" ]; then
    local cwd="$scratch/$name-cwd" status=0 actual
    mkdir "$cwd"
    actual=$(cd "$cwd" && "$binary" --version) || status=$?
    [ "$status" -eq 0 ] || fail "$name: skerrow --version exited with $status"
    [ "$actual" = "skerrow $version" ] ||
      fail "$name: skerrow --version printed '$actual', not 'skerrow $version'"
    status=0
    actual=$(cd "$cwd" && "$binary") || status=$?
    [ "$status" -eq 0 ] || fail "$name: skerrow without arguments exited with $status"
    if [ "$actual" != "$expected_usage" ]; then
      fail "$name: usage text differs:"
      diff <(printf '%s\n' "$expected_usage") <(printf '%s\n' "$actual") || true
    fi
    [ ! -e "$cwd/skerrow.log" ] || fail "$name: --version or the usage text wrote skerrow.log"
  else
    fail "$name: no executable usr/sbin/skerrow"
  fi
  if [ -f "$installed_page" ]; then
    zcat "$installed_page" | cmp -s - "$page" || fail "$name: the packaged page is not doc/skerrow.8"
    local rendered
    rendered=$(man -l "$installed_page" 2>&1) || fail "$name: man -l $installed_page failed"
    grep -q 'skerrow - convert a mail spool between flat and hashed layouts' <<<"$rendered" ||
      fail "$name: man -l does not show the NAME line; it printed: $(head -5 <<<"$rendered")"
  else
    fail "$name: no usr/share/man/man8/skerrow.8.gz"
  fi
}
check_installed deb "$scratch/deb-root"
check_installed rpm "$scratch/rpm-root"
[ -f "$scratch/deb-root/usr/share/doc/skerrow/changelog.Debian.gz" ] ||
  fail "deb: no usr/share/doc/skerrow/changelog.Debian.gz"

[ "$failures" -eq 0 ] || exit 1
echo "ok: page lints clean; lintian passes $(basename "$deb");" \
  "it and $(basename "$rpm") install a skerrow that answers --version and its page"
