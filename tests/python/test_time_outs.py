"""A call's time-out at the edges of what `timeout_ms` accepts."""
import asyncio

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
