#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora: the worked examples and one input of
every fault shape. Run from the repository root; the output is committed."""
import os
import struct

def rec(t, length, check=None, body=None):
    if check is None:
        check = (length - 1) & 0xFFFFFFFF
    if body is None:
        body = bytes(i & 0xFF for i in range(max(length, 0)))
    return struct.pack('<III', t & 0xFFFFFFFF, length & 0xFFFFFFFF, check & 0xFFFFFFFF) + body

def frame(payload):
    return struct.pack('>I', len(payload)) + payload

good3 = rec(0xBFCF, 3, body=b'\x01\x02\x03')
payloads = {
    'worked-one-record': good3,
    'worked-two-records': good3 + rec(0xBFCF, 0),
    'empty': b'',
    'short-header-11': bytes(11),
    'stray-5': good3 + bytes(5),
    'inconsistent': rec(0xBFCF, 4, 4, bytes(4)),
    'short-body': rec(0xBFCF, 100, body=bytes(10)),
    'foreign-then-good': rec(7, 4) + good3,
    'negative-length': rec(0xBFCF, -5) + good3,
    'int-min-length': rec(0xBFCF, -2**31, 2**31 - 1, b''),
    'oversize-body': rec(0xBFCF, 33000) + good3,
    'sent-1000': rec(0xBFCF, 1000),
}
os.makedirs('fuzz/corpus/walk', exist_ok=True)
os.makedirs('fuzz/corpus/stream', exist_ok=True)
for name, payload in payloads.items():
    with open(f'fuzz/corpus/walk/{name}', 'wb') as f:
        f.write(payload)
    # Stream inputs: a piece-size byte, then frames.
    with open(f'fuzz/corpus/stream/{name}', 'wb') as f:
        f.write(bytes([len(name)]) + frame(payload) + frame(b''))
streams = {
    'many-frames': bytes([36]) + b''.join(frame(good3) for _ in range(50)),
    'bytewise': bytes([0]) + frame(good3) + frame(bytes(11)),
    'negative-count': bytes([5]) + b'\xff\xff\xff\xfb' + frame(good3),
    'huge-count': bytes([5]) + b'\x7f\xff\xff\xff' + bytes(10),
    'half-frame': bytes([3]) + frame(good3)[:9],
}
for name, data in streams.items():
    with open(f'fuzz/corpus/stream/{name}', 'wb') as f:
        f.write(data)
