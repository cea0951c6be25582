"""What walking a paged answer costs a user: every page of one wallet's
second-generation positions, with the user's read of every row.

One loopback service answers "/v2/positions" with 20 pages of 100 positions
(about 80 KB a page), each page naming the cursor of the next. A walk asks
for the first page, then follows `next_cursor` until there is none, and
reads every row: its title, and its size, average and current price,
current value and total pnl each as a float.

  veltrane async, iter*:  async for page in DataApi().v2().iter_positions(...)
  veltrane async, spread: the same walk by hand, `positions(..., cursor=...)`,
                          each page sent from the next client object
  aiohttp + msgspec:      the same walk by hand: GET, decode the page into
                          structs, read, follow the cursor
  and the same three rows blocking (DataApiSync, requests + msgspec).

Like with like. A veltrane client meters itself to the service's quota on
"/v2/positions" (200 calls per 10 s; a tenth kept in reserve, that is a page
every 10 s / 179 = 56 ms after the first), which the peers, written by hand,
do not have. An "iter" walk is one iterator on one client object, so that
quota holds it to about 56 ms a page (1.06 s a walk) whatever the engine
does: its wall-time figures are the quota's, and the table marks them so.
The "spread" rows walk the same cursors with each page taken from the next
of many client objects (1,024 async, 512 blocking; the clients benchmark
spreads its calls the same way), so that no object sees a page more often
than its quota allows: their wall times are the engine's and compare with
the peers'. The CPU columns, per walk and per page, are what the walk costs
the machine (process) and the user's event loop (loop thread) in every row,
pacing or not.

Throughput: 128 walks in flight (async) or 32 threads (blocking); an iter
walk takes a client object of its own in turn from the same ones.
Sequential: one walk at a time, p50 and p99 of the whole walk in ms.
"""
from __future__ import annotations

import asyncio
import itertools
import json
import os
import resource
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import aiohttp  # noqa: E402
import msgspec  # noqa: E402
import requests  # noqa: E402

import _veltrane  # noqa: E402
from fakes.data_v2_data import make_positions, page_body  # noqa: E402
from fakes.static import StaticServer  # noqa: E402

USER = "0x" + "7c" * 20
PAGES = 20
PER_PAGE = 100
IN_FLIGHT = int(os.environ.get("BENCH_WALKS", "128"))
THREADS = int(os.environ.get("BENCH_THREADS", "32"))
# Client objects the walks take turns on: the async walks go fast enough to
# need more of them than the blocking ones to stay clear of the quota.
CLIENTS = {"async": int(os.environ.get("BENCH_ASYNC_CLIENTS", "1024")),
           "blocking": int(os.environ.get("BENCH_CLIENTS", "512"))}
SECONDS = float(os.environ.get("BENCH_SECONDS", "3"))
SEQ_WALKS = int(os.environ.get("BENCH_SEQ_WALKS", "10"))

ITER_ASYNC = "veltrane async, iter*"
SPREAD_ASYNC = "veltrane async, spread"
ITER_SYNC = "veltrane blocking, iter*"
SPREAD_SYNC = "veltrane blocking, spread"


class PositionRow(msgspec.Struct):
    title: str
    current_size: float
    avg_price: float
    current_price: float
    current_value: float
    total_pnl: float


class PagePagination(msgspec.Struct):
    limit: int
    offset: int
    has_more: bool
    next_cursor: str | None = None


class PositionPage(msgspec.Struct):
    data: list[PositionRow]
    pagination: PagePagination


DECODE = msgspec.json.Decoder(PositionPage).decode

