"""Host names the module looks up itself: a name with non-ASCII letters is
looked up in its ASCII form, as libcurl does; calls that need one name at
once make one lookup between them; a name server that never answers
ends each call by its own time-out while calls by address answer; and a
proxy whose name does not exist fails its call as a host's does.

Each case runs in a process of its own that has names of its own: it runs
in a mount namespace where a hosts file, a resolv.conf and an nsswitch.conf
of ours are bound over the system's (hosts: files, then DNS). The
resolv.conf names a stand-in name server in this process alone
(helpers.NameServer), which counts the queries it is sent; the servers the
calls reach are in this process too."""
from __future__ import annotations

import json
import os

import pytest

from helpers import NSSWITCH, NameServer, bind_over, bind_over_refused
from test_connecting import together
from test_descriptors import counting, room  # noqa: F401 (fixtures)
from test_pressure import run

pytestmark = pytest.mark.timeout(300)


@pytest.fixture
def names(tmp_path):
    """`names(hosts=..., answers=..., delay=...)` starts a stand-in name
    server (helpers.NameServer: `answers` None for one that never answers)
    and gives it with the command that starts a child whose hosts file is
    the system's with `hosts` lines first, whose only name server is that
    one, and whose names come from those two alone."""
    servers = []

    def make(hosts: str = "", answers: dict[str, str] | None = None, delay: float = 0.0):
        try:
            server = NameServer(answers, delay)
        except OSError as e:
            pytest.skip(f"no stand-in name server here: {e}")
        servers.append(server)
        with open("/etc/hosts") as f:
            texts = {"/etc/hosts": hosts + f.read(), "/etc/resolv.conf": server.resolv_conf(),
                     "/etc/nsswitch.conf": NSSWITCH}
        files = {}
        for path, text in texts.items():
            ours = tmp_path / path.rsplit("/", 1)[1]
            ours.write_text(text)
            files[path] = str(ours)
        if (why := bind_over_refused(files)) is not None:
            pytest.skip(why)
        return server, bind_over(files)

    yield make
    for server in servers:
        server.close()


# ---- a name with non-ASCII letters ---------------------------------------------------------

UNICODE, ASCII = "bücher.test", "xn--bcher-kva.test"

PING = """
    way, url = sys.argv[2], json.loads(sys.argv[3])
    if way == "awaited":
        async def ping():
            return await settled(v.Gamma(base_url=url, timeout_ms=10000).health().ping())
        result = loop.run_until_complete(ping())
    else:
        result = outcome(lambda: v.GammaSync(base_url=url, timeout_ms=10000).health().ping())[0]
    print(json.dumps(result))
"""


# The hosts file knows the name by its ASCII form alone; a call to its
# Unicode form reaches the server at that address: over HTTP it answers;
# over HTTPS the server's certificate (under no root of the module's) is
# refused after a whole handshake. The name server knows neither form.
@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_name_with_non_ascii_letters_is_looked_up_in_its_ascii_form(names, counting, refusing, way, scheme):
    server = counting if scheme == "http" else refusing
    port = server.url.rsplit(":", 1)[1]
    _, command = names(hosts=f"127.0.0.1 {ASCII}\n", answers={})
    url = f"{scheme}://{UNICODE}:{port}"
    made, handshakes = counting.made, refusing.handshakes
    result = json.loads(run(together(PING), server.url, way, json.dumps(url), command=command))
    if scheme == "http":
        assert result == "ok", result
        assert counting.made - made == 1, result
    else:
        assert result.startswith("NetworkError: Network error: error sending request for url ("), result
        assert refusing.handshakes - handshakes == 1, result


# ---- many calls, one lookup ----------------------------------------------------------------

NAME = "many.veltrane.test"

MANY = """
    way, n = sys.argv[2], int(sys.argv[3])
    calls = [markets(way, url, timeout_ms=20000) for _ in range(n)]
    if way == "awaited":
        async def all_at_once():
            return await asyncio.gather(*(timed(c.midpoint("t")) for c in calls))
        ends = loop.run_until_complete(all_at_once())
    else:
        ends = start_blocking(calls)()
    print(json.dumps(tally(r for r, _, _ in ends)))
"""


