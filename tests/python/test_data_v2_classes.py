"""The second-generation trading-data client classes `DataV2` and
`DataV2Sync` (from `DataApi.v2()` / `DataApiSync.v2()`): the classes, their
31 methods with signatures and documentation, the request every method
sends, the argument errors with their exact texts and the order in which
they win, the `None` answers of the optional records, and the mapping of
error answers. Every behavioural case runs through both twins."""
from __future__ import annotations

import asyncio
import gc
import threading

import pytest

import _veltrane as v
from fakes import Reply
from fakes import data_v2_data

V2 = v.v2
U = data_v2_data.USER
ATTRS = ("status", "code", "retryable", "trace_id", "parameter", "retry_after")

CLASS_DOCS = {
    "DataV2": "Async Data API v2 routes. Obtain with `DataApi().v2()`.",
    "DataV2Sync": "Sync Data API v2 routes. Obtain with `DataApiSync().v2()`.",
}

_WALK = "Walks every page of `{}`, re-sending these filters on each one."
_POSITIONS = ("*, user=None, conditions=None, status=None, event_ids=None, title=None, "
              "filter_type=None, filter_amount=None, include_archived=None, sort_by=None, "
              "sort_direction=None, start=None, end=None, limit=None, cursor=None")
_COMBO_POSITIONS = ("user, *, conditions=None, statuses=None, sort_by=None, sort_direction=None, "
                    "updated_after=None, updated_before=None, limit=None, cursor=None")
_ACTIVITY = ("user, *, types=None, conditions=None, event_ids=None, side=None, start=None, "
             "end=None, sort_by=None, sort_direction=None, exclude_deposits_withdrawals=None, "
             "limit=None, cursor=None")
_COMBO_ACTIVITY = "user, *, conditions=None, limit=None, cursor=None"
_TRADES = ("*, user=None, conditions=None, event_ids=None, side=None, taker_only=None, "
           "filter_type=None, filter_amount=None, start=None, end=None, limit=None, cursor=None")
_HOLDERS = "conditions, *, min_balance=None, include_pnl=None, limit=None, cursor=None"
_PRICES = ("token_id, *, start=None, end=None, interval=None, bucket_seconds=None, as_of=None, "
           "limit=None, cursor=None")
_WINNERS = "*, time_period=None, category=None, limit=None, cursor=None"
_BUILDERS = "*, time_period=None, limit=None, cursor=None"
_BOARD = "*, time_period=None, category=None, board=None, limit=None, cursor=None"

# The methods in registration order: parameters after `$self`, documentation.
METHODS = {
    "approvals": ("user",
                  "`GET /v2/approvals`: a wallet's on-chain token and operator approvals."),
    "user_pnl": ("user, *, interval=None, fidelity=None",
                 "`GET /v2/user-pnl`: a wallet's cumulative PnL series. Not the same series as "
                 "`data.pnl()`."),
    "user_volume": ("user, *, start=None, end=None",
                    "`GET /v2/user-volume`: a wallet's traded volume over a whole-day window."),
    "value": ("user, *, conditions=None", "`GET /v2/value`: a wallet's portfolio value in USDC."),
    "live_volume": ("event_ids",
                    "`GET /v2/live-volume`: taker volume per market under these Gamma events."),
    "status": ("", "`GET /v2/status`: how fresh the served data is. This is not a liveness check."),
    "user_stats": ("user", "`GET /v2/user-stats`: a wallet's profile card, or None for a wallet "
                           "the API does not know."),
    "leaderboard_user": ("user, *, time_period=None, category=None",
                         "`GET /v2/leaderboard`: one wallet's standing on both boards, or None "
                         "for a wallet the API does not know."),
    "open_interest": ("*, conditions=None",
                      "`GET /v2/oi`: open interest per market; one GLOBAL row without "
                      "`conditions`."),
    "resolutions": ("*, question_id=None, conditions=None, event_ids=None",
                    "`GET /v2/resolutions`: resolution state, by exactly one of `question_id`, "
                    "`conditions` or `event_ids`."),
    "builder_volume": ("*, interval=None, limit=None",
                       "`GET /v2/builders/volume`: builder volume per time bucket."),
    "positions": (_POSITIONS, "`GET /v2/positions`: positions for a wallet (`user`), one market "
                              "(`conditions` of one id), or a wallet in some markets (both)."),
    "iter_positions": (_POSITIONS, _WALK.format("positions")),
    "combo_positions": (_COMBO_POSITIONS, "`GET /v2/positions/combos`: a wallet's combo positions."),
    "iter_combo_positions": (_COMBO_POSITIONS, _WALK.format("combo_positions")),
    "activity": (_ACTIVITY, "`GET /v2/activity`: a wallet's activity feed."),
    "iter_activity": (_ACTIVITY, _WALK.format("activity")),
    "combo_activity": (_COMBO_ACTIVITY,
                       "`GET /v2/activity/combos`: a wallet's combo lifecycle events."),
    "iter_combo_activity": (_COMBO_ACTIVITY, _WALK.format("combo_activity")),
    "trades": (_TRADES, "`GET /v2/trades`: the trade feed, newest first."),
    "iter_trades": (_TRADES, _WALK.format("trades")),
    "holders": (_HOLDERS, "`GET /v2/holders`: top holders per outcome token, for these markets "
                          "(at most 20)."),
    "iter_holders": (_HOLDERS, _WALK.format("holders")),
    "prices_history": (_PRICES, "`GET /v2/prices-history`: an outcome token's price series."),
    "iter_prices_history": (_PRICES, _WALK.format("prices_history")),
    "biggest_winners": (_WINNERS, "`GET /v2/biggest-winners`: the largest single winning "
                                  "positions in a window."),
    "iter_biggest_winners": (_WINNERS, _WALK.format("biggest_winners")),
    "builders_leaderboard": (_BUILDERS, "`GET /v2/builders/leaderboard`: builders ranked by "
                                        "volume for a window."),
    "iter_builders_leaderboard": (_BUILDERS, _WALK.format("builders_leaderboard")),
    "leaderboard": (_BOARD, "`GET /v2/leaderboard`: the trader board. `board` picks PNL or "
                            "VOLUME; volume is in shares, not USDC."),
    "iter_leaderboard": (_BOARD, _WALK.format("leaderboard")),
}


