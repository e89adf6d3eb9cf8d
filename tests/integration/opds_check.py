#!/usr/bin/env python3
"""Checks what e-reader apps read from a running quillery serve: the OPDS feeds
(as Atom, with python3-feedparser, and as XML, with xml.etree), every
acquisition link, paging, search, and the documents of a downloaded EPUB.

  opds_check.py feeds BASE_URL --books N [--book SLUG TITLE AUTHOR SUMMARY]
                [--search TERM COUNT] [--images N] [--head SLUG]
  opds_check.py epub FILE --title T --author A --summary S [--text PIECE ...]

Exits 0 when everything holds; otherwise prints what failed and exits 1.
"""
import argparse
import http.client
import io
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET
import zipfile

import feedparser

ACQUISITION = "http://opds-spec.org/acquisition"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
    return cond


def fetch(url):
    with urllib.request.urlopen(url, timeout=120) as r:
        return r.status, r.headers, r.read()


def parse_feed(url):
    status, headers, body = fetch(url)
    check(status == 200, f"{url}: status {status}")
    check("profile=opds-catalog" in headers.get("Content-Type", ""),
          f"{url}: content type {headers.get('Content-Type')}")
    try:
        ET.fromstring(body)
    except ET.ParseError as e:
        failures.append(f"{url}: not well-formed XML: {e}")
    feed = feedparser.parse(body)
    check(not feed.bozo, f"{url}: feedparser: {feed.get('bozo_exception')}")
    check(feed.version == "atom10", f"{url}: read as {feed.version!r}, not Atom 1.0")
    return feed


def links(item, rel):
    return [l for l in item.get("links", []) if l.get("rel") == rel]


def walk(base, path, download):
    return walk_url(base + path, download)


def walk_url(url, download=False):
    """Every entry of an acquisition feed, following next links."""
    entries, pages = [], 0
    while url and pages < 1000:
        feed = parse_feed(url)
        pages += 1
        for e in feed.entries:
            entries.append(e)
            acq = links(e, ACQUISITION)
            if check(len(acq) == 1 and acq[0].get("type") == "application/epub+zip",
                     f"{url}: entry {e.get('id')} has no single EPUB link") and download:
                target = urllib.parse.urljoin(url, acq[0]["href"])
                status, headers, body = fetch(target)
                check(status == 200 and headers.get("Content-Type") == "application/epub+zip",
                      f"{target}: status {status}, type {headers.get('Content-Type')}")
                try:
                    z = zipfile.ZipFile(io.BytesIO(body))
                    check(z.namelist()[0] == "mimetype" and z.testzip() is None,
                          f"{target}: not an intact EPUB")
                except zipfile.BadZipFile as err:
                    failures.append(f"{target}: {err}")
        nxt = links(feed.feed, "next")
        url = urllib.parse.urljoin(url, nxt[0]["href"]) if nxt else None
    return entries, pages


def all_links(body):
    """Every link element of a feed, as attribute dictionaries."""
    return [el.attrib for el in ET.fromstring(body).iter("{http://www.w3.org/2005/Atom}link")]


def conditional(url):
    """The feed answers 304 to its own validator."""
    status, headers, _ = fetch(url)
    etag = headers.get("ETag")
    if not check(status == 200 and etag, f"{url}: no ETag"):
        return
    req = urllib.request.Request(url, headers={"If-None-Match": etag})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            failures.append(f"{url}: {r.status} to its own validator, not 304")
    except urllib.error.HTTPError as e:
        check(e.code == 304, f"{url}: {e.code} to its own validator, not 304")


