#!/usr/bin/env python3
"""Servers that answer requests the way real servers go wrong, for the
tests of reply matching.  Written from the wire's description alone:

  a frame is a 4-byte big-endian count and that many bytes; its first byte
  is the record's type, the rest its fields, little-endian. (With
  --records, a frame holds records instead, each a 12-byte little-endian
  header: type, length, length - 1, then `length` bytes of fields.)

  type 1, a request:  id (u4), then what the mode says
  type 2, its reply:  the request's bytes after the type, as they came
                      (so its id, and anything else, echo back)

Modes (each answers type 1 with type 2 unless it says otherwise):

  in-order-slow   replies in the order of the requests, each 30 ms after
                  its request, but the 10th request of a connection 400 ms
                  after it (the replies behind it wait for it);
                  in-order-slow=MS holds the 10th MS milliseconds instead
  reverse-pairs   the replies of requests 2k and 2k+1 of a connection go
                  out as 2k+1 then 2k, at once
  delay=MS        each reply MS milliseconds after its request, in order
  close-at-once   each connection is closed at its first request, which
                  is not answered (a server that cannot read what it got)
  cut-every=N     every Nth reply of a connection holds the request's id
                  (its first 4 bytes) and nothing after it; the others
                  are whole
  pairs-apart=MS  of each two requests of a connection, the first is
                  answered at once, the second MS milliseconds after it
  slow-close      each reply 100 ms after its request; the connection is
                  closed 2 s after it was accepted
  login           type 3, a login (user: u1 length and text) is answered
                  with type 4 (status u1 = 0, token u8); type 5, a
                  request (token u8, id u4), with type 6 (id u4, status u1:
                  0, or 3 for a token not given on this connection). The
                  first connection is closed after 1 s; a login on any later
                  connection is never answered.
  flood           (with --records) the first request of the first
                  connection is answered by a frame of 16 MiB of 12-byte
                  records of type 99 (headers with no fields), twice, then
                  each request as usual.
  flood-pushes    (with --records) the same, but the frame (once) holds
                  2,000 records of type 7: a u1 length and the text "bad",
                  then 200 zero bytes.

Run:  misbehaving.py MODE --port N   (port 0: any free; prints
"listening on 127.0.0.1:PORT").  On SIGTERM it writes what it counted as
JSON to --stats FILE, if given.
"""
import argparse
import asyncio
import json
import secrets
import signal
import struct
import sys

COUNT = struct.Struct(">I")
HEADER = struct.Struct("<III")
counts = {"requests": 0, "replies": 0, "logins": 0, "stale_tokens": 0, "connections": 0}
records = False  # --records: frames hold records with 12-byte headers


def record(kind, fields):
    if not records:
        return bytes([kind]) + fields
    return HEADER.pack(kind, len(fields), (len(fields) - 1) & 0xFFFFFFFF) + fields


def frame(payload):
    return COUNT.pack(len(payload)) + payload


def split(payload):
    """The (type, fields) of each record of a frame."""
    if not records:
        return [(payload[0], payload[1:])] if payload else []
    out, at = [], 0
    while at + HEADER.size <= len(payload):
        kind, length, _ = HEADER.unpack_from(payload, at)
        out.append((kind, payload[at + HEADER.size:at + HEADER.size + length]))
        at += HEADER.size + length
    return out


async def read_frames(reader):
    while True:
        head = await reader.readexactly(4)
        (n,) = COUNT.unpack(head)
        yield await reader.readexactly(n)


