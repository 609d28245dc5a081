#!/usr/bin/env python3
"""An HTTP/1.1 proxy on loopback that fails some requests as a bad network does.

    fault_proxy.py LISTEN_PORT TARGET_PORT MODE SECONDS LOG

MODE is one of
    clean   every request is passed on
    once5   the first request for one path in twenty (by a hash of the path,
            about 5 %) fails once: half of them with a reset connection, half
            with "503 Service Unavailable"; the next request for it is passed on
    hold5   for 5 s from the first request every request is answered with 503
            and "Retry-After: 5"; after that every one is passed on

Requests are GETs without a body, one at a time on a connection (the launcher
does not pipeline), so a request's head marks the end of the answer before it.
Answers are relayed as they come, byte for byte. Each request is logged to LOG
as "seconds-since-start passed|reset|503 path". It serves 127.0.0.1 only and
ends after SECONDS whatever happens.
"""
import asyncio
import socket
import struct
import sys
import time
import zlib


class Faults:
    def __init__(self, mode, log):
        self.mode = mode
        self.log = log
        self.start = time.monotonic()
        self.first = None
        self.failed = set()

    def decide(self, path):
        now = time.monotonic()
        if self.first is None:
            self.first = now
        action = "passed"
        if self.mode == "once5" and path not in self.failed:
            key = zlib.crc32(path.encode())
            if key % 20 == 0:
                self.failed.add(path)
                action = "reset" if (key // 20) % 2 else "503"
        elif self.mode == "hold5" and now - self.first < 5.0:
            action = "503"
        self.log.write("%.6f %s %s\n" % (now - self.start, action, path))
        self.log.flush()
        return action


async def relay(reader, writer):
    try:
        while True:
            data = await reader.read(1 << 18)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass


async def serve(listen_port, target_port, faults):
    async def connection(client_reader, client_writer):
        upstream = None
        pump = None
        buffered = b""
        try:
            while True:
                while b"\r\n\r\n" not in buffered:
                    data = await client_reader.read(1 << 16)
                    if not data:
                        return
                    buffered += data
                end = buffered.index(b"\r\n\r\n") + 4
                head, buffered = buffered[:end], buffered[end:]
                path = head.split(b" ", 2)[1].decode("latin-1") if b" " in head else ""
                action = faults.decide(path)
                if action == "reset":
                    sock = client_writer.get_extra_info("socket")
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    client_writer.transport.abort()
                    return
                if action == "503":
                    retry = b"Retry-After: 5\r\n" if faults.mode == "hold5" else b""
                    client_writer.write(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                        + retry + b"\r\n")
                    await client_writer.drain()
                    continue
                if upstream is None:
                    upstream_reader, upstream = await asyncio.open_connection(
                        "127.0.0.1", target_port)
                    pump = asyncio.create_task(relay(upstream_reader, client_writer))
                    # The server closed: so does this side, as the server would.
                    pump.add_done_callback(lambda _: client_writer.close())
                upstream.write(head)
                await upstream.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            if upstream is not None:
                upstream.close()
            if pump is not None:
                pump.cancel()
            client_writer.close()

    server = await asyncio.start_server(connection, "127.0.0.1", listen_port)
    async with server:
        await server.serve_forever()


def main():
    if len(sys.argv) != 6 or sys.argv[3] not in ("clean", "once5", "hold5"):
        sys.exit(__doc__)
    listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
    mode, seconds = sys.argv[3], int(sys.argv[4])
    with open(sys.argv[5], "w") as log:
        try:
            asyncio.run(asyncio.wait_for(serve(listen_port, target_port, Faults(mode, log)),
                                         seconds))
        except asyncio.TimeoutError:
            pass


if __name__ == "__main__":
    main()
