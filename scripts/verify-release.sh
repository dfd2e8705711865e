#!/usr/bin/env bash
# Checks a release against its source: rebuilds the commit its BUILDINFO names (from this checkout) and compares every artifact byte for byte, a signed one with its signature moved onto the rebuild; checks SHA256SUMS.
# Usage: verify-release.sh DIR [--ca FILE]   (--ca: also verify each signature's chain against those roots)
# Prints the toolchain packages that differ from BUILDINFO first, then one line per artifact; exits 0 only when every one is identical.
set -euo pipefail
REL_NAME=verify-release
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/release-lib.sh"
repo=$(cd "$here/.." && pwd)

[ $# -ge 1 ] || rel_fail "usage: verify-release.sh DIR [--ca FILE]"
dir=$(cd "$1" 2>/dev/null && pwd) || rel_fail "no release folder $1"
shift
while [ $# -gt 0 ]; do
  case "$1" in
    --ca) [ $# -ge 2 ] && [ -r "$2" ] || rel_fail "--ca needs a readable file"; REL_CA=$2; shift 2 ;;
    *) rel_fail "unknown option $1" ;;
  esac
done
[ -r "$dir/BUILDINFO" ] || rel_fail "$dir has no BUILDINFO"
field() { sed -n "s/^$1: //p" "$dir/BUILDINFO" | head -n 1; }
commit=$(field Commit)
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(field SOURCE_DATE_EPOCH)
[ -n "$commit" ] && [ -n "$SOURCE_DATE_EPOCH" ] || rel_fail "BUILDINFO names no commit or no SOURCE_DATE_EPOCH"
rel_need git cmake ninja i686-w64-mingw32-g++-posix wixl msibuild msiinfo python3 sha256sum osslsigncode openssl || exit 1
git -C "$repo" cat-file -e "$commit^{commit}" 2>/dev/null ||
  rel_fail "this checkout ($repo) does not have the commit $commit: fetch it first"

# The likely cause of a difference comes first.
rel_toolchain | while read -r package version; do
  recorded=$(sed -n "s/^Toolchain: $package //p" "$dir/BUILDINFO")
  [ "$recorded" = "$version" ] || echo "toolchain: $package is $version here, ${recorded:-not named} in BUILDINFO"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Killed, it cleans up too.
trap 'exit 1' INT TERM
REL_WORK=$work
mkdir "$work/src"
git -C "$repo" archive --format=tar "$commit" | tar -x -C "$work/src"
rel_build "$work/src" "$work/build.log" || exit 1
failed=0
# compare NAME REBUILT: one line for the artifact NAME of the release.
compare() {
  local at
  if [ ! -f "$dir/$1" ]; then
    echo "$1: missing from the release"
  elif cmp -s "$dir/$1" "$2"; then
    echo "$1: identical"
    return 0
  else
    at=$(cmp "$dir/$1" "$2" 2>&1 | sed -n 's/.* differ: byte \([0-9]*\).*/\1/p')
    echo "$1: differs from the rebuild (${at:+first at byte $at, }$(stat -c %s "$dir/$1") bytes in the release, $(stat -c %s "$2") rebuilt)"
  fi
  failed=1
  return 1
}
# rebuilt NAME UNSIGNED: the rebuild of NAME as the release has it: UNSIGNED
# itself, or with the release's signature moved onto it (into the work folder).
rebuilt() {
  if [ -f "$dir/$1" ] && osslsigncode extract-signature -in "$dir/$1" -out "$work/$1.probe" >/dev/null 2>&1; then
    if ! rel_move_signature "$dir/$1" "$2" "$work/$1.signed"; then
      echo "$1: its signature cannot be moved onto the rebuild: $(tail -n 1 "$work/$1.signed.log" 2>/dev/null)" >&3
      return 1
    fi
    echo "$work/$1.signed"
  else
    echo "$2"
  fi
}
exec 3>&1
# The package is made around the executable as released: the rebuild with the
# release's signature, whether or not the release's own file is intact.
exe=$(rebuilt Vexaclkd.exe "$work/src/build/Vexaclkd.exe") || { failed=1; exe=$work/src/build/Vexaclkd.exe; }
[ "$failed" = 1 ] || compare Vexaclkd.exe "$exe" || true
if rel_package "$work/src" "$exe" "$work/Vexaclkd.msi"; then
  msi=$(rebuilt Vexaclkd.msi "$work/Vexaclkd.msi") && compare Vexaclkd.msi "$msi" || failed=1
else
  echo "Vexaclkd.msi: could not be rebuilt"
  failed=1
fi
compare PolicyDefinitions/Vexaclkd.admx "$work/src/build/PolicyDefinitions/Vexaclkd.admx" || true
compare PolicyDefinitions/en-US/Vexaclkd.adml "$work/src/build/PolicyDefinitions/en-US/Vexaclkd.adml" || true
if (cd "$dir" && sha256sum -c --quiet SHA256SUMS) >"$work/sums" 2>&1; then
  echo "SHA256SUMS: every file checks"
else
  echo "SHA256SUMS: $(grep -v '^sha256sum: WARNING' "$work/sums" | paste -sd' ')"
  failed=1
fi
if [ -n "$REL_CA" ]; then
  for name in Vexaclkd.exe Vexaclkd.msi; do
    if rel_check_signature "$dir/$name" 2>"$work/chain"; then
      echo "$name: signature chain verified against $REL_CA"
    else
      echo "$name: $(sed 's/^verify-release: //' "$work/chain")"
      failed=1
    fi
  done
fi
exit "$failed"