# Calls at once, each on a client of its own, to a name the process has not
# looked up; the name server answers half a second after each query, so
# that the calls are all waiting for the name: it is asked once for the
# name's IPv4 addresses (and at most once for its IPv6 ones), and every
# call answers. Blocking calls are one thread each: 250 of them, as many
# as fit a small machine beside the server's end of each connection.
@pytest.mark.parametrize("way, n", [("awaited", 500), ("blocking", 250)])
def test_calls_at_once_to_a_name_not_yet_looked_up_make_one_lookup(names, counting, way, n):
    server, command = names(answers={NAME: "127.0.0.1"}, delay=0.5)
    url = f"http://{NAME}:{counting.url.rsplit(':', 1)[1]}"
    out = run(together(MANY), url, way, str(n), limit=1024, command=command)
    assert json.loads(out) == {"ok": n}, out
    assert server.count(NAME, "A") == 1, server.queries()
    assert server.count(NAME, "AAAA") <= 1, server.queries()


# ---- a name server that never answers ------------------------------------------------------

DEAD = """
    way, live = sys.argv[2], sys.argv[3]
    # One name asked for by many calls, and a name of its own for each of
    # more calls than the module runs lookups at once.
    dead = ([f"http://dead.veltrane.test:{port}"] * 10
            + [f"http://n{i}.dead.veltrane.test:{port}" for i in range(20)])

    def wave(bases, timeout_ms):
        calls = [markets(way, base, timeout_ms=timeout_ms) for base in bases]
        if way == "awaited":
            async def all_at_once():
                return await asyncio.gather(*(timed(c.midpoint("t")) for c in calls))
            return loop.run_until_complete(all_at_once())
        return start_blocking(calls)()

    first = wave(dead, 500)
    # The lookups of the first wave still wait for the name server: calls
    # by address answer, and calls that need a name end by their time-out.
    answers = wave([live] * 10, 5000)
    second = wave(dead, 500)
    print(json.dumps({"dead": [[r, s] for r, s, _ in first + second],
                      "live": tally(r for r, _, _ in answers)}))
"""


# The most lookups the module runs at once.
LOOKUP_THREADS = 16


# Calls with a 500 ms time-out to names the name server never answers for
# (the system gives it up after 5 s) each end by their time-out, both
# while lookups of theirs are still to start and after; calls to a server
# by its address answer meanwhile.
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_calls_to_a_name_server_that_never_answers_end_by_their_time_out(names, counting, way):
    server, command = names(answers=None)
    out = run(together(DEAD), counting.url, way, counting.url, limit=1024, command=command)
    report = json.loads(out)
    assert report["live"] == {"ok": 10}, out
    assert len(report["dead"]) == 60, out
    port = counting.url.rsplit(":", 1)[1]
    for r, seconds in report["dead"]:
        # The plain network error (as for a connection not made in time),
        # no cause: nothing ran out.
        assert r.startswith("NetworkError: Network error: error sending request for url (http://"), out
        assert r.endswith(f"dead.veltrane.test:{port}/midpoint?token_id=t)"), out
        # Its own time-out ended it, long before the name server would
        # have been given up.
        assert 0.45 <= seconds <= 4.5, out
    # The name server was asked once for each name whose lookup began, and
    # for no more names than the module runs lookups at once: the lookups of
    # the first wave still held every lookup thread through the second, and
    # those that had not begun were dropped with their calls.
    asked = {q.split()[0]: n for q, n in server.queries().items() if q.endswith(" A")}
    assert 1 <= len(asked) <= LOOKUP_THREADS, server.queries()
    assert set(asked.values()) == {1}, server.queries()


# ---- a lookup thread the system refuses ----------------------------------------------------

