"""Shared plumbing of the loopback stand-in servers.

A stand-in is an App (routes its own requests) served by FakeServer: HTTP/1.1
with keep-alive, one daemon thread per connection, every reply sent with a
Content-Length in a single write (so keep-alive exchanges never wait on
Nagle's algorithm). The server counts connections and requests and applies
fault rules before the app sees a request. Paths under /_admin/ are the
test's own control surface: never counted, never faulted.

Python 3 standard library only.
"""

import argparse
import json
import re
import socket
import sys
import threading
import time
import traceback
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

ADMIN_PREFIX = "/_admin/"


def log(name, msg):
    print(f"{name}: {msg}", file=sys.stderr, flush=True)


class Request:
    """One parsed request as an app sees it."""

    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target  # path plus query, as sent
        parts = urlsplit(target)
        self.path = parts.path
        self.query = parts.query
        self.headers = headers  # http.client.HTTPMessage, case-insensitive
        self.body = body

    def json(self):
        """The body as JSON, or raises ValueError."""
        return json.loads(self.body.decode("utf-8"))

    @property
    def host(self):
        return self.headers.get("Host", "")


class Response:
    """A whole reply. chunks, when set, is an iterable of byte strings sent
    with chunked transfer encoding instead of a Content-Length body. stream,
    when set, is an iterable of byte strings of `length` bytes in all, sent
    with that Content-Length as they come (a large body never held whole)."""

    def __init__(self, status=200, body=b"", content_type="text/plain; charset=utf-8",
                 headers=None, chunks=None, stream=None, length=0):
        self.status = status
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.content_type = content_type
        self.headers = list(headers or [])
        self.chunks = chunks
        self.stream = stream
        self.length = length


def json_response(value, status=200, headers=None):
    return Response(status, json.dumps(value, ensure_ascii=False) + "\n",
                    "application/json", headers)


def text_response(text, status=200):
    return Response(status, text, "text/plain; charset=utf-8")


class FaultRules:
    """Fault rules, each a dict:

      path       regular expression searched in the request target (path+query)
      times      how many matching requests the rule applies to (absent: all)
      delay      seconds to wait before answering
      status     answer with this status instead of the page ...
      body       ... and this body (default "injected fault")
      drop       close the connection without any reply
      truncate   send the headers and half the body, then close
      chunk_size / chunk_delay
                 send the body in pieces with a pause before each
      hold       wait before answering until POST /_admin/release (or until
                 the rules are replaced or the counters reset)
      repeat     (source site) paged listings past their end repeat the last
                 page; such a rule has no budget and is never "taken"

    Any other keys are for the app (see its README section). For each request
    the first rule that matches and still has budget is taken.
    """

    def __init__(self, rules=()):
        self._lock = threading.Lock()
        self._rules = []
        self.set(rules)

    def set(self, rules):
        compiled = []
        for r in rules:
            if not isinstance(r, dict) or not isinstance(r.get("path", ""), str):
                raise ValueError("a fault rule is an object with a string \"path\"")
            rule = dict(r)
            rule["_re"] = re.compile(rule.get("path", ""))
            rule["_left"] = rule.get("times")
            compiled.append(rule)
        with self._lock:
            self._rules = compiled

    def describe(self):
        with self._lock:
            return [{k: v for k, v in r.items() if not k.startswith("_")} | {"left": r["_left"]}
                    for r in self._rules]

    def take(self, target):
        with self._lock:
            for r in self._rules:
                if r.get("repeat") or not r["_re"].search(target):
                    continue
                if r["_left"] is not None:
                    if r["_left"] <= 0:
                        continue
                    r["_left"] -= 1
                return r
        return None

    def repeats(self, target):
        return self.repeat_rule(target) is not None

    def repeat_rule(self, target):
        """The first "repeat" rule that matches the target, or None."""
        with self._lock:
            for r in self._rules:
                if r.get("repeat") and r["_re"].search(target):
                    return r
        return None


class Stats:
    """Request counts per target and per path; connections that carried at
    least one counted request ("connections") and all accepted ones
    ("accepted", admin-only connections included)."""

    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._targets = {}
            self._paths = {}
            self._accepted = 0
            self._connections = 0
            self._total = 0
            self._generation = getattr(self, "_generation", 0) + 1

    def accepted(self):
        with self._lock:
            self._accepted += 1

    def request(self, req, conn):
        """Counts req; conn is the connection's handler, counted once per reset."""
        with self._lock:
            if getattr(conn, "_stats_generation", None) != self._generation:
                conn._stats_generation = self._generation
                self._connections += 1
            self._total += 1
            self._targets[req.target] = self._targets.get(req.target, 0) + 1
            self._paths[req.path] = self._paths.get(req.path, 0) + 1

    def snapshot(self):
        with self._lock:
            return {"total": self._total, "connections": self._connections,
                    "accepted": self._accepted,
                    "requests": dict(self._targets), "paths": dict(self._paths)}


class Holds:
    """Requests held by a "hold" rule: they wait until released."""

    def __init__(self):
        self._cond = threading.Condition()
        self._round = 0
        self._waiting = 0

    def wait(self):
        with self._cond:
            mine = self._round
            self._waiting += 1
            try:
                self._cond.wait_for(lambda: self._round != mine)
            finally:
                self._waiting -= 1

    def release(self):
        """Lets every request held now go on; returns how many there were."""
        with self._cond:
            n = self._waiting
            self._round += 1
            self._cond.notify_all()
            return n

    def waiting(self):
        with self._cond:
            return self._waiting


