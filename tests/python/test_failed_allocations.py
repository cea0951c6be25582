"""One allocation failed at a time, on each thread that takes part in a
call: the allocation N of that thread fails, for N = 0, 1, 2, ... until the
call makes no allocation N there. Each call, awaited or blocking, to a name
the module looks up, ends with its own request's answer or an exception,
within its time-out; none ends the process, none hangs, none answers with
another request's answer. The server always answers, so the exception is
the failed allocation's: MemoryError, never a network error or a time-out.

A preloaded malloc (shims/failing_malloc.c) fails the allocation N that
each thread of a chosen role makes after it is armed: the caller's (the
process's first thread: a blocking call's own, an awaited call's loop), the
exchange threads, the workers (which read large answers), the lookup
threads. Each case sweeps N in one process, with a fresh client and a
fresh name per call (so that every call looks its name up and connects), or
one client whose kept connection every call takes (so that a failure that
leaves the client unfit shows in the calls after it); a process that ends
or stops answering is noted with its N and the sweep goes on in a new
process from the next N.

A real shortage lasts: the stretch cases fail every allocation of a role of
the module's threads (not the interpreter's own, which a stretch would end)
from its allocation N on for a while, so that whatever the module retries
or keeps in reserve is spent too. Memory comes back before the call's
time-out, and the call still ends within it."""
from __future__ import annotations

import json
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from fakes.raw import Listener, read_head
from helpers import bind_over, bind_over_refused, build_shim

pytestmark = [
    pytest.mark.timeout(600),
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                       reason="the sanitizer's allocator replaces the preloaded malloc"),
]

NAMES = 300  # more than the module's lookup cache holds: each call looks its name up
# Long enough for a first call on a machine whose cores are all taken,
# short enough that a call which misses its own deadline and waits for
# something else shows.
TIMEOUT_MS = 3000
# How long a call may run past its time-out on a busy machine, and how long
# the sweep waits for one before it takes the call for hung.
LATE_MS = 1500
HUNG_S = 15
BIG = 5 << 20  # an answer the workers read (4 MB and more)


