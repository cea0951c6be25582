"""What walking a paged answer costs a user: every page of one wallet's
second-generation positions, with the user's read of every row.

One loopback service answers "/v2/positions" with 20 pages of 100 positions
(about 80 KB a page), each page naming the cursor of the next. A walk asks
for the first page, then follows `next_cursor` until there is none, and
reads every row: its title, and its size, average and current price,
current value and total pnl each as a float.

  veltrane (async):    async for page in DataApi().v2().iter_positions(...)
  aiohttp + msgspec:   the same walk written by hand: GET, decode the page
                       into structs, read, follow the cursor
  veltrane (blocking): for page in DataApiSync().v2().iter_positions(...)
  requests + msgspec:  the same walk, blocking

Throughput: 128 walks in flight (async) or 32 threads (blocking), each walk
on a client object of its own taken in turn from 256. One walk is one client
sending one page after the other, so it keeps the service's quota for
"/v2/positions" (200 calls per 10 s: a page every 50 ms), which the peers,
written by hand, do not: one walk alone takes about 1 s whatever the engine
does. Enough walks run at once that the engine, not that pacing, sets the
async rate; the blocking rate with 32 threads is still capped by it at about
32 walks/s. The CPU columns are what each walk costs the machine (process)
and the user's event loop (loop thread), pacing or not.
Sequential: one walk at a time, p50 and p99 of the whole walk in ms.
"""
from __future__ import annotations

import asyncio
import json
import os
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
CLIENTS = 256
SECONDS = float(os.environ.get("BENCH_SECONDS", "3"))
SEQ_WALKS = int(os.environ.get("BENCH_SEQ_WALKS", "10"))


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


# The user's read, the same for every client: attributes of records or structs.
def read_rows(rows) -> int:
    for p in rows:
        (p.title, float(p.current_size), float(p.avg_price), float(p.current_price),
         float(p.current_value), float(p.total_pnl))
    return len(rows)


def rotate(items: list):
    i = 0

    def take():
        nonlocal i
        i = (i + 1) % len(items)
        return items[i]
    return take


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
    try:
        # The walks must agree on what they read before anything is timed.
        check = _veltrane.DataApiSync(base_url=base).v2()
        assert walk_ours_sync(check) == len(rows)
        with requests.Session() as s:
            assert walk_requests(s, base) == len(rows)

        async def async_rows():
            ours = [_veltrane.DataApi(base_url=base).v2() for _ in range(CLIENTS)]
            take = rotate(ours)
            assert await walk_ours(take()) == len(rows)
            results["veltrane (async)"] = {
                **await run_async(lambda: walk_ours(take()), SECONDS),
                **await run_seq_async(lambda: walk_ours(take()), SEQ_WALKS)}
            conn = aiohttp.TCPConnector(limit=IN_FLIGHT)
            async with aiohttp.ClientSession(connector=conn) as session:
                assert await walk_aiohttp(session, base) == len(rows)
                results["aiohttp + msgspec"] = {
                    **await run_async(lambda: walk_aiohttp(session, base), SECONDS),
                    **await run_seq_async(lambda: walk_aiohttp(session, base), SEQ_WALKS)}
        asyncio.run(async_rows())

        ours_sync = [_veltrane.DataApiSync(base_url=base).v2() for _ in range(CLIENTS)]
        take_sync = rotate(ours_sync)

        def make_ours():
            return lambda: walk_ours_sync(take_sync())
        results["veltrane (blocking)"] = {
            **run_threads(make_ours, SECONDS), **run_seq_sync(make_ours(), SEQ_WALKS)}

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
    print(f"{'client':<22}{'walks/s':>9}{'rows/s':>11}{'cpu ms/walk':>13}{'loop ms/walk':>14}"
          f"{'p50 ms':>9}{'p99 ms':>9}")
    for name, r in results.items():
        loop = f"{r['loop']:.2f}" if "loop" in r else "-"
        print(f"{name:<22}{r['rate']:>9.1f}{r['rate'] * PAGES * PER_PAGE:>11.0f}{r['cpu']:>13.2f}"
              f"{loop:>14}{r['p50']:>9.2f}{r['p99']:>9.2f}")
    a, b = results["veltrane (async)"], results["aiohttp + msgspec"]
    c, d = results["veltrane (blocking)"], results["requests + msgspec"]
    print(f"ratios: async walks/s {a['rate'] / b['rate']:.2f}x, loop CPU per walk "
          f"{a['loop'] / b['loop']:.2f}, sequential p50 {a['p50'] / b['p50']:.2f}; "
          f"blocking walks/s {c['rate'] / d['rate']:.2f}x, sequential p50 "
          f"{c['p50'] / d['p50']:.2f}")


if __name__ == "__main__":
    main()
