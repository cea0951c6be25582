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


# ---- address space kept after many dropped answers ---------------------------

# Small answers padded to 700 KB: each answer's storage is sized from its
# text but barely written to. Once they are dropped, what the process keeps
# mapped for later answers is tens of MB at most, so that a large block
# still fits under an address-space limit (or strict overcommit).
PADDED = textwrap.dedent("""
    import gc, json, resource, sys
    import _veltrane as v

    url, n, room, block = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

    def vmsize():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    # Calls spread over many client objects: one object's quota on the route
    # would set the pace otherwise.
    clients = [v.GammaSync(base_url=url, timeout_ms=20000) for _ in range(50)]
    for c in clients:
        c.markets().list(limit=1)
    gc.collect()
    before = vmsize()
    answers = [clients[i % len(clients)].markets().list(limit=1) for i in range(n)]
    assert all(len(a) == 1 for a in answers)
    alive = vmsize()
    del answers
    gc.collect()
    after = vmsize()
    resource.setrlimit(resource.RLIMIT_AS, (before + room, resource.RLIM_INFINITY))
    try:
        big = bytearray(block)
        fits = len(big) == block
        del big
    except MemoryError:
        fits = False
    print(json.dumps({"before": before, "alive": alive, "after": after, "fits": fits}))
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="address space and its limit are the sanitizer's under AddressSanitizer")
def test_address_space_comes_back_after_many_dropped_answers():
    one = gamma_data.markets_body(1).encode()
    body = one + b" " * (700 * 1024 - len(one))
    server = StaticServer({"/markets": body}, processes=1)
    n = 1000
    try:
        p = subprocess.run([sys.executable, "-c", PADDED, server.url, str(n), str(1536 * MB),
                            str(1024 * MB)], capture_output=True, text=True, timeout=240)
    finally:
        server.stop()
    assert p.returncode == 0, p.stderr[-2000:]
    f = json.loads(p.stdout)
    grown = {k: round((f[k] - f["before"]) / MB) for k in ("alive", "after")}
    assert grown["alive"] > 500, grown  # the answers held their storage while alive
    assert grown["after"] < 64, grown
    assert f["fits"], grown


# ---- a body that memory cannot hold -------------------------------------------

# An answer of 200 MB under an address-space limit 100 MB above what the
# process maps: the body cannot be stored, which is MemoryError (as any
# allocation that fails), blocking and awaited; the same client objects then
# answer again.
LIMITED = textwrap.dedent("""
    import asyncio, json, resource, sys
    import _veltrane as v

    url, room = sys.argv[1], int(sys.argv[2])

    def vmsize():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def outcome(call):
        try:
            return f"answered {len(call())}"
        except BaseException as e:
            return f"{type(e).__name__}: {e}"

    blocking = v.GammaSync(base_url=url, timeout_ms=60000).markets()
    awaited = v.Gamma(base_url=url, timeout_ms=60000).markets()

    async def in_loop(limits):
        out = []
        for limit in limits:
            try:
                out.append(f"answered {len(await awaited.list(limit=limit))}")
            except BaseException as e:
                out.append(f"{type(e).__name__}: {e}")
        return out

    blocking.list(limit=1)
    asyncio.run(in_loop([1]))
    resource.setrlimit(resource.RLIMIT_AS, (vmsize() + room, resource.RLIM_INFINITY))
    limit = int(sys.argv[3])
    result = {"blocking": [outcome(lambda: blocking.list(limit=limit)),
                           outcome(lambda: blocking.list(limit=1))],
              "awaited": asyncio.run(in_loop([limit, 1]))}
    print(json.dumps(result))
""")

# The query's limit picks the answer: 1 a small list, 2 the large body with
# its length, 3 the large body in chunks.
LARGE_MB = 200


async def _limited_answer(request):
    from aiohttp import web
    which = request.query.get("limit")
    if which == "1":
        return web.Response(body=b"[]", content_type="application/json")
    response = web.StreamResponse(headers={"Content-Type": "application/json"})
    if which == "2":
        response.content_length = LARGE_MB * MB + 2
    await response.prepare(request)
    piece = b" " * MB
    try:
        await response.write(b"[")
        for _ in range(LARGE_MB):
            await response.write(piece)
        await response.write(b"]")
        await response.write_eof()
    except (ConnectionError, OSError):
        pass  # the client gave up on the body, as it should
    return response


@pytest.fixture(scope="module")
def large_service():
    import asyncio
    import threading
    from aiohttp import web

    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()

    async def start():
        app = web.Application()
        app.router.add_get("/markets", _limited_answer)
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        return runner, site._server.sockets[0].getsockname()[1]

    runner, port = asyncio.run_coroutine_threadsafe(start(), loop).result(10)
    yield f"http://127.0.0.1:{port}"
    asyncio.run_coroutine_threadsafe(runner.cleanup(), loop).result(10)
    loop.call_soon_threadsafe(loop.stop)
    thread.join(10)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit cannot hold the sanitizer's shadow memory")
@pytest.mark.parametrize("limit", [2, 3], ids=["with length", "chunked"])
def test_a_body_memory_cannot_hold_raises_memory_error(large_service, limit):
    p = subprocess.run([sys.executable, "-c", LIMITED, large_service, str(100 * MB), str(limit)],
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr[-2000:]
    result = json.loads(p.stdout)
    for how in ("blocking", "awaited"):
        failed, again = result[how]
        assert failed.startswith("MemoryError: error reading response body for url ("), result
        assert again == "answered 0", result
