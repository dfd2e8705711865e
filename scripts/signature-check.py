#!/usr/bin/env python3
"""Checks an Authenticode signature without a trusted root: its signer's signature is made with the key of a given certificate and covers the signed content; the file's own digest is osslsigncode's to check.

Usage: signature-check.py SIGNATURE.der CERTIFICATE.pem
SIGNATURE.der is the PKCS#7 SignedData that `osslsigncode extract-signature` writes (DER, or a PE file's
WIN_CERTIFICATE holding it). Exit 0 when
  - the signer named in it (issuer and serial number) is the certificate's,
  - its authenticated messageDigest attribute is the digest of the signed SpcIndirectDataContent
    (which holds the file's digest), and
  - its encrypted digest verifies over the authenticated attributes with the certificate's public key.
Otherwise exit 1 with one line saying what failed. openssl does the public-key step.
"""
import hashlib
import os
import subprocess
import sys
import tempfile

SIGNED_DATA = "1.2.840.113549.1.7.2"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
DIGESTS = {
    "2.16.840.1.101.3.4.2.1": "sha256",
    "2.16.840.1.101.3.4.2.2": "sha384",
    "2.16.840.1.101.3.4.2.3": "sha512",
}


class Malformed(Exception):
    pass


def element(data, at):
    """(tag, start of the value, end of the value) of the DER element at offset at."""
    if at + 2 > len(data):
        raise Malformed("truncated element")
    tag = data[at]
    length = data[at + 1]
    start = at + 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or start + count > len(data):
            raise Malformed("bad length")
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    if start + length > len(data):
        raise Malformed("element runs past its container")
    return tag, start, start + length


def children(data, start, end):
    """Each element between start and end, as (tag, element start, value start, value end)."""
    out = []
    at = start
    while at < end:
        tag, value_start, value_end = element(data, at)
        out.append((tag, at, value_start, value_end))
        at = value_end
    if at != end:
        raise Malformed("elements overrun their container")
    return out