class App:
    """Base of a stand-in: subclasses override handle() and may extend admin()."""

    name = "fake"

    def __init__(self, config):
        self.faults = FaultRules(config.get("faults", []))
        self.stats = Stats()
        self.holds = Holds()
        self.verbose = False

    def handle(self, req, rule):
        """Returns a Response. rule is the fault rule taken for this request
        (already applied for delay/status/drop), or None."""
        raise NotImplementedError

    def observe(self, req):
        """Sees every counted request before fault rules apply."""

    def admin(self, req):
        """Common admin routes; returns a Response or None."""
        if req.path == "/_admin/stats" and req.method in ("GET", "HEAD"):
            return json_response(self.stats.snapshot())
        if req.path == "/_admin/reset" and req.method == "POST":
            self.reset()
            return json_response({"ok": True})
        if req.path == "/_admin/faults":
            if req.method == "POST":
                try:
                    data = req.json()
                    rules = data.get("faults", []) if isinstance(data, dict) else data
                    self.set_faults(rules)
                except (ValueError, AttributeError, re.error) as e:
                    return text_response(f"bad faults: {e}\n", 400)
                return json_response({"ok": True})
            return json_response(self.faults.describe())
        if req.path == "/_admin/held" and req.method in ("GET", "HEAD"):
            return json_response({"held": self.holds.waiting()})
        if req.path == "/_admin/release" and req.method == "POST":
            return json_response({"released": self.holds.release()})
        return None

    def reset(self):
        self.stats.reset()
        self.holds.release()

    def set_faults(self, rules):
        self.faults.set(rules)
        self.holds.release()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An idle keep-alive connection is closed after this many seconds.
    timeout = 120

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.server.app.stats.accepted()

    def log_message(self, format, *args):  # noqa: A002 - signature of the base class
        if self.server.app.verbose:
            log(self.server.app.name, format % args)

    def do_GET(self):
        self._serve()

    def do_HEAD(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_PUT(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _serve(self):
        app = self.server.app
        try:
            req = Request(self.command, self.path, self.headers, self._read_body())
        except (ValueError, OSError):
            self.close_connection = True
            return
        try:
            if req.path.startswith(ADMIN_PREFIX):
                resp = app.admin(req) or text_response("404 not found\n", 404)
                self._send(req, resp, None)
                return
            app.stats.request(req, self)
            app.observe(req)
            rule = app.faults.take(req.target)
            if rule is not None:
                if app.verbose:
                    log(app.name, f"fault {rule.get('path')!r} on {req.method} {req.target}")
                if rule.get("hold"):
                    app.holds.wait()
                if rule.get("delay"):
                    time.sleep(float(rule["delay"]))
                if rule.get("drop"):
                    self.close_connection = True
                    return
                if "status" in rule:
                    body = rule.get("body", "injected fault")
                    self._send(req, Response(int(rule["status"]), body), rule)
                    return
            self._send(req, app.handle(req, rule), rule)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except Exception:  # a bug in a stand-in must show, not hang the client
            traceback.print_exc(file=sys.stderr)
            try:
                self._send(req, text_response("stand-in error\n", 500), None)
            except OSError:
                self.close_connection = True

    def _send(self, req, resp, rule):
        try:
            reason = HTTPStatus(resp.status).phrase
        except ValueError:
            reason = "Status"
        head = [f"HTTP/1.1 {resp.status} {reason}"]
        if resp.content_type:
            head.append(f"Content-Type: {resp.content_type}")
        head += [f"{k}: {v}" for k, v in resp.headers]
        if self.close_connection:
            head.append("Connection: close")
        with_body = req.method != "HEAD"
        pause = float(rule.get("chunk_delay", 0)) if rule else 0
        truncate = bool(rule and rule.get("truncate"))
        if resp.chunks is not None:
            head.append("Transfer-Encoding: chunked")
            self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
            if not with_body:
                return
            chunks = list(resp.chunks) if truncate else resp.chunks
            if truncate:
                # Half the pieces, then the end of the connection without the last chunk.
                chunks = chunks[: max(1, len(chunks) // 2)]
                self.close_connection = True
            for chunk in chunks:
                if pause:
                    time.sleep(pause)
                if chunk:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            if not truncate:
                self.wfile.write(b"0\r\n\r\n")
            return
        if resp.stream is not None:
            head.append(f"Content-Length: {resp.length}")
            self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
            if not with_body:
                return
            limit = resp.length // 2 if truncate else resp.length
            sent = 0
            for piece in resp.stream:
                if pause:
                    time.sleep(pause)
                piece = piece[: limit - sent]
                self.wfile.write(piece)
                sent += len(piece)
                if sent >= limit:
                    break
            if truncate:
                self.close_connection = True
            return
        body = resp.body
        head.append(f"Content-Length: {len(body)}")
        header_bytes = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
        if not with_body:
            self.wfile.write(header_bytes)
            return
        if truncate:
            self.wfile.write(header_bytes + body[: len(body) // 2])
            self.close_connection = True
            return
        size = int(rule.get("chunk_size", 0)) if rule else 0
        if size > 0 or pause > 0:
            self.wfile.write(header_bytes)
            size = size or 1024
            for i in range(0, len(body), size):
                if pause:
                    time.sleep(pause)
                self.wfile.write(body[i:i + size])
            return
        self.wfile.write(header_bytes + body)


class FakeServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512

    def __init__(self, port, app):
        self.app = app
        super().__init__(("127.0.0.1", port), Handler)


def common_args(description):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    p.add_argument("--config", help="JSON configuration file")
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    return p


def load_config(path):
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, dict):
        raise SystemExit(f"{path}: the configuration must be a JSON object")
    return data


def serve(app, port):
    """Binds, prints READY <port> as the first line of stdout, serves forever."""
    server = FakeServer(port, app)
    bound = server.server_address[1]
    print(f"READY {bound}", flush=True)
    log(app.name, f"listening on 127.0.0.1:{bound}")
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
