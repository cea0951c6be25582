"""How an order-book call meets Python's threads and event loops: the
awaitable's result, error and cancellation before and during a request, a
closed loop, the blocking call's release of the interpreter lock, and a
blocking call made where it must not block."""
from __future__ import annotations

import asyncio
import os
import gc
import threading
import time

import pytest

import _veltrane as v
from fakes import Reply

BOOK = {"market": "m", "asset_id": "t", "bids": [], "asks": [], "timestamp": "1", "hash": "h"}


async def wait_for_requests(fake, path, n, timeout=5.0):
    deadline = time.monotonic() + timeout
    while len(fake.requests(path)) < n:
        assert time.monotonic() < deadline, f"{len(fake.requests(path))} of {n} requests arrived"
        await asyncio.sleep(0.01)


def watch(seen):
    """Collect whatever reaches the running loop's exception handler."""
    asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: seen.append(ctx))


# ------------------------------------------------------------- awaitables

async def test_result_and_error_are_delivered_on_the_callers_loop(fake):
    fake.script("/book", Reply(200, BOOK, delay=0.05))
    fake.script("/midpoint", Reply(404, {"error": "none"}))
    markets = v.ClobClient(base_url=fake.url).markets()
    book_fut, mid_fut = markets.order_book("t"), markets.midpoint("t")
    assert book_fut.get_loop() is asyncio.get_running_loop()
    assert not book_fut.done()
    book = await book_fut
    assert book.hash == "h"
    with pytest.raises(v.ApiError, match="^API error: 404 - none$"):
        await mid_fut


async def test_many_calls_on_one_object_run_together(fake):
    fake.script("/midpoint", lambda rec: Reply(200, {"mid": dict(rec.query)["token_id"]},
                                               delay=0.1))
    markets = v.ClobClient(base_url=fake.url).markets()
    futures = [markets.midpoint(str(i)) for i in range(40)]
    results = await asyncio.gather(*futures)
    assert [r.mid for r in results] == [str(i) for i in range(40)]


async def test_call_in_flight_survives_dropping_its_objects(fake):
    fake.script("/book", Reply(200, BOOK, delay=0.2))
    fut = v.ClobClient(base_url=fake.url).markets().order_book("t")
    gc.collect()
    assert (await fut).market == "m"


async def test_calls_from_several_loops(fake):
    fake.script("/midpoint", Reply(200, {"mid": "0.5"}, delay=0.05))
    markets = v.ClobClient(base_url=fake.url).markets()

    def other_loop():
        async def go():
            return (await markets.midpoint("t")).mid
        return asyncio.run(go())

    results = []
    threads = [threading.Thread(target=lambda: results.append(other_loop())) for _ in range(4)]
    for t in threads:
        t.start()
    mine = await markets.midpoint("t")
    for t in threads:
        t.join()
    assert results == ["0.5"] * 4 and mine.mid == "0.5"


async def test_whole_request_timeout_of_an_awaited_call(fake):
    # Started while the client's exchange thread sleeps, the call arms its
    # timeout from the caller's thread; it must still end the call.
    fake.script("/midpoint", Reply(200, {"mid": "1"}, delay=2.0))
    markets = v.ClobClient(base_url=fake.url, timeout_ms=200).markets()
    await asyncio.sleep(0.05)
    started = time.monotonic()
    with pytest.raises(v.NetworkError, match="^Network error: "):
        await markets.midpoint("t")
    assert time.monotonic() - started < 1.5


