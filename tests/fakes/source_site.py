#!/usr/bin/env python3
"""Stand-in for the novel site: catalogue, popular ranking, book pages,
paged chapter lists and chapter pages under the site's own paths, on a
loopback port. Books come from a JSON configuration (--config, or
POST /_admin/config) and/or are generated (--generate-books N
--chapters-per-book K). Every page is derived from (book, chapter) alone, so a
test can compute what a scraper should read; GET /_admin/expected/... gives the
same values. See README.md for the page map, the options and fault injection.
"""

import html
import json
import re
import threading
import zlib
from urllib.parse import parse_qs

import fake_http

CATALOGUE_PATH = "/genre-all/sort-new/status-all/all-novel"
RANKING_PATH = "/genre-all/sort-popular/status-all/all-novel"
PLACEHOLDER = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"
# A 1x1 transparent GIF, served for every /covers/... address.
GIF = bytes.fromhex(
    "47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b")

STYLESHEET = b"body { font-family: serif; } .chapter-content { line-height: 1.6; }\n"

WORDS = ("gate", "river", "sword", "lantern", "tower", "storm", "mirror", "garden", "crown",
         "ember", "shadow", "harbor", "oath", "comet", "forest", "anvil")
AGES = ("3 days ago", "2 weeks ago", "5 hours ago", "1 month ago", "1 year ago", "10 minutes ago")
GENRES = ("Action", "Adventure", "Fantasy", "Romance", "Mystery", "Comedy", "Drama", "Sci-fi")
FIELDS = ("title", "author", "cover", "status", "genres", "summary", "chapter_count")
URL_STYLES = ("chapter", "chap", "ch", "bare", "part", "letters")
SEGMENT_RE = re.compile(r"^(?:(?:chapter-|chap-|ch-)?(\d+)(?:-part-2)?|chapter-([a-j]+))$")
GENERATED_RE = re.compile(r"^generated-novel-([1-9]\d*)$")
CACHE_LIMIT = 50_000


def words_for(slug, n, k):
    """k deterministic words for (slug, n)."""
    h = zlib.crc32(f"{slug}/{n}".encode())
    return [WORDS[(h >> (4 * i)) % len(WORDS)] for i in range(k)]


def chapter_title(slug, n):
    w = words_for(slug, n, 2)
    return f"Chapter {n}: The {w[0].capitalize()} of {w[1].capitalize()}"


def chapter_age(n):
    return AGES[n % len(AGES)]


def chapter_list_text(slug, n):
    """The chapter-list link text: position number, title, relative age."""
    return f"{n} {chapter_title(slug, n)} {chapter_age(n)}"


def chapter_paragraphs(slug, n, extra, blocks_after=()):
    """(html, markdown) pairs of the chapter body's blocks, in order; the
    book's extra blocks come last."""
    w = words_for(slug, n, 4)
    blocks = [
        (f"<p>This is chapter {n} of {slug}.</p>", f"This is chapter {n} of {slug}."),
        (f"<p>The <strong>{w[0]}</strong> met the <em>{w[1]}</em> at dawn &amp; dusk.</p>",
         f"The **{w[0]}** met the *{w[1]}* at dawn & dusk."),
        ("<script>window.adSlots = (window.adSlots || 0) + 1;</script>", None),
        (f"<p>First line of chapter {n}.<br>Second line of chapter {n}.</p>",
         f"First line of chapter {n}.\n\nSecond line of chapter {n}."),
    ]
    for i in range(1, extra + 1):
        a, b = WORDS[(i + n) % len(WORDS)], w[2 + i % 2]
        text = f"Paragraph {i} of chapter {n} of {slug} tells of the {a} and the {b}."
        blocks.append((f"<p>{text}</p>", text))
    blocks.extend(blocks_after)
    return blocks


def chapter_markdown(slug, n, extra, blocks_after=()):
    """The Markdown a conforming HTML-to-Markdown conversion gives for the body."""
    return "\n\n".join(md for _, md in chapter_paragraphs(slug, n, extra, blocks_after)
                       if md is not None)


def count_value(text):
    """The number a chapter-count text reads as: commas dropped, first field, else 0."""
    fields = text.replace(",", "").split()
    return int(fields[0]) if fields and re.fullmatch(r"[+-]?[0-9]+", fields[0]) else 0


