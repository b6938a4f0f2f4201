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

# Scenario files: the examples, and a few that are wrong in each way.
import glob
import shutil
os.makedirs('fuzz/corpus/scenario_file', exist_ok=True)
for path in glob.glob('examples/*/*.yaml'):
    shutil.copy(path, 'fuzz/corpus/scenario_file/' + path.split('/')[1] + '.yaml')
bad_files = {
    'unknown-kind': 'types: {a: {code: 1, fields: [{name: x, type: u3}]}}\nloop: [{step: s, send: a}]\n',
    'too-wide': 'types: {a: {code: 1, fields: [{name: x, type: u1}]}}\nloop: [{step: s, send: a, values: {x: 256}}]\n',
    'choices': 'types: {a: {code: 1}}\nloop: [{choose: [{weight: 2, steps: [{step: s, send: a}]}, {steps: [{choose: []}]}]}]\n',
    'json': '{"types": {"a": {"code": 1}}, "loop": [{"step": "s", "send": "a", "think": {"uniform": ["1ms", "2ms"]}}]}',
    'wire': 'wire: {length: {bytes: 2, order: little, counts_itself: true}, records: false, type: u2be}\ntypes: {a: {code: 1}}\nonce: [{step: s, send: a}]\n',
}
for name, text in bad_files.items():
    with open(f'fuzz/corpus/scenario_file/{name}', 'w') as f:
        f.write(text)

# Replies to the reply target's scenario: a piece-size byte, then the
# payload (records of frameload's layer).
def piece(payload):
    return bytes([len(payload)]) + payload
welcome = rec(2, 1 + 2 + 4 + 8 + 6, body=b'\x00' + struct.pack('<H', 4) + b'tokn' + struct.pack('>d', 1.0) + b'alpha\x00')
answers = b''.join(rec(4, 16, body=struct.pack('<Iqf', i, 1, 0.5)) for i in range(3))
news = rec(6, 6, body=b'\x02\x04tokn')
replies = {
    'welcome-then-answers': piece(welcome) + piece(answers),
    'welcome-then-echoes': piece(welcome) + piece(b'\xee') + piece(b'\xee') + piece(news),
    'refused': piece(rec(2, 4, body=b'\x01\x00\x00\x00')),
    'short-records': piece(welcome[:20]) + piece(rec(4, 2, body=b'\x00\x00')) + piece(rec(9, 0)),
}
os.makedirs('fuzz/corpus/scenario_reply', exist_ok=True)
for name, data in replies.items():
    with open(f'fuzz/corpus/scenario_reply/{name}', 'wb') as f:
        f.write(data)

# Streams to the declared-header target: a piece-size byte, then the bytes
# of the server's reads (a greeting framed apart, then declared frames).
import binascii
import zlib
def declared(kind, call, body):
    body = struct.pack('>H', call) + body
    return bytes([0x5a, kind << 4, len(body)]) + body
token = b'tk'
hello = token + b'\x00'
hello = struct.pack('<H', len(hello) + 2 + 2 - 1) + hello
hello += struct.pack('>H', binascii.crc_hqx(hello, 0xFFFF))
answer = declared(2, 0, b'\x03' + bytes([0x20 | 5]) + struct.pack('>H', 2) + token + bytes(4))
rows = declared(3, 0, b'a\x00\x61') + declared(3, 0, b'b\x00\x62') + declared(4, 0, b'\x00\x00\x02\x02')
note = declared(5, 9, struct.pack('>H', 9))
note += struct.pack('>I', zlib.crc32(note))
streams = {
    'greeting-answer-rows': piece(hello) + piece(answer) + piece(rows),
    'greeting-note': piece(hello) + piece(note[:3]) + piece(note[3:]),
    'long-length': piece(hello) + piece(b'\x5a\x20\xff\xff\xff\xff\x01'),
}
os.makedirs('fuzz/corpus/declared', exist_ok=True)
for name, data in streams.items():
    with open(f'fuzz/corpus/declared/{name}', 'wb') as f:
        f.write(data)
