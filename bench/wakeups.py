"""How often the event loop is woken for the answers of awaited calls.

An awaited call's answer is queued for its loop, and the loop is woken
through an eventfd it watches (loop.add_reader): only the answer that finds
the queue empty writes to it, and the loop takes every answer queued by
then in one read. The fewer wake-ups per call, the fewer context switches
and the less of the loop's time the answers take.

One row per build, in a fresh process each: 2,000 client objects to a fast
loopback server (2 processes), each warmed with one call (its connection
made), then 512 calls in flight (a coroutine per slot, each awaiting calls
back to back on clients taken in turn) for a fixed number of calls. Over
those calls:
  wake/call   the loop's wake-ups per call: the times its reader for the
              module's eventfd ran (each one read of the eventfd; a write
              that finds the eventfd already signalled is not a wake-up);
              counted in the loop (its add_reader is wrapped), so the
              module is run as it is
  calls/s     calls a second
  cs/call     context switches of the whole process per call (voluntary
              and involuntary, getrusage)
  cpu us/call CPU of the process per call (every thread), and of the
              loop's thread alone
Rounds alternate the builds; the summary gives each build's medians and
its ratio to the first build's.

Against given builds: `--module-path DIR` (repeatable) puts DIR, holding a
built `_veltrane*.so`, first on the module's path; none: the module on
PYTHONPATH. `--cores LIST` pins each child (and the server) to those cores,
for a run on shared cores.

Usage: python bench/wakeups.py [--module-path DIR]... [--rounds N]
       [--calls N] [--cores LIST]
(default: 3 rounds of 40,000 calls)
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
sys.path.insert(0, HERE)

from time_outs import median, raise_limit, task_ticks  # noqa: E402

CLIENTS = 2000
IN_FLIGHT = 512


def child(module_path: str, url: str, calls: int) -> None:
    raise_limit()
    if module_path:
        sys.path.insert(0, os.path.abspath(module_path))
    import asyncio
    import resource

    import _veltrane as v

    hz = os.sysconf("SC_CLK_TCK")
    main_tid = str(os.getpid())

    loop = asyncio.new_event_loop()
    wakeups = [0]
    plain_add_reader = loop.add_reader

    def add_reader(fd, callback, *args):
        def counted(*a):
            wakeups[0] += 1
            return callback(*a)
        return plain_add_reader(fd, counted, *args)

    loop.add_reader = add_reader

    async def main() -> dict:
        clients = [v.ClobClient(base_url=url, timeout_ms=30000) for _ in range(CLIENTS)]
        fns = [c.markets().midpoint for c in clients]
        for i in range(0, CLIENTS, IN_FLIGHT):
            await asyncio.gather(*(f("1") for f in fns[i:i + IN_FLIGHT]))
        turn = iter(range(calls))
        failed = [0]

        async def slot() -> None:
            for n in turn:
                try:
                    await fns[n % CLIENTS]("1")
                except Exception:
                    failed[0] += 1

        r0 = resource.getrusage(resource.RUSAGE_SELF)
        loop0 = task_ticks(main_tid)
        w0 = wakeups[0]
        t0 = time.perf_counter()
        await asyncio.gather(*(slot() for _ in range(IN_FLIGHT)))
        wall = time.perf_counter() - t0
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        loop1 = task_ticks(main_tid)
        cs = (r1.ru_nvcsw - r0.ru_nvcsw) + (r1.ru_nivcsw - r0.ru_nivcsw)
        cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
        return {"calls": calls, "failed": failed[0], "wakeups": wakeups[0] - w0, "wall": wall, "cs": cs,
                "cpu": cpu, "loop_cpu": ((loop1 or 0) - (loop0 or 0)) / hz, "load": os.getloadavg()[0]}

    print(json.dumps(loop.run_until_complete(main())), flush=True)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module-path", action="append", default=[])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--calls", type=int, default=40000)
    ap.add_argument("--cores", default="")
    args = ap.parse_args()
    raise_limit()
    if args.cores:
        os.sched_setaffinity(0, {int(c) for c in args.cores.split(",")})
    builds = args.module_path or [""]

    from fakes.static import StaticServer

    server = StaticServer({"/midpoint": b'{"mid":"0.5"}'}, processes=2)
    results: dict = {b: [] for b in builds}
    started = time.monotonic()
    print(f"wake-ups of the loop per awaited call: {IN_FLIGHT} in flight over {CLIENTS:,} clients, "
          f"{args.calls:,} calls a row")
    print(f"{'build':<32} {'round':>5} {'wake/call':>9} {'calls/s':>9} {'cs/call':>8} {'cpu us/call':>11} "
          f"{'loop us/call':>12} {'load':>5}")
    try:
        for r in range(1, args.rounds + 1):
            for b in builds:
                p = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", b, server.url,
                                    str(args.calls)], capture_output=True, text=True, timeout=600)
                name = b or "PYTHONPATH"
                if p.returncode != 0:
                    print(f"{name:<32} {r:>5}  failed (exit {p.returncode}): {p.stderr[-500:]}")
                    continue
                rep = json.loads(p.stdout.strip().splitlines()[-1])
                n = rep["calls"]
                row = {"wake": rep["wakeups"] / n, "rate": n / rep["wall"], "cs": rep["cs"] / n,
                       "cpu": rep["cpu"] / n * 1e6, "loop": rep["loop_cpu"] / n * 1e6}
                results[b].append(row)
                failed = f"  ({rep['failed']} failed)" if rep["failed"] else ""
                print(f"{name:<32} {r:>5} {row['wake']:9.3f} {row['rate']:9.0f} {row['cs']:8.2f} "
                      f"{row['cpu']:11.1f} {row['loop']:12.1f} {rep['load']:5.1f}{failed}", flush=True)
    finally:
        server.stop()
    if len(results[builds[0]]) and (len(builds) > 1 or args.rounds > 1):
        print("\nmedians over the rounds (ratio to the first build's)")
        base = {k: median([row[k] for row in results[builds[0]]]) for k in ("wake", "rate", "cs", "cpu", "loop")}
        for b in builds:
            if not results[b]:
                continue
            m = {k: median([row[k] for row in results[b]]) for k in base}
            ratio = "" if b == builds[0] else "  " + " ".join(
                f"{k} x{m[k] / base[k]:.2f}" for k in ("wake", "rate", "cs") if base[k])
            print(f"{b or 'PYTHONPATH':<32} {'':>5} {m['wake']:9.3f} {m['rate']:9.0f} {m['cs']:8.2f} "
                  f"{m['cpu']:11.1f} {m['loop']:12.1f}{ratio}")
    print(f"({time.monotonic() - started:.0f} s in all)")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()
