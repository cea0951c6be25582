"""Whose connections a blocking call uses, and how long they wait idle.

A blocking call borrows an idle connection of its own client (the root
client object; its sub-API objects and `v2()` share the root's), never
another client's, whatever their settings. The last connection given back
stays ready as long as its client lives, the others for a keep-alive time
(15 s); a dropped client's go within about a second; the idle connections
of the whole process cost at most half of the descriptor limit, and a call
that meets "Too many open files" has them closed and tries once more.

Each case runs in a process of its own under the usual limit of 1,024
descriptors, against a loopback server that counts the connections it
accepted. (No case counts through a health check: a ping reads only the
head of its answer, and its connection is closed.)"""
from __future__ import annotations

import json
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from fakes.counting import CountingServer
from test_pressure import run

pytestmark = pytest.mark.timeout(240)

LIMIT = 1024


@pytest.fixture
def counting():
    """A fresh counting server per call, all stopped at the end."""
    made = []

    def new() -> CountingServer:
        made.append(CountingServer())
        return made[-1]
    yield new
    for s in made:
        s.stop()


# Helpers for the programs below, beside those of test_pressure's.
HELPERS = """
    import json
    from concurrent.futures import ThreadPoolExecutor
    port = int(url.rsplit(":", 1)[1])

    def burst(pool, call):
        # Eight calls at once, one on each of the pool's eight workers.
        barrier = threading.Barrier(8)
        def one(_):
            barrier.wait()
            return outcome(call)[0]
        return list(pool.map(one, range(8)))

    # A new client of each kind, as a call with no arguments that the
    # counting server answers.
    def clob(**kw):
        return lambda m=v.ClobClientSync(base_url=url, **kw).markets(): m.midpoint("t")
    def gamma(**kw):
        return lambda m=v.GammaSync(base_url=url, **kw).markets(): m.list()
    def data(**kw):
        return lambda t=v.DataApiSync(base_url=url, **kw).trades(): t.list()
    KINDS = {"clob": clob, "gamma": gamma, "data": data}
"""


def program(script: str) -> str:
    return textwrap.dedent(HELPERS) + textwrap.dedent(script)


# ---- two client objects never share a connection ---------------------------------------

@pytest.mark.parametrize("kind", ["clob", "gamma", "data"])
def test_clients_of_equal_settings_each_use_connections_of_their_own(counting, kind):
    server = counting()
    out = run(program("""
        make = KINDS[sys.argv[2]]
        calls = [make() for _ in range(40)]
        print(json.dumps([outcome(c)[0] for c in calls]))
    """), server.url, kind, limit=LIMIT)
    assert json.loads(out) == ["ok"] * 40, out
    assert server.made == 40


@pytest.mark.parametrize("kind", ["clob", "data"])
def test_the_sub_apis_of_one_root_share_its_connection(counting, kind):
    server = counting()
    out = run(program("""
        if sys.argv[2] == "clob":
            root = v.ClobClientSync(base_url=url)
            calls = [lambda: root.markets().midpoint("t"), lambda: root.health().server_time(),
                     lambda: root.markets().midpoint("t")]
        else:
            root = v.DataApiSync(base_url=url)
            calls = [lambda: root.trades().list(), lambda: root.v2().status(),
                     lambda: root.v2().status(), lambda: root.trades().list()]
        print(json.dumps([outcome(c)[0] for c in calls]))
    """), server.url, kind, limit=LIMIT)
    assert set(json.loads(out)) == {"ok"}, out
    assert server.made == 1


def test_a_forked_child_never_uses_its_parents_idle_connection(counting):
    server = counting()
    out = run(program("""
        markets = v.ClobClientSync(base_url=url).markets()
        assert markets.midpoint("t").mid == "0.5"  # left idle, ready for the next call
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = 0 if markets.midpoint("t").mid == "0.5" else 1
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), markets.midpoint("t").mid)
    """), server.url, limit=LIMIT)
    assert out.split() == ["0", "0.5"], out
    # The parent's connection, then the child's own; the parent's next call
    # reused its connection (the child's exit closed only its copy).
    assert server.made == 2


# ---- idle pools wait for periodic work ---------------------------------------------------

PERIODIC = """
    period, rounds = float(sys.argv[2]), int(sys.argv[3])
    markets = v.ClobClientSync(base_url=url).markets()
    pool = ThreadPoolExecutor(8)
    seen, counts = set(), []
    for r in range(rounds):
        if r:
            time.sleep(period)
        assert burst(pool, lambda: markets.midpoint("slow")) == ["ok"] * 8
        seen |= connections_to(port)  # what this round connected is still open
        counts.append(len(seen))
    print(json.dumps(counts))
"""


