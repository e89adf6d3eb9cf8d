"""What the stand-ins' self-tests share: starting a stand-in as a subprocess
on a free port, and a small independent reading of the markup (html.parser)
that follows the same rules a scraper does: text of an element, class tokens,
id, and the HTML-to-Markdown conversion of a chapter body.
"""

import http.client
import json
import os
import re
import subprocess
import sys
from html.parser import HTMLParser

HERE = os.path.dirname(os.path.abspath(__file__))
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
        "track", "wbr"}


class Node:
    def __init__(self, tag, attrs=(), parent=None):
        self.tag, self.attrs, self.parent, self.children = tag, dict(attrs), parent, []

    def classes(self):
        return (self.attrs.get("class") or "").split()

    def walk(self):
        yield self
        for c in self.children:
            if isinstance(c, Node):
                yield from c.walk()

    def find_all(self, tag=None, cls=None, id_=None):
        return [n for n in self.walk() if (tag is None or n.tag == tag) and
                (cls is None or cls in n.classes()) and (id_ is None or n.attrs.get("id") == id_)]

    def find(self, tag=None, cls=None, id_=None):
        found = self.find_all(tag, cls, id_)
        return found[0] if found else None

    def text(self):
        out = []

        def rec(n):
            for c in n.children:
                if isinstance(c, str):
                    out.append(c)
                else:
                    rec(c)
        rec(self)
        return "".join(out).strip()


class TreeBuilder(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#document")
        self.cur = self.root

    def handle_starttag(self, tag, attrs):
        n = Node(tag, attrs, self.cur)
        self.cur.children.append(n)
        if tag not in VOID:
            self.cur = n

    def handle_startendtag(self, tag, attrs):
        self.cur.children.append(Node(tag, attrs, self.cur))

    def handle_endtag(self, tag):
        n = self.cur
        while n is not None and n.tag != tag:
            n = n.parent
        if n is not None and n.parent is not None:
            self.cur = n.parent

    def handle_data(self, data):
        self.cur.children.append(data)


def parse(html_text):
    b = TreeBuilder()
    b.feed(html_text)
    b.close()
    return b.root


def to_markdown(node):
    """The chapter-body conversion: paragraphs, breaks, emphasis; scripts dropped."""
    out = []

    def rec(n):
        if isinstance(n, str):
            out.append(n)
            return
        t = n.tag
        if t in ("script", "style", "noscript"):
            return
        if t in ("b", "strong", "i", "em"):
            mark = "**" if t in ("b", "strong") else "*"
            out.append(mark)
            for c in n.children:
                rec(c)
            out.append(mark)
        elif t in ("p", "div", "blockquote"):
            out.append("\n")
            for c in n.children:
                rec(c)
            out.append("\n")
        elif t == "br":
            out.append("\n\n")
        else:
            for c in n.children:
                rec(c)
            if t in ("li", "pre"):
                out.append("\n")
    rec(node)
    return re.sub(r"\n([ \t\r\f\n]*\n){2,}", "\n\n", "".join(out)).strip()


class StandIn:
    """One stand-in process; the first stdout line must be READY <port>."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, "-u", os.path.join(HERE, script), *args],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError(f"{script} did not start: {line!r}")
        self.port = int(line.split()[1])
        self.base = f"http://127.0.0.1:{self.port}"

    def conn(self, timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, target, body=None, headers=None, conn=None):
        """(status, headers dict lower-cased, body bytes) on a fresh connection unless given."""
        c = conn or self.conn()
        payload = json.dumps(body).encode() if isinstance(body, (dict, list)) else body
        try:
            c.request(method, target, body=payload, headers=headers or {})
            r = c.getresponse()
            data = r.read()
        finally:
            if conn is None:
                c.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data

    def get(self, target, conn=None):
        return self.request("GET", target, conn=conn)

    def page(self, target, conn=None):
        status, _, data = self.get(target, conn)
        if status != 200:
            raise AssertionError(f"GET {target}: status {status}")
        return parse(data.decode())

    def admin_json(self, target, body=None):
        status, _, data = self.request("POST" if body is not None else "GET", target, body)
        if status != 200:
            raise AssertionError(f"{target}: status {status}: {data!r}")
        return json.loads(data)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
