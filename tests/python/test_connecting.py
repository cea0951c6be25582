"""Connections being made: what a call holds while its connect is under
way, and which of libcurl's sockets the exchange threads watch.

A call costs one descriptor from the moment its socket opens, connecting
included, so calls whose connects hang leave room for the rest under a
low limit; a burst of new connections fits below the limit with a
descriptor each; the socket libcurl opens for a host's next address,
after its first address dropped the handshake, is watched and answers;
and a forked child that holds the sockets of connects given up leaves
the parent's later calls answering.

Each case runs in a process of its own (test_descriptors' programs), the
servers in this process, out of that limit's reach. A port that drops
every handshake is a listener whose accept queue is full: it listens with
a backlog of 0 and holds a connection it never accepts, so the system
drops every SYN that comes to it after, and the connect hangs until the
call's time-out."""
from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

from fakes.counting import CountingServer
from helpers import Dropping, bind_over, bind_over_refused
from test_descriptors import answered, counting, module_own, program, room  # noqa: F401
from test_pressure import PRELUDE, run

pytestmark = pytest.mark.timeout(300)


# Beside test_descriptors' helpers: calls of one way that start together
# and each end with their outcome, the seconds they took and when they
# ended; and the table's size, sampled while something runs.
TOGETHER = """
    def markets(way, base, **kw):
        if way == "awaited":
            return v.ClobClient(base_url=base, **kw).markets()
        return v.ClobClientSync(base_url=base, **kw).markets()

    async def timed(call):
        start = time.monotonic()
        result = await settled(call)
        end = time.monotonic()
        return result, end - start, end

    def start_blocking(calls, token="t"):
        # One thread per call; `finish()` waits for them and gives their ends.
        ends = [None] * len(calls)
        def one(i, m):
            result, seconds = outcome(lambda: m.midpoint(token))
            ends[i] = (result, seconds, time.monotonic())
        threads = [threading.Thread(target=one, args=(i, m)) for i, m in enumerate(calls)]
        for t in threads:
            t.start()
        def finish():
            for t in threads:
                t.join(60)
            assert not any(t.is_alive() for t in threads), "a call did not end"
            return ends
        return finish

    class Peak:
        # The most descriptors open at once while it runs.
        def __init__(self):
            self.most, self._stop = 0, threading.Event()
            self._thread = threading.Thread(target=self._sample)
            self._thread.start()
        def _sample(self):
            while not self._stop.is_set():
                self.most = max(self.most, fds())
                time.sleep(0.005)
        def stop(self):
            self._stop.set()
            self._thread.join()
            return self.most
"""


def together(script: str) -> str:
    return program(TOGETHER + script)


# ---- connects that hang beside live calls -------------------------------------------------

HANGING = """
    way, hang, n, m = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    base = fds()  # the interpreter's and its event loop's own: no client yet
    hanging = [markets(way, hang, timeout_ms=3000) for _ in range(n)]
    live = [markets(way, url, timeout_ms=3000) for _ in range(m)]
    peak = Peak()
    if way == "awaited":
        async def both():
            first = [asyncio.ensure_future(timed(c.midpoint("t"))) for c in hanging]
            await asyncio.sleep(0.5)
            second = await asyncio.gather(*(timed(c.midpoint("t")) for c in live))
            return await asyncio.gather(*first), second
        hung, answers = loop.run_until_complete(both())
    else:
        finish_hanging = start_blocking(hanging)
        time.sleep(0.5)
        answers = start_blocking(live)()
        hung = finish_hanging()
    print(json.dumps({"base": base, "most": peak.stop(), "hung": hung, "live": answers}))
"""

# What the module keeps of its own beside the calls, whatever their number
# (counted in test_descriptors, module_own): its exchange threads' few; for
# awaited calls, the event loop's waker; for blocking calls, the multi
# handles their threads drive, a wake-up each, at most a thirty-second of
# the limit of them at once (8 under 256), the calls beyond them going by
# their exchange thread's handle. Nothing else is open while the connects
# hang: no lookup (the hosts are addresses), no second socket for a call.
LIMIT = 256


@pytest.fixture
def live(request, scheme):
    """The server the live calls go to: over HTTPS the refusing one, whose
    every handshake completes and whose certificate is then refused."""
    if scheme == "http":
        return request.getfixturevalue("counting")
    return request.getfixturevalue("refusing")


