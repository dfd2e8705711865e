#!/usr/bin/env bash
# Makes a release from the tree as committed: dist/Vexaclkd-VERSION/ with the 32-bit Vexaclkd.exe, Vexaclkd.msi, the policy templates, SHA256SUMS and BUILDINFO; signed when a key is given.
# Usage: release.sh [--pkcs12 FILE --password-file FILE | --pkcs11-module LIB --pkcs11-key URI --cert FILE [--password-file PIN_FILE]]
#                   [--timestamp URL] [--ca FILE] [--out DIR]
# The executable is signed first, then packaged, then the package signed; both signatures are verified before anything
# is written. Any failure exits 1 with one line and leaves the output folder as it was.
set -euo pipefail
REL_NAME=release
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/release-lib.sh"
repo=$(cd "$here/.." && pwd)

pkcs12='' password='' module='' key='' cert='' out=$repo/dist
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || rel_fail "$1 needs a value"
  case "$1" in
    --pkcs12) pkcs12=$2 ;;
    --password-file) password=$2 ;;
    --pkcs11-module) module=$2 ;;
    --pkcs11-key) key=$2 ;;
    --cert) cert=$2 ;;
    --timestamp) REL_TIMESTAMP=$2 ;;
    --ca) REL_CA=$2 ;;
    --out) out=$2 ;;
    *) rel_fail "unknown option $1 (see the usage at the top of scripts/release.sh)" ;;
  esac
  shift 2
done
signing=none
if [ -n "$pkcs12" ]; then
  [ -z "$module$key$cert" ] || rel_fail "--pkcs12 and --pkcs11-* are two ways to sign: give one"
  [ -n "$password" ] || rel_fail "--pkcs12 needs --password-file"
  signing=pkcs12
elif [ -n "$module$key$cert" ]; then
  [ -n "$module" ] && [ -n "$key" ] && [ -n "$cert" ] || rel_fail "signing with a token needs --pkcs11-module, --pkcs11-key and --cert"
  signing=pkcs11
fi
[ "$signing" != none ] || [ -z "$REL_TIMESTAMP$REL_CA" ] || rel_fail "--timestamp and --ca are for a signed release: give a key"
for file in "$pkcs12" "$password" "$cert" "$REL_CA" "$module"; do
  [ -z "$file" ] || [ -r "$file" ] || rel_fail "cannot read $file"
done

rel_need git cmake ninja i686-w64-mingw32-g++-posix wixl msibuild msiinfo python3 sha256sum || exit 1
[ "$signing" = none ] || rel_need osslsigncode openssl || exit 1
git -C "$repo" rev-parse --verify -q HEAD >/dev/null || rel_fail "$repo is not a git checkout with a commit"
# Ignored files (build trees) and untracked ones are not part of the release.
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] ||
  rel_fail "uncommitted changes to tracked files (git status): commit them first; a release is made from a commit"
commit=$(git -C "$repo" rev-parse HEAD)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct HEAD)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Killed, it cleans up too.
trap 'exit 1' INT TERM
REL_WORK=$work
case "$signing" in
  pkcs12) rel_signer_pkcs12 "$pkcs12" "$password" "$work" || exit 1 ;;
  pkcs11) rel_signer_pkcs11 "$module" "$key" "$cert" "$password" "$work" || exit 1 ;;
esac

rel_say "building $commit (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
mkdir "$work/src" "$work/out"
git -C "$repo" archive --format=tar "$commit" | tar -x -C "$work/src"
rel_build "$work/src" "$work/build.log" || exit 1
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/src/build/CMakeCache.txt")
exe=$work/src/build/Vexaclkd.exe
if [ "$signing" != none ]; then
  rel_sign "$exe" "$work/Vexaclkd.signed.exe" || exit 1
  rel_check_signature "$work/Vexaclkd.signed.exe" "$REL_CERT" || exit 1
  exe=$work/Vexaclkd.signed.exe
fi
rel_package "$work/src" "$exe" "$work/Vexaclkd.msi" || exit 1
msi=$work/Vexaclkd.msi
if [ "$signing" != none ]; then
  rel_sign "$msi" "$work/Vexaclkd.signed.msi" || exit 1
  rel_check_signature "$work/Vexaclkd.signed.msi" "$REL_CERT" || exit 1
  msi=$work/Vexaclkd.signed.msi
fi

# The release, laid out in the work folder, then moved into place in whole.
name=Vexaclkd-$version
release=$work/out/$name
mkdir -p "$release/PolicyDefinitions/en-US"
cp "$exe" "$release/Vexaclkd.exe"
cp "$msi" "$release/Vexaclkd.msi"
cp "$work/src/build/PolicyDefinitions/Vexaclkd.admx" "$release/PolicyDefinitions/"
cp "$work/src/build/PolicyDefinitions/en-US/Vexaclkd.adml" "$release/PolicyDefinitions/en-US/"
if [ "$signing" = none ]; then
  signed="no"
else
  signed="yes, by $(openssl x509 -in "$REL_CERT" -noout -subject -nameopt RFC2253 | sed 's/^subject=//'), serial $(openssl x509 -in "$REL_CERT" -noout -serial | sed 's/^serial=//')"
  [ -z "$REL_TIMESTAMP" ] && signed="$signed, signing time SOURCE_DATE_EPOCH" || signed="$signed, timestamped by $REL_TIMESTAMP"
fi
{
  echo "Commit: $commit"
  echo "Version: $version"
  echo "SOURCE_DATE_EPOCH: $SOURCE_DATE_EPOCH"
  echo "Signed: $signed"
  rel_toolchain | sed 's/^/Toolchain: /'
} >"$release/BUILDINFO"
(cd "$release" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
chmod -R u=rwX,go=rX "$release"

mkdir -p "$out"
target=$(cd "$out" && pwd)/$name
staged=$(mktemp -d "$(dirname "$target")/.$name.XXXXXX")
# An earlier release moved aside goes back if the new one is not in place:
# killed between the two moves, the folder is still as it was.
put_back() {
  [ -e "$target" ] || [ ! -e "$staged/old" ] || mv "$staged/old" "$target"
  rm -rf "$staged" "$work"
}
trap put_back EXIT
mv "$release" "$staged/new"
[ ! -e "$target" ] || mv "$target" "$staged/old"
mv "$staged/new" "$target"
if [ "$signing" = none ]; then
  echo "release: $target: UNSIGNED (no signing option given): a locked-down fleet will not run it"
else
  echo "release: $target: signed, both signatures verified"
fi
