#!/usr/bin/env python3
"""A Browserless stand-in for the fetch tests (standard library only).

Usage: browserless.py [--port N] [--tls-cert FILE --tls-key FILE]
                      [--forward-devtools ws://HOST:PORT/PATH]
Prints "READY <port>" as its first line of standard output, then serves on
127.0.0.1 (over TLS when a certificate is given) until it is terminated.

Service:
  POST /content[?token=T]   body {"url": ...}: answers 200 with the page at that
                            address when it is on loopback (fetched, no proxy),
                            502 when that fetch fails, and a canned page for any
                            other address (the network is never used)
  POST /scrape[?token=T]    body {"url":..., "elements":[{"selector":...}]}:
                            answers {"data":[{"selector": S, "results":[{"selector":
                            S, "timeout": T, "text":..., "html":..., "attributes":
                            [...]}]}...]}, one entry per element. For the selector
                            "html" and a page on loopback, the result is the page's
                            own html element: "html" its inner HTML as served and
                            "attributes" its attributes (502 when the fetch fails)
  GET /json/version         404, or the JSON set with POST /_version
  GET /devtools/browser?... a WebSocket speaking the DevTools protocol's framing
  (also /devtools/browser/ID).
                            Before each reply it sends an event (no id), a text that
                            is not JSON and a reply to another id. Methods:
                              Fake.error     reply with an "error" object and a "result"
                              Fake.noResult  reply with neither
                              Fake.binary    the reply as a binary message
                              Fake.silent    no reply at all
                              Fake.close     a close frame instead of a reply
                              anything else  {"result": {"method", "params",
                                             "sessionId", "url"}} where url is the
                                             address's "url=" value as it stands
                            With --forward-devtools the WebSocket is instead
                            tunnelled, byte for byte, to that DevTools address.
  CONNECT host:port         a tunnel to a loopback address (an HTTP proxy)
Admin (never faulted):
  GET  /_requests   {"content": [body...], "scrape": [body...], "paths": [path...],
                     "content_types": [Content-Type of each POST],
                     "devtools": [{"target", "messages", "close_frame", "ended"}],
                     "connects": [authority...], "events": [text...]}
                    bodies are the raw request texts; devtools "ended" turns true
                    when the connection is gone, "close_frame" when the client
                    sent a close frame first
  POST /_fault      {"status": N, "body": "...", "delay_ms": N, "drop": true}: every
                    later /content, /scrape and /devtools request is delayed, then
                    dropped (closed unanswered) or answered with that status and
                    body; {} clears it
  POST /_version    body: the JSON that GET /json/version answers from now on
                    (null: 404 again)
  POST /_reset      forgets the records, clears the fault and the version
"""
import argparse
import base64
import hashlib
import json
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import urllib.request
from html.parser import HTMLParser
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
ARGS = None


def fresh_state():
    return {"content": [], "scrape": [], "paths": [], "content_types": [], "devtools": [],
            "connects": [], "events": []}


STATE = fresh_state()
FAULT = {}
VERSION = [None]


def record(key, value):
    with LOCK:
        STATE[key].append(value)


def is_loopback(host):
    return host in ("localhost", "::1") or host.startswith("127.")


def pipe(a, b):
    """Copies bytes from socket a to b until either side closes."""
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class _HTMLStart(HTMLParser):
    """Finds the html start tag: its attributes and where it ends."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.attrs = None
        self.end = None

    def handle_starttag(self, tag, attrs):
        if tag == "html" and self.attrs is None:
            self.attrs = attrs
            line, col = self.getpos()
            self.end = (line, col + len(self.get_starttag_text()))


def html_element(page):
    """A /scrape result for the page's html element, or None without one."""
    p = _HTMLStart()
    p.feed(page)
    p.close()
    if p.attrs is None:
        return None
    line, col = p.end
    offset = 0
    for _ in range(line - 1):  # the parser counts lines by line feeds
        offset = page.index("\n", offset) + 1
    offset += col
    inner = page[offset:]
    close = inner.lower().rfind("</html>")
    if close >= 0:
        inner = inner[:close]
    return {"selector": "html", "html": inner, "text": "",
            "attributes": [{"name": k, "value": v or ""} for k, v in p.attrs],
            "width": 800, "height": 600, "top": 0, "left": 0}