# The client-side quota of "/v2/positions": 200 calls per 10 s, of which the
# client keeps a tenth in reserve; the first call goes at once, the rest one
# per interval.
QUOTA_LIMIT = 200
QUOTA_INTERVAL_MS = 10e3 / (QUOTA_LIMIT - -(-QUOTA_LIMIT // 10) - 1)
QUOTA_WALK_MS = (PAGES - 1) * QUOTA_INTERVAL_MS  # the least an iter walk can take


# The user's read, the same for every client: attributes of records or structs.
def read_rows(rows) -> int:
    for p in rows:
        (p.title, float(p.current_size), float(p.avg_price), float(p.current_price),
         float(p.current_value), float(p.total_pnl))
    return len(rows)


def rotate(items: list):
    """The next of `items` on each call, round and round (safe across threads)."""
    turn = itertools.count()
    n = len(items)
    return lambda: items[next(turn) % n]


def stats(samples: list[float]) -> dict:
    s = sorted(samples)
    return {"p50": s[len(s) // 2] * 1e3, "p99": s[min(len(s) - 1, int(0.99 * len(s)))] * 1e3}


async def walk_ours(v2) -> int:
    rows = 0
    async for page in v2.iter_positions(user=USER, limit=PER_PAGE):
        rows += read_rows(page.data)
    return rows


def walk_ours_sync(v2) -> int:
    rows = 0
    for page in v2.iter_positions(user=USER, limit=PER_PAGE):
        rows += read_rows(page.data)
    return rows


# The same walk by hand, each page from the next client object of `take`:
# one object's quota then never paces it.
async def walk_ours_spread(take) -> int:
    rows, cursor = 0, None
    while True:
        page = await take().positions(user=USER, limit=PER_PAGE, cursor=cursor)
        rows += read_rows(page.data)
        cursor = page.pagination.next_cursor
        if cursor is None:
            return rows


def walk_ours_spread_sync(take) -> int:
    rows, cursor = 0, None
    while True:
        page = take().positions(user=USER, limit=PER_PAGE, cursor=cursor)
        rows += read_rows(page.data)
        cursor = page.pagination.next_cursor
        if cursor is None:
            return rows


def first_url(base: str) -> str:
    return f"{base}/v2/positions?user={USER}&limit={PER_PAGE}"


async def walk_aiohttp(session: aiohttp.ClientSession, base: str) -> int:
    rows, url = 0, first_url(base)
    cursor = None
    while True:
        async with session.get(url if cursor is None else f"{url}&cursor={cursor}") as r:
            page = DECODE(await r.read())
        rows += read_rows(page.data)
        cursor = page.pagination.next_cursor
        if cursor is None:
            return rows


def walk_requests(session: requests.Session, base: str) -> int:
    rows, url = 0, first_url(base)
    cursor = None
    while True:
        r = session.get(url if cursor is None else f"{url}&cursor={cursor}")
        page = DECODE(r.content)
        rows += read_rows(page.data)
        cursor = page.pagination.next_cursor
        if cursor is None:
            return rows


async def run_async(walk, seconds: float) -> dict:
    done = 0
    stop = time.perf_counter() + seconds

    async def worker():
        nonlocal done
        while time.perf_counter() < stop:
            await walk()
            done += 1

    cpu0, loop0 = time.process_time(), time.thread_time()
    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(IN_FLIGHT)))
    wall = time.perf_counter() - start
    cpu, loop = time.process_time() - cpu0, time.thread_time() - loop0
    return {"rate": done / wall, "cpu": cpu * 1e3 / done, "loop": loop * 1e3 / done}


async def run_seq_async(walk, walks: int) -> dict:
    await walk()
    lat = []
    for _ in range(walks):
        t = time.perf_counter()
        await walk()
        lat.append(time.perf_counter() - t)
    return stats(lat)


def run_threads(make_walk, seconds: float) -> dict:
    walks = [make_walk() for _ in range(THREADS)]
    for w in walks:
        w()  # connect before the clock starts
    done = [0] * THREADS
    stop = time.perf_counter() + seconds

    def worker(i):
        while time.perf_counter() < stop:
            walks[i]()
            done[i] += 1

    cpu0 = time.process_time()
    start = time.perf_counter()
    with ThreadPoolExecutor(THREADS) as ex:
        list(ex.map(worker, range(THREADS)))
    wall = time.perf_counter() - start
    return {"rate": sum(done) / wall, "cpu": (time.process_time() - cpu0) * 1e3 / sum(done)}


def run_seq_sync(walk, walks: int) -> dict:
    walk()
    lat = []
    for _ in range(walks):
        t = time.perf_counter()
        walk()
        lat.append(time.perf_counter() - t)
    return stats(lat)


def main() -> None:
    # Hundreds of client objects over many threads hold thousands of
    # connections: more than the usual soft limit of 1,024 descriptors.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 1 << 16, hard))
    rows = make_positions(PAGES * PER_PAGE, user=USER)
    # The static server answers "<path>#<cursor>" for a request that carries
    # that cursor; the cursor of a page is its offset.
    answers = {}
    for start in range(0, len(rows), PER_PAGE):
        following = start + PER_PAGE
        body = page_body(rows[start:following],
                         str(following) if following < len(rows) else None, PER_PAGE, start)
        key = "/v2/positions" if start == 0 else f"/v2/positions#{start}"
        answers[key] = json.dumps(body, separators=(",", ":")).encode()
    server = StaticServer(answers, processes=int(os.environ.get("BENCH_SERVERS", "3")))
    base = server.url
    time.sleep(0.5)
    results: dict[str, dict] = {}
    refill = QUOTA_INTERVAL_MS / 1e3  # long enough for every object's quota to refill
    try:
        # The walks must agree on what they read before anything is timed.
        check = _veltrane.DataApiSync(base_url=base).v2()
        assert walk_ours_sync(check) == len(rows)
        assert walk_ours_spread_sync(rotate([check])) == len(rows)
        with requests.Session() as s:
            assert walk_requests(s, base) == len(rows)

        async def async_rows():
            # Every object connects before the clock starts, as the peers'
            # sessions do with their warm-up walk.
            async def warmed():
                objs = [_veltrane.DataApi(base_url=base).v2() for _ in range(CLIENTS["async"])]
                for i in range(0, len(objs), IN_FLIGHT):
                    await asyncio.gather(*(o.positions(user=USER, limit=PER_PAGE)
                                           for o in objs[i:i + IN_FLIGHT]))
                await asyncio.sleep(refill)
                return rotate(objs)

            take = await warmed()
            results[ITER_ASYNC] = {
                **await run_async(lambda: walk_ours(take()), SECONDS),
                **await run_seq_async(lambda: walk_ours(take()), SEQ_WALKS)}
            take = await warmed()
            results[SPREAD_ASYNC] = {
                **await run_async(lambda: walk_ours_spread(take), SECONDS),
                **await run_seq_async(lambda: walk_ours_spread(take), SEQ_WALKS)}
            conn = aiohttp.TCPConnector(limit=IN_FLIGHT)
            async with aiohttp.ClientSession(connector=conn) as session:
                assert await walk_aiohttp(session, base) == len(rows)
                results["aiohttp + msgspec"] = {
                    **await run_async(lambda: walk_aiohttp(session, base), SECONDS),
                    **await run_seq_async(lambda: walk_aiohttp(session, base), SEQ_WALKS)}
        asyncio.run(async_rows())

        def warmed_sync():
            objs = [_veltrane.DataApiSync(base_url=base).v2() for _ in range(CLIENTS["blocking"])]
            with ThreadPoolExecutor(8) as ex:
                list(ex.map(lambda o: o.positions(user=USER, limit=PER_PAGE), objs))
            time.sleep(refill)
            return rotate(objs)

        take_sync = warmed_sync()

        def make_ours():
            return lambda: walk_ours_sync(take_sync())
        results[ITER_SYNC] = {
            **run_threads(make_ours, SECONDS), **run_seq_sync(make_ours(), SEQ_WALKS)}

        take_spread = warmed_sync()

        def make_spread():
            return lambda: walk_ours_spread_sync(take_spread)
        results[SPREAD_SYNC] = {
            **run_threads(make_spread, SECONDS), **run_seq_sync(make_spread(), SEQ_WALKS)}

        def make_requests():
            session = requests.Session()
            return lambda: walk_requests(session, base)
        results["requests + msgspec"] = {
            **run_threads(make_requests, SECONDS), **run_seq_sync(make_requests(), SEQ_WALKS)}
    finally:
        server.stop()
    report(results)


def report(results: dict) -> None:
    print(f"\npage walk: {PAGES} pages of {PER_PAGE} positions, every row read "
          f"({IN_FLIGHT} walks in flight async, {THREADS} threads blocking)")
    print(f"{'client':<26}{'walks/s':>9}{'rows/s':>10}{'cpu ms/walk':>13}{'loop ms/walk':>14}"
          f"{'cpu µs/page':>13}{'loop µs/page':>14}{'p50 ms':>9}{'p99 ms':>9}")
    for name, r in results.items():
        loop = f"{r['loop']:.2f}" if "loop" in r else "-"
        loop_page = f"{r['loop'] * 1e3 / PAGES:.0f}" if "loop" in r else "-"
        print(f"{name:<26}{r['rate']:>9.1f}{r['rate'] * PAGES * PER_PAGE:>10.0f}"
              f"{r['cpu']:>13.2f}{loop:>14}{r['cpu'] * 1e3 / PAGES:>13.0f}{loop_page:>14}"
              f"{r['p50']:>9.2f}{r['p99']:>9.2f}")
    print(f"  * held by the client-side quota of \"/v2/positions\" ({QUOTA_LIMIT} per 10 s: a page"
          f" every {QUOTA_INTERVAL_MS:.1f} ms after the first, at least {QUOTA_WALK_MS:,.0f} ms a"
          " walk on one client object);")
    print("    the peers have no quota. The starred rows' walks/s and p50/p99 are the quota's pace,"
          " not the engine's; their CPU columns are still the walk's own cost.")
    print("    The \"spread\" rows walk the same cursors with each page from the next of"
          f" {CLIENTS['async']:,} (async) or {CLIENTS['blocking']:,} (blocking) client objects,"
          " so no quota limits them.")

    a, b = results[SPREAD_ASYNC], results["aiohttp + msgspec"]
    c, d = results[SPREAD_SYNC], results["requests + msgspec"]
    ia, ic = results[ITER_ASYNC], results[ITER_SYNC]
    print(f"ratios (veltrane / peer): async spread walks/s {a['rate'] / b['rate']:.2f}x,"
          f" sequential p50 {a['p50'] / b['p50']:.2f}x, CPU per page {a['cpu'] / b['cpu']:.2f}x,"
          f" loop CPU per page {a['loop'] / b['loop']:.2f}x;"
          f" async iter CPU per page {ia['cpu'] / b['cpu']:.2f}x,"
          f" loop CPU per page {ia['loop'] / b['loop']:.2f}x")
    print(f"                          blocking spread walks/s {c['rate'] / d['rate']:.2f}x,"
          f" sequential p50 {c['p50'] / d['p50']:.2f}x, CPU per page {c['cpu'] / d['cpu']:.2f}x;"
          f" blocking iter CPU per page {ic['cpu'] / d['cpu']:.2f}x")

    # The spread rows measure the engine only while no client object sees
    # pages quicker than its quota: the gap between two pages on one object
    # is the number of objects times the time between pages.
    print("\ngoals: like with like, the spread rows are not held by the quota (ms between two"
          " pages on one client object, against the quota's interval):")
    for label, name in (("async", SPREAD_ASYNC), ("blocking", SPREAD_SYNC)):
        r = results[name]
        n = CLIENTS[label]
        for how, gap in (("in flight", n * 1e3 / (r["rate"] * PAGES)),
                         ("sequential", n * r["p50"] / PAGES)):
            ratio = gap / QUOTA_INTERVAL_MS
            print(f"  {f'page walk, {label} spread, {how}':<38} gap {gap:>9,.1f} ms"
                  f"  quota {QUOTA_INTERVAL_MS:.1f} ms  {ratio:>7.2f}x   target ≥ 1.00x  "
                  f"{'ok' if ratio >= 1 else 'MISSED (raise BENCH_ASYNC_CLIENTS or BENCH_CLIENTS)'}")


if __name__ == "__main__":
    main()