class Index:
    """An int stand-in that Python converts through `__index__`."""

    def __init__(self, n: int) -> None:
        self.n = n

    def __index__(self) -> int:
        return self.n


class Twin:
    """A `DataV2` or a `DataV2Sync`; `call` runs a method to its result and
    `step` takes one page of an iterator."""

    def __init__(self, kind: str, url: str) -> None:
        self.kind = kind
        root = v.DataApi(base_url=url) if kind == "async" else v.DataApiSync(base_url=url)
        self.api = root.v2()
        self.cls = "DataV2" if kind == "async" else "DataV2Sync"

    def call(self, method: str, *args, **kwargs):
        bound = getattr(self.api, method)
        if method.startswith("iter_"):
            return self.step(bound(*args, **kwargs))
        if self.kind == "sync":
            return bound(*args, **kwargs)

        async def run():
            fut = bound(*args, **kwargs)
            assert isinstance(fut, asyncio.Future)
            return await fut
        return asyncio.run(run())

    def step(self, it):
        if self.kind == "sync":
            assert type(it) is V2.PageIteratorSync
            return next(it)
        assert type(it) is V2.PageIterator

        async def run():
            return await it.__anext__()
        return asyncio.run(run())


@pytest.fixture(scope="module", autouse=True)
def v2_answers(service):
    data_v2_data.install(service)


@pytest.fixture(params=["async", "sync"])
def twin(request, fake):
    return Twin(request.param, fake.url)


def _line(rec) -> str:
    return rec.path + ("?" + rec.raw_query if rec.raw_query else "")


# ------------------------------------------------------------ classes

@pytest.mark.parametrize("name", ["DataV2", "DataV2Sync"])
def test_classes_have_their_documentation_and_no_constructor(name):
    cls = getattr(V2, name)
    assert cls.__module__ == "builtins" and cls.__qualname__ == name
    assert cls.__doc__ == CLASS_DOCS[name]
    for args in [(), ("http://x",)]:
        with pytest.raises(TypeError) as info:
            cls(*args)
        assert str(info.value) == f"cannot create 'builtins.{name}' instances"


@pytest.mark.parametrize("name", ["DataV2", "DataV2Sync"])
def test_methods_signatures_and_documentation_in_order(name):
    cls = getattr(V2, name)
    assert [m for m in vars(cls) if not m.startswith("__")] == list(METHODS)
    for method, (params, doc) in METHODS.items():
        fn = getattr(cls, method)
        assert fn.__text_signature__ == ("($self, " + params + ")" if params else "($self)")
        assert fn.__doc__ == doc


@pytest.mark.parametrize("root, cls", [("DataApi", "DataV2"), ("DataApiSync", "DataV2Sync")])
def test_v2_accessor_gives_a_new_object_each_call(root, cls, fake):
    accessor = getattr(getattr(v, root), "v2")
    assert accessor.__text_signature__ == "($self)"
    assert accessor.__doc__ == ("The Data API v2 routes, sharing this client's connection pool "
                                "and rate limiter.")
    r = getattr(v, root)(base_url=fake.url)
    a, b = r.v2(), r.v2()
    assert type(a) is getattr(V2, cls) and type(b) is type(a) and a is not b
    with pytest.raises(TypeError):
        r.v2(1)


# ------------------------------------------------------------ requests

_ALL_POSITIONS = dict(sort_direction="DESC", limit=5, user=U, cursor="c1", end=-2, start=0,
                      sort_by="TOTAL_PNL", include_archived=False, filter_amount=2,
                      filter_type="TOKENS", title="", event_ids=["e1", "e2"], status="open",
                      conditions=["a", "b"])
_ALL_COMBO = dict(cursor="c", limit=0, updated_before=-5, updated_after=10, sort_direction="ASC",
                  sort_by="UPDATED", statuses=["OPEN", "RESOLVED_WIN", "OPEN"],
                  conditions=["a", ""])
_ALL_ACTIVITY = dict(cursor="", limit=7, exclude_deposits_withdrawals=False,
                     sort_direction="DESC", sort_by="TIMESTAMP", end=5, start=-5, side="IN",
                     event_ids=["e"], conditions=["c1", "c2"], types=["TRADE", "trade", "TIP"])
_ALL_TRADES = dict(cursor="c9", limit=4294967295, end=2, start=-5, filter_amount=2.5,
                   filter_type="CASH", taker_only=True, side="buy", event_ids=["1", "2"],
                   conditions=("0x1", "0x2"), user="0xAbC")
