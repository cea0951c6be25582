"""Memory after large answers: once a program drops the answers it read,
the process gives their storage back; what the module keeps for later
answers is a few answers' worth, whatever the size of the ones it served."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

from fakes import data_data, gamma_data
from fakes.static import StaticServer

pytestmark = pytest.mark.timeout(300)

MB = 1 << 20

PROGRAM = textwrap.dedent("""
    import asyncio, ctypes, gc, json, sys, threading
    import _veltrane as v

    route, small, large, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    user = "0x" + "5a" * 20
    libc = ctypes.CDLL("libc.so.6")

    def rss():
        gc.collect()
        libc.malloc_trim(0)
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024

    def call(url):
        if route == "/positions":
            api = v.DataApiSync(base_url=url, timeout_ms=120000).user(user)
            answer = api.list_positions(limit=500)
        else:
            answer = v.GammaSync(base_url=url, timeout_ms=120000).markets().list(limit=500)
        assert len(answer) == n or url == small, len(answer)

    async def awaited(url):
        if route == "/positions":
            api = v.DataApi(base_url=url, timeout_ms=120000).user(user)
            answer = await api.list_positions(limit=500)
        else:
            answer = await v.Gamma(base_url=url, timeout_ms=120000).markets().list(limit=500)
        assert len(answer) == n or url == small, len(answer)

    call(small)
    asyncio.run(awaited(small))
    figures = {"baseline": rss()}

    call(large)
    figures["blocking"] = rss()
    asyncio.run(awaited(large))
    figures["awaited"] = rss()
    threads = [threading.Thread(target=call, args=(large,)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    figures["8 threads"] = rss()
    print(json.dumps(figures))
""")


def _positions_body(n: int) -> str:
    return data_data.positions_body(n, "0x" + "5a" * 20).decode()


# Market lists keep their free-form parts in the module's arenas; position
# lists are many more, smaller records (about 75,000 in 50 MB).
# AddressSanitizer's allocator holds freed memory back on purpose (and the
# module then takes every block from it): what a process keeps says nothing.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="memory kept is the sanitizer's under AddressSanitizer")
@pytest.mark.parametrize("route, make_body", [("/markets", gamma_data.markets_body),
                                              ("/positions", _positions_body)])
def test_storage_of_large_answers_goes_back_once_they_are_dropped(route, make_body):
    one = make_body(1000)
    copies = 50 * MB // len(one) + 1
    body = ("[" + ",".join([one[1:-1]] * copies) + "]").encode()
    n = 1000 * copies
    large = StaticServer({route: body}, processes=1)
    small = StaticServer({route: make_body(5).encode()}, processes=1)
    del body
    try:
        p = subprocess.run([sys.executable, "-c", PROGRAM, route, small.url, large.url, str(n)],
                           capture_output=True, text=True, timeout=240)
    finally:
        large.stop()
        small.stop()
    assert p.returncode == 0, p.stderr[-2000:]
    figures = json.loads(p.stdout)
    base = figures.pop("baseline")
    # Answers of 50 MB each; what stays is bounded by the storage kept for
    # later answers (tens of MB at most), with room for the allocator's own.
    kept = {phase: round((rss - base) / MB) for phase, rss in figures.items()}
    assert all(mb < 30 for mb in kept.values()), kept
