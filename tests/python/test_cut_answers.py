"""Answers cut short: a server that sends part of an answer and closes the
connection.

A head that never ended is a dropped connection, not an answer with an
empty body: a call whose connection closes anywhere before the final head's
blank line fails with a NetworkError ("error sending request"), whether the
cut falls in the status line, in a header line, after an informational
(1xx) head or in the blank line itself. A cut inside the body is a
NetworkError too ("error reading response body"); a health check reads
only the head, and answers once the head is whole. Blocking and awaited
calls alike, each sent once.

Every call goes on a connection of its own (`pool_size=0`): a kept
connection that drops before anything of the answer came is sent again
once, on a new connection, by libcurl (its stale-connection rule), which is
not what these cases are about. (Plain HTTP only: the clients trust their
built-in roots alone, so no loopback HTTPS server can answer them.)"""
from __future__ import annotations

import asyncio

import pytest

import _veltrane as v
from fakes.raw import CuttingServer

pytestmark = pytest.mark.timeout(120)

ANSWER = (b'HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n'
          b'{"mid": "tok"}\n')
ANSWERS = {
    "plain": ANSWER,
    # An informational head first: only the final head's end is the answer's.
    "informational": b"HTTP/1.1 100 Continue\r\n\r\n" + ANSWER,
}
SENDING = "NetworkError: Network error: error sending request for url ({})"
READING = "NetworkError: Network error: error reading response body for url ({})"


@pytest.fixture(scope="module")
def server():
    s = CuttingServer(ANSWERS)
    yield s
    s.stop()


def cases():
    """(answer's name, bytes sent, call): every cut before the final head
    ends, a few inside the body, and the whole answer."""
    for name, answer in ANSWERS.items():
        head = answer.rindex(b"\r\n\r\n") + 4
        for n in [*range(1, head), head, head + 1, len(answer) - 1, len(answer)]:
            for call in ("midpoint", "ping"):
                yield name, n, head, len(answer), call


def expected(url, name, n, head, whole, call):
    if call == "ping":
        target = f"{url}/cut-{name}-{n}"
        return SENDING.format(target) if n < head else "ok"
    target = f"{url}/midpoint?token_id=cut-{name}-{n}"
    if n < head:
        return SENDING.format(target)
    return READING.format(target) if n < whole else "ok tok"


def shown(result):
    if result is None:
        return "ok"
    return f"ok {result.mid}" if hasattr(result, "mid") else "ok"


@pytest.mark.parametrize("way", ["blocking", "awaited"])
def test_an_answer_cut_before_its_head_ended_or_inside_its_body_is_a_network_error(server, way):
    table = list(cases())
    before = server.requests
    if way == "blocking":
        markets = v.ClobClientSync(base_url=server.url, pool_size=0).markets()

        def one(name, n, call):
            try:
                if call == "ping":
                    v.ClobClientSync(base_url=f"{server.url}/cut-{name}-{n}", pool_size=0).health().ping()
                    return "ok"
                return shown(markets.midpoint(f"cut-{name}-{n}"))
            except v.VeltraneError as e:
                return f"{type(e).__name__}: {e}"

        got = [one(name, n, call) for name, n, _, _, call in table]
    else:
        async def all_of_them():
            markets = v.ClobClient(base_url=server.url, pool_size=0).markets()

            async def one(name, n, call):
                try:
                    if call == "ping":
                        await v.ClobClient(base_url=f"{server.url}/cut-{name}-{n}", pool_size=0).health().ping()
                        return "ok"
                    return shown(await markets.midpoint(f"cut-{name}-{n}"))
                except v.VeltraneError as e:
                    return f"{type(e).__name__}: {e}"

            return [await one(name, n, call) for name, n, _, _, call in table]

        got = asyncio.run(all_of_them())
    want = [expected(server.url, *case) for case in table]
    wrong = [(case[:2], case[4], g) for case, g, w in zip(table, got, want) if g != w]
    assert wrong == [], wrong
    # Each call sent once: no cut was taken for a stale kept connection.
    assert server.requests - before == len(table)
