#!/usr/bin/env python3
"""Loopback HTTPS server for the analytics pipeline tests.

Usage: analytics_test_server.py CERT KEY
Prints "PORT <https port>", then serves until killed.

Every request path starts with /BUCKET/MODE; what follows is the client's own
path. MODE decides the answer:
  ok       200 "ok"; a POST's headers and body are recorded under BUCKET
  slow     as ok, answered after one second
  s500     500; the POST is counted as refused under BUCKET
  hang     never answers (holds the connection for 60 s)
  schema   200 with the body stored by /put/BUCKET
/put/BUCKET          (POST) stores the body for "schema" answers
/log/BUCKET          a JSON list of the recorded posts: {"auth", "body", "path"}
/refused/BUCKET      the count of refused posts, as text
"""
import json
import ssl
import sys
import threading
import time
from http.server import ThreadingHTTPServer
from pathlib import Path

# Body reading (plain or chunked), quiet logging and replies come from the
# transport tests' server.
sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "SarvoCurl" / "tests"))
from http_test_server import Handler as TransportHandler  # noqa: E402

posts = {}
refused = {}
stored = {}
lock = threading.Lock()


class Handler(TransportHandler):
    def record_post(self, bucket, path, body):
        if self.command != "POST":
            return
        with lock:
            posts.setdefault(bucket, []).append({
                "auth": self.headers.get("Authorization"),
                "type": self.headers.get("Content-Type"),
                "path": path,
                "body": body.decode("utf-8", "replace")})

    def handle_any(self):
        body = self.read_body()
        parts = self.path.split("/", 3)
        if len(parts) < 3:
            return self.reply(404, b"no such path")
        first, second = parts[1], parts[2]
        if first == "put":
            with lock:
                stored[second] = body
            return self.reply(200, b"stored")
        if first == "log":
            with lock:
                out = json.dumps(posts.get(second, [])).encode()
            return self.reply(200, out)
        if first == "refused":
            with lock:
                out = str(refused.get(second, 0)).encode()
            return self.reply(200, out)
        bucket, mode = first, second
        rest = "/" + (parts[3] if len(parts) > 3 else "")
        if mode == "ok":
            self.record_post(bucket, rest, body)
            return self.reply(200, b"ok")
        if mode == "slow":
            # Answers after a second; the post counts once answered.
            time.sleep(1)
            self.record_post(bucket, rest, body)
            return self.reply(200, b"ok")
        if mode == "s500":
            with lock:
                refused[bucket] = refused.get(bucket, 0) + 1
            return self.reply(500, b"error page")
        if mode == "hang":
            time.sleep(60)
            return
        if mode == "schema":
            with lock:
                out = stored.get(bucket, b"{}")
            return self.reply(200, out)
        self.reply(404, b"no such mode")

    do_GET = handle_any
    do_POST = handle_any


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.request_queue_size = 128
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