_ALL_PRICES = dict(cursor="c", limit=3, as_of=9, bucket_seconds=60, interval="1h", end=2,
                   start=-5)

# (method, args, kwargs, the request line it sends)
REQUESTS = [
    ("approvals", (U,), {}, f"/v2/approvals?user={U}"),
    ("approvals", (), {"user": ""}, "/v2/approvals?user="),
    ("user_pnl", (U,), {"fidelity": "1h", "interval": "12h"},
     f"/v2/user-pnl?user={U}&interval=12h&fidelity=1h"),
    ("user_pnl", (U,), {"fidelity": "1d", "interval": None}, f"/v2/user-pnl?user={U}&fidelity=1d"),
    ("user_volume", (U,), {"end": -5, "start": 0}, f"/v2/user-volume?user={U}&start=0&end=-5"),
    ("user_volume", (U,), {"end": Index(0)}, f"/v2/user-volume?user={U}&end=0"),
    ("value", (U,), {}, f"/v2/value?user={U}"),
    ("value", (U,), {"conditions": None}, f"/v2/value?user={U}"),
    ("value", (U,), {"conditions": []}, f"/v2/value?user={U}"),
    ("value", (U,), {"conditions": [""]}, f"/v2/value?user={U}"),
    ("value", (U,), {"conditions": ["", ""]}, f"/v2/value?user={U}&condition=%2C"),
    ("value", (U,), {"conditions": ["a", "b,c"]}, f"/v2/value?user={U}&condition=a%2Cb%2Cc"),
    ("live_volume", ([],), {}, "/v2/live-volume"),
    ("live_volume", (["1", "2"],), {}, "/v2/live-volume?event_id=1%2C2"),
    ("live_volume", (), {"event_ids": ("1", "2")}, "/v2/live-volume?event_id=1%2C2"),
    ("status", (), {}, "/v2/status"),
    ("user_stats", (U,), {}, f"/v2/user-stats?user={U}"),
    ("leaderboard_user", (U,), {"category": "", "time_period": "month"},
     f"/v2/leaderboard?user={U}&time_period=month&category="),
    ("open_interest", (), {}, "/v2/oi"),
    ("open_interest", (), {"conditions": [""]}, "/v2/oi"),
    ("open_interest", (), {"conditions": ["a", "b"]}, "/v2/oi?condition=a%2Cb"),
    ("resolutions", (), {"question_id": ""}, "/v2/resolutions?question_id="),
    ("resolutions", (), {"conditions": []}, "/v2/resolutions"),
    ("resolutions", (), {"conditions": None, "event_ids": ["e1"]}, "/v2/resolutions?event_id=e1"),
    ("resolutions", (), {"conditions": ["c1", "c2"]}, "/v2/resolutions?condition=c1%2Cc2"),
    ("builder_volume", (), {}, "/v2/builders/volume"),
    ("builder_volume", (), {"limit": 5, "interval": "month"},
     "/v2/builders/volume?interval=month&limit=5"),
    ("positions", (), {"user": U}, f"/v2/positions?user={U}"),
    ("positions", (), {"conditions": ["c"]}, "/v2/positions?condition=c"),
    ("positions", (), {"conditions": [""]}, "/v2/positions?condition="),
    ("positions", (), {"user": U, "conditions": []}, f"/v2/positions?user={U}"),
    ("positions", (), {"user": U, "conditions": ["", ""]}, f"/v2/positions?user={U}&condition=%2C"),
    ("positions", (), _ALL_POSITIONS,
     f"/v2/positions?user={U}&condition=a%2Cb&status=open&event_id=e1%2Ce2&title="
     "&filter_type=TOKENS&filter_amount=2&include_archived=false&sort_by=TOTAL_PNL"
     "&sort_direction=DESC&start=0&end=-2&limit=5&cursor=c1"),
    ("iter_positions", (), {"user": U, "cursor": "c1", "status": ""},
     f"/v2/positions?user={U}&status=&cursor=c1"),
    ("combo_positions", (U,), {}, f"/v2/positions/combos?user={U}"),
    ("combo_positions", (U,), {"statuses": [], "sort_by": None},
     f"/v2/positions/combos?user={U}"),
    ("combo_positions", (U,), _ALL_COMBO,
     f"/v2/positions/combos?user={U}&condition=a%2C&status=OPEN%2CRESOLVED_WIN%2COPEN"
     "&sort_by=UPDATED&sort_direction=ASC&updated_after=10&updated_before=-5&limit=0&cursor=c"),
    ("iter_combo_positions", (), {"user": "", "sort_by": "FIRST_ENTRY"},
     "/v2/positions/combos?user=&sort_by=FIRST_ENTRY"),
    ("activity", (U,), {"types": [], "side": ""}, f"/v2/activity?user={U}&side="),
    ("activity", (U,), _ALL_ACTIVITY,
     f"/v2/activity?user={U}&type=TRADE%2Ctrade%2CTIP&condition=c1%2Cc2&event_id=e&side=IN"
     "&start=-5&end=5&sort_by=TIMESTAMP&sort_direction=DESC&exclude_deposits_withdrawals=false"
     "&limit=7&cursor="),
    ("iter_activity", (U,), {"types": ["", ""], "limit": Index(3)},
     f"/v2/activity?user={U}&type=%2C&limit=3"),
    ("combo_activity", (U,), {"cursor": "c", "limit": 3, "conditions": ["a", "b"]},
     f"/v2/activity/combos?user={U}&condition=a%2Cb&limit=3&cursor=c"),
    ("iter_combo_activity", (U,), {"conditions": [""]}, f"/v2/activity/combos?user={U}"),
    ("trades", (), {}, "/v2/trades"),
    ("trades", (), {"user": None, "side": None}, "/v2/trades"),
    ("trades", (), {"cursor": "c1", "limit": 2, "side": "SELL", "user": "a b&c"},
     "/v2/trades?user=a+b%26c&side=SELL&limit=2&cursor=c1"),
    ("trades", (), _ALL_TRADES,
     "/v2/trades?user=0xAbC&condition=0x1%2C0x2&event_id=1%2C2&side=buy&taker_only=true"
     "&filter_type=CASH&filter_amount=2.5&start=-5&end=2&limit=4294967295&cursor=c9"),
    ("trades", (), {"filter_amount": 10.0, "taker_only": False},
     "/v2/trades?taker_only=false&filter_amount=10"),
    ("iter_trades", (), {"cursor": "", "filter_type": "TOKENS"},
     "/v2/trades?filter_type=TOKENS&cursor="),
    ("holders", ([],), {}, "/v2/holders"),
    ("holders", (["a", "b"],), {"limit": 5, "include_pnl": False},
     "/v2/holders?condition=a%2Cb&include_pnl=false&limit=5"),
    ("holders", (), {"conditions": ["x"], "cursor": "c", "min_balance": 1.0},
     "/v2/holders?condition=x&min_balance=1&cursor=c"),
    ("iter_holders", ([f"c{i}" for i in range(25)],), {"min_balance": 0.5},
     "/v2/holders?condition=" + "%2C".join(f"c{i}" for i in range(25)) + "&min_balance=0.5"),
    ("prices_history", ("",), {}, "/v2/prices-history?token_id="),
    ("prices_history", ("t1",), _ALL_PRICES,
     "/v2/prices-history?token_id=t1&start=-5&end=2&interval=1h&bucket_seconds=60&as_of=9"
     "&limit=3&cursor=c"),
    ("iter_prices_history", (), {"token_id": "t1", "interval": "max"},
     "/v2/prices-history?token_id=t1&interval=max"),
    ("biggest_winners", (), {}, "/v2/biggest-winners"),
    ("biggest_winners", (), {"cursor": "c", "limit": 1, "category": "any text", "time_period": "all"},
     "/v2/biggest-winners?time_period=all&category=any+text&limit=1&cursor=c"),
    ("iter_biggest_winners", (), {"time_period": "day"}, "/v2/biggest-winners?time_period=day"),
    ("builders_leaderboard", (), {}, "/v2/builders/leaderboard"),
    ("builders_leaderboard", (), {"cursor": "c1", "limit": 10, "time_period": "week"},
     "/v2/builders/leaderboard?time_period=week&limit=10&cursor=c1"),
    ("iter_builders_leaderboard", (), {"cursor": "c1"}, "/v2/builders/leaderboard?cursor=c1"),
    ("leaderboard", (), {}, "/v2/leaderboard"),
    ("leaderboard", (), {"time_period": None, "board": None}, "/v2/leaderboard"),
    ("leaderboard", (), {"cursor": "", "limit": 0, "board": "VOLUME", "category": "",
                         "time_period": "week"},
     "/v2/leaderboard?time_period=week&category=&sort_by=VOLUME&limit=0&cursor="),
    ("iter_leaderboard", (), {"limit": 10, "board": "PNL"},
     "/v2/leaderboard?sort_by=PNL&limit=10"),
]


