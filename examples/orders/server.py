#!/usr/bin/env python3
"""A small server of the orders protocol: order, acknowledge, fill.

A frame is a 2-byte little-endian length counting the whole frame (its own
two bytes included), a 1-byte record type and the record's body.  Each
order is answered at once with an ack (accepted when qty is 1..1,000,000
and the price above 0, refused otherwise) and, 5 ms later for an accepted
order, with a fill of its whole quantity at its price.  A frame shorter
than 3 bytes, of a type other than order, or of the wrong size for an
order closes the connection.

Run:  python3 server.py --port N [--host 127.0.0.1]      (port 0: any free)
It prints "listening on HOST:PORT" once listening and serves until killed.
"""
import argparse
import asyncio
import signal
import struct
import sys

LENGTH = struct.Struct("<H")
ORDER_BODY = struct.Struct("<QBId")        # order_id, side, qty, price
ACK = struct.Struct("<HBQB")               # length, type, order_id, status
FILL = struct.Struct("<HBQId")             # length, type, order_id, qty, price

ORDER, ACK_TYPE, FILL_TYPE = 1, 2, 3
ACCEPTED, REFUSED = 0, 1
MAX_QTY = 1_000_000
FILL_DELAY = 0.005    # seconds


class BadFrame(Exception):
    """A frame the server cannot make sense of."""


def ack_frame(order_id, status):
    return ACK.pack(ACK.size, ACK_TYPE, order_id, status)


def fill_frame(order_id, qty, price):
    return FILL.pack(FILL.size, FILL_TYPE, order_id, qty, price)


async def read_order(reader):
    """Read one frame; returns the order's fields."""
    (length,) = LENGTH.unpack(await reader.readexactly(LENGTH.size))
    if length < 3:
        raise BadFrame("frame shorter than a length and a type")
    rest = await reader.readexactly(length - LENGTH.size)
    if rest[0] != ORDER:
        raise BadFrame("frame is not an order")
    if len(rest) - 1 != ORDER_BODY.size:
        raise BadFrame("order frame of the wrong size")
    return ORDER_BODY.unpack_from(rest, 1)


class Session:
    def __init__(self, writer):
        self.writer = writer
        self.fills = set()     # tasks sending fills

    def send(self, data):
        if not self.writer.is_closing():
            self.writer.write(data)    # one whole frame per write

    async def send_later(self, data):
        await asyncio.sleep(FILL_DELAY)
        self.send(data)

    def on_order(self, order_id, side, qty, price):
        # Whether an order is accepted depends on its qty and price only.
        accepted = 1 <= qty <= MAX_QTY and price > 0    # a NaN price is refused
        self.send(ack_frame(order_id, ACCEPTED if accepted else REFUSED))
        if accepted:
            task = asyncio.create_task(self.send_later(fill_frame(order_id, qty, price)))
            self.fills.add(task)
            task.add_done_callback(self.fills.discard)


async def serve(reader, writer):
    session = Session(writer)
    try:
        while True:
            try:
                order = await read_order(reader)
            except asyncio.IncompleteReadError:
                # The client is done sending: let pending fills go out first.
                if session.fills:
                    await asyncio.gather(*session.fills)
                break
            session.on_order(*order)
            await writer.drain()
    except (BadFrame, ConnectionError):
        pass    # close this connection only
    except asyncio.CancelledError:
        pass    # the server is shutting down
    finally:
        for task in session.fills:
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
    parser = argparse.ArgumentParser(description="orders protocol server")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    asyncio.run(main(args.host, args.port))
    sys.exit(0)
