"""Seals and opens HPKE messages with Python's `cryptography`, for the
interoperability test of hv-crypto. Suite: DHKEM(X25519, HKDF-SHA256),
HKDF-SHA256, ChaCha20-Poly1305, base mode.

  hpke_oracle.py seal <recipient public hex> <info hex> <aad hex> <plaintext hex>
      prints enc || ciphertext as hex
  hpke_oracle.py open <recipient secret hex> <info hex> <aad hex> <enc||ciphertext hex>
      prints the plaintext as hex, or exits with 3 when it does not open
"""
import sys

from cryptography.hazmat.primitives import hpke
from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.bindings._rust import openssl as rust_openssl

SUITE = hpke.Suite(hpke.KEM.X25519, hpke.KDF.HKDF_SHA256, hpke.AEAD.CHACHA20_POLY1305)


def main() -> int:
    mode, key, info, aad, data = sys.argv[1], *(bytes.fromhex(a) for a in sys.argv[2:6])
    if mode == "seal":
        pk = x25519.X25519PublicKey.from_public_bytes(key)
        if aad:
            out = rust_openssl.hpke._encrypt_with_aad(SUITE, data, pk, info=info, aad=aad)
        else:
            out = SUITE.encrypt(data, pk, info=info)
        print(out.hex())
        return 0
    sk = x25519.X25519PrivateKey.from_private_bytes(key)
    try:
        if aad:
            out = rust_openssl.hpke._decrypt_with_aad(SUITE, data, sk, info=info, aad=aad)
        else:
            out = SUITE.decrypt(data, sk, info=info)
    except Exception:  # noqa: BLE001 - any refusal is a failure to open
        return 3
    print(out.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
