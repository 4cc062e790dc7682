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
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

hits = {}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n) if n else b""

    def reply(self, status, body, extra=()):
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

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