class Connection:
    def __init__(self, mode, number, writer):
        self.mode, self.number, self.writer = mode, number, writer
        self.requests = 0
        self.last = 0.0  # when the last reply went out (in order)
        self.held = None  # reverse-pairs: the reply waiting for its partner
        self.tokens = set()

    def send(self, payload, at=None):
        loop = asyncio.get_running_loop()
        delay = 0 if at is None else max(0.0, at - loop.time())

        def out():
            if not self.writer.is_closing():
                self.writer.write(frame(payload))
                counts["replies"] += 1

        loop.call_later(delay, out)

    def request(self, fields):
        loop = asyncio.get_running_loop()
        now = loop.time()
        self.requests += 1
        counts["requests"] += 1
        reply = record(2, fields)
        if self.mode.startswith("in-order-slow"):
            held = int(self.mode.partition("=")[2] or 400) / 1000
            hold = held if self.requests == 10 else 0.030
            self.last = max(self.last, now + hold)
            self.send(reply, self.last)
        elif self.mode == "reverse-pairs":
            if self.requests % 2 == 1:
                self.held = reply
            else:
                self.send(reply)
                self.send(self.held)
        elif self.mode.startswith("pairs-apart="):
            self.send(reply, None if self.requests % 2 == 1 else now + int(self.mode[12:]) / 1000)
        elif self.mode.startswith("delay="):
            self.send(reply, now + int(self.mode[6:]) / 1000)
        elif self.mode == "close-at-once":
            self.writer.close()
        elif self.mode.startswith("cut-every="):
            cut = self.requests % int(self.mode[10:]) == 0
            self.send(record(2, fields[:4]) if cut else reply)
        elif self.mode == "slow-close":
            self.send(reply, now + 0.100)
        elif self.mode == "flood":
            if self.requests == 1 and self.number == 1:
                junk = record(99, b"") * ((16 * 1024 * 1024 - 1) // HEADER.size)
                for _ in range(2):
                    self.writer.write(frame(junk))
            self.send(reply)
        elif self.mode == "flood-pushes":
            if self.requests == 1 and self.number == 1:
                self.writer.write(frame(record(7, b"\x03bad" + bytes(200)) * 2000))
            self.send(reply)
        else:
            self.send(reply)

    def login_mode(self, kind, fields):
        if kind == 3:
            counts["logins"] += 1
            if self.number > 1:
                return  # a later connection's login is never answered
            token = secrets.randbits(63) + 1
            self.tokens.add(token)
            self.send(record(4, struct.pack("<BQ", 0, token)))
        elif kind == 5:
            counts["requests"] += 1
            token, rid = struct.unpack_from("<QI", fields)
            stale = token not in self.tokens
            counts["stale_tokens"] += stale
            self.send(record(6, struct.pack("<IB", rid, 3 if stale else 0)))


async def serve(mode, reader, writer, numbers):
    counts["connections"] += 1
    # Nothing on the wire tells clients apart: the first --clients
    # connections are taken for each client's first, any later one not.
    numbers["seen"] += 1
    c = Connection(mode, 1 if numbers["seen"] <= numbers["first"] else 2, writer)
    loop = asyncio.get_running_loop()
    if mode == "slow-close":
        loop.call_later(2.0, writer.close)
    if mode == "login" and c.number == 1:
        loop.call_later(1.0, writer.close)
    try:
        async for payload in read_frames(reader):
            for kind, fields in split(payload):
                if mode == "login":
                    c.login_mode(kind, fields)
                elif kind == 1:
                    c.request(fields)
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--stats")
    parser.add_argument("--records", action="store_true")
    parser.add_argument("--clients", type=int, default=1 << 30,
                        help="login: the first this many connections are each client's first")
    args = parser.parse_args()
    global records
    records = args.records
    numbers = {"seen": 0, "first": 1 if args.mode.startswith("flood") else args.clients}
    server = await asyncio.start_server(lambda r, w: serve(args.mode, r, w, numbers), "127.0.0.1", args.port,
                                        limit=32 * 1024 * 1024)
    port = server.sockets[0].getsockname()[1]
    print(f"listening on 127.0.0.1:{port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    async with server:
        await stop.wait()
    if args.stats:
        with open(args.stats, "w") as out:
            json.dump(counts, out)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
