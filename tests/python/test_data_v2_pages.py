"""The pages of the second-generation routes and the iterators over them:
the `Page` object, the walk of every page through `PageIterator` (async)
and `PageIteratorSync` (blocking), its end, its errors, cancelled awaits,
concurrent steps from tasks and from threads."""
from __future__ import annotations

import asyncio
import dataclasses
import gc
import os
import select
import signal
import threading
import time

import pytest

import _veltrane as v
from _veltrane import v2
from fakes import Reply
from fakes.data_v2_pages import FIRST, Gate, PageChain, cursor_of, page_body, trade_row

ROUTE = "/v2/trades"
KINDS = ["async", "sync"]
END = "END"
ATTRS = ("status", "code", "retryable", "trace_id", "parameter", "retry_after")


def new_iter(fake, kind, **kw):
    if kind == "async":
        return v.DataApi(base_url=fake.url).v2().iter_trades(**kw)
    return v.DataApiSync(base_url=fake.url).v2().iter_trades(**kw)


def run_steps(kind, it, n):
    """n steps of the iterator: each a Page, END, or the exception raised."""
    if kind == "sync":
        out = []
        for _ in range(n):
            try:
                out.append(next(it, END))
            except Exception as e:  # noqa: BLE001
                out.append(e)
        return out

    async def steps():
        out = []
        for _ in range(n):
            try:
                out.append(await it.__anext__())
            except StopAsyncIteration:
                out.append(END)
            except Exception as e:  # noqa: BLE001
                out.append(e)
        return out

    return asyncio.run(steps())


def hashes(pages):
    return [t.transaction_hash for p in pages for t in p.data]


def expected_hashes(n):
    return [trade_row(i)["transaction_hash"] for i in range(n)]


def sent_cursors(fake):
    return [cursor_of(r) for r in fake.requests(ROUTE)]


# ---- Page ------------------------------------------------------------------------------


@pytest.mark.parametrize("n, next_cursor, has_more, text", [
    (2, None, False,
     'Page(rows=2, pagination={"has_more":false,"limit":2,"next_cursor":null,"offset":0})'),
    (0, None, False,
     'Page(rows=0, pagination={"has_more":false,"limit":2,"next_cursor":null,"offset":0})'),
    (1, "", True,
     'Page(rows=1, pagination={"has_more":true,"limit":2,"next_cursor":"","offset":0})'),
    (3, 'n"x\\', False,
     'Page(rows=3, pagination={"has_more":false,"limit":2,"next_cursor":"n\\"x\\\\","offset":0})'),
])
def test_page_holds_rows_and_pagination(fake, n, next_cursor, has_more, text):
    rows = [trade_row(i) for i in range(n)]
    fake.script(ROUTE, Reply(200, page_body(rows, next_cursor, has_more=has_more)))
    page = v.DataApiSync(base_url=fake.url).v2().trades()

    assert type(page) is v2.Page
    assert len(page) == n
    assert repr(page) == text and str(page) == text
    data = page.data
    assert type(data) is list and len(data) == n
    assert all(type(t) is v2.Trade for t in data)
    assert [t.to_dict() for t in data] == rows
    pagination = page.pagination
    assert type(pagination) is v2.Pagination
    assert (pagination.limit, pagination.offset, pagination.has_more, pagination.next_cursor) == (
        2, 0, has_more, next_cursor)
    assert pagination.to_dict() == {"has_more": has_more, "limit": 2,
                                    "next_cursor": next_cursor, "offset": 0}


def test_page_is_read_only_and_hands_out_fresh_containers(fake):
    fake.script(ROUTE, Reply(200, page_body([trade_row(0), trade_row(1)], None)))
    page = v.DataApiSync(base_url=fake.url).v2().trades()

    first, second = page.data, page.data
    assert first is not second and first == second
    assert all(a is b for a, b in zip(first, second))
    first.clear()
    assert len(page) == 2 and len(page.data) == 2
    assert page.pagination is not page.pagination
    assert page.pagination.to_dict() == page.pagination.to_dict()
    for name in ("data", "pagination"):
        with pytest.raises(AttributeError):
            setattr(page, name, None)
    with pytest.raises(TypeError):
        iter(page)
    with pytest.raises(TypeError):
        page[0]
    rows = page.data
    del page
    gc.collect()
    assert rows[1].transaction_hash == trade_row(1)["transaction_hash"]