def letters(n):
    return "".join("abcdefghij"[int(d)] for d in str(n))


def segment(style, n):
    return {"chapter": f"chapter-{n}", "chap": f"chap-{n}", "ch": f"ch-{n}", "bare": str(n),
            "part": f"chapter-{n}-part-2", "letters": f"chapter-{letters(n)}"}[style]


def segment_number(seg):
    m = SEGMENT_RE.match(seg)
    if not m:
        return 0
    if m.group(1):
        return int(m.group(1))
    return int("".join(str("abcdefghij".index(c)) for c in m.group(2)))


def esc(s):
    return html.escape(s, quote=True)


class Book:
    """One book, from the configuration or generated. Plain values."""

    __slots__ = ("slug", "title", "author", "cover", "status", "genres", "summary", "chapters",
                 "count_text", "missing", "url_style", "catalogue_card", "ranking_card",
                 "no_content", "past_end", "extra_blocks", "list_omit")

    def listed(self):
        """The chapter numbers the chapter list shows, in order."""
        if not self.list_omit:
            return range(1, self.chapters + 1)
        return [n for n in range(1, self.chapters + 1) if n not in self.list_omit]

    @classmethod
    def from_config(cls, d, defaults):
        if not isinstance(d, dict) or not isinstance(d.get("slug"), str) or not d["slug"]:
            raise ValueError("every book needs a non-empty string \"slug\"")
        slug = d["slug"]
        if not re.fullmatch(r"[A-Za-z0-9._~-]+", slug):
            raise ValueError(f"slug {slug!r} must be a single URL path segment")
        b = cls()
        b.slug = slug
        b.title = d.get("title", " ".join(p.capitalize() for p in slug.split("-")))
        b.author = d.get("author", "Anonymous")
        b.cover = d.get("cover", f"/covers/{slug}.jpg")
        b.status = d.get("status", "Ongoing")
        b.genres = list(d.get("genres", ["Fantasy", "Action"]))
        b.summary = d.get("summary", f"The story of {b.title}.")
        b.chapters = int(d.get("chapters", 10))
        b.count_text = d.get("chapter_count_text", f"{b.chapters:,} Chapters")
        b.missing = set(d.get("missing", []))
        bad = b.missing - set(FIELDS)
        if bad:
            raise ValueError(f"book {slug}: unknown missing fields {sorted(bad)}")
        b.url_style = d.get("url_style", "chapter")
        if b.url_style not in URL_STYLES:
            raise ValueError(f"book {slug}: url_style must be one of {URL_STYLES}")
        b.catalogue_card = d.get("catalogue_card", "normal")
        b.ranking_card = d.get("ranking_card", "normal")
        b.no_content = set(d.get("no_content", []))
        b.list_omit = set(d.get("list_omit", []))
        b.past_end = d.get("past_end", defaults["past_end"])
        b.extra_blocks = []
        for blk in d.get("extra_blocks", []):
            if not isinstance(blk, dict) or not isinstance(blk.get("html"), str):
                raise ValueError(f"book {slug}: every extra block needs an \"html\" string")
            b.extra_blocks.append((blk["html"], blk.get("markdown")))
        return b

    @classmethod
    def generated(cls, i, chapters, past_end):
        b = cls()
        b.slug = f"generated-novel-{i}"
        b.title = f"Generated Novel {i}"
        b.author = f"Author {i % 97}"
        b.cover = f"/covers/{b.slug}.jpg"
        b.status = "Completed" if i % 2 else "Ongoing"
        b.genres = [GENRES[i % len(GENRES)], GENRES[(i + 3) % len(GENRES)]]
        b.summary = f"Summary of generated novel {i}."
        b.chapters = chapters
        b.count_text = f"{chapters:,} Chapters"
        b.missing = set()
        b.url_style = "chapter"
        b.catalogue_card = "normal"
        b.ranking_card = "normal"
        b.no_content = set()
        b.list_omit = set()
        b.past_end = past_end
        b.extra_blocks = []
        return b


