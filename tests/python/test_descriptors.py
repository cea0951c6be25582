"""What the clients' connections cost in descriptors, idle and in flight,
and what a call does when the descriptors run out.

A connection costs one descriptor, idle or carrying a call, as in the usual
blocking and asyncio HTTP clients (beside them, a few of the module's per
process, never per client or per thread). Each client keeps at most its
`pool_size` idle. Blocking and awaited connections follow one idle rule
(one budget for the process, the least recently used closed first) and one
retry: a call refused a descriptor, for its socket or its name's lookup,
goes once more after room is made, whoever made it, and says "Too many
open files" when it still finds none; a failure of another kind closes
nothing and names no cause.

Each case runs in a process of its own under its own descriptor limit,
against a loopback server (in this process, out of that limit's reach) that
counts the connections it accepted."""
from __future__ import annotations

import json
import os
import resource
import socket
import textwrap

import pytest

from fakes.counting import CountingServer
from helpers import multi_wake_up
from helpers import own_name as _own_name
from test_pressure import run

pytestmark = pytest.mark.timeout(300)


@pytest.fixture(scope="module")
def room():
    """Room in this process for the server's end of every connection."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 8192 if hard == resource.RLIM_INFINITY else min(8192, hard)
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.fixture
def counting(room):
    server = CountingServer()
    yield server
    server.stop()


# Beside test_pressure's helpers: a new client of each way, as a call that
# the counting server answers.
HELPERS = """
    import json, select, socket
    port = int(url.rsplit(":", 1)[1])
    loop = asyncio.new_event_loop()

    def blocking(base=url, **kw):
        markets = v.ClobClientSync(base_url=base, **kw).markets()
        return lambda token="t": markets.midpoint(token).mid

    def awaited(base=url, **kw):
        markets = v.ClobClient(base_url=base, **kw).markets()
        async def call(token):
            return (await markets.midpoint(token)).mid
        return lambda token="t": loop.run_until_complete(call(token))

    # "mixed": blocking and awaited clients in turn.
    WAYS = {"blocking": [blocking], "awaited": [awaited], "mixed": [blocking, awaited]}

    def clients(way, n, **kw):
        makers = WAYS[way]
        return [makers[i % len(makers)](**kw) for i in range(n)]

    async def settled(awaitable):
        # "ok", or the error's class and message.
        try:
            await awaitable
            return "ok"
        except v.VeltraneError as e:
            return f"{type(e).__name__}: {e}"

    def tally(results):
        counts = {}
        for r in results:
            counts[r] = counts.get(r, 0) + 1
        return counts

    def answer_over(sock, path):
        # The body of a server's answer to GET `path`, asked on `sock`.
        sock.sendall(b"GET %s HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n" % path.encode())
        data = b""
        while chunk := sock.recv(4096):
            data += chunk
            head, sep, body = data.partition(b"\\r\\n\\r\\n")
            length = head.lower().partition(b"content-length:")[2].split(b"\\r\\n")[0]
            if sep and len(body) >= int(length):
                return body.decode()
        raise AssertionError(f"no answer to {path}: {data!r}")
"""


def program(script: str) -> str:
    return textwrap.dedent(HELPERS) + textwrap.dedent(script)


def answered(counts: dict, calls: int) -> bool:
    return counts == {"ok": calls}


# ---- live clients polled in turn under 1,024 descriptors -------------------------------

IN_TURN = """
    way, n, rounds = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    calls = clients(way, n)
    # Per round, the outcomes of its calls.
    print(json.dumps([tally(outcome(c)[0] for c in calls) for _ in range(rounds)]))