@pytest.mark.parametrize("cls, doc", [
    ("Page", "One page of a paged route: its rows, already wrapped, and its pagination."),
    ("PageIterator", "Async iterator over every page of a route, from `DataV2.iter_*`. Each page\n"
                     "re-sends the filters the walk started with."),
    ("PageIteratorSync", "Iterator over every page of a route, from `DataV2Sync.iter_*`."),
])
def test_page_classes(cls, doc):
    c = getattr(v2, cls)
    assert cls in v2.__all__
    assert c.__module__ == "builtins" and c.__qualname__ == cls
    assert c.__doc__ == doc
    for args in [(), (1,)]:
        with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{cls}' instances$"):
            c(*args)


def test_page_attribute_docs():
    assert v2.Page.data.__doc__ == "The page's rows."
    assert v2.Page.pagination.__doc__ == "Paging state; follow `next_cursor` until it is `None`."


# ---- the walk, through both iterators --------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_walk_follows_every_cursor_then_ends(fake, kind):
    # The first page says has_more false but names a cursor: it is followed.
    # The second page is empty and still leads on.
    chain = PageChain.linear([2, 0, 2, 1])
    chain.pages[FIRST].body["pagination"]["has_more"] = False
    fake.script(ROUTE, chain)
    it = new_iter(fake, kind, limit=2, side="BUY")
    assert fake.requests() == []

    out = run_steps(kind, it, 6)
    pages, rest = out[:4], out[4:]
    assert all(type(p) is v2.Page for p in pages)
    assert [len(p) for p in pages] == [2, 0, 2, 1]
    assert hashes(pages) == expected_hashes(5)
    assert [p.pagination.next_cursor for p in pages] == ["c1", "c2", "c3", None]
    assert rest == [END, END]
    # The filters again on every page, the cursor last; nothing after the end.
    assert [r.query for r in fake.requests(ROUTE)] == [
        [("side", "BUY"), ("limit", "2")],
        [("side", "BUY"), ("limit", "2"), ("cursor", "c1")],
        [("side", "BUY"), ("limit", "2"), ("cursor", "c2")],
        [("side", "BUY"), ("limit", "2"), ("cursor", "c3")],
    ]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("start, pages_before, cursors", [
    (None, 1, [FIRST, "c1"]),  # the second page names the cursor it was sent
    ("c1", 0, ["c1"]),         # the very first step, from a given cursor
])
def test_repeated_cursor_is_raised_once_then_the_walk_ends(fake, kind, start, pages_before,
                                                           cursors):
    fake.script(ROUTE, PageChain({
        FIRST: Reply(200, page_body([trade_row(0)], "c1")),
        "c1": Reply(200, page_body([trade_row(1)], "c1")),
    }))
    it = new_iter(fake, kind, cursor=start)

    out = run_steps(kind, it, pages_before + 3)
    assert all(type(p) is v2.Page for p in out[:pages_before])
    err = out[pages_before]
    assert type(err) is v.VeltraneError
    assert str(err) == "Pagination error: server returned the cursor it was sent: c1"
    assert all(getattr(err, a) is None for a in ATTRS)
    assert out[pages_before + 1:] == [END, END]
    assert sent_cursors(fake) == cursors


@pytest.mark.parametrize("kind", KINDS)
def test_service_error_is_raised_once_then_the_walk_ends(fake, kind):
    chain = PageChain.linear([2, 2, 2])
    chain.pages["c2"] = Reply(400, {"error": "bad cursor", "code": "invalid_request",
                                    "retryable": False, "trace_id": "t-9",
                                    "parameter": "cursor"})
    fake.script(ROUTE, chain)
    it = new_iter(fake, kind)

    out = run_steps(kind, it, 5)
    assert hashes(out[:2]) == expected_hashes(4)
    err = out[2]
    assert type(err) is v.ValidationError
    assert (err.status, err.code, err.retryable, err.trace_id, err.parameter) == (
        400, "invalid_request", False, "t-9", "cursor")
    assert out[3:] == [END, END]
    assert sent_cursors(fake) == [FIRST, "c1", "c2"]


@pytest.mark.parametrize("kind", KINDS)
def test_network_failure_is_raised_by_its_step(fake, kind):
    fake.script(ROUTE, PageChain({FIRST: Reply(drop=True)}))
    it = new_iter(fake, kind)
    out = run_steps(kind, it, 2)
    assert isinstance(out[0], v.NetworkError)
    assert out[1] == END


