"""What calls to a host name say when the descriptor table churns near full.

24 threads make blocking calls to this machine's own name (it must name a
single loopback IPv4 address here; else the run is skipped), on clients
with pool_size=0: no connection is kept, so every call connects anew. A
churn thread keeps the process's descriptor table within 6 descriptors of
full: it opens /dev/null until "Too many open files", then again and again
closes a few (1 to 6, at random), waits a moment (up to a millisecond) and
opens until the table is full again, taking what the calls gave back as
well. Calls refused a descriptor (for their socket, or for their name's
lookup) are to say so: "...: Too many open files".

Lookups are cached for 60 s: by libcurl in the multi handle that made them
(lost when that handle is closed), and by the module's own lookup, where
the build has one, for the whole process. How often the name is looked up
again, and so how often the churn meets a lookup rather than a socket,
depends on the build. Each run is a process of its own whose threads first
call once by the address (the module's threads and each thread's first
call made outside the churn), so that the name's first lookups fall under
the churn. The service counts the connections it accepts: the table shows
them per call, and the slowest call of the run.

Outcomes are counted by their text: answers; "...: Too many open files";
"...: Resource temporarily unavailable"; a bare NetworkError that names no
cause; others (listed). The target: every failure says "Too many open
files"; none says "Resource temporarily unavailable" or nothing.

The child runs under a soft limit of 1,024 descriptors (the usual default;
a higher one is only a longer table to fill); the service runs in a
process of its own, outside that table.

Usage: python bench/lookup_churn.py [--runs N] [--seconds S]
(default: 3 runs of 8 s; the full runs are --seconds 20)
"""
from __future__ import annotations

import argparse
import json
import os
import re
import resource
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from helpers import fill_table, own_name  # noqa: E402

THREADS = 24
# Each thread goes round a few clients: one client object admits one
# /midpoint call per 7.4 ms (its client-side quota), less than a thread
# that connects for every call can make.
CLIENTS_PER_THREAD = 8
SLACK = 6  # the most descriptors the churn leaves free
LIMIT = 1024
TIMEOUT_MS = 10_000
GIVE_UP_S = 60

TOO_MANY = ": Too many open files"
EAGAIN = ": Resource temporarily unavailable"
BARE = re.compile(r"^NetworkError: Network error: error sending request for url \([^)]*\)$")
KINDS = ("answers", "too many", "EAGAIN", "bare", "others")


def serve(host: str) -> None:
    """The service side (a process of its own): prints its port, then the
    count of connections accepted for every line read, until stdin closes."""
    from fakes.counting import CountingServer
    server = CountingServer(host=host)
    print(server.port, flush=True)
    for _ in sys.stdin:
        print(server.made, flush=True)
    server.stop()


def kind(text: str) -> str:
    if text == "ok":
        return "answers"
    if text.endswith(TOO_MANY):
        return "too many"
    if text.endswith(EAGAIN):
        return "EAGAIN"
    if BARE.match(text):
        return "bare"
    return "others"


