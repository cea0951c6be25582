"""Calls beside connections that never complete, and calls at the top of
the descriptor range, with the usual blocking and asyncio clients beside.

Every run is a process of its own under a soft limit of 1,024 descriptors
(the usual default), and every row is run twice: with the module, and with
the peers a program would use instead (requests on blocking threads, one
thread a call; aiohttp for awaited calls, one session with no cap on its
connections). The veltrane rows put each call on a client object of its
own: one object meters its calls to the route's quota, which would spread
hundreds of calls over seconds.

1. Connects that hang: 600 calls whose connect never completes (a listener
   whose accept queue is full: the system drops every handshake that comes
   to it), timeout 3 s; 0.5 s later, 50 calls to a server that answers at
   once, with the same time-out. Awaited, and blocking. Target: the 50
   answer, both ways, while the 600 still hang; the 600 end by their
   time-out, none with "Too many open files".
2. The top of the range: answers held 2 s by the server, every call started
   together; 1,000 awaited calls; 900 blocking threads; 450 blocking and 450
   awaited together (peers: requests and aiohttp side by side). Time-out
   30 s. Target: every call answers.

For each run: the calls answered, the calls that failed counted by their
text (addresses shown as <live> and <hang>), the seconds the calls took,
and the most descriptors the process held open at once. That peak is
sampled from outside, every 2 ms through /proc/<pid>/fd, so that counting
costs the table nothing (a listing of /proc/self/fd takes a descriptor,
one of the 1,024 at the top of the range); "before" is what the process
held before its first client: the interpreter's, and its event loop's
where it has one.

The servers run in processes of their own, outside that table: one on
aiohttp's server, which answers `token_id=t` at once and holds
`token_id=hold` 2 s (1,000 at once), and in this process the listener that
drops every handshake.

Usage: python bench/connecting.py [--rounds N] [--only veltrane|peers]
(default: 1 round, every row both ways)
"""
from __future__ import annotations

import argparse
import json
import os
import re
import resource
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

LIMIT = 1024
HOLD_S = 2.0
HANG, LIVE, HANG_TIMEOUT_S, LIVE_AFTER_S = 600, 50, 3.0, 0.5
TOP_TIMEOUT_S = 30.0
# A call still running after this long is reported as not ended.
GIVE_UP_S = 90
TOO_MANY = "Too many open files"

# (row, way, (blocking, awaited) calls at the top of the range): the
# "hang" rows make HANG + LIVE calls of their way.
ROWS = [("hang", "awaited", None), ("hang", "blocking", None),
        ("top", "awaited", (0, 1000)), ("top", "blocking", (900, 0)),
        ("top", "mixed", (450, 450))]
PEERS = {"awaited": "aiohttp", "blocking": "requests", "mixed": "requests + aiohttp"}


