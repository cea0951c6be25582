"""Calls when memory is short, each program in a process of its own under a
lowered address-space limit: memory that runs out anywhere on the way of a
call is MemoryError (never NetworkError), a length that a server announces
but never sends takes no memory, and the same client objects serve again
once memory is back."""
from __future__ import annotations

import collections
import json
import os
import socket
import subprocess
import sys
import textwrap
from urllib.parse import parse_qs, urlsplit

import pytest

from fakes.raw import Listener

pytestmark = [
    pytest.mark.timeout(240),
    # The sanitizer's shadow memory does not fit under an address-space limit.
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                       reason="an address-space limit cannot hold the sanitizer's shadow memory"),
]

MB = 1 << 20

PRELUDE = textwrap.dedent("""
    import asyncio, collections, json, resource, sys
    import _veltrane as v

    url = sys.argv[1]

    def vmsize():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def limit_to(room):
        resource.setrlimit(resource.RLIMIT_AS, (vmsize() + room, resource.RLIM_INFINITY))

    def outcome(call):
        try:
            return f"answered {len(call())}"
        except BaseException as e:
            return f"{type(e).__name__}: {e}"

    async def awaited_outcome(call):
        try:
            return f"answered {len(await call())}"
        except BaseException as e:
            return f"{type(e).__name__}: {e}"
""")


class Announcer(Listener):
    """Answers /markets?limit=1 with an empty list, and any other limit with
    a head that announces `announced` bytes, the first `sent` of them, and
    the end of the connection."""

    def __init__(self, announced: int, sent: int) -> None:
        self.announced, self.sent = announced, sent
        super().__init__()

    def _serve(self, conn: socket.socket) -> None:
        try:
            buf = b""
            while True:
                while b"\r\n\r\n" not in buf:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                head, _, buf = buf.partition(b"\r\n\r\n")
                target = head.split(b" ")[1].decode()
                if parse_qs(urlsplit(target).query).get("limit") == ["1"]:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: 2\r\n\r\n[]")
                    continue
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n" % self.announced)
                conn.sendall(b"[" + b" " * (self.sent - 1))
                return
        except OSError:
            pass
        finally:
            conn.close()


# ---- a length announced but never sent -----------------------------------------

ANNOUNCED = textwrap.dedent("""
    room = int(sys.argv[2])
    blocking = v.GammaSync(base_url=url, timeout_ms=20000).markets()
    awaited = v.Gamma(base_url=url, timeout_ms=20000).markets()

    async def in_loop(limits):
        return [await awaited_outcome(lambda: awaited.list(limit=limit)) for limit in limits]

    blocking.list(limit=1)
    asyncio.run(in_loop([1]))
    limit_to(room)
    print(json.dumps({"blocking": [outcome(lambda: blocking.list(limit=limit)) for limit in (2, 2, 2, 1)],
                      "awaited": asyncio.run(in_loop([2, 2, 2, 1]))}))
""")


# 1.5 GB announced under a limit 1 GB above what the process maps, 64 KB of
# it sent; and under a limit 200 MB above, 20 MB sent (more than the first
# room, and the large step after it does not fit: smaller ones do).
@pytest.mark.parametrize("sent, room", [(64 << 10, 1024 * MB), (20 * MB, 48 * MB)],
                         ids=["64 KB sent", "20 MB sent"])
def test_a_length_announced_but_never_sent_is_a_cut_short_body_not_memory(sent, room):
    server = Announcer(announced=1536 * MB, sent=sent)
    try:
        p = subprocess.run([sys.executable, "-c", PRELUDE + ANNOUNCED, server.url, str(room)],
                           capture_output=True, text=True, timeout=120)
    finally:
        server.stop()
    assert p.returncode == 0, p.stderr[-2000:]
    result = json.loads(p.stdout)
    for how in ("blocking", "awaited"):
        *cut, again = result[how]
        for failed in cut:
            assert failed.startswith("NetworkError: Network error: error reading response body for url ("), result
        assert again == "answered 0", result


# ---- memory that runs out anywhere on the way of a call ---------------------------

# The address space is filled up to a limit, in blocks down to 1 KB, and
# given back a block at a time; at each step a fresh client makes its first
# call, a client made before makes another, and an awaited call runs. Memory
# thus runs out at one place after another: in setting up a client, in
# libcurl, in the module's own steps, in the interpreter. Each call answers
# or raises MemoryError; none fails as a network error.
SHORTAGE = textwrap.dedent("""
    made_before = v.GammaSync(base_url=url, timeout_ms=5000).markets()
    made_before.list(limit=1)

    async def awaited_first_call():
        return await awaited_outcome(lambda: v.Gamma(base_url=url, timeout_ms=5000).markets().list(limit=1))

    asyncio.run(awaited_first_call())
    limit_to(64 << 20)
    held = []
    for size in (16 << 20, 1 << 20, 64 << 10, 4 << 10, 1 << 10):
        try:
            while True:
                held.append(bytearray(size))
        except MemoryError:
            pass
    counts = collections.Counter()
    answering = 0
    for _ in range(400):
        del held[-2:]
        round = [outcome(lambda: v.GammaSync(base_url=url, timeout_ms=5000).markets().list(limit=1)),
                 outcome(lambda: made_before.list(limit=1))]
        try:
            round.append(asyncio.run(awaited_first_call()))
        except BaseException as e:
            round.append(f"{type(e).__name__}: {e}")
        counts.update(round)
        answering = answering + 1 if all(o == "answered 1" for o in round) else 0
        if answering == 20:
            break
    held = None
    print(json.dumps(counts))
""")


@pytest.fixture(scope="module")
def one_market():
    from fakes import gamma_data
    from fakes.static import StaticServer

    server = StaticServer({"/markets": gamma_data.markets_body(1).encode()}, processes=1)
    yield server.url
    server.stop()


@pytest.mark.parametrize("run", range(3))
def test_memory_that_runs_out_anywhere_on_the_way_is_memory_error(one_market, run):
    p = subprocess.run([sys.executable, "-c", PRELUDE + SHORTAGE, one_market],
                       capture_output=True, text=True, timeout=180)
    assert p.returncode == 0, p.stderr[-2000:]
    counts = collections.Counter(json.loads(p.stdout))
    others = {o: n for o, n in counts.items() if o != "answered 1" and not o.startswith("MemoryError")}
    assert not others, counts
    assert sum(n for o, n in counts.items() if o.startswith("MemoryError")) > 0, counts
