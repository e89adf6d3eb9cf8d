#!/usr/bin/env python3
"""Clients for the load-and-faults benchmark (standard library only).

Each subcommand runs one scenario against an HTTP server on 127.0.0.1 and
prints one JSON object with its figures on standard output:

  idle-slow PORT --path P --idle N --slow M --seconds S
      N keep-alive connections that made one request and then stay idle, M
      clients that send their request headers one byte a second (each opens
      a new connection when the server cuts it), and meanwhile one request
      for P every 10 ms on a connection of its own: latency p50/p99/max.
  body PORT --pid PID --path P --mib N
      A POST of N MiB to P, once with Content-Length and once chunked, each
      on a fresh connection: the status of each and how much the server's
      resident memory (the sum over PID and its child processes) grew; then
      how much more it grew over ten more of each.
  disconnect PORT --path P | --path-file F --clients N
      N clients that ask for P and reset the connection after the first
      bytes of the reply; then 100 requests for /health must all answer 200.
  fetch PORT --path P | --path-file F --out FILE
      One request; the reply's body goes to FILE.
"""
import argparse
import asyncio
import json
import os
import socket
import struct
import sys
import time

# Replies may carry long header lines (a redirect of a long path).
LIMIT = 8 << 20


async def connect(port):
    return await asyncio.open_connection("127.0.0.1", port, limit=LIMIT)