def serve() -> None:
    """The answering service (a process of its own): prints its URL, then
    serves until stdin closes."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 1 << 16, hard))
    from fakes.server import FakeService, Reply

    def answer(rec):
        return Reply(200, {"mid": "0.5"}, delay=HOLD_S if ("token_id", "hold") in rec.query else 0.0)

    service = FakeService().start()
    service.script("/midpoint", answer)
    print(service.url, flush=True)
    for _ in sys.stdin:
        service.reset()  # its log of requests, kept short
        service.script("/midpoint", answer)
    service.stop()


def child(row: str, way: str, who: str, live: str, hang: str, n_blocking: int, n_awaited: int) -> None:
    """One run, in a process of its own; prints the calls' outcomes as JSON."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE,
                       (LIMIT if hard == resource.RLIM_INFINITY else min(LIMIT, hard), hard))
    import asyncio

    peers = who != "veltrane"
    if peers:
        import aiohttp
        import requests
    else:
        import _veltrane as v

    def fds() -> int:
        return len(os.listdir("/proc/self/fd")) - 1  # less the listing's own

    def outcome_text(e: Exception) -> str:
        return f"{type(e).__name__}: {e}"

    loop = asyncio.new_event_loop() if way != "blocking" else None
    session = None
    base = fds()

    def blocking_call(url: str, token: str, timeout_s: float):
        if not peers:
            markets = v.ClobClientSync(base_url=url, timeout_ms=int(timeout_s * 1000)).markets()
            return lambda: markets.midpoint(token)

        def call():
            r = requests.get(f"{url}/midpoint", params={"token_id": token}, timeout=timeout_s)
            r.raise_for_status()
            r.json()
        return call

    def awaited_call(url: str, token: str, timeout_s: float):
        if not peers:
            markets = v.ClobClient(base_url=url, timeout_ms=int(timeout_s * 1000)).markets()
            return lambda: markets.midpoint(token)

        async def call():
            async with session.get(f"{url}/midpoint", params={"token_id": token},
                                   timeout=aiohttp.ClientTimeout(total=timeout_s)) as r:
                r.raise_for_status()
                await r.json()
        return call

    def timed(call) -> tuple[str, float, float]:
        start = time.monotonic()
        try:
            call()
            text = "ok"
        except Exception as e:  # noqa: BLE001 - any error is an outcome to count
            text = outcome_text(e)
        end = time.monotonic()
        return text, end - start, end

    async def timed_async(call) -> tuple[str, float, float]:
        start = time.monotonic()
        try:
            await call()
            text = "ok"
        except Exception as e:  # noqa: BLE001 - any error is an outcome to count
            text = outcome_text(e)
        end = time.monotonic()
        return text, end - start, end

    threads: list[threading.Thread] = []

    def on_threads(calls: list) -> tuple[threading.Event, list]:
        """A thread per call, each waiting for the event to make its call."""
        go, ends = threading.Event(), [None] * len(calls)

        def one(i: int) -> None:
            go.wait()
            ends[i] = timed(calls[i])
        mine = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(len(calls))]
        for t in mine:
            t.start()
        threads.extend(mine)
        return go, ends

    def join() -> None:
        deadline = time.monotonic() + GIVE_UP_S
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))

    def ended(ends: list) -> list:
        return [e if e is not None else (f"did not end in {GIVE_UP_S} s", None, None) for e in ends]

    if peers and loop is not None:
        async def open_session():
            return aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0))
        session = loop.run_until_complete(open_session())

    report = {"base": base}
    if row == "hang":
        make = awaited_call if way == "awaited" else blocking_call
        hung_calls = [make(hang, "t", HANG_TIMEOUT_S) for _ in range(HANG)]
        live_calls = [make(live, "t", HANG_TIMEOUT_S) for _ in range(LIVE)]
        if way == "awaited":
            async def both():
                first = [asyncio.ensure_future(timed_async(c)) for c in hung_calls]
                await asyncio.sleep(LIVE_AFTER_S)
                second = await asyncio.gather(*(timed_async(c) for c in live_calls))
                return list(await asyncio.gather(*first)), second
            hung, answers = loop.run_until_complete(asyncio.wait_for(both(), GIVE_UP_S))
        else:
            go_hung, hung = on_threads(hung_calls)
            go_live, answers = on_threads(live_calls)
            go_hung.set()
            time.sleep(LIVE_AFTER_S)
            go_live.set()
            join()
        report.update(hung=ended(hung), live=ended(answers))
    else:
        go, ends = on_threads([blocking_call(live, "hold", TOP_TIMEOUT_S) for _ in range(n_blocking)])
        awaited = [awaited_call(live, "hold", TOP_TIMEOUT_S) for _ in range(n_awaited)]
        go.set()
        if awaited:
            async def all_at_once():
                return await asyncio.gather(*(timed_async(c) for c in awaited))
            ends += loop.run_until_complete(asyncio.wait_for(all_at_once(), GIVE_UP_S))
        join()
        report.update(calls=ended(ends))

    if session is not None:
        loop.run_until_complete(session.close())
    print(json.dumps(report), flush=True)
    if any(t.is_alive() for t in threads):
        os._exit(0)  # a call that never ended must not hold the run's process


def run_child(args: list[str]) -> tuple[dict | None, int, str]:
    """Runs one child; returns its report, the most descriptors it held open
    at once (sampled from here), and what went wrong, if anything."""
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peak = [0]
    listing = f"/proc/{proc.pid}/fd"

    def sample() -> None:
        while proc.poll() is None:
            try:
                peak[0] = max(peak[0], len(os.listdir(listing)))
            except OSError:  # it has just ended
                return
            time.sleep(0.002)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        out, err = proc.communicate(timeout=2 * GIVE_UP_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    sampler.join()
    if proc.returncode != 0 or not out.strip():
        return None, peak[0], f"the process failed (exit {proc.returncode})\n{err}"
    return json.loads(out.splitlines()[-1]), peak[0], ""


def tidy(text: str, names: dict[str, str]) -> str:
    """A failure's text with the servers' addresses named and the objects'
    addresses left out, so that alike failures count together."""
    for address, name in names.items():
        port = address.rsplit(":", 1)[1]
        text = text.replace(address, name).replace(f"port={port}", f"port={name}")
    return re.sub(r"0x[0-9a-f]+", "0x..", text)


def tally(results: list, names: dict[str, str]) -> dict[str, int]:
    counts: dict[str, int] = {}
    for text, _, _ in results:
        if text != "ok":
            text = tidy(text, names)
            counts[text] = counts.get(text, 0) + 1
    return dict(sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])))