def test_loops_on_several_threads_each_get_their_own_answers(fake):
    # Calls one at a time from several loops, some over one shared object,
    # some cancelled right after the call or while in flight: each answer
    # reaches the call that asked for it, and cancelled calls deliver nothing.
    def echo(rec):
        token = dict(rec.query)["token_id"]
        return Reply(200, {"mid": token}, delay=0.002 * (int(token.split("-")[1]) % 3))

    fake.script("/midpoint", echo)
    shared = v.ClobClient(base_url=fake.url).markets()
    failures = []

    def run(n):
        async def go():
            own = v.ClobClient(base_url=fake.url).markets()
            for i in range(60):
                markets = shared if i % 2 else own
                token = f"{n}-{i}"
                fut = markets.midpoint(token)
                if i % 7 == 3:
                    fut.cancel()
                    continue
                if i % 7 == 5:
                    await asyncio.sleep(0.001)
                    fut.cancel()
                    try:
                        await fut
                    except asyncio.CancelledError:
                        continue
                got = (await fut).mid
                if got != token:
                    failures.append((token, got))
        asyncio.run(go())

    threads = [threading.Thread(target=run, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert failures == []


# ----------------------------------------------------------- cancellation

async def test_cancel_before_the_request_starts(fake, capsys):
    seen = []
    watch(seen)
    fake.script("/book", Reply(200, BOOK))
    fut = v.ClobClient(base_url=fake.url).markets().order_book("t")
    fut.cancel()
    await asyncio.sleep(0.3)
    assert fut.cancelled()
    assert seen == [] and capsys.readouterr().err == ""


async def test_cancel_during_the_exchange_drops_the_request(fake, capsys):
    seen = []
    watch(seen)
    fake.script("/book", Reply(200, BOOK, delay=1.0))
    task = asyncio.ensure_future(v.ClobClient(base_url=fake.url).markets().order_book("t"))
    await wait_for_requests(fake, "/book", 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.sleep(1.2)  # past the answer: nothing may arrive on the cancelled future
    assert seen == [] and capsys.readouterr().err == ""


async def test_cancel_during_the_back_off_sleep_sends_nothing_more(fake, capsys):
    seen = []
    watch(seen)
    fake.script("/midpoint", Reply(429, {"error": "slow"}), Reply(200, {"mid": "1"}))
    fut = v.ClobClient(base_url=fake.url).markets().midpoint("t")
    await wait_for_requests(fake, "/midpoint", 1)
    await asyncio.sleep(0.05)
    fut.cancel()
    await asyncio.sleep(1.0)  # longer than any first back-off
    assert len(fake.requests("/midpoint")) == 1
    assert seen == [] and capsys.readouterr().err == ""


async def test_cancelled_requests_give_back_their_permits(fake):
    """Eight slow calls hold every permit of the client; cancelling them
    frees the permits for the next call at once."""
    fake.script("/book", Reply(200, BOOK, delay=5.0))
    fake.script("/midpoint", Reply(200, {"mid": "0.5"}))
    markets = v.ClobClient(base_url=fake.url).markets()
    slow = [markets.order_book(str(i)) for i in range(8)]
    await wait_for_requests(fake, "/book", 8)
    for fut in slow:
        fut.cancel()
    mid = await asyncio.wait_for(markets.midpoint("t"), 3.0)
    assert mid.mid == "0.5"


async def test_ping_needs_no_permit(fake):
    fake.script("/book", Reply(200, BOOK, delay=5.0))
    fake.script("/", Reply(200))
    client = v.ClobClient(base_url=fake.url)
    slow = [client.markets().order_book(str(i)) for i in range(8)]
    await wait_for_requests(fake, "/book", 8)
    assert await asyncio.wait_for(client.health().ping(), 3.0) >= 0.0
    for fut in slow:
        fut.cancel()
    # Let the cancellations reach their requests before the loop closes;
    # a request still running then would deliver to a closed loop.
    await asyncio.sleep(0.1)


async def test_cancel_after_the_answer_arrived_sets_nothing(fake, capsys):
    seen = []
    watch(seen)
    fake.script("/midpoint", Reply(200, {"mid": "0.5"}))
    fut = v.ClobClient(base_url=fake.url).markets().midpoint("t")
    time.sleep(0.3)  # hold the loop: the answer arrives and its completion waits in line
    fut.cancel()
    await asyncio.sleep(0.2)
    assert fut.cancelled()
    assert seen == [] and capsys.readouterr().err == ""


async def test_cancelled_task_awaiting_the_call(fake, capsys):
    fake.script("/spread", Reply(200, {"spread": "1"}, delay=1.0))
    markets = v.ClobClient(base_url=fake.url).markets()

    async def user():
        return await markets.spread("t")

    task = asyncio.create_task(user())
    await wait_for_requests(fake, "/spread", 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The object is not held by the dropped call: the next call works.
    fake.script("/spread", Reply(200, {"spread": "2"}))
    assert (await markets.spread("t")).spread == "2"
    assert capsys.readouterr().err == ""


def test_cancelled_call_schedules_nothing_on_a_loop_that_then_closes(fake, capsys):
    fake.script("/spread", Reply(200, {"spread": "1"}, delay=1.0))
    markets = v.ClobClient(base_url=fake.url).markets()

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(markets.spread("t"), 0.05)

    for _ in range(10):
        asyncio.run(main())
    time.sleep(0.3)  # time for the dropped requests to unwind
    assert capsys.readouterr().err == ""


def test_closed_loop_gets_nothing_and_nothing_is_printed(fake, capsys):
    """Closing the loop stops its calls: nothing is scheduled on it, and
    nothing complains on stderr when the answer arrives."""
    fake.script("/book", Reply(200, BOOK, delay=0.3))
    loop = asyncio.new_event_loop()
    markets = v.ClobClient(base_url=fake.url).markets()

    async def start():
        return markets.order_book("t")

    fut = loop.run_until_complete(start())
    loop.close()
    time.sleep(0.6)  # past the answer's delay
    assert capsys.readouterr().err == ""
    assert not fut.done()


def test_answers_reach_the_loop_without_python_on_other_threads(fake):
    """The loop is woken through a file descriptor it watches: nothing is
    called on it from another thread, so the request's thread never waits
    for the interpreter lock."""
    fake.script("/midpoint", Reply(200, {"mid": "0.5"}))
    foreign = []

    class ProbeLoop(asyncio.SelectorEventLoop):
        def call_soon_threadsafe(self, callback, *args, context=None):
            if threading.get_ident() != self._thread_id:
                foreign.append(callback)
            return super().call_soon_threadsafe(callback, *args, context=context)

    async def main():
        markets = v.ClobClient(base_url=fake.url).markets()
        return await asyncio.gather(*(markets.midpoint("t") for _ in range(20)))

    with asyncio.Runner(loop_factory=ProbeLoop) as runner:
        assert [m.mid for m in runner.run(main())] == ["0.5"] * 20
    assert foreign == []


def test_many_loops_one_after_another(fake):
    """Each loop gets its own wake-up descriptor, released when it closes."""
    fake.script("/midpoint", Reply(200, {"mid": "0.5"}))
    markets = v.ClobClient(base_url=fake.url).markets()
    fds = len(os.listdir("/proc/self/fd"))
    for _ in range(50):
        async def one():
            return await markets.midpoint("t")
        assert asyncio.run(one()).mid == "0.5"
    assert len(os.listdir("/proc/self/fd")) <= fds + 4


# ------------------------------------------------------------ blocking

def test_blocking_call_releases_the_interpreter_lock(fake):
    fake.script("/book", Reply(200, BOOK, delay=0.5))
    markets = v.ClobClientSync(base_url=fake.url).markets()
    ticks, stop = [0], threading.Event()

    def spin():
        while not stop.is_set():
            ticks[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        time.sleep(0.05)
        before = ticks[0]
        markets.order_book("t")
        during = ticks[0] - before
    finally:
        stop.set()
        spinner.join()
    assert during > 10_000


def test_two_threads_block_on_one_object(fake):
    fake.script("/book", Reply(200, BOOK, delay=0.3))
    markets = v.ClobClientSync(base_url=fake.url).markets()
    barrier, results = threading.Barrier(3), []

    def call():
        barrier.wait()
        results.append(markets.order_book("t").hash)

    threads = [threading.Thread(target=call) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == ["h"] * 3


async def test_blocking_call_inside_a_coroutine(fake):
    fake.script("/midpoint", Reply(200, {"mid": "0.5"}))
    assert v.ClobClientSync(base_url=fake.url).markets().midpoint("t").mid == "0.5"


def test_blocking_errors_carry_the_mapped_class(fake):
    fake.script("/time", Reply(408))
    with pytest.raises(v.TimeoutError) as e:
        v.ClobClientSync(base_url=fake.url).health().server_time()
    assert str(e.value) == "Request timeout"
    assert v.TimeoutError is not TimeoutError and not isinstance(e.value, OSError)


def test_blocking_call_on_a_runtime_thread_raises_the_panic(fake):
    """A loop that cannot watch a file descriptor is woken with its
    call_soon_threadsafe, called on the thread where the request ran. Python
    code there (here that method of the loop) cannot block the thread: the
    blocking call raises at once."""
    fake.script("/midpoint", Reply(200, {"mid": "0.5"}))
    sync_markets = v.ClobClientSync(base_url=fake.url).markets()
    outcome = []

    class ProbeLoop(asyncio.SelectorEventLoop):
        def add_reader(self, fd, callback, *args):
            raise NotImplementedError

        def call_soon_threadsafe(self, callback, *args, context=None):
            if not outcome and threading.get_ident() != self._thread_id:
                try:
                    outcome.append(sync_markets.midpoint("t"))
                except BaseException as e:  # noqa: B036 (the panic is a BaseException)
                    outcome.append(e)
            return super().call_soon_threadsafe(callback, *args, context=context)

    async def main():
        return await v.ClobClient(base_url=fake.url).markets().midpoint("t")

    with asyncio.Runner(loop_factory=ProbeLoop) as runner:
        assert runner.run(main()).mid == "0.5"
    [panic] = outcome
    assert isinstance(panic, BaseException) and not isinstance(panic, Exception)
    assert type(panic).__name__ == "PanicException"
    assert "runtime from within a runtime" in str(panic)
    # Only the outer call reached the service, and the object works afterwards.
    assert len(fake.requests("/midpoint")) == 1
    assert sync_markets.midpoint("t").mid == "0.5"
