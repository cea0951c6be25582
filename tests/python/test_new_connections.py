"""New connections, made by the module: every address of a host is tried
in turn, on time, the next as soon as the last is refused or a quarter of
a second after it began, until one answers or the call's time-out.

A host here is a name the child process alone knows (a hosts file of ours
bound over its /etc/hosts, as in test_connecting), whose addresses are
loopback ones: some drop every handshake (a listener whose accept queue is
full), some refuse it (nothing listens), one answers. The system sorts a
name's addresses by how much of them they share with the source address
(127.0.0.1): each layout is chosen so that the order stays the one
written, and the child reports the order it got. Over HTTPS the live
server completes the handshake and the module refuses its certificate:
the handshake made with it is the outcome looked for."""
from __future__ import annotations

import json
import socket

import pytest

from fakes.counting import CountingServer
from fakes.raw import Listener
from helpers import Dropping, bind_over, bind_over_refused
from test_connecting import together
from test_pressure import run
from test_tls_roots import TlsServer

pytestmark = pytest.mark.timeout(300)

NAME = "layout.veltrane.test"

# The live address: after every other address the system's order puts it
# (its highest bit apart from 127.0.0.1 is above theirs).
LIVE = {"short": "127.0.0.4", "long": "127.0.0.32"}


class TlsAt(TlsServer):
    """TlsServer on another loopback address."""

    def __init__(self, cert: str, key: str, host: str) -> None:
        import ssl
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(cert, key)
        self.handshakes = 0
        Listener.__init__(self, "https", backlog=64, host=host)


CALL = """
    way, name, port, timeout_ms = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    found = [a[4][0] for a in socket.getaddrinfo(name, port, socket.AF_INET, socket.SOCK_STREAM)]
    if way == "awaited":
        async def call():
            return await timed(markets(way, url, timeout_ms=timeout_ms).midpoint("t"))
        result, seconds, _ = loop.run_until_complete(call())
    else:
        result, seconds, _ = start_blocking([markets(way, url, timeout_ms=timeout_ms)])()[0]
    print(json.dumps({"found": found, "result": result, "seconds": seconds}))
"""

# Layouts: the addresses before the live one ("drop" or "refuse", on the
# last byte given), and the call's time-out. Each answers only if the
# addresses are tried as said: "refused first" within a time-out shorter
# than a quarter second only if a refusal costs no wait; twenty addresses
# within 6 s only if each hanging one gives way after a quarter second.
LAYOUTS = {
    "D4 L4": ([("drop", 2)], 400, "short"),
    "R4 D4 L4": ([("refuse", 2), ("drop", 3)], 400, "short"),
    "R4 L4": ([("refuse", 2)], 200, "short"),
    "19 D4 then L4": ([("drop", i) for i in range(2, 21)], 6000, "long"),
}


@pytest.fixture(params=list(LAYOUTS), ids=list(LAYOUTS))
def layout(request, tmp_path, scheme, self_signed):  # noqa: F811
    before, timeout_ms, live_at = LAYOUTS[request.param]
    live_host = LIVE[live_at]
    addresses = [f"127.0.0.{b}" for _, b in before] + [live_host]
    hosts = tmp_path / "hosts"
    with open("/etc/hosts") as f:
        hosts.write_text("".join(f"{a} {NAME}\n" for a in addresses) + f.read())
    files = {"/etc/hosts": str(hosts)}
    if (why := bind_over_refused(files)) is not None:
        pytest.skip(why)
    for _ in range(10):
        server = CountingServer(host=live_host) if scheme == "http" else TlsAt(*self_signed[:2], host=live_host)
        drops = []
        try:
            for kind, b in before:
                if kind == "drop":
                    drops.append(Dropping(f"127.0.0.{b}", server.port))
                else:
                    # Bound and not listening: the port is ours there, and
                    # every handshake to it is refused.
                    held = socket.socket()
                    drops.append(held)
                    held.bind((f"127.0.0.{b}", server.port))
            break
        except OSError:  # that port is taken on one of them: another one
            for d in drops:
                d.close()
            server.stop()
    else:
        pytest.fail("no port free on every address")
    yield server, addresses, timeout_ms, bind_over(files)
    for d in drops:
        d.close()
    server.stop()


@pytest.fixture(params=["http", "https"])
def scheme(request):
    return request.param


@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_a_call_reaches_the_live_address_in_time(layout, scheme, way):
    server, addresses, timeout_ms, command = layout
    handshakes = getattr(server, "handshakes", 0)
    url = f"{scheme}://{NAME}:{server.port}"
    out = run(together(CALL), url, way, NAME, str(server.port), str(timeout_ms), command=command)
    report = json.loads(out)
    assert report["found"] == addresses, out  # the order the layout says
    if scheme == "http":
        assert report["result"] == "ok", out
        assert server.made == 1, out
    else:
        # The handshake made with the live server, over the module's
        # socket; the plain error, not a time-out, and nothing ran out.
        assert report["result"].startswith(f"NetworkError: Network error: error sending request for url ({url}/"), out
        assert report["result"].endswith(")"), out
        assert server.handshakes - handshakes == 1, out
