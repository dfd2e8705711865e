# Steps shared by release.sh, verify-release.sh and the tests' signed package: the product built from a tree, signed with osslsigncode, packaged, and the toolchain that made it.
# Source it; set REL_NAME (the prefix of every message) first. Each step returns non-zero after one line on standard error.

# The Debian packages whose versions make the release's bytes.
readonly REL_TOOLCHAIN="gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev wixl msitools libmsi0 libgcab-1.0-0 osslsigncode"

rel_say() { printf '%s: %s\n' "$REL_NAME" "$*" >&2; }
rel_fail() { rel_say "$*"; exit 1; }

# rel_need TOOL...: every TOOL is on PATH.
rel_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { rel_say "$tool is missing (scripts/install-deps.sh installs it)"; return 1; }
  done
}

# rel_toolchain: "PACKAGE VERSION" for each toolchain package ("none" if absent).
rel_toolchain() {
  local package
  for package in $REL_TOOLCHAIN; do
    printf '%s %s\n' "$package" "$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null || echo none)"
  done
}

# rel_build SOURCE LOG: the 32-bit product (Vexaclkd.exe and the policy
# templates) in SOURCE/build, from SOURCE as it is, with SOURCE_DATE_EPOCH set.
rel_build() {
  (cd "$1" && cmake --preset default -DVEXA_TESTS=OFF >"$2" 2>&1 &&
    cmake --build --preset default --target Vexaclkd Vexaclkd_policy >>"$2" 2>&1) ||
    { rel_say "the build failed (its output: $2)"; return 1; }
}

# rel_package SOURCE EXE OUT: the package around EXE, as the build makes it.
rel_package() {
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/build/CMakeCache.txt")
  sh "$1/package/build-msi.sh" "$1/package/Vexaclkd.wxs" "$3" x86 "$version" "$2" >/dev/null 2>"$3.log" ||
    { rel_say "packaging failed: $(tail -n 1 "$3.log")"; return 1; }
}

# Signing: REL_SIGN holds osslsigncode's options for the key and certificate
# (set by rel_signer_*), REL_CERT the signer's certificate, REL_TIMESTAMP an
# RFC 3161 service or empty, REL_CA the roots to verify against or empty.
REL_SIGN=() REL_CERT='' REL_TIMESTAMP='' REL_CA=''
# A folder for the steps' notes (set it before signing or checking).
REL_WORK=${TMPDIR:-/tmp}

# rel_signer_pkcs12 FILE PASSWORD_FILE WORK: the certificate and key of a
# PKCS#12 file; its leaf certificate into WORK/signer.pem.
rel_signer_pkcs12() {
  openssl pkcs12 -in "$1" -passin "file:$2" -nokeys -clcerts -out "$3/signer.pem" 2>/dev/null &&
    grep -q 'BEGIN CERTIFICATE' "$3/signer.pem" ||
    { rel_say "cannot read a certificate from $1 with the password in $2"; return 1; }
  openssl pkcs12 -in "$1" -passin "file:$2" -nocerts -nodes 2>/dev/null | grep -q 'PRIVATE KEY' ||
    { rel_say "$1 holds no key readable with the password in $2"; return 1; }
  REL_SIGN=(-pkcs12 "$1" -readpass "$2") REL_CERT=$3/signer.pem
}

