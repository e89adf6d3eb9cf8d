"""Self-test of the stand-in servers: starts each as a subprocess on a free
port and checks its pages, counters and fault injection over real HTTP.

Page structure is checked with a small independent reading of the markup
(html.parser) that follows the same rules a scraper does: text of an element,
class tokens, id, and the HTML-to-Markdown conversion of a chapter body.
"""

import hashlib
import http.client
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest
from html.parser import HTMLParser
from urllib.parse import urljoin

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


CATALOGUE = "/genre-all/sort-new/status-all/all-novel"
RANKING = "/genre-all/sort-popular/status-all/all-novel"
CHAPTER_TEXT = re.compile(r"^(\d+) (Chapter \1: The \w+ of \w+) (\d+ (?:minute|hour|day|week|month|year)s? ago)$")

SITE_CONFIG = {
    "books": [
        {"slug": "long-road", "title": "The Long Road", "author": "Mira Vale", "status": "Completed",
         "genres": ["Action", "", "Drama"], "summary": "First line.\nSecond line.",
         "cover": "https://img.example/long.jpg", "chapters": 1234},
        {"slug": "bare-bones", "missing": ["author", "cover", "genres", "summary", "status"],
         "chapter_count_text": "N/A", "chapters": 4, "url_style": "letters",
         "past_end": "no_container", "no_content": [2], "ranking_card": "no_heading"},
        {"slug": "no-title", "ranking_card": "no_title", "catalogue_card": "no_href", "chapters": 1},
        {"slug": "placeholder", "ranking_card": "placeholder_only", "catalogue_card": "empty_title"},
    ],
    "generate_books": 41,
    "chapters_per_book": 2,
    "chapter_list_page_size": 100,
}


class SourceSiteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = StandIn("source_site.py", "--port", "0")
        cls.configure(SITE_CONFIG)

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()

    @classmethod
    def configure(cls, config):
        cls.site.admin_json("/_admin/config", config)

    def keep_alive(self):
        conn = self.site.conn()
        self.addCleanup(conn.close)
        return conn

    def setUp(self):
        self.site.admin_json("/_admin/faults", [])
        self.site.admin_json("/_admin/reset", {})

    def test_book_page_fields(self):
        doc = self.site.page("/book/long-road")
        self.assertEqual(doc.find("h1", "novel-title").text(), "The Long Road")  # no-break space trimmed
        self.assertTrue(doc.find("h1", "novel-title").children[0].endswith("\u00a0"))
        self.assertEqual(doc.find("span", "author").text(), "Mira Vale")
        self.assertEqual(doc.find("figure", "cover").find("img").attrs["src"],
                         "https://img.example/long.jpg")
        self.assertEqual(doc.find("span", "status").text(), "Completed")
        self.assertEqual([a.text() for a in doc.find("div", "genres").find_all("a")],
                         ["Action", "", "Drama"])
        self.assertEqual(doc.find("div", "summary").text(), "First line.\nSecond line.")
        self.assertEqual(doc.find("span", "chapter-count").text(), "1,234 Chapters")
        expected = self.site.admin_json("/_admin/expected/book/long-road")
        self.assertEqual(expected["genres"], ["Action", "Drama"])
        self.assertEqual(expected["total_chapters"], 1234)
        self.assertEqual(expected["source_url"], self.site.base + "/book/long-road")

    def test_book_page_missing_fields(self):
        doc = self.site.page("/book/bare-bones/")
        self.assertEqual(doc.find("h1", "novel-title").text(), "Bare Bones")
        for tag, cls in (("span", "author"), ("figure", "cover"), ("span", "status"),
                         ("div", "genres"), ("div", "summary")):
            self.assertIsNone(doc.find(tag, cls), cls)
        self.assertEqual(doc.find("span", "chapter-count").text(), "N/A")
        expected = self.site.admin_json("/_admin/expected/book/bare-bones")
        self.assertEqual((expected["author"], expected["cover"], expected["total_chapters"]),
                         ("", "", 0))

    def test_chapter_list_walk(self):
        refs, page, conn = [], 1, self.keep_alive()
        while True:
            doc = self.site.page(f"/book/long-road/chapters?page={page}", conn)
            container = doc.find(cls="chapter-list")
            self.assertIsNotNone(container)
            items = container.find_all("li")
            if not items:
                break
            for li in items:
                a = li.find("a")
                refs.append((urljoin(self.site.base, a.attrs["href"]), a.text(), a.attrs["href"]))
            page += 1
        self.assertEqual(page, 14)  # 1234 chapters, 100 a page, then one empty page
        expected = self.site.admin_json("/_admin/expected/book/long-road")["chapters"]
        self.assertEqual([(c["url"], c["title"]) for c in expected], [r[:2] for r in refs])
        self.assertTrue(any(h.startswith("http://") for _, _, h in refs))
        self.assertTrue(any(h.startswith("/book/") for _, _, h in refs))
        m = CHAPTER_TEXT.match(refs[11][1])
        self.assertIsNotNone(m, refs[11][1])
        self.assertEqual(m.group(1), "12")
        self.assertEqual(refs[11][0], self.site.base + "/book/long-road/chapter-12")
        stats = self.site.admin_json("/_admin/stats")
        self.assertEqual(stats["paths"]["/book/long-road/chapters"], 14)
        self.assertEqual(stats["connections"], 1)  # one keep-alive connection

    def test_chapter_list_past_end_without_container(self):
        doc = self.site.page("/book/bare-bones/chapters?page=2")
        self.assertIsNone(doc.find(cls="chapter-list"))
        hrefs = [a.attrs["href"] for a in
                 self.site.page("/book/bare-bones/chapters?page=1").find("ul", "chapter-list").find_all("a")]
        self.assertIn("/book/bare-bones/chapter-b", hrefs)  # a number without digits

    def test_chapter_page_markdown(self):
        status, headers, data = self.site.get("/book/long-road/chapter-7")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-length"], str(len(data)))
        content = parse(data.decode()).find(id_="content")
        self.assertIsNotNone(content)
        self.assertIsNotNone(content.find("script"))
        self.assertIsNotNone(content.find("br"))
        self.assertIsNotNone(content.find("strong"))
        markdown = to_markdown(content)
        _, _, expected = self.site.get("/_admin/expected/chapter/long-road/7")
        self.assertEqual(markdown, expected.decode())
        self.assertIn("\n\nFirst line of chapter 7.\n\nSecond line of chapter 7.\n\n", markdown)
        self.assertIn("at dawn & dusk.", markdown)
        self.assertNotIn("adSlots", markdown)
        self.assertNotEqual(markdown, to_markdown(self.site.page("/book/long-road/chapter-8")
                                                  .find(id_="content")))

    def test_extra_blocks_end_every_chapter(self):
        self.configure({"books": [
            {"slug": "rich", "chapters": 2, "extra_blocks": [
                {"html": "<p>| a | b |\n|---|---|\n| 1 &lt; 2 | caf\u00e9 |</p>",
                 "markdown": "| a | b |\n|---|---|\n| 1 < 2 | caf\u00e9 |"},
                {"html": "<p>&lt;script&gt;x()&lt;/script&gt;</p>"}]},
        ]})
        self.addCleanup(self.configure, SITE_CONFIG)
        for n in (1, 2):
            content = self.site.page(f"/book/rich/chapter-{n}").find(id_="content")
            markdown = to_markdown(content)
            _, _, expected = self.site.get(f"/_admin/expected/chapter/rich/{n}")
            self.assertTrue(expected.decode().endswith("| a | b |\n|---|---|\n| 1 < 2 | caf\u00e9 |"))
            # A block without Markdown is served but expected to give none.
            self.assertIn("<script>x()</script>", markdown)
            self.assertNotIn("<script>", expected.decode())

    def test_chapter_addresses(self):
        cases = [
            ("/book/bare-bones/chapter-c", 200),     # letters style, chapter 2's address
            ("/book/bare-bones/chapter-2", 404),     # not this book's style
            ("/book/long-road/chapter-1234", 200),
            ("/book/long-road/chapter-1235", 404),
            ("/book/long-road/chapter-0", 404),
            ("/book/generated-novel-41/chapter-2", 200),
            ("/book/generated-novel-42", 404),
            ("/book/generated-novel-01", 404),
            ("/nowhere", 404),
        ]
        for target, want in cases:
            with self.subTest(target=target):
                self.assertEqual(self.site.get(target)[0], want)
        doc = self.site.page("/book/bare-bones/chapter-c")
        self.assertIsNone(doc.find(id_="content"))
        self.assertIsNotNone(doc.find("div", "content"))

    def test_catalogue_walk(self):
        target, titles, pages = CATALOGUE, [], 0
        while target:
            doc = self.site.page(target)
            pages += 1
            for card in doc.find_all("div", "novel-item"):
                h3 = card.find("h3", "novel-title")
                a = h3.find("a") if h3 else None
                if a is not None and a.text() and a.attrs.get("href"):
                    titles.append((a.text(), urljoin(self.site.base, a.attrs["href"])))
            nxt = doc.find("a", "next")
            target = nxt.attrs["href"] if nxt is not None else None
            self.assertFalse(target and target.startswith("http"))
        self.assertEqual(pages, 3)  # 45 books, 20 a page
        expected = self.site.admin_json("/_admin/expected/catalogue")
        self.assertEqual([(e["title"], e["url"]) for e in expected], titles)
        self.assertEqual(len(titles), 43)  # the no-href and empty-title cards give nothing
        self.assertEqual(titles[0], ("The Long Road", self.site.base + "/book/long-road"))
        self.assertEqual(titles[-1][0], "Generated Novel 41")

    def test_ranking_pages(self):
        cards1 = self.site.page(RANKING + "?page=1").find_all("li", "novel-item")
        self.assertEqual(len(cards1), 20)
        img = cards1[0].find("figure", "novel-cover").find("img")
        self.assertTrue(img.attrs["src"].startswith("data:"))
        self.assertEqual(img.attrs["data-src"], "https://img.example/long.jpg")
        self.assertIsNone(cards1[1].find("h4"))
        self.assertEqual(cards1[1].find("a").attrs["title"], "Bare Bones")
        self.assertNotIn("title", cards1[2].find("a").attrs)
        self.assertNotIn("data-src", cards1[3].find("img").attrs)
        rels = [[a for a in self.site.page(f"{RANKING}?page={n}").find_all("a")
                 if a.attrs.get("rel") == "next"] for n in (1, 2, 3, 4)]
        self.assertEqual([len(r) for r in rels], [1, 1, 0, 0])
        self.assertEqual(len(self.site.page(RANKING + "?page=3").find_all("li", "novel-item")), 5)
        self.assertEqual(self.site.page(RANKING + "?page=4").find_all("li", "novel-item"), [])
        ranked = self.site.admin_json("/_admin/expected/ranking")
        self.assertEqual(len(ranked), 44)  # the card without any title is skipped
        self.assertEqual((ranked[2]["slug"], ranked[2]["ranking"], ranked[2]["cover"]),
                         ("placeholder", 3, ""))
        self.assertEqual(ranked[1]["cover"], "")  # the book has no cover at all
        self.assertEqual(ranked[3]["cover"], self.site.base + "/covers/generated-novel-1.jpg")

    def test_large_book_and_catalogue(self):
        try:
            self.configure({"books": [{"slug": "huge", "chapters": 3000}],
                            "generate_books": 20000, "chapters_per_book": 3})
            last = self.site.page(CATALOGUE + "?page=1001")
            self.assertEqual(len(last.find_all("div", "novel-item")), 1)
            self.assertIsNone(last.find("a", "next"))
            self.assertEqual(len(self.site.page("/book/huge/chapters?page=30")
                                 .find("ul", "chapter-list").find_all("li")), 100)
            self.assertEqual(self.site.get("/book/huge/chapter-3000")[0], 200)
            self.assertEqual(self.site.get("/book/generated-novel-20000/chapter-3")[0], 200)
            self.assertEqual(self.site.get("/book/generated-novel-20001")[0], 404)
        finally:
            self.configure(SITE_CONFIG)

    def test_error_status_for_first_requests(self):
        self.site.admin_json("/_admin/faults", [
            {"path": r"^/book/long-road/chapter-5$", "times": 2, "status": 503, "body": "busy"}])
        conn = self.keep_alive()
        got = [self.site.get("/book/long-road/chapter-5", conn)[::2] for _ in range(3)]
        self.assertEqual(got[:2], [(503, b"busy")] * 2)
        self.assertEqual(got[2][0], 200)
        self.assertEqual(self.site.get("/book/long-road/chapter-6", conn)[0], 200)
        stats = self.site.admin_json("/_admin/stats")
        self.assertEqual(stats["requests"]["/book/long-road/chapter-5"], 3)
        self.assertEqual(stats["connections"], 1)  # an error reply keeps the connection

    def test_delay_and_drop(self):
        self.site.admin_json("/_admin/faults", [
            {"path": "chapter-1$", "times": 1, "drop": True},
            {"path": "chapter-2$", "delay": 0.3}])
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.site.get("/book/long-road/chapter-1")
        self.assertEqual(self.site.get("/book/long-road/chapter-1")[0], 200)
        start = time.monotonic()
        self.assertEqual(self.site.get("/book/long-road/chapter-2")[0], 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)

    def test_repeating_pages(self):
        self.site.admin_json("/_admin/faults", [
            {"path": "/chapters", "repeat": True}, {"path": "sort-popular", "repeat": True}])
        page13 = self.site.page("/book/long-road/chapters?page=13").find("ul", "chapter-list")
        page99 = self.site.page("/book/long-road/chapters?page=99").find("ul", "chapter-list")
        self.assertEqual(len(page99.find_all("li")), 34)
        self.assertEqual([a.attrs["href"] for a in page13.find_all("a")],
                         [a.attrs["href"] for a in page99.find_all("a")])
        far = self.site.page(RANKING + "?page=50")
        self.assertEqual(len(far.find_all("li", "novel-item")), 5)
        self.assertTrue(any(a.attrs.get("rel") == "next" for a in far.find_all("a")))
        self.site.admin_json("/_admin/faults", [{"path": "sort-new", "repeat": True, "next": "self"}])
        last = self.site.page(CATALOGUE + "?page=90")
        nexts = [a.attrs["href"] for a in last.find_all("a") if "next" in a.attrs.get("class", "")]
        self.assertEqual(len(nexts), 1)
        self.assertEqual(self.site.page(nexts[0]).find_all("a", "next")[0].attrs["href"], nexts[0])
        self.site.admin_json("/_admin/faults", [])
        self.assertEqual(self.site.page("/book/long-road/chapters?page=99")
                         .find("ul", "chapter-list").find_all("li"), [])

    def test_every_page_links_a_stylesheet_and_an_image(self):
        for target in ("/", CATALOGUE, RANKING + "?page=1", "/book/long-road",
                       "/book/long-road/chapters?page=1", "/book/long-road/chapter-1"):
            doc = self.site.page(target)
            links = [l.attrs.get("href") for l in doc.find_all("link")
                     if l.attrs.get("rel") == "stylesheet"]
            self.assertEqual(links, ["/static/site.css"], target)
            self.assertEqual(doc.find("nav").find("img").attrs["src"], "/static/logo.gif", target)
        status, headers, data = self.site.get("/static/site.css")
        self.assertEqual((status, headers["content-type"]), (200, "text/css"))
        self.assertIn(b"body", data)
        status, headers, data = self.site.get("/static/logo.gif")
        self.assertEqual((status, headers["content-type"], data[:6]), (200, "image/gif", b"GIF89a"))
        self.assertEqual(self.site.admin_json("/_admin/stats")["paths"].get("/static/site.css"), 1)

    def test_http_details(self):
        conn = self.keep_alive()
        for target in ("/book/long-road", "/missing", "/covers/long-road.jpg"):
            status, headers, data = self.site.get(target, conn)
            self.assertEqual(headers.get("content-length"), str(len(data)), target)
            self.assertNotEqual(headers.get("connection"), "close")
        status, headers, data = self.site.request("HEAD", "/book/long-road", conn=conn)
        self.assertEqual((status, data), (200, b""))
        self.assertGreater(int(headers["content-length"]), 0)
        stats = self.site.admin_json("/_admin/stats")
        self.assertEqual((stats["total"], stats["connections"]), (4, 1))
        self.site.admin_json("/_admin/reset", {})
        self.assertEqual(self.site.admin_json("/_admin/stats")["total"], 0)
        self.assertEqual(self.site.request("POST", "/_admin/config", b"[1]")[0], 400)
        self.assertEqual(self.site.request("POST", "/_admin/config",
                                           {"books": [{"slug": "a/b"}]})[0], 400)

    def test_config_file_and_generated_books(self):
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"fakes-selftest-{os.getpid()}.json")
        with open(path, "w") as f:
            json.dump({"books": [{"slug": "from-file", "chapters": 2}], "ranking_page_size": 2}, f)
        other = StandIn("source_site.py", "--config", path, "--generate-books", "3",
                        "--chapters-per-book", "5")
        try:
            os.remove(path)
            self.assertEqual(other.get("/book/from-file/chapter-2")[0], 200)
            self.assertEqual(other.get("/book/generated-novel-3/chapter-5")[0], 200)
            self.assertEqual(len(other.page(RANKING + "?page=2").find_all("li", "novel-item")), 2)
        finally:
            other.stop()


