"""What time-outs cost: calls that all end by their time-out, and the good
calls beside them, with aiohttp beside.

Three rows, each run in a fresh process of its own:

a. A stream: 1,000 awaited calls a second for 6 s to a silent server (it
   accepts, reads every request, never answers), timeout 3 s. From 3 s on,
   about 3,000 calls are in flight and a call times out every millisecond,
   so the CPU is taken over that steady window, 3 s to 6 s (3,000 calls
   started, about 3,000 ended by their time-out); the calls started after
   it are then left to end.
b. At once: 5,000 awaited calls started together to the same server, call
   i with a time-out of 1,000 + i ms: one time-out a millisecond from 1 s
   to 6 s, with fewer left in flight each time. CPU over the whole run,
   from before the first call is started to the end of the last; the
   summary also gives the module's threads' CPU from the first time-out
   (1 s) on, the part the starting of 5,000 connections weighs less on
   (on a busy machine the exchange threads may still be starting calls
   then: see "late").
c. Good calls beside: awaited calls to a server that answers at once (a
   small body, GET /midpoint), 64 in flight, for the 6 s of a stream of
   row (a) ("beside 1,000 time-outs/s"), and the same without the stream
   ("alone"): the good calls/s over the window 3 s to 6 s, and the CPU
   there.

For each run: the CPU seconds of the module's threads, the CPU seconds of
the main thread (the event loop's, where every call is started and
awaited), the calls that ended with a time-out error, and how late they
ended past their time-out (p50, p99 and max in ms, from the moment the
call was made on the loop). The module's time-out error is a NetworkError
whose text does not say why ("error sending request for url (...)"): one
that came no earlier than 20 ms before the call's time-out counts as
that time-out; any other outcome is listed below the table with its text
and count. aiohttp's is asyncio.TimeoutError. A note under the table also
says when a stream's loop was too busy to start its calls on time (more
than 50 ms late), and "load" is the machine's load average: others' work
on the machine inflates every figure.

"module thr" is the process's CPU (getrusage: every thread, the ones that
ended included) less the main thread's (its own clock) and less the
threads the process had before it imported the module or the peer. The
module does not name its threads, so they are told apart that way: the
measuring process starts no thread of its own. For aiohttp the same
column holds whatever threads it started (none for addresses given as IP
numbers, as here).

The calls: a veltrane call is `ClobClient(base_url=..., timeout_ms=...)
.markets().midpoint("t")`, each on a client object of its own, made before
the run: one object meters its calls to the route's quota (which would
spread the calls over seconds), and `timeout_ms` is a client's setting,
so each distinct time-out needs its own object anyway. The good calls of
(c) rotate over 1,024 client objects, each warmed by one call first (as
in bench/clients.py: at 20,000 calls/s, 20 a second per object, far under
its quota of about 135).
The peer is aiohttp, awaited, with the same time-outs
(`ClientTimeout(total=...)` per call): one session with no cap on its
connections for the calls that time out, one session of 64 connections
for the good calls. Every call, the module's or the peer's, is awaited in
a task of its own.

Descriptors: 3,000 to 5,000 calls in flight need a descriptor each, past
the usual soft limit of 1,024: every measuring process raises its soft
limit to its hard limit (whatever soft limit it was started with), the
module's and the peer's alike. The servers
run in processes of their own, outside the figures: the silent one on
asyncio (which also counts the requests that reached it, shown as
"reached"), the answering one tests/python/fakes/static.py's StaticServer
(2 processes).

Against a given build: `--module-path DIR` (repeatable) puts DIR, holding
a built `_veltrane*.so`, first on the module's path; without it, the
module is whatever PYTHONPATH finds (as `make bench` sets). With two or
more, each round runs every row with each build in turn, alternating, so
that a change and its baseline are measured in pairs on the same servers:

    git worktree add /tmp/base 71fc60a && make -C /tmp/base VENV=$PWD/.venv module
    PYTHONPATH=tests/python .venv/bin/python bench/time_outs.py --rounds 2 \\
        --module-path /tmp/base/build/dev/python --module-path build/dev/python

The summary then gives, per row, each build's median and its ratio to the
first build's.

Usage: python bench/time_outs.py [--module-path DIR]... [--rounds N]
       [--rows abc] [--only veltrane|peers]
(default: 1 round, every row, the module PYTHONPATH finds and the peer)
"""
from __future__ import annotations

import argparse
import json
import os
import re
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

