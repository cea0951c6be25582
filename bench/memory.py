"""What memory a process keeps after large answers it no longer holds.

A loopback service in another process answers catalogue market lists and
position lists of 50, 100 and 200 MB (one port per size). A process for
each route makes calls through the veltrane clients:
  blocking:  one call of each size, back to back, on the main thread;
  awaited:   the same, awaited one after another in one event loop;
  12 threads: twelve 50 MB calls at once, one per thread;
  12 awaited: twelve 50 MB calls at once in one event loop.
After each phase the answers are dropped and gc.collect() runs; the
resident size (VmRSS) is printed then, and again after malloc_trim(0),
beside the baseline taken after a small warm-up call. "kept" is what the
process holds over the baseline after the trim: storage the module keeps
for reuse, or that the allocator cannot give back.

Market lists carry about 5 KB a record, position lists about 700 bytes:
the same size of answer makes seven times as many position records.

Usage: python bench/memory.py [--route markets|positions] [phase ...]
(default: both routes, each in a process of its own, every phase)
"""
from __future__ import annotations

import asyncio
import ctypes
import gc
import json
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES_MB = (50, 100, 200)
MB = 1 << 20
USER = "0x" + "5a" * 20


def serve() -> None:
    """The service side (run in a child process): prints its ports, serves
    until stdin closes."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    from fakes import data_data, gamma_data
    from fakes.static import StaticServer

    def scaled(one: str, mb: int) -> bytes:
        copies = max(1, round(mb * MB / len(one)))
        return ("[" + ",".join([one[1:-1]] * copies) + "]").encode()

    markets = gamma_data.markets_body(2000)  # about 10 MB
    positions = data_data.positions_body(2000, USER).decode()
    servers = {}
    for mb in SIZES_MB:
        servers[mb] = StaticServer({"/markets": scaled(markets, mb),
                                    "/positions": scaled(positions, mb)}, processes=1)
    servers[0] = StaticServer({"/markets": gamma_data.markets_body(5).encode(),
                               "/positions": data_data.positions_body(5, USER)}, processes=1)
    print(json.dumps({mb: s.port for mb, s in servers.items()}), flush=True)
    sys.stdin.read()
    for s in servers.values():
        s.stop()


def rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


_libc = ctypes.CDLL("libc.so.6")


def settle() -> tuple[float, float]:
    """RSS after dropping and collecting, and after malloc_trim(0)."""
    gc.collect()
    after = rss_mb()
    _libc.malloc_trim(0)
    return after, rss_mb()


def main() -> None:
    args = sys.argv[1:]
    if args[:1] != ["--route"]:
        for route in ("markets", "positions"):
            print(f"-- {route}", flush=True)
            subprocess.run([sys.executable, os.path.abspath(__file__), "--route", route, *args],
                           check=True)
        return
    route, args = args[1], args[2:]

    import _veltrane

    phases = args or ["blocking", "awaited", "12 threads", "12 awaited"]
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ports = {int(k): v for k, v in json.loads(child.stdout.readline()).items()}
        url = {mb: f"http://127.0.0.1:{port}" for mb, port in ports.items()}
        timeout = 120_000

        def sync_list(mb: int):
            if route == "positions":
                user = _veltrane.DataApiSync(base_url=url[mb], timeout_ms=timeout).user(USER)
                return user.list_positions(limit=500)
            return _veltrane.GammaSync(base_url=url[mb], timeout_ms=timeout).markets().list(limit=500)

        async def async_list(mb: int):
            if route == "positions":
                user = _veltrane.DataApi(base_url=url[mb], timeout_ms=timeout).user(USER)
                return await user.list_positions(limit=500)
            return await _veltrane.Gamma(base_url=url[mb], timeout_ms=timeout).markets().list(limit=500)

        # Warm-up: the runtime's threads and a small answer on each path.
        sync_list(0)
        asyncio.run(async_list(0))
        _, base = settle()
        print(f"baseline: {base:.0f} MB")

        def blocking():
            for mb in SIZES_MB:
                n = len(sync_list(mb))
                assert n > 0

        def awaited():
            async def run():
                for mb in SIZES_MB:
                    assert len(await async_list(mb)) > 0
            asyncio.run(run())

        def twelve_threads():
            ts = [threading.Thread(target=sync_list, args=(50,)) for _ in range(12)]
            for t in ts:
                t.start()
            for t in ts:
                t.join()

        def twelve_awaited():
            async def run():
                answers = await asyncio.gather(*(async_list(50) for _ in range(12)))
                assert all(len(a) > 0 for a in answers)
            asyncio.run(run())

        table = {"blocking": blocking, "awaited": awaited, "12 threads": twelve_threads,
                 "12 awaited": twelve_awaited}
        print(f"{'phase':<12} {'after drop':>11} {'after trim':>11} {'kept':>8}")
        for name in phases:
            table[name]()
            after, trimmed = settle()
            print(f"{name:<12} {after:>8.0f} MB {trimmed:>8.0f} MB {trimmed - base:>5.0f} MB",
                  flush=True)
    finally:
        child.stdin.close()
        child.wait(30)


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve()
    else:
        main()
