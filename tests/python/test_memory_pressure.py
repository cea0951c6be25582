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

from fakes.raw import Listener, read_head
from helpers import build_shim, multi_wake_up, own_name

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
                got = read_head(conn, buf)
                if got is None:
                    return
                head, buf = got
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
# it sent; and under a limit 48 MB above, 20 MB sent: the first room (64 MB)
# does not fit, a smaller one that holds the bytes does, on each call (the
# storage earlier calls grew out of, freed but kept by the allocator, is
# given back for it).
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
# or raises MemoryError; none fails as a network error, and the process
# never ends (the C library ends it when a thread's thread-local storage or
# the registration of a thread-local destructor finds no memory).
#
# How the threads meet the shortage is chosen, not left to when they happen
# to start: "warm", the module's threads run and each thread made a call
# before memory ran short; "cold", nothing was made before (the exchange
# threads start, and every thread makes its first call, as memory runs
# out); "new threads", each step's calls are made from a thread started
# beforehand that has not stepped into the module yet, and that ends after
# them (its first step into the module, and its end, as memory runs out).
SHORTAGE = textwrap.dedent("""
    import threading

    mode = sys.argv[2]

    def fresh_client():
        return v.GammaSync(base_url=url, timeout_ms=5000).markets()

    async def awaited_first_call():
        return await awaited_outcome(lambda: v.Gamma(base_url=url, timeout_ms=5000).markets().list(limit=1))

    made_before = None
    if mode != "cold":
        made_before = fresh_client()
        made_before.list(limit=1)
        asyncio.run(awaited_first_call())

    def one_round():
        global made_before
        round = [outcome(lambda: fresh_client().list(limit=1))]
        if made_before is None:
            try:
                made_before = fresh_client()
            except MemoryError as e:
                round.append(f"MemoryError: {e}")
        if made_before is not None:
            round.append(outcome(lambda: made_before.list(limit=1)))
        try:
            round.append(asyncio.run(awaited_first_call()))
        except BaseException as e:
            round.append(f"{type(e).__name__}: {e}")
        return round

    # For "new threads": threads started before memory runs short (a thread
    # that cannot start at all is the interpreter's failure, not ours), each
    # waiting to make one step's calls; none has stepped into the module.
    class Waiting(threading.Thread):
        def __init__(self):
            super().__init__(daemon=True)
            self.go = threading.Event()
            self.wanted = True
            self.round = []

        def run(self):
            self.go.wait()
            if not self.wanted:
                return
            try:
                self.round = one_round()
            except MemoryError:
                pass  # the interpreter's own, in this frame

    waiting = []
    if mode == "new threads":
        threading.stack_size(256 << 10)
        waiting = [Waiting() for _ in range(400)]
        for t in waiting:
            t.start()

    def in_new_thread(i):
        t = waiting[i]
        t.go.set()
        t.join()
        return t.round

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
    for i in range(400):
        del held[-2:]
        round = in_new_thread(i) if mode == "new threads" else one_round()
        if not round:
            counts["rounds without an outcome"] += 1
        counts.update(round)
        answering = answering + 1 if len(round) == 3 and all(o == "answered 1" for o in round) else 0
        if answering == 20:
            break
    held = None
    for t in waiting:
        t.wanted = False
        t.go.set()
    counts["answering rounds"] = answering
    print(json.dumps(counts))
""")


@pytest.fixture(scope="module")
def one_market():
    from fakes import gamma_data
    from fakes.static import StaticServer

    server = StaticServer({"/markets": gamma_data.markets_body(1).encode()}, processes=1)
    yield server.url
    server.stop()


