"""What a call costs a user of the veltrane clients, against the usual ways.

One run, one loopback service, the same answers for everyone:
  small:     GET /midpoint  ({"mid": ...}, a few bytes)
  large:     GET /book      (1,000 levels a side, about 170 KB: the order book)
  catalogue: GET /markets?limit=500  (500 catalogue markets, about 2.5 MB)
  positions: GET /positions?user=...&limit=500  (500 positions of one user,
             about 340 KB)

Peers decode the way users write them today: json.loads into dicts, or
msgspec into typed structs. A call is not done when the answer is decoded:
users then read it, so every client does the same read after each call,
through one shared helper per shape of data:
  large:     every level's price and size turned into a float, both sides;
  catalogue: every market's id, question, condition id and volume as a float;
  positions: every position's title, and its size, average and current
             price, current value and cash pnl each as a float.
The "large alone" column is the call and its decoding without that read.

Throughput: async clients keep 64 calls in flight; blocking clients run on 1
and 8 threads. Beside calls/s stand the process CPU per call (all threads,
the engine's own included; the server runs in other processes) and, for the
async rows, the CPU of the event-loop thread per call: the share of the
user's loop that the client takes from the rest of the program.

Sequential latency: one call at a time (async: one coroutine awaiting calls
back to back; blocking: one thread), a fixed number of calls, p50 and p99 in
µs with the same CPU columns, and "cs": the context switches of the whole
process per call (voluntary and involuntary, from getrusage(RUSAGE_SELF)),
i.e. how many times a call put one of the process's threads to sleep or
woke one. The server's processes are not counted.

Like with like: the same bytes, the same read, and the same limits. The
veltrane clients meter themselves to the services' published quotas, which
the peers, written by hand, do not: one client object admits one call per
"window / (limit - limit/10 - 1)" on a route (see QUOTAS), about 135
calls/s on /book and on /midpoint, 27 on /markets and 13 on /positions.
The "1 client" row shows that cap and is marked so in the table; every other
veltrane row spreads its calls over many independent client objects, so
that the engine, not the quota, is what it measures, and a row that came
near the ceiling of its spread is flagged. The blocking rows use as many
objects as the quotas need and no more: the calls per second a row is
expected to reach (SYNC_RATE) divided by one object's quota on the route,
times a margin of 2 (about 450 on /midpoint, 60 on /book, 45 on /markets,
225 on /positions). Each client object keeps idle connections of its own,
as a program's would; more objects than the quotas need would only spread
the calls over more connections than any user would hold.

The run ends with the goals, one line each: veltrane's figure, the peer's
figure from the same run, their ratio, the target, and ok or MISSED. The
targets are the ones the project holds (answers at 64 in flight ahead of
aiohttp + msgspec, a blocking call ahead of requests + msgspec, at most 3
context switches per call); the other lines (the awaited single-call
latency, the CPU per call) show the figures beside the peer's, without one.
"""
from __future__ import annotations

import asyncio
import json
import math
import os
import resource
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from fakes.static import StaticServer  # noqa: E402
from fakes.clob_data import ClobData  # noqa: E402
from fakes import data_data, gamma_data  # noqa: E402

import aiohttp  # noqa: E402
import httpx  # noqa: E402
import msgspec  # noqa: E402
import requests  # noqa: E402

import _veltrane  # noqa: E402
from shapes import Book, Level  # noqa: E402,F401

IN_FLIGHT = 64
# The async rows of the routes with small quotas or small answers go fast
# enough to need more objects to stay clear of the quotas; no more are made
# than that needs (each holds connections of its own). The blocking rows'
# count is set from their quotas (SYNC_CLIENTS below).
ASYNC_CLIENTS = {"small": 1024, "large": 256, "catalogue": 256, "positions": 1024}
if "BENCH_ASYNC_CLIENTS" in os.environ:
    ASYNC_CLIENTS = dict.fromkeys(ASYNC_CLIENTS, int(os.environ["BENCH_ASYNC_CLIENTS"]))