@pytest.mark.parametrize("method, args, kwargs, line", REQUESTS)
def test_each_method_sends_its_request(twin, fake, method, args, kwargs, line):
    twin.call(method, *args, **kwargs)
    assert [(r.method, _line(r)) for r in fake.requests()] == [("GET", line)]


# (method, args, kwargs, what it gives: "Name" one record, ["Name"] a list,
# ("Name",) a page of them; the names of the submodule's record classes).
RESULTS = [
    ("status", (), {}, "ServiceStatus"),
    ("value", (U,), {}, "PortfolioValue"),
    ("approvals", (U,), {}, "Approvals"),
    ("user_pnl", (U,), {}, "UserPnlSeries"),
    ("user_stats", (U,), {}, "UserStats"),
    ("user_volume", (U,), {}, "UserVolume"),
    ("leaderboard_user", (U,), {}, "LeaderboardUserEntry"),
    ("live_volume", (["e"],), {}, "LiveVolume"),
    ("open_interest", (), {}, ["OpenInterest"]),
    ("resolutions", (), {"conditions": []}, ["Resolution"]),
    ("builder_volume", (), {}, ["BuilderVolumePoint"]),
    ("trades", (), {}, ("Trade",)),
    ("activity", (U,), {}, ("Activity",)),
    ("positions", (), {"user": U}, ("Position",)),
    ("combo_positions", (U,), {}, ("ComboPosition",)),
    ("combo_activity", (U,), {}, ("ComboActivity",)),
    ("holders", (["c"],), {}, ("MetaHolder",)),
    ("prices_history", ("t",), {}, ("PricePoint",)),
    ("biggest_winners", (), {}, ("BiggestWinner",)),
    ("builders_leaderboard", (), {}, ("BuilderStanding",)),
    ("leaderboard", (), {}, ("LeaderboardEntry",)),
]


