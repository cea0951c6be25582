"""Calls under pressure, each in a process of its own: the descriptor table
full, many threads over many client objects under the usual limit of 1,024
descriptors, bursts of calls over many clients (over HTTP and HTTPS) and
what they leave idle, and idle threads whose clients were dropped. A call that
cannot get what it needs fails by its time-out at the latest, with
NetworkError naming what ran out, and the same client serves again once the
descriptors are back; nothing hangs, nothing panics."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from collections.abc import Sequence

import pytest

from fakes import Reply
from fakes.raw import RawServer
from helpers import multi_wake_up

pytestmark = pytest.mark.timeout(240)


PRELUDE = textwrap.dedent("""
    import asyncio, gc, os, resource, sys, threading, time
    import _veltrane as v

    url = sys.argv[1]

    def fill(free):
        # Takes every descriptor but `free`.
        held = []
        try:
            while True:
                held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
        for _ in range(free):
            os.close(held.pop())
        return held

    def give_back(held):
        for fd in held:
            os.close(fd)

    def fds():
        return len(os.listdir("/proc/self/fd"))

    def socket_inodes():
        # The inodes of the process's sockets: the connections, and the multi
        # handles' wake-ups where the linked libcurl makes them of sockets.
        out = set()
        for fd in os.listdir("/proc/self/fd"):
            try:
                link = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                out.add(link[len("socket:["):-1])
        return out

    def sockets():
        return len(socket_inodes())

    def connections_to(port):
        # This process's open connections to 127.0.0.1:`port`, as the local
        # ports they are made from. Only its own: /proc/net/tcp lists every
        # process's of the network namespace (a program beside it may hold
        # one to a listener that had the same port before), told apart by
        # the socket's inode. To 127.0.0.1 alone: a listener on another
        # loopback address (another test's, running beside) may have the
        # same port.
        mine = socket_inodes()
        out = set()
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[2] == f"0100007F:{port:04X}" and parts[3] == "01" and parts[9] in mine:
                    out.add(int(parts[1].split(":")[1], 16))
        return out

    def established(port):
        return len(connections_to(port))

    def outcome(call):
        # "ok", or the error's class and message; and the seconds it took.
        start = time.monotonic()
        try:
            call()
            result = "ok"
        except v.VeltraneError as e:
            result = f"{type(e).__name__}: {e}"
        return result, time.monotonic() - start

    def on_thread(f):
        box = []
        t = threading.Thread(target=lambda: box.append(f()))
        t.start()
        t.join(60)
        assert not t.is_alive(), "a call on a thread did not end"
        return box[0]