def child(url: str, warm_url: str, seconds: float) -> None:
    """One run, in a process of its own; prints the outcomes as JSON."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT if hard == resource.RLIM_INFINITY
                                                 else min(LIMIT, hard), hard))
    import random
    import threading
    import time

    import _veltrane as v

    ready = threading.Barrier(THREADS + 1)
    go, stop = threading.Event(), threading.Event()
    counts = [dict() for _ in range(THREADS)]
    slowest = [0.0] * THREADS

    def caller(i: int) -> None:
        warm = v.ClobClientSync(base_url=warm_url, pool_size=0, timeout_ms=TIMEOUT_MS).markets()
        warm.midpoint("t")
        clients = [v.ClobClientSync(base_url=url, pool_size=0, timeout_ms=TIMEOUT_MS).markets()
                   for _ in range(CLIENTS_PER_THREAD)]
        mine = counts[i]
        ready.wait()
        go.wait()
        k = 0
        while not stop.is_set():
            began = time.monotonic()
            try:
                clients[k % CLIENTS_PER_THREAD].midpoint("t")
                text = "ok"
            except Exception as e:  # noqa: BLE001 - any error is an outcome to count
                text = f"{type(e).__name__}: {e}".replace(url, "<url>")
            slowest[i] = max(slowest[i], time.monotonic() - began)
            mine[text] = mine.get(text, 0) + 1
            k += 1

    held: list[int] = []
    churn_stop = threading.Event()

    def churn() -> None:
        rng = random.Random(7)
        fill_table(held)
        go.set()
        while not churn_stop.is_set():
            for _ in range(min(rng.randint(1, SLACK), len(held))):
                os.close(held.pop(rng.randrange(len(held))))
            time.sleep(rng.uniform(0, 0.001))
            fill_table(held)

    threads = [threading.Thread(target=caller, args=(i,), daemon=True) for i in range(THREADS)]
    for t in threads:
        t.start()
    ready.wait()
    churner = threading.Thread(target=churn, daemon=True)
    churner.start()
    go.wait()
    start = time.monotonic()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join(GIVE_UP_S)
    elapsed = time.monotonic() - start
    churn_stop.set()
    churner.join()
    for fd in held:
        os.close(fd)

    total: dict[str, int] = {}
    for mine in counts:
        for text, n in list(mine.items()):
            total[text] = total.get(text, 0) + n
    stuck = sum(t.is_alive() for t in threads)
    print(json.dumps({"outcomes": total, "seconds": elapsed, "slowest": max(slowest),
                      "stuck": stuck}), flush=True)
    if stuck:
        os._exit(0)  # a call that never ended must not hold the run's process


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=8.0)
    args = ap.parse_args()

    own = own_name()
    if own is None:
        print(f"skipped: this machine's name {socket.gethostname()!r} does not name a single"
              f" loopback IPv4 address here")
        return
    name, address = own

    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", address],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    rows = []
    try:
        port = int(server.stdout.readline())
        url, warm_url = f"http://{name}:{port}", f"http://{address}:{port}"

        def made() -> int:
            server.stdin.write("\n")
            server.stdin.flush()
            return int(server.stdout.readline())

        for r in range(1, args.runs + 1):
            before = made()
            proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", url,
                                   warm_url, str(args.seconds)],
                                  capture_output=True, text=True, timeout=args.seconds + 4 * GIVE_UP_S)
            connections = made() - before - THREADS  # less the warm-up calls by address
            if proc.returncode != 0 or not proc.stdout.strip():
                print(f"run {r}: the process failed (exit {proc.returncode})\n{proc.stderr}")
                rows.append(None)
                continue
            row = json.loads(proc.stdout.splitlines()[-1])
            row["connections"] = connections
            rows.append(row)
    finally:
        server.stdin.close()
        server.wait(30)

    print(f"\n{THREADS} threads calling {name} ({address}) with pool_size=0 under a soft limit of"
          f" {LIMIT:,}, the table kept within {SLACK} descriptors of full; runs of {args.seconds:g} s")
    print(f"{'run':>3} {'calls':>8} {'calls/s':>8} {'answers':>8} {'too many':>9} {'EAGAIN':>7}"
          f" {'bare':>6} {'others':>7} {'conns/call':>10} {'slowest':>8}")
    others: dict[str, int] = {}
    wrong = 0
    for r, row in enumerate(rows, 1):
        if row is None:
            wrong += 1
            continue
        by_kind = dict.fromkeys(KINDS, 0)
        for text, n in row["outcomes"].items():
            by_kind[kind(text)] += n
            if kind(text) == "others":
                others[text] = others.get(text, 0) + n
        calls = sum(by_kind.values())
        wrong += by_kind["EAGAIN"] + by_kind["bare"] + by_kind["others"] + row["stuck"]
        per_call = f"{row['connections'] / calls:>10.2f}" if calls else f"{'-':>10}"
        print(f"{r:>3} {calls:>8,} {calls / row['seconds']:>8,.0f} {by_kind['answers']:>8,}"
              f" {by_kind['too many']:>9,} {by_kind['EAGAIN']:>7,} {by_kind['bare']:>6,}"
              f" {by_kind['others']:>7,} {per_call} {row['slowest']:>7.2f}s"
              + (f"   {row['stuck']} threads did not end" if row["stuck"] else ""))
    for text, n in sorted(others.items(), key=lambda kv: -kv[1]):
        print(f"  other: {n:,} x {text}")
    print(f"target: every failure says \"Too many open files\"; none says \"Resource temporarily"
          f" unavailable\" or nothing: {'ok' if wrong == 0 else 'MISSED'}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(sys.argv[2])
    elif sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    else:
        main()
