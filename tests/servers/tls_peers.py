#!/usr/bin/env python3
"""TLS servers that go wrong the way real peers do, for the tests of
frameload-cli's TLS.  Written from the wire's description alone: a frame is
a 4-byte big-endian count and that many bytes; a good connection echoes
every frame inside TLS (Python's ssl module, OpenSSL underneath).

Modes:

  echo          TLS as it should be, with --cert and --key; --max-version
                1.2 keeps it to TLS 1.2 (for a client that asks for 1.3)
  garbage       answers a ClientHello with bytes that are not TLS
  silent        reads the ClientHello and never answers it
  stall         sends the first bytes of a ServerHello, then nothing
  reset         completes the handshake, then resets the connection
  huge-record   completes the handshake, then sends a record header that
                claims 18 KiB of ciphertext (TLS allows 16 KiB + 256)
  greet         speaks first: the handshake's last flight and a greeting
                (type 0x47, length 1, a byte) leave in one send; then
                echoes frames of a type byte and a u4 big-endian length

Run:  tls_peers.py MODE --port N [--cert F --key F]   (port 0: any free;
prints "listening on 127.0.0.1:PORT").  Ends on SIGTERM.
"""
import argparse
import os
import socket
import ssl
import struct
import sys
import threading

COUNT = struct.Struct(">I")


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def echo(conn):
    while True:
        head = read_exactly(conn, 4)
        if head is None:
            return
        body = read_exactly(conn, COUNT.unpack(head)[0])
        if body is None:
            return
        conn.sendall(head + body)


def greet(raw, context):
    """TLS through memory buffers, so that what the handshake's end and the
    greeting write goes out in one segment."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            pending = outgoing.read()
            if pending:
                raw.sendall(pending)
            data = raw.recv(65536)
            if not data:
                return
            incoming.write(data)
    tls.write(b"\x47" + COUNT.pack(1) + b"\x01")
    raw.sendall(outgoing.read())
    buffered = b""
    while True:
        data = raw.recv(65536)
        if not data:
            return
        incoming.write(data)
        while True:
            try:
                buffered += tls.read(65536)
            except (ssl.SSLWantReadError, ssl.SSLZeroReturnError):
                break
        while len(buffered) >= 5:
            size = COUNT.unpack(buffered[1:5])[0]
            if len(buffered) < 5 + size:
                break
            tls.write(buffered[:5 + size])
            buffered = buffered[5 + size:]
        pending = outgoing.read()
        if pending:
            raw.sendall(pending)


def serve(raw, mode, context):
    try:
        if mode == "greet":
            greet(raw, context)
            return
        if mode == "garbage":
            raw.recv(4096)
            raw.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n" + b"\x00" * 64)
            raw.recv(4096)  # until the client gives up
            return
        if mode == "silent":
            while raw.recv(4096):
                pass
            return
        if mode == "stall":
            raw.recv(4096)
            raw.sendall(b"\x16\x03\x03\x00\x7a\x02\x00")  # a ServerHello's first bytes
            while raw.recv(4096):
                pass
            return
        conn = context.wrap_socket(raw, server_side=True)
        if mode == "echo":
            try:
                echo(conn)
                conn.unwrap()
            except (ssl.SSLError, OSError):
                pass
            return
        if mode == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return
        if mode == "huge-record":
            # Straight onto the socket, under TLS: application data, 18 KiB.
            conn.send(b"")  # nothing: the session is up
            os.write(conn.fileno(), b"\x17\x03\x03\x48\x00" + b"\x00" * 64)
            while conn.recv(4096):
                pass
            return
    except (ssl.SSLError, OSError):
        pass
    finally:
        raw.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["echo", "garbage", "silent", "stall", "reset", "huge-record", "greet"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--max-version", choices=["1.2", "1.3"])
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.max_version == "1.2":
            context.maximum_version = ssl.TLSVersion.TLSv1_2
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(128)
    print("listening on 127.0.0.1:%d" % listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw, args.mode, context), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