@pytest.mark.parametrize("mode", ["warm", "cold", "new threads"])
@pytest.mark.parametrize("run", range(3))
def test_memory_that_runs_out_anywhere_on_the_way_is_memory_error(one_market, mode, run):
    # One heap for every thread, so that memory is short for the threads
    # started beforehand too (each would otherwise have a heap of its own,
    # its address space taken before the limit).
    env = dict(os.environ, MALLOC_ARENA_MAX="1") if mode == "new threads" else None
    p = subprocess.run([sys.executable, "-c", PRELUDE + SHORTAGE, one_market, mode],
                       capture_output=True, text=True, timeout=180, env=env)
    # Never an abort, however the process ended.
    assert p.returncode == 0, p.stderr[-2000:]
    counts = collections.Counter(json.loads(p.stdout))
    answering = counts.pop("answering rounds")
    counts.pop("rounds without an outcome", None)
    others = {o: n for o, n in counts.items() if o != "answered 1" and not o.startswith("MemoryError")}
    assert not others, counts
    assert sum(n for o, n in counts.items() if o.startswith("MemoryError")) > 0, counts
    # And once memory is back, the calls answer again.
    assert answering == 20, counts


# ---- memory that runs out as a thread first steps into the module ------------------

# Each step starts a thread that makes a client, its first step into the
# module, with the allocation N of that thread failing (a preloaded malloc
# fails it on demand), N = 0, 1, 2, ... until the client is made with no
# allocation failed: every allocation on the way fails in turn, those of the
# thread's first entry among them (what the thread keeps for its end, and
# the release of what it made for that, which must not need memory). The
# C++ runtime's thread-local storage is made first, as in a real shortage,
# where it takes a block that the thread has just freed and cannot fail.
FIRST_ENTRY = textwrap.dedent("""
    import ctypes, threading

    shim = ctypes.CDLL(sys.argv[2])
    shim.fail_malloc_after.argtypes = [ctypes.c_long]
    cxx = ctypes.CDLL("libstdc++.so.6")
    # The module's threads run before the steps.
    v.GammaSync(base_url=url).markets()

    def first_step(n, out):
        cxx.__cxa_get_globals()
        shim.fail_malloc_after(n)
        try:
            v.GammaSync(base_url=url)
            outcome = "client"
        except BaseException as e:
            outcome = f"{type(e).__name__}: {e}"
        while True:
            try:
                failed = shim.fail_malloc_after(-1)
                break
            except MemoryError:
                pass  # the allocation that failed was that of the call disarming it
        out.append((outcome, bool(failed)))

    counts = collections.Counter()
    for n in range(5000):
        out = []
        t = threading.Thread(target=first_step, args=(n, out))
        t.start()
        t.join()
        (outcome, failed), = out
        counts[outcome] += 1
        if not failed:
            break
    counts["steps"] = n + 1
    counts["last failed"] = failed
    print(json.dumps(counts))
""")


@pytest.fixture(scope="module")
def failing_malloc(tmp_path_factory):
    """The preloaded malloc that fails on demand, built for the tests."""
    return build_shim(tmp_path_factory, "failing_malloc")


def test_memory_that_runs_out_as_a_thread_first_enters_is_memory_error(failing_malloc):
    env = dict(os.environ, LD_PRELOAD=failing_malloc)
    p = subprocess.run([sys.executable, "-c", PRELUDE + FIRST_ENTRY, "http://127.0.0.1:9", failing_malloc],
                       capture_output=True, text=True, timeout=180, env=env)
    # Never an abort.
    assert p.returncode == 0, p.stderr[-2000:]
    counts = collections.Counter(json.loads(p.stdout))
    steps, last_failed = counts.pop("steps"), counts.pop("last failed")
    # Every allocation of the first step was failed in turn, and the client
    # made once none failed.
    assert not last_failed and counts["client"] >= 1, counts
    others = {o: n for o, n in counts.items() if o != "client" and not o.startswith("MemoryError")}
    assert not others, counts
    assert sum(n for o, n in counts.items() if o.startswith("MemoryError")) > 0, counts


# ---- memory that runs out inside libcurl as it makes the request ------------------