class Site:
    """An immutable view of one configuration."""

    def __init__(self, config):
        self.catalogue_page_size = int(config.get("catalogue_page_size", 20))
        self.ranking_page_size = int(config.get("ranking_page_size", 20))
        self.chapter_list_page_size = int(config.get("chapter_list_page_size", 100))
        self.extra_paragraphs = int(config.get("chapter_paragraphs", 3))
        self.link_style = config.get("link_style", "root")
        if self.link_style not in ("root", "relative", "absolute"):
            raise ValueError("link_style must be root, relative or absolute")
        past_end = config.get("past_end", "empty")
        if past_end not in ("empty", "no_container"):
            raise ValueError("past_end must be empty or no_container")
        for k in ("catalogue_page_size", "ranking_page_size", "chapter_list_page_size"):
            if getattr(self, k) < 1:
                raise ValueError(f"{k} must be at least 1")
        defaults = {"past_end": past_end}
        self.books = [Book.from_config(d, defaults) for d in config.get("books", [])]
        self.by_slug = {b.slug: b for b in self.books}
        if len(self.by_slug) != len(self.books):
            raise ValueError("book slugs must be unique")
        self.generate_books = int(config.get("generate_books", 0))
        self.chapters_per_book = int(config.get("chapters_per_book", 3))
        self.past_end = past_end
        self.total = len(self.books) + self.generate_books
        if "ranking" in config:
            self.ranking = [str(s) for s in config["ranking"]]
            for s in self.ranking:
                if self.book(s) is None:
                    raise ValueError(f"ranking names unknown book {s!r}")
        else:
            size = int(config.get("ranking_size", min(self.total, 100)))
            self.ranking = [self.book_at(i).slug for i in range(min(size, self.total))]

    def book_at(self, i):
        if i < len(self.books):
            return self.books[i]
        return Book.generated(i - len(self.books) + 1, self.chapters_per_book, self.past_end)

    def book(self, slug):
        b = self.by_slug.get(slug)
        if b is not None:
            return b
        m = GENERATED_RE.match(slug)
        if m and int(m.group(1)) <= self.generate_books:
            return Book.generated(int(m.group(1)), self.chapters_per_book, self.past_end)
        return None


def page_number(query):
    values = parse_qs(query).get("page", [])
    try:
        n = int(values[0]) if values else 1
    except ValueError:
        n = 1
    return max(n, 1)


