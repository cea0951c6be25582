"""Pieces shared by the tests that run programs in processes of their own,
and by the benches that do the same."""
from __future__ import annotations

import ipaddress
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
