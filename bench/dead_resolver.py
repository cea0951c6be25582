"""Calls to host names whose name server never answers, beside calls to a
healthy server by its address, with aiohttp beside.

A stand-in name server (a UDP socket on a loopback address, in this
process) takes every query and answers none. Each run is a process of its
own in a mount namespace where a resolv.conf naming that server alone (the
system gives a query up after 5 s, asked once), an nsswitch.conf (hosts:
files, then DNS) and the system's hosts file are bound over the system's,
under a soft limit of 1,024 descriptors (the usual default). For the
length of the run (30 s by default):

- 200 calls a second, each with a 1 s time-out, to that name server's
  names: one name for every call ("one name"), or a name of its own for
  each call ("a name each"). Blocking calls are made by a pool of threads,
  started before the run (300, more than are ever busy: 200 calls a second
  of 1 s each); awaited calls are tasks on one event loop, started on
  time.
- 10 calls a second to a healthy server by its address, each on a new
  connection (pool_size=0; for aiohttp a connector that keeps none), with
  a 5 s time-out: blocking calls on a few threads of their own, awaited
  calls as tasks beside the others. Every one is to answer.

Each call's client is a client object of its own: one object meters its
calls to the route's quota. The peer is aiohttp, awaited, in the same
shape: one session with no cap on its connections, its default resolver
(the event loop's executor), the same name server.

A thread of the child samples, every 50 ms, the threads (/proc/self/task)
and descriptors (/proc/self/fd, less the listing's own; the limit when
the listing itself is refused one) of its process. "base" is what it held
once everything but the calls was made: the interpreter's, the sampling
thread, the caller threads, and the module's threads and its own few
descriptors after one call of each kind by address; "peak" is the most
sampled during the run; "after" 2 s after the last call ended. The parent
times the child's exit after its report.

Targets (the module's rows): lookups hold at most LOOKUP_THREADS threads
and the sockets of as many lookups, at most two descriptors each (the
module's documented bound), so that the peak threads stay within base +
LOOKUP_THREADS (the module's own threads are in base) and the peak
descriptors within base + 2 x LOOKUP_THREADS + the healthy calls'
sockets (and, blocking, the multi handles caller threads may drive, each
with the wake-up the linked libcurl takes); every healthy call answers;
every call to the dead names ends by its time-out at the latest, none
saying that a resource ran out: by its time-out, or earlier where the
one lookup of its name that it joined was given up (the system gives a
query up after 5 s; "one name" only). A missed target is printed and
makes the exit status 1.

The healthy server runs in a process of its own, outside the child's table.

Usage: python bench/dead_resolver.py [--seconds S] [--only veltrane|peers]
(default: runs of 30 s, every row)
"""
from __future__ import annotations

import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from helpers import NSSWITCH, NameServer, bind_over, bind_over_refused, multi_wake_up  # noqa: E402

LIMIT = 1024
DEAD_RATE, DEAD_TIMEOUT_S = 200, 1.0
HEALTHY_RATE, HEALTHY_TIMEOUT_S = 10, 5.0
CALLERS, HEALTHY_CALLERS = 300, 4
SAMPLE_S = 0.05
AFTER_S = 2.0
# A call still running this long after the run is reported as not ended.
GIVE_UP_S = 30
# How long the parent waits for a child to exit after its report.
EXIT_WAIT_S = 30

# The bound of the module's lookups: threads, and the descriptors of the
# lookups they run (one or two each).
LOOKUP_THREADS = 16
LOOKUP_DESCRIPTORS = 2 * LOOKUP_THREADS
# Blocking callers' multi handles: at most a thirty-second of the limit,
# each with the wake-up the linked libcurl takes (counted at run time).
CALLER_HANDLES = LIMIT // 32

DEAD = "dead.veltrane.test"
TOO_MANY = "Too many open files"
ROWS = [("one", "blocking", "veltrane"), ("one", "awaited", "veltrane"), ("one", "awaited", "aiohttp"),
        ("each", "blocking", "veltrane"), ("each", "awaited", "veltrane"), ("each", "awaited", "aiohttp")]
NAMES = {"one": "one name", "each": "a name each"}


