#!/usr/bin/env python3
"""Independent reference for the zcsd tests: one request per line on standard input, one
answer per line on standard output. Arguments are hexadecimal so any bytes pass.

  hmac KEY CONTENT   Base64 of HMAC-SHA1(KEY, CONTENT)
  md5 DATA           lower-case hexadecimal MD5
  checksum DATA      CRC-32 table of 0xEDB88320, register starting at 0, not inverted (decimal)
"""
import base64
import hashlib
import hmac
import sys


def checksum(data):
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (0xEDB88320 ^ (c >> 1)) if c & 1 else c >> 1
        table.append(c)
    c = 0
    for byte in data:
        c = (c >> 8) ^ table[(c ^ byte) & 0xFF]
    return c


for line in sys.stdin:
    words = line.split()
    args = [bytes.fromhex(w) for w in words[1:]]
    if words[0] == "hmac":
        answer = base64.b64encode(hmac.new(args[0], args[1], hashlib.sha1).digest()).decode()
    elif words[0] == "md5":
        answer = hashlib.md5(args[0]).hexdigest()
    elif words[0] == "checksum":
        answer = str(checksum(args[0]))
    else:
        answer = "?"
    print(answer, flush=True)
