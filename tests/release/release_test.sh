#!/usr/bin/env bash
# Releases from Linux: two copies of this tree, committed at two paths, give byte-identical releases unsigned and signed (a PKCS#12 file in one, the same key in a softhsm2 token in the other); the signatures verify and the package carries the signed executable; refusals leave the output as it was; verify-release.sh finds a changed byte.
# Needs VEXA_SOURCE (the tree). Builds the 32-bit product seven times.
set -uo pipefail
source=${VEXA_SOURCE:?set VEXA_SOURCE to the tree}
. "$source/tests/release/test-keys.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM
failures=0
pass() { echo "ok: $1"; }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
check() { local label=$1; shift; if "$@"; then pass "$label"; else fail "$label"; fi; }
check_eq() { if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: '$2', expected '$3'"; fi; }
# listing DIR: every file under DIR with its SHA-256, to tell a folder untouched.
listing() { (cd "$1" 2>/dev/null && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum) || echo "no folder $1"; }

# The tree's files as they are now (tracked and new, not ignored), committed
# in a repository of their own at A; B is a clone of it at a longer path.
a=$tmp/a b=$tmp/a-second-copy-at-a-longer-path/of/the/same/tree
mkdir -p "$a"
(cd "$source" && git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -C "$a" -xf -
(cd "$a" && git init -q && git add -A &&
  GIT_COMMITTER_DATE='@1700000000 +0000' GIT_AUTHOR_DATE='@1700000000 +0000' \
    git -c user.name=test -c user.email=test@example.invalid commit -q -m "the tree under test") ||
  { echo "FAIL: could not commit a copy of the tree"; exit 1; }
git clone -q "$a" "$b" || { echo "FAIL: could not clone the copy"; exit 1; }
version=$(sed -n 's/^project(Vexaclkd VERSION \([0-9.]*\).*/\1/p' "$a/CMakeLists.txt")
name=Vexaclkd-$version

# Keys: a root and a signer; the signer's key also in a software token.
keys=$tmp/keys
make_test_keys "$keys" || { echo "FAIL: could not make the test keys"; exit 1; }
export SOFTHSM2_CONF=$tmp/softhsm2.conf
mkdir "$tmp/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$tmp/tokens" >"$SOFTHSM2_CONF"
module=/usr/lib/softhsm/libsofthsm2.so
echo 4711 >"$tmp/pin"
echo 1234 >"$tmp/wrong-pin"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/other.key" 2>/dev/null
openssl req -x509 -key "$tmp/other.key" -out "$tmp/other-root.pem" -days 30 -subj "/CN=Another root" 2>/dev/null
{ softhsm2-util --init-token --free --label release --pin 4711 --so-pin 8080 &&
  softhsm2-util --import "$keys/signer.key" --token release --label signer --id 01 --pin 4711 &&
  softhsm2-util --import "$tmp/other.key" --token release --label other --id 02 --pin 4711; } >/dev/null ||
  { echo "FAIL: could not set up the software token"; exit 1; }
token_key='pkcs11:token=release;object=signer;type=private'
other_key='pkcs11:token=release;object=other;type=private'

# release_in TREE OUT TZ UMASK [OPTION...]: scripts/release.sh of TREE into
# OUT, in that time zone and umask, with a temporary folder of its own; its
# output in OUT.log, its exit code returned.
release_in() {
  local tree=$1 out=$2 zone=$3 mask=$4
  shift 4
  mkdir -p "$tmp/temp-$(basename "$out")"
  (cd "$tree" && umask "$mask" && TZ=$zone TMPDIR=$tmp/temp-$(basename "$out") scripts/release.sh --out "$out" "$@") \
    >"$out.log" 2>&1
}
last_line() { tail -n 1 "$1.log"; }
# flip FILE OFFSET: one bit of the byte at OFFSET changed in place.
flip() { printf "\\x$(printf %02x $(($(od -An -tu1 -j "$2" -N1 "$1") ^ 1)))" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null; }

# --- Unsigned: two copies, two paths, two time zones and umasks, two moments.
release_in "$a" "$tmp/a-unsigned" UTC 022
check_eq "unsigned release: says so on its last line" "$(last_line "$tmp/a-unsigned")" \
  "release: $tmp/a-unsigned/$name: UNSIGNED (no signing option given): a locked-down fleet will not run it"
check "unsigned release: BUILDINFO says so" grep -qx 'Signed: no' "$tmp/a-unsigned/$name/BUILDINFO"
check_eq "unsigned release: the files" "$(cd "$tmp/a-unsigned/$name" && find . -type f | LC_ALL=C sort | paste -sd' ')" \
  "./BUILDINFO ./PolicyDefinitions/Vexaclkd.admx ./PolicyDefinitions/en-US/Vexaclkd.adml ./SHA256SUMS ./Vexaclkd.exe ./Vexaclkd.msi"
check "unsigned release: SHA256SUMS checks" bash -c "cd '$tmp/a-unsigned/$name' && sha256sum -c --quiet SHA256SUMS"
check_eq "unsigned release: BUILDINFO names the commit and its date" \
  "$(sed -n 's/^Commit: //p; s/^SOURCE_DATE_EPOCH: //p' "$tmp/a-unsigned/$name/BUILDINFO" | paste -sd' ')" \
  "$(git -C "$a" rev-parse HEAD) 1700000000"
release_in "$b" "$tmp/b-unsigned" Pacific/Kiritimati 077
check_eq "unsigned: two copies give the same bytes" "$(listing "$tmp/b-unsigned/$name")" "$(listing "$tmp/a-unsigned/$name")"
# The ordinary build of the commit, without SOURCE_DATE_EPOCH (the build takes
# the commit's time), has the release's bytes.
(cd "$a" && env -u SOURCE_DATE_EPOCH cmake --preset default -DVEXA_TESTS=OFF >"$tmp/plain.log" 2>&1 &&
  env -u SOURCE_DATE_EPOCH cmake --build --preset default --target Vexaclkd Vexaclkd_msi >>"$tmp/plain.log" 2>&1)
check "ordinary build: built" test $? -eq 0
for file in Vexaclkd.exe Vexaclkd.msi; do
  check "ordinary build: $file as released" cmp -s "$a/build/$file" "$tmp/a-unsigned/$name/$file"
done

# --- Signed: the PKCS#12 file in A, the same key in the token in B.
release_in "$a" "$tmp/a-signed" UTC 022 --pkcs12 "$keys/signer.p12" --password-file "$keys/password" --ca "$keys/root.pem"
check_eq "signed (PKCS#12): last line" "$(last_line "$tmp/a-signed")" \
  "release: $tmp/a-signed/$name: signed, both signatures verified"
# Build folders the tree ignores, and new files, are not uncommitted changes.
mkdir -p "$b/build-ignored" && : >"$b/build-ignored/x" && : >"$b/new-file"
release_in "$b" "$tmp/b-signed" Asia/Kolkata 077 --pkcs11-module "$module" --pkcs11-key "$token_key" \
  --cert "$keys/signer.pem" --password-file "$tmp/pin"
check_eq "signed (token): last line" "$(last_line "$tmp/b-signed")" \
  "release: $tmp/b-signed/$name: signed, both signatures verified"
check_eq "signed: the PKCS#12 file and the token give the same bytes" \
  "$(listing "$tmp/b-signed/$name")" "$(listing "$tmp/a-signed/$name")"
signed=$tmp/a-signed/$name
for file in Vexaclkd.exe Vexaclkd.msi; do
  check "signed: $file verifies against the test root" \
    osslsigncode verify -in "$signed/$file" -CAfile "$keys/root.pem" >/dev/null 2>&1
  check "signed: $file does not verify against another root" \
    bash -c "! osslsigncode verify -in '$signed/$file' -CAfile '$tmp/other-root.pem' >/dev/null 2>&1"
done
check "signed: BUILDINFO names the signer" grep -q '^Signed: yes, by CN=Vexaclkd test signer' "$signed/BUILDINFO"
check "signed: SHA256SUMS checks" bash -c "cd '$signed' && sha256sum -c --quiet SHA256SUMS"
# Without roots a signature is still checked to be the signer's: one byte of
# the executable's signature value changed (it ends the signature, padded to 8
# bytes; the file's digest leaves the signature out) is refused.
cp "$signed/Vexaclkd.exe" "$tmp/broken-signature.exe"
flip "$tmp/broken-signature.exe" $(($(stat -c %s "$tmp/broken-signature.exe") - 100))
signature_checks() {
  (REL_NAME=check && . "$source/scripts/release-lib.sh" && REL_WORK=$tmp && rel_check_signature "$1" "$keys/signer.pem")
}
check "signed: without roots, the intact signature is the signer's" signature_checks "$signed/Vexaclkd.exe"
refuses() { ! "$@"; }
check "signed: without roots, a broken signature is refused" refuses signature_checks "$tmp/broken-signature.exe"
# The executable in the package, in the cabinet and in the Binary table, is
# the signed one; without its signature it is the unsigned release's.
mkdir "$tmp/extracted"
(cd "$tmp/extracted" && msiextract "$signed/Vexaclkd.msi" >/dev/null && msiinfo extract "$signed/Vexaclkd.msi" Binary.PackageSteps >steps.exe)
check "signed: the cabinet's executable is the signed one" \
  cmp -s "$tmp/extracted/Program Files/Vexaclkd/Vexaclkd.exe" "$signed/Vexaclkd.exe"
check "signed: the steps' executable is the signed one" cmp -s "$tmp/extracted/steps.exe" "$signed/Vexaclkd.exe"
osslsigncode remove-signature -in "$signed/Vexaclkd.exe" -out "$tmp/unsigned-again.exe" >/dev/null 2>&1
check "signed: the executable without its signature is the unsigned release's" \
  cmp -s "$tmp/unsigned-again.exe" "$tmp/a-unsigned/$name/Vexaclkd.exe"

# --- Refusals: one line, a non-zero exit, the output folder as it was.
before=$(listing "$tmp/a-signed")
refused() {
  local label=$1 reason=$2
  shift 2
  release_in "$b" "$tmp/a-signed" UTC 022 "$@"
  local rc=$?
  check "$label: refused" test "$rc" -ne 0
  check_eq "$label: one line" "$(grep -vc '^release: building ' "$tmp/a-signed.log")" 1
  check "$label: the reason ($(last_line "$tmp/a-signed"))" grep -q "$reason" "$tmp/a-signed.log"
  check_eq "$label: the output folder as it was" "$(listing "$tmp/a-signed")" "$before"
}
refused "wrong PKCS#12 password" "cannot read a certificate from" \
  --pkcs12 "$keys/signer.p12" --password-file "$tmp/wrong-pin"
refused "wrong PIN" "cannot sign (a wrong PIN" --pkcs11-module "$module" --pkcs11-key "$token_key" \
  --cert "$keys/signer.pem" --password-file "$tmp/wrong-pin"
refused "a token key that is not the certificate's" "does not match the certificate" \
  --pkcs11-module "$module" --pkcs11-key "$other_key" --cert "$keys/signer.pem" --password-file "$tmp/pin"
# A failure after the build: the signatures do not chain to the roots given.
refused "roots that did not issue the certificate" "does not verify" \
  --pkcs12 "$keys/signer.p12" --password-file "$keys/password" --ca "$tmp/other-root.pem"
echo "// changed" >>"$b/service/main.cpp"
refused "uncommitted changes" "uncommitted changes to tracked files"
git -C "$b" checkout -q -- service/main.cpp

# --- verify-release.sh: identical for the release; a changed byte named.
(cd "$b" && TMPDIR=$tmp/temp-b-signed scripts/verify-release.sh "$signed" --ca "$keys/root.pem") >"$tmp/verify.log" 2>&1
check "verify-release: a fresh release passes" test $? -eq 0
cat "$tmp/verify.log"
for file in Vexaclkd.exe Vexaclkd.msi PolicyDefinitions/Vexaclkd.admx PolicyDefinitions/en-US/Vexaclkd.adml; do
  check "verify-release: $file identical" grep -qx "$file: identical" "$tmp/verify.log"
done
check "verify-release: the chains verified" test "$(grep -c 'signature chain verified against' "$tmp/verify.log")" -eq 2
cp -r "$signed" "$tmp/changed"
# One byte of the executable's code, one byte in the middle of the package.
flip "$tmp/changed/Vexaclkd.exe" 1100
flip "$tmp/changed/Vexaclkd.msi" $(($(stat -c %s "$tmp/changed/Vexaclkd.msi") / 2))
(cd "$b" && TMPDIR=$tmp/temp-b-signed scripts/verify-release.sh "$tmp/changed") >"$tmp/verify-changed.log" 2>&1
check "verify-release: a changed release fails" test $? -ne 0
cat "$tmp/verify-changed.log"
check "verify-release: the executable named" grep -q '^Vexaclkd.exe: differs from the rebuild' "$tmp/verify-changed.log"
check "verify-release: the package named" grep -q '^Vexaclkd.msi: differs from the rebuild' "$tmp/verify-changed.log"
check "verify-release: the policy templates still identical" \
  test "$(grep -c '^PolicyDefinitions/.*: identical$' "$tmp/verify-changed.log")" -eq 2
check "verify-release: SHA256SUMS names both" grep -q '^SHA256SUMS: .*Vexaclkd.exe: FAILED.*Vexaclkd.msi: FAILED' \
  "$tmp/verify-changed.log"

echo "release tests: $failures failed"
[ "$failures" -eq 0 ]