# rel_signer_pkcs11 MODULE KEY_URI CERT PIN_FILE WORK: a key on a token or an
# HSM; PIN_FILE may be empty (the PIN in the URI, or none). The key must sign
# a test digest that CERT's public key verifies: a wrong PIN or another key
# fails here, before anything is built.
rel_signer_pkcs11() {
  local pin=() readpass=()
  [ -z "$4" ] || { pin=(-passin "file:$4"); readpass=(-readpass "$4"); }
  openssl x509 -in "$3" -noout 2>/dev/null || { rel_say "$3 is not a certificate"; return 1; }
  printf 'vexaclkd release key check' | openssl dgst -sha256 -binary >"$5/probe.digest"
  # In a shell of its own, whose report goes to the log: openssl 3.0 with the
  # engine may crash on its way out after a failed login.
  if ! (OPENSSL_CONF=/dev/null openssl pkeyutl -sign -engine pkcs11 -keyform engine -inkey "$2" "${pin[@]}" \
      -pkeyopt digest:sha256 -in "$5/probe.digest" -out "$5/probe.sig"; rc=$?; exit $rc) >"$5/probe.log" 2>&1; then
    rel_say "the token's key $2 cannot sign (a wrong PIN, or no such key): $(grep -v '^Engine' "$5/probe.log" | head -n 1)"
    return 1
  fi
  openssl x509 -in "$3" -pubkey -noout >"$5/probe.pub"
  openssl pkeyutl -verify -pubin -inkey "$5/probe.pub" -pkeyopt digest:sha256 -in "$5/probe.digest" \
    -sigfile "$5/probe.sig" >/dev/null 2>&1 || { rel_say "the token's key $2 does not match the certificate $3"; return 1; }
  REL_SIGN=(-pkcs11module "$1" -key "$2" -certs "$3" "${readpass[@]}") REL_CERT=$3
}

# rel_sign IN OUT: IN signed into OUT, at SOURCE_DATE_EPOCH or with a
# timestamp from REL_TIMESTAMP.
rel_sign() {
  local when=(-time "$SOURCE_DATE_EPOCH")
  [ -z "$REL_TIMESTAMP" ] || when=(-ts "$REL_TIMESTAMP")
  osslsigncode sign "${REL_SIGN[@]}" -h sha256 -n Vexaclkd "${when[@]}" -in "$1" -out "$2" >"$2.log" 2>&1 ||
    { rel_say "signing $(basename "$1") failed: $(grep -v '^Engine\|^Failed$' "$2.log" | tail -n 1)"; return 1; }
}

# rel_check_signature FILE [SIGNER]: FILE's signature is intact (the digest
# it signs is FILE's) and, with REL_CA, chains to those roots. With SIGNER (a
# certificate), the signature is SIGNER's: made with its key over the signed
# content (scripts/signature-check.py), which osslsigncode cannot tell without
# a trusted root. Without REL_CA, SIGNER is needed.
rel_check_signature() {
  local notes=$REL_WORK/$(basename "$1") ca=() problem
  [ -z "$REL_CA" ] || ca=(-CAfile "$REL_CA")
  [ -n "$REL_CA" ] || [ -n "${2:-}" ] || { rel_say "$(basename "$1"): no roots and no signer to check the signature against"; return 1; }
  if osslsigncode verify -in "$1" "${ca[@]}" >"$notes.verify" 2>&1; then
    :
  elif [ -n "$REL_CA" ] || ! grep -q '^Calculated ' "$notes.verify" || grep -q 'MISMATCH' "$notes.verify"; then
    rel_say "$(basename "$1"): the signature does not verify: $(grep -m1 -i 'mismatch\|error\|no signature\|failed' "$notes.verify")"
    return 1
  fi
  [ -n "${2:-}" ] || return 0
  osslsigncode extract-signature -in "$1" -out "$notes.p7" >"$notes.extract" 2>&1 ||
    { rel_say "$(basename "$1"): its signature cannot be extracted"; return 1; }
  problem=$(python3 "$(dirname "${BASH_SOURCE[0]}")/signature-check.py" "$notes.p7" "$2") ||
    { rel_say "$(basename "$1"): $problem ($2)"; return 1; }
}

# rel_move_signature SIGNED UNSIGNED OUT: SIGNED's signature put onto
# UNSIGNED, into OUT. osslsigncode checks the chain as it attaches and writes
# OUT all the same: whether OUT is the release is for the comparison to tell,
# the chain for rel_check_signature.
rel_move_signature() {
  local ca=()
  [ -z "$REL_CA" ] || ca=(-CAfile "$REL_CA")
  rm -f "$3"
  osslsigncode extract-signature -in "$1" -out "$3.sig" >"$3.log" 2>&1 || return 1
  osslsigncode attach-signature -sigin "$3.sig" "${ca[@]}" -in "$2" -out "$3" >>"$3.log" 2>&1
  [ -s "$3" ]
}