def test_eight_workers_calling_every_3_s_or_10_s_keep_their_connections(counting):
    # (period, rounds): the two run side by side, to keep the wall time down.
    cases = [(3, 5), (10, 3)]
    servers = [counting() for _ in cases]
    with ThreadPoolExecutor(len(cases)) as pool:
        outs = list(pool.map(lambda c: run(program(PERIODIC), c[1].url, str(c[0][0]), str(c[0][1]),
                                           limit=LIMIT), zip(cases, servers)))
    # Per period: the connections the server accepted, how many distinct
    # ones were seen open after each round so far, and how many calls of
    # each round were in flight together.
    seen = {period: {"made": server.made, "open": json.loads(out), "together": server.together}
            for (period, _), server, out in zip(cases, servers, outs)}
    for period, rounds in cases:
        # Every round needed eight connections at once and found the eight
        # of the first round still open: no round connected again.
        assert seen[period] == {"made": 8, "open": [8] * rounds, "together": [8] * rounds}, seen


# ---- many clients in turn ---------------------------------------------------------------

def test_forty_clients_of_forty_timeouts_called_in_turn_keep_their_connections(counting):
    server = counting()
    out = run(program("""
        clients = [v.ClobClientSync(base_url=url, timeout_ms=10000 + i).markets() for i in range(40)]
        for k in range(2000):
            assert clients[k % 40].midpoint("t").mid == "0.5"
        print("done")
    """), server.url, limit=LIMIT)
    assert out.split() == ["done"]
    # Each client its own connection, reused call after call.
    assert 40 <= server.made <= 80


# ---- dropped clients ----------------------------------------------------------------------

@pytest.mark.parametrize("scheme", ["http", "https"])
def test_dropped_clients_of_every_kind_close_their_idle_pools_within_a_second(counting, refusing, scheme):
    url = counting().url if scheme == "http" else refusing.url
    out = run(program("""
        # What the process keeps for blocking calls whatever the clients (a
        # multi handle or two, a wake-up pair each) is in the baseline.
        warm = KINDS["clob"]()
        outcome(warm)
        del warm
        gc.collect()
        while established(port) > 0:
            time.sleep(0.01)
        base = sockets()
        # 40 clients of the three kinds, 40 settings, one call each.
        makers = list(KINDS.values())
        calls = [makers[i % 3](timeout_ms=10000 + i) for i in range(40)]
        results = [outcome(c)[0] for c in calls]
        held, conns = sockets(), established(port)
        del calls
        gc.collect()
        start = time.monotonic()
        while time.monotonic() < start + 10 and (sockets() > base or established(port) > 0):
            time.sleep(0.05)
        print(json.dumps({"results": sorted(set(r.split(" (")[0] for r in results)),
                          "base": base, "held": held, "conns": conns, "sockets": sockets(),
                          "left": established(port), "seconds": time.monotonic() - start}))
    """), url, limit=LIMIT)
    report = json.loads(out)
    if scheme == "http":
        assert report["results"] == ["ok"], out
        assert report["conns"] == 40, out  # every client kept its connection while it lived
        assert report["held"] >= report["base"] + 40, out
    else:
        # A refused handshake leaves no connection to keep.
        assert report["results"] == ["NetworkError: Network error: error sending request for url"], out
    assert report["sockets"] <= report["base"] and report["left"] == 0, out
    assert report["seconds"] < 2, out


# ---- descriptors: "Too many open files" closes idle pools first --------------------------

@pytest.mark.parametrize("scheme, free, where", [
    ("http", 0, "caller"),
    ("http", 2, "caller"),
    ("http", 0, "new thread"),
    ("https", 0, "caller"),
])
def test_a_call_that_meets_a_full_table_has_idle_pools_closed_and_tries_again(
        counting, refusing, scheme, free, where):
    plain = counting().url
    url = plain if scheme == "http" else refusing.url
    out = run(program("""
        free, where, plain = int(sys.argv[2]), sys.argv[3], sys.argv[4]
        # Eight connections left idle by other clients (which also made what
        # this thread keeps for its own calls).
        others = [v.ClobClientSync(base_url=plain, timeout_ms=5000 + i).markets() for i in range(8)]
        for markets in others:
            outcome(lambda: markets.midpoint("t"))
        fresh = clob(timeout_ms=6000)
        idle = sockets()
        held = fill(free)
        if where == "caller":
            result = outcome(fresh)[0]
        else:
            result = on_thread(lambda: outcome(fresh)[0])
        give_back(held)
        print(json.dumps({"result": result, "idle": idle}))
    """), url, str(free), where, plain, limit=LIMIT)
    report = json.loads(out)
    assert report["idle"] >= 8, out  # the idle connections were there to close
    if scheme == "http":
        assert report["result"] == "ok", out
    else:
        # Refused on its certificate, after a handshake it had descriptors for.
        refused = "NetworkError: Network error: error sending request for url (https:"
        assert report["result"].startswith(refused), out
        assert "Too many open files" not in report["result"], out
