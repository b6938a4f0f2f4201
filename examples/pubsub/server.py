#!/usr/bin/env python3
"""A small server of the pubsub protocol: subscribe to topics, publish events.

Frames are a 4-byte big-endian count and that many bytes of records; each
record is a 12-byte little-endian header (type, length, length - 1) and a
body of `length` bytes.  A subscribe is answered with subscribed (the
topic's subscriber count, this one included); a publish is sent as an event
to every connection subscribed to its topic, the publisher included if it
is subscribed.  Connections are numbered from 0 in accept order; an event
carries its publisher's number and the publish's 40-byte note as it came.
A closed connection is unsubscribed.  --delay MS holds each event that long
before it goes out (a broker's forwarding delay).

Run:  python3 server.py --port N [--host 127.0.0.1] [--delay MS]   (port 0: any free)
It prints "listening on HOST:PORT" once listening and serves until killed.
"""
import argparse
import asyncio
import itertools
import signal
import struct
import sys

FRAME = struct.Struct(">I")
HEADER = struct.Struct("<III")
SUBSCRIBE_BODY = struct.Struct("<H")
SUBSCRIBED_BODY = struct.Struct("<HI")
PUBLISH_HEAD = struct.Struct("<HI40sH")   # topic, seq, note, text length
EVENT_HEAD = struct.Struct("<HII40sH")    # topic, seq, from, note, text length

SUBSCRIBE, SUBSCRIBED, PUBLISH, EVENT = 0x0301, 0x0302, 0x0303, 0x0304

topics = {}                     # topic -> set of subscribed Peers
numbers = itertools.count()     # connection numbers, in accept order
delay = 0.0                     # seconds each event is held (--delay)


class BadFrame(Exception):
    """A frame or record the server cannot make sense of."""


class Peer:
    def __init__(self, writer):
        self.number = next(numbers)
        self.writer = writer
        self.topics = set()

    def send(self, data):
        if not self.writer.is_closing():
            self.writer.write(data)    # one whole frame per write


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


def on_subscribe(peer, body):
    if len(body) != SUBSCRIBE_BODY.size:
        raise BadFrame("subscribe record of the wrong size")
    (topic,) = SUBSCRIBE_BODY.unpack(body)
    subscribers = topics.setdefault(topic, set())
    subscribers.add(peer)          # subscribing twice changes nothing
    peer.topics.add(topic)
    peer.send(frame(SUBSCRIBED, SUBSCRIBED_BODY.pack(topic, len(subscribers))))


def on_publish(peer, body):
    if len(body) < PUBLISH_HEAD.size:
        raise BadFrame("publish record too short")
    topic, seq, note, text_len = PUBLISH_HEAD.unpack_from(body)
    text = body[PUBLISH_HEAD.size:]
    if len(text) != text_len:
        raise BadFrame("publish text length does not match its record")
    event = frame(EVENT, EVENT_HEAD.pack(topic, seq, peer.number, note, text_len) + text)
    subscribers = list(topics.get(topic, ()))
    if delay > 0:
        asyncio.get_running_loop().call_later(delay, broadcast, subscribers, event)
    else:
        broadcast(subscribers, event)


def broadcast(subscribers, event):
    for subscriber in subscribers:
        subscriber.send(event)


def unsubscribe(peer):
    for topic in peer.topics:
        subscribers = topics.get(topic)
        if subscribers is not None:
            subscribers.discard(peer)
            if not subscribers:
                del topics[topic]
    peer.topics.clear()


async def serve(reader, writer):
    peer = Peer(writer)
    try:
        while True:
            try:
                count = FRAME.unpack(await reader.readexactly(FRAME.size))[0]
                payload = await reader.readexactly(count)
            except asyncio.IncompleteReadError:
                break      # the client closed its side
            for rtype, body in parse_records(payload):
                if rtype == SUBSCRIBE:
                    on_subscribe(peer, body)
                elif rtype == PUBLISH:
                    on_publish(peer, body)
                # Any other record type is ignored.
            await writer.drain()
    except (BadFrame, ConnectionError):
        pass    # close this connection only
    except asyncio.CancelledError:
        pass    # the server is shutting down
    finally:
        unsubscribe(peer)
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
    parser = argparse.ArgumentParser(description="pubsub protocol server")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--delay", type=float, default=0.0, help="ms each event is held")
    args = parser.parse_args()
    delay = args.delay / 1000.0
    asyncio.run(main(args.host, args.port))
    sys.exit(0)
