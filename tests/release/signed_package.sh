#!/usr/bin/env bash
# The build's package as a release signs it, for the package's end-to-end test: a throw-away root and signer, the executable signed, packaged, the package signed, both signatures verified.
# Usage: signed_package.sh SOURCE EXE ARCH VERSION DATE_FILE OUT_DIR (writes OUT_DIR/Vexaclkd.exe, OUT_DIR/Vexaclkd.msi, OUT_DIR/keys/root.pem).
set -euo pipefail
REL_NAME=signed_package
source=$1 exe=$2 arch=$3 version=$4 date_file=$5 out=$6
. "$source/scripts/release-lib.sh"
. "$source/tests/release/test-keys.sh"
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(cat "$date_file")
rm -rf "$out"
mkdir -p "$out"
REL_WORK=$out
make_test_keys "$out/keys" || rel_fail "could not make the test keys"
rel_signer_pkcs12 "$out/keys/signer.p12" "$out/keys/password" "$out"
REL_CA=$out/keys/root.pem
rel_sign "$exe" "$out/Vexaclkd.exe"
rel_check_signature "$out/Vexaclkd.exe" "$REL_CERT"
sh "$source/package/build-msi.sh" "$source/package/Vexaclkd.wxs" "$out/unsigned.msi" "$arch" "$version" "$out/Vexaclkd.exe" "$date_file"
rel_sign "$out/unsigned.msi" "$out/Vexaclkd.msi"
rel_check_signature "$out/Vexaclkd.msi" "$REL_CERT"
