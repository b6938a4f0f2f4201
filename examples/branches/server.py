#!/usr/bin/env python3
"""A dungeon that holds its players to what they saw.

Frames are a 4-byte big-endian count and that many bytes of records; each
record is a 12-byte little-endian header (type, length, length - 1) and a
body of `length` bytes. A text is a 1-byte length and that many bytes.

  peek   (0x0401)  ref: text
  look   (0x0402)  ref: text, n: u4le
  seen   (0x0403)  ref: text (the request's), hp: u1
  heal   (0x0404)  amount: u1
  hit    (0x0405)  power: u1
  done   (0x0406)  result: u1 (0)
  wrong  (0x04ff)  code: u1 (1: a heal or hit the last look does not call
                   for, 2: the wrong amount or power)

A look is answered by what the player sees: hp = (n * 7) % 20 + 1. A peek
is answered too (hp 20), but only after the next look's answer: the two
answers come in the other order than their requests, each with its
request's ref. After a look whose hp is below 10 the player must heal by
20 - hp; otherwise hit with power hp. Each heal or hit is answered done,
or wrong when it is not what the last look called for.

Run:  python3 server.py --port N [--host 127.0.0.1]
It prints "listening on HOST:PORT" once listening and serves until killed.
"""
import argparse
import asyncio
import signal
import struct
import sys

FRAME = struct.Struct(">I")
HEADER = struct.Struct("<III")

PEEK, LOOK, SEEN, HEAL, HIT, DONE, WRONG = 0x0401, 0x0402, 0x0403, 0x0404, 0x0405, 0x0406, 0x04FF
NOT_CALLED_FOR, WRONG_AMOUNT = 1, 2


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


def text(body):
    if not body or 1 + body[0] > len(body):
        raise BadFrame("bad text")
    return bytes(body[1:1 + body[0]]), body[1 + body[0]:]


def seen(ref, hp):
    return frame(SEEN, bytes([len(ref)]) + ref + bytes([hp]))


async def serve(reader, writer):
    held = None   # a peek's answer, sent after the next look's
    hp = None     # what the last look saw
    try:
        while True:
            try:
                count = FRAME.unpack(await reader.readexactly(FRAME.size))[0]
                payload = await reader.readexactly(count)
            except asyncio.IncompleteReadError:
                break
            for rtype, body in records(payload):
                if rtype == PEEK:
                    ref, _ = text(body)
                    held = seen(ref, 20)
                elif rtype == LOOK:
                    ref, rest = text(body)
                    if len(rest) != 4:
                        raise BadFrame("bad look")
                    (n,) = struct.unpack("<I", rest)
                    hp = (n * 7) % 20 + 1
                    writer.write(seen(ref, hp))
                    if held is not None:
                        writer.write(held)
                        held = None
                elif rtype in (HEAL, HIT):
                    if len(body) != 1:
                        raise BadFrame("bad heal or hit")
                    called = hp is not None and (hp < 10) == (rtype == HEAL)
                    right = hp is not None and body[0] == (20 - hp if rtype == HEAL else hp)
                    if not called:
                        writer.write(frame(WRONG, bytes([NOT_CALLED_FOR])))
                    elif not right:
                        writer.write(frame(WRONG, bytes([WRONG_AMOUNT])))
                    else:
                        writer.write(frame(DONE, bytes([0])))
                    hp = None
                else:
                    raise BadFrame(f"unknown record type {rtype:#x}")
            await writer.drain()
    except (BadFrame, ConnectionError) as e:
        print(f"closing a connection: {e}", file=sys.stderr)
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    server = await asyncio.start_server(serve, args.host, args.port)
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