def mp3_frames(data):
    """(frame count, seconds) of the MPEG audio after an ID3v2 tag, read by
    walking the frame headers (MPEG-1 and MPEG-2 Layer III)."""
    pos = 0
    if data.startswith(b"ID3"):
        size = 0
        for b in data[6:10]:
            size = (size << 7) | b
        pos = 10 + size
    rates = {3: (44100, 48000, 32000), 2: (22050, 24000, 16000)}
    kbps = {3: (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320),
            2: (0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160)}
    frames, seconds = 0, 0.0
    while pos + 4 <= len(data):
        h = int.from_bytes(data[pos:pos + 4], "big")
        if h >> 21 != 0x7FF or (h >> 17) & 3 != 1:
            raise AssertionError(f"no Layer III frame at byte {pos}")
        version = (h >> 19) & 3
        rate = rates[version][(h >> 10) & 3]
        bitrate = kbps[version][(h >> 12) & 15] * 1000
        samples = 1152 if version == 3 else 576
        pos += samples // 8 * bitrate // rate + ((h >> 9) & 1)
        frames += 1
        seconds += samples / rate
    return frames, seconds


class KokoroTest(unittest.TestCase):
    BODY = {"input": "Hello there. Chapter one.", "model": "kokoro", "response_format": "mp3",
            "return_download_link": True, "speed": 1.5, "stream": False, "voice": "af_bella"}

    @classmethod
    def setUpClass(cls):
        cls.tts = StandIn("kokoro.py")

    @classmethod
    def tearDownClass(cls):
        cls.tts.stop()

    def setUp(self):
        self.tts.admin_json("/_admin/faults", [])
        self.tts.admin_json("/_admin/reset", {})

    def speech(self, body=None, conn=None):
        return self.tts.request("POST", "/v1/audio/speech", body or self.BODY,
                                {"Content-Type": "application/json"}, conn)

    def test_speech_with_download_link(self):
        status, headers, audio = self.speech()
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "audio/mpeg")
        self.assertTrue(audio.startswith(b"ID3"))
        self.assertIn(b"input\x00Hello there. Chapter one.", audio)
        self.assertIn(b"voice\x00af_bella", audio)
        frames, seconds = mp3_frames(audio)
        self.assertGreater(frames, 10)
        self.assertTrue(0.5 < seconds < 5, seconds)
        path = headers["x-download-path"]
        self.assertTrue(path.startswith("/v1/download/"))
        status, headers, downloaded = self.tts.get(path)
        self.assertEqual((status, headers["content-type"]), (200, "audio/mpeg"))
        self.assertEqual(headers["content-length"], str(len(audio)))
        self.assertEqual(downloaded, audio)
        self.assertEqual(self.tts.get("/v1/download/nothing.mp3")[0], 404)
        sent = self.tts.admin_json("/_admin/requests")
        self.assertEqual(sent[0]["body"], self.BODY)
        self.assertEqual(sent[0]["headers"]["content-type"], "application/json")
        self.assertEqual([r["path"] for r in sent], ["/v1/audio/speech", path, "/v1/download/nothing.mp3"])

    def test_audio_follows_text_and_speed(self):
        a = self.speech()[2]
        self.assertEqual(self.speech()[2], a)  # deterministic
        long_text = self.speech(dict(self.BODY, input="Another sentence to read. " * 20))[2]
        self.assertGreater(mp3_frames(long_text)[1], 3 * mp3_frames(a)[1])
        slow = self.speech(dict(self.BODY, speed=0.75))[2]
        self.assertIn(b"speed\x000.75", slow)
        self.assertGreater(mp3_frames(slow)[1], 1.5 * mp3_frames(a)[1])
        wav = self.speech(dict(self.BODY, response_format="wav"))
        self.assertEqual(wav[1]["content-type"], "audio/wav")
        self.assertTrue(wav[2].startswith(b"RIFF") and b"WAVE" in wav[2][:12])
        self.assertIn(b'"input": "Hello there. Chapter one."', wav[2])
        self.assertGreater(len(wav[2]), 22050)  # more than half a second of samples

    def test_streaming(self):
        whole = self.speech()[2]
        status, headers, streamed = self.speech(dict(self.BODY, stream=True))
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("transfer-encoding"), "chunked")
        self.assertNotIn("content-length", headers)
        self.assertEqual(streamed, whole)
        self.assertIn("x-download-path", headers)

    def test_bad_bodies(self):
        for body in (b"not json", b"[]", {"voice": "af_bella"}, dict(self.BODY, speed=0),
                     dict(self.BODY, response_format="ogg")):
            with self.subTest(body=body):
                self.assertEqual(self.speech(body)[0], 422)

    def test_faults(self):
        self.tts.admin_json("/_admin/faults", [
            {"path": "^/v1/audio/speech$", "times": 1, "status": 500, "body": "boom"},
            {"path": "^/v1/audio/speech$", "times": 1, "drop": True},
            {"path": "^/v1/audio/speech$", "times": 1, "download_path": "/v1/download/"},
            {"path": "^/v1/audio/speech$", "times": 1, "download_path": None},
            {"path": "^/v1/download/", "times": 1, "truncate": True},
            {"path": "^/v1/download/", "times": 1, "delay": 0.2, "chunk_size": 100},
            {"path": "^/v1/download/", "times": 1, "chunked": True},
            {"path": "^/v1/download/", "times": 1, "chunked": True, "truncate": True},
        ])
        self.assertEqual(self.speech()[::2], (500, b"boom"))
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.speech()
        self.assertEqual(self.speech()[1]["x-download-path"], "/v1/download/")
        self.assertNotIn("x-download-path", self.speech()[1])
        status, headers, audio = self.speech()
        path = headers["x-download-path"]
        with self.assertRaises(http.client.IncompleteRead):
            self.tts.get(path)
        start = time.monotonic()
        self.assertEqual(self.tts.get(path)[2], audio)
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        status, headers, chunked = self.tts.get(path)
        self.assertEqual((headers.get("transfer-encoding"), chunked), ("chunked", audio))
        self.assertNotIn("content-length", headers)
        with self.assertRaises(http.client.IncompleteRead):
            self.tts.get(path)
        self.assertEqual(self.tts.get(path)[2], audio)
        stats = self.tts.admin_json("/_admin/stats")
        self.assertEqual(stats["paths"]["/v1/audio/speech"], 5)
        self.assertEqual(len(self.tts.admin_json("/_admin/requests")), 10)

    def test_hold_until_released(self):
        self.tts.admin_json("/_admin/faults", [{"path": "^/v1/audio/speech$", "hold": True}])
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.speech()[0]))
                   for _ in range(3)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 10
        while self.tts.admin_json("/_admin/held")["held"] < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.tts.admin_json("/_admin/held")["held"], 3)
        self.assertEqual(results, [])
        self.assertEqual(self.tts.admin_json("/_admin/release", {})["released"], 3)
        for t in threads:
            t.join(10)
        self.assertEqual(results, [200, 200, 200])
        # Replacing the rules lets held requests go too.
        t = threading.Thread(target=lambda: results.append(self.speech()[0]))
        t.start()
        while self.tts.admin_json("/_admin/held")["held"] < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.tts.admin_json("/_admin/faults", [])
        t.join(10)
        self.assertEqual(results, [200] * 4)

    def test_padded_download_and_deleted_files(self):
        size = 3 << 20
        self.tts.admin_json("/_admin/faults", [{"path": "^/v1/audio/speech$", "pad_to": size}])
        audio = self.speech()[2]
        path = self.speech()[1]["x-download-path"]
        name = path.rsplit("/", 1)[1]
        status, headers, data = self.tts.get(path)
        self.assertEqual((status, headers["content-length"], len(data)), (200, str(size), size))
        self.assertTrue(data.startswith(audio))
        self.assertGreater(mp3_frames(data)[1], 300)  # 3 MiB at 64 kbit/s: minutes
        info = self.tts.admin_json("/_admin/files/" + name)
        self.assertEqual(info, {"size": size, "sha256": hashlib.sha256(data).hexdigest()})
        self.assertEqual(self.tts.request("DELETE", "/_admin/files/" + name)[0], 200)
        self.assertEqual(self.tts.get(path)[0], 404)
        self.assertEqual(self.tts.request("DELETE", "/_admin/files/" + name)[0], 404)
        other = self.speech()[1]["x-download-path"]
        self.assertEqual(self.tts.request("DELETE", "/_admin/files")[0], 200)
        self.assertEqual(self.tts.get(other)[0], 404)

    def test_reset_forgets_files_and_requests(self):
        path = self.speech()[1]["x-download-path"]
        self.tts.admin_json("/_admin/reset", {})
        self.assertEqual(self.tts.admin_json("/_admin/requests"), [])
        self.assertEqual(self.tts.get(path)[0], 404)

    def test_voices(self):
        voices = self.tts.admin_json("/v1/audio/voices")["voices"]
        self.assertEqual(len(voices), 51)
        self.assertIn("af_bella", voices)


if __name__ == "__main__":
    unittest.main()