def feeds(args):
    base = args.base.rstrip("/")
    root = parse_feed(base + "/opds")
    subsections = {l["href"] for e in root.entries for l in e.get("links", [])}
    check(subsections == {base + "/opds/books", base + "/opds/recent", base + "/opds/popular"},
          f"start feed links {subsections}")
    check(any(l.get("rel") == "http://opds-spec.org/sort/new" for e in root.entries
              for l in e.get("links", [])), "recent is not marked sort/new")
    images = 0
    for path in ("/opds", "/opds/books", "/opds/recent", "/opds/popular", "/opds/search?q=a"):
        _, _, body = fetch(base + path)
        for l in all_links(body):
            href = l.get("href", "")
            check(href.startswith(base + "/"), f"{path}: link {href!r} is not absolute")
            if l.get("rel", "").startswith("http://opds-spec.org/image"):
                images += 1
                check(l.get("type", "").startswith("image/"), f"{path}: image link {href} has no type")
                if images <= 20:
                    status, headers, _ = fetch(href)
                    check(status == 200 and headers.get("Content-Type") == l.get("type"),
                          f"{href}: {status}, type {headers.get('Content-Type')} "
                          f"for a link of type {l.get('type')}")
        conditional(base + path)
    check(images >= args.images, f"{images} image links, want at least {args.images}")

    for path, download in (("/opds/books", True), ("/opds/recent", False)):
        entries, pages = walk(base, path, download)
        ids = [e.id for e in entries]
        check(len(ids) == args.books, f"{path}: {len(ids)} entries, want {args.books}")
        check(len(set(ids)) == len(ids), f"{path}: {len(ids) - len(set(ids))} entries repeat")
        check(pages == -(-args.books // 50), f"{path}: {pages} pages")
        if path == "/opds/books":
            titles = [e.title for e in entries]
            check(titles == sorted(titles, key=lambda t: t.encode()), f"{path}: not by title")
        else:
            times = [e.updated_parsed for e in entries]
            check(times == sorted(times, reverse=True), f"{path}: not newest first")
        if args.book:
            slug, title, author, summary = args.book
            mine = [e for e in entries if e.id == "urn:quillery:book:" + urllib.parse.quote(slug)]
            if check(len(mine) == 1, f"{path}: book {slug} not listed once"):
                e = mine[0]
                check(e.title == title, f"{path}: title read back as {e.title!r}")
                check(e.get("author") == author, f"{path}: author read back as {e.get('author')!r}")
                check(e.get("summary") == summary,
                      f"{path}: summary read back as {e.get('summary')!r}")

    # The search, as a client finds it from the description.
    status, _, body = fetch(base + "/opds/search.xml")
    desc = ET.fromstring(body)
    urls = desc.findall("{http://a9.com/-/spec/opensearch/1.1/}Url")
    if check(len(urls) == 1 and "{searchTerms}" in urls[0].get("template", ""),
             "OpenSearch description without a template"):
        if args.search:
            term, want = args.search[0], int(args.search[1])
            found, _ = walk_url(urls[0].get("template").replace(
                "{searchTerms}", urllib.parse.quote(term)))
            check(len(found) == want, f"search {term!r}: {len(found)} books, want {want}")
            check(all(term.lower() in (e.title + " " + e.get("author", "")).lower()
                      for e in found), f"search {term!r} finds books it should not")
    if args.head:
        # A HEAD answers from what the server keeps, without building the book.
        # The address without the chapter count redirects to the one with it.
        parts = urllib.parse.urlsplit(base)
        path = "/books/" + urllib.parse.quote(args.head) + "/epub"

        def head(p):
            conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
            start = time.monotonic()
            conn.request("HEAD", p)
            r = conn.getresponse()
            r.read()
            took = time.monotonic() - start
            conn.close()
            return r, took

        r, _ = head(path)
        if check(r.status == 302 and r.getheader("Location"), f"HEAD {path}: {r.status}"):
            path = r.getheader("Location")
            best = None
            for _ in range(5):
                r, took = head(path)
                check(r.status == 200 and r.getheader("Content-Type") == "application/epub+zip",
                      f"HEAD {path}: {r.status}")
                best = took if best is None else min(best, took)
            print(f"HEAD {path}: best of 5 {best * 1000:.1f} ms")
            check(best < 0.05, f"HEAD {path} took {best * 1000:.0f} ms, more than 50 ms")


def epub(args):
    z = zipfile.ZipFile(args.file)
    check(z.namelist()[0] == "mimetype", "mimetype is not first")
    docs = {}
    for name in z.namelist():
        if not name.endswith((".xml", ".xhtml", ".opf", ".ncx")):
            continue
        try:
            docs[name] = ET.fromstring(z.read(name))
        except ET.ParseError as e:
            failures.append(f"{name}: not well-formed XML: {e}")
            continue
        for el in docs[name].iter():
            local = el.tag.rsplit("}", 1)[-1]
            check(local not in ("script", "iframe", "object", "embed"), f"{name}: a {local} element")
            check(not any(k.lower().startswith("on") for k in el.attrib),
                  f"{name}: an event attribute on {local}")
    opf = docs.get("OEBPS/content.opf")
    if check(opf is not None, "no package document"):
        dc = "{http://purl.org/dc/elements/1.1/}"
        meta = opf.find("{http://www.idpf.org/2007/opf}metadata")
        check(meta.findtext(dc + "title") == args.title,
              f"dc:title read back as {meta.findtext(dc + 'title')!r}")
        check(meta.findtext(dc + "creator") == args.author,
              f"dc:creator read back as {meta.findtext(dc + 'creator')!r}")
        check(meta.findtext(dc + "description") == args.summary,
              f"dc:description read back as {meta.findtext(dc + 'description')!r}")
    chapter = docs.get("OEBPS/text/chapter-1.xhtml")
    if check(chapter is not None, "no chapter 1"):
        text = "".join(chapter.itertext())
        for piece in args.text:
            check(piece in text, f"chapter 1 lacks {piece!r}")


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("feeds")
    f.add_argument("base")
    f.add_argument("--books", type=int, required=True)
    f.add_argument("--book", nargs=4, metavar=("SLUG", "TITLE", "AUTHOR", "SUMMARY"))
    f.add_argument("--search", nargs=2, metavar=("TERM", "COUNT"))
    f.add_argument("--images", type=int, default=0, help="image links expected at least")
    f.add_argument("--head", metavar="SLUG", help="a book whose EPUB HEAD must answer in 50 ms")
    e = sub.add_parser("epub")
    e.add_argument("file")
    e.add_argument("--title", required=True)
    e.add_argument("--author", required=True)
    e.add_argument("--summary", required=True)
    e.add_argument("--text", action="append", default=[])
    args = p.parse_args()
    (feeds if args.cmd == "feeds" else epub)(args)
    for what in failures[:50]:
        print("FAIL:", what)
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
