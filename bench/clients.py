"""Calls per second of the veltrane order-book clients against the usual ways.

One run, one loopback service, the same answers for everyone:
  small: GET /midpoint  ({"mid": ...}, a few bytes)
  large: GET /book      (1,000 levels a side, about 170 KB)
Async clients keep 64 calls in flight; blocking clients run on 1 and 8 threads.
Peers decode the way users write them today: json.loads into dicts, or
msgspec into typed structs.

The order-book client meters itself to the service's published quotas
(1,500 calls per 10 s on /book and on /midpoint, 9,000 per 10 s in all), so
one client object never goes beyond about 135 calls/s on one route. The
"1 client" rows show that cap; the other veltrane rows spread the calls over
CLIENTS independent client objects, so that the engine, not the quota, is
what they measure.
"""
from __future__ import annotations

import asyncio
import json
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from fakes.static import StaticServer  # noqa: E402
from fakes.clob_data import ClobData  # noqa: E402

import aiohttp  # noqa: E402
import httpx  # noqa: E402
import msgspec  # noqa: E402
import requests  # noqa: E402

import _veltrane  # noqa: E402

IN_FLIGHT = 64
CLIENTS = int(os.environ.get("BENCH_CLIENTS", "256"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "3"))


class Level(msgspec.Struct):
    price: str
    size: str


class Book(msgspec.Struct):
    market: str
    asset_id: str
    timestamp: str
    hash: str
    bids: list[Level]
    asks: list[Level]
    min_order_size: str | None = None
    tick_size: str | None = None
    neg_risk: bool | None = None
    last_trade_price: str | None = None


class Mid(msgspec.Struct):
    mid: str


async def run_async(call, seconds: float) -> float:
    done = 0
    stop = time.perf_counter() + seconds

    async def worker():
        nonlocal done
        while time.perf_counter() < stop:
            await call()
            done += 1

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(IN_FLIGHT)))
    return done / (time.perf_counter() - start)


def run_threads(make_call, threads: int, seconds: float) -> float:
    done = [0] * threads
    stop = time.perf_counter() + seconds

    def worker(i):
        call = make_call()
        while time.perf_counter() < stop:
            call()
            done[i] += 1

    start = time.perf_counter()
    with ThreadPoolExecutor(threads) as ex:
        list(ex.map(worker, range(threads)))
    return sum(done) / (time.perf_counter() - start)


def main() -> None:
    data = ClobData()
    server = StaticServer({
        "/midpoint": b'{"mid":"0.515"}',
        "/book": data.big_book,
    }, processes=int(os.environ.get("BENCH_SERVERS", "3")))
    url = server.url
    time.sleep(0.5)
    cases = {"small": ("/midpoint", "midpoint", Mid), "large": ("/book", "order_book", Book)}
    results: dict[tuple[str, str], float] = {}
    try:
        for case, (path, method, struct) in cases.items():
            target = f"{url}{path}?token_id=big"

            async def async_suite():
                one = getattr(_veltrane.ClobClient(base_url=url).markets(), method)
                await one("big")  # warm the pool
                results[("veltrane async, 1 client", case)] = await run_async(
                    lambda: one("big"), SECONDS)

                fns = [getattr(_veltrane.ClobClient(base_url=url).markets(), method)
                       for _ in range(CLIENTS)]
                await asyncio.gather(*(fn("big") for fn in fns))  # warm the pools
                turn = iter(range(1 << 62))
                results[("veltrane async", case)] = await run_async(
                    lambda: fns[next(turn) % CLIENTS]("big"), SECONDS)

                async with aiohttp.ClientSession(
                        connector=aiohttp.TCPConnector(limit=IN_FLIGHT)) as s:
                    async def aio_json():
                        async with s.get(target) as r:
                            return json.loads(await r.read())
                    results[("aiohttp + json", case)] = await run_async(aio_json, SECONDS)

                    dec = msgspec.json.Decoder(struct)

                    async def aio_msgspec():
                        async with s.get(target) as r:
                            return dec.decode(await r.read())
                    results[("aiohttp + msgspec", case)] = await run_async(aio_msgspec, SECONDS)

                limits = httpx.Limits(max_connections=IN_FLIGHT, max_keepalive_connections=IN_FLIGHT)
                async with httpx.AsyncClient(limits=limits) as hc:
                    async def hx_json():
                        r = await hc.get(target)
                        return json.loads(r.content)
                    results[("httpx + json", case)] = await run_async(hx_json, SECONDS)

            asyncio.run(async_suite())

            sync_fns = [getattr(_veltrane.ClobClientSync(base_url=url).markets(), method)
                        for _ in range(CLIENTS)]
            lock = threading.Lock()
            turn_sync = iter(range(1 << 62))

            def ours():
                def call():
                    with lock:
                        fn = sync_fns[next(turn_sync) % CLIENTS]
                    return fn("big")
                return call

            def req():
                s = requests.Session()
                return lambda: json.loads(s.get(target).content)

            for threads in (1, 8):
                results[(f"veltrane sync x{threads}", case)] = run_threads(ours, threads, SECONDS)
                results[(f"requests + json x{threads}", case)] = run_threads(req, threads, SECONDS)
    finally:
        server.stop()

    rows = sorted({name for name, _ in results}, key=lambda n: list(dict.fromkeys(
        n for n, _ in results)).index(n))
    print(f"\n{'client':<24}{'small calls/s':>16}{'large calls/s':>16}")
    for name in rows:
        print(f"{name:<24}{results.get((name, 'small'), 0):>16,.0f}"
              f"{results.get((name, 'large'), 0):>16,.0f}")
    print("\nratios (veltrane / peer):")
    pairs = [("veltrane async", "aiohttp + json"), ("veltrane async", "aiohttp + msgspec"),
             ("veltrane async", "httpx + json"), ("veltrane sync x1", "requests + json x1"),
             ("veltrane sync x8", "requests + json x8")]
    for ours_name, peer in pairs:
        cells = []
        for case in ("small", "large"):
            a, b = results.get((ours_name, case)), results.get((peer, case))
            cells.append(f"{a / b:>8.1f}x" if a and b else f"{'-':>9}")
        print(f"  {ours_name} vs {peer:<22}{cells[0]} (small) {cells[1]} (large)")


if __name__ == "__main__":
    main()