# ---- the iterator protocols ------------------------------------------------------------


def test_iterators_return_themselves_and_refuse_the_other_protocol(fake):
    it = new_iter(fake, "async")
    assert type(it) is v2.PageIterator
    assert it.__aiter__() is it
    with pytest.raises(TypeError):
        iter(it)
    it_sync = new_iter(fake, "sync")
    assert type(it_sync) is v2.PageIteratorSync
    assert iter(it_sync) is it_sync

    async def async_for():
        async for _ in it_sync:
            pass

    with pytest.raises(TypeError):
        asyncio.run(async_for())
    assert fake.requests() == []


def test_anext_outside_a_running_loop_raises_and_leaves_the_walk(fake):
    fake.script(ROUTE, PageChain.linear([1, 1]))
    it = new_iter(fake, "async")
    with pytest.raises(RuntimeError):
        it.__anext__()
    assert fake.requests() == []

    async def walk():
        return [p async for p in it]

    assert hashes(asyncio.run(walk())) == expected_hashes(2)
    assert sent_cursors(fake) == [FIRST, "c1"]


def test_iter_call_sends_nothing_even_when_unreachable():
    it = v.DataApiSync(base_url="http://127.0.0.1:9").v2().iter_trades(limit=1)
    assert type(it) is v2.PageIteratorSync
    with pytest.raises(v.NetworkError):
        next(it)
    assert next(it, END) == END


# ---- concurrency and cancellation ------------------------------------------------------


async def test_gathered_steps_get_different_consecutive_pages(fake):
    fake.script(ROUTE, PageChain.linear([2, 2, 2]))
    it = new_iter(fake, "async")
    pages = await asyncio.gather(*(it.__anext__() for _ in range(3)))
    assert sorted(hashes(pages)) == sorted(expected_hashes(6))
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    # The walk itself goes in order, whichever step sent each request.
    assert sent_cursors(fake) == [FIRST, "c1", "c2"]


async def test_cancelled_anext_in_flight_leaves_its_page_for_the_next(fake):
    chain = PageChain.linear([2, 2])
    gate = Gate(chain, hold=lambda rec: cursor_of(rec) is FIRST)
    fake.script(ROUTE, gate)
    it = new_iter(fake, "async")
    loop = asyncio.get_running_loop()

    in_flight = it.__anext__()
    waiting = it.__anext__()  # waits for its turn behind the first
    try:
        assert await loop.run_in_executor(None, gate.arrived.wait, 10)
        in_flight.cancel()
        waiting.cancel()
        for fut in (in_flight, waiting):
            with pytest.raises(asyncio.CancelledError):
                await fut
        # Awaiting a cancelled future does not yield to the loop: let it run
        # the done-callbacks that carry the cancellations to the steps before
        # the held page is let through. (A page that arrives first is taken
        # by the cancelled step and handed back only when the loop drops it,
        # after the following step may have fetched the next page.)
        await asyncio.sleep(0)
        following = it.__anext__()
    finally:
        gate.release()
    pages = [await following, await it.__anext__()]
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    assert hashes(pages) == expected_hashes(4)
    # The first page was requested once, by the cancelled step.
    assert sent_cursors(fake) == [FIRST, "c1"]


def _delivery_fd(loop):
    """The descriptor this module's results wake `loop` through, if any."""
    selector = getattr(loop, "_selector", None)
    if selector is None:
        return None
    for key in selector.get_map().values():
        reader = key.data[0] if key.data else None
        if reader is not None and getattr(reader._callback, "__name__", "") == "_veltrane_deliver":
            return key.fd
    return None


async def test_page_fetched_for_a_cancelled_anext_is_not_lost(fake):
    fake.script(ROUTE, PageChain.linear([2, 2, 2]))
    it = new_iter(fake, "async")
    fut = it.__anext__()
    fd = _delivery_fd(asyncio.get_running_loop())
    if fd is None:
        pytest.skip("the loop does not watch a wake-up descriptor")
    # Block the loop's own thread until the page waits for delivery, then
    # give the await up: the page is already fetched.
    assert select.select([fd], [], [], 10)[0] == [fd]
    fut.cancel()

    pages = [await it.__anext__() for _ in range(3)]
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    # Every page once, none requested twice (the order of the page handed
    # back and the one fetched meanwhile is not fixed).
    assert sorted(hashes(pages)) == sorted(expected_hashes(6))
    assert sent_cursors(fake) == [FIRST, "c1", "c2"]