class WebSocket:
    def __init__(self, sock, rfile):
        self.sock = sock
        self.rfile = rfile

    def read_exact(self, n):
        data = self.rfile.read(n)
        if data is None or len(data) < n:
            raise EOFError
        return data

    def read_message(self):
        """(opcode, payload) of the next whole message; control frames too."""
        payload = b""
        opcode = None
        while True:
            b1, b2 = self.read_exact(2)
            fin, op = b1 & 0x80, b1 & 0x0F
            n = b2 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.read_exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.read_exact(8))[0]
            mask = self.read_exact(4) if b2 & 0x80 else b"\0\0\0\0"
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(self.read_exact(n)))
            if op >= 8:
                return op, data
            if op != 0:
                opcode = op
            payload += data
            if fin:
                return opcode, payload

    def send(self, payload, opcode=1):
        if isinstance(payload, str):
            payload = payload.encode()
        n = len(payload)
        if n < 126:
            head = struct.pack(">BB", 0x80 | opcode, n)
        elif n < 65536:
            head = struct.pack(">BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
        self.sock.sendall(head + payload)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def reply(self, status, body, ctype="text/plain; charset=utf-8"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def apply_fault(self):
        """True when the fault answered (or dropped) the request."""
        with LOCK:
            fault = dict(FAULT)
        if fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000.0)
        if fault.get("drop"):
            self.close_connection = True
            try:
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
        if fault.get("status"):
            self.reply(fault["status"], fault.get("body", ""))
            return True
        return False

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        if url.path == "/_fault":
            with LOCK:
                FAULT.clear()
                FAULT.update(json.loads(body or "{}"))
            return self.reply(200, "ok")
        if url.path == "/_reset":
            with LOCK:
                STATE.clear()
                STATE.update(fresh_state())
                FAULT.clear()
                VERSION[0] = None
            return self.reply(200, "ok")
        if url.path == "/_version":
            with LOCK:
                VERSION[0] = json.loads(body or "null")
            return self.reply(200, "ok")
        if url.path not in ("/content", "/scrape"):
            return self.reply(404, "not found")
        record(url.path[1:], body)
        record("paths", self.path)
        record("content_types", self.headers.get("Content-Type", ""))
        record("events", "%s %s" % (url.path[1:], body))
        if self.apply_fault():
            return
        try:
            req = json.loads(body)
        except ValueError:
            return self.reply(400, "bad JSON")
        if url.path == "/content":
            return self.content(req.get("url", ""))
        return self.scrape(req)

    @staticmethod
    def fetch(address):
        """The page's bytes when it is on loopback, None for any other address."""
        parts = urllib.parse.urlsplit(address)
        if parts.scheme in ("http", "https") and is_loopback(parts.hostname or ""):
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open(address, timeout=10) as r:
                return r.read()
        return None

    def content(self, address):
        try:
            page = self.fetch(address)
        except Exception as e:  # noqa: BLE001 - any failure is the page's
            return self.reply(502, "navigation failed: %s" % e)
        if page is None:
            page = "<html><body><p>canned page for %s</p></body></html>" % address
        self.reply(200, page, "text/html; charset=utf-8")

    def scrape(self, req):
        page = None
        if any(el.get("selector") == "html" for el in req.get("elements") or []):
            try:
                page = self.fetch(req.get("url", ""))
            except Exception as e:  # noqa: BLE001 - any failure is the page's
                return self.reply(502, "navigation failed: %s" % e)
        data = []
        for el in req.get("elements") or []:
            sel = el.get("selector", "")
            if sel == "html" and page is not None:
                result = html_element(page.decode("utf-8", "replace"))
                data.append({"selector": sel, "results": [result] if result else []})
                continue
            result = {"selector": sel, "text": "text of " + sel, "html": "<b>%s</b>" % sel,
                      "attributes": [{"name": "class", "value": "x"}], "width": 10}
            if el.get("timeout"):
                result["timeout"] = el["timeout"]
            data.append({"selector": sel, "results": [result]})
        self.reply(200, json.dumps({"data": data}), "application/json")

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        host = host.strip("[]")
        record("connects", self.path)
        if not is_loopback(host):
            return self.reply(403, "only loopback")
        try:
            up = socket.create_connection((host, int(port)), timeout=10)
        except OSError as e:
            return self.reply(502, str(e))
        up.settimeout(None)
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.tunnel(up)

    def tunnel(self, up):
        t = threading.Thread(target=pipe, args=(up, self.connection), daemon=True)
        t.start()
        pipe(self.connection, up)
        t.join()
        self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_requests":
            with LOCK:
                body = json.dumps(STATE)
            return self.reply(200, body, "application/json")
        if url.path == "/json/version":
            with LOCK:
                version = VERSION[0]
            if version is None:
                return self.reply(404, "not found")
            return self.reply(200, json.dumps(version), "application/json")
        if url.path != "/devtools/browser" and not url.path.startswith("/devtools/browser/"):
            return self.reply(404, "not found")
        record("paths", self.path)
        if self.apply_fault():
            return
        if (self.headers.get("Upgrade") or "").lower() != "websocket":
            return self.reply(400, "expected a WebSocket upgrade")
        if ARGS.forward_devtools:
            return self.forward()
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(
            hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        self.send_response(101, "Switching Protocols")
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        self.devtools(url)

    def forward(self):
        target = urllib.parse.urlsplit(ARGS.forward_devtools)
        up = socket.create_connection((target.hostname, target.port), timeout=10)
        up.settimeout(None)
        lines = ["GET %s HTTP/1.1" % target.path]
        for k, v in self.headers.items():
            if k.lower() == "host":
                v = "%s:%d" % (target.hostname, target.port)
            lines.append("%s: %s" % (k, v))
        up.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        with LOCK:
            STATE["devtools"].append({"target": self.path, "messages": [], "close_frame": False,
                                      "ended": False, "forwarded": True})
        self.tunnel(up)

    def devtools(self, url):
        # The page address comes last and as it stands, "&" and all.
        q = url.query
        if q.startswith("url="):
            page = q[4:]
        else:
            page = q.split("&url=", 1)[1] if "&url=" in q else ""
        conn = {"target": self.path, "messages": [], "close_frame": False, "ended": False}
        with LOCK:
            STATE["devtools"].append(conn)
            n = len(STATE["devtools"])
        record("events", "ws %d open" % n)
        ws = WebSocket(self.connection, self.rfile)
        try:
            while True:
                op, data = ws.read_message()
                if op == 8:
                    conn["close_frame"] = True
                    ws.send(data[:2], 8)
                    break
                if op == 9:
                    ws.send(data, 10)
                    continue
                if op not in (1, 2):
                    continue
                text = data.decode("utf-8", "replace")
                with LOCK:
                    conn["messages"].append(text)
                try:
                    msg = json.loads(text)
                except ValueError:
                    continue
                if not self.answer(ws, msg, page):
                    break
        except (EOFError, OSError):
            pass
        with LOCK:
            conn["ended"] = True
        record("events", "ws %d end" % n)

    def answer(self, ws, msg, page):
        """Sends the noise and the reply; False when the connection is to end."""
        mid = msg.get("id")
        method = msg.get("method", "")
        ws.send(json.dumps({"method": "Fake.event", "params": {"for": mid}}))
        ws.send("this is not JSON")
        ws.send(json.dumps({"id": (mid or 0) + 1000, "result": {"other": True}}))
        if method == "Fake.silent":
            return True
        if method == "Fake.close":
            ws.send(struct.pack(">H", 1000), 8)
            return False
        if method == "Fake.error":
            reply = {"id": mid, "error": {"code": -32601, "message": "no such method"},
                     "result": {"x": 1}}
        elif method == "Fake.noResult":
            reply = {"id": mid}
        else:
            reply = {"id": mid, "result": {"method": method, "params": msg.get("params"),
                                           "sessionId": msg.get("sessionId"), "url": page}}
        ws.send(json.dumps(reply), 2 if method == "Fake.binary" else 1)
        return True


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--forward-devtools")
    ARGS = ap.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    srv.daemon_threads = True
    # One line per failed connection (e.g. a client refusing the certificate).
    srv.handle_error = lambda request, address: print(
        "browserless: %s: %s" % (address, sys.exc_info()[1]), file=sys.stderr)
    if ARGS.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.tls_cert, ARGS.tls_key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    print("READY %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
