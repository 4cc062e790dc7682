#!/usr/bin/env python3
"""Loopback HTTPS server for the curl transport tests.

Usage: http_test_server.py CERT KEY [CLIENT_CA]
Prints "PORT <https port>" and "SILENT <port>" (a plain socket that accepts
and never answers), then serves until killed. With CLIENT_CA it also prints
"CLIENT_CERT <port>", an HTTPS server that requires a client certificate
issued by CLIENT_CA, and "TLS_PROXY <port>", an HTTPS proxy (CONNECT
tunnels) with the server's certificate.
"""
import select
import socket
import socketserver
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
        elif path == "/whoami":
            cert = self.connection.getpeercert() or {}
            names = [v for rdn in cert.get("subject", ()) for (k, v) in rdn if k == "commonName"]
            self.reply(200, ("CN=%s" % (names[0] if names else "")).encode())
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


class TunnelHandler(socketserver.BaseRequestHandler):
    """One CONNECT tunnel: the request line and headers, then bytes both ways."""

    def handle(self):
        client = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(4096)
            if not data:
                return
            head += data
        target = head.split(b" ")[1].decode()
        host, port = target.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        while True:
            ready = [client] if client.pending() else select.select([client, upstream], [], [], 30)[0]
            if not ready:
                break
            for side in ready:
                data = side.recv(65536)
                if not data:
                    upstream.close()
                    return
                (upstream if side is client else client).sendall(data)
        upstream.close()


class TunnelServer(socketserver.ThreadingTCPServer):
    daemon_threads = True


def https_server(handler_server, cert, key, client_ca=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if client_ca:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(client_ca)
    handler_server.socket = ctx.wrap_socket(handler_server.socket, server_side=True)
    threading.Thread(target=handler_server.serve_forever, daemon=True).start()
    return handler_server.server_address[1]


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    extra = []
    if len(sys.argv) > 3:
        mutual = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        mutual.daemon_threads = True
        extra.append("CLIENT_CERT %d" % https_server(mutual, cert, key, sys.argv[3]))
        extra.append("TLS_PROXY %d" % https_server(TunnelServer(("127.0.0.1", 0), TunnelHandler), cert, key))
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
    for line in extra:
        print(line, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
