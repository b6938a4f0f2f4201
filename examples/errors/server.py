#!/usr/bin/env python3
"""A small game server that says no: error records that answer requests.

Frames are a 4-byte big-endian count and that many bytes of records; each
record is a 12-byte little-endian header (type, length, length - 1) and a
body of `length` bytes.

  login   (0x0101)  user: a 1-byte length and that many bytes
  welcome (0x0102)  token: u8le
  denied  (0x0103)  reason: u1 (1: that user is already playing elsewhere)
  move    (0x0201)  token: u8le, id: u4le, x: s4le
  moved   (0x0202)  id: u4le, state: s4le (x + 1)
  error   (0x02ff)  id: u4le, code: u2le (1: refused, 2: not logged in)

A user's second login (counted over the server's life, whatever the
connection) is denied; every other login is welcomed with a new token.
Every tenth move of a connection, and every move without the token of the
connection's login, is answered by an error carrying the move's id.
--every N changes ten to N.

Run:  python3 server.py --port N [--host 127.0.0.1] [--every N]
It prints "listening on HOST:PORT" once listening and serves until killed.
"""
import argparse
import asyncio
import secrets
import signal
import struct
import sys

FRAME = struct.Struct(">I")
HEADER = struct.Struct("<III")
MOVE = struct.Struct("<QIi")

LOGIN, WELCOME, DENIED = 0x0101, 0x0102, 0x0103
MOVE_TYPE, MOVED, ERROR = 0x0201, 0x0202, 0x02FF
REFUSED, NOT_LOGGED_IN = 1, 2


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


class Game:
    def __init__(self, every):
        self.every = every
        self.logins = {}    # user -> logins so far

    async def serve(self, reader, writer):
        token, moves = None, 0
        try:
            while True:
                try:
                    count = FRAME.unpack(await reader.readexactly(FRAME.size))[0]
                    payload = await reader.readexactly(count)
                except asyncio.IncompleteReadError:
                    break
                for rtype, body in records(payload):
                    if rtype == LOGIN:
                        if not body or 1 + body[0] != len(body):
                            raise BadFrame("bad login")
                        user = bytes(body[1:])
                        self.logins[user] = self.logins.get(user, 0) + 1
                        if self.logins[user] == 2:
                            writer.write(frame(DENIED, bytes([1])))
                        else:
                            token = secrets.randbelow(2**63) + 1
                            writer.write(frame(WELCOME, struct.pack("<Q", token)))
                    elif rtype == MOVE_TYPE:
                        if len(body) != MOVE.size:
                            raise BadFrame("bad move")
                        given, move_id, x = MOVE.unpack(body)
                        moves += 1
                        if given != token:
                            writer.write(frame(ERROR, struct.pack("<IH", move_id, NOT_LOGGED_IN)))
                        elif moves % self.every == 0:
                            writer.write(frame(ERROR, struct.pack("<IH", move_id, REFUSED)))
                        else:
                            state = (x + 1 + 2**31) % 2**32 - 2**31
                            writer.write(frame(MOVED, struct.pack("<Ii", move_id, state)))
                await writer.drain()
        except (BadFrame, ConnectionError):
            pass
        except asyncio.CancelledError:
            pass
        finally:
            writer.close()


async def main(host, port, every):
    game = Game(every)
    server = await asyncio.start_server(game.serve, host, port, backlog=1024)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    bound_host, bound_port = server.sockets[0].getsockname()[:2]
    print(f"listening on {bound_host}:{bound_port}", flush=True)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="a game server that refuses")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--every", type=int, default=10)
    args = parser.parse_args()
    asyncio.run(main(args.host, args.port, args.every))
    sys.exit(0)