def serve() -> None:
    """The healthy server (a process of its own): prints its port, then
    serves until stdin closes."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 1 << 16, hard))
    from fakes.counting import CountingServer
    server = CountingServer()
    print(server.port, flush=True)
    for _ in sys.stdin:
        pass
    server.stop()


def child(names: str, way: str, who: str, port: int, seconds: float) -> None:
    """One run, in a process of its own; prints its report as JSON."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE,
                       (LIMIT if hard == resource.RLIM_INFINITY else min(LIMIT, hard), hard))
    import asyncio
    import queue

    healthy = f"http://127.0.0.1:{port}"

    def dead(i: int) -> str:
        return f"http://{DEAD}:{port}" if names == "one" else f"http://n{i}.{DEAD}:{port}"

    def fds() -> int:
        try:
            return len(os.listdir("/proc/self/fd")) - 1  # less the listing's own
        except OSError:  # the listing was refused its descriptor: the table is full
            return LIMIT

    def threads() -> int:
        try:
            return len(os.listdir("/proc/self/task"))
        except OSError:
            return 0

    peak = {"threads": 0, "fds": 0}
    sampling = threading.Event()

    def sample() -> None:
        while True:
            if sampling.is_set():
                peak["threads"] = max(peak["threads"], threads())
                peak["fds"] = max(peak["fds"], fds())
            time.sleep(SAMPLE_S)

    threading.Thread(target=sample, daemon=True).start()

    def text(e: BaseException) -> str:
        return f"{type(e).__name__}: {e}"

    dead_ends: list = []  # (outcome, seconds)
    healthy_ends: list = []
    loop = asyncio.new_event_loop()

    if who == "veltrane":
        import _veltrane as v

        def blocking(base: str, timeout_s: float, **kw):
            markets = v.ClobClientSync(base_url=base, timeout_ms=int(timeout_s * 1000), **kw).markets()
            return lambda: markets.midpoint("t")

        def awaited(base: str, timeout_s: float, **kw):
            markets = v.ClobClient(base_url=base, timeout_ms=int(timeout_s * 1000), **kw).markets()
            return lambda: markets.midpoint("t")
        healthy_kw = {"pool_size": 0}
    else:
        import aiohttp

        async def open_session():
            return aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0, force_close=True))
        session = loop.run_until_complete(open_session())

        def awaited(base: str, timeout_s: float, **kw):
            async def call():
                async with session.get(f"{base}/midpoint", params={"token_id": "t"},
                                       timeout=aiohttp.ClientTimeout(total=timeout_s)) as r:
                    r.raise_for_status()
                    await r.json()
            return call
        healthy_kw = {}

    def timed(call) -> tuple[str, float]:
        start = time.monotonic()
        try:
            call()
            result = "ok"
        except Exception as e:  # noqa: BLE001 - any error is an outcome to count
            result = text(e)
        return result, time.monotonic() - start

    async def timed_async(call) -> tuple[str, float]:
        start = time.monotonic()
        try:
            await call()
            result = "ok"
        except Exception as e:  # noqa: BLE001 - any error is an outcome to count
            result = text(e)
        return result, time.monotonic() - start

    n_dead, n_healthy = int(seconds * DEAD_RATE), int(seconds * HEALTHY_RATE)
    late = [0.0]
    workers: list[threading.Thread] = []
    if way == "blocking":
        jobs: queue.Queue = queue.Queue()
        healthy_jobs: queue.Queue = queue.Queue()

        def work(q: queue.Queue, ends: list) -> None:
            while (job := q.get()) is not None:
                ends.append(timed(job()))
        workers = ([threading.Thread(target=work, args=(jobs, dead_ends), daemon=True) for _ in range(CALLERS)]
                   + [threading.Thread(target=work, args=(healthy_jobs, healthy_ends), daemon=True)
                      for _ in range(HEALTHY_CALLERS)])
        for t in workers:
            t.start()
        # The module's threads, and a call of each kind made outside the run.
        timed(blocking(healthy, HEALTHY_TIMEOUT_S, **healthy_kw))
        timed(blocking(healthy, DEAD_TIMEOUT_S))
    else:
        loop.run_until_complete(timed_async(awaited(healthy, HEALTHY_TIMEOUT_S, **healthy_kw)))
        loop.run_until_complete(timed_async(awaited(healthy, DEAD_TIMEOUT_S)))

    time.sleep(0.2)
    base = {"threads": threads(), "fds": fds()}
    sampling.set()
    start = time.monotonic()
    if way == "blocking":
        # One schedule for both kinds: each call is handed out when due.
        due = sorted([(i / DEAD_RATE, "dead", i) for i in range(n_dead)]
                     + [(i / HEALTHY_RATE, "healthy", i) for i in range(n_healthy)])
        for at, kind, i in due:
            wait = start + at - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            late[0] = max(late[0], -wait)
            if kind == "dead":
                jobs.put(lambda i=i: blocking(dead(i), DEAD_TIMEOUT_S))
            else:
                healthy_jobs.put(lambda: blocking(healthy, HEALTHY_TIMEOUT_S, **healthy_kw))
        for _ in range(CALLERS):
            jobs.put(None)
        for _ in range(HEALTHY_CALLERS):
            healthy_jobs.put(None)
        deadline = time.monotonic() + GIVE_UP_S
        for t in workers:
            t.join(max(0.0, deadline - time.monotonic()))
        stuck = sum(t.is_alive() for t in workers)
    else:
        async def run() -> int:
            tasks = []

            async def one(kind: str, make, ends: list) -> None:
                ends.append(await timed_async(make()))

            async def schedule(rate: int, n: int, kind: str, make, ends: list) -> None:
                for i in range(n):
                    wait = start + i / rate - time.monotonic()
                    if wait > 0:
                        await asyncio.sleep(wait)
                    late[0] = max(late[0], -wait)
                    tasks.append(asyncio.ensure_future(one(kind, lambda i=i: make(i), ends)))
            await asyncio.gather(
                schedule(DEAD_RATE, n_dead, "dead", lambda i: awaited(dead(i), DEAD_TIMEOUT_S), dead_ends),
                schedule(HEALTHY_RATE, n_healthy, "healthy",
                         lambda i: awaited(healthy, HEALTHY_TIMEOUT_S, **healthy_kw), healthy_ends))
            done, pending = await asyncio.wait(tasks, timeout=GIVE_UP_S)
            return len(pending)
        stuck = loop.run_until_complete(run())
    elapsed = time.monotonic() - start
    sampling.clear()
    time.sleep(AFTER_S)
    after = {"threads": threads(), "fds": fds()}
    if who != "veltrane":
        loop.run_until_complete(session.close())
    print(json.dumps({"base": base, "peak": peak, "after": after, "seconds": elapsed, "late": late[0],
                      "calls": [n_dead, n_healthy], "dead": dead_ends, "healthy": healthy_ends,
                      "stuck": stuck}), flush=True)
    if stuck:
        os._exit(0)  # a call that never ended must not hold the run's process