SECONDS = float(os.environ.get("BENCH_SECONDS", "3"))
# Sequential rows run a fixed count of calls, not a duration: the slow peers
# would otherwise get too few samples for a p99, and the fast ones too many.
SEQ_CALLS = {"small": int(os.environ.get("BENCH_SEQ_SMALL", "2000")),
             "large": int(os.environ.get("BENCH_SEQ_LARGE", "300")),
             "catalogue": int(os.environ.get("BENCH_SEQ_CATALOGUE", "50")),
             "positions": int(os.environ.get("BENCH_SEQ_POSITIONS", "200"))}
SEQ_WARM = 20

# One call at a time on one client object would meet its own quota (one call
# per 7.4 ms on /book, no burst), far below what one caller does back to
# back. So the sequential veltrane rows rotate over many client objects
# (async: SEQ_CLIENTS; blocking: the case's SYNC_CLIENTS); each one then
# sees a call only every so many calls, which stays under its quota as long
# as a call takes longer than the route's interval / that count (29 µs on
# /book for 256). A row where that did not hold is flagged beside its
# numbers.
SEQ_CLIENTS = int(os.environ.get("BENCH_SEQ_CLIENTS", "256"))

ONE_CLIENT = "veltrane async, 1 client*"  # the row a quota holds back (see the table's note)
USER = "0x" + "5a" * 20  # the wallet whose positions the positions case lists
QUOTA_WINDOW_US = 10e6