def _is_record(obj, name: str) -> bool:
    return type(obj) is getattr(V2, name)


@pytest.mark.parametrize("method, args, kwargs, kind", RESULTS)
def test_each_method_gives_its_records(twin, method, args, kwargs, kind):
    result = twin.call(method, *args, **kwargs)
    if isinstance(kind, list):
        assert type(result) is list and result and all(_is_record(r, kind[0]) for r in result)
    elif isinstance(kind, tuple):
        assert type(result) is V2.Page and len(result) == 2
        assert all(_is_record(r, kind[0]) for r in result.data)
        assert result.pagination.next_cursor == "2"
    else:
        assert _is_record(result, kind)


def test_status_gives_the_freshness_record(twin):
    status = twin.call("status")
    assert sorted(status.to_dict()) == ["age_seconds", "computed_at", "ingestion", "serving"]


# The bundled answers hold five trades, five board rows and three builders;
# the cursor is the offset of the page.
@pytest.mark.parametrize("method, queries, sizes", [
    ("iter_trades", ["limit=2&cursor=1", "limit=2&cursor=3"], [2, 2]),
    ("iter_leaderboard", ["limit=2&cursor=1", "limit=2&cursor=3"], [2, 2]),
    ("iter_builders_leaderboard", ["limit=2&cursor=1"], [2]),
])
def test_a_walk_follows_the_cursors_and_ends(twin, fake, method, queries, sizes):
    it = getattr(twin.api, method)(limit=2, cursor="1")
    assert fake.requests() == []
    pages = []
    while True:
        try:
            pages.append(twin.step(it))
        except (StopIteration, StopAsyncIteration):
            break
    assert [r.raw_query for r in fake.requests()] == queries
    assert [len(p) for p in pages] == sizes
    assert pages[-1].pagination.next_cursor is None
    with pytest.raises((StopIteration, StopAsyncIteration)):
        twin.step(it)
    assert len(fake.requests()) == len(queries)


def test_iter_methods_send_nothing_and_need_no_event_loop(fake):
    for root in (v.DataApi(base_url=fake.url), v.DataApiSync(base_url=fake.url)):
        d = root.v2()
        for method in [m for m in METHODS if m.startswith("iter_")]:
            args = {"iter_combo_positions": (U,), "iter_activity": (U,),
                    "iter_combo_activity": (U,), "iter_holders": ([],),
                    "iter_prices_history": ("t",)}.get(method, ())
            kwargs = {"user": U} if method == "iter_positions" else {}
            getattr(d, method)(*args, **kwargs)
    assert fake.requests() == []


def test_an_awaitable_needs_a_running_loop_and_sends_nothing_without_one(fake):
    d = v.DataApi(base_url=fake.url).v2()
    with pytest.raises(RuntimeError, match="no running event loop"):
        d.status()
    with pytest.raises(RuntimeError, match="no running event loop"):
        d.trades(filter_type="CASH")
    assert fake.requests() == []


def test_a_pending_call_outlives_its_objects(fake):
    async def run():
        d = v.DataApi(base_url=fake.url).v2()
        fut = d.value(U)
        del d
        gc.collect()
        return await fut
    assert _is_record(asyncio.run(run()), "PortfolioValue")


def test_blocking_calls_from_two_threads_share_one_object(fake):
    d = v.DataApiSync(base_url=fake.url).v2()
    results, errors = [], []

    def work():
        try:
            for _ in range(5):
                results.append(len(d.trades(limit=1)))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and results == [1] * 10


# ------------------------------------------------------------ argument errors

_STATUSES = "OPEN, REDEEMABLE, PARTIAL, RESOLVED_WIN, RESOLVED_LOSS, RESOLVED_PARTIAL"
_WINDOWS = "day, week, month, all"