REFUSED_THREAD = """
    import os, resource
    way, held, known, ms = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    first = markets(way, held, timeout_ms=3000)
    second = markets(way, known, timeout_ms=ms)

    def threads():
        return len(os.listdir("/proc/self/task"))

    def limit_threads():
        # A user of its own, allowed no thread beyond those running now.
        os.setgid(100000 + os.getpid())
        os.setuid(100000 + os.getpid())
        resource.setrlimit(resource.RLIMIT_NPROC, (threads(), resource.getrlimit(resource.RLIMIT_NPROC)[1]))

    def when_looking_up(before, more):
        # The first call's lookup thread runs (the process has `more`
        # threads than `before`): the limit is set.
        deadline = time.monotonic() + 10
        while threads() < before + more:
            assert time.monotonic() < deadline, "the first lookup did not start"
            time.sleep(0.01)
        limit_threads()

    loop.run_until_complete(asyncio.sleep(0))
    before = threads()
    if way == "awaited":
        async def both():
            held_call = asyncio.ensure_future(timed(first.midpoint("t")))
            await asyncio.sleep(0)
            when_looking_up(before, 1)  # its lookup's thread
            result = await timed(second.midpoint("t"))
            await held_call
            return result
        result, seconds, _ = loop.run_until_complete(both())
    else:
        finish_held = start_blocking([first])  # a thread of its own, then its lookup's
        when_looking_up(before, 2)
        result, seconds = outcome(lambda: second.midpoint("t"))
        finish_held()
    print(json.dumps([result, seconds]))
"""


# While the one lookup thread waits on the name server, a second call's
# name (one of the hosts file) needs a thread of its own, which the system
# refuses. Its lookup waits for the running thread: when the name server
# never answers, the call ends by its time-out (1.5 s), naming the thread
# refused ("Resource temporarily unavailable", as a call whose lookup finds
# no thread at all); when the name server answers within a second, the
# thread then looks the second name up, and the call answers.
@pytest.mark.skipif(os.geteuid() != 0, reason="a limit on threads of a user of its own needs root")
@pytest.mark.parametrize("answers, ms", [(None, 1500), ({}, 5000)], ids=["never-answers", "answers-late"])
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_lookup_whose_thread_was_refused_waits_for_the_running_one(names, counting, way, answers, ms):
    _, command = names(hosts="127.0.0.1 known.veltrane.test\n", answers=answers, delay=1.0)
    port = counting.url.rsplit(":", 1)[1]
    known = f"http://known.veltrane.test:{port}"
    out = run(together(REFUSED_THREAD), counting.url, way, f"http://held.veltrane.test:{port}", known,
              str(ms), command=command)
    result, seconds = json.loads(out)
    if answers is None:
        assert result == (f"NetworkError: Network error: error sending request for url ({known}/midpoint"
                          "?token_id=t): Resource temporarily unavailable"), out
        # Its own time-out ended it, before the first lookup was given up
        # (5 s).
        assert 1.45 <= seconds <= 4.5, out
    else:
        assert result == "ok", out
        assert seconds >= 0.5, out  # it waited for the first lookup


# ---- a proxy's name ------------------------------------------------------------------------

PROXY, TARGET = "proxy.veltrane.test", "target.veltrane.test"

PROXIED = """
    way, url, proxy = sys.argv[2], sys.argv[3], sys.argv[4]
    os.environ["http_proxy"] = proxy  # read by each client as it is made
    m = markets(way, url, timeout_ms=5000)
    if way == "awaited":
        async def one():
            return await timed(m.midpoint("t"))
        result, seconds, _ = loop.run_until_complete(one())
    else:
        result, seconds = outcome(lambda: m.midpoint("t"))
    print(json.dumps([result, seconds]))
"""