class EchoesRequestLine(Listener):
    """Answers every request, on a kept connection, with the request line it
    received as the midpoint: whose answer a call got, and what the server
    saw of its request, are one."""

    def _serve(self, conn: socket.socket) -> None:
        try:
            buf = b""
            while True:
                got = read_head(conn, buf)
                if got is None:
                    return
                head, buf = got
                body = json.dumps({"mid": head.split(b"\r\n", 1)[0].decode("latin-1")}).encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        except OSError:
            pass
        finally:
            conn.close()


# Allocation N fails, N = 0, 1, 2, ... until a call passes with none failed:
# on the caller's thread for a blocking call (which drives its own
# transfer), on the module's threads for an awaited one (the caller's
# thread, running the loop, is spared). Each run is a fresh client's first
# call, so that each goes the same way up to its failure. libcurl may go on
# past a failed allocation with a request that lacks a part (its query):
# whatever answer that request gets is not the call's.
QUERY_SWEEP = textwrap.dedent("""
    import ctypes

    shim = ctypes.CDLL(sys.argv[2])
    how = sys.argv[3]
    arm = shim.fail_malloc_after if how == "blocking" else shim.fail_malloc_elsewhere
    arm.argtypes = [ctypes.c_long]

    def disarm():
        while True:
            try:
                return arm(-1)
            except MemoryError:
                pass  # the allocation that failed was that of the call disarming it

    def blocking():
        return v.ClobClientSync(base_url=url, timeout_ms=5000).markets().midpoint("x46").mid

    loop = asyncio.new_event_loop()

    async def awaited():
        markets = v.ClobClient(base_url=url, timeout_ms=5000).markets()
        return (await markets.midpoint("x46")).mid

    def one(call):
        try:
            return f"answered {call()}"
        except MemoryError:
            return "MemoryError"
        except BaseException as e:
            return f"{type(e).__module__}.{type(e).__name__}: {e}"

    # The module's threads and the loop run before the sweep.
    assert blocking() == loop.run_until_complete(awaited())
    counts = collections.Counter()
    for n in range(20000):
        arm(n)
        if how == "blocking":
            got = one(blocking)
        else:
            got = one(lambda: loop.run_until_complete(asyncio.wait_for(awaited(), 10)))
        failed = disarm()
        counts[got] += 1
        if not failed:
            break
    counts["runs"] = n + 1
    counts["last failed"] = failed
    print(json.dumps(counts))
""")


@pytest.fixture(scope="module")
def failing_malloc_elsewhere(tmp_path_factory):
    return build_shim(tmp_path_factory, "failing_malloc_elsewhere")


@pytest.mark.parametrize("how", ["blocking", "awaited"])
def test_no_call_answers_with_what_a_request_altered_by_a_failed_allocation_got(
        how, failing_malloc, failing_malloc_elsewhere):
    shim = failing_malloc if how == "blocking" else failing_malloc_elsewhere
    server = EchoesRequestLine()
    try:
        p = subprocess.run([sys.executable, "-c", PRELUDE + QUERY_SWEEP, server.url, shim, how],
                           capture_output=True, text=True, timeout=220,
                           env=dict(os.environ, LD_PRELOAD=shim))
    finally:
        server.stop()
    assert p.returncode == 0, p.stderr[-2000:]
    counts = collections.Counter(json.loads(p.stdout))
    runs, last_failed = counts.pop("runs"), counts.pop("last failed")
    # Swept to the end: the last run failed nothing, and answered.
    assert not last_failed, counts
    # Each run answered with its own request's answer, or raised; none
    # answered with another's.
    whole = "answered GET /midpoint?token_id=x46 HTTP/1.1"
    assert not [o for o in counts if o.startswith("answered ") and o != whole], counts
    assert counts[whole] >= 1 and counts["MemoryError"] > 0, counts
    if how == "blocking":
        # Only the caller's thread fails here, where the call's own steps
        # run: each failure is told as memory, never as the network's.
        assert set(counts) == {whole, "MemoryError"}, counts


# ---- every call ends, whichever allocation fails ----------------------------------

