"""How late a call with a short time-out ends while the module makes room.

A process holds 4,000 live clients, each with one idle connection to
service A (one call each, answered). The rest of its descriptor table is
then filled (/dev/null, opened until "Too many open files"), and all 4,000
clients are dropped at once (del + gc): their connections queue to be
closed on the module's room thread. At that moment 8 blocking calls (one
thread each) and 8 awaited calls (one event loop) start, each on a fresh
client with timeout_ms=500, to service B. A call refused a descriptor
waits for room, and room comes from that thread as it works through the
thousands of connections it has to close.

"At that moment" is run both ways, since the room thread starts closing
as soon as the first client goes:
  drop, then calls: the calls start the moment del + gc returns. By then
      the room thread may have closed hundreds of connections already, and
      the calls find the table no longer full (the table line says whether
      it still was); the awaited calls still wait behind the closes queued
      on that thread, which is also an exchange thread.
  calls, then drop: the calls start first, with the table still full, and
      the clients are dropped once every call is under way, a few
      milliseconds later. The first calls refused a descriptor ask for
      room, and the room thread closes every idle connection of the
      process, the 4,000 of them, with the drop's closes queued behind;
      calls that start after the first closes may find room at once.

For each call: the time from its start to its end, and how it ended (an
answer, or the error's class and text). Per round, order and way the worst
end time is printed, with the outcomes; then the target: no call ends
later than 1.5 s after it started (three times its time-out). The filler
descriptors are given back once every call has ended.

Each round and order runs in a fresh process of its own, under a soft limit
of 8,192 descriptors (the hard limit allowing): the 4,000 idle connections
stay within the half of the limit that idle connections may hold. The
services run in processes of their own, outside that table.

Usage: python bench/room_wait.py [--rounds N] [--clients N] [--way mixed|blocking]
(default: 3 rounds of 4,000 clients, blocking and awaited in turn)
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from helpers import fill_table  # noqa: E402

LIMIT = 8192
TIMEOUT_MS = 500
TARGET_S = 1.5
CALLS = 8  # per way
ORDERS = ("drop, then calls", "calls, then drop")
# A call still running after this long is reported as not ended, and the
# round goes on without it.
GIVE_UP_S = 60


def child(limit: int, url_a: str, url_b: str, n: int, way: str, order: str) -> None:
    """One round in one order, in a process of its own; prints its results
    as JSON."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    import asyncio
    import gc
    import threading
    import time

    import _veltrane as v

    loop = asyncio.new_event_loop()

    def ended(call) -> tuple[str, float]:
        start = time.monotonic()
        try:
            call()
            result = "ok"
        except Exception as e:  # noqa: BLE001 - any error is an outcome to show
            result = f"{type(e).__name__}: {e}"
        return result, time.monotonic() - start

    async def ended_async(markets) -> tuple[str, float]:
        start = time.monotonic()
        try:
            await markets.midpoint("t")
            result = "ok"
        except Exception as e:  # noqa: BLE001 - any error is an outcome to show
            result = f"{type(e).__name__}: {e}"
        return result, time.monotonic() - start

    # The live clients, blocking and awaited in turn ("mixed") or blocking
    # alone, each with its one idle connection to A.
    blocking = [v.ClobClientSync(base_url=url_a).markets()
                for _ in range(n if way == "blocking" else (n + 1) // 2)]
    awaited = [v.ClobClient(base_url=url_a).markets() for _ in range(n - len(blocking))]
    first = [ended(lambda m=m: m.midpoint("t"))[0] for m in blocking]

    async def first_awaited():
        out = []
        for i in range(0, len(awaited), 500):
            out += await asyncio.gather(*(ended_async(m) for m in awaited[i:i + 500]))
        return [r for r, _ in out]
    first += loop.run_until_complete(first_awaited())
    answered = first.count("ok")
    fds_live = len(os.listdir("/proc/self/fd"))

    # The calls' fresh clients and threads are made before the table is
    # full: only the calls themselves meet it.
    sync_b = [v.ClobClientSync(base_url=url_b, timeout_ms=TIMEOUT_MS).markets() for _ in range(CALLS)]
    async_b = [v.ClobClient(base_url=url_b, timeout_ms=TIMEOUT_MS).markets() for _ in range(CALLS)]
    go = threading.Event()
    under_way = [False] * CALLS
    sync_results: list = [None] * CALLS

    def run_one(i: int) -> None:
        go.wait()
        under_way[i] = True
        sync_results[i] = ended(lambda: sync_b[i].midpoint("t"))

    threads = [threading.Thread(target=run_one, args=(i,), daemon=True) for i in range(CALLS)]
    for t in threads:
        t.start()

    held = fill_table([])

    def start_calls() -> list:
        go.set()
        tasks = [loop.create_task(ended_async(m)) for m in async_b]
        loop.run_until_complete(asyncio.sleep(0))  # each awaited call sent
        return tasks

    def drop() -> float:
        nonlocal blocking, awaited
        start = time.monotonic()
        blocking = awaited = None
        gc.collect()
        return time.monotonic() - start

    if order == ORDERS[0]:
        drop_s = drop()
        # Whether the table was still full as the first call started (a
        # free descriptor found here is given back at once).
        try:
            os.close(os.open("/dev/null", os.O_RDONLY))
            full = False
        except OSError:
            full = True
        tasks = start_calls()
    else:
        full = True  # nothing has been freed since the table was filled
        tasks = start_calls()
        while not all(under_way):
            time.sleep(0.0005)
        time.sleep(0.005)  # each blocking call into its attempt
        drop_s = drop()

    loop.run_until_complete(asyncio.wait(tasks, timeout=GIVE_UP_S))
    for t in threads:
        t.join(GIVE_UP_S)
    async_results = [t.result() if t.done() else (f"did not end in {GIVE_UP_S} s", None)
                     for t in tasks]
    sync_results = [r if r is not None else (f"did not end in {GIVE_UP_S} s", None)
                    for r in sync_results]
    for fd in held:
        os.close(fd)

    print(json.dumps({"answered": answered, "fds_live": fds_live, "filled": len(held),
                      "drop_s": drop_s, "full": full, "blocking": sync_results,
                      "awaited": async_results}), flush=True)
    if any(t.is_alive() for t in threads) or not all(t.done() for t in tasks):
        os._exit(0)  # a call that never ended must not hold the round's process


def tally(results: list) -> str:
    counts: dict[str, int] = {}
    for text, _ in results:
        counts[text] = counts.get(text, 0) + 1
    return "; ".join(f"{k} x{c}" for k, c in counts.items())


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--clients", type=int, default=4000)
    ap.add_argument("--way", choices=("mixed", "blocking"), default="mixed",
                    help="the live clients: blocking and awaited in turn, or blocking alone")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    limit = LIMIT if hard == resource.RLIM_INFINITY else min(LIMIT, hard)
    clients = args.clients
    if clients > limit // 2 - 64:
        # Past the idle connections' half of the limit, clients would lose
        # their connections before the drop.
        clients = limit // 2 - 64
        print(f"note: under a limit of {limit:,} descriptors, {clients:,} clients, not {args.clients:,}")
    # The services hold the other end of every connection.
    want = 2 * limit if hard == resource.RLIM_INFINITY else min(hard, 2 * limit)
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    from fakes.static import StaticServer
    a = StaticServer({"/midpoint": b'{"mid":"0.5"}'}, processes=1)
    b = StaticServer({"/midpoint": b'{"mid":"0.5"}'}, processes=1)
    rows = {}
    try:
        for r in range(1, args.rounds + 1):
            for order in ORDERS:
                proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child",
                                       str(limit), a.url, b.url, str(clients), args.way, order],
                                      capture_output=True, text=True, timeout=4 * GIVE_UP_S)
                if proc.returncode != 0 or not proc.stdout.strip():
                    print(f"round {r}, {order}: the process failed (exit {proc.returncode})\n"
                          f"{proc.stderr}")
                    rows[(r, order)] = None
                    continue
                rows[(r, order)] = json.loads(proc.stdout.splitlines()[-1])
    finally:
        a.stop()
        b.stop()

    print(f"\n{clients:,} live clients ({args.way}) with an idle connection each, dropped at once"
          f" with the table full; {CALLS} blocking and {CALLS} awaited calls, timeout_ms={TIMEOUT_MS},"
          f" soft limit {limit:,}; end = seconds from a call's start to its end")
    print(f"{'round':>5}  {'order':<17} {'way':<8} {'worst end':>9}  outcomes")
    worst_all = 0.0
    missed = False
    for (r, order), row in rows.items():
        if row is None:
            missed = True
            continue
        for way in ("blocking", "awaited"):
            results = [(text.replace(b.url, "B"), s) for text, s in row[way]]
            times = [s for _, s in results if s is not None]
            worst = max(times) if len(times) == len(results) else None
            if worst is None:
                missed = True
            else:
                worst_all = max(worst_all, worst)
            worst_cell = f"{worst:>8.3f}s" if worst is not None else f"{'never':>9}"
            print(f"{r:>5}  {order:<17} {way:<8} {worst_cell}  {tally(results)}")
        print(f"{'':>5}  {'':<17} table full as the first call started: {'yes' if row['full'] else 'no'};"
              f" {row['answered']:,} of {clients:,} first calls answered,"
              f" {row['fds_live']:,} descriptors open, {row['filled']:,} filler,"
              f" del + gc {row['drop_s']:.3f} s")
    ok = not missed and worst_all <= TARGET_S
    print(f"target: every call ends within {TARGET_S} s of its start: worst {worst_all:.3f} s"
          f"  {'ok' if ok else 'MISSED'}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6], sys.argv[7])
    else:
        main()
