#!/usr/bin/env python3
"""A plain local page server for the fetch tests (standard library only).

Usage: page_server.py [--port N]   (0, the default, picks a free port)
Prints "READY <port>" as its first line of standard output, then serves
HTTP/1.1 with keep-alive on 127.0.0.1 until it is terminated.

Pages:
  GET /page?size=N          200, text/html, exactly N bytes (default 1000)
  GET /status/CODE?body=B   status CODE with body B (may be empty); with &size=N the
                            body is B repeated to exactly N bytes
  GET /big?mb=N             200 with a Content-Length of N MiB (default 1024), sent in
                            pieces for as long as the client reads
  GET /gzipbomb?mb=N        200 with Content-Encoding gzip: N MiB of zeros (default 1024)
                            compressed about a thousandfold, made as it is sent; no
                            Content-Length, the end of the body is the end of the connection
  GET /redirect/N           302 to /redirect/N-1; /redirect/0 answers 200 "redirected"
  GET /redirect-to?url=U    302 to U
  GET /gzip                 a gzip-encoded page when the client accepts gzip
  GET /headers              the request headers as a JSON list of [name, value]
  GET /slow?ms=N            waits N ms, then 200 "slow"
  GET /hold?key=K           sends the headers and half of a 20-byte body, waits until
                            POST /_release?key=K, then sends the rest
  GET /truncated            announces 100 bytes, sends 10 and closes
  GET /drop                 closes the connection without an answer
  GET /bytes                bytes that are not UTF-8, as they are
  GET http://host/...       (absolute form, as sent to a proxy) 200 "proxied <address>"
Admin:
  GET  /_stats    {"connections": N, "requests": [path...], "events": [text...],
                   "holding": [key...]}; connections counts the TCP connections
                   that carried at least one page request
  POST /_release?key=K
  POST /_reset    forgets requests, events and connections
"""
import argparse
import gzip
import json
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {"connections": 0, "requests": [], "events": [], "holding": []}
RELEASES = {}


def release_event(key):
    with LOCK:
        return RELEASES.setdefault(key, threading.Event())


def event(text):
    with LOCK:
        STATE["events"].append(text)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, ctype="text/html; charset=utf-8", extra=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def count(self):
        with LOCK:
            if not getattr(self, "counted", False):
                self.counted = True
                STATE["connections"] += 1
            STATE["requests"].append(self.path)
        event("request " + self.path)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query)
        if url.path == "/_release":
            release_event(q.get("key", [""])[0]).set()
            return self.send_body(200, "ok", "text/plain")
        if url.path == "/_reset":
            with LOCK:
                STATE.update(connections=0, requests=[], events=[], holding=[])
            return self.send_body(200, "ok", "text/plain")
        self.count()
        self.send_body(405, "method not allowed", "text/plain")

    def do_GET(self):
        if self.path.startswith("http://") or self.path.startswith("https://"):
            self.count()
            return self.send_body(200, "proxied " + self.path, "text/plain")
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        arg = lambda k, d: q.get(k, [d])[0]
        if url.path == "/_stats":
            with LOCK:
                body = json.dumps(STATE)
            return self.send_body(200, body, "application/json")
        self.count()
        p = url.path
        if p == "/page":
            n = int(arg("size", "1000"))
            head = b"<html><body>"
            body = (head + b"x" * n)[:n]
            return self.send_body(200, body)
        if p.startswith("/status/"):
            body = arg("body", "")
            if arg("size", ""):
                n = int(arg("size", "0"))
                body = ((body or "e") * (n // max(1, len(body or "e")) + 1))[:n]
            return self.send_body(int(p[len("/status/"):]), body, "text/plain")
        if p == "/big":
            total = int(arg("mb", "1024")) << 20
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(total))
            self.end_headers()
            piece = b"x" * (256 << 10)
            try:
                for _ in range(total // len(piece)):
                    self.wfile.write(piece)
            except OSError:
                pass  # the client stopped reading
            self.close_connection = True
            return
        if p == "/gzipbomb":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Connection", "close")
            self.end_headers()
            z = zlib.compressobj(9, zlib.DEFLATED, 31)  # 31: a gzip wrapper
            zeros = bytes(1 << 20)
            try:
                for _ in range(int(arg("mb", "1024"))):
                    self.wfile.write(z.compress(zeros))
                self.wfile.write(z.flush())
            except OSError:
                pass
            self.close_connection = True
            return
        if p == "/redirect-to":
            return self.send_body(302, "", "text/plain", [("Location", arg("url", "/"))])
        if p.startswith("/redirect/"):
            n = int(p[len("/redirect/"):])
            if n == 0:
                return self.send_body(200, "redirected", "text/plain")
            return self.send_body(302, "", "text/plain", [("Location", "/redirect/%d" % (n - 1))])
        if p == "/gzip":
            page = b"<html><body>zipped page</body></html>"
            if "gzip" in (self.headers.get("Accept-Encoding") or ""):
                return self.send_body(200, gzip.compress(page), extra=[("Content-Encoding", "gzip")])
            return self.send_body(200, page)
        if p == "/headers":
            return self.send_body(200, json.dumps(list(self.headers.items())), "application/json")
        if p == "/slow":
            time.sleep(int(arg("ms", "1000")) / 1000.0)
            return self.send_body(200, "slow", "text/plain")
        if p == "/hold":
            key = arg("key", "")
            ev = release_event(key)
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "20")
            self.end_headers()
            self.wfile.write(b"first half")
            self.wfile.flush()
            with LOCK:
                STATE["holding"].append(key)
            event("hold %s started" % key)
            ev.wait(30)
            self.wfile.write(b"-the rest")
            self.wfile.flush()
            # Recorded before the last byte, which the client must wait for.
            event("hold %s finished" % key)
            self.wfile.write(b".")
            self.wfile.flush()
            return
        if p == "/truncated":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
            return
        if p == "/drop":
            self.close_connection = True
            return
        if p == "/bytes":
            return self.send_body(200, b"<p>caf\xe9 \xff\xfe</p>", "text/html; charset=iso-8859-1")
        self.send_body(404, "not found", "text/plain")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.daemon_threads = True
    print("READY %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