def run_child(command: list[str], args: list[str], seconds: float) -> tuple[dict | None, str, float | None]:
    """Runs one child; returns its report, what went wrong, if anything, and
    the seconds it took to exit after its report (None: killed)."""
    proc = subprocess.Popen([*command, sys.executable, os.path.abspath(__file__), "--child", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out = proc.stdout.readline()
    reported = time.monotonic()
    try:
        rest, err = proc.communicate(timeout=EXIT_WAIT_S)
        exit_s = time.monotonic() - reported
    except subprocess.TimeoutExpired:
        proc.kill()
        rest, err = proc.communicate()
        exit_s = None
    if not out.strip():
        return None, f"the process failed (exit {proc.returncode})\n{err}", exit_s
    report = json.loads(out)
    if exit_s is not None and proc.returncode != 0:
        return report, f"the process exited with {proc.returncode}\n{err}", exit_s
    return report, "", exit_s


def tidy(text: str, port: int) -> str:
    """A failure's text with the ports and each call's own name left out, so
    that alike failures count together."""
    text = re.sub(r"n\d+\." + re.escape(DEAD), "n<i>." + DEAD, text).replace(str(port), "<port>")
    return re.sub(r"0x[0-9a-f]+", "0x..", text)


def tally(ends: list, port: int) -> dict[str, int]:
    counts: dict[str, int] = {}
    for result, _ in ends:
        if result != "ok":
            result = tidy(result, port)
            counts[result] = counts.get(result, 0) + 1
    return dict(sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--only", choices=("veltrane", "peers"), default=None)
    args = ap.parse_args()
    rows = [r for r in ROWS if args.only is None or (r[2] == "veltrane") == (args.only == "veltrane")]

    try:
        name_server = NameServer(None)
    except OSError as e:
        print(f"skipped: no stand-in name server here: {e}")
        return
    server = None
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        with open("/etc/hosts") as f:
            texts = {"/etc/hosts": f.read(), "/etc/resolv.conf": name_server.resolv_conf(),
                     "/etc/nsswitch.conf": NSSWITCH}
        files = {}
        for path, content in texts.items():
            files[path] = os.path.join(tmp, os.path.basename(path))
            with open(files[path], "w") as f:
                f.write(content)
        if (why := bind_over_refused(files)) is not None:
            name_server.close()
            print(f"skipped: {why}")
            return
        try:
            server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            port = int(server.stdout.readline())
            for names, way, who in rows:
                report, failed, exit_s = run_child(bind_over(files),
                                                   [names, way, who, str(port), str(args.seconds)], args.seconds)
                results.append((names, way, who, report, failed, exit_s))
        finally:
            if server is not None:
                server.stdin.close()
                server.wait(30)
            name_server.close()

    print(f"\nCalls to names whose name server never answers ({DEAD_RATE}/s, time-out {DEAD_TIMEOUT_S:g} s)"
          f" beside calls to a healthy server by address ({HEALTHY_RATE}/s, a new connection each,"
          f" time-out {HEALTHY_TIMEOUT_S:g} s), {args.seconds:g} s; soft limit {LIMIT:,};"
          f" threads and fds: base / peak / {AFTER_S:g} s after")
    print(f"{'names':<12} {'way':<8} {'client':<8} {'calls':>6} {'by time-out':>11} {'earlier':>7} {'dead s':>11}"
          f" {'healthy ok':>10} {'failed':>6} {'threads':>15} {'fds':>15} {'late s':>6} {'exit s':>6}")
    missed, texts = [], []
    for names, way, who, report, failed, exit_s in results:
        head = f"{NAMES[names]:<12} {way:<8} {who:<8}"
        if report is None:
            print(f"{head} {failed}")
            if who == "veltrane":
                missed.append(f"{' '.join(head.split())}: {failed.splitlines()[0]}")
            continue
        dead, healthy = report["dead"], report["healthy"]
        n_dead, n_healthy = report["calls"]
        # Failed at the time-out, or before it (the lookup joined was given
        # up); none later (a little slack for a busy machine).
        by_time_out = sum(r != "ok" and DEAD_TIMEOUT_S - 0.05 <= s <= DEAD_TIMEOUT_S + 0.5 for r, s in dead)
        earlier = sum(r != "ok" and s < DEAD_TIMEOUT_S - 0.05 for r, s in dead)
        too_many = sum(TOO_MANY in r for r, _ in dead + healthy)
        took = [s for _, s in dead]
        took_text = f"{min(took):.2f}-{max(took):.2f}" if took else "-"
        ok = sum(r == "ok" for r, _ in healthy)
        base, peak, after = report["base"], report["peak"], report["after"]
        exit_text = f"{exit_s:.1f}" if exit_s is not None else "killed"
        print(f"{head} {n_dead:>6,} {by_time_out:>11,} {earlier:>7,} {took_text:>11} {ok:>5,}/{n_healthy:<4,}"
              f" {n_healthy - ok:>6,} {base['threads']:>4,} / {peak['threads']:>4,} / {after['threads']:>4,}"
              f" {base['fds']:>4,} / {peak['fds']:>4,} / {after['fds']:>4,} {report['late']:>6.2f}"
              f" {exit_text:>6}" + (f"   {report['stuck']} calls did not end" if report["stuck"] else ""))
        for part, ends in (("dead", dead), ("healthy", healthy)):
            for t, n in tally(ends, port).items():
                texts.append(f"{head} {part}: {n:,} x {t}")
        if failed:
            texts.append(f"{head} {failed.strip()}")
        if who != "veltrane":
            continue
        most_threads = base["threads"] + LOOKUP_THREADS
        most_fds = (base["fds"] + LOOKUP_DESCRIPTORS + HEALTHY_CALLERS
                    + (CALLER_HANDLES * multi_wake_up().total if way == "blocking" else 0))
        row = " ".join(head.split())
        if peak["threads"] > most_threads:
            missed.append(f"{row}: peak threads {peak['threads']:,} > {most_threads:,}")
        if peak["fds"] > most_fds:
            missed.append(f"{row}: peak descriptors {peak['fds']:,} > {most_fds:,}")
        if ok != n_healthy:
            missed.append(f"{row}: {n_healthy - ok} of {n_healthy} healthy calls failed")
        if by_time_out + earlier != n_dead or len(dead) != n_dead or report["stuck"]:
            missed.append(f"{row}: {by_time_out + earlier:,} of {n_dead:,} calls to dead names ended by"
                          f" their time-out at the latest")
        if names == "each" and earlier:
            missed.append(f"{row}: {earlier:,} calls to a name of their own ended before their time-out")
        if too_many:
            missed.append(f"{row}: {too_many:,} calls said \"{TOO_MANY}\"")
        if failed:
            missed.append(f"{row}: {failed.splitlines()[0]}")
    for line in texts:
        print(line)
    print(f"\ntargets (the module's rows): threads within base + {LOOKUP_THREADS} (lookups);"
          f" descriptors within base + {LOOKUP_DESCRIPTORS} (lookups) + {HEALTHY_CALLERS} (healthy calls)"
          f" + {CALLER_HANDLES} wake-ups (blocking: caller handles); every healthy call answers; every call to"
          f" a dead name ends by its time-out at the latest (earlier only when the one lookup of its name"
          f" was given up), none saying \"{TOO_MANY}\": " + ("ok" if not missed else "MISSED"))
    for line in missed:
        print(f"  missed: {line}")
    if missed:
        sys.exit(1)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve()
    elif sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), float(sys.argv[6]))
    else:
        main()
