"""A call's time-out: at the edges of what `timeout_ms` accepts, and kept
by the call itself whatever libcurl's own timers do."""
import asyncio
import socket
import threading
import time

import pytest

import _veltrane as v
from fakes import Reply

LARGEST = 2**64 - 1  # the largest `timeout_ms` a client accepts


# A time-out far past any clock's reach is no time-out: the call answers,
# and nothing on the way overflows (the sanitizer run fails on any report).
@pytest.mark.parametrize("timeout_ms", [LARGEST, LARGEST // 1000, 10**13, 2**63])
def test_the_largest_time_outs_answer_both_ways(fake, timeout_ms):
    fake.script("/", Reply(200, b"ok"))
    assert v.ClobClientSync(base_url=fake.url, timeout_ms=timeout_ms).health().ping() >= 0.0

    async def awaited():
        client = v.ClobClient(base_url=fake.url, timeout_ms=timeout_ms)
        return await asyncio.wait_for(client.health().ping(), 10.0)

    assert asyncio.run(awaited()) >= 0.0


def test_a_time_out_past_the_largest_is_refused():
    with pytest.raises(OverflowError):
        v.ClobClientSync(timeout_ms=LARGEST + 1)


# ---- a call ends by its own time-out, whatever libcurl's timers do ------------------------

# libcurl keeps a transfer's timers in one list (its time-out, the 200 ms
# before it tries another address family, a share of the connect limit per
# address) and may drop one that falls within a millisecond after another
# as past: time-outs every millisecond around those timers, and around 1 s.
AROUND = [*range(195, 211), *range(995, 1006)]
MARGIN = 0.35  # seconds: a busy machine's lateness, well short of what a lost time-out costs


@pytest.fixture
def silent():
    """A port that completes every handshake and then says nothing: neither
    a TLS server's hello nor an answer comes."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(len(AROUND) * 2)
    yield listener.getsockname()[1]
    listener.close()


def clob(way, url, timeout_ms):
    client = v.ClobClient if way == "awaited" else v.ClobClientSync
    return client(base_url=url, timeout_ms=timeout_ms).markets()


def ends_of(way, url):
    """Calls with each time-out of AROUND, all at once: each one's outcome
    and the seconds it took."""
    def outcome(call):
        try:
            call()
            return "answered"
        except v.VeltraneError as e:
            return type(e).__name__

    if way == "awaited":
        async def one(timeout_ms):
            start = time.monotonic()
            try:
                await clob(way, url, timeout_ms).midpoint("t")
                result = "answered"
            except v.VeltraneError as e:
                result = type(e).__name__
            return result, time.monotonic() - start

        async def every():
            return await asyncio.wait_for(asyncio.gather(*(one(ms) for ms in AROUND)), 30)

        return asyncio.run(every())
    ends = [None] * len(AROUND)

    def blocking(i, timeout_ms):
        markets = clob(way, url, timeout_ms)
        start = time.monotonic()
        result = outcome(lambda: markets.midpoint("t"))
        ends[i] = (result, time.monotonic() - start)

    threads = [threading.Thread(target=blocking, args=(i, ms)) for i, ms in enumerate(AROUND)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    return ends


# Against a port that drops the handshake (the connect), and one that
# completes it and says nothing (TLS's handshake, the answer), both ways:
# every call ends with a NetworkError within a small margin of its time-out.
@pytest.mark.parametrize("way", ["awaited", "blocking"])
@pytest.mark.parametrize("target", ["dropping", "silent-http", "silent-https"])
def test_every_call_ends_by_its_time_out_around_libcurls_timers(request, way, target):
    if target == "dropping":
        url = f"http://127.0.0.1:{request.getfixturevalue('dropping').port}"
    else:
        scheme = target.split("-")[1]
        url = f"{scheme}://127.0.0.1:{request.getfixturevalue('silent')}"
    ends = ends_of(way, url)
    late = {ms: (result, round(took, 3)) for ms, (result, took) in zip(AROUND, ends)
            if result != "NetworkError" or not ms / 1000 - 0.005 <= took <= ms / 1000 + MARGIN}
    assert not late, late


# A time-out of 201 ms meets libcurl's 200 ms timer for the other address
# family: where libcurl's own timer list keeps the time-out, most such calls
# would wait for the next timer left. Ten in a row, each alone.
@pytest.mark.parametrize("way", ["awaited", "blocking"])
def test_calls_in_a_row_end_by_a_time_out_next_to_libcurls_timer(dropping, way):
    url = f"http://127.0.0.1:{dropping.port}"
    took = []

    async def awaited(markets):
        await asyncio.wait_for(markets.midpoint("t"), 10)

    for _ in range(10):
        markets = clob(way, url, 201)
        start = time.monotonic()
        with pytest.raises(v.NetworkError):
            if way == "awaited":
                asyncio.run(awaited(markets))
            else:
                markets.midpoint("t")
        took.append(round(time.monotonic() - start, 3))
    assert all(0.196 <= t <= 0.201 + MARGIN for t in took), took