""")


# The idle connections of the process hold at most half its descriptor
# limit (here 1,024).
IDLE_BOUND = 1024 // 2
# What the process keeps for blocking calls whatever the clients: the multi
# handles that wait idle between calls, two at most, each with its wake-up
# (multi_wake_up: sockets or other descriptors, as the linked libcurl makes
# it).
IDLE_MULTIS = 2
# A thread that has had to wait during a call keeps nothing for it: its
# waits are set on an exchange thread's reactor.
REACTORS = 0


def run(script: str, *args: str, limit: int | None = None, timeout: float = 120,
        command: Sequence[str] = ()) -> str:
    """Runs the script after PRELUDE in a process of its own (under a soft
    descriptor limit, if given; `command` before the interpreter, if given)
    and gives what it printed; the process must end well."""
    code = PRELUDE + textwrap.dedent(script)
    if limit is not None:
        code = (f"import resource\n"
                f"resource.setrlimit(resource.RLIMIT_NOFILE, ({limit}, "
                f"resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n") + code
    proc = subprocess.run([*command, sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Panic" not in proc.stderr, proc.stderr
    return proc.stdout


# free descriptors left when the call starts: none; one (no multi handle of
# its own for a blocking call, which then goes by its exchange thread's);
# two; the call's ways differ with each.
@pytest.mark.parametrize("free", [0, 1, 2])
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_call_with_the_descriptors_gone_fails_then_serves_again(fake, way, free):
    # A slow answer: the call must wait for it, watching its socket.
    fake.script("/midpoint", Reply(200, {"mid": "0.5"}, delay=0.2))
    out = run("""
        way, free = sys.argv[2], int(sys.argv[3])
        sync = v.ClobClientSync(base_url=url, timeout_ms=3000).markets()
        aio = v.ClobClient(base_url=url, timeout_ms=3000).markets()
        loop = asyncio.new_event_loop()
        async def awaited():
            return (await aio.midpoint("t")).mid
        # Threads and the loop exist before the table fills.
        loop.run_until_complete(asyncio.sleep(0))
        held = fill(free)
        if way == "blocking":
            first = outcome(lambda: sync.midpoint("t"))
        else:
            first = outcome(lambda: loop.run_until_complete(asyncio.wait_for(awaited(), 20)))
        give_back(held)
        print(first[0])
        print("seconds", first[1])
        # The same clients serve again, by every way.
        assert sync.midpoint("t").mid == "0.5"
        assert on_thread(lambda: sync.midpoint("t").mid) == "0.5"
        assert loop.run_until_complete(awaited()) == "0.5"
        print("served again")
    """, fake.url, way, str(free), limit=256)
    first, seconds, again = out.splitlines()
    wake_up = multi_wake_up().total
    failed = first.startswith("NetworkError: Network error: error sending request for url (")
    assert failed and first.endswith("): Too many open files") or first == "ok", out
    # A blocking call takes a multi handle of its own where its wake-up
    # fits, and then needs one more descriptor for its socket; where the
    # wake-up does not fit, it goes by its exchange thread's handle, and one
    # free descriptor is enough for its socket. Every other case must fail.
    if way == "blocking" and free >= wake_up + 1:
        assert first == "ok", out
    elif not (way == "blocking" and 1 <= free < wake_up):
        assert failed, out
    assert float(seconds.split()[1]) < 10, out  # by its time-out (3 s) at the latest
    assert again == "served again"


def test_a_thread_that_must_wait_with_the_descriptors_gone_still_answers(fake):
    # The answer "429" makes the call sleep before its retry, on a thread
    # that has never waited before, with no descriptor left: the wait needs
    # none of its own, and the retry goes by the kept connection.
    fake.script("/spread", Reply(200, {"spread": "0.01"}))
    fake.script("/midpoint", Reply(429, {"error": "slow down"}, headers={"Retry-After": "0.01"}),
                Reply(200, {"mid": "0.5"}))
    out = run("""
        markets = v.ClobClientSync(base_url=url, timeout_ms=3000).markets()
        assert markets.spread("t").spread == "0.01"  # a connection to reuse
        held = fill(0)
        first = on_thread(lambda: outcome(lambda: markets.midpoint("t")))
        print(first[0])
        give_back(held)
    """, fake.url, limit=256)
    assert out.splitlines() == ["ok"], out


def test_sixteen_threads_over_sixty_four_clients_within_1024_descriptors(static):
    out = run("""
        clients = [v.ClobClientSync(base_url=url).markets() for _ in range(64)]
        counts, errors, peak = [0] * 16, [], [0]
        stop = time.monotonic() + 5

        def work(i):
            k = i * 4
            while time.monotonic() < stop:
                try:
                    assert clients[k % 64].midpoint("t").mid == "0.5"
                    counts[i] += 1
                except BaseException as e:
                    errors.append(repr(e))
                k += 1
                if i == 0 and k % 50 == 0:
                    peak[0] = max(peak[0], fds())

        threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads), "a thread is stuck"
        print(sum(counts), len(errors), peak[0])
        print(errors[:3])
    """, static.url, limit=1024)
    calls, errors, peak = map(int, out.splitlines()[0].split())
    assert errors == 0, out
    assert calls > 0
    # Descriptors follow the calls in flight, not threads times clients.
    assert peak < 600, out


def test_dropped_clients_close_their_connections_while_the_threads_idle(static):
    out = run("""
        from concurrent.futures import ThreadPoolExecutor
        port = int(url.rsplit(":", 1)[1])

        # Every worker calls once first, so that what a calling thread keeps
        # for itself (its own reactor) is in the baseline.
        pool = ThreadPoolExecutor(8)
        barrier = threading.Barrier(8)
        first = v.ClobClientSync(base_url=url).markets()
        def warm(_):
            barrier.wait()
            return first.midpoint("t").mid
        list(pool.map(warm, range(8)))
        del first
        gc.collect()
        time.sleep(1)
        base_fds, base_conns = fds(), established(port)
        clients = [v.ClobClientSync(base_url=url).markets() for _ in range(64)]
        for _ in range(3):
            list(pool.map(lambda c: c.midpoint("t").mid, clients))
        busy = fds()
        del clients
        gc.collect()
        start = time.monotonic()
        while time.monotonic() < start + 10 and (fds() > base_fds + 8 or established(port) > base_conns):
            time.sleep(0.05)
        print(base_fds, busy, fds(), base_conns, established(port), time.monotonic() - start)
        pool.shutdown()
    """, static.url, limit=1024)
    *counts, seconds = out.split()
    base_fds, busy, after, base_conns, conns = map(int, counts)
    wake_up = multi_wake_up().total
    # Each client keeps its own idle connection, but all the idle
    # connections of the process together stay within half the descriptor
    # limit; beside them, the calls in flight (a connection, and a multi
    # handle's wake-up, each). Afterwards, no more than the multi handles
    # kept idle for blocking calls, which the baseline may hold fewer of.
    assert busy <= base_fds + IDLE_BOUND + 8 * (1 + wake_up) + REACTORS, out
    assert after <= base_fds + IDLE_MULTIS * wake_up + REACTORS and conns <= base_conns, out
    assert float(seconds) < 3, out


class CountingServer(RawServer):
    """A keep-alive server that answers after a delay (so that a burst's
    calls are all in flight at once) and counts its connections."""

    def __init__(self, delay: float) -> None:
        self.connections = 0
        super().__init__(delay=delay)

    def _serve(self, conn) -> None:
        with self._lock:
            self.connections += 1
        super()._serve(conn)


@pytest.fixture(scope="module")
def slow():
    server = CountingServer(delay=0.03)
    yield server
    server.stop()


BURSTS = """
    import json
    from concurrent.futures import ThreadPoolExecutor
    n, idle = int(sys.argv[2]), float(sys.argv[3])
    port = int(url.rsplit(":", 1)[1])
    pool = ThreadPoolExecutor(8)

    def burst(client):
        # Eight calls at once, one on each worker.
        barrier = threading.Barrier(8)
        def call(_):
            barrier.wait()
            return outcome(lambda: client.midpoint("t"))[0]
        return list(pool.map(call, range(8)))

    # Every worker calls once first, so that what a thread keeps for itself
    # (its own reactor) is in the baseline; then what that left idles out.
    burst(v.ClobClientSync(base_url=url, timeout_ms=10000).markets())
    time.sleep(idle)
    base = {"fds": fds(), "sockets": sockets(), "conns": established(port)}
    clients = [v.ClobClientSync(base_url=url, timeout_ms=10000).markets() for _ in range(n)]
    results, peak = [], 0
    for client in clients:
        results += burst(client)
        peak = max(peak, fds())
    time.sleep(idle)
    after = {"fds": fds(), "sockets": sockets(), "conns": established(port)}
    # Still served afterwards, on whatever was kept.
    last = outcome(lambda: clients[0].midpoint("t"))[0]
    outcomes = {}
    for r in results + [last]:
        outcomes[r] = outcomes.get(r, 0) + 1
    print(json.dumps({"base": base, "after": after, "peak": peak, "outcomes": outcomes}))
