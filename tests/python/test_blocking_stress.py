"""Blocking calls under many threads: many client objects and one shared
object, threads that end right after their call, calls that time out, and
calls that are retried. Every call must be answered; none may hang or crash
the process. `make asan` and CI run these under the sanitizers too."""
from __future__ import annotations

import threading

import pytest

import _veltrane as v
from fakes import Reply

pytestmark = pytest.mark.timeout(180)


def run_threads(n, target):
    """Runs target(i) on n threads; fails on a thread still inside a call
    after a minute, and re-raises the first error a thread met."""
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # noqa: B036 (a panic must fail the test too)
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    stuck = sum(t.is_alive() for t in threads)
    assert stuck == 0, f"{stuck} of {n} threads are still inside a call"
    if errors:
        raise errors[0]


@pytest.mark.parametrize("threads", [2, 8])
def test_many_threads_over_many_objects_and_one_shared_object(static, threads):
    objects = [v.ClobClientSync(base_url=static.url).markets() for _ in range(256)]
    shared = v.ClobClientSync(base_url=static.url).markets()
    answered = [0] * threads

    def work(i):
        for k in range(2000):
            # The shared object's own rate limit allows about 150 calls a second.
            markets = shared if k % 50 == 0 else objects[(i * 37 + k) % len(objects)]
            assert markets.midpoint("t").mid == "0.5"
            answered[i] += 1

    run_threads(threads, work)
    assert answered == [2000] * threads


def test_threads_that_end_right_after_their_call(static):
    objects = [v.ClobClientSync(base_url=static.url).markets() for _ in range(13)]
    answers = []

    def once(i):
        answers.append(objects[i % len(objects)].spread("t").spread)

    for _ in range(50):
        run_threads(100, once)
    assert answers == ["0.01"] * 5000


def test_calls_that_time_out_and_calls_that_are_retried(fake):
    seen, lock = set(), threading.Lock()

    def refuse_once(rec):
        token = dict(rec.query)["token_id"]
        with lock:
            first = token not in seen
            seen.add(token)
        if first:
            return Reply(429, {"error": "slow down"}, headers={"Retry-After": "0.01"})
        return Reply(200, {"mid": "0.5"})

    fake.script("/book", Reply(200, {}, delay=0.2))
    fake.script("/midpoint", refuse_once)
    slow = [v.ClobClientSync(base_url=fake.url, timeout_ms=20).markets() for _ in range(8)]
    fast = [v.ClobClientSync(base_url=fake.url).markets() for _ in range(8)]
    timed_out = [0] * 8

    def work(i):
        for k in range(12):
            if k % 2 == 0:
                try:
                    slow[(i + k) % 8].order_book("t")
                except v.NetworkError:
                    timed_out[i] += 1
            else:
                assert fast[(i + k) % 8].midpoint(f"{i}-{k}").mid == "0.5"

    run_threads(8, work)
    assert timed_out == [6] * 8
    # Each retried token was refused once, then answered.
    tokens = [dict(r.query)["token_id"] for r in fake.requests("/midpoint")]
    assert len(tokens) == 96 and len(set(tokens)) == 48
