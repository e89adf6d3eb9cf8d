"""Self-test of the source-site stand-in: starts it as a subprocess on a free
port and checks its pages, counters and fault injection over real HTTP.

Page structure is checked with the reading of the markup in
selftest_helpers.py; the Kokoro stand-in's self-test is test_kokoro.py.
"""

import http.client
import json
import os
import re
import time
import unittest
from urllib.parse import urljoin

from selftest_helpers import StandIn, parse, to_markdown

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


if __name__ == "__main__":
    unittest.main()