# (method, args, kwargs, exception class, message; "{cls}" is the class name;
# a message ending in "..." is checked as a prefix; None: no argument prefix)
ARGUMENT_ERRORS = [
    # sorting
    ("approvals", (), {}, TypeError, "{cls}.approvals() missing 1 required positional argument: 'user'"),
    ("approvals", ("a", "b"), {}, TypeError,
     "{cls}.approvals() takes 1 positional arguments but 2 were given"),
    ("approvals", ("a",), {"user": "b"}, TypeError,
     "{cls}.approvals() got multiple values for argument 'user'"),
    ("trades", (1,), {}, TypeError, "{cls}.trades() takes 0 positional arguments but 1 was given"),
    ("iter_trades", (1,), {}, TypeError,
     "{cls}.iter_trades() takes 0 positional arguments but 1 was given"),
    ("trades", (), {"users": "x"}, TypeError,
     "{cls}.trades() got an unexpected keyword argument 'users'"),
    ("value", ("0x1",), {"nope": 1}, TypeError,
     "{cls}.value() got an unexpected keyword argument 'nope'"),
    ("live_volume", (), {}, TypeError,
     "{cls}.live_volume() missing 1 required positional argument: 'event_ids'"),
    ("live_volume", (["1"],), {"event_ids": ["2"]}, TypeError,
     "{cls}.live_volume() got multiple values for argument 'event_ids'"),
    ("open_interest", (["a"],), {}, TypeError,
     "{cls}.open_interest() takes 0 positional arguments but 1 was given"),
    ("biggest_winners", (), {"board": "PNL"}, TypeError,
     "{cls}.biggest_winners() got an unexpected keyword argument 'board'"),
    ("builder_volume", (), {"cursor": "c"}, TypeError,
     "{cls}.builder_volume() got an unexpected keyword argument 'cursor'"),
    ("holders", (), {}, TypeError,
     "{cls}.holders() missing 1 required positional argument: 'conditions'"),
    ("status", (1,), {}, TypeError, "{cls}.status() takes no arguments..."),
    # conversions
    ("approvals", (None,), {}, TypeError, "argument 'user': 'None' is not an instance of 'str'"),
    ("value", (5,), {}, TypeError, "argument 'user': 'int' object is not an instance of 'str'"),
    ("activity", (), {"user": None}, TypeError,
     "argument 'user': 'None' is not an instance of 'str'"),
    ("trades", (), {"limit": 2 ** 32}, OverflowError,
     "out of range integral type conversion attempted"),
    ("trades", (), {"limit": -1}, OverflowError, None),
    ("trades", (), {"limit": "5"}, TypeError,
     "argument 'limit': 'str' object cannot be interpreted as an integer"),
    ("trades", (), {"start": 2 ** 63}, OverflowError, None),
    ("trades", (), {"taker_only": 1}, TypeError,
     "argument 'taker_only': 'int' object is not an instance of 'bool'"),
    ("trades", (), {"filter_amount": "2"}, TypeError, "argument 'filter_amount': ..."),
    ("trades", (), {"conditions": 5}, TypeError,
     "argument 'conditions': 'int' object is not an instance of 'Sequence'"),
    ("trades", (), {"conditions": ["a", 1]}, TypeError,
     "argument 'conditions': 'int' object is not an instance of 'str'"),
    ("trades", (), {"conditions": ["a", None]}, TypeError,
     "argument 'conditions': 'None' is not an instance of 'str'"),
    ("trades", (), {"conditions": "0x1"}, TypeError, "argument 'conditions': ..."),
    ("value", (U,), {"conditions": "a"}, TypeError, "argument 'conditions': ..."),
    ("iter_combo_activity", (U,), {"conditions": "a"}, TypeError, "argument 'conditions': ..."),
    ("live_volume", (None,), {}, TypeError,
     "argument 'event_ids': 'None' is not an instance of 'Sequence'"),
    ("live_volume", ([1, 2],), {}, TypeError,
     "argument 'event_ids': 'int' object is not an instance of 'str'"),
    ("holders", (None,), {}, TypeError,
     "argument 'conditions': 'None' is not an instance of 'Sequence'"),
    ("holders", (["a"],), {"include_pnl": 1}, TypeError,
     "argument 'include_pnl': 'int' object is not an instance of 'bool'"),
    ("prices_history", ("t",), {"interval": 5}, TypeError,
     "argument 'interval': 'int' object is not an instance of 'str'"),
    ("trades", (), {"user": 5, "limit": -1}, TypeError,
     "argument 'user': 'int' object is not an instance of 'str'"),
    # every conversion before any check
    ("trades", (), {"filter_type": "cash", "limit": -1}, OverflowError, None),
    ("leaderboard", (), {"time_period": "Day", "limit": "x"}, TypeError,
     "argument 'limit': 'str' object cannot be interpreted as an integer"),
    ("user_pnl", (U,), {"interval": "bad", "fidelity": 1}, TypeError,
     "argument 'fidelity': 'int' object is not an instance of 'str'"),
    ("prices_history", ("t",), {"interval": "5m", "limit": "x"}, TypeError,
     "argument 'limit': 'str' object cannot be interpreted as an integer"),
    ("combo_positions", (U,), {"statuses": ["bad"], "limit": "x"}, TypeError,
     "argument 'limit': 'str' object cannot be interpreted as an integer"),
    ("activity", (U,), {"sort_by": "x", "limit": "x"}, TypeError,
     "argument 'limit': 'str' object cannot be interpreted as an integer"),
    ("positions", (), {"limit": "x"}, TypeError,
     "argument 'limit': 'str' object cannot be interpreted as an integer"),
    ("resolutions", (), {"question_id": 1, "conditions": ["c"]}, TypeError,
     "argument 'question_id': 'int' object is not an instance of 'str'"),
    ("resolutions", (), {"conditions": "c", "event_ids": ["e"]}, TypeError,
     "argument 'conditions': ..."),
    # choices, in push order
    ("trades", (), {"filter_type": "cash"}, ValueError,
     'invalid filter_type "cash", expected one of: CASH, TOKENS'),
    ("iter_trades", (), {"filter_type": " CASH"}, ValueError,
     'invalid filter_type " CASH", expected one of: CASH, TOKENS'),
    ("leaderboard", (), {"board": ""}, ValueError, 'invalid board "", expected one of: PNL, VOLUME'),
    ("iter_leaderboard", (), {"board": "pnl"}, ValueError,
     'invalid board "pnl", expected one of: PNL, VOLUME'),
    ("leaderboard", (), {"time_period": "Day", "board": "x"}, ValueError,
     f'invalid time_period "Day", expected one of: {_WINDOWS}'),
    ("leaderboard_user", (U,), {"time_period": "WEEK"}, ValueError,
     f'invalid time_period "WEEK", expected one of: {_WINDOWS}'),
    ("biggest_winners", (), {"time_period": ""}, ValueError,
     f'invalid time_period "", expected one of: {_WINDOWS}'),
    ("iter_biggest_winners", (), {"time_period": "year"}, ValueError,
     f'invalid time_period "year", expected one of: {_WINDOWS}'),
    ("builders_leaderboard", (), {"time_period": "DAY"}, ValueError,
     f'invalid time_period "DAY", expected one of: {_WINDOWS}'),
    ("builder_volume", (), {"interval": "hour"}, ValueError,
     f'invalid interval "hour", expected one of: {_WINDOWS}'),
    ("user_pnl", (U,), {"interval": "1h"}, ValueError,
     'invalid interval "1h", expected one of: max, all, 1m, 1w, 1d, 12h, 6h'),
    ("user_pnl", (U,), {"interval": "MAX", "fidelity": "bad"}, ValueError,
     'invalid interval "MAX", expected one of: max, all, 1m, 1w, 1d, 12h, 6h'),
    ("user_pnl", (U,), {"fidelity": "2h"}, ValueError,
     'invalid fidelity "2h", expected one of: 1d, 18h, 12h, 3h, 1h'),
    ("prices_history", ("t",), {"interval": "12h"}, ValueError,
     'invalid interval "12h", expected one of: max, all, 1m, 1w, 1d, 6h, 1h'),
    ("iter_prices_history", ("t",), {"interval": "5m"}, ValueError,
     'invalid interval "5m", expected one of: max, all, 1m, 1w, 1d, 6h, 1h'),
    ("combo_positions", (U,), {"sort_by": "UPDATED_AT"}, ValueError,
     'invalid sort_by "UPDATED_AT", expected one of: FIRST_ENTRY, ENTRY_COST, CURRENT_VALUE, '
     'UPDATED'),
    ("combo_positions", (U,), {"statuses": ["OPEN", "bad", "worse"]}, ValueError,
     f'invalid statuses "bad", expected one of: {_STATUSES}'),
    ("iter_combo_positions", (U,), {"statuses": [""], "sort_by": "x"}, ValueError,
     f'invalid statuses "", expected one of: {_STATUSES}'),
    ("combo_positions", (U,), {"statuses": "OPEN"}, TypeError, "argument 'statuses': ..."),
    ("combo_positions", (U,), {"sort_by": "x", "sort_direction": "desc"}, ValueError,
     'invalid sort_by "x", expected one of: FIRST_ENTRY, ENTRY_COST, CURRENT_VALUE, UPDATED'),
    ("combo_positions", (U,), {"sort_direction": "desc"}, ValueError,
     'invalid sort_direction "desc", expected one of: ASC, DESC'),
    ("activity", (U,), {"sort_direction": "asc"}, ValueError,
     'invalid sort_direction "asc", expected one of: ASC, DESC'),
    ("activity", (U,), {"sort_by": "x", "sort_direction": "y"}, ValueError,
     'invalid sort_by "x", expected one of: TIMESTAMP'),
    ("positions", (), {"user": U, "sort_by": "CURRENT"}, ValueError,
     'invalid sort_by "CURRENT", expected one of: CURRENT_VALUE, PRICE, TOKENS, UNREALIZED_PNL, '
     'REALIZED_PNL, TOTAL_PNL, TIMESTAMP'),
    ("positions", (), {"user": U, "filter_type": "x", "sort_by": "y"}, ValueError,
     'invalid filter_type "x", expected one of: CASH, TOKENS'),
    # selectors
    ("positions", (), {}, ValueError, "positions needs user, conditions, or both"),
    ("iter_positions", (), {"user": None, "conditions": None}, ValueError,
     "positions needs user, conditions, or both"),
    ("positions", (), {"filter_type": "x"}, ValueError, "positions needs user, conditions, or both"),
    ("positions", (), {"conditions": []}, ValueError,
     "positions without user takes exactly one condition, got 0"),
    ("iter_positions", (), {"conditions": ["a", "b"]}, ValueError,
     "positions without user takes exactly one condition, got 2"),
    ("resolutions", (), {}, ValueError,
     "resolutions takes exactly one of question_id, conditions or event_ids"),
    ("resolutions", (), {"question_id": None, "conditions": None, "event_ids": None}, ValueError,
     "resolutions takes exactly one of question_id, conditions or event_ids"),
    ("resolutions", (), {"question_id": "q", "conditions": ["c"]}, ValueError,
     "resolutions takes exactly one of question_id, conditions or event_ids"),
    ("resolutions", (), {"conditions": ["c"], "event_ids": []}, ValueError,
     "resolutions takes exactly one of question_id, conditions or event_ids"),
    # the refused input, quoted
    ("trades", (), {"filter_type": 'a"b\\'}, ValueError,
     'invalid filter_type "a\\"b\\\\", expected one of: CASH, TOKENS'),
    ("trades", (), {"filter_type": "x\ny\t\r\x00\x07\x7f'\u00e9\u0301\u200b"}, ValueError,
     "invalid filter_type \"x\\ny\\t\\r\\0\\u{7}\\u{7f}'\u00e9\\u{301}\\u{200b}\", "
     "expected one of: CASH, TOKENS"),
]


