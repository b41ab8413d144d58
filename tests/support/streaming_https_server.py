#!/usr/bin/env python3
"""An HTTP(S) server on 127.0.0.1 that answers every GET with a generated body of a given size,
written piece by piece, so that neither it nor the client under test needs the body in memory.

    streaming_https_server.py CERT KEY SIZE     (CERT and KEY "-": plain HTTP)

Prints "PORT SHA256" on one line once it listens, then serves until killed.
"""
import hashlib
import http.server
import ssl
import sys

PIECE = bytes(range(256)) * 256  # 64 KiB


def pieces(size):
    left = size
    while left > 0:
        n = min(left, len(PIECE))
        yield PIECE[:n]
        left -= n


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(self.server.body_size))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            for piece in pieces(self.server.body_size):
                self.wfile.write(piece)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def log_message(self, *args):
        pass


def main():
    cert, key, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    digest = hashlib.sha256()
    for piece in pieces(size):
        digest.update(piece)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.body_size = size
    if cert != "-":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], digest.hexdigest(), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