def quota_interval_us(limit: int) -> float:
    """The spacing the clients keep between calls on a route of `limit` calls
    per 10 s: a tenth of the quota is kept in reserve, the first call of a
    window goes at once, the rest one per interval."""
    effective = limit - -(-limit // 10)
    return QUOTA_WINDOW_US / (effective - 1 if effective >= 3 else 1)


# The route each case calls and its client-side quota per 10 s (the tighter
# of the route's own and the client's global one).
QUOTAS = {"small": ("/midpoint", 1500), "large": ("/book", 1500),
          "catalogue": ("/markets", 300), "positions": ("/positions", 150)}
INTERVAL_US = {case: quota_interval_us(limit) for case, (_, limit) in QUOTAS.items()}

# Blocking rows (1 and 8 threads, sequential) go round client objects shared
# by their threads: as many as the quotas need, no more. One object admits
# one call per INTERVAL_US on its route, so a row of R calls/s needs R x
# interval objects. SYNC_RATE is the most a blocking row of the case is
# expected to reach on the machines this runs on (the 8-thread row; for the
# order book, the call without the user's read); SYNC_MARGIN leaves room for
# a faster machine and for calls that bunch up on one object. A row that
# still comes near its ceiling is flagged. BENCH_CLIENTS sets one count for
# every case instead.
SYNC_RATE = {"small": 30_000, "large": 4_000, "catalogue": 600, "positions": 1_500}
SYNC_MARGIN = 2


def clients_for(case: str) -> int:
    """The client objects a blocking row of `case` spreads its calls over."""
    return max(8, math.ceil(SYNC_RATE[case] * SYNC_MARGIN * INTERVAL_US[case] / 1e6))


SYNC_CLIENTS = {case: clients_for(case) for case in QUOTAS}
if "BENCH_CLIENTS" in os.environ:
    SYNC_CLIENTS = dict.fromkeys(SYNC_CLIENTS, int(os.environ["BENCH_CLIENTS"]))

# Waiting one interval between phases lets every client object's quota refill.
REFILL_S = max(INTERVAL_US.values()) / 1e6


class Mid(msgspec.Struct):
    mid: str


class CatalogueMarket(msgspec.Struct, rename="camel"):
    """The catalogue market fields the benchmark reads; msgspec skips the rest."""
    id: str
    question: str | None = None
    condition_id: str | None = None
    volume: str | None = None


class Position(msgspec.Struct, rename="camel"):
    """The position fields the benchmark reads; msgspec skips the rest."""
    title: str
    size: float
    avg_price: float
    cur_price: float
    current_value: float
    cash_pnl: float


# The user's read of an answer, one helper per shape of data so that every
# client does the same work on it.

# Book levels as dicts: veltrane's levels and json.loads' alike.
def read_levels(levels) -> None:
    for lv in levels:
        float(lv["price"])
        float(lv["size"])


# Book levels as attributes: msgspec structs.
def read_level_attrs(levels) -> None:
    for lv in levels:
        float(lv.price)
        float(lv.size)


# Whole books: veltrane's record (attributes for its sides, dicts for its
# levels), a msgspec struct, a json.loads dict.
def read_book(book):
    read_levels(book.bids)
    read_levels(book.asks)
    return book


def read_book_struct(book: Book):
    read_level_attrs(book.bids)
    read_level_attrs(book.asks)
    return book


def read_book_dict(book: dict):
    read_levels(book["bids"])
    read_levels(book["asks"])
    return book


# Catalogue markets as attributes (veltrane records, msgspec structs) or
# dicts (json.loads).
def read_markets(markets) -> list[tuple]:
    return [(m.id, m.question, m.condition_id, None if (v := m.volume) is None else float(v))
            for m in markets]


def read_market_dicts(markets) -> list[tuple]:
    return [(m["id"], m.get("question"), m.get("conditionId"),
             None if (v := m.get("volume")) is None else float(v)) for m in markets]


# A user's positions as attributes (veltrane records, msgspec structs) or
# dicts (json.loads).
def read_positions(positions) -> list[tuple]:
    return [(p.title, float(p.size), float(p.avg_price), float(p.cur_price),
             float(p.current_value), float(p.cash_pnl)) for p in positions]


def read_position_dicts(positions) -> list[tuple]:
    return [(p["title"], float(p["size"]), float(p["avgPrice"]), float(p["curPrice"]),
             float(p["currentValue"]), float(p["cashPnl"])) for p in positions]


def as_is(answer):
    return answer


def us_per_call(seconds: float, calls: int) -> float:
    return seconds * 1e6 / calls if calls else 0.0


# Every run reports {"rate": calls/s, "cpu": process µs/call, "loop": loop
# thread µs/call (async only)}, and the sequential ones "p50", "p99" in µs.
async def run_async(call, seconds: float) -> dict:
    done = 0
    stop = time.perf_counter() + seconds

    async def worker():
        nonlocal done
        while time.perf_counter() < stop:
            await call()
            done += 1

    # This coroutine runs on the loop thread, so thread_time() here is the
    # loop's CPU, whichever worker spent it.
    cpu0, loop0 = time.process_time(), time.thread_time()
    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(IN_FLIGHT)))
    wall = time.perf_counter() - start
    cpu, loop = time.process_time() - cpu0, time.thread_time() - loop0
    return {"rate": done / wall, "cpu": us_per_call(cpu, done), "loop": us_per_call(loop, done)}


def run_threads(make_call, threads: int, seconds: float) -> dict:
    """`threads` threads calling back to back for `seconds`. Every connection
    is made before the clock starts: a peer's session connects on its first
    call, and a call that has a `warm(i)` (veltrane's: every client object it
    goes round, called once) runs it on the thread that will make the calls,
    then the quotas refill."""
    done = [0] * threads
    calls = []
    for _ in range(threads):
        call = make_call()
        call()  # connect before the clock starts
        calls.append(call)
    warms = [getattr(call, "warm", None) for call in calls]
    ready = threading.Barrier(threads + 1)
    go = threading.Event()
    stop = [0.0]

    def worker(i):
        call = calls[i]
        if warms[i] is not None:
            warms[i](i)
        ready.wait()
        go.wait()
        while time.perf_counter() < stop[0]:
            call()
            done[i] += 1

    with ThreadPoolExecutor(threads) as ex:
        running = [ex.submit(worker, i) for i in range(threads)]
        ready.wait()
        if any(w is not None for w in warms):
            time.sleep(REFILL_S)
        cpu0 = time.process_time()
        start = time.perf_counter()
        stop[0] = start + seconds
        go.set()
        for r in running:
            r.result()
    wall = time.perf_counter() - start
    cpu = time.process_time() - cpu0
    return {"rate": sum(done) / wall, "cpu": us_per_call(cpu, sum(done))}