# A call through a proxy whose name the name server says does not exist
# fails at once with the network error of a host name that does not exist,
# as it did when libcurl looked the proxy's name up itself; the name server
# was asked for the proxy's name, and not for the call's host.
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_proxy_whose_name_does_not_exist_fails_the_call_with_a_network_error(names, counting, way):
    server, command = names(answers={})
    url = f"http://{TARGET}:{counting.url.rsplit(':', 1)[1]}"
    out = run(together(PROXIED), counting.url, way, url, f"http://{PROXY}:3128", command=command)
    result, seconds = json.loads(out)
    assert result == f"NetworkError: Network error: error sending request for url ({url}/midpoint?token_id=t)", out
    assert seconds < 4.5, out
    assert server.count(PROXY, "A") >= 1, server.queries()
    assert server.count(TARGET, "A") == 0, server.queries()


# ---- a fork while a lookup is under way ----------------------------------------------------

SLOW = "slow.veltrane.test"

FORKED = """
    way, slow = sys.argv[2], sys.argv[3]

    def call(timeout_ms):
        m = markets(way, slow, timeout_ms=timeout_ms)
        if way == "awaited":
            async def one():
                return await settled(m.midpoint("t"))
            return loop.run_until_complete(one())
        return outcome(lambda: m.midpoint("t"))[0]

    # Its lookup goes on after it: the name server answers a second after
    # each query.
    first = call(300)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, json.dumps(call(20000)).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        child = json.loads(f.read())
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"first": first, "child": child, "status": status, "after": call(20000)}))
"""


# A process forks while a lookup of its is under way: the child has no
# thread of its parent's, so it looks the name up itself, on lookup
# threads of its own, rather than wait for the parent's; both answer.
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_child_forked_while_a_name_is_looked_up_looks_it_up_itself(names, counting, way):
    server, command = names(answers={SLOW: "127.0.0.1"}, delay=1.0)
    slow = f"http://{SLOW}:{counting.url.rsplit(':', 1)[1]}"
    report = json.loads(run(together(FORKED), counting.url, way, slow, command=command))
    assert report["first"].startswith("NetworkError: Network error: error sending request for url ("), report
    assert report == {"first": report["first"], "child": "ok", "status": 0, "after": "ok"}, report
    # Once by the parent's first call, once by the child.
    assert 2 <= server.count(SLOW, "A") <= 3, server.queries()


# ---- leaving asyncio.run while calls wait for their names ----------------------------------

LEFT = """
    import atexit
    dead, alive = sys.argv[2], sys.argv[3]
    ends = {}

    async def leave_pending():
        # Calls that wait for a name the name server never answers, left
        # pending when asyncio.run ends (which cancels them).
        m = v.ClobClient(base_url=dead, timeout_ms=20000).markets()
        pending = [asyncio.ensure_future(m.midpoint("t")) for _ in range(5)]
        await asyncio.sleep(0.2)
        ends["pending"] = sum(not p.done() for p in pending)

    start = time.monotonic()
    asyncio.run(leave_pending())
    ends["left after"] = time.monotonic() - start

    def at_exit():
        # A name from the hosts file, not yet looked up, both ways.
        blocking = outcome(lambda: v.ClobClientSync(base_url=alive, timeout_ms=10000).markets().midpoint("t"))[0]

        async def awaited():
            return await settled(v.ClobClient(base_url=alive, timeout_ms=10000).markets().midpoint("t"))
        ends["at exit"] = [blocking, asyncio.run(awaited())]
        print(json.dumps(ends), flush=True)

    atexit.register(at_exit)
"""


# A program leaves asyncio.run with calls still waiting for a name that
# never answers, then calls, from an atexit handler, to a name of the hosts
# file: those answer, and the program ends, its lookup threads still held
# by the name server.
def test_calls_left_waiting_for_their_name_do_not_hold_a_program_that_ends(names, counting):
    _, command = names(hosts="127.0.0.1 alive.veltrane.test\n", answers=None)
    port = counting.url.rsplit(":", 1)[1]
    out = run(together(LEFT), counting.url, f"http://dead.veltrane.test:{port}",
              f"http://alive.veltrane.test:{port}", command=command, timeout=60)
    report = json.loads(out)
    assert report["pending"] == 5, out
    assert report["at exit"] == ["ok", "ok"], out
    # asyncio.run did not wait for the calls' 20 s time-out.
    assert report["left after"] < 10, out
