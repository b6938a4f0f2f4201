#!/usr/bin/env python3
"""An order desk that takes only signed orders.

Frames are a 4-byte big-endian count and that many bytes of records; each
record is a 12-byte little-endian header (type, length, length - 1) and a
body of `length` bytes.

  order     (0x0301)  user: a 1-byte length and that many bytes,
                      id: u4le,
                      body: a 2-byte little-endian length and that many bytes,
                      sig: 32 bytes
  accepted  (0x0302)  id: u4le, sig: 32 bytes
  rejected  (0x03ff)  id: u4le, code: u2le (1: bad signature, 2: unknown user)

An order's sig must be HMAC-SHA256, keyed by the user's key, of its id (4
bytes, little-endian) followed by its body. A good order is accepted, the
answer signed by the same key over "accepted" and the id (4 bytes,
little-endian); a bad one is rejected. The users and their keys are read
from a CSV file with the columns user and key (--users, default users.csv
beside this file).

Run:  python3 server.py --port N [--host 127.0.0.1] [--users FILE]
It prints "listening on HOST:PORT" once listening and serves until killed.
"""
import argparse
import asyncio
import csv
import hashlib
import hmac
import os
import signal
import struct
import sys

FRAME = struct.Struct(">I")
HEADER = struct.Struct("<III")

ORDER, ACCEPTED, REJECTED = 0x0301, 0x0302, 0x03FF
BAD_SIGNATURE, UNKNOWN_USER = 1, 2


class BadFrame(Exception):
    """A frame or record the server cannot make sense of."""


def frame(rtype, body):
    header = HEADER.pack(rtype, len(body), (len(body) - 1) & 0xFFFFFFFF)
    return FRAME.pack(len(header) + len(body)) + header + body


def records(payload):
    pos = 0
    while pos < len(payload):
        if len(payload) - pos < HEADER.size:
            raise BadFrame("short record header")
        rtype, length, check = HEADER.unpack_from(payload, pos)
        pos += HEADER.size
        if check != (length - 1) & 0xFFFFFFFF or length > len(payload) - pos:
            raise BadFrame("bad record header")
        yield rtype, payload[pos:pos + length]
        pos += length


def parse_order(body):
    """user, id, signed bytes (id and body), sig"""
    if len(body) < 1:
        raise BadFrame("short order")
    n = body[0]
    pos = 1 + n
    if len(body) < pos + 4 + 2:
        raise BadFrame("short order")
    user = bytes(body[1:pos])
    (oid,) = struct.unpack_from("<I", body, pos)
    (size,) = struct.unpack_from("<H", body, pos + 4)
    start = pos + 6
    if len(body) != start + size + 32:
        raise BadFrame("order of the wrong size")
    signed = bytes(body[pos:pos + 4]) + bytes(body[start:start + size])
    return user, oid, signed, bytes(body[start + size:])


class Desk:
    def __init__(self, keys):
        self.keys = keys  # user -> key bytes

    async def serve(self, reader, writer):
        try:
            while True:
                try:
                    count = FRAME.unpack(await reader.readexactly(FRAME.size))[0]
                    payload = await reader.readexactly(count)
                except asyncio.IncompleteReadError:
                    break
                for rtype, body in records(payload):
                    if rtype != ORDER:
                        raise BadFrame("not an order")
                    user, oid, signed, sig = parse_order(body)
                    key = self.keys.get(user)
                    if key is None:
                        writer.write(frame(REJECTED, struct.pack("<IH", oid, UNKNOWN_USER)))
                        continue
                    good = hmac.new(key, signed, hashlib.sha256).digest()
                    if not hmac.compare_digest(good, sig):
                        writer.write(frame(REJECTED, struct.pack("<IH", oid, BAD_SIGNATURE)))
                        continue
                    answer = hmac.new(key, b"accepted" + struct.pack("<I", oid), hashlib.sha256).digest()
                    writer.write(frame(ACCEPTED, struct.pack("<I", oid) + answer))
                await writer.drain()
        except (BadFrame, ConnectionError) as e:
            print(f"closing a connection: {e}", file=sys.stderr)
        finally:
            writer.close()


def read_keys(path):
    with open(path, newline="") as f:
        return {row["user"].encode(): row["key"].encode() for row in csv.DictReader(f)}


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--users", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "users.csv"))
    args = parser.parse_args()
    desk = Desk(read_keys(args.users))
    server = await asyncio.start_server(desk.serve, args.host, args.port)
    host, port = server.sockets[0].getsockname()[:2]
    print(f"listening on {host}:{port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
