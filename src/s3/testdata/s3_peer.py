#!/usr/bin/env python3
"""An independent S3 client (Debian's python3-boto3) for the cross-check tests.

  s3_peer.py ENDPOINT ACCESS SECRET BUCKET put KEY FILE     store FILE's bytes at KEY
  s3_peer.py ENDPOINT ACCESS SECRET BUCKET get KEY FILE     write KEY's bytes into FILE
  s3_peer.py ENDPOINT ACCESS SECRET BUCKET head KEY         print the Content-Type, or "missing"
  s3_peer.py ENDPOINT ACCESS SECRET BUCKET fill PREFIX N    store N small objects PREFIXobj-NNNNN
  s3_peer.py ENDPOINT ACCESS SECRET BUCKET count PREFIX     print how many keys start with PREFIX
"""
import sys

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError


def main():
    endpoint, access, secret, bucket, op = sys.argv[1:6]
    rest = sys.argv[6:]
    client = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=access,
                          aws_secret_access_key=secret, region_name="us-east-1",
                          config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
    if op == "put":
        with open(rest[1], "rb") as f:
            client.put_object(Bucket=bucket, Key=rest[0], Body=f.read())
    elif op == "get":
        body = client.get_object(Bucket=bucket, Key=rest[0])["Body"].read()
        with open(rest[1], "wb") as f:
            f.write(body)
    elif op == "head":
        try:
            print(client.head_object(Bucket=bucket, Key=rest[0])["ContentType"])
        except ClientError:
            print("missing")
    elif op == "fill":
        for i in range(int(rest[1])):
            client.put_object(Bucket=bucket, Key="%sobj-%05d" % (rest[0], i), Body=b"x")
    elif op == "count":
        total = 0
        for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket,
                                                                     Prefix=rest[0]):
            total += len(page.get("Contents", []))
        print(total)


if __name__ == "__main__":
    main()
