#!/usr/bin/env python3
"""An HTTP server on loopback whose list is a gzip bomb.

    bomb_server.py PORT INFLATED_BYTES SECONDS

Every GET of a path ending in /List.txt is answered 200 with
"Content-Encoding: gzip" and a body that inflates to INFLATED_BYTES line
feeds (1 GiB makes about 1 MB); anything else is 404. It serves 127.0.0.1
only and ends after SECONDS whatever happens, so a benchmark that fails
leaves nothing running.
"""
import http.server
import sys
import threading
import zlib


def bomb(inflated):
    # gzip framing (wbits 31), made a piece at a time: the whole inflated
    # text is never in memory.
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    piece = b"\n" * (1 << 20)
    parts = []
    left = inflated
    while left > 0:
        take = min(left, len(piece))
        parts.append(packer.compress(piece[:take]))
        left -= take
    parts.append(packer.flush())
    return b"".join(parts)


def main():
    port, inflated, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    body = bomb(inflated)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            if self.path.endswith("/List.txt"):
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Encoding", "gzip")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass  # the launcher stopped reading at its cap
            else:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Timer(seconds, server.shutdown).start()
    print("ready", len(body), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