@pytest.mark.parametrize("kind", ["async", "sync"])
@pytest.mark.parametrize("method, args, kwargs, exc, message", ARGUMENT_ERRORS)
def test_argument_errors_are_raised_by_the_call(fake, kind, method, args, kwargs, exc, message):
    # Without a running event loop: every argument error comes before the
    # awaitable frame looks for one.
    twin = Twin(kind, fake.url)
    with pytest.raises(exc) as info:
        getattr(twin.api, method)(*args, **kwargs)
    error = info.value
    assert type(error) is exc
    if message is None:
        assert not str(error).startswith("argument ")
    elif message.endswith("..."):
        assert str(error).startswith(message[:-3].replace("{cls}", twin.cls))
    else:
        assert str(error) == message.replace("{cls}", twin.cls)
    if exc is ValueError:
        assert error.args == (str(error),) and error.__cause__ is None
    if str(error).startswith("argument "):
        assert error.__cause__ is None
    assert fake.requests() == []


# ------------------------------------------------------------ optional records

@pytest.mark.parametrize("method, path", [("user_stats", "/v2/user-stats"),
                                          ("leaderboard_user", "/v2/leaderboard")])
@pytest.mark.parametrize("body", [{"data": None}, {}, {"other": 1}])
def test_an_absent_optional_record_is_none(twin, fake, method, path, body):
    fake.script(path, Reply(200, body))
    assert twin.call(method, U) is None