RATE = 1000           # calls a second, rows (a) and (c)
STREAM_S = 6.0        # seconds of starting calls
WINDOW = (3.0, 6.0)   # the steady window, seconds from the stream's start
STREAM_TIMEOUT_MS = 3000
AT_ONCE = 5000        # row (b)
AT_ONCE_BASE_MS = 1000
GOOD_IN_FLIGHT = 64   # row (c)
GOOD_CLIENTS = 1024
# A veltrane NetworkError that comes no earlier than this before its call's
# time-out counts as that time-out (its text does not say why).
EARLY_S = 0.02
# A call still running this long after its time-out is reported as not ended.
GIVE_UP_S = 30
ROWS = {"a": "a. 1,000/s time out after 3 s",
        "b": "b. 5,000 at once, 1,000 + i ms",
        "c-alone": "c. good calls alone",
        "c-beside": "c. good calls beside 1,000 time-outs/s"}


def raise_limit() -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    top = hard if hard != resource.RLIM_INFINITY else 1 << 16
    if soft < top:
        resource.setrlimit(resource.RLIMIT_NOFILE, (top, hard))


def serve_silent() -> None:
    """The silent server (a process of its own): accepts, reads, never
    answers. Prints its URL, then for each line on stdin the requests that
    reached it since the last line."""
    raise_limit()
    import asyncio
    import threading

    count = {"connections": 0, "requests": 0}
    lock = threading.Lock()

    class Silent(asyncio.Protocol):
        def connection_made(self, transport):
            self.asked = False
            with lock:
                count["connections"] += 1

        def data_received(self, data):
            if not self.asked and b"\r\n\r\n" in data:
                self.asked = True
                with lock:
                    count["requests"] += 1

    async def main():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(Silent, "127.0.0.1", 0, backlog=8192)
        print(f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
        await asyncio.Event().wait()

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    for _ in sys.stdin:
        with lock:
            print(json.dumps(count), flush=True)
            count.update(connections=0, requests=0)


def task_ticks(tid: str) -> int | None:
    """utime + stime of one thread of this process, in clock ticks."""
    try:
        with open(f"/proc/self/task/{tid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def child(row: str, who: str, module_path: str, silent: str, good: str) -> None:
    """One run, in a process of its own; prints its report as JSON."""
    raise_limit()
    if module_path:
        sys.path.insert(0, os.path.abspath(module_path))
    hz = os.sysconf("SC_CLK_TCK")
    main_tid = str(os.getpid())
    before = set(os.listdir("/proc/self/task")) - {main_tid}

    import asyncio

    def cpu() -> dict:
        ru = resource.getrusage(resource.RUSAGE_SELF)
        pre = sum(t or 0 for t in (task_ticks(tid) for tid in before)) / hz
        return {"process": ru.ru_utime + ru.ru_stime, "main": time.thread_time(), "pre": pre,
                "threads": len(os.listdir("/proc/self/task"))}

    def spent(a: dict, b: dict) -> dict:
        main = b["main"] - a["main"]
        # Two clocks of different grain: a few milliseconds below zero is none.
        module = max(0.0, b["process"] - a["process"] - main - (b["pre"] - a["pre"]))
        return {"module": module, "main": main,
                "threads": b["threads"]}

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    peers = who != "veltrane"
    module_file = None
    if peers:
        import aiohttp

        async def sessions():
            return (aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0)),
                    aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=GOOD_IN_FLIGHT)))
        slow_session, good_session = loop.run_until_complete(sessions())

        def silent_call(timeout_ms: int):
            timeout = aiohttp.ClientTimeout(total=timeout_ms / 1000)

            async def call():
                async with slow_session.get(f"{silent}/midpoint", params={"token_id": "t"},
                                            timeout=timeout) as r:
                    r.raise_for_status()
                    await r.json()
            return call

        def good_calls():
            async def call():
                async with good_session.get(f"{good}/midpoint", params={"token_id": "t"}) as r:
                    r.raise_for_status()
                    await r.json()
            return [call]

        def timed_out(e: BaseException, took: float, timeout_s: float) -> bool:
            return isinstance(e, asyncio.TimeoutError)
    else:
        import _veltrane as v
        module_file = v.__file__

        def silent_call(timeout_ms: int):
            return v.ClobClient(base_url=silent, timeout_ms=timeout_ms).markets().midpoint

        def good_calls():
            return [v.ClobClient(base_url=good).markets().midpoint for _ in range(GOOD_CLIENTS)]

        def timed_out(e: BaseException, took: float, timeout_s: float) -> bool:
            # The module's NetworkError does not say why the exchange failed.
            return isinstance(e, v.NetworkError) and took >= timeout_s - EARLY_S

    start_lag = [0.0]  # how late the stream started a call, at most
    ends: list = []  # (outcome, seconds past the time-out) of each call to the silent server
    started = [0]

    async def timed(call, timeout_ms: int) -> None:
        start = time.monotonic()
        try:
            await (call("t") if not peers else call())
            ends.append(("answered", None))
        except Exception as e:  # noqa: BLE001 - any error is an outcome to count
            took = time.monotonic() - start
            if timed_out(e, took, timeout_ms / 1000):
                ends.append(("timeout", took - timeout_ms / 1000))
            else:
                text = re.sub(r"0x[0-9a-f]+", "0x..", f"{type(e).__name__}: {e}")
                ends.append((re.sub(r"127\.0\.0\.1:\d+", "<server>", text), took))

    tasks: list = []

    async def stream(calls: list, t0: float) -> None:
        """Starts calls[i] at t0 + i / RATE, those due together at once."""
        i = 0
        while i < len(calls):
            now = time.monotonic()
            due = min(len(calls), int((now - t0) * RATE) + 1)
            start_lag[0] = max(start_lag[0], now - (t0 + i / RATE))
            while i < due:
                tasks.append(asyncio.ensure_future(timed(calls[i], STREAM_TIMEOUT_MS)))
                i += 1
            started[0] = i
            if i < len(calls):
                await asyncio.sleep(max(0.0, t0 + i / RATE - time.monotonic()))

    good_done = [0]
    good_failed: dict = {}
    stop_good = [False]

    async def good_worker(fns: list, turn) -> None:
        while not stop_good[0]:
            fn = fns[next(turn) % len(fns)]
            try:
                await (fn("t") if not peers else fn())
                good_done[0] += 1
            except Exception as e:  # noqa: BLE001 - counted, and the row says so
                text = f"good call: {type(e).__name__}: {e}"
                good_failed[text] = good_failed.get(text, 0) + 1

    async def warm(fns: list) -> None:
        for i in range(0, len(fns), GOOD_IN_FLIGHT):
            await asyncio.gather(*((f("t") if not peers else f()) for f in fns[i:i + GOOD_IN_FLIGHT]))

    async def window(t0: float) -> tuple[dict, int, float]:
        await asyncio.sleep(max(0.0, t0 + WINDOW[0] - time.monotonic()))
        c0, g0, w0 = cpu(), good_done[0], time.monotonic()
        await asyncio.sleep(max(0.0, t0 + WINDOW[1] - time.monotonic()))
        c1, g1, w1 = cpu(), good_done[0], time.monotonic()
        return spent(c0, c1), g1 - g0, w1 - w0

    report: dict = {"module": module_file}
    if row in ("a", "c-beside", "c-alone"):
        n = int(RATE * STREAM_S) if row != "c-alone" else 0
        calls = [silent_call(STREAM_TIMEOUT_MS) for _ in range(n)]
        fns = good_calls() if row != "a" else []

        async def run():
            if fns:
                await warm(fns)
                await asyncio.sleep(0.1)
            t0 = time.monotonic()
            turn = iter(range(1 << 62))
            workers = [asyncio.ensure_future(good_worker(fns, turn))
                       for _ in range(GOOD_IN_FLIGHT if fns else 0)]
            measured = asyncio.ensure_future(window(t0))
            if n:
                await stream(calls, t0)
            used, good_n, wall = await measured
            stop_good[0] = True
            await asyncio.gather(*workers)
            pending = ()
            if tasks:
                _, pending = await asyncio.wait(tasks, timeout=STREAM_TIMEOUT_MS / 1000 + GIVE_UP_S)
            return used, good_n / wall, len(pending)
        used, good_rate, stuck = loop.run_until_complete(run())
        report.update(cpu=used, good=good_rate if row != "a" else None, calls=n, stuck=stuck)
    else:
        calls = [(silent_call(AT_ONCE_BASE_MS + i), AT_ONCE_BASE_MS + i) for i in range(AT_ONCE)]

        async def run():
            t0, c0 = time.monotonic(), cpu()
            for call, timeout_ms in calls:
                tasks.append(asyncio.ensure_future(timed(call, timeout_ms)))
            await asyncio.sleep(max(0.0, t0 + AT_ONCE_BASE_MS / 1000 - time.monotonic()))
            c1 = cpu()
            _, pending = await asyncio.wait(tasks, timeout=(AT_ONCE_BASE_MS + AT_ONCE) / 1000 + GIVE_UP_S)
            c2 = cpu()
            return spent(c0, c2), spent(c1, c2), len(pending)
        used, after_first, stuck = loop.run_until_complete(run())
        report.update(cpu=used, after_first=after_first, good=None, calls=AT_ONCE, stuck=stuck)
    if peers:
        loop.run_until_complete(slow_session.close())
        loop.run_until_complete(good_session.close())
    report["ends"] = ends
    report["start_lag"] = start_lag[0]
    with open("/proc/loadavg") as f:
        report["load"] = float(f.read().split()[0])  # others' work on the machine shows here
    report["good_failed"] = good_failed
    print(json.dumps(report), flush=True)
    if report["stuck"]:
        os._exit(0)  # a call that never ended must not hold the run's process