# Under 256 descriptors, 120 calls whose connects hang and, half a second
# later, 8 calls to a server that answers at once. The 8 end while the
# others still hang, never refused a descriptor: over HTTP they answer,
# over HTTPS each is refused the server's certificate after a whole
# handshake. The 120 end by their time-out, each with the plain network
# error; and the table never holds more than it held before the first
# client, one descriptor per call and the module's few. At two descriptors
# per connecting call the 120 alone would take 240, and the live calls
# would find the table full.
@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_connects_that_hang_cost_one_descriptor_each_beside_live_calls(dropping, live, way, scheme):
    n, m = 120, 8
    handshakes = getattr(live, "handshakes", 0)
    hang = f"{scheme}://127.0.0.1:{dropping.port}"
    out = run(together(HANGING), live.url, way, hang, str(n), str(m), limit=LIMIT)
    report = json.loads(out)
    live_ends = [end for _, _, end in report["live"]]
    if scheme == "http":
        assert [r for r, _, _ in report["live"]] == ["ok"] * m, out
    else:
        # The plain error, nothing ran out, and the handshake made.
        for r, _, _ in report["live"]:
            assert r.startswith(f"NetworkError: Network error: error sending request for url ({live.url}/"), out
            assert r.endswith(")"), out
        assert live.handshakes - handshakes == m, out
    assert len(report["hung"]) == n, out
    for r, seconds, end in report["hung"]:
        assert r.startswith(f"NetworkError: Network error: error sending request for url ({hang}/"), out
        assert r.endswith(")"), out  # no cause: nothing ran out
        # Its own time-out ended it (not earlier, nor much later), after
        # every live call had ended.
        assert 2.9 <= seconds <= 3 + 10, out
        assert end > max(live_ends), out
    # Every hanging call held its descriptor at once, and no more.
    assert report["base"] + n <= report["most"] <= report["base"] + n + m + module_own(way, LIMIT), out


# ---- a burst of new connections below the limit -----------------------------------------

BURST = """
    way, free, n = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    # The limit set `free` above what is open now: the interpreter's and its
    # event loop's own, no client yet.
    resource.setrlimit(resource.RLIMIT_NOFILE, (fds() + free, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    calls = [markets(way, url, timeout_ms=10000) for _ in range(n)]
    if way == "awaited":
        async def burst():
            return await asyncio.gather(*(timed(c.midpoint("wait-1000")) for c in calls))
        ends = loop.run_until_complete(burst())
    else:
        ends = start_blocking(calls, "wait-1000")()
    print(json.dumps(tally(r for r, _, _ in ends)))
"""


# Descriptors free for the burst: one per call, the module's own few and a
# dozen to spare, so that all of it fits below the limit. Blocking calls'
# own include the wake-ups of the multi handles their threads drive, a
# thirty-second of the limit of them (at most 10 handles under the limit
# of about 300 this sets).
SPARE = 13


# 250 calls at once, each on a client of its own and so on a connection
# made for it, each answer held a second by the server so that all are
# connected together: every call answers, on the one connection it made.
# At two descriptors per connecting call the burst would need hundreds
# more.
@pytest.mark.parametrize("way", ["awaited", "blocking"])
def test_a_burst_of_new_connections_below_the_limit_all_answer(counting, way):
    n = 250
    free = n + module_own(way, 320) + SPARE
    out = run(together(BURST), counting.url, way, str(free), str(n))
    assert answered(json.loads(out), n), out
    assert counting.made == n, out


# ---- a host's next address ----------------------------------------------------------------

NAME = "two.veltrane.test"


@pytest.fixture
def two_addresses(tmp_path):
    """NAME on port P: first 127.0.0.2, which drops every handshake, then
    127.0.0.3, which answers. The name is the child's alone: it runs in a
    mount namespace of its own, a hosts file of ours bound over /etc/hosts
    there (the command that starts it comes with the server)."""
    hosts = tmp_path / "hosts"
    with open("/etc/hosts") as f:
        hosts.write_text(f"127.0.0.2 {NAME}\n127.0.0.3 {NAME}\n" + f.read())
    files = {"/etc/hosts": str(hosts)}
    if (why := bind_over_refused(files)) is not None:
        pytest.skip(why)
    for _ in range(10):
        server = CountingServer(host="127.0.0.3")
        try:
            first = Dropping("127.0.0.2", server.port)
            break
        except OSError:  # that port is taken on 127.0.0.2: another one
            server.stop()
    else:
        pytest.fail("no port free on both 127.0.0.2 and 127.0.0.3")
    yield server, bind_over(files)
    first.close()
    server.stop()