@pytest.mark.parametrize("method, path", [("user_stats", "/v2/user-stats"),
                                          ("leaderboard_user", "/v2/leaderboard")])
def test_an_optional_record_is_never_none_for_an_error(twin, fake, method, path):
    fake.script(path, Reply(404, {"error": "unknown wallet", "code": "not_found",
                                  "retryable": False, "trace_id": "t1"}))
    with pytest.raises(v.ApiError) as info:
        twin.call(method, U)
    assert info.value.status == 404 and info.value.code == "not_found"


@pytest.mark.parametrize("method, path, args", [
    ("value", "/v2/value", (U,)), ("approvals", "/v2/approvals", (U,)),
    ("user_volume", "/v2/user-volume", (U,)), ("user_pnl", "/v2/user-pnl", (U,)),
    ("live_volume", "/v2/live-volume", ([],)), ("status", "/v2/status", ()),
])
@pytest.mark.parametrize("body", [{"data": None}, {}])
def test_a_required_record_that_is_missing_is_a_decoding_error(twin, fake, method, path, args,
                                                               body):
    fake.script(path, Reply(200, body))
    with pytest.raises(v.ApiError) as info:
        twin.call(method, *args)
    assert str(info.value).startswith("Serialization error: ")


@pytest.mark.parametrize("method, path, args", [
    ("resolutions", "/v2/resolutions", ()), ("open_interest", "/v2/oi", ()),
    ("builder_volume", "/v2/builders/volume", ()),
])
def test_an_empty_list_answer_is_an_empty_list(twin, fake, method, path, args):
    fake.script(path, Reply(200, {"data": []}))
    kwargs = {"question_id": "q"} if method == "resolutions" else {}
    assert twin.call(method, *args, **kwargs) == []


def test_an_empty_page_has_no_rows(twin, fake):
    fake.script("/v2/trades", Reply(200, data_v2_data.page_body([])))
    page = twin.call("trades")
    assert type(page) is V2.Page and len(page) == 0 and page.data == []


# ------------------------------------------------------------ error answers

def _body(code, **extra):
    return {"error": "it went wrong", "code": code, "retryable": extra.pop("retryable", False),
            "trace_id": "tr-9", **extra}


# (reply, class, attributes)
ERROR_ANSWERS = [
    (Reply(404, _body("not_found")), v.ApiError,
     dict(status=404, code="not_found", retryable=False, trace_id="tr-9", parameter=None,
          retry_after=None)),
    (Reply(400, _body("invalid_request", parameter="limit")), v.ValidationError,
     dict(status=400, code="invalid_request", retryable=False, trace_id="tr-9",
          parameter="limit", retry_after=None)),
    (Reply(503, _body("rate_limited", retryable=True), headers={"Retry-After": "2"}),
     v.RateLimitError, dict(status=503, code="rate_limited", retryable=True, trace_id="tr-9",
                            parameter=None, retry_after=2.0)),
    (Reply(504, _body("request_timeout")), v.TimeoutError,
     dict(status=504, code="request_timeout", retryable=False, trace_id="tr-9", parameter=None,
          retry_after=None)),
    (Reply(500, "plain text"), v.ApiError, dict.fromkeys(ATTRS)),
    # A body that breaks off counts as the empty body: no service error body.
    (Reply(503, _body("rate_limited", retryable=True), cut=True), v.ApiError,
     dict.fromkeys(ATTRS)),
    (Reply(200, "not json"), v.ApiError, dict.fromkeys(ATTRS)),
]


@pytest.mark.parametrize("reply, cls, attrs", ERROR_ANSWERS)
@pytest.mark.parametrize("method, path, args", [
    ("status", "/v2/status", ()),
    ("user_stats", "/v2/user-stats", (U,)),
    ("trades", "/v2/trades", ()),
    ("iter_holders", "/v2/holders", (["a"],)),
    ("open_interest", "/v2/oi", ()),
])
def test_error_answers_become_exceptions_with_their_attributes(twin, fake, method, path, args,
                                                               reply, cls, attrs):
    fake.script(path, reply)
    with pytest.raises(v.VeltraneError) as info:
        twin.call(method, *args)
    assert type(info.value) is cls
    assert {a: getattr(info.value, a) for a in ATTRS} == attrs
    assert len(fake.requests()) == 1


def test_a_dropped_connection_is_a_network_error(twin, fake):
    fake.script("/v2/value", Reply(drop=True))
    with pytest.raises(v.NetworkError):
        twin.call("value", U)
