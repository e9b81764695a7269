#!/usr/bin/env python3
"""An independent implementation of the vault container, used by the known-answer tests.

Usage (JSON on stdin, JSON on stdout):
  seal PASSWORD        stdin {"entries": [...]}            -> {"salt","nonce","ciphertext"}
  seal-raw PASSWORD    stdin {"plaintext_b64": "..."}      -> blob sealing those exact bytes
  open PASSWORD        stdin {"salt","nonce","ciphertext"} -> {"entries": [...]} or {"error": "..."}
"""
import base64
import json
import os
import sys

import yaml
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

MAGIC = b"KORVAT_VAULT_V1\n"


def derive(password, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=100000)
    return kdf.derive(password.encode("utf-8"))


def seal_bytes(plaintext, password):
    salt = os.urandom(32)
    nonce = os.urandom(12)
    sealed = AESGCM(derive(password, salt)).encrypt(nonce, plaintext, None)
    enc = lambda b: base64.b64encode(b).decode("ascii")
    return {"salt": enc(salt), "nonce": enc(nonce), "ciphertext": enc(sealed)}


def main():
    mode, password = sys.argv[1], sys.argv[2]
    request = json.load(sys.stdin)
    if mode == "seal":
        entries = [{"id": e["id"], "name": e["name"], "secret": e["secret"]}
                   for e in request["entries"]]
        text = yaml.safe_dump({"entries": entries}, allow_unicode=True, sort_keys=False)
        result = seal_bytes(MAGIC + text.encode("utf-8"), password)
    elif mode == "seal-raw":
        result = seal_bytes(base64.b64decode(request["plaintext_b64"]), password)
    elif mode == "open":
        dec = lambda s: base64.b64decode(s, validate=True)
        salt, nonce, sealed = dec(request["salt"]), dec(request["nonce"]), dec(request["ciphertext"])
        try:
            plain = AESGCM(derive(password, salt)).decrypt(nonce, sealed, None)
        except InvalidTag:
            result = {"error": "wrong_password"}
        else:
            if not plain.startswith(MAGIC):
                result = {"error": "vault data is corrupted"}
            else:
                payload = yaml.safe_load(plain[len(MAGIC):].decode("utf-8"))
                result = {"entries": payload.get("entries") or []}
    else:
        raise SystemExit("unknown mode " + mode)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