def switches() -> int:
    """Context switches of every thread of this process so far."""
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_nvcsw + ru.ru_nivcsw


def latency(samples_ns: list[int]) -> dict:
    s = sorted(samples_ns)

    def at(q):
        return s[min(len(s) - 1, int(q * len(s)))] / 1e3
    return {"p50": at(0.50), "p99": at(0.99), "mean": sum(s) / len(s) / 1e3}


async def run_seq_async(call, calls: int) -> dict:
    for _ in range(SEQ_WARM):
        await call()
    lat = []
    clock = time.perf_counter_ns
    cs0 = switches()
    cpu0, loop0 = time.process_time(), time.thread_time()
    for _ in range(calls):
        t = clock()
        await call()
        lat.append(clock() - t)
    cpu, loop = time.process_time() - cpu0, time.thread_time() - loop0
    cs = switches() - cs0
    return {**latency(lat), "cpu": us_per_call(cpu, calls), "loop": us_per_call(loop, calls),
            "cs": cs / calls}


def run_seq_sync(call, calls: int) -> dict:
    for _ in range(SEQ_WARM):
        call()
    lat = []
    clock = time.perf_counter_ns
    cs0 = switches()
    cpu0 = time.process_time()
    for _ in range(calls):
        t = clock()
        call()
        lat.append(clock() - t)
    cpu = time.process_time() - cpu0
    cs = switches() - cs0
    return {**latency(lat), "cpu": us_per_call(cpu, calls), "cs": cs / calls}


def rotate(fns: list):
    """One call a turn on each of `fns`, in order (see SEQ_CLIENTS)."""
    turn = iter(range(1 << 62))
    n = len(fns)
    return lambda: fns[next(turn) % n]()