def request(path, method="GET", extra=""):
    return (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n").encode()


async def read_reply(reader):
    """Reads one reply with a Content-Length body; returns (status, body)."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    chunked = False
    for line in lines[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == "content-length":
            length = int(v.strip())
        if k.strip().lower() == "transfer-encoding" and "chunked" in v.lower():
            chunked = True
    if chunked:
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).strip(), 16)
            body += await reader.readexactly(size + 2)
            if size == 0:
                return status, body
    return status, await reader.readexactly(length)


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    i = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[i]


async def idle_slow(args):
    port = args.port
    idle = []
    # Opened in batches so the listen backlog never overflows.
    for start in range(0, args.idle, 100):
        batch = await asyncio.gather(*[connect(port)
                                       for _ in range(start, min(args.idle, start + 100))])
        for r, w in batch:
            w.write(request(args.path))
        for r, w in batch:
            await read_reply(r)
        idle.extend(batch)

    stop = asyncio.Event()
    cut = 0

    async def slow_client():
        nonlocal cut
        text = request(args.path, extra="X-Slow: " + "s" * 64 + "\r\n")
        while not stop.is_set():
            try:
                r, w = await connect(port)
                for b in text:
                    if stop.is_set():
                        break
                    w.write(bytes([b]))
                    await w.drain()
                    await asyncio.sleep(1.0)
                w.close()
            except (ConnectionError, OSError):
                cut += 1
                await asyncio.sleep(0.1)

    slow = [asyncio.create_task(slow_client()) for _ in range(args.slow)]
    await asyncio.sleep(1.0)  # every slow client has started

    r, w = await connect(port)
    sock = w.get_extra_info("socket")
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    lat = []
    errors = 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        t0 = time.perf_counter()
        w.write(request(args.path))
        try:
            status, _ = await asyncio.wait_for(read_reply(r), 5)
            if status != 200:
                errors += 1
        except (asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError):
            errors += 1
            w.close()
            r, w = await connect(port)
            continue
        lat.append((time.perf_counter() - t0) * 1000.0)
        await asyncio.sleep(0.01)
    stop.set()
    for t in slow:
        t.cancel()
    await asyncio.gather(*slow, return_exceptions=True)

    # How many idle connections the server still holds open.
    alive = 0
    for ir, iw in idle:
        try:
            iw.write(request(args.path))
            status, _ = await asyncio.wait_for(read_reply(ir), 5)
            alive += status == 200
        except Exception:
            pass
        iw.close()
    w.close()
    lat.sort()
    return {"samples": len(lat), "errors": errors, "p50_ms": percentile(lat, 50),
            "p99_ms": percentile(lat, 99), "max_ms": lat[-1] if lat else None,
            "idle_still_open": alive, "slow_clients_cut": cut}


def rss_kib(pid):
    """Resident memory of a process and its children, in KiB."""
    total = 0
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def send_body(port, path, mib, chunked):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    size = mib << 20
    if chunked:
        head = request(path, "POST", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n")
    else:
        head = request(path, "POST", f"Content-Type: application/json\r\nContent-Length: {size}\r\n")
    piece = b"x" * (64 << 10)
    status = None
    try:
        s.sendall(head)
        sent = 0
        while sent < size:
            data = piece if not chunked else b"%x\r\n" % len(piece) + piece + b"\r\n"
            s.sendall(data)
            sent += len(piece)
        if chunked:
            s.sendall(b"0\r\n\r\n")
    except OSError:
        pass  # the server refused and closed before the body was all sent
    try:
        got = s.recv(4096)
        if got.startswith(b"HTTP/1."):
            status = int(got.split()[1])
    except OSError:
        pass
    s.close()
    return status


def body(args):
    out = {"rss_before_kib": rss_kib(args.pid)}
    out["status_content_length"] = send_body(args.port, args.path, args.mib, False)
    out["status_chunked"] = send_body(args.port, args.path, args.mib, True)
    time.sleep(0.5)
    out["rss_after_kib"] = rss_kib(args.pid)
    out["growth_kib"] = out["rss_after_kib"] - out["rss_before_kib"]
    # Ten more of each: what stays once the first one has warmed the paths.
    for _ in range(10):
        send_body(args.port, args.path, args.mib, False)
        send_body(args.port, args.path, args.mib, True)
    time.sleep(0.5)
    out["growth_after_ten_more_kib"] = rss_kib(args.pid) - out["rss_after_kib"]
    return out


async def disconnect(args):
    port = args.port
    linger = struct.pack("ii", 1, 0)  # close with a reset, as a client that goes away

    async def one():
        r, w = await connect(port)
        sock = w.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        w.write(request(args.path))
        got = 0
        try:
            got = len(await asyncio.wait_for(r.read(1024), 5))
        except Exception:
            pass
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        w.close()
        return got

    firsts = []
    for start in range(0, args.clients, 100):
        firsts += await asyncio.gather(*[one() for _ in range(start, min(args.clients, start + 100))])

    # A full reply, for its size.
    r, w = await connect(port)
    w.write(request(args.path))
    status, reply = await read_reply(r)
    ok = 0
    for _ in range(100):
        w.write(request("/health"))
        s, _ = await asyncio.wait_for(read_reply(r), 5)
        ok += s == 200
    w.close()
    return {"clients": args.clients, "got_first_bytes": sum(1 for g in firsts if g > 0),
            "reply_status": status, "reply_bytes": len(reply), "health_ok_after": ok}


async def fetch(args):
    r, w = await connect(args.port)
    w.write(request(args.path))
    status, reply = await read_reply(r)
    w.close()
    with open(args.out, "wb") as f:
        f.write(reply)
    return {"status": status, "bytes": len(reply)}


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    a = sub.add_parser("idle-slow")
    a.add_argument("port", type=int)
    a.add_argument("--path", default="/health")
    a.add_argument("--idle", type=int, default=1000)
    a.add_argument("--slow", type=int, default=100)
    a.add_argument("--seconds", type=float, default=20)
    b = sub.add_parser("body")
    b.add_argument("port", type=int)
    b.add_argument("--pid", type=int, required=True)
    b.add_argument("--path", default="/scrape/book")
    b.add_argument("--mib", type=int, default=8)
    d = sub.add_parser("disconnect")
    d.add_argument("port", type=int)
    for p in (d, sub.add_parser("fetch")):
        p.add_argument("--path-file", help="a file that holds the path (one too long for a command line)")
    f = sub.choices["fetch"]
    f.add_argument("port", type=int)
    f.add_argument("--path")
    f.add_argument("--out", required=True)
    d.add_argument("--path")
    d.add_argument("--clients", type=int, default=1000)
    args = ap.parse_args()
    if getattr(args, "path_file", None):
        with open(args.path_file) as f:
            args.path = f.read()
    if args.cmd == "idle-slow":
        out = asyncio.run(idle_slow(args))
    elif args.cmd == "body":
        out = body(args)
    elif args.cmd == "fetch":
        out = asyncio.run(fetch(args))
    else:
        out = asyncio.run(disconnect(args))
    json.dump(out, sys.stdout)
    print()


if __name__ == "__main__":
    main()