def last_page(count, size):
    return max(1, (count + size - 1) // size)


class SourceSite(fake_http.App):
    name = "source_site"

    def __init__(self, config):
        super().__init__(config)
        self._lock = threading.Lock()
        self.config = config
        self.site = Site(config)
        self.cache = {}

    # ---- admin -------------------------------------------------------------

    def admin(self, req):
        resp = super().admin(req)
        if resp is not None:
            return resp
        if req.path == "/_admin/config":
            if req.method != "POST":
                return fake_http.json_response(self.config)
            try:
                config = req.json()
                if not isinstance(config, dict):
                    raise ValueError("the configuration must be a JSON object")
                site = Site(config)
                self.faults.set(config.get("faults", []))
            except (ValueError, TypeError, re.error) as e:
                return fake_http.text_response(f"bad config: {e}\n", 400)
            with self._lock:
                self.config, self.site, self.cache = config, site, {}
            fake_http.log(self.name, f"configured: {site.total} books")
            return fake_http.json_response({"ok": True, "books": site.total})
        if req.path == "/_admin/expected/catalogue":
            return self.expected_catalogue(req)
        if req.path == "/_admin/expected/ranking":
            return self.expected_ranking(req)
        m = re.fullmatch(r"/_admin/expected/book/([^/]+)", req.path)
        if m:
            return self.expected_book(req, m.group(1))
        m = re.fullmatch(r"/_admin/expected/chapter/([^/]+)/(\d+)", req.path)
        if m:
            b = self.site.book(m.group(1))
            n = int(m.group(2))
            if b is None or not 1 <= n <= b.chapters:
                return fake_http.text_response("404 not found\n", 404)
            return fake_http.Response(200, chapter_markdown(b.slug, n, self.site.extra_paragraphs,
                                                            b.extra_blocks),
                                      "text/markdown; charset=utf-8")
        return None

    def set_faults(self, rules):
        super().set_faults(rules)
        with self._lock:
            self.cache = {}  # "repeat" rules change pages

    def expected_book(self, req, slug):
        """What a scraper should read from the book page and the chapter list."""
        site, b = self.site, self.site.book(slug)
        if b is None:
            return fake_http.text_response("404 not found\n", 404)
        base = f"http://{req.host}"
        meta = {
            "slug": b.slug,
            "title": "" if "title" in b.missing else b.title.strip(),
            "author": "" if "author" in b.missing else b.author.strip(),
            "cover": "" if "cover" in b.missing else b.cover,
            "status": "" if "status" in b.missing else b.status.strip(),
            "genres": [] if "genres" in b.missing else [g.strip() for g in b.genres if g.strip()],
            "summary": "" if "summary" in b.missing else b.summary.strip(),
            "chapter_count_text": "" if "chapter_count" in b.missing else b.count_text,
            "total_chapters": 0 if "chapter_count" in b.missing else count_value(b.count_text),
            "source_url": f"{base}/book/{b.slug}",
            "chapter_list_pages": last_page(len(b.listed()), site.chapter_list_page_size),
            "chapters": [{"number": n, "title": chapter_list_text(b.slug, n),
                          "url": f"{base}/book/{b.slug}/{segment(b.url_style, n)}"}
                         for n in b.listed()],
        }
        return fake_http.json_response(meta)

    def expected_catalogue(self, req):
        site, base = self.site, f"http://{req.host}"
        entries = []
        for i in range(site.total):
            b = site.book_at(i)
            if b.catalogue_card == "normal" and b.title.strip():
                entries.append({"title": b.title.strip(), "url": f"{base}/book/{b.slug}"})
        return fake_http.json_response(entries)

    def expected_ranking(self, req):
        """Ranked records as a crawl of every ranking page should deliver them."""
        site, base = self.site, f"http://{req.host}"
        out = []
        for slug in site.ranking:
            b = site.book(slug)
            if b.ranking_card in ("no_link", "no_title") or not b.title.strip():
                continue
            cover = b.cover
            if "cover" in b.missing or b.ranking_card in ("no_cover", "placeholder_only") or \
                    cover.startswith("data:"):
                cover = ""
            elif cover and not cover.startswith("http"):
                cover = base + cover
            out.append({"ranking": len(out) + 1, "slug": b.slug, "title": b.title.strip(),
                        "cover": cover, "source_url": f"{base}/book/{b.slug}"})
        return fake_http.json_response(out)

    # ---- pages -------------------------------------------------------------

    def handle(self, req, rule):
        if req.method not in ("GET", "HEAD"):
            return fake_http.text_response("405 method not allowed\n", 405)
        if req.path.startswith("/covers/") or req.path == "/static/logo.gif":
            return fake_http.Response(200, GIF, "image/gif")
        if req.path == "/static/site.css":
            return fake_http.Response(200, STYLESHEET, "text/css")
        key = (req.host, req.target)
        hit = self.cache.get(key)
        if hit is not None:
            return hit
        site = self.site
        resp = self.page(site, req)
        with self._lock:
            if site is self.site:  # never cache a page of a replaced configuration
                if len(self.cache) >= CACHE_LIMIT:
                    self.cache = {}
                self.cache[key] = resp
        return resp

    def page(self, site, req):
        path = req.path.rstrip("/") or "/"
        base = f"http://{req.host}"
        link = self.linker(site, base)
        if path == CATALOGUE_PATH:
            return html_page(self.catalogue(site, req, link))
        if path == RANKING_PATH:
            return html_page(self.ranking(site, req, link))
        if path == "/":
            return html_page(f'<a href="{CATALOGUE_PATH}">All novels</a> '
                             f'<a href="{RANKING_PATH}">Popular</a>')
        parts = path.strip("/").split("/")
        if len(parts) >= 2 and parts[0] == "book":
            b = site.book(parts[1])
            if b is not None:
                if len(parts) == 2:
                    return html_page(self.book_page(b, link), b.title)
                if len(parts) == 3 and parts[2] == "chapters":
                    return html_page(self.chapter_list(site, b, req, base, link), b.title)
                if len(parts) == 3:
                    n = segment_number(parts[2])
                    if 1 <= n <= b.chapters and segment(b.url_style, n) == parts[2]:
                        return html_page(self.chapter_page(site, b, n, link),
                                         chapter_title(b.slug, n))
        return fake_http.text_response("404 page not found\n", 404)

    @staticmethod
    def linker(site, base):
        if site.link_style == "absolute":
            return lambda p: base + p
        if site.link_style == "relative":
            return lambda p: p.lstrip("/")
        return lambda p: p

    def paged(self, req, count, size):
        """(next page number, first index, end index, has next) with "repeat"
        applied: pages past the last show the last one, and with "next":
        "self" the last page's "next" link names the last page itself."""
        n = page_number(req.query)
        last = last_page(count, size)
        rule = self.faults.repeat_rule(req.target)
        shown = min(n, last) if rule else n
        start = (shown - 1) * size
        nxt = last if rule and rule.get("next") == "self" and n >= last else n + 1
        return nxt, start, min(start + size, count), rule is not None or n < last

    def catalogue(self, site, req, link):
        nxt, start, end, more = self.paged(req, site.total, site.catalogue_page_size)
        out = ['<div class="novel-list">']
        for i in range(start, end):
            b = site.book_at(i)
            href = esc(link(f"/book/{b.slug}"))
            title = esc(b.title)
            out.append(f'<div class="novel-item"><a class="cover-link" href="{href}">'
                       f'<figure class="novel-cover"><img src="{esc(b.cover)}" alt=""></figure></a>')
            if b.catalogue_card == "no_href":
                out.append(f'<h3 class="novel-title"><a title="{title}">{title}</a></h3>')
            elif b.catalogue_card == "empty_title":
                out.append(f'<h3 class="novel-title"><a href="{href}"> </a></h3>')
            elif b.catalogue_card != "no_heading":
                out.append(f'<h3 class="novel-title"><a href="{href}" title="{title}">'
                           f'{title}</a></h3>')
            out.append(f'<div class="novel-stats">{esc(b.count_text)}</div></div>')
        out.append("</div>")
        if more:
            out.append(f'<div class="pagination"><a class="prev" href="{esc(link(CATALOGUE_PATH))}">'
                       f'First</a> <a class="next" href="{esc(link(f"{CATALOGUE_PATH}?page={nxt}"))}">'
                       f'Next</a></div>')
        return "\n".join(out)

    def ranking(self, site, req, link):
        nxt, start, end, more = self.paged(req, len(site.ranking), site.ranking_page_size)
        out = ['<ul class="novel-list rank-list">']
        for i in range(start, end):
            b = site.book(site.ranking[i])
            out.append(ranking_card(b, link))
        out.append("</ul>")
        if more:
            out.append(f'<ul class="pagination"><li><a rel="next" '
                       f'href="{esc(link(f"{RANKING_PATH}?page={nxt}"))}">Next</a></li></ul>')
        return "\n".join(out)

    @staticmethod
    def book_page(b, link):
        m = b.missing
        out = ['<article id="novel"><div class="novel-header">']
        if "cover" not in m:
            out.append(f'<figure class="cover"><img src="{esc(b.cover)}" alt="{esc(b.title)}">'
                       '</figure>')
        out.append('<div class="novel-info">')
        if "title" not in m:
            # The site ends titles and names with a no-break space.
            out.append(f'<h1 class="novel-title text2row">{esc(b.title)}&nbsp;</h1>')
        if "author" not in m:
            out.append(f'<div class="author"><span>Author:</span> <a href="/author/x">'
                       f'<span class="author" itemprop="author">{esc(b.author)}&nbsp;</span></a></div>')
        out.append('<div class="header-stats">')
        if "chapter_count" not in m:
            out.append(f'<span><strong><span class="chapter-count">{esc(b.count_text)}</span>'
                       '</strong></span>')
        if "status" not in m:
            out.append(f'<span>Status: <span class="status">{esc(b.status)}</span></span>')
        out.append("</div>")
        if "genres" not in m:
            items = "".join(f'<li><a href="/genre-{esc(g.lower())}">{esc(g)}</a></li>'
                            for g in b.genres)
            out.append(f'<div class="categories genres"><h4>Genres</h4><ul>{items}</ul></div>')
        out.append("</div></div>")
        if "summary" not in m:
            paras = "\n".join(f"<p>{esc(line)}</p>" for line in b.summary.split("\n"))
            out.append(f'<div class="summary">\n{paras}\n</div>')
        out.append(f'<a class="button" href="{esc(link(f"/book/{b.slug}/chapters"))}">'
                   'All chapters</a></article>')
        return "\n".join(out)

    def chapter_list(self, site, b, req, base, link):
        listed = b.listed()
        nxt, start, end, more = self.paged(req, len(listed), site.chapter_list_page_size)
        out = [f'<h1 class="novel-title">{esc(b.title)}</h1>']
        if start >= end and b.past_end == "no_container":
            out.append("<p>No chapters here.</p>")
            return "\n".join(out)
        out.append('<ul class="chapter-list">')
        for i in range(start, end):
            c = listed[i]
            path = f"/book/{b.slug}/{segment(b.url_style, c)}"
            # Every third chapter is linked absolutely, the rest by the site's style.
            href = esc(base + path if c % 3 == 0 else link(path))
            title = esc(chapter_title(b.slug, c))
            out.append(f'<li><a href="{href}" title="{title}"><span class="chapter-no">{c}</span> '
                       f'<strong class="chapter-title">{title}</strong> '
                       f'<time class="chapter-update">{chapter_age(c)}</time></a></li>')
        out.append("</ul>")
        if more:
            out.append(f'<div class="pagination"><a rel="next" '
                       f'href="{esc(link(f"/book/{b.slug}/chapters?page={nxt}"))}">Next</a></div>')
        return "\n".join(out)

    @staticmethod
    def chapter_page(site, b, n, link):
        body = "\n".join(h for h, _ in chapter_paragraphs(b.slug, n, site.extra_paragraphs,
                                                          b.extra_blocks))
        container = 'class="content"' if n in b.no_content else 'id="content" class="chapter-content"'
        nav = []
        if n > 1:
            nav.append(f'<a rel="prev" href="{esc(link(f"/book/{b.slug}/{segment(b.url_style, n - 1)}"))}">Prev</a>')
        if n < b.chapters:
            nav.append(f'<a rel="next" href="{esc(link(f"/book/{b.slug}/{segment(b.url_style, n + 1)}"))}">Next</a>')
        return (f'<div class="chapter-header"><h2>{esc(chapter_title(b.slug, n))}</h2></div>\n'
                f'<div {container}>\n{body}\n</div>\n'
                f'<div class="chapter-nav">{" ".join(nav)}</div>')


def ranking_card(b, link):
    href = esc(link(f"/book/{b.slug}"))
    title = esc(b.title)
    kind = b.ranking_card
    if kind == "no_link":
        return f'<li class="novel-item"><div><h4 class="novel-title">{title}</h4></div></li>'
    cover = esc(b.cover)
    if "cover" in b.missing or kind == "no_cover":
        figure = ""
    elif kind == "src_only":
        figure = f'<figure class="novel-cover"><img src="{cover}" alt="{title}"></figure>'
    elif kind == "placeholder_only":
        figure = f'<figure class="novel-cover"><img class="lazy" src="{PLACEHOLDER}"></figure>'
    else:
        figure = (f'<figure class="novel-cover"><img class="lazy" src="{PLACEHOLDER}" '
                  f'data-src="{cover}" alt="{title}"></figure>')
    title_attr = "" if kind == "no_title" else f' title="{title}"'
    heading = "" if kind in ("no_heading", "no_title") else \
        f'<h4 class="novel-title text1row">{title}</h4>'
    return f'<li class="novel-item"><a href="{href}"{title_attr}>{figure}{heading}</a></li>'


def html_page(body, title="Novel Fire"):
    # A stylesheet and a logo on every page, which a browser asked to reject
    # them never requests (counted under /static/).
    text = ('<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
            f'<title>{esc(title)}</title>'
            '<link rel="stylesheet" href="/static/site.css">'
            '<script>window.dataLayer = window.dataLayer || [];</script></head>\n'
            '<body>\n<header><nav><a href="/"><img src="/static/logo.gif" alt="">Home</a></nav>'
            f'</header>\n{body}\n</body></html>\n')
    return fake_http.Response(200, text, "text/html; charset=utf-8")


def main():
    p = fake_http.common_args(__doc__.splitlines()[0])
    p.add_argument("--generate-books", type=int, help="number of generated books")
    p.add_argument("--chapters-per-book", type=int, help="chapters of each generated book")
    args = p.parse_args()
    config = fake_http.load_config(args.config)
    if args.generate_books is not None:
        config["generate_books"] = args.generate_books
    if args.chapters_per_book is not None:
        config["chapters_per_book"] = args.chapters_per_book
    try:
        app = SourceSite(config)
    except (ValueError, TypeError, re.error) as e:
        raise SystemExit(f"source_site: bad configuration: {e}")
    app.verbose = args.verbose
    fake_http.serve(app, args.port)


if __name__ == "__main__":
    main()
