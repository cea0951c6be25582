"""When a new connection's attempts start and end: the set-up's own
time-out, addresses that wait for a descriptor, and the time a short
time-out shares among a host's addresses.

A name's addresses are given by a hosts file of ours, bound over
/etc/hosts in a mount namespace of the child's own (the command that
starts it comes with the layout). An address that drops the handshake
is a listener whose accept queue is full (helpers.Dropping): the system
drops every SYN that comes to it, and a connect to it hangs."""
from __future__ import annotations

import json
import os
import textwrap

import pytest

from fakes.counting import CountingServer
from helpers import Dropping, bind_over, bind_over_refused, build_shim
from test_connecting import together
from test_pressure import run

pytestmark = pytest.mark.timeout(300)

NAME = "layout.veltrane.test"


@pytest.fixture
def layout(tmp_path):
    """make(kinds): NAME on one port P, its addresses in the order of
    `kinds` ("D" drops every handshake, "L" answers), 127.0.0.2 upwards;
    gives the live server and the command that runs a child with NAME."""
    made = []

    def make(kinds: str):
        addresses = [f"127.0.0.{2 + i}" for i in range(len(kinds))]
        hosts = tmp_path / "hosts"
        with open("/etc/hosts") as f:
            hosts.write_text("".join(f"{a} {NAME}\n" for a in addresses) + f.read())
        files = {"/etc/hosts": str(hosts)}
        if (why := bind_over_refused(files)) is not None:
            pytest.skip(why)
        live = addresses[kinds.index("L")]
        for _ in range(10):
            server = CountingServer(host=live)
            droppers = []
            try:
                for a, k in zip(addresses, kinds):
                    if k == "D":
                        droppers.append(Dropping(a, server.port))
                break
            except OSError:  # that port is taken on one of them: another one
                for d in droppers:
                    d.close()
                server.stop()
        else:
            pytest.fail("no port free on every address of the layout")
        made.append((server, droppers))
        return server, bind_over(files), addresses

    yield make
    for server, droppers in made:
        for d in droppers:
            d.close()
        server.stop()


# Calls of one way to NAME with time-out T, started together, each on a
# client of its own (so each makes a new connection), under `free`
# descriptors when given; their outcomes, seconds and the lookup's order.
CALLS = """
    way, name, t, n, free = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    found = [a[4][0] for a in socket.getaddrinfo(name, port, socket.AF_INET, socket.SOCK_STREAM)]
    awaited()()  # the exchange threads started, on a connection to another server
    calls = [markets(way, url, timeout_ms=t) for _ in range(n)]
    held = fill(free) if free >= 0 else []
    if way == "awaited":
        async def all_of():
            return await asyncio.gather(*(timed(c.midpoint("t")) for c in calls))
        ends = loop.run_until_complete(all_of())
    else:
        ends = start_blocking(calls)()
    give_back(held)
    print(json.dumps({"found": found, "results": [e[0] for e in ends], "seconds": [e[1] for e in ends]}))
"""


def calls(server, command, way, t, n=1, free=-1):
    url = f"http://{NAME}:{server.port}"
    return json.loads(run(together(CALLS), url, way, NAME, str(t), str(n), str(free), command=command, limit=1024))


# The address drops the handshake and the call's time-out is longer than
# the set-up's own 10 s: the call ends at 10 s, a network error.
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_connection_set_up_ends_after_ten_seconds_within_a_longer_time_out(dropping, way):
    dead = f"http://127.0.0.1:{dropping.port}"
    report = json.loads(run(together(textwrap.indent(textwrap.dedent("""
        way = sys.argv[2]
        call = markets(way, url, timeout_ms=20000)
        if way == "awaited":
            async def one():
                return await timed(call.midpoint("t"))
            result, seconds, _ = loop.run_until_complete(one())
        else:
            (result, seconds, _), = start_blocking([call])()
        print(json.dumps({"result": result, "seconds": seconds}))
    """), "    ")), dead, way))
    assert report["result"].startswith("NetworkError: Network error: error sending request"), report
    assert 9.9 <= report["seconds"] < 15, report


# The time-out shared among the addresses: the next address starts sooner
# than 250 ms when the time left, shared among the addresses not yet tried,
# is shorter (never sooner than 100 ms), so a short time-out still reaches
# the live address after dead ones: at 250 ms steps it would come at 500
# and 750 ms, past these time-outs.
@pytest.mark.parametrize("kinds, t", [("DDL", 420), ("DDDL", 620)])
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_short_time_out_reaches_the_live_address_after_dead_ones(layout, way, kinds, t):
    server, command, addresses = layout(kinds)
    report = calls(server, command, way, t, n=4)
    assert report["found"] == addresses, report
    assert report["results"] == ["ok"] * 4, report


# An attempt refused a descriptor waits for one instead of giving its
# address up: with one descriptor free, the first address (which drops the
# handshake) holds it until its share of the time is spent, then the next
# address has it and answers. Sixty calls with a few more descriptors free
# than calls: the later attempts wait for the earlier ones' descriptors.
@pytest.mark.parametrize("way, n, free", [
    ("blocking", 1, 1),
    ("awaited", 1, 1),
    ("awaited", 60, 66),
])
def test_an_attempt_waits_for_a_descriptor_and_keeps_its_address(layout, way, n, free):
    server, command, addresses = layout("DL")
    report = calls(server, command, way, 2000, n=n, free=free)
    assert report["found"] == addresses, report
    assert report["results"] == ["ok"] * n, report


@pytest.fixture(scope="module")
def refused_sockets(tmp_path_factory):
    """The preloaded socket() that refuses TCP sockets on request, built
    for the tests."""
    return build_shim(tmp_path_factory, "refused_sockets", "-ldl")


# The call's first attempt (to the address that drops the handshake) has
# its socket; every later one is refused ("Too many open files"), as in a
# full table, until the call has ended.
REFUSED_AFTER_FIRST = """
    import ctypes
    way, t = sys.argv[2], int(sys.argv[3])
    shim = ctypes.CDLL(None)  # the preloaded socket(), found in the global scope
    awaited()()  # the exchange threads started, on a connection of another client
    call = markets(way, url, timeout_ms=t)
    shim.refuse_sockets_after(1)
    if way == "awaited":
        async def one():
            return await timed(call.midpoint("t"))
        result, seconds, _ = loop.run_until_complete(one())
    else:
        (result, seconds, _), = start_blocking([call])()
    shim.refuse_sockets_after(-1)
    print(json.dumps({"result": result, "seconds": seconds, "refused": shim.sockets_refused()}))
"""


# A call refused a descriptor for its next address, with nothing else in
# flight once the first address's share of the time is spent, waits for
# room within its time-out and fails naming what was refused, whatever
# waits and new attempts came between: a blocking call that hands its
# transfer on to its exchange thread's handle as well. Never later than
# its time-out (within the blocking poll's slack).
@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_call_refused_a_descriptor_after_its_first_attempt_ends_by_its_time_out_and_says_why(
        layout, refused_sockets, monkeypatch, way):
    server, command, addresses = layout("DL")
    monkeypatch.setenv("LD_PRELOAD", " ".join(p for p in (os.environ.get("LD_PRELOAD", ""), refused_sockets) if p))
    t = 3000
    report = json.loads(run(together(REFUSED_AFTER_FIRST), f"http://{NAME}:{server.port}", way, str(t),
                            command=command))
    assert report["refused"] >= 1, report
    assert report["result"].startswith("NetworkError: Network error: error sending request for url ("), report
    assert report["result"].endswith("): Too many open files"), report
    assert report["seconds"] <= t / 1000 + 0.1, report