def main() -> None:
    # Hundreds of client objects over many threads hold thousands of
    # connections: more than the usual soft limit of 1,024 descriptors.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 1 << 16, hard))
    data = ClobData()
    server = StaticServer({
        "/midpoint": b'{"mid":"0.515"}',
        "/book": data.big_book,
        "/markets": gamma_data.markets_body(500).encode(),
        "/positions": data_data.positions_body(500, USER),
    }, processes=int(os.environ.get("BENCH_SERVERS", "3")))
    url = server.url
    time.sleep(0.5)

    # Per case: the peers' target and msgspec type, the user's read of the
    # answer as dicts, as structs and as veltrane records (None: nothing to
    # read), and how one veltrane client object (asyncio or blocking) is
    # turned into a call with no arguments.
    def clob(method):
        def bind(root):
            fn = getattr(root(base_url=url).markets(), method)
            return lambda: fn("big")
        return bind

    def catalogue(root):
        fn = root(base_url=url).markets().list
        return lambda: fn(limit=500)

    def positions(root):
        fn = root(base_url=url).user(USER).list_positions
        return lambda: fn(limit=500)

    cases = {
        "small": (f"{url}/midpoint?token_id=big", Mid, as_is, as_is, None,
                  _veltrane.ClobClient, _veltrane.ClobClientSync, clob("midpoint")),
        "large": (f"{url}/book?token_id=big", Book, read_book_dict, read_book_struct, read_book,
                  _veltrane.ClobClient, _veltrane.ClobClientSync, clob("order_book")),
        "catalogue": (f"{url}/markets?limit=500", list[CatalogueMarket], read_market_dicts,
                      read_markets, read_markets, _veltrane.Gamma, _veltrane.GammaSync,
                      catalogue),
        "positions": (f"{url}/positions?user={USER}&limit=500", list[Position],
                      read_position_dicts, read_positions, read_positions, _veltrane.DataApi,
                      _veltrane.DataApiSync, positions),
    }

    def bind_async(bind, root, read):
        fn = bind(root)
        if read is None:
            return fn

        async def call():
            return read(await fn())
        return call

    def bind_sync(bind, root, read):
        fn = bind(root)
        if read is None:
            return fn
        return lambda: read(fn())

    results: dict[tuple[str, str], dict] = {}
    seq: dict[tuple[str, str], dict] = {}
    try:
        for case, (target, struct, read_dicts, read_structs, read_ours, root, root_sync,
                   bind) in cases.items():
            n_seq = SEQ_CALLS.get(case)

            async def async_suite():
                one = bind_async(bind, root, read_ours)
                await one()  # warm the pool
                results[(ONE_CLIENT, case)] = await run_async(one, SECONDS)

                fns = [bind_async(bind, root, read_ours) for _ in range(ASYNC_CLIENTS[case])]
                # Warm the pools a batch at a time: a catalogue answer is
                # megabytes, and a few hundred of them at once would only
                # measure the memory.
                for i in range(0, len(fns), IN_FLIGHT):
                    await asyncio.gather(*(fn() for fn in fns[i:i + IN_FLIGHT]))
                results[("veltrane async", case)] = await run_async(rotate(fns), SECONDS)
                if n_seq:
                    await asyncio.sleep(REFILL_S)  # let the quotas refill
                    seq[("veltrane async", case)] = await run_seq_async(
                        rotate(fns[:SEQ_CLIENTS]), n_seq)
                del fns

                dec = msgspec.json.Decoder(struct)
                async with aiohttp.ClientSession(
                        connector=aiohttp.TCPConnector(limit=IN_FLIGHT)) as s:
                    async def aio_json():
                        async with s.get(target) as r:
                            return read_dicts(json.loads(await r.read()))

                    async def aio_msgspec():
                        async with s.get(target) as r:
                            return read_structs(dec.decode(await r.read()))

                    results[("aiohttp + json", case)] = await run_async(aio_json, SECONDS)
                    results[("aiohttp + msgspec", case)] = await run_async(aio_msgspec, SECONDS)
                    if n_seq:
                        seq[("aiohttp + json", case)] = await run_seq_async(aio_json, n_seq)
                        seq[("aiohttp + msgspec", case)] = await run_seq_async(aio_msgspec, n_seq)

                limits = httpx.Limits(max_connections=IN_FLIGHT, max_keepalive_connections=IN_FLIGHT)
                async with httpx.AsyncClient(limits=limits) as hc:
                    async def hx_json():
                        r = await hc.get(target)
                        return read_dicts(json.loads(r.content))
                    results[("httpx + json", case)] = await run_async(hx_json, SECONDS)

            asyncio.run(async_suite())

            # Blocking: veltrane's calls go round the case's SYNC_CLIENTS
            # client objects shared by the threads; each peer thread has its
            # own session.
            def ours_over(fns):
                lock = threading.Lock()
                turn = iter(range(1 << 62))

                def make():
                    def call():
                        with lock:
                            fn = fns[next(turn) % len(fns)]
                        return fn()

                    def warm(i):
                        # Each client once from this thread, the threads
                        # starting at different clients: every object has
                        # connected before the clock starts.
                        n = len(fns)
                        for k in range(n):
                            fns[(i * n // 8 + k) % n]()
                    call.warm = warm
                    return call
                return make

            def warmed(fns):
                with ThreadPoolExecutor(8) as ex:
                    list(ex.map(lambda fn: fn(), fns))
                time.sleep(REFILL_S)  # let the quotas refill
                return fns

            sync_fns = warmed([bind_sync(bind, root_sync, read_ours)
                               for _ in range(SYNC_CLIENTS[case])])
            ours = ours_over(sync_fns)
            dec = msgspec.json.Decoder(struct)

            def req(read=read_dicts):
                s = requests.Session()
                return lambda: read(json.loads(s.get(target).content))

            def req_msgspec():
                s = requests.Session()
                return lambda: read_structs(dec.decode(s.get(target).content))

            def hx_sync():
                c = httpx.Client()
                return lambda: read_dicts(json.loads(c.get(target).content))

            for threads in (1, 8):
                results[(f"veltrane sync x{threads}", case)] = run_threads(ours, threads, SECONDS)
                results[(f"requests + json x{threads}", case)] = run_threads(req, threads, SECONDS)
                if threads == 1:
                    results[("requests + msgspec x1", case)] = run_threads(
                        req_msgspec, 1, SECONDS)
                results[(f"httpx sync + json x{threads}", case)] = run_threads(
                    hx_sync, threads, SECONDS)

            if n_seq:
                # Every client called once more first, as the peers'
                # sessions below connect in their warm-up calls.
                for fn in sync_fns:
                    fn()
                time.sleep(REFILL_S)  # let the quotas refill
                seq[("veltrane sync", case)] = run_seq_sync(rotate(sync_fns), n_seq)
                seq[("requests + json", case)] = run_seq_sync(req(), n_seq)
                seq[("requests + msgspec", case)] = run_seq_sync(req_msgspec(), n_seq)
                seq[("httpx sync + json", case)] = run_seq_sync(hx_sync(), n_seq)
            del sync_fns

            if case == "large":
                # The call and its decoding alone, without the user's read.
                bare = warmed([bind_sync(bind, root_sync, None) for _ in range(SYNC_CLIENTS[case])])
                results[("veltrane sync x1", "large alone")] = run_threads(
                    ours_over(bare), 1, SECONDS)
                results[("requests + json x1", "large alone")] = run_threads(
                    lambda: req(as_is), 1, SECONDS)
                del bare
    finally:
        server.stop()

    report(results, seq)


def report(results: dict, seq: dict) -> None:
    def cell(v, width, fmt):
        return f"{'-':>{width}}" if v is None else f"{v:>{width}{fmt}}"

    titles = {"large": "large + read", "catalogue": "catalogue + read",
              "positions": "positions + read"}

    # Throughput table: per case calls/s, process CPU µs/call, loop µs/call.
    groups = [("small", True), ("large", True), ("large alone", False), ("catalogue", True),
              ("positions", True)]
    rows = list(dict.fromkeys(name for name, _ in results))
    print("\nthroughput: async 64 in flight, blocking on 1 and 8 threads;"
          " cpu = process CPU, loop = event-loop thread CPU, µs per call")
    head1, head2 = f"{'':<26}", f"{'client':<26}"
    for g, full in groups:
        w = 27 if full else 12
        head1 += f" |{titles.get(g, g):^{w}}"
        head2 += " |" + (f"{'calls/s':>9}{'cpu':>9}{'loop':>9}" if full else f"{'calls/s':>12}")
    print(head1)
    print(head2)
    for name in rows:
        line = f"{name:<26}"
        for g, full in groups:
            r = results.get((name, g)) or {}
            if full:
                line += (" |" + cell(r.get("rate"), 9, ",.0f") + cell(r.get("cpu"), 9, ",.0f")
                         + cell(r.get("loop"), 9, ",.0f"))
            else:
                line += " |" + cell(r.get("rate"), 12, ",.0f")
        print(line)

    # Like with like: say which rows a client-side quota holds back.
    caps = [f"{case} {route} {limit:,} per 10 s ({1e6 / INTERVAL_US[case]:,.0f} calls/s)"
            for case, (route, limit) in QUOTAS.items()]
    print(f"  * {ONE_CLIENT[:-1]}: one client object, held back by its own client-side quota;"
          " the peers have none. The quota of one object:")
    print(f"    {', '.join(caps[:2])},")
    print(f"    {', '.join(caps[2:])}.")
    spreads = ", ".join(f"{n:,} {case}" for case, n in ASYNC_CLIENTS.items())
    sync_spreads = ", ".join(f"{n:,} {case}" for case, n in SYNC_CLIENTS.items())
    print(f"    Every other veltrane row spreads its calls over many client objects (async: {spreads};"
          f" async sequential: {SEQ_CLIENTS}),")
    print(f"    so that no quota limits it; the blocking rows over as many as the quotas need"
          f" ({sync_spreads}):")
    print(f"    the calls/s expected of the case's fastest blocking row x {SYNC_MARGIN} / one object's"
          " quota on the route.")
    for (name, case), r in results.items():
        if not name.startswith("veltrane") or name == ONE_CLIENT or case not in INTERVAL_US:
            continue
        spread, knob = ((ASYNC_CLIENTS[case], "BENCH_ASYNC_CLIENTS") if "async" in name
                        else (SYNC_CLIENTS[case], "SYNC_RATE or BENCH_CLIENTS"))
        ceiling = spread * 1e6 / INTERVAL_US[case]
        if r["rate"] > 0.8 * ceiling:
            print(f"  note: {name} {case}: {r['rate']:,.0f} calls/s is near the quota of"
                  f" {spread:,} client objects ({ceiling:,.0f}/s); raise {knob}")

    # Sequential tables, two cases side by side: p50, p99, CPU, loop CPU and
    # context switches per call.
    cols = ("p50", "p99", "cpu", "loop", "cs")
    print("\nsequential: one call at a time ("
          + ", ".join(f"{n:,} {titles.get(c, c)}" for c, n in SEQ_CALLS.items())
          + "); latency and CPU in µs per call, cs = context switches of the process per call")
    flagged = []
    names = list(dict.fromkeys(n for n, _ in seq))
    seq_cases = list(SEQ_CALLS)
    for part in (seq_cases[:2], seq_cases[2:]):
        head1, head2 = f"{'':<26}", f"{'client':<26}"
        for case in part:
            head1 += f" |{titles.get(case, case):^45}"
            head2 += " |" + "".join(f"{h:>9}" for h in cols)
        print(head1)
        print(head2)
        for name in names:
            line = f"{name:<26}"
            for case in part:
                r = seq.get((name, case)) or {}
                line += " |" + "".join(cell(r.get(k), 9, ".1f" if k == "cs" else ",.0f")
                                       for k in cols)
                spread, knob = ((SEQ_CLIENTS, "BENCH_SEQ_CLIENTS") if "async" in name
                                else (SYNC_CLIENTS[case], "SYNC_RATE or BENCH_CLIENTS"))
                if name.startswith("veltrane") and r and r["mean"] * spread < INTERVAL_US[case]:
                    flagged.append((f"{name} {case}", spread, knob))
            print(line)
    for f, spread, knob in flagged:
        print(f"  note: {f}: calls quicker than the quota over {spread:,} client objects;"
              f" raise {knob}")

    def val(table, name, case, key):
        r = table.get((name, case))
        return None if r is None else r.get(key)

    # Throughput ratios in calls/s for every case, as before.
    case_names = ["small", "large", "catalogue", "positions"]
    print("\nratios (veltrane / peer, calls/s; large, catalogue and positions with the user's read):")
    pairs = [("veltrane async", "aiohttp + json"), ("veltrane async", "aiohttp + msgspec"),
             ("veltrane async", "httpx + json"), ("veltrane sync x1", "requests + json x1"),
             ("veltrane sync x1", "requests + msgspec x1"),
             ("veltrane sync x1", "httpx sync + json x1"),
             ("veltrane sync x8", "requests + json x8"),
             ("veltrane sync x8", "httpx sync + json x8")]
    for ours_name, peer in pairs:
        cells = []
        for case in case_names:
            a, b = val(results, ours_name, case, "rate"), val(results, peer, case, "rate")
            cells.append((f"{a / b:>8.1f}x" if a and b else f"{'-':>9}") + f" ({case})")
        print(f"  {ours_name} vs {peer:<22}" + " ".join(cells))

    print_goals(results, seq)


# What a goal compares: (label, table, veltrane row, peer row, case, figure,
# op, target, absolute). The target is a ratio to the peer's figure in the
# same run unless `absolute`, when it bounds veltrane's own figure (the
# peer's is shown beside it). A line whose op is None is a figure shown
# beside the peer's with its ratio, and no target.
# The targets the project holds: at 64 in flight, more answers per second
# than aiohttp + msgspec; a blocking call ahead of requests + msgspec; at
# most 3 context switches per call.
GOALS = [
    # The order book, call + the user's read.
    ("order book, awaited x1, p50 µs", "seq", "veltrane async", "aiohttp + msgspec",
     "large", "p50", None, None, False),
    ("order book, blocking x1, p50 µs", "seq", "veltrane sync", "requests + msgspec",
     "large", "p50", "<", 1.0, False),
    ("order book, 64 awaited, calls/s", "tput", "veltrane async", "aiohttp + msgspec",
     "large", "rate", ">", 1.0, False),
    # The lists of 500, call + the user's read.
    ("catalogue 500, 64 awaited, calls/s", "tput", "veltrane async", "aiohttp + msgspec",
     "catalogue", "rate", ">", 1.0, False),
    ("catalogue 500, 64 awaited, cpu µs/call", "tput", "veltrane async", "aiohttp + msgspec",
     "catalogue", "cpu", None, None, False),
    ("catalogue 500, blocking x1, calls/s", "tput", "veltrane sync x1", "requests + msgspec x1",
     "catalogue", "rate", ">", 1.0, False),
    ("positions 500, 64 awaited, calls/s", "tput", "veltrane async", "aiohttp + msgspec",
     "positions", "rate", ">", 1.0, False),
    ("positions 500, 64 awaited, cpu µs/call", "tput", "veltrane async", "aiohttp + msgspec",
     "positions", "cpu", None, None, False),
    ("positions 500, blocking x1, calls/s", "tput", "veltrane sync x1", "requests + msgspec x1",
     "positions", "rate", ">", 1.0, False),
    # Wake-ups: context switches of the process per call, one call at a time.
    ("wake-ups, order book, awaited x1, cs/call", "seq", "veltrane async", "aiohttp + msgspec",
     "large", "cs", "≤", 3, True),
    ("wake-ups, order book, blocking x1, cs/call", "seq", "veltrane sync", "requests + msgspec",
     "large", "cs", "≤", 3, True),
    ("wake-ups, small, awaited x1, cs/call", "seq", "veltrane async", "aiohttp + msgspec",
     "small", "cs", "≤", 3, True),
    ("wake-ups, small, blocking x1, cs/call", "seq", "veltrane sync", "requests + msgspec",
     "small", "cs", "≤", 3, True),
    # Small answers.
    ("small, 64 awaited, calls/s", "tput", "veltrane async", "aiohttp + msgspec",
     "small", "rate", ">", 1.0, False),
    ("small, 64 awaited, loop cpu µs/call", "tput", "veltrane async", "aiohttp + msgspec",
     "small", "loop", None, None, False),
]

# "Ahead of the peer": fewer µs of latency, more calls per second.
OPS = {"≤": lambda a, b: a <= b, "<": lambda a, b: a < b, ">": lambda a, b: a > b}


def print_goals(results: dict, seq: dict) -> None:
    tables = {"tput": results, "seq": seq}
    print("\ngoals: veltrane's figure, the peer's from the same run, veltrane / peer, target"
          " (a line without one is shown for comparison):")
    for label, table, ours, peer, case, key, op, target, absolute in GOALS:
        a = (tables[table].get((ours, case)) or {}).get(key)
        b = (tables[table].get((peer, case)) or {}).get(key)
        fmt = ".1f" if key == "cs" else ",.0f"
        fig_a = f"{a:>8{fmt}}" if a is not None else f"{'-':>8}"
        fig_b = f"{b:>8{fmt}}" if b is not None else f"{'-':>8}"
        ratio = a / b if a is not None and b else None
        line = (f"  {label:<42} veltrane {fig_a}  {peer:<21} {fig_b}"
                f"  {f'{ratio:.2f}x' if ratio is not None else '-':>7}")
        if op is not None:
            got = a if absolute else ratio
            ok = got is not None and OPS[op](got, target)
            goal = f"{op} {target:g} per call" if absolute else f"{op} {target:.2f}x"
            line += f"   target {goal:<12}  {'ok' if ok else 'MISSED'}"
        print(line)


if __name__ == "__main__":
    main()