def run_child(args: list[str]) -> tuple[dict | None, str]:
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *args],
                          capture_output=True, text=True, timeout=300)
    if proc.returncode != 0 or not proc.stdout.strip():
        return None, f"the process failed (exit {proc.returncode})\n{proc.stderr[-2000:]}"
    return json.loads(proc.stdout.splitlines()[-1]), ""


def at(sorted_values: list, q: float) -> float:
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def median(values: list) -> float:
    s = sorted(values)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module-path", action="append", default=[],
                    help="a directory holding a built _veltrane (repeatable: builds alternate)")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--rows", default="abc", help="any of a, b, c")
    ap.add_argument("--only", choices=("veltrane", "peers"), default=None)
    args = ap.parse_args()
    raise_limit()
    builds = args.module_path or [""]
    rows = [r for r in ROWS if r[0] in args.rows]
    runs = ([("veltrane", b) for b in builds] if args.only != "peers" else []) \
        + ([("aiohttp", "")] if args.only != "veltrane" else [])

    from fakes.static import StaticServer

    good = StaticServer({"/midpoint": b'{"mid":"0.515"}'}, processes=2)
    silent = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve-silent"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    results = []
    try:
        silent_url = silent.stdout.readline().strip()
        if not silent_url:
            raise SystemExit("the silent server did not start")
        time.sleep(0.5)
        for r in range(1, args.rounds + 1):
            for row in rows:
                for who, build in runs:
                    report, failed = run_child([row, who, build, silent_url, good.url])
                    silent.stdin.write("\n")
                    silent.stdin.flush()
                    reached = json.loads(silent.stdout.readline())
                    results.append((r, row, who, build, report, failed, reached))
                    time.sleep(1.0)  # the closed connections' ends settle on the servers
    finally:
        silent.stdin.close()
        silent.wait(30)
        good.stop()

    labels = {b: (b if b else "PYTHONPATH") for b in builds}
    width = max(28, *(len(f"veltrane {x}") for x in labels.values()))
    print(f"\nWhat time-outs cost (awaited calls; CPU in seconds; late = ms past the call's time-out,"
          f" for the calls that ended by it; load = the machine's 1-minute load average at the run's"
          f" end). Rows a and c: CPU over the steady window {WINDOW[0]:g}-{WINDOW[1]:g} s of a"
          f" {STREAM_S:g} s stream; row b: the whole run.")
    for b in builds:
        if b:
            used = next((rep["module"] for _, _, _, bb, rep, _, _ in results if bb == b and rep), "?")
            print(f"  {labels[b]}: {used}")
    head = (f"{'row':<40} {'client':<{width}} {'round':>5} {'module thr':>10} {'loop thr':>8} {'threads':>7}"
            f" {'timed out':>11} {'reached':>7} {'late p50':>8} {'p99':>7} {'max':>7} {'good/s':>8} {'load':>5}")
    print(head)
    texts, missed = [], []
    figures: dict = {}
    for r, row, who, build, report, failed, reached in results:
        name = f"veltrane {labels[build]}" if who == "veltrane" else "aiohttp"
        line = f"{ROWS[row]:<40} {name:<{width}} {r:>5}"
        if report is None:
            print(f"{line} {failed.splitlines()[0]}")
            texts.append(f"{line}: {failed}")
            missed.append(f"{row} {name} round {r}: the process failed")
            continue
        ends = report["ends"]
        late = sorted(s * 1000 for o, s in ends if o == "timeout")
        n_out = len(late)
        others: dict = {}
        for o, _ in ends:
            if o != "timeout":
                others[o] = others.get(o, 0) + 1
        for o, k in others.items():
            texts.append(f"{ROWS[row]} {name} round {r}: {k:,} x {o}")
        for o, k in report["good_failed"].items():
            texts.append(f"{ROWS[row]} {name} round {r}: {k:,} x {o}")
            missed.append(f"{row} {name} round {r}: {k:,} good calls failed")
        used = report["cpu"]
        figures.setdefault((row, who, build), []).append(report)
        late_text = (f"{at(late, 0.5):>8.1f} {at(late, 0.99):>7.1f} {late[-1]:>7.1f}" if late
                     else f"{'-':>8} {'-':>7} {'-':>7}")
        good_text = f"{report['good']:>8,.0f}" if report["good"] is not None else f"{'-':>8}"
        calls = report["calls"]
        print(f"{line} {used['module']:>10.2f} {used['main']:>8.2f} {used['threads']:>7}"
              f" {n_out:>5,}/{calls:<5,} {reached['requests']:>7,} {late_text} {good_text} {report['load']:>5.1f}")
        if late and late[0] < -5:
            texts.append(f"{ROWS[row]} {name} round {r}: {sum(x < -5 for x in late):,} calls ended by a"
                         f" time-out more than 5 ms early (earliest {late[0]:.1f} ms)")
        if "after_first" in report:
            texts.append(f"{ROWS[row]} {name} round {r}: module thr from the first time-out (1 s) on:"
                         f" {report['after_first']['module']:.2f}, loop thr {report['after_first']['main']:.2f}")
        if report["start_lag"] > 0.05:
            texts.append(f"{ROWS[row]} {name} round {r}: the stream started a call up to"
                         f" {report['start_lag'] * 1000:,.0f} ms after it was due (the loop was busy)")
        if report["stuck"]:
            texts.append(f"{ROWS[row]} {name} round {r}: {report['stuck']:,} calls did not end")
        if who == "veltrane" and (n_out != calls or report["stuck"]):
            missed.append(f"{row} {name} round {r}: {n_out:,} of {calls:,} calls ended by their time-out")
    for t in texts:
        print(t)

    # Medians per row and build, and each build's ratio to the first one's.
    if len(builds) > 1 or args.rounds > 1:
        print("\nmedians over the rounds (ratio to the first build's)")
        for row in rows:
            base = figures.get((row, "veltrane", builds[0]))
            for who, build in runs:
                reps = figures.get((row, who, build))
                if not reps:
                    continue
                name = f"veltrane {labels[build]}" if who == "veltrane" else "aiohttp"
                mod = median([x["cpu"]["module"] for x in reps])
                lp = median([x["cpu"]["main"] for x in reps])
                text = f"{ROWS[row]:<40} {name:<{width}} module thr {mod:6.2f}  loop thr {lp:6.2f}"
                if "after_first" in reps[0]:
                    after = median([x["after_first"]["module"] for x in reps])
                    text += f" (module thr from 1 s on {after:5.2f})"
                if reps[0]["good"] is not None:
                    text += f"  good/s {median([x['good'] for x in reps]):8,.0f}"
                if base and who == "veltrane" and build != builds[0]:
                    bm = median([x["cpu"]["module"] for x in base])
                    bl = median([x["cpu"]["main"] for x in base])
                    text += f"   x{mod / bm:.2f} module, x{lp / bl:.2f} loop" if bm and bl else ""
                    if "after_first" in reps[0]:
                        ba = median([x["after_first"]["module"] for x in base])
                        text += f", x{after / ba:.2f} module from 1 s on" if ba else ""
                    if reps[0]["good"] is not None:
                        ratio = median([x["good"] for x in reps]) / median([x["good"] for x in base])
                        text += f", x{ratio:.2f} good/s"
                print(text)

    print("\ntargets (the module's rows): every call to the silent server ends by its time-out: "
          + ("ok" if not missed else "MISSED"))
    for m in missed:
        print(f"  missed: {m}")
    if missed:
        sys.exit(1)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve-silent"]:
        serve_silent()
    elif sys.argv[1:2] == ["--child"]:
        child(*sys.argv[2:7])
    else:
        main()
