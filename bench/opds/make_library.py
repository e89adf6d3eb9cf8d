"""Writes a library of BOOKS books of CHAPTERS chapters each in the library's
layout (metadata.yaml, vol-0/<lo>-<hi>/chapter-<n>.md), short chapters, with
genres and statuses for the feeds' facets.

  make_library.py ROOT BOOKS CHAPTERS
"""
import os
import sys

GENRES = ("Fantasy", "Action", "Romance", "Mystery", "Sci-fi", "Drama")


def main():
    root, books, chapters = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    for b in range(books):
        slug = f"book-{b:04d}"
        d = os.path.join(root, slug)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "metadata.yaml"), "w") as f:
            f.write(f"slug: {slug}\ntitle: Novel {b}\nauthor: Author {b % 37}\n"
                    f"status: {'Ongoing' if b % 3 else 'Completed'}\n"
                    f"genres:\n  - {GENRES[b % len(GENRES)]}\n  - {GENRES[(b // 6) % len(GENRES)]}\n"
                    f"summary: The story of book {b}.\n"
                    f"source_url: https://site.test/book/{slug}\n")
        for n in range(1, chapters + 1):
            lo = (n - 1) // 50 * 50 + 1
            block = os.path.join(d, "vol-0", f"{lo}-{lo + 49}")
            if n == lo:
                os.makedirs(block, exist_ok=True)
            with open(os.path.join(block, f"chapter-{n}.md"), "w") as f:
                f.write(f"# {n} Chapter {n}: Part {n}\n\nText of chapter {n} of {slug}.\n")


if __name__ == "__main__":
    main()
