#!/usr/bin/env python3
"""Loopback HTTPS server for the curl transport tests.

Usage: http_test_server.py CERT KEY
Prints "PORT <https port>" and "SILENT <port>" (a plain socket that accepts
and never answers), then serves until killed.
"""
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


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

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def handle_any(self):
        body = self.read_body()
        path = self.path
        if path.startswith("/echo"):
            lines = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            out = ("%s %s\n" % (self.command, path) + lines + "\n").encode() + body
            self.reply(200, out, [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2"), ("Vary", "a"), ("vary", "b")])
        elif path == "/quality":
            self.reply(200, b"ok", [("X-QV-Connection-Quality", "edge1; rtt=50, tp=abc, q=0.75"),
                                    ("X-QV-Server-Cluster-Forwarded", "c1"),
                                    ("X-QV-Client-IP-Forwarded", "10.0.0.1")])
        elif path.startswith("/status/"):
            self.reply(int(path.split("/")[2]), b"status body")
        elif path.startswith("/redirect/"):
            n = int(path.split("/")[2])
            if n == 0:
                self.reply(200, b"landed")
            else:
                self.send_response(302)
                self.send_header("Location", "/redirect/%d" % (n - 1))
                self.send_header("Content-Length", "0")
                self.end_headers()
        elif path == "/big":
            self.reply(200, bytes(range(256)) * 4096)
        elif path == "/hang":
            time.sleep(30)
        elif path == "/bad/status":
            self.raw(b"HTTP/1.1 abc what\r\n\r\n")
            self.close_connection = True
        elif path == "/bad/bigheader":
            self.raw(b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * (1024 * 1024) + b"\r\n\r\n")
            self.close_connection = True
        elif path == "/bad/length":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\nshort" % (2 ** 62))
            self.close_connection = True
        elif path == "/bad/trickle":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
            try:
                for _ in range(1000):
                    self.raw(b"x")
                    time.sleep(1)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/bad/midclose":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"y" * 100)
            self.close_connection = True
        else:
            self.reply(404, b"no such path")

    do_GET = handle_any
    do_POST = handle_any
    do_DELETE = handle_any
    do_PUT = handle_any


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    held = []

    def accept_forever():
        while True:
            conn, _ = silent.accept()
            held.append(conn)

    threading.Thread(target=accept_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    print("SILENT %d" % silent.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
