"""What the clients' idle connections cost in descriptors, and what a call
does when the descriptors run out.

A kept connection costs about one descriptor, as in the usual blocking and
asyncio HTTP clients (beside it, a few per process or per thread of the
module's, never per client). Blocking and awaited connections follow one
idle rule (one budget for the process, the least recently used closed
first) and one retry: a call that meets "Too many open files", anywhere
from the host's name to the connection's socket, has idle connections
closed and goes once more. A connection pool that could not get what it
needs to be woken is never used.

Each case runs in a process of its own under its own descriptor limit,
against a loopback server (in this process, out of that limit's reach) that
counts the connections it accepted."""
from __future__ import annotations

import ipaddress
import json
import resource
import socket
import statistics
import textwrap

import pytest

from fakes.counting import CountingServer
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

    def tally(results):
        counts = {}
        for r in results:
            counts[r] = counts.get(r, 0) + 1
        return counts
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

def _own_name() -> tuple[str, str] | None:
    """This machine's own name and the one loopback IPv4 address it names
    here. (Not "localhost": libcurl answers that name itself, without its
    resolver.)"""
    name = socket.gethostname()
    if name.lower() == "localhost" or name.lower().endswith(".localhost"):
        return None
    try:
        found = {a[4][0] for a in socket.getaddrinfo(name, 80, proto=socket.IPPROTO_TCP)}
    except OSError:
        return None
    if len(found) != 1:
        return None
    address = ipaddress.ip_address(found.pop())
    if address.version != 4 or not address.is_loopback:
        return None
    return name, str(address)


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


# ---- a pool that cannot be woken ------------------------------------------------------

def test_a_pool_made_with_the_table_full_never_holds_a_fork(counting):
    # One descriptor free: room for a connection's socket, none for what
    # wakes a pool. A fork must wake every thread that waits in a pool; one
    # that cannot be woken holds each fork (and the interpreter lock) until
    # its wait times out. Three forks while a call waits 4 s for its
    # answer: each takes milliseconds when the waiting thread is woken, up
    # to a second when it is not.
    out = run(program("""
        markets = v.ClobClientSync(base_url=url, timeout_ms=20000).markets()
        box = []
        held = fill(1)
        caller = threading.Thread(target=lambda: box.append(outcome(lambda: markets.midpoint("wait-4000"))))
        caller.start()
        time.sleep(0.5)  # the call has made its pool (and, perhaps, its connection)
        give_back(held)
        waiting = established(port) > 0 and not box
        forks = []
        for _ in range(3):
            start = time.monotonic()
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            forks.append(time.monotonic() - start)
            os.waitpid(pid, 0)
        caller.join(30)
        print(json.dumps({"waiting": waiting, "forks": forks,
                          "result": box[0][0] if box else "no answer"}))
    """), counting.url, limit=1024)
    report = json.loads(out)
    result = report["result"]
    assert result == "ok" or (result.startswith("NetworkError: Network error: error sending request for url (")
                              and result.endswith("): Too many open files")), out
    # A fork takes milliseconds; the bound leaves a loaded machine room.
    assert statistics.median(report["forks"]) < 0.3, out
