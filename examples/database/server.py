#!/usr/bin/env python3
"""A small server of a database's simple-query flow (see README.md).

Run:  python3 server.py --port N [--host 127.0.0.1]      (port 0: any free)
It prints "listening on HOST:PORT" once listening and serves until killed.
"""
import argparse
import asyncio
import re
import signal
import struct
import sys

PROTOCOL = 196608


class BadFrame(Exception):
    """A frame the server cannot make sense of."""


def message(tag, body=b""):
    return tag + struct.pack(">I", len(body) + 4) + body


def text(s):
    return s.encode() + b"\0"


def answer_startup():
    return (message(b"R", struct.pack(">I", 0)) +
            message(b"S", text("server_version") + text("15")) +
            message(b"S", text("client_encoding") + text("UTF8")) +
            message(b"K", struct.pack(">II", 4242, 777)) +
            message(b"Z", b"I"))


def answer_query(sql):
    m = re.fullmatch(r"SELECT (\d+)", sql)
    if m is None or int(m.group(1)) > 1000:
        error = b"S" + text("ERROR") + b"M" + text("cannot run: " + sql) + b"\0"
        return message(b"E", error) + message(b"Z", b"I")
    n = int(m.group(1))
    column = text("n") + struct.pack(">IhIhih", 0, 0, 23, 4, -1, 0)
    out = [message(b"T", struct.pack(">h", 1) + column)]
    for i in range(1, n + 1):
        value = str(i).encode()
        out.append(message(b"D", struct.pack(">hI", 1, len(value)) + value))
    out.append(message(b"C", text("SELECT %d" % n)))
    out.append(message(b"Z", b"I"))
    return b"".join(out)


async def serve(reader, writer):
    try:
        (length,) = struct.unpack(">I", await reader.readexactly(4))
        if length < 9 or length > 10000:
            raise BadFrame("a startup message of %d bytes" % length)
        body = await reader.readexactly(length - 4)
        (protocol,) = struct.unpack(">I", body[:4])
        if protocol != PROTOCOL or body[-1:] != b"\0":
            raise BadFrame("not a startup message")
        pairs = body[4:-1].split(b"\0")
        if len(pairs) < 2 or pairs[-1] != b"" or b"user" not in pairs[0:-1:2]:
            raise BadFrame("a startup message without a user")
        writer.write(answer_startup())
        while True:
            tag = await reader.readexactly(1)
            (length,) = struct.unpack(">I", await reader.readexactly(4))
            if length < 4 or length > 100000:
                raise BadFrame("a length of %d" % length)
            body = await reader.readexactly(length - 4)
            if tag == b"X":
                break
            if tag != b"Q" or body[-1:] != b"\0":
                raise BadFrame("not a query")
            writer.write(answer_query(body[:-1].decode(errors="replace")))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, BadFrame):
        pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    server = await asyncio.start_server(serve, args.host, args.port)
    host, port = server.sockets[0].getsockname()[:2]
    print("listening on %s:%d" % (host, port), flush=True)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
