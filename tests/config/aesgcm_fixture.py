#!/usr/bin/env python3
"""Second, independent implementation of the configuration cipher for tests.

Usage: aesgcm_fixture.py encrypt KEYHEX PLAINTEXT...
       aesgcm_fixture.py decrypt KEYHEX TEXT...
KEYHEX is the 32-byte key in hexadecimal. For each argument, one output line:
encrypt prints padded standard base64 of nonce(12) || ciphertext || tag(16);
decrypt prints the plain text in hexadecimal, or "-" when the text is not
base64 or does not authenticate.
"""
import base64
import binascii
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def decrypt(aead: AESGCM, text: bytes) -> str:
    try:
        raw = base64.b64decode(text, validate=True)
        return aead.decrypt(raw[:12], raw[12:], None).hex()
    except (InvalidTag, binascii.Error, ValueError):
        return "-"


def main() -> int:
    op, key_hex, args = sys.argv[1], sys.argv[2], [os.fsencode(a) for a in sys.argv[3:]]
    aead = AESGCM(bytes.fromhex(key_hex))
    for arg in args:
        if op == "encrypt":
            nonce = os.urandom(12)
            print(base64.b64encode(nonce + aead.encrypt(nonce, arg, None)).decode())
        else:
            print(decrypt(aead, arg))
    return 0


if __name__ == "__main__":
    sys.exit(main())
