#!/usr/bin/env python3
"""Second, independent implementation of the configuration cipher for tests.

Usage: aesgcm_fixture.py encrypt KEYHEX PLAINTEXT
       aesgcm_fixture.py decrypt KEYHEX TEXT
KEYHEX is the 32-byte key in hexadecimal. encrypt prints padded standard
base64 of nonce(12) || ciphertext || tag(16); decrypt prints the plain text,
or exits 3 when the text does not authenticate.
"""
import base64
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main() -> int:
    op, key_hex, arg = sys.argv[1], sys.argv[2], os.fsencode(sys.argv[3])
    aead = AESGCM(bytes.fromhex(key_hex))
    if op == "encrypt":
        nonce = os.urandom(12)
        sys.stdout.write(base64.b64encode(nonce + aead.encrypt(nonce, arg, None)).decode())
        return 0
    raw = base64.b64decode(arg, validate=True)
    try:
        plain = aead.decrypt(raw[:12], raw[12:], None)
    except InvalidTag:
        return 3
    sys.stdout.buffer.write(plain)
    return 0


if __name__ == "__main__":
    sys.exit(main())