async def test_released_iterator_still_delivers_the_step_in_flight(fake):
    fake.script(ROUTE, PageChain.linear([2, 2]))
    it = new_iter(fake, "async")
    fut = it.__anext__()
    del it
    gc.collect()
    page = await fut
    assert hashes([page]) == expected_hashes(2)
    assert sent_cursors(fake) == [FIRST]


@pytest.mark.parametrize("threads", [2, 8])
def test_sync_iterator_shared_by_threads_hands_out_each_page_once(fake, threads):
    n = 24
    fake.script(ROUTE, PageChain.linear([1] * n))
    it = new_iter(fake, "sync")
    got, errors = [], []
    lock = threading.Lock()

    def consume():
        try:
            for page in it:
                with lock:
                    got.append(page)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    workers = [threading.Thread(target=consume) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(60)
    assert errors == []
    assert sorted(hashes(got)) == sorted(expected_hashes(n))
    assert len(fake.requests(ROUTE)) == n
    assert next(it, END) == END
    assert len(fake.requests(ROUTE)) == n


def test_sync_steps_from_short_lived_threads(fake):
    n = 10
    fake.script(ROUTE, PageChain.linear([1] * n))
    it = new_iter(fake, "sync")
    got = []
    for _ in range(n + 2):
        t = threading.Thread(target=lambda: got.append(next(it, END)))
        t.start()
        t.join(30)
    assert hashes(got[:n]) == expected_hashes(n)
    assert got[n:] == [END, END]


def _in_child(body):
    """body() in a forked child; its repr, or the exception it raised. A
    child that has not ended within 30 s is killed and the test fails."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover (the child reports through the pipe)
        os.close(r)
        try:
            msg, code = repr(body()).encode(), 0
        except BaseException as e:  # noqa: B036
            msg, code = repr(e).encode(), 1
        os.write(w, msg)
        os._exit(code)
    os.close(w)
    deadline = time.monotonic() + 30
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if done[0] == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(r)
        pytest.fail("the child hung")
    with os.fdopen(r, "rb") as f:
        out = f.read().decode()
    assert os.waitstatus_to_exitcode(done[1]) == 0, out
    return out


class _SlowFirstPage:
    """The chain's answers; the first request for the first page is
    answered after `delay` (without holding up the service's other answers)."""

    def __init__(self, chain, delay):
        self.chain, self.delay = chain, delay
        self.arrived = threading.Event()

    def __call__(self, rec):
        reply = self.chain(rec)
        if cursor_of(rec) is FIRST and not self.arrived.is_set():
            self.arrived.set()
            return dataclasses.replace(reply, delay=self.delay)
        return reply


@pytest.mark.parametrize("kind", KINDS)
def test_a_child_forked_while_a_page_is_in_flight_fetches_that_page_itself(fake, kind):
    # The parent's step runs only in the parent: the child, walking on from
    # the same iterator, must not wait for it.
    slow = _SlowFirstPage(PageChain.linear([2, 2]), delay=1.0)
    fake.script(ROUTE, slow)
    it = new_iter(fake, kind)

    def rest_in_child():
        return hashes(run_steps(kind, it, 2)), run_steps(kind, it, 1)

    if kind == "sync":
        got = []
        t = threading.Thread(target=lambda: got.append(next(it)))
        t.start()
        assert slow.arrived.wait(10)
        out = _in_child(rest_in_child)
        t.join(30)
        parent = got + run_steps(kind, it, 2)
    else:
        async def main():
            first = it.__anext__()
            loop = asyncio.get_running_loop()
            assert await loop.run_in_executor(None, slow.arrived.wait, 10)
            out = _in_child(rest_in_child)
            return out, [await first, await it.__anext__()]

        out, parent = asyncio.run(main())
        parent += run_steps(kind, it, 1)
    assert out == repr((expected_hashes(4), [END]))
    assert hashes(parent[:2]) == expected_hashes(4)
    assert parent[2:] == [END]
    assert sent_cursors(fake) == [FIRST, FIRST, "c1", "c1"]
