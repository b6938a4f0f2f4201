#!/usr/bin/env python3
"""A small server of the login protocol: a login, then requests answered by id.

Frames are a 4-byte big-endian count and that many bytes of records; each
record is a 12-byte little-endian header (type, length, length - 1) and a
body of `length` bytes.  The server answers a login with login_ok (a new
random token when the password is "pw-" + user) and each request with a
reply carrying its id.  Every fifth request of a connection is answered
50 ms late, so that replies to later requests overtake it.

Run:  python3 server.py --port N [--host 127.0.0.1]      (port 0: any free)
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
LOGIN_OK_BODY = struct.Struct("<BQ")
REQUEST_BODY = struct.Struct("<QII")
REPLY_BODY = struct.Struct("<IBI")

LOGIN, LOGIN_OK, REQUEST, REPLY = 0x0101, 0x0102, 0x0201, 0x0202
OK, REFUSED, NOT_LOGGED_IN, BAD_TOKEN = 0, 1, 2, 3
LATE_EVERY = 5        # the 5th, 10th, ... request of a connection is late
LATE_DELAY = 0.050    # seconds


class BadFrame(Exception):
    """A frame or record the server cannot make sense of."""


def frame(rtype, body):
    """One frame holding one record."""
    header = HEADER.pack(rtype, len(body), (len(body) - 1) & 0xFFFFFFFF)
    return FRAME.pack(len(header) + len(body)) + header + body


def parse_records(payload):
    """Split a frame's payload into (type, body) records."""
    records, pos = [], 0
    while pos < len(payload):
        if len(payload) - pos < HEADER.size:
            raise BadFrame("short record header")
        rtype, length, check = HEADER.unpack_from(payload, pos)
        pos += HEADER.size
        if check != (length - 1) & 0xFFFFFFFF:
            raise BadFrame("record header check does not match its length")
        if length > len(payload) - pos:
            raise BadFrame("record runs past the end of its frame")
        records.append((rtype, payload[pos:pos + length]))
        pos += length
    return records


def read_str8(body, pos):
    """A 1-byte length and that many bytes; returns (bytes, next position)."""
    if pos >= len(body) or pos + 1 + body[pos] > len(body):
        raise BadFrame("string runs past the end of its record")
    end = pos + 1 + body[pos]
    return body[pos + 1:end], end


def parse_login(body):
    user, pos = read_str8(body, 0)
    password, pos = read_str8(body, pos)
    if pos != len(body):
        raise BadFrame("login record has trailing bytes")
    return user, password


class Session:
    """The state of one connection: its token and its request count."""

    def __init__(self, writer):
        self.writer = writer
        self.token = None          # None until a login succeeds
        self.requests = 0
        self.late = set()          # tasks sending late replies

    def send(self, data):
        if not self.writer.is_closing():
            self.writer.write(data)    # one whole frame per write

    async def send_later(self, data):
        await asyncio.sleep(LATE_DELAY)
        self.send(data)

    def handle(self, rtype, body):
        if rtype == LOGIN:
            self.on_login(body)
        elif rtype == REQUEST:
            self.on_request(body)
        # Any other record type is ignored.

    def on_login(self, body):
        user, password = parse_login(body)
        if password == b"pw-" + user:
            # A new login replaces the token given before on this connection.
            self.token = secrets.randbelow(2**64 - 1) + 1   # never 0
            reply = LOGIN_OK_BODY.pack(OK, self.token)
        else:
            # A refused login leaves an earlier successful one in place.
            reply = LOGIN_OK_BODY.pack(REFUSED, 0)
        self.send(frame(LOGIN_OK, reply))

    def on_request(self, body):
        if len(body) != REQUEST_BODY.size:
            raise BadFrame("request record of the wrong size")
        token, req_id, value = REQUEST_BODY.unpack(body)
        if self.token is None:
            status, result = NOT_LOGGED_IN, 0
        elif token != self.token:
            status, result = BAD_TOKEN, 0
        else:
            status, result = OK, (2 * value) & 0xFFFFFFFF
        data = frame(REPLY, REPLY_BODY.pack(req_id, status, result))
        self.requests += 1
        if self.requests % LATE_EVERY == 0:
            task = asyncio.create_task(self.send_later(data))
            self.late.add(task)
            task.add_done_callback(self.late.discard)
        else:
            self.send(data)


async def serve(reader, writer):
    session = Session(writer)
    try:
        while True:
            try:
                count = FRAME.unpack(await reader.readexactly(FRAME.size))[0]
                payload = await reader.readexactly(count)
            except asyncio.IncompleteReadError:
                # The client is done sending: let late replies go out first.
                if session.late:
                    await asyncio.gather(*session.late)
                break
            for rtype, body in parse_records(payload):
                session.handle(rtype, body)
            await writer.drain()
    except (BadFrame, ConnectionError):
        pass    # close this connection only
    except asyncio.CancelledError:
        pass    # the server is shutting down
    finally:
        for task in session.late:
            task.cancel()
        writer.close()


async def main(host, port):
    server = await asyncio.start_server(serve, host, port, backlog=1024)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    bound_host, bound_port = server.sockets[0].getsockname()[:2]
    print(f"listening on {bound_host}:{bound_port}", flush=True)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="login protocol server")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    asyncio.run(main(args.host, args.port))
    sys.exit(0)
