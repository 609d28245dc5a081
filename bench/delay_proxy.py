#!/usr/bin/env python3
"""A TCP proxy on loopback that adds a fixed delay in each direction.

    delay_proxy.py LISTEN_PORT TARGET_PORT DELAY_MS SECONDS

Every byte that arrives on either side is sent on DELAY_MS later, in order,
so that a round trip costs 2 x DELAY_MS more, as a server far away does; the
bandwidth is not limited. It serves 127.0.0.1 only and ends after SECONDS
whatever happens, so a benchmark that fails leaves nothing running.
"""
import asyncio
import sys


async def pump(reader, writer, delay):
    # Reads go on while earlier bytes wait out their delay: a queue of
    # (due time, bytes), sent in order.
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    sender = asyncio.create_task(send())
    try:
        while True:
            data = await reader.read(1 << 16)
            if not data:
                break
            await queue.put((loop.time() + delay, data))
    except (ConnectionError, OSError):
        pass
    await queue.put((loop.time() + delay, None))
    try:
        await sender
    except (ConnectionError, OSError):
        pass


async def serve(listen_port, target_port, delay):
    async def connection(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, delay),
                             pump(server_reader, client_writer, delay))
        for writer in (client_writer, server_writer):
            writer.close()

    server = await asyncio.start_server(connection, "127.0.0.1", listen_port)
    async with server:
        await server.serve_forever()


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    listen_port, target_port, delay_ms, seconds = (int(a) for a in sys.argv[1:])
    try:
        asyncio.run(asyncio.wait_for(serve(listen_port, target_port, delay_ms / 1000.0), seconds))
    except asyncio.TimeoutError:
        pass


if __name__ == "__main__":
    main()