# A blocking call to a name the module looks up, each the first call to
# that name, made in a child of its own, with the allocation N of the
# calling thread failing, N = 0, 1, 2, ... until the call makes no
# allocation that fails: the name's addresses are handed over on that
# thread too, where no allocation may end the process.
LOOKED_UP_SWEEP = textwrap.dedent("""
    import ctypes, os

    shim = ctypes.CDLL(sys.argv[2])
    shim.fail_malloc_after.argtypes = [ctypes.c_long]
    # No call before the children: each child's is the first to the name.
    api = v.GammaSync(base_url=url, timeout_ms=10000).markets()

    def in_child(n):
        shim.fail_malloc_after(n)
        got = outcome(lambda: api.list(limit=1))
        while True:
            try:
                failed = shim.fail_malloc_after(-1)
                break
            except MemoryError:
                pass  # the allocation that failed was that of the call disarming it
        return json.dumps([got, failed])

    counts = collections.Counter()
    for n in range(5000):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, in_child(n).encode())
            os._exit(0)
        os.close(w)
        with os.fdopen(r) as f:
            said = f.read()
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0 or not said:
            counts[f"child ended with {os.waitstatus_to_exitcode(status)}"] += 1
            continue
        got, failed = json.loads(said)
        counts[got] += 1
        if not failed:
            break
    counts["steps"] = n + 1
    counts["last failed"] = failed
    print(json.dumps(counts))
""")


def looked_up(url: str) -> str:
    """`url` by this machine's own name, which the module looks up (libcurl
    answers "localhost" itself)."""
    own = own_name()
    if own is None or own[1] != "127.0.0.1":
        pytest.skip("this machine's name names no loopback address here")
    return url.replace("127.0.0.1", own[0])


def test_a_blocking_call_to_a_looked_up_name_ends_whichever_allocation_fails(one_market, failing_malloc):
    env = dict(os.environ, LD_PRELOAD=failing_malloc)
    p = subprocess.run([sys.executable, "-c", PRELUDE + LOOKED_UP_SWEEP, looked_up(one_market), failing_malloc],
                       capture_output=True, text=True, timeout=200, env=env)
    # Never an abort.
    assert p.returncode == 0, p.stderr[-2000:]
    counts = collections.Counter(json.loads(p.stdout))
    steps, last_failed = counts.pop("steps"), counts.pop("last failed")
    assert not last_failed and counts["answered 1"] >= 1, counts
    others = {o: n for o, n in counts.items() if o != "answered 1" and not o.startswith("MemoryError")}
    assert not others, counts
    assert sum(n for o, n in counts.items() if o.startswith("MemoryError")) > 0, counts


# Awaited calls from two loops (eight tasks each) while one allocation in K
# of every thread but the program's own fails, the module's threads among
# them (exchange threads, workers, lookups): each call ends, answered, with
# an error of the module's (MemoryError mostly), or at its time-out; none is
# left pending past it.
STORM = textwrap.dedent("""
    import ctypes, threading

    shim = ctypes.CDLL(sys.argv[2])
    shim.fail_malloc_one_in.argtypes = [ctypes.c_long, ctypes.c_ulong]
    shim.fail_malloc_one_in.restype = ctypes.c_long
    one_in, seed = int(sys.argv[3]), int(sys.argv[4])
    TIME_OUT = 5.0
    counts = collections.Counter()
    lock = threading.Lock()

    # The loop threads spare themselves before the failures are armed: a
    # failed allocation in the interpreter's own start of a thread leaves
    # it unjoinable (its entry missing from threading's table), which is
    # not the module's to mend.
    spared = threading.Barrier(3)

    def loop_thread():
        shim.malloc_spare_thread()
        spared.wait()

        async def task(api):
            for _ in range(25):
                call = asyncio.ensure_future(awaited_outcome(lambda: api.list(limit=1)))
                done, _ = await asyncio.wait({call}, timeout=TIME_OUT + 30)
                got = call.result() if done else "pending past its time-out"
                with lock:
                    counts[got.split(" for url ")[0]] += 1

        async def main():
            api = v.Gamma(base_url=url, timeout_ms=int(TIME_OUT * 1000)).markets()
            await asyncio.gather(*(task(api) for _ in range(8)))

        asyncio.run(main())

    async def first_call():
        return await v.Gamma(base_url=url).markets().list(limit=1)

    asyncio.run(first_call())
    loops = [threading.Thread(target=loop_thread) for _ in range(2)]
    for t in loops:
        t.start()
    shim.fail_malloc_one_in(one_in, seed)
    spared.wait()
    for t in loops:
        t.join()
    counts["failed allocations"] = shim.fail_malloc_one_in(0, 0)
    print(json.dumps(counts))
""")


