# Throw-away signing keys for the release tests, made with openssl in a folder of the test's: a root and a code-signing leaf it issued; never a key in the tree.
# Source it; then make_test_keys DIR writes DIR/root.pem, DIR/signer.pem and its key DIR/signer.key (PKCS#8), and DIR/signer.p12 (the leaf alone) with the password in DIR/password.

make_test_keys() {
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/root.key" -out "$dir/root.pem" -days 30 \
    -subj "/CN=Vexaclkd test root" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null &&
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/signer.key" -out "$dir/signer.csr" \
    -subj "/CN=Vexaclkd test signer" 2>/dev/null &&
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$dir/leaf.ext" &&
  openssl x509 -req -in "$dir/signer.csr" -CA "$dir/root.pem" -CAkey "$dir/root.key" -CAcreateserial \
    -out "$dir/signer.pem" -days 30 -extfile "$dir/leaf.ext" 2>/dev/null &&
  echo "test password $RANDOM" >"$dir/password" &&
  openssl pkcs12 -export -out "$dir/signer.p12" -inkey "$dir/signer.key" -in "$dir/signer.pem" \
    -passout "file:$dir/password" 2>/dev/null
}