def book(token: bytes) -> bytes:
    """An order book for `token` of BIG bytes or more."""
    levels = b",".join(b'{"price":"0.%03d","size":"%d.25"}' % (i % 1000, i) for i in range(BIG // 60))
    return (b'{"market":"0xm","asset_id":"%s","timestamp":"1765630000123","hash":"0xh",'
            b'"bids":[%s],"asks":[%s],"min_order_size":"5","tick_size":"0.001",'
            b'"neg_risk":false,"last_trade_price":"0.5"}' % (token, levels, levels))


class Recording(Listener):
    """Answers /midpoint?token_id=T with {"mid": "T"} and /book?token_id=T
    with a book of T of BIG bytes or more, and records every request target
    it was sent."""

    def __init__(self) -> None:
        self.targets: list[str] = []
        self._lock = threading.Lock()
        self._book = book(b"\0").split(b"\0")
        super().__init__()

    def asked(self) -> list[str]:
        with self._lock:
            return list(self.targets)

    def _serve(self, conn: socket.socket) -> None:
        try:
            buf = b""
            while (got := read_head(conn, buf)) is not None:
                head, buf = got
                target = head.split(b" ")[1].decode("latin-1")
                with self._lock:
                    self.targets.append(target)
                token = target.partition("token_id=")[2].encode()
                if target.startswith("/book"):
                    body = token.join(self._book)
                else:
                    body = b'{"mid":"%s"}' % token
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        except OSError:
            pass
        finally:
            conn.close()


# Prints one line per call: {"n", "token", "outcome", "failed", "ms"}, then
# {"done": n} after the first call during which no allocation failed, once
# N is past the most allocations any call made.
SWEEP = textwrap.dedent("""
    import asyncio, ctypes, json, sys, time
    import _veltrane as v

    case, first = json.loads(sys.argv[1]), int(sys.argv[2])
    scheme, port, role, way, size = (case[k] for k in ("scheme", "port", "role", "way", "size"))
    names, timeout_ms = case["names"], case["timeout_ms"]
    shim = ctypes.CDLL(None)  # the preloaded malloc's functions
    shim.fail_malloc_on.argtypes = [ctypes.c_char_p, ctypes.c_long]
    shim.fail_malloc_on.restype = ctypes.c_long
    shim.fail_malloc_stretch.argtypes = [ctypes.c_char_p, ctypes.c_long, ctypes.c_long, ctypes.c_long]
    shim.fail_malloc_stretch.restype = ctypes.c_long
    stretch_ms = case["stretch_ms"]
    shim.malloc_counted.restype = ctypes.c_long
    loop = asyncio.new_event_loop()

    def client(n):
        url = f"{scheme}://n{n % names}.sweep.test:{port}"
        cls = v.ClobClientSync if way == "blocking" else v.ClobClient
        return cls(base_url=url, timeout_ms=timeout_ms).markets()

    # A small answer is read where it arrives; a large one (a book of
    # BIG bytes) on the workers when the call is awaited.
    def ask(markets, token):
        if size == "big":
            return markets.order_book(token), lambda book: book.asset_id
        return markets.midpoint(token), lambda midpoint: midpoint.mid

    def call(markets, token):
        if way == "blocking":
            answer, read = ask(markets, token)
            return read(answer)
        async def awaited():
            call, read = ask(markets, token)
            return read(await call)
        return loop.run_until_complete(awaited())

    def disarm():
        while True:
            try:
                return shim.fail_malloc_on(None, -1)
            except MemoryError:
                pass  # the allocation that failed was the disarming call's

    def settle():
        # What the thread still does once the call has ended is swept too:
        # armed until it has made no allocation for a while.
        seen = shim.malloc_counted()
        for _ in range(50):
            time.sleep(0.001)
            now = shim.malloc_counted()
            if now == seen:
                return
            seen = now

    # Every thread the calls use runs before the first is armed, and the
    # process has read its hosts file. The calls after them are counted:
    # how many allocations a call makes on those threads varies from call
    # to call (what earlier calls left in caches, the interpreter's own),
    # so the sweep goes on while N is below the most any call made.
    most = 0
    for n in range(6):
        if n >= 3:
            shim.fail_malloc_on(role.encode(), 1 << 40)
        try:
            call(client(names - 1 - n), "warm")
        except v.NetworkError:
            pass  # over HTTPS, every call; over HTTP, a time-out on a busy machine
        settle()
        most = max(most, shim.malloc_counted())
        disarm()

    kept = client(names - 1) if case["client"] == "kept" else None
    n = first
    while True:
        token = f"{size}-{role}-{way}-{n}"
        markets = kept or client(n)
        if stretch_ms:
            shim.fail_malloc_stretch(role.encode(), n, 1 << 40, stretch_ms)
        else:
            shim.fail_malloc_on(role.encode(), n)
        start = time.monotonic()
        try:
            outcome = "answer " + call(markets, token)
        except BaseException as e:
            outcome = f"{type(e).__name__}: {e}"
        ms = (time.monotonic() - start) * 1000
        settle()
        counted = shim.malloc_counted()
        failed = disarm()
        most = max(most, counted)
        print(json.dumps({"n": n, "token": token, "outcome": outcome, "failed": failed, "ms": ms}), flush=True)
        if not failed and n >= most:
            print(json.dumps({"done": n}), flush=True)
            break
        n += 1
""")


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    return build_shim(tmp_path_factory, "failing_malloc")


@pytest.fixture(scope="module")
def named(tmp_path_factory):
    """The start of a command whose program sees a hosts file that names
    127.0.0.1 n0.sweep.test ... n{NAMES-1}.sweep.test."""
    hosts = tmp_path_factory.mktemp("names") / "hosts"
    with open("/etc/hosts") as f:
        hosts.write_text("".join(f"127.0.0.1 n{i}.sweep.test\n" for i in range(NAMES)) + f.read())
    files = {"/etc/hosts": str(hosts)}
    if (why := bind_over_refused(files)) is not None:
        pytest.skip(why)
    return bind_over(files)


@pytest.fixture(scope="module")
def recording():
    server = Recording()
    yield server
    server.stop()


def sweep(command: list[str], shim: str, case: dict) -> tuple[list[dict], list[tuple[int, str]]]:
    """Runs SWEEP from N = 0, anew from the next N after a process that
    ended or hung. The calls' lines, and (N, what happened) for each
    process that did not finish."""
    runs, troubles = [], []
    env = dict(os.environ, LD_PRELOAD=shim)
    first = 0
    while True:
        with tempfile.TemporaryFile() as err:
            p = subprocess.Popen([*command, sys.executable, "-c", SWEEP, json.dumps(case), str(first)],
                                 stdout=subprocess.PIPE, stderr=err, env=env)
            done, hung = None, False
            with selectors.DefaultSelector() as sel:
                sel.register(p.stdout, selectors.EVENT_READ)
                while done is None:
                    if not sel.select(HUNG_S):
                        hung = True
                        p.kill()
                        break
                    line = p.stdout.readline()
                    if not line:
                        break
                    got = json.loads(line)
                    if "done" in got:
                        done = got["done"]
                    else:
                        runs.append(got)
            try:
                rc = p.wait(HUNG_S)
            except subprocess.TimeoutExpired:
                hung = True
                p.kill()
                rc = p.wait()
            p.stdout.close()
            err.seek(0)
            stderr = err.read().decode(errors="replace")
        what = f"hung (no end within {HUNG_S} s)" if hung else f"ended with status {rc}"
        if done is not None:
            # The sweep is over; only the exit is left to judge.
            if hung or rc != 0:
                troubles.append((done, f"at exit: {what}: {stderr[-600:]}"))
            return runs, troubles
        n = runs[-1]["n"] + 1 if runs and runs[-1]["n"] >= first else first
        troubles.append((n, f"{what}: {stderr[-600:]}"))
        if len(troubles) >= 20:
            return runs, troubles
        first = n + 1


# (role whose allocations fail, way, answer size, client, scheme, stretch:
# 0 fails allocation N alone, else every allocation from N on for that many
# ms). Over HTTPS the server's certificate is under no root of the
# module's: every call ends with NetworkError, after a whole handshake,
# whose allocations are swept on the thread that makes it (a blocking
# call's own, an awaited call's exchange thread). Among them, with OpenSSL
# 3.2 and later, those of the record layers that the connection's set-up as
# a client makes anew, whose failure OpenSSL leaves for the next call to
# trip over.
STRETCH_MS = 200
CASES = [
    ("main", "blocking", "small", "fresh", "http", 0),
    ("main", "awaited", "small", "fresh", "http", 0),
    ("exchange", "awaited", "small", "fresh", "http", 0),
    ("lookup", "blocking", "small", "fresh", "http", 0),
    ("lookup", "awaited", "small", "fresh", "http", 0),
    ("worker", "awaited", "big", "fresh", "http", 0),
    ("main", "blocking", "small", "kept", "http", 0),
    ("main", "awaited", "small", "kept", "http", 0),
    ("exchange", "awaited", "small", "kept", "http", 0),
    ("main", "blocking", "small", "fresh", "https", 0),
    ("exchange", "awaited", "small", "fresh", "https", 0),
    ("exchange", "awaited", "small", "fresh", "http", STRETCH_MS),
    ("exchange", "awaited", "small", "kept", "http", STRETCH_MS),
    ("lookup", "blocking", "small", "fresh", "http", STRETCH_MS),
    ("lookup", "awaited", "small", "fresh", "http", STRETCH_MS),
]


# What a call may end with other than its answer. Over HTTP the server
# answers every request: any other end is the failed allocation's, told as
# memory. Over HTTPS every call ends with the untrusted certificate's
# NetworkError, or with memory when that is what failed first.
# A lookup whose every allocation fails for a while is told by glibc as a
# name server that does not answer (EAI_AGAIN, errno EAGAIN): nothing tells
# the two apart, and it ends as the network's failure.
OWN_FAILURES = {"http": ("MemoryError:",), "https": ("MemoryError:", "NetworkError:")}
LOOKUP_STRETCH_FAILURES = ("MemoryError:", "NetworkError:")


def case_id(case: tuple) -> str:
    *words, stretch = case
    return "-".join(words) + (f"-stretch{stretch}ms" if stretch else "")


@pytest.mark.parametrize("role, way, size, client, scheme, stretch_ms", CASES, ids=[case_id(c) for c in CASES])
def test_each_allocation_of_a_call_failed_in_turn(shim, named, recording, refusing,
                                                  role, way, size, client, scheme, stretch_ms):
    port = (recording if scheme == "http" else refusing).port
    runs, troubles = sweep(named, shim, dict(scheme=scheme, port=port, role=role, way=way, size=size,
                                             client=client, names=NAMES, timeout_ms=TIMEOUT_MS,
                                             stretch_ms=stretch_ms))
    asked = recording.asked()
    problems = [f"N={n} {what}" for n, what in troubles]
    for r in runs:
        n, o = r["n"], r["outcome"]
        if o.startswith("answer "):
            if scheme == "https" or o != "answer " + r["token"]:
                targets = [t for t in asked if r["token"] in t or "token_id=" not in t]
                problems.append(f"N={n} answered {o[7:]!r} to {r['token']!r} (the server was asked {targets})")
        elif not o.startswith(LOOKUP_STRETCH_FAILURES if role == "lookup" and stretch_ms else OWN_FAILURES[scheme]):
            problems.append(f"N={n} raised {o}")
        if r["ms"] > TIMEOUT_MS + LATE_MS:
            problems.append(f"N={n} ended after {r['ms']:.0f} ms: {o}")
    assert not problems, "\n".join(problems)
    # The thread took part: its first allocation failed; and the call made
    # with none failed ends as calls do.
    assert runs[0]["n"] == 0 and runs[0]["failed"], runs[0]
    last = runs[-1]
    assert not last["failed"]
    if scheme == "http":
        assert last["outcome"] == "answer " + last["token"], last
    else:
        assert last["outcome"].startswith("NetworkError: Network error: error sending request for url ("), last
