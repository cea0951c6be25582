"""Pieces shared by the tests that run programs in processes of their own,
and by the benches that do the same."""
from __future__ import annotations

import ipaddress
import os
import select
import socket
import textwrap

# Program text: `loop(client)` makes blocking calls for ever, each through
# the client object that `client()` gives, whatever the calls raise; a
# daemon thread runs it until the process exits.
CALL_LOOP = textwrap.dedent("""
    def loop(client):
        while True:
            c = client()
            try:
                c.markets().midpoint("1")
            except Exception:
                pass
""")


def fill_table(held: list[int]) -> list[int]:
    """Opens /dev/null into `held` until the descriptor table is full ("Too
    many open files"); returns `held`."""
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    return held


def own_name() -> tuple[str, str] | None:
    """This machine's own name and the one loopback IPv4 address it names
    here, or None where it names no such address. (Not "localhost": libcurl
    answers that name itself, without a lookup.)"""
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


class Dropping:
    """A listener on `host` whose accept queue is full, and the connections
    that fill it."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0) -> None:
        self._sock = socket.socket()
        try:
            self._sock.bind((host, port))
        except OSError:
            self._sock.close()
            raise
        self._sock.listen(0)
        self.port = self._sock.getsockname()[1]
        # A backlog of 0 queues one connection: once one is made, the
        # queue is full. The others only make sure of it.
        self._fillers = []
        for _ in range(4):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex((host, self.port))
            self._fillers.append(c)
        made = select.select([], self._fillers, [], 10)[1]
        assert any(c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0 for c in made), \
            "no connection filled the accept queue"

    def close(self) -> None:
        for c in self._fillers:
            c.close()
        self._sock.close()