"""


# (clients, rounds, connections the server may accept in all): each live
# client keeps its connection while the idle ones fit the budget; beyond it
# connections are closed and made again, but every call is answered.
@pytest.mark.parametrize("n, rounds, connections", [
    (90, 4, 90 + 10),
    (250, 10, 250 + 10),
    (400, 2, None),
])
@pytest.mark.parametrize("way", ["blocking", "awaited", "mixed"])
def test_live_clients_polled_in_turn_keep_their_connections(counting, way, n, rounds, connections):
    out = run(program(IN_TURN), counting.url, way, str(n), str(rounds), limit=1024)
    per_round = json.loads(out)
    assert all(answered(counts, n) for counts in per_round), per_round
    if connections is not None:
        assert counting.made <= connections, (counting.made, per_round)


# ---- the module alone under 256 descriptors ------------------------------------------

ROUNDS = 60


def test_clients_made_dropped_and_shared_by_many_threads_within_256_descriptors(counting):
    # 24 threads each make a client for every call and drop it, 8 threads
    # call one shared client (past its quota: they wait their turn), and two
    # awaited calls go on beside them, each on a client of its own. Nothing
    # else holds descriptors: whatever the module keeps for them, every call
    # is answered.
    out = run(program("""
        rounds = int(sys.argv[2])
        shared = blocking()
        results, lock = [], threading.Lock()

        def keep(way, result):
            with lock:
                results.append(f"{way} {result}")

        def churn():
            for _ in range(rounds):
                keep("made", outcome(blocking())[0])

        def share():
            for _ in range(rounds):
                keep("shared", outcome(shared)[0])

        async def two_awaited():
            async def one():
                for _ in range(rounds):
                    try:
                        await v.ClobClient(base_url=url).markets().midpoint("t")
                        keep("awaited", "ok")
                    except v.VeltraneError as e:
                        keep("awaited", f"{type(e).__name__}: {e}")
            await asyncio.gather(one(), one())

        threads = [threading.Thread(target=churn) for _ in range(24)]
        threads += [threading.Thread(target=share) for _ in range(8)]
        for t in threads:
            t.start()
        loop.run_until_complete(two_awaited())
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads), "a thread is stuck"
        print(json.dumps(tally(results)))
    """), counting.url, str(ROUNDS), limit=256)
    assert json.loads(out) == {"made ok": 24 * ROUNDS, "shared ok": 8 * ROUNDS, "awaited ok": 2 * ROUNDS}, out


# ---- descriptor numbers stay below 1,024 under a high limit -----------------------------

@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_four_hundred_live_clients_leave_select_usable_under_a_high_limit(counting, way):
    # Programs that raise their limit still use select() (and libraries
    # built on it): the descriptors they open next must stay below its
    # FD_SETSIZE of 1,024 while 400 clients live.
    out = run(program("""
        calls = clients(sys.argv[2], 400)
        results = tally(outcome(c)[0] for c in calls)
        fd = os.dup(0)
        os.close(fd)
        s = socket.socket()
        try:
            select.select([s], [], [], 0)
            selected = "ok"
        except (ValueError, OSError) as e:
            selected = f"{type(e).__name__}: {e}"
        print(json.dumps({"results": results, "fd": fd, "socket": s.fileno(), "select": selected}))
    """), counting.url, way, limit=20000)
    report = json.loads(out)
    assert answered(report["results"], 400), out
    assert report["fd"] < 1024 and report["socket"] < 1024, out
    assert report["select"] == "ok", out


# ---- "Too many open files" on the way to a host's name ----------------------------------

@pytest.fixture
def named(room):
    own = _own_name()
    if own is None:
        pytest.skip(f"no name for libcurl's resolver here: this machine's name "
                    f"{socket.gethostname()!r} does not name a single loopback IPv4 address")
    name, address = own
    server = CountingServer(host=address)
    yield f"http://{name}:{server.port}"
    server.stop()


@pytest.mark.parametrize("free", [0, 3])
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_call_to_a_host_name_with_the_table_full_has_idle_connections_closed_and_goes_again(
        named, way, free):
    out = run(program("""
        way, free = sys.argv[2], int(sys.argv[3])
        make = WAYS[way][0]
        # Eight clients' idle connections, and a client that has none yet.
        others = [make(timeout_ms=5000 + i) for i in range(8)]
        first = tally(outcome(c)[0] for c in others)
        fresh = make(timeout_ms=6000)
        held = fill(free)
        result = outcome(fresh)[0]
        give_back(held)
        print(json.dumps({"others": first, "result": result}))
    """), named, way, str(free), limit=1024)
    report = json.loads(out)
    assert answered(report["others"], 8), out
    assert report["result"] == "ok", out


# ---- forks while a call made with the table full waits -------------------------------------

def test_a_call_made_with_one_descriptor_free_answers_across_forks(holding):
    # One descriptor free: room for the call's socket, none beside it for
    # the wake-up of a multi handle of its own, so the call goes by its
    # exchange thread's handle (a handle without its wake-up, which no fork
    # could wake, is never used: see the native tests). Its request reaches
    # the server while the table is still full: it needed no room made. The
    # server holds it; three forks while it waits for its answer all return,
    # and the call answers once the server lets it go.
    out = run(program("""
        for _ in range(3):
            awaited()()  # the exchange threads' handles made (no blocking call's yet)
        gc.collect()
        markets = v.ClobClientSync(base_url=url, timeout_ms=120000).markets()
        box = []
        # The holding server's word, over a connection opened before the
        # table is full: asking takes no descriptor from it.
        word = socket.create_connection(("127.0.0.1", port))

        def ask(path):
            return answer_over(word, path)

        held = fill(1)
        caller = threading.Thread(target=lambda: box.append(outcome(lambda: markets.midpoint("slow"))))
        caller.start()
        # Until the server holds the request, or the call has ended without
        # it (its time-out bounds the wait).
        while int(ask("/held")) == 0 and not box:
            time.sleep(0.01)
        waiting = not box
        give_back(held)
        forks = 0
        for _ in range(3):
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
            forks += 1
        still_waiting = waiting and not box
        ask("/release")
        caller.join(130)
        print(json.dumps({"waiting": still_waiting, "forks": forks,
                          "result": box[0][0] if box else "no answer"}))
    """), holding.url, limit=1024, timeout=240)
    report = json.loads(out)
    assert report == {"waiting": True, "forks": 3, "result": "ok"}, out


# ---- calls in flight --------------------------------------------------------------------

class HoldingServer(CountingServer):
    """The counting server holding every request whose target holds "slow"
    until it is told: "/held" answers how many it holds, "/release"
    answers them all (those never released are answered after a minute)."""
    GATE, GATE_WAIT = float("inf"), 60.0

    def _answer(self, target: bytes) -> tuple[bytes, float]:
        if target == b"/held":
            body = b"%d" % len(self._held)
        elif target == b"/release":
            if self._timer is not None:
                self._timer.cancel()
            self._release()
            body = b"released"
        else:
            return super()._answer(target)
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body), 0.0


@pytest.fixture
def holding(room):
    server = HoldingServer()
    yield server
    server.stop()


IN_FLIGHT = r"""
    way, n = sys.argv[2], int(sys.argv[3])
    calls = 8 * n
    host = url.split("//", 1)[1].rsplit(":", 1)[0]

    def ask(path):
        # The holding server's word, over a socket of this process's own
        # that is closed before anything is counted.
        with socket.create_connection((host, port)) as s:
            return answer_over(s, path)

    base = fds()  # the interpreter's and its event loop's own: no client yet
    report, done = {}, threading.Event()

    def measure():
        # Every call's request has reached the server: every call is
        # connected and waits for its answer. The table is read a few times
        # then, and the answers go.
        deadline = time.monotonic() + 60
        while (held := int(ask("/held"))) < calls and not done.is_set() and time.monotonic() < deadline:
            time.sleep(0.02)
        seen = []
        for _ in range(10):
            seen.append(fds())
            time.sleep(0.01)
        report.update(held=held, least=min(seen), most=max(seen))
        ask("/release")

    sampler = threading.Thread(target=measure)
    sampler.start()
    results = []
    if way == "awaited":
        async def all_at_once():
            markets = [v.ClobClient(base_url=url).markets() for _ in range(n)]
            return await asyncio.gather(*(settled(m.midpoint("slow")) for m in markets for _ in range(8)))
        results = loop.run_until_complete(all_at_once())
    else:
        markets = [v.ClobClientSync(base_url=url).markets() for _ in range(n)]
        lock = threading.Lock()
        def one(m):
            r = outcome(lambda: m.midpoint("slow"))[0]
            with lock:
                results.append(r)
        threads = [threading.Thread(target=one, args=(m,)) for m in markets for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
    done.set()
    sampler.join(90)
    print(json.dumps({"results": tally(results), "base": base, **report}))
"""


# What the module keeps of its own beside the calls, whatever their number:
# each of its two exchange threads its reactor's epoll, timerfd and
# eventfd, its mailbox's eventfd, the epoll set that watches its libcurl
# multi handle's sockets, and that handle's wake-up; an event loop that
# awaits calls one eventfd, which wakes it; and blocking calls drive multi
# handles of their own, a wake-up each, at most a thirty-second of the soft
# descriptor limit of them in use at once (4 to 64: caller_multi.cpp's
# most_in_use()), the calls beyond them going by their exchange thread's
# handle. A wake-up is what the linked libcurl takes (multi_wake_up).
LOOP_WAKER = 1


def exchange_threads() -> int:
    return 2 * (5 + multi_wake_up().total)


def caller_handles(limit: int) -> int:
    return multi_wake_up().total * min(max(limit // 32, 4), 64)


def module_own(way: str, limit: int) -> int:
    """What the module keeps of its own for calls of `way` under `limit`."""
    if way == "awaited":
        return exchange_threads() + LOOP_WAKER
    return exchange_threads() + caller_handles(limit)


# Each call in flight holds its connection's descriptor and no more, as in
# the usual blocking and asyncio clients: under 1,024 descriptors, 8 calls
# at once on each of many clients all answer, and while every one of them
# is connected and waits for its answer the process holds what it held
# before the first client, one descriptor per call and the module's own
# few. At two per call it would hold hundreds more.
@pytest.mark.parametrize("way, clients", [("awaited", 100), ("blocking", 50)], ids=["awaited", "blocking"])
def test_calls_in_flight_cost_one_descriptor_each(holding, way, clients):
    fixed = module_own(way, 1024)
    out = run(program(IN_FLIGHT), holding.url, way, str(clients), limit=1024)
    report = json.loads(out)
    calls = 8 * clients
    assert answered(report["results"], calls), out
    assert report["held"] == calls, out  # all were in flight when counted
    assert report["base"] + calls <= report["least"], out
    assert report["most"] <= report["base"] + calls + fixed, out


# ---- a full table: what was refused, and the retry -----------------------------------------

FULL_TABLE = """
    way, free, warm = sys.argv[2], [int(f) for f in sys.argv[3].split(",")], sys.argv[4]
    make = WAYS[way][0]
    # The module's threads and handles (each exchange thread's: clients take
    # them in turn, with other users of them), and the loop's, made by
    # address: no name is looked up yet.
    for _ in range(3):
        make(base=warm)()
    gc.collect()
    time.sleep(0.3)  # that client's connection closed
    results = {}
    for f in free:
        call = make()  # a client with no connection yet, nothing else idle
        held = fill(f)
        results[f] = outcome(call)[0]
        give_back(held)
        del call
        gc.collect()
        time.sleep(0.3)
    print(json.dumps(results))
"""


def too_many(result: str) -> bool:
    return result.startswith("NetworkError: Network error: error sending request") and \
        result.endswith("Too many open files")


# With 0 to 5 descriptors free and nothing idle to close, a call by address
# or by name answers or says "Too many open files", never a bare error: a
# name's lookup is refused its descriptors as such (libcurl's own lookup
# would say only that it could not resolve the host). With 3 free, enough
# for a lookup and then a socket, every call answers.
@pytest.mark.parametrize("target", ["address", "name"])
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_call_with_a_few_descriptors_free_answers_or_says_too_many_open_files(
        request, counting, way, target):
    url = counting.url if target == "address" else request.getfixturevalue("named")
    warm = counting.url if target == "address" else url.replace(_own_name()[0], _own_name()[1], 1)
    out = run(program(FULL_TABLE), url, way, "0,1,2,3,4,5", warm, limit=1024)
    results = {int(k): r for k, r in json.loads(out).items()}
    assert all(r == "ok" or too_many(r) for r in results.values()), out
    assert too_many(results[0]), out
    assert all(results[f] == "ok" for f in (3, 4, 5)), out


def _refused_port() -> int:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# A port where nothing listens is the network's failure, whatever is free:
# the plain error, and no idle connection is closed for it.
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_refused_port_with_few_descriptors_free_is_the_plain_error_and_closes_nothing(counting, way):
    out = run(program("""
        way, refused = sys.argv[2], int(sys.argv[3])
        make = WAYS[way][0]
        kept = make()
        kept()  # an idle connection, to stay open
        for _ in range(3):
            make()()  # every exchange thread's handle made too
        gc.collect()
        results = []
        for f in (1, 2, 3):
            call = make(base="http://127.0.0.1:%d" % refused)
            held = fill(f)
            results.append(outcome(call)[0])
            give_back(held)
        kept()
        print(json.dumps(results))
    """), counting.url, way, str(_refused_port()), limit=1024)
    for r in json.loads(out):
        assert r.startswith("NetworkError: Network error: error sending request for url (http://127.0.0.1:"), out
        assert r.endswith(")"), out  # no cause: nothing ran out
    assert counting.made == 1 + 3, out  # the kept connection served again


BURST = """
    way, rounds = sys.argv[2], int(sys.argv[3])
    make = WAYS[way][0]
    live = [make() for _ in range(100)]

    def burst(fresh):
        if way == "awaited":
            async def together():
                return await asyncio.gather(*(settled(m.midpoint("t")) for m in fresh))
            return loop.run_until_complete(together())
        start, results, lock = threading.Barrier(len(fresh)), [], threading.Lock()
        def one(m):
            start.wait()
            r = outcome(lambda: m.midpoint("t"))[0]
            with lock:
                results.append(r)
        threads = [threading.Thread(target=one, args=(m,)) for m in fresh]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        return results

    per_round = []
    for _ in range(rounds):
        polled = tally(outcome(c)[0] for c in live)  # 100 idle connections again
        if way == "awaited":
            fresh = [v.ClobClient(base_url=url).markets() for _ in range(16)]
        else:
            fresh = [v.ClobClientSync(base_url=url).markets() for _ in range(16)]
        held = fill(0)
        results = burst(fresh)
        give_back(held)
        per_round.append({"live": polled, "burst": tally(results)})
    print(json.dumps(per_round))
"""


# 100 live clients with an idle connection each, the table then filled, and
# 16 fresh clients call at once: every call is refused its socket, the
# first request for room closes the idle connections, and every call goes
# again, whichever of them made the room.
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_calls_that_meet_a_full_table_together_all_go_again_once_room_is_made(counting, way):
    out = run(program(BURST), counting.url, way, "8", limit=512)
    for r in json.loads(out):
        assert r == {"live": {"ok": 100}, "burst": {"ok": 16}}, out


# ---- a lookup thread that cannot start ---------------------------------------------------

# Under an address space too small for a new thread's stack, a call to a
# host name needs libcurl's lookup thread, which the system refuses: the
# call fails naming that ("Resource temporarily unavailable", as for the
# module's own threads) or as memory, never as a bare network error; by
# address it needs no thread.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit cannot hold the sanitizer's shadow memory")
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_lookup_thread_refused_names_its_cause(named, way):
    out = run(program("""
        way, address = sys.argv[2], sys.argv[3]
        make = WAYS[way][0]
        by_ip = make(base="http://%s:%d" % (address, port))
        by_ip()  # the module's threads, the loop and a kept connection
        by_name = make()

        def vmsize():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        # Room for the call's own memory, not for a thread's stack.
        resource.setrlimit(resource.RLIMIT_AS, (vmsize() + (4 << 20), resource.RLIM_INFINITY))
        results = [outcome(by_name)[0] for _ in range(3)]
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        results.append(outcome(by_name)[0])
        print(json.dumps(results))
    """), named, way, _own_name()[1])
    results = json.loads(out)
    for r in results[:3]:
        assert r == "ok" or r.startswith("MemoryError") or (
            r.startswith("NetworkError: Network error: error sending request for url (")
            and r.endswith("): Resource temporarily unavailable")), out
    assert any(r != "ok" for r in results[:3]), out  # the case was met
    assert results[3] == "ok", out  # and the client serves again


# ---- pool_size ---------------------------------------------------------------------------

# A client keeps at most `pool_size` idle connections: after 4 calls at
# once, the connections beyond it close; 0 keeps none.
@pytest.mark.parametrize("pool_size, kept", [(0, 0), (1, 1), (2, 2), (10, 4)])
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_client_keeps_at_most_pool_size_idle_connections(counting, way, pool_size, kept):
    out = run(program("""
        way, pool_size = sys.argv[2], int(sys.argv[3])
        if way == "awaited":
            markets = v.ClobClient(base_url=url, pool_size=pool_size).markets()
            async def four():
                return await asyncio.gather(*(markets.midpoint("wait-300") for _ in range(4)))
            results = [r.mid for r in loop.run_until_complete(four())]
        else:
            markets = v.ClobClientSync(base_url=url, pool_size=pool_size).markets()
            results, start = [], threading.Barrier(4)
            def one():
                start.wait()
                results.append(markets.midpoint("wait-300").mid)
            threads = [threading.Thread(target=one) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
        time.sleep(0.5)  # the connections beyond the pool closed
        print(json.dumps({"results": results, "idle": established(port)}))
    """), counting.url, way, str(pool_size), limit=1024)
    report = json.loads(out)
    assert report["results"] == ["0.5"] * 4, out
    assert counting.made == 4, out  # four at once, on four connections
    assert report["idle"] == kept, out
