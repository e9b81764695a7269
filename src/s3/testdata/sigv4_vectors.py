#!/usr/bin/env python3
"""Writes sigv4_vectors.json: Signature Version 4 results computed by an independent signer
(Debian's python3-botocore), which the signer test compares against.

Run with Debian's Python (its botocore): /usr/bin/python3 sigv4_vectors.py > sigv4_vectors.json
Each case gives the raw inputs (object key unencoded, query values unencoded) and the expected
canonical request, string to sign and signature.
"""
import json
import sys
from urllib.parse import quote

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"

CASES = [
    {"name": "list root", "method": "GET", "bucket": "photos", "key": "",
     "query": [["list-type", "2"], ["delimiter", "/"], ["prefix", ""], ["max-keys", "1000"]]},
    {"name": "key with blank and plus", "method": "GET", "bucket": "photos",
     "key": "my docs/a+b c.txt"},
    {"name": "key with percent and tilde", "method": "PUT", "bucket": "photos",
     "key": "100% sure/~user/file.txt", "body": "hello\n",
     "headers": [["content-type", "text/plain"]]},
    {"name": "double slash kept", "method": "DELETE", "bucket": "photos", "key": "a//b/"},
    {"name": "non-ascii key", "method": "GET", "bucket": "photos",
     "key": "\u00fcber/\u65e5\u672c\u8a9e \u2713.md"},
    {"name": "token with slash plus equals", "method": "GET", "bucket": "data", "key": "",
     "query": [["list-type", "2"], ["continuation-token", "1/abc+def=="], ["delimiter", ""],
               ["prefix", "x y/"]]},
    {"name": "empty region", "method": "GET", "bucket": "data", "key": "a.txt", "region": ""},
    {"name": "copy source", "method": "PUT", "bucket": "data", "key": "new name+1.txt",
     "headers": [["x-amz-copy-source", "data/old%20name%2B1.txt"]]},
    {"name": "service level", "method": "GET", "bucket": "", "key": "", "host": "s3.example.test"},
    {"name": "multipart upload id", "method": "PUT", "bucket": "data", "key": "big.bin",
     "query": [["partNumber", "2"], ["uploadId", "a/b+c=="]], "body": "\x00\x01\xff"},
    {"name": "unsigned payload", "method": "PUT", "bucket": "data", "key": "f.bin",
     "payload": "UNSIGNED-PAYLOAD", "headers": [["content-type", "application/octet-stream"]]},
    {"name": "virtual host", "method": "GET", "bucket": "photos", "key": "a/b.jpg",
     "host": "photos.s3.eu-west-1.amazonaws.com", "virtual": True, "region": "eu-west-1"},
]


def main():
    out = []
    for case in CASES:
        region = case.get("region", "us-east-1")
        host = case.get("host", "127.0.0.1:9000")
        date = case.get("date", "20240102T030405Z")
        access = case.get("access", "AKIDEXAMPLE")
        secret = case.get("secret", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
        body = case.get("body", "").encode("latin-1")
        if "payload" in case:
            payload = case["payload"]
        else:
            import hashlib
            payload = hashlib.sha256(body).hexdigest()
        if case.get("virtual"):
            path = "/" + quote(case["key"], safe="/~")
        elif case["bucket"]:
            path = "/" + case["bucket"] + "/" + quote(case["key"], safe="/~")
        else:
            path = "/"
        headers = [["host", host], ["x-amz-date", date], ["x-amz-content-sha256", payload]]
        headers += case.get("headers", [])
        request = AWSRequest(method=case["method"], url="http://" + host + path,
                             headers=dict(headers), data=body,
                             params=[tuple(p) for p in case.get("query", [])])
        auth = S3SigV4Auth(Credentials(access, secret), "s3", region)
        request.context["timestamp"] = date
        canonical = auth.canonical_request(request)
        string_to_sign = auth.string_to_sign(request, canonical)
        signature = auth.signature(string_to_sign, request)
        out.append({
            "name": case["name"], "method": case["method"], "bucket": case["bucket"],
            "key": case["key"], "virtual": bool(case.get("virtual")), "region": region,
            "access": access, "secret": secret, "date": date, "payload": payload,
            "headers": headers, "query": case.get("query", []),
            "canonical_request": canonical, "string_to_sign": string_to_sign,
            "signature": signature,
        })
    json.dump(out, sys.stdout, indent=1, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
