"""Calls per second of the veltrane clients against the usual ways.

One run, one loopback service, the same answers for everyone:
  small:     GET /midpoint  ({"mid": ...}, a few bytes)
  large:     GET /book      (1,000 levels a side, about 170 KB)
  catalogue: GET /markets?limit=500  (500 catalogue markets, about 2.5 MB)
Async clients keep 64 calls in flight; blocking clients run on 1 and 8 threads.
Peers decode the way users write them today: json.loads into dicts, or
msgspec into typed structs. In the catalogue case every client also reads
every market the way a user's loop does (id, question, condition id and the
volume as a float), the same work for all of them.

The order-book client meters itself to the service's published quotas
(1,500 calls per 10 s on /book and on /midpoint, 9,000 per 10 s in all), so
one client object never goes beyond about 135 calls/s on one route; the
catalogue client allows 300 calls per 10 s on /markets, about 30 calls/s.
The "1 client" rows show that cap; the other veltrane rows spread the calls
over CLIENTS independent client objects, so that the engine, not the quota,
is what they measure.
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
from fakes import gamma_data  # noqa: E402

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


class CatalogueMarket(msgspec.Struct, rename="camel"):
    """The catalogue market fields the benchmark reads; msgspec skips the rest."""
    id: str
    question: str | None = None
    condition_id: str | None = None
    volume: str | None = None


# The user's loop over a catalogue answer, in the two shapes it comes in:
# attributes (veltrane records, msgspec structs) or dicts (json.loads).
def read_markets(markets) -> list[tuple]:
    return [(m.id, m.question, m.condition_id, None if (v := m.volume) is None else float(v))
            for m in markets]


def read_market_dicts(markets) -> list[tuple]:
    return [(m["id"], m.get("question"), m.get("conditionId"),
             None if (v := m.get("volume")) is None else float(v)) for m in markets]


def as_is(answer):
    return answer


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
        "/markets": gamma_data.markets_body(500).encode(),
    }, processes=int(os.environ.get("BENCH_SERVERS", "3")))
    url = server.url
    time.sleep(0.5)

    # Per case: the peers' target, their msgspec type and what they do with
    # the decoded answer, and how one veltrane client object (asyncio or
    # blocking) is turned into a call with no arguments.
    def clob(method):
        def bind(root):
            fn = getattr(root(base_url=url).markets(), method)
            return lambda: fn("big")
        return bind

    def catalogue_async(root):
        fn = root(base_url=url).markets().list

        async def call():
            return read_markets(await fn(limit=500))
        return call

    def catalogue_sync(root):
        fn = root(base_url=url).markets().list
        return lambda: read_markets(fn(limit=500))

    cases = {
        "small": (f"{url}/midpoint?token_id=big", Mid, as_is, as_is,
                  _veltrane.ClobClient, _veltrane.ClobClientSync,
                  clob("midpoint"), clob("midpoint")),
        "large": (f"{url}/book?token_id=big", Book, as_is, as_is,
                  _veltrane.ClobClient, _veltrane.ClobClientSync,
                  clob("order_book"), clob("order_book")),
        "catalogue": (f"{url}/markets?limit=500", list[CatalogueMarket], read_market_dicts,
                      read_markets, _veltrane.Gamma, _veltrane.GammaSync,
                      catalogue_async, catalogue_sync),
    }
    results: dict[tuple[str, str], float] = {}
    try:
        for case, (target, struct, read_dicts, read_structs, root, root_sync,
                   bind_async, bind_sync) in cases.items():

            async def async_suite():
                one = bind_async(root)
                await one()  # warm the pool
                results[("veltrane async, 1 client", case)] = await run_async(one, SECONDS)

                fns = [bind_async(root) for _ in range(CLIENTS)]
                # Warm the pools a batch at a time: a catalogue answer is
                # megabytes, and a few hundred of them at once would only
                # measure the memory.
                for i in range(0, CLIENTS, IN_FLIGHT):
                    await asyncio.gather(*(fn() for fn in fns[i:i + IN_FLIGHT]))
                turn = iter(range(1 << 62))
                results[("veltrane async", case)] = await run_async(
                    lambda: fns[next(turn) % CLIENTS](), SECONDS)

                async with aiohttp.ClientSession(
                        connector=aiohttp.TCPConnector(limit=IN_FLIGHT)) as s:
                    async def aio_json():
                        async with s.get(target) as r:
                            return read_dicts(json.loads(await r.read()))
                    results[("aiohttp + json", case)] = await run_async(aio_json, SECONDS)

                    dec = msgspec.json.Decoder(struct)

                    async def aio_msgspec():
                        async with s.get(target) as r:
                            return read_structs(dec.decode(await r.read()))
                    results[("aiohttp + msgspec", case)] = await run_async(aio_msgspec, SECONDS)

                limits = httpx.Limits(max_connections=IN_FLIGHT, max_keepalive_connections=IN_FLIGHT)
                async with httpx.AsyncClient(limits=limits) as hc:
                    async def hx_json():
                        r = await hc.get(target)
                        return read_dicts(json.loads(r.content))
                    results[("httpx + json", case)] = await run_async(hx_json, SECONDS)

            asyncio.run(async_suite())

            sync_fns = [bind_sync(root_sync) for _ in range(CLIENTS)]
            lock = threading.Lock()
            turn_sync = iter(range(1 << 62))

            def ours():
                def call():
                    with lock:
                        fn = sync_fns[next(turn_sync) % CLIENTS]
                    return fn()
                return call

            def req():
                s = requests.Session()
                return lambda: read_dicts(json.loads(s.get(target).content))

            for threads in (1, 8):
                results[(f"veltrane sync x{threads}", case)] = run_threads(ours, threads, SECONDS)
                results[(f"requests + json x{threads}", case)] = run_threads(req, threads, SECONDS)
            del sync_fns
    finally:
        server.stop()

    case_names = list(cases)
    rows = list(dict.fromkeys(name for name, _ in results))
    print(f"\n{'client':<24}" + "".join(f"{c + ' calls/s':>20}" for c in case_names))
    for name in rows:
        print(f"{name:<24}" + "".join(f"{results.get((name, c), 0):>20,.0f}"
                                      for c in case_names))
    print("\nratios (veltrane / peer):")
    pairs = [("veltrane async", "aiohttp + json"), ("veltrane async", "aiohttp + msgspec"),
             ("veltrane async", "httpx + json"), ("veltrane sync x1", "requests + json x1"),
             ("veltrane sync x8", "requests + json x8")]
    for ours_name, peer in pairs:
        cells = []
        for case in case_names:
            a, b = results.get((ours_name, case)), results.get((peer, case))
            cells.append((f"{a / b:>8.1f}x" if a and b else f"{'-':>9}") + f" ({case})")
        print(f"  {ours_name} vs {peer:<22}" + " ".join(cells))

if __name__ == "__main__":
    main()