@pytest.mark.parametrize("name", ["address", "looked up"])
@pytest.mark.parametrize("seed", [1, 2])
def test_awaited_calls_end_whichever_allocation_of_the_module_threads_fails(one_market, failing_malloc, name, seed):
    url = one_market if name == "address" else looked_up(one_market)
    env = dict(os.environ, LD_PRELOAD=failing_malloc)
    p = subprocess.run([sys.executable, "-c", PRELUDE + STORM, url, failing_malloc, "50", str(seed)],
                       capture_output=True, text=True, timeout=200, env=env)
    assert p.returncode == 0, p.stderr[-2000:]
    counts = collections.Counter(json.loads(p.stdout))
    assert counts.pop("failed allocations") > 0, counts
    ended = ("answered 1", "MemoryError", "TimeoutError", "NetworkError")
    others = {o: n for o, n in counts.items() if not o.startswith(ended)}
    assert not others, counts
    assert sum(counts.values()) == 400 and counts["answered 1"] > 0, counts


# ---- descriptors come back after a shortage ---------------------------------------

# Rounds of 300 awaited calls and 60 blocking ones at once, while about one
# allocation in K of the module's threads fails (and, with `callers`, of the
# blocking calls' own threads while they are inside a call): a multi handle
# that libcurl runs out of memory in is retired, and a new one is made.
# Then memory comes back, and the process's descriptors are counted by
# kind: those a retired handle held (libcurl's wake-up socket pair, or its
# eventfd) have come back. Its resident memory is read after each round
# (once glibc has given back what it keeps free): what a retired handle
# held (libcurl's tables, its memory) has come back too, so that it stops
# growing once the first rounds have made what the process keeps.
ROUNDS = textwrap.dedent("""
    import ctypes, os, threading
    from concurrent.futures import ThreadPoolExecutor

    shim = ctypes.CDLL(sys.argv[2])
    shim.fail_malloc_one_in.argtypes = [ctypes.c_long, ctypes.c_ulong]
    shim.fail_malloc_one_in.restype = ctypes.c_long
    one_in, rounds, callers = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "callers"
    libc = ctypes.CDLL(None)

    def resident():
        libc.malloc_trim(0)
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024

    def descriptors():
        kinds = {}
        for table in ("unix", "tcp", "tcp6"):
            with open(f"/proc/self/net/{table}") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    kinds[fields[6] if table == "unix" else fields[9]] = "unix" if table == "unix" else "tcp"
        counts = collections.Counter()
        for fd in os.listdir("/proc/self/fd"):
            try:
                link = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:  # the listing's own, closed by now
                continue
            if link.startswith("socket:["):
                counts[kinds.get(link[8:-1], "other socket")] += 1
            elif link.startswith("anon_inode:"):
                counts[link[11:].strip("[]")] += 1
            else:
                counts["other"] += 1
        return dict(counts)

    counts = collections.Counter()
    lock = threading.Lock()

    def note(said):
        with lock:
            counts[said.split(" for url ")[0]] += 1

    # Several clients of each kind: each paces its calls to a route by the
    # route's rate, and they are tied to the exchange threads in turn, so
    # that each exchange thread has made its handle before the count (a
    # blocking call that can have no handle of its own goes by its exchange
    # thread's).
    blocking = [v.GammaSync(base_url=url, timeout_ms=5000).markets() for _ in range(6)]
    awaited = [v.Gamma(base_url=url, timeout_ms=5000).markets() for _ in range(10)]

    def blocking_call(i):
        # The pool's threads are spared (a failed allocation in the
        # interpreter's own bookkeeping of a thread is not the module's to
        # mend); with `callers`, only while outside the call.
        try:
            if callers:
                shim.malloc_spare_thread_set(0)
            try:
                said = f"answered {len(blocking[i % len(blocking)].list(limit=1))}"
            finally:
                while True:
                    try:
                        shim.malloc_spare_thread_set(1)
                        break
                    except MemoryError:
                        pass
        except BaseException as e:
            said = f"{type(e).__name__}: {e}"
        note(said)

    async def awaited_call(i):
        note(await awaited_outcome(lambda: awaited[i % len(awaited)].list(limit=1)))

    pool = ThreadPoolExecutor(6, initializer=shim.malloc_spare_thread_set, initargs=(1,))
    list(pool.map(lambda _: None, range(60)))

    def one_round(seed):
        async def calls():
            await asyncio.gather(*(awaited_call(i) for i in range(300)))

        if seed:
            shim.fail_malloc_one_in(one_in, seed)
        blocking_calls = [pool.submit(blocking_call, i) for i in range(60)]
        asyncio.run(calls())
        for call in blocking_calls:
            call.result()
        return shim.fail_malloc_one_in(0, 0) if seed else 0

    one_round(0)
    before = descriptors()
    rss = [resident()]
    failed = 0
    for seed in range(1, rounds + 1):
        failed += one_round(seed)
        rss.append(resident())
    # Memory is back.
    one_round(0)
    rss.append(resident())
    print(json.dumps({"before": before, "after": descriptors(), "failed allocations": failed, "calls": counts,
                      "rss": rss}))
""")