NEXT_ADDRESS = """
    way, name = sys.argv[2], sys.argv[3]
    found = [a[4][0] for a in socket.getaddrinfo(name, port, socket.AF_INET, socket.SOCK_STREAM)]
    if way == "awaited":
        async def call():
            return await timed(markets(way, url, timeout_ms=15000).midpoint("t"))
        result = loop.run_until_complete(call())[0]
    else:
        result = start_blocking([markets(way, url, timeout_ms=15000)])()[0][0]
    print(json.dumps({"found": found, "result": result}))
"""


# libcurl gives the first address half of its connect time-out and then
# opens a socket for the next one: that socket is watched as the first
# was, and the call answers from the second address within its time-out.
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_call_answers_from_a_hosts_next_address_when_the_first_drops_the_handshake(two_addresses, way):
    server, command = two_addresses
    url = f"http://{NAME}:{server.port}"
    report = json.loads(run(together(NEXT_ADDRESS), url, way, NAME, command=command))
    assert report["found"] == ["127.0.0.2", "127.0.0.3"], report  # the dropping one first
    assert report["result"] == "ok", report
    assert server.made == 1, report


# ---- a forked child holds the connecting sockets -------------------------------------------

FORKED = """
    hang = sys.argv[2]
    hang_port = int(hang.rsplit(":", 1)[1])

    def connecting():
        # This process's sockets whose connect to the hanging port is under
        # way.
        mine = set()
        for fd in os.listdir("/proc/self/fd"):
            try:
                link = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                mine.add(link[8:-1])
        n = 0
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if int(parts[2].split(":")[1], 16) == hang_port and parts[3] == "02" and parts[9] in mine:
                    n += 1
        return n

    async def hanging():
        return await timed(markets("awaited", hang, timeout_ms=1500).midpoint("t"))
    awaited = loop.create_task(hanging())
    finish_blocking = start_blocking([markets("blocking", hang, timeout_ms=1500)])
    deadline = time.monotonic() + 10
    while connecting() < 2:
        assert time.monotonic() < deadline, "the calls never began to connect"
        loop.run_until_complete(asyncio.sleep(0.01))
    pid = os.fork()
    if pid == 0:
        # Copies of every descriptor, the connecting sockets among them:
        # each stays open here after the parent's libcurl closes it.
        time.sleep(3)
        os._exit(0)
    hung = [loop.run_until_complete(awaited), finish_blocking()[0]]
    print(json.dumps({"hung": hung}), flush=True)  # the hanging port now refuses

    # Calls on new sockets, under the numbers just closed, while the child
    # still holds the old ones and their connects are refused.
    aio = markets("awaited", url, timeout_ms=10000)
    sync = markets("blocking", url, timeout_ms=10000)
    async def one():
        return await settled(aio.midpoint("t"))
    results = []
    for _ in range(20):
        results.append(loop.run_until_complete(one()))
        results.append(outcome(lambda: sync.midpoint("t"))[0])
        time.sleep(0.1)
    deadline = time.monotonic() + 30
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    if ended[0] == 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    print(json.dumps({"live": tally(results), "child": ended[1] if ended[0] else "killed"}))
"""


# An awaited and a blocking call connect to a port that drops every
# handshake when the process forks a child that holds copies of every
# descriptor for 3 s, its connecting sockets among them: the parent's epoll
# registrations of them outlive the parent's sockets, which its libcurl
# closes without a word as the calls time out. The port then refuses, so
# that those sockets, still open in the child, get an answer. Meanwhile
# the parent's calls to a live server, awaited and blocking, on sockets
# under the numbers just closed, all answer, and nothing reaches a socket
# through an entry of one that is gone (under AddressSanitizer, nothing
# freed is touched); then the child ends by itself.
def test_calls_answer_while_a_forked_child_holds_the_sockets_of_connects_given_up(dropping, counting):
    hang = f"http://127.0.0.1:{dropping.port}"
    code = PRELUDE + together(FORKED)
    proc = subprocess.Popen([sys.executable, "-c", code, counting.url, hang], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        first = proc.stdout.readline()
        dropping.close()
        rest, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    out = first + rest
    assert proc.returncode == 0, out + err
    assert "Panic" not in err, err
    hung = json.loads(first)["hung"]
    for r, seconds, _ in hung:
        assert r.startswith(f"NetworkError: Network error: error sending request for url ({hang}/"), out
        assert r.endswith(")"), out
        assert 1.4 <= seconds <= 1.5 + 10, out
    report = json.loads(rest)
    assert answered(report["live"], 40), out
    assert report["child"] == 0, out
