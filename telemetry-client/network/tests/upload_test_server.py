#!/usr/bin/env python3
"""Loopback HTTPS server for the session networker tests.

Usage: upload_test_server.py CERT KEY
Prints "PORT <https port>", then serves until killed.

  /echo...          answers 200 with "METHOD PATH\n", the request headers one
                    per line, a blank line, then the request body
  /status/N         answers status N
  /hang             never answers (holds the connection for 60 s)
  /huge             a 17 MiB body
  /announce         announces a 2^40-byte body, sends 5 bytes and closes
  /hit/KEY/N        counts the hit under KEY and answers status N
  /hits/KEY         the hits under KEY so far, as text
"""
import os
import ssl
import sys
import threading
import time
from http.server import ThreadingHTTPServer

# The transport tests' server holds the request reading and reply helpers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "SarvoCurl", "tests"))
from http_test_server import Handler as TransportHandler  # noqa: E402

hits = {}
lock = threading.Lock()


class Handler(TransportHandler):
    def handle_any(self):
        body = self.read_body()
        path = self.path
        if path.startswith("/echo"):
            lines = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            self.reply(200, ("%s %s\n" % (self.command, path) + lines + "\n").encode() + body)
        elif path.startswith("/status/"):
            self.reply(int(path.split("/")[2]), b"error page")
        elif path == "/hang":
            time.sleep(60)
        elif path == "/huge":
            self.reply(200, b"z" * (17 * 1024 * 1024))
        elif path == "/announce":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\nshort" % (2 ** 40))
            self.wfile.flush()
            self.close_connection = True
        elif path.startswith("/hit/"):
            _, _, key, status = path.split("/")
            with lock:
                hits[key] = hits.get(key, 0) + 1
            self.reply(int(status), b"hit")
        elif path.startswith("/hits/"):
            with lock:
                n = hits.get(path.split("/")[2], 0)
            self.reply(200, str(n).encode())
        else:
            self.reply(404, b"no such path")

    do_GET = handle_any
    do_POST = handle_any
    do_DELETE = handle_any


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