"""


def others(counts: dict) -> int:
    """Descriptors other than sockets: the interpreter's and the module's
    own, and the multi handles' wake-ups where the linked libcurl makes
    them of other descriptors (an eventfd)."""
    return counts["fds"] - counts["sockets"]


# Each client keeps the connections its calls left idle (the last one for
# as long as it lives, the others for a keep-alive time), but the idle
# connections of the whole process cost at most half the descriptor limit,
# the least recently used closed first. Under 1,024 descriptors, bursts of 8
# calls over each of many clients in turn are all answered, and 4 s after
# the last one the process holds no more than that.


@pytest.mark.parametrize("clients", [20, 64])
def test_bursts_over_many_clients_leave_little_idle(slow, clients):
    before = slow.connections
    out = run(BURSTS, slow.url, str(clients), "4", limit=1024)
    report = json.loads(out)
    assert report["outcomes"] == {"ok": 8 * clients + 1}, out
    base, after = report["base"], report["after"]
    wake_up = multi_wake_up()
    # The warm-up's client was dropped: its connections went with it; what
    # stays is what the process keeps for blocking calls (a multi handle or
    # two, with their wake-ups), which the baseline may hold fewer of.
    assert base["sockets"] <= IDLE_MULTIS * wake_up.sockets and base["conns"] <= 1, out
    # Every idle socket beyond those is a kept connection.
    assert after["sockets"] <= base["sockets"] + IDLE_BOUND, out
    assert after["fds"] <= base["fds"] + IDLE_BOUND, out
    assert others(after) <= others(base) + IDLE_MULTIS * wake_up.others + REACTORS, out
    assert report["peak"] < base["fds"] + IDLE_BOUND + 8 * (1 + wake_up.total) + 3 * 8, out
    # No client was handed another's connection: every client connected at
    # least once (8 times for a burst of 8 at once, unless one of its calls
    # came late enough to reuse what an earlier one gave back).
    assert clients + 1 <= slow.connections - before <= 8 * (clients + 2), out


def test_bursts_of_refused_https_calls_leave_little_idle(refusing):
    before = refusing.handshakes
    out = run(BURSTS, refusing.url, "64", "4", limit=1024)
    report = json.loads(out)
    (outcome, count), = report["outcomes"].items()
    assert count == 8 * 64 + 1, out
    assert outcome.startswith("NetworkError: Network error: error sending request for url (https:"), out
    assert "Too many open files" not in outcome, out
    base, after = report["base"], report["after"]
    wake_up = multi_wake_up()
    # Handshakes that all failed leave no connection to keep: no more than
    # what the process keeps for blocking calls (a multi handle or two, with
    # their wake-ups), which the baseline may hold fewer of.
    assert base["sockets"] <= IDLE_MULTIS * wake_up.sockets, out
    assert after["sockets"] <= IDLE_MULTIS * wake_up.sockets, out
    assert others(after) <= others(base) + IDLE_MULTIS * wake_up.others + REACTORS, out
    assert report["peak"] < base["fds"] + IDLE_BOUND + 8 * (1 + wake_up.total) + 3 * 8, out
    assert refusing.handshakes - before >= 8 * 65, out  # each call did reach the handshake
