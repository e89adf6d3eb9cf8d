#!/usr/bin/env python3
"""Writes a library holding one book of N chapters in the library's layout
(metadata.yaml, vol-0/<lo>-<hi>/chapter-<n>.md), each chapter about the size
of a web-novel chapter (~12 KB of Markdown with dialogue, emphasis and now and
then a table).

  make_library.py ROOT SLUG CHAPTERS
"""
import os
import sys
import zlib

WORDS = ("gate", "river", "sword", "lantern", "tower", "storm", "mirror", "garden", "crown",
         "ember", "shadow", "harbor", "oath", "comet", "forest", "anvil", "the", "and", "of",
         "a", "to", "in", "was", "she", "he", "it", "with", "for", "on", "at")


def words(seed, k):
    out, h = [], seed
    for _ in range(k):
        h = zlib.crc32(h.to_bytes(4, "little"))
        out.append(WORDS[h % len(WORDS)])
    return out


def chapter(slug, n):
    paras = []
    for p in range(40):
        w = words(n * 1000 + p, 45)
        text = " ".join(w).capitalize() + "."
        if p % 5 == 0:
            text = f'"{text}" he said -- and *{w[0]}* was **{w[1]}**...'
        paras.append(text)
        if p == 20 and n % 10 == 0:
            paras.append("| Stat | Value |\n|---|---|\n| STR | 10 |\n| AGI | 12 |")
    return f"# {n} Chapter {n}: The {w[0].capitalize()} 2 days ago\n\n" + "\n\n".join(paras) + "\n"


def main():
    root, slug, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    book = os.path.join(root, slug)
    os.makedirs(book, exist_ok=True)
    with open(os.path.join(book, "metadata.yaml"), "w") as f:
        f.write(f"slug: {slug}\ntitle: Bench Book\nauthor: Bench Author\nstatus: Ongoing\n"
                f"genres:\n  - Fantasy\nsummary: A long book.\ntotal_chapters: {count}\n"
                f"source_url: https://site.test/book/{slug}\n")
    for n in range(1, count + 1):
        lo = (n - 1) // 50 * 50 + 1
        d = os.path.join(book, "vol-0", f"{lo}-{lo + 49}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"chapter-{n}.md"), "w") as f:
            f.write(chapter(slug, n))


if __name__ == "__main__":
    main()