ROUNDS_FAILING = 8


@pytest.mark.parametrize("callers", ["module threads", "callers"])
def test_descriptors_and_memory_come_back_after_rounds_of_failing_allocations(one_market, failing_malloc, callers):
    env = dict(os.environ, LD_PRELOAD=failing_malloc)
    p = subprocess.run([sys.executable, "-c", PRELUDE + ROUNDS, one_market, failing_malloc, "100", str(ROUNDS_FAILING), callers],
                       capture_output=True, text=True, timeout=200, env=env)
    assert p.returncode == 0, p.stderr[-2000:]
    report = json.loads(p.stdout)
    calls = collections.Counter(report["calls"])
    assert report["failed allocations"] > 0, report
    assert sum(calls.values()) == (ROUNDS_FAILING + 2) * 360 and calls["answered 1"] > 0, report
    assert not {o: n for o, n in calls.items()
                if not o.startswith(("answered 1", "MemoryError", "TimeoutError", "NetworkError"))}, report
    before, after = report["before"], report["after"]
    # What a multi handle takes for its wake-up (a unix socket pair on one
    # libcurl, an eventfd on another), and the epoll sets of the exchange
    # threads' handles, came back. Both counts follow a round without
    # failures, which leaves the exchange threads' handles and a few idle
    # ones for blocking calls (two at most, a number that may differ by
    # how the round's blocking calls overlapped); the connections kept
    # (TCP) are not counted.
    wake_up = multi_wake_up()
    idle = 2
    for kind, each in (("unix", wake_up.sockets), ("eventfd", wake_up.others)):
        assert abs(after.get(kind, 0) - before.get(kind, 0)) <= idle * each, (kind, report)
    assert after.get("eventpoll", 0) == before.get("eventpoll", 0), report
    # Resident memory settles once the first rounds have made what the
    # process keeps: the later half of the rounds, and the round after
    # them, add less than 1 MB (a retired handle that kept libcurl's memory
    # added 1.5-2.5 MB over them; this build adds a few hundred KB).
    rss = report["rss"]
    later = rss[-1] - rss[ROUNDS_FAILING // 2]
    assert later < MB, ([f"{r / MB:.1f}" for r in rss], report["failed allocations"])
