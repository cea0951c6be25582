"""The system calls blocking calls make, counted by strace.

Two rows, each run in a fresh process of its own under `strace -f -c` (every
thread of the process), against a fast loopback server (a process of its
own, not traced):

  first call   a process's first blocking call: the module imported, a
               client object made, one call
  bursts       bursts of blocking calls from 8 threads: 50 bursts, each
               thread making one call per burst on a client object of its
               own (8 calls at once: the multi handles beyond the few kept
               idle are made and closed per call)

Each row's count is the process's system calls less those of the same
process without the calls (the module imported, the client made, the 8
threads started and joined): what the calls themselves cost. Beside the
total, the total less `futex` (how often threads meet on a lock varies from
run to run more than the work done), and the calls of the kinds that vary
most between builds. Each figure is the median over the runs; the totals of
each run are printed too.

Against an older build: `--old DIR`, a directory holding a built
`_veltrane*.so` (for instance build/dev/python of another checkout), runs
the same rows with it, printed beside ours, with their ratio.

Usage: python bench/syscalls.py [--old DIR] [--runs N] [--cores LIST]
(default: 5 runs; needs strace)
"""
from __future__ import annotations

import argparse
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from time_outs import median, raise_limit  # noqa: E402

THREADS, BURSTS = 8, 50
# How long the server holds each answer: the calls of a burst overlap.
HOLD_S = 0.02
ROWS = ["first call", "bursts"]
# Shown one by one beside the total.
KINDS = ["newfstatat", "fstat", "readlink", "openat", "close", "socketpair", "eventfd2", "poll", "ppoll",
         "epoll_wait", "futex", "getsockopt", "ioctl"]

SERVER = r"""
import asyncio, sys
HOLD = float(sys.argv[1])
body = b"[]"
answer = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n" + body

class Proto(asyncio.Protocol):
    def connection_made(self, t):
        self.t, self.buf = t, b""
    def data_received(self, data):
        self.buf += data
        while b"\r\n\r\n" in self.buf:
            _, self.buf = self.buf.split(b"\r\n\r\n", 1)
            asyncio.get_running_loop().call_later(HOLD, self.answer)
    def answer(self):
        if not self.t.is_closing():
            self.t.write(answer)

async def main():
    server = await asyncio.get_running_loop().create_server(Proto, "127.0.0.1", 0, backlog=1024)
    print(f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(main())
"""


def child(module_path: str, url: str, row: str, calls: bool) -> None:
    """One traced run: `row` with its calls, or without them (`calls`
    false: everything else the row does)."""
    raise_limit()
    if module_path:
        sys.path.insert(0, os.path.abspath(module_path))
    import threading

    import _veltrane as v

    if row == "first call":
        markets = v.GammaSync(base_url=url, timeout_ms=10000).markets()
        if calls:
            markets.list(limit=1)
        return
    barrier = threading.Barrier(THREADS)
    # A client object each: a client paces its calls to a route.
    clients = [v.GammaSync(base_url=url, timeout_ms=10000).markets() for _ in range(THREADS)]

    def caller(markets):
        for _ in range(BURSTS):
            barrier.wait()
            if calls:
                markets.list(limit=1)

    threads = [threading.Thread(target=caller, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def traced(module_path: str, url: str, row: str, calls: bool, cores: str) -> collections.Counter:
    with tempfile.NamedTemporaryFile(prefix="syscalls-", suffix=".txt", delete=False) as f:
        out = f.name
    try:
        cmd = ["strace", "-f", "-c", "-o", out, sys.executable, os.path.abspath(__file__), "--child",
               module_path, url, row, "1" if calls else "0"]
        if cores:
            cmd = ["taskset", "-c", cores] + cmd
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
        if p.returncode != 0:
            raise SystemExit(f"{row}: the traced run failed:\n{p.stderr[-2000:]}")
        counts: collections.Counter = collections.Counter()
        with open(out) as f:
            for line in f:
                # % time  seconds  usecs/call  calls  [errors]  syscall
                m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?([a-z_0-9]+)\s*$", line)
                if m and m.group(2) != "total":  # the summary's own last line
                    counts[m.group(2)] += int(m.group(1))
        return counts
    finally:
        os.unlink(out)


def measure(module_path: str, url: str, runs: int, cores: str) -> dict:
    """Each row's system calls (the median over `runs`): the total and the
    kinds shown."""
    out = {}
    for row in ROWS:
        totals, no_futex, kinds = [], [], collections.defaultdict(list)
        for _ in range(runs):
            with_calls = traced(module_path, url, row, True, cores)
            without = traced(module_path, url, row, False, cores)
            totals.append(sum(with_calls.values()) - sum(without.values()))
            no_futex.append(totals[-1] - (with_calls["futex"] - without["futex"]))
            for k in KINDS:
                kinds[k].append(with_calls[k] - without[k])
        out[row] = {"total": median(totals), "less futex": median(no_futex), "runs": totals,
                    **{k: median(v) for k, v in kinds.items()}}
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--old", default="", help="a directory holding an older build's _veltrane, shown beside")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cores", default="", help="pin the traced processes to these cores")
    ap.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        module_path, url, row, calls = args.child
        child(module_path, url, row, calls == "1")
        return
    if shutil.which("strace") is None:
        print("syscalls: strace is not installed; skipped")
        return
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(HOLD_S)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        url = server.stdout.readline().strip()
        builds = [("ours", "")]
        if args.old:
            builds.append(("old", args.old))
        results = {name: measure(path, url, args.runs, args.cores) for name, path in builds}
    finally:
        server.stdin.close()
        server.wait(timeout=10)
    print(f"system calls of blocking calls (strace -f -c, the process less the same without the calls; "
          f"median of {args.runs} runs; first call: one call; bursts: {BURSTS} bursts x {THREADS} threads)")
    head = f"{'row':<12} {'kind':<12} {'ours':>9}"
    if args.old:
        head += f" {'old':>9} {'ours/old':>9}"
    print(head)
    for row in ROWS:
        for kind in ["total", "less futex"] + KINDS:
            ours = results["ours"][row][kind]
            old = results["old"][row][kind] if args.old else None
            if kind in KINDS and ours == 0 and not old:
                continue
            line = f"{row if kind == 'total' else '':<12} {kind:<12} {ours:>9.0f}"
            if args.old:
                ratio = f"{ours / old:.2f}" if old else "-"
                line += f" {old:>9.0f} {ratio:>9}"
            print(line)
        runs = f"runs: ours {results['ours'][row]['runs']}"
        if args.old:
            runs += f", old {results['old'][row]['runs']}"
        print(f"{'':<12} {runs}")
    print(json.dumps({name: {row: {k: r[row][k] for k in ("total", "less futex")} for row in ROWS}
                      for name, r in results.items()}))


if __name__ == "__main__":
    main()