def oid(data, start, end):
    raw = data[start:end]
    if not raw:
        raise Malformed("empty object identifier")
    parts = [str(raw[0] // 40), str(raw[0] % 40)]
    value = 0
    for byte in raw[1:]:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            parts.append(str(value))
            value = 0
    return ".".join(parts)


def expect(tag, wanted, what):
    if tag != wanted:
        raise Malformed(f"{what}: tag 0x{tag:02x}, not 0x{wanted:02x}")


# WIN_CERTIFICATE's header (length, revision 2.0, PKCS#7 signed data), which
# some osslsigncode versions keep when they extract a PE file's signature.
WIN_CERTIFICATE_PKCS7 = b"\x00\x02\x02\x00"


def signer_parts(data):
    """The parts of the one signer that the checks need."""
    if data[4:8] == WIN_CERTIFICATE_PKCS7 and data[8:9] == b"\x30":
        data = data[8:]
    tag, start, end = element(data, 0)
    expect(tag, 0x30, "ContentInfo")
    info = children(data, start, end)
    if len(info) != 2 or oid(data, info[0][2], info[0][3]) != SIGNED_DATA:
        raise Malformed("not a SignedData")
    expect(info[1][0], 0xA0, "SignedData wrapper")
    tag, start, end = element(data, info[1][2])
    expect(tag, 0x30, "SignedData")
    signed = children(data, start, end)
    content_info = signed[2]
    expect(content_info[0], 0x30, "content info")
    content = children(data, content_info[2], content_info[3])
    if len(content) != 2:
        raise Malformed("no signed content")
    expect(content[1][0], 0xA0, "content wrapper")
    tag, content_start, content_end = element(data, content[1][2])
    expect(tag, 0x30, "SpcIndirectDataContent")
    signer_set = signed[-1]
    expect(signer_set[0], 0x31, "signer infos")
    signers = children(data, signer_set[2], signer_set[3])
    if len(signers) != 1:
        raise Malformed(f"{len(signers)} signers, not one")
    signer = children(data, signers[0][2], signers[0][3])
    issuer_serial = children(data, signer[1][2], signer[1][3])
    serial = int.from_bytes(data[issuer_serial[1][2]:issuer_serial[1][3]], "big")
    issuer = data[issuer_serial[0][1]:issuer_serial[0][3]]
    digest_alg = children(data, signer[2][2], signer[2][3])
    algorithm = DIGESTS.get(oid(data, digest_alg[0][2], digest_alg[0][3]))
    if algorithm is None:
        raise Malformed("unknown digest algorithm")
    attributes = signer[3]
    expect(attributes[0], 0xA0, "authenticated attributes")
    signature = signer[5]
    expect(signature[0], 0x04, "encrypted digest")
    message_digest = None
    for attribute in children(data, attributes[2], attributes[3]):
        kind, values = children(data, attribute[2], attribute[3])
        if oid(data, kind[2], kind[3]) == MESSAGE_DIGEST:
            value = children(data, values[2], values[3])[0]
            message_digest = data[value[2]:value[3]]
    if message_digest is None:
        raise Malformed("no messageDigest attribute")
    # The signature covers the attributes encoded as a SET OF; Authenticode's
    # content digest covers the SpcIndirectDataContent without its tag and length.
    return {
        "issuer": issuer,
        "serial": serial,
        "algorithm": algorithm,
        "content_digest": hashlib.new(algorithm, data[content_start:content_end]).digest(),
        "message_digest": message_digest,
        "signed_attributes": b"\x31" + data[attributes[1] + 1:attributes[3]],
        "signature": data[signature[2]:signature[3]],
    }


def openssl(*args, **kwargs):
    return subprocess.run(["openssl", *args], capture_output=True, **kwargs)


def certificate_issuer_serial(certificate):
    der = openssl("x509", "-in", certificate, "-outform", "DER").stdout
    tag, start, end = element(der, 0)
    tbs = children(der, *element(der, start)[1:])
    at = 1 if tbs[0][0] == 0xA0 else 0  # [0] version
    serial = int.from_bytes(der[tbs[at][2]:tbs[at][3]], "big")
    issuer = der[tbs[at + 2][1]:tbs[at + 2][3]]
    return issuer, serial


def main():
    if len(sys.argv) != 3:
        print("usage: signature-check.py SIGNATURE.der CERTIFICATE.pem", file=sys.stderr)
        return 2
    signature_file, certificate = sys.argv[1:]
    try:
        parts = signer_parts(open(signature_file, "rb").read())
        issuer, serial = certificate_issuer_serial(certificate)
    except (Malformed, IndexError, ValueError) as error:
        print(f"the signature cannot be read: {error}")
        return 1
    if (parts["issuer"], parts["serial"]) != (issuer, serial):
        print(f"signed by serial {parts['serial']:X}, not by the certificate's {serial:X}")
        return 1
    if parts["message_digest"] != parts["content_digest"]:
        print("the signed content does not match its messageDigest attribute")
        return 1
    with tempfile.TemporaryDirectory() as work:
        paths = {name: os.path.join(work, name) for name in ("key.pem", "attributes.der", "signature.bin")}
        open(paths["attributes.der"], "wb").write(parts["signed_attributes"])
        open(paths["signature.bin"], "wb").write(parts["signature"])
        key = openssl("x509", "-in", certificate, "-pubkey", "-noout")
        if key.returncode != 0:
            print(f"{certificate} is not a certificate")
            return 1
        open(paths["key.pem"], "wb").write(key.stdout)
        verified = openssl("dgst", "-" + parts["algorithm"], "-verify", paths["key.pem"],
                           "-signature", paths["signature.bin"], paths["attributes.der"])
    if verified.returncode != 0:
        print("the signer's signature does not verify with the certificate's key")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
