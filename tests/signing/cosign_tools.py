#!/usr/bin/python3
"""An independent side of the signature format for the tests, written from
the format's description with python3-cryptography and python3-nacl:

  cosign_tools.py encrypt-key PKCS8_PEM OUT LABEL N R P
      encrypts a private key into the encrypted key form (scrypt, then NaCl
      secretbox), the password from $TEST_KEY_PASSWORD
  cosign_tools.py decrypt-key ENCRYPTED_PEM OUT
      the other way round, writing an unencrypted PKCS#8 PEM
  cosign_tools.py sign KEY_PEM DOCKER_REFERENCE DIGEST PAYLOAD_OUT
      writes a simple-signing payload for the digest and prints the base64
      ECDSA P-256 / SHA-256 signature of its bytes
"""
import base64
import hashlib
import json
import os
import sys

import nacl.secret
import nacl.utils
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec


def pem_body(text):
    lines = [l for l in text.splitlines() if l and not l.startswith("-----")]
    return base64.b64decode("".join(lines))


def password():
    return os.environ["TEST_KEY_PASSWORD"].encode()


def encrypt_key(src, out, label, n, r, p):
    key = serialization.load_pem_private_key(open(src, "rb").read(), None)
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    salt = nacl.utils.random(32)
    box_key = hashlib.scrypt(password(), salt=salt, n=n, r=r, p=p, maxmem=512 * 1024 * 1024, dklen=32)
    box = nacl.secret.SecretBox(box_key)
    nonce = nacl.utils.random(nacl.secret.SecretBox.NONCE_SIZE)
    sealed = box.encrypt(der, nonce).ciphertext
    doc = {
        "kdf": {"name": "scrypt", "params": {"N": n, "r": r, "p": p}, "salt": base64.b64encode(salt).decode()},
        "cipher": {"name": "nacl/secretbox", "nonce": base64.b64encode(nonce).decode()},
        "ciphertext": base64.b64encode(sealed).decode(),
    }
    body = base64.b64encode(json.dumps(doc, separators=(",", ":")).encode()).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    with open(out, "w") as f:
        f.write("-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, "\n".join(lines), label))


def decrypt_key(src, out):
    doc = json.loads(pem_body(open(src).read()))
    params = doc["kdf"]["params"]
    box_key = hashlib.scrypt(password(), salt=base64.b64decode(doc["kdf"]["salt"]), n=params["N"],
                             r=params["r"], p=params["p"], maxmem=512 * 1024 * 1024, dklen=32)
    der = nacl.secret.SecretBox(box_key).decrypt(base64.b64decode(doc["ciphertext"]),
                                                 base64.b64decode(doc["cipher"]["nonce"]))
    key = serialization.load_der_private_key(der, None)
    with open(out, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def sign(key_pem, reference, digest, payload_out):
    key = serialization.load_pem_private_key(open(key_pem, "rb").read(), None)
    payload = json.dumps({
        "critical": {
            "identity": {"docker-reference": reference},
            "image": {"docker-manifest-digest": digest},
            "type": "cosign container image signature",
        },
        "optional": None,
    }, separators=(",", ":")).encode()
    with open(payload_out, "wb") as f:
        f.write(payload)
    print(base64.b64encode(key.sign(payload, ec.ECDSA(hashes.SHA256()))).decode())


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "encrypt-key":
        encrypt_key(args[0], args[1], args[2], int(args[3]), int(args[4]), int(args[5]))
    elif cmd == "decrypt-key":
        decrypt_key(args[0], args[1])
    elif cmd == "sign":
        sign(*args)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
