#!/usr/bin/env python3
"""The peer: Python's zipfile packing the files of an unpacked EPUB into an
EPUB again ("mimetype" first and stored, the rest deflated at level 6), as an
EPUB tool that already has its documents on disk would. Prints
"<seconds> <peak RSS growth in KiB>".

  zip_peer.py DIR OUT
"""
import os
import resource
import sys
import time
import zipfile


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    src, out = sys.argv[1], sys.argv[2]
    names = []
    for base, _, files in os.walk(src):
        for name in files:
            names.append(os.path.relpath(os.path.join(base, name), src))
    names.sort(key=lambda n: (n != "mimetype", n))
    before = rss_kib()
    t0 = time.perf_counter()
    with zipfile.ZipFile(out, "w") as z:
        for n in names:
            if n == "mimetype":
                z.write(os.path.join(src, n), n, compress_type=zipfile.ZIP_STORED)
            else:
                z.write(os.path.join(src, n), n, compress_type=zipfile.ZIP_DEFLATED,
                        compresslevel=6)
    elapsed = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"{elapsed:.3f} {max(0, peak - before)}")


if __name__ == "__main__":
    main()