def seconds(results: list) -> str:
    took = [s for _, s, _ in results if s is not None]
    if not took:
        return "-"
    return f"{min(took):.2f}-{max(took):.2f}"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--only", choices=("veltrane", "peers"), default=None)
    args = ap.parse_args()
    whos = [w for w in ("veltrane", "peers") if args.only in (None, w)]

    from helpers import Dropping

    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    dropping = Dropping()
    results = []
    try:
        live = server.stdout.readline().strip()
        if not live:
            raise SystemExit("the service did not start")
        hang = f"http://127.0.0.1:{dropping.port}"
        names = {live.split("//", 1)[1]: "<live>", hang.split("//", 1)[1]: "<hang>"}
        for r in range(1, args.rounds + 1):
            for row, way, calls in ROWS:
                for who in whos:
                    report, peak, failed = run_child([row, way, who, live, hang,
                                                      *map(str, calls or (0, 0))])
                    server.stdin.write("\n")
                    server.stdin.flush()
                    results.append((r, row, way, calls, who, report, peak, failed))
    finally:
        server.stdin.close()
        server.wait(30)
        dropping.close()

    missed = []

    def runs(kind: str, label):
        """The runs of one kind of row, each with the head of its lines (round,
        `label(way, counts)`, client); a run whose process failed is printed
        and counted as missed here."""
        for r, row, way, counts, who, report, peak, failed in results:
            if row != kind:
                continue
            name = "veltrane" if who == "veltrane" else PEERS[way]
            head = f"{r:>5}  {label(way, counts)} {name:<18}"
            if report is None:
                print(f"{head} {failed}")
                missed.append(f"{' '.join(head.split())}: {failed.splitlines()[0]}")
                continue
            yield r, way, counts, who, report, peak, head

    print(f"\n1. {HANG} calls whose connect hangs (timeout {HANG_TIMEOUT_S:g} s), then {LIVE_AFTER_S:g} s"
          f" later {LIVE} calls to a live server; soft limit {LIMIT:,}; s = seconds a call took;"
          f" too many = calls of either kind that said \"{TOO_MANY}\"")
    print(f"{'round':>5}  {'way':<8} {'client':<18} {'live ok':>8} {'live s':>10} {'hung by time-out':>16}"
          f" {'too many':>8} {'hung s':>10} {'peak fds':>8} {'before':>6}")
    texts = []
    for r, way, _, who, report, peak, head in runs("hang", lambda way, _: f"{way:<8}"):
        live_ok = sum(t == "ok" for t, _, _ in report["live"])
        too_many = sum(TOO_MANY in t for t, _, _ in report["hung"] + report["live"])
        by_time_out = sum(t != "ok" and TOO_MANY not in t and s is not None and s >= HANG_TIMEOUT_S - 0.1
                          for t, s, _ in report["hung"])
        # Whether every live call had ended before the first hanging one did.
        ends = [e for _, _, e in report["live"]], [e for _, _, e in report["hung"]]
        beside = None not in ends[0] + ends[1] and max(ends[0]) < min(ends[1])
        print(f"{head} {live_ok:>4}/{LIVE:<3} {seconds(report['live']):>10}"
              f" {by_time_out:>10}/{HANG:<5} {too_many:>8} {seconds(report['hung']):>10} {peak:>8,}"
              f" {report['base']:>6}")
        for part in ("live", "hung"):
            for text, n in tally(report[part], names).items():
                texts.append(f"{head} {part}: {n:,} x {text}")
        if who == "veltrane" and (live_ok != LIVE or by_time_out != HANG or too_many or not beside):
            missed.append(f"{way} veltrane, round {r}: {live_ok} of {LIVE} live calls answered,"
                          f" {by_time_out} of {HANG} hung calls ended by their time-out,"
                          f" {too_many} calls said \"{TOO_MANY}\""
                          + ("" if beside else ", a live call ended after a hanging one"))
    for line in texts:
        print(line)

    def calls(_, counts) -> str:
        text = " + ".join(f"{n:,} {kind}" for n, kind in zip(counts, ("blocking", "awaited")) if n)
        return f"{text:<26}"

    print(f"\n2. The top of the range: answers held {HOLD_S:g} s, every call started together;"
          f" soft limit {LIMIT:,}; s = seconds a call took")
    print(f"{'round':>5}  {'calls':<26} {'client':<18} {'answered':>10} {'too many':>8} {'other':>6}"
          f" {'s':>10} {'peak fds':>8} {'before':>6}")
    texts = []
    for r, way, counts, who, report, peak, head in runs("top", calls):
        total = sum(counts)
        ok = sum(t == "ok" for t, _, _ in report["calls"])
        too_many = sum(TOO_MANY in t for t, _, _ in report["calls"])
        print(f"{head} {ok:>5,}/{total:<4,} {too_many:>8,} {total - ok - too_many:>6,}"
              f" {seconds(report['calls']):>10} {peak:>8,} {report['base']:>6}")
        for text, n in tally(report["calls"], names).items():
            texts.append(f"{head} {n:,} x {text}")
        if who == "veltrane" and ok != total:
            missed.append(f"{calls(way, counts).strip()} veltrane, round {r}: {ok:,} of {total:,} answered")
    for line in texts:
        print(line)

    print("\ntargets (the module's rows): the live calls answer beside the hanging ones, which end by their"
          " time-out; every call at the top of the range answers: " + ("ok" if not missed else "MISSED"))
    for line in missed:
        print(f"  missed: {line}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve()
    elif sys.argv[1:2] == ["--child"]:
        child(*sys.argv[2:7], int(sys.argv[7]), int(sys.argv[8]))
    else:
        main()
