#!/usr/bin/env python3
"""Checks a downloaded EPUB with the tools readers' software is built on.

  reader_tools_check.py ace EPUB ACE_CLI
      DAISY Ace reports no violation; and, as a control that the checker
      looks, the same EPUB without its accessibility metadata is reported.
  reader_tools_check.py calibre EPUB TITLE AUTHOR LANGUAGE
      calibre converts it to AZW3 and back with one cover page, and keeps
      the title, author, language and date.

Exits 0 when everything holds; otherwise prints what failed and exits 1.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
    return cond


def ace_violations(ace, epub, out):
    env = dict(os.environ, PUPPETEER_EXECUTABLE_PATH="/usr/bin/chromium")
    r = subprocess.run([ace, "-s", "-f", "-o", out, epub], env=env, capture_output=True,
                       text=True, timeout=600)
    if not check(r.returncode == 0, f"ace exited {r.returncode}: {r.stderr[-2000:]}"):
        return None
    with open(os.path.join(out, "report.json")) as f:
        report = json.load(f)
    found = []
    for doc in report.get("assertions", []):
        for a in doc.get("assertions", []):
            found.append(a["earl:test"]["dct:title"])
    return found


def ace(args):
    with tempfile.TemporaryDirectory() as tmp:
        found = ace_violations(args[1], args[0], os.path.join(tmp, "report"))
        if found is not None:
            check(not found, f"ace reports {sorted(set(found))}")
        # The control: without its accessibility statement the book is faulted.
        bare = os.path.join(tmp, "bare.epub")
        with zipfile.ZipFile(args[0]) as zin, zipfile.ZipFile(bare, "w") as zout:
            for item in zin.infolist():
                data = zin.read(item.filename)
                if item.filename.endswith(".opf"):
                    data = re.sub(rb'<meta property="schema:[^"]*">[^<]*</meta>\n', b"", data)
                zout.writestr(item, data)
        found = ace_violations(args[1], bare, os.path.join(tmp, "control"))
        if found is not None:
            check("metadata-accessmode" in found,
                  f"ace did not miss the accessibility metadata: {sorted(set(found))}")


def calibre(args):
    epub, title, author, language = args
    with tempfile.TemporaryDirectory() as tmp:
        azw3 = os.path.join(tmp, "book.azw3")
        r = subprocess.run(["ebook-convert", epub, azw3], capture_output=True, text=True,
                           timeout=600)
        if not check(r.returncode == 0, f"ebook-convert to AZW3: {r.stdout[-2000:]}"):
            return
        meta = subprocess.run(["ebook-meta", azw3], capture_output=True, text=True,
                              timeout=120).stdout
        fields = {}
        for line in meta.splitlines():
            if ":" in line:
                k, v = line.split(":", 1)
                fields[k.strip()] = v.strip()
        check(fields.get("Title") == title, f"title read back as {fields.get('Title')!r}")
        check(fields.get("Author(s)", "").startswith(author),
              f"author read back as {fields.get('Author(s)')!r}")
        check(fields.get("Languages") == language, f"language read back as {fields.get('Languages')!r}")
        check(re.match(r"\d{4}-\d\d-\d\d", fields.get("Published", "")),
              f"no date: {fields.get('Published')!r}")
        back = os.path.join(tmp, "back.epub")
        r = subprocess.run(["ebook-convert", azw3, back], capture_output=True, text=True,
                           timeout=600)
        if not check(r.returncode == 0, f"ebook-convert back to EPUB: {r.stdout[-2000:]}"):
            return
        pages = 0
        with zipfile.ZipFile(back) as z:
            for name in z.namelist():
                if name.endswith((".html", ".xhtml", ".htm")):
                    if re.search(rb"<(img|image)\b", z.read(name)):
                        pages += 1
        check(pages == 1, f"{pages} pages with the cover image after conversion, want 1")


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    {"ace": ace, "calibre": calibre}[cmd](args)
    for what in failures:
        print("FAIL:", what)
    if failures:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
