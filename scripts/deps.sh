#!/usr/bin/env bash
# Installs what skerrow needs, when it is missing. Runs apt-get only for
# packages that are not installed yet.
#   bash scripts/deps.sh              what building and running takes
#   bash scripts/deps.sh --test       that and what the tests take
#   bash scripts/deps.sh [--test] PACKAGE...   and these besides
set -euo pipefail

packages=(cmake make g++ libgtest-dev)
if [ "${1:-}" = "--test" ]; then
  shift
  # Private mount namespaces for the cross-file-system tests.
  packages+=(util-linux)
  # The package check: page linters and man, dpkg-shlibdeps and lintian for
  # the .deb, rpmbuild for the .rpm and rpm2cpio and cpio to unpack it.
  packages+=(groff-base mandoc man-db dpkg-dev lintian rpm rpm2cpio cpio)
  # The delivery agents' lock tool, dotlockfile, for the tests of the
  # dot-lock; the README's Dovecot configuration and straggler recipe, tried
  # for real; setfacl, for copies that keep a mailbox's ACL.
  packages+=(liblockfile-bin dovecot-core acl)
  # The delivery programs whose README texts the tests deliver with.
  packages+=(exim4-daemon-light procmail maildrop)
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
