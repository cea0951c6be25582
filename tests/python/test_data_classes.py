"""The trading-data client classes (the roots and their eight sub-APIs, each
with its blocking twin): registration, construction, accessors, signatures,
the request every method sends, where enumeration texts are refused, the
mapping of the service's error answers, and the health check."""
from __future__ import annotations

import asyncio
import gc

import pytest

import _veltrane as v
from fakes import Reply
from fakes import data_data

ATTRS = ("status", "code", "retryable", "trace_id", "parameter", "retry_after")
WALLET = "0xAbC 1"

CLIENT_CLASSES = ["DataApi", "DataApiSync", "DataApiUser", "DataApiUserSync", "DataApiTrades",
                  "DataApiTradesSync", "DataApiHolders", "DataApiHoldersSync",
                  "DataApiOpenInterest", "DataApiOpenInterestSync", "DataApiLiveVolume",
                  "DataApiLiveVolumeSync", "DataApiLeaderboard", "DataApiLeaderboardSync",
                  "DataApiBuilders", "DataApiBuildersSync", "DataApiHealth", "DataApiHealthSync"]
SUB_API_CLASSES = CLIENT_CLASSES[2:]

# accessor -> awaitable sub-API class, in the roots' method order
ACCESSORS = {"user": "DataApiUser", "trades": "DataApiTrades", "holders": "DataApiHolders",
             "open_interest": "DataApiOpenInterest", "live_volume": "DataApiLiveVolume",
             "leaderboard": "DataApiLeaderboard", "builders": "DataApiBuilders",
             "health": "DataApiHealth"}
ROOT_METHODS = {name: "" for name in ACCESSORS}
ROOT_METHODS["user"] = "address"
ROOT_METHODS["v2"] = ""

METHODS = {
    "DataApiUser": {
        "list_positions": "*, market=None, event_id=None, size_threshold=None, redeemable=None, "
                          "mergeable=None, limit=None, offset=None, sort_by=None, "
                          "sort_direction=None, title=None",
        "positions_value": "*, market=None",
        "closed_positions": "*, market=None, event_id=None, title=None, limit=None, "
                            "offset=None, sort_by=None, sort_direction=None",
        "trades": "*, market=None, event_id=None, side=None, taker_only=None, filter_type=None, "
                  "filter_amount=None, limit=None, offset=None",
        "activity": "*, market=None, event_id=None, activity_type=None, side=None, start=None, "
                    "end=None, limit=None, offset=None, sort_by=None, sort_direction=None",
        "traded": "",
    },
    "DataApiTrades": {
        "list": "*, user=None, market=None, event_id=None, side=None, taker_only=None, "
                "filter_type=None, filter_amount=None, limit=None, offset=None",
    },
    "DataApiHolders": {"list": "markets, *, limit=None, min_balance=None"},
    "DataApiOpenInterest": {"get": "*, market=None"},
    "DataApiLiveVolume": {"get": "event_id"},
    "DataApiLeaderboard": {
        "get": "*, category=None, time_period=None, order_by=None, limit=None, offset=None, "
               "user=None, user_name=None",
    },
    "DataApiBuilders": {"leaderboard": "*, time_period=None, limit=None, offset=None",
                        "volume": "*, time_period=None"},
    "DataApiHealth": {"ping": ""},
}

ANSWERS = {
    "/positions": (data_data.make_positions(3), "Position"),
    "/value": ([{"user": WALLET, "value": 812.25}], "UserValue"),
    "/closed-positions": (data_data.make_closed_positions(2), "ClosedPosition"),
    "/trades": (data_data.make_trades(3), "Trade"),
    "/activity": (data_data.make_activity(2), "Activity"),
    "/traded": ({"user": WALLET, "traded": 17}, "UserTraded"),
    "/holders": (data_data.make_holders(2), "MarketHolders"),
    "/oi": (data_data.make_open_interest(), "OpenInterest"),
    "/live-volume": (data_data.make_live_volume(), "LiveVolume"),
    "/v1/leaderboard": (data_data.make_rankings(3), "TraderRanking"),
    "/v1/builders/leaderboard": (data_data.make_builder_rankings(2), "BuilderRanking"),
    "/v1/builders/volume": (data_data.make_builder_volumes(2), "BuilderVolume"),
}


def _root(kind: str, url: str | None = None):
    cls = v.DataApi if kind == "async" else v.DataApiSync
    return cls() if url is None else cls(base_url=url)


def _sub(root, api: str):
    return root.user(WALLET) if api == "user" else getattr(root, api)()


class Twin:
    """One root of either kind; `call` runs a method to its result."""

    def __init__(self, kind: str, url: str) -> None:
        self.kind = kind
        self.root = _root(kind, url)

    def call(self, api: str, method: str, *args, **kwargs):
        bound = getattr(_sub(self.root, api), method)
        if self.kind == "sync":
            return bound(*args, **kwargs)

        async def run():
            fut = bound(*args, **kwargs)
            assert isinstance(fut, asyncio.Future)
            return await fut
        return asyncio.run(run())


@pytest.fixture(params=["async", "sync"])
def twin(request, fake):
    return Twin(request.param, fake.url)


def _script_all(fake) -> None:
    for path, (answer, _) in ANSWERS.items():
        fake.script(path, Reply(200, answer))


# ------------------------------------------------------------ registration

def test_classes_are_registered_in_order_after_the_catalogue_client_classes():
    names = list(v.__all__)
    start = names.index("DataApi")
    assert names[start:start + len(CLIENT_CLASSES)] == CLIENT_CLASSES
    assert names[start - 1].startswith("Gamma")
    assert not any(n.startswith("Gamma") for n in names[start + len(CLIENT_CLASSES):])
    for name in CLIENT_CLASSES:
        cls = getattr(v, name)
        assert cls.__module__ == "builtins" and cls.__name__ == name == cls.__qualname__


@pytest.mark.parametrize("name", SUB_API_CLASSES)
def test_sub_api_classes_have_no_doc_and_no_constructor(name):
    cls = getattr(v, name)
    assert cls.__doc__ is None
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"cannot create 'builtins.{name}' instances"


@pytest.mark.parametrize("name", CLIENT_CLASSES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(v, name),), {})


def _signature(params: str) -> str:
    return "($self" + (", " + params if params else "") + ")"


@pytest.mark.parametrize("cls", sorted(METHODS))
def test_methods_and_text_signatures_of_both_twins(cls):
    for name in (cls, cls + "Sync"):
        klass = getattr(v, name)
        own = [m for m in vars(klass) if not m.startswith("__")]
        assert own == list(METHODS[cls])
        for method, params in METHODS[cls].items():
            assert getattr(klass, method).__text_signature__ == _signature(params)
            assert getattr(klass, method).__doc__ is None


def test_roots_documentation_and_methods():
    for name in ("DataApi", "DataApiSync"):
        cls = getattr(v, name)
        assert cls.__text_signature__ == "(*, base_url=None, timeout_ms=None, pool_size=None)"
        assert cls.__doc__ == ""
        own = [m for m in vars(cls) if not m.startswith("__")]
        assert own == list(ROOT_METHODS)
        for method, params in ROOT_METHODS.items():
            assert getattr(cls, method).__text_signature__ == _signature(params)


# ------------------------------------------------------------ roots

@pytest.mark.parametrize("root", ["DataApi", "DataApiSync"])
@pytest.mark.parametrize("args, kwargs, exc, message", [
    (("http://x",), {}, TypeError,
     "{root}.__new__() takes 0 positional arguments but 1 was given"),
    ((), {"base": "x"}, TypeError, "{root}.__new__() got an unexpected keyword argument 'base'"),
    ((), {"base_url": 1}, TypeError, "argument 'base_url': 'int' object is not an instance of 'str'"),
    ((), {"timeout_ms": "5"}, TypeError,
     "argument 'timeout_ms': 'str' object cannot be interpreted as an integer"),
    ((), {"timeout_ms": -1}, OverflowError, None),
    ((), {"pool_size": 2 ** 64}, OverflowError, None),
])
def test_constructor_argument_errors(root, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        getattr(v, root)(*args, **kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message.format(root=root)
    else:
        assert "argument" not in str(info.value)


@pytest.mark.parametrize("root", ["DataApi", "DataApiSync"])
def test_a_malformed_base_url_is_an_api_error(root):
    with pytest.raises(v.ApiError) as info:
        getattr(v, root)(base_url="not a url")
    assert str(info.value).startswith("URL error: ")
    for attr in ATTRS:
        assert getattr(info.value, attr) is None


def test_constructor_accepts_the_full_range_and_none():
    v.DataApi(base_url=None, timeout_ms=None, pool_size=None)
    v.DataApiSync(timeout_ms=0, pool_size=2 ** 64 - 1)


@pytest.mark.parametrize("kind, suffix", [("async", ""), ("sync", "Sync")])
def test_accessors_return_new_sub_api_objects(kind, suffix, fake):
    root = _root(kind, fake.url)
    for accessor, cls in ACCESSORS.items():
        a, b = _sub(root, accessor), _sub(root, accessor)
        assert type(a) is getattr(v, cls + suffix)
        assert a is not b


@pytest.mark.parametrize("root", ["DataApi", "DataApiSync"])
def test_user_argument_errors(root):
    api = getattr(v, root)()
    with pytest.raises(TypeError) as info:
        api.user()
    assert str(info.value) == f"{root}.user() missing 1 required positional argument: 'address'"
    with pytest.raises(TypeError) as info:
        api.user(None)
    assert str(info.value) == "argument 'address': 'None' is not an instance of 'str'"
    with pytest.raises(TypeError):
        api.trades(1)
    api.user("")
    api.user(address="0x1")


def test_sub_api_objects_outlive_their_root(fake):
    fake.script("/oi", Reply(200, data_data.make_open_interest()))
    root = v.DataApiSync(base_url=fake.url)
    oi = root.open_interest()
    user = root.user(WALLET)
    del root
    gc.collect()
    assert len(oi.get()) == 2
    fake.script("/traded", Reply(200, {"user": WALLET, "traded": 2}))
    assert user.traded().traded == 2


# ------------------------------------------------------------ requests

# (api, method, args, kwargs, path, query pairs in order)
REQUESTS = [
    ("user", "list_positions", (), {}, "/positions", [("user", WALLET)]),
    ("user", "list_positions", (),
     dict(market=["A", "B"], event_id=("e1",), size_threshold=1, redeemable=False,
          mergeable=True, limit=0, offset=4294967295, sort_by="cash_pnl", sort_direction="desc",
          title=""),
     "/positions",
     [("user", WALLET), ("market", "A,B"), ("eventId", "e1"), ("sizeThreshold", "1"),
      ("redeemable", "false"), ("mergeable", "true"), ("limit", "0"),
      ("offset", "4294967295"), ("sortBy", "CASH_PNL"), ("sortDirection", "DESC"),
      ("title", "")]),
    ("user", "list_positions", (), dict(title="t", sort_by="price", limit=10, market=["A"]),
     "/positions", [("user", WALLET), ("market", "A"), ("limit", "10"), ("sortBy", "PRICE"),
                    ("title", "t")]),
    ("user", "list_positions", (), dict(market=[], event_id=None, size_threshold=0.1),
     "/positions", [("user", WALLET), ("sizeThreshold", "0.1")]),
    ("user", "positions_value", (), dict(market=["A", "B"]), "/value",
     [("user", WALLET), ("market", "A,B")]),
    ("user", "positions_value", (), {}, "/value", [("user", WALLET)]),
    ("user", "closed_positions", (),
     dict(sort_direction="Asc", sort_by="timestamp", offset=3, limit=2, title="x&y",
          event_id=["e1", "e2"], market=[""]),
     "/closed-positions",
     [("user", WALLET), ("market", ""), ("eventId", "e1,e2"), ("title", "x&y"), ("limit", "2"),
      ("offset", "3"), ("sortBy", "TIMESTAMP"), ("sortDirection", "ASC")]),
    ("user", "trades", (), {}, "/trades", [("user", WALLET)]),
    ("user", "trades", (),
     dict(offset=1, limit=2, filter_amount=2.5, filter_type="tokens", taker_only=False,
          side="buy", event_id=["e"], market=["m1", "m2"]),
     "/trades",
     [("user", WALLET), ("market", "m1,m2"), ("eventId", "e"), ("side", "BUY"),
      ("takerOnly", "false"), ("filterType", "TOKENS"), ("filterAmount", "2.5"), ("limit", "2"),
      ("offset", "1")]),
    ("user", "trades", (), dict(filter_amount=5), "/trades",
     [("user", WALLET), ("filterAmount", "5")]),
    # Shortest digits, zeros up to the point: never the double's exact expansion.
    ("user", "trades", (), dict(filter_amount=2.0 ** 60 + 1), "/trades",
     [("user", WALLET), ("filterAmount", "1152921504606847000")]),
    ("user", "list_positions", (), dict(size_threshold=1.7976931348623157e308), "/positions",
     [("user", WALLET), ("sizeThreshold", "17976931348623157" + "0" * 292)]),
    ("user", "activity", (), {}, "/activity", [("user", WALLET)]),
    ("user", "activity", (),
     dict(sort_direction="DESC", sort_by="cash", offset=0, limit=5, end=-1, start=-9,
          side="Sell", activity_type=["trade", "Redeem", "TRADE", "maker_rebate"],
          event_id=["e"], market=["m"]),
     "/activity",
     [("user", WALLET), ("market", "m"), ("eventId", "e"),
      ("type", "TRADE,REDEEM,TRADE,MAKER_REBATE"), ("side", "SELL"), ("start", "-9"),
      ("end", "-1"), ("limit", "5"), ("offset", "0"), ("sortBy", "CASH"),
      ("sortDirection", "DESC")]),
    ("user", "activity", (), dict(activity_type=[]), "/activity", [("user", WALLET)]),
    ("user", "traded", (), {}, "/traded", [("user", WALLET)]),
    ("trades", "list", (), {}, "/trades", []),
    ("trades", "list", (),
     dict(offset=9, limit=8, filter_amount=0.5, filter_type="cash", taker_only=True,
          side="sell", event_id=["e1"], market=["m1", "m2"], user="0xU"),
     "/trades",
     [("user", "0xU"), ("market", "m1,m2"), ("eventId", "e1"), ("side", "SELL"),
      ("takerOnly", "true"), ("filterType", "CASH"), ("filterAmount", "0.5"), ("limit", "8"),
      ("offset", "9")]),
    ("trades", "list", (), dict(market=[], event_id=[], taker_only=False), "/trades",
     [("takerOnly", "false")]),
    ("holders", "list", ([],), {}, "/holders", []),
    ("holders", "list", (["a", "b"],), dict(limit=5, min_balance=10), "/holders",
     [("market", "a,b"), ("limit", "5"), ("minBalance", "10")]),
    ("holders", "list", (), dict(markets=("a",), limit=0), "/holders",
     [("market", "a"), ("limit", "0")]),
    ("open_interest", "get", (), {}, "/oi", []),
    ("open_interest", "get", (), dict(market=None), "/oi", []),
    ("open_interest", "get", (), dict(market=("x,y", "z")), "/oi", [("market", "x,y,z")]),
    ("open_interest", "get", (), dict(market=["", ""]), "/oi", [("market", ",")]),
    ("live_volume", "get", (5,), {}, "/live-volume", [("id", "5")]),
    ("live_volume", "get", (), dict(event_id=True), "/live-volume", [("id", "1")]),
    ("live_volume", "get", (2 ** 64 - 1,), {}, "/live-volume", [("id", str(2 ** 64 - 1))]),
    ("leaderboard", "get", (), {}, "/v1/leaderboard", []),
    ("leaderboard", "get", (),
     dict(user_name="", user="0xU", offset=0, limit=4294967295, order_by="vol",
          time_period="week", category="politics"),
     "/v1/leaderboard",
     [("category", "POLITICS"), ("timePeriod", "WEEK"), ("orderBy", "VOL"),
      ("limit", "4294967295"), ("offset", "0"), ("user", "0xU"), ("userName", "")]),
    ("leaderboard", "get", (), dict(user="u", limit=3, category="Finance"), "/v1/leaderboard",
     [("category", "FINANCE"), ("limit", "3"), ("user", "u")]),
    ("builders", "leaderboard", (), {}, "/v1/builders/leaderboard", []),
    ("builders", "leaderboard", (), dict(time_period=None, limit=None, offset=None),
     "/v1/builders/leaderboard", []),
    ("builders", "leaderboard", (), dict(offset=20, limit=10, time_period="week"),
     "/v1/builders/leaderboard", [("timePeriod", "WEEK"), ("limit", "10"), ("offset", "20")]),
    ("builders", "leaderboard", (), dict(offset=5), "/v1/builders/leaderboard",
     [("offset", "5")]),
    ("builders", "volume", (), {}, "/v1/builders/volume", []),
    ("builders", "volume", (), dict(time_period="aLL"), "/v1/builders/volume",
     [("timePeriod", "ALL")]),
]


@pytest.mark.parametrize("api, method, args, kwargs, path, query", REQUESTS)
def test_every_method_sends_its_request(twin, fake, api, method, args, kwargs, path, query):
    _script_all(fake)
    result = twin.call(api, method, *args, **kwargs)
    sent = fake.requests()
    assert len(sent) == 1
    assert (sent[0].method, sent[0].path, sent[0].query) == ("GET", path, query)
    answer, cls = ANSWERS[path]
    if isinstance(answer, list):
        assert isinstance(result, list)
        assert [type(r).__name__ for r in result] == [cls] * len(answer)
        assert all(type(r) is getattr(v, cls) for r in result)
    else:
        assert type(result) is getattr(v, cls)
        assert result.to_dict() == answer


def test_records_keep_the_answer_order_and_read_as_sent(twin, fake):
    positions = data_data.make_positions(4, seed=11)
    fake.script("/positions", Reply(200, positions))
    result = twin.call("user", "list_positions")
    assert [p.proxy_wallet for p in result] == [p["proxyWallet"] for p in positions]
    assert [p.title for p in result] == [p["title"] for p in positions]
    fake.script("/live-volume", Reply(200, data_data.make_live_volume()))
    [live] = twin.call("live_volume", "get", 1)
    assert live.total == 300.5
    assert live.markets == [{"market": "0xc0001", "value": 200.0},
                            {"market": "0xc0002", "value": 100.5}]
    fake.script("/holders", Reply(200, data_data.make_holders(1)))
    [holders] = twin.call("holders", "list", ["10000"])
    assert holders.token == "10000" and len(holders.holders) == 2
    assert "proxy_wallet" in holders.holders[0]
    rankings = data_data.make_rankings(2)
    fake.script("/v1/leaderboard", Reply(200, rankings))
    assert [r.to_dict() for r in twin.call("leaderboard", "get")] == rankings


@pytest.mark.parametrize("path, api, method, args", [
    ("/positions", "user", "list_positions", ()),
    ("/trades", "trades", "list", ()),
    ("/holders", "holders", "list", ([],)),
    ("/v1/builders/volume", "builders", "volume", ()),
])
def test_an_empty_answer_is_an_empty_list(twin, fake, path, api, method, args):
    fake.script(path, Reply(200, " [ \n\t] \r\n"))
    assert twin.call(api, method, *args) == []


def test_a_base_url_path_is_not_kept_for_routes(fake):
    fake.script("/oi", Reply(200, []))
    v.DataApiSync(base_url=fake.url + "/api/").open_interest().get()
    assert [r.path for r in fake.requests()] == ["/oi"]


# ------------------------------------------------------------ enumerations

# Matched at the call: (method, kwargs, message)
WALLET_CHOICES = [
    ("trades", dict(side="BUY "), "invalid value 'BUY ', expected one of: BUY, SELL"),
    ("trades", dict(side="x", filter_type="y"), "invalid value 'x', expected one of: BUY, SELL"),
    ("trades", dict(filter_type="Coins"), "invalid value 'Coins', expected one of: CASH, TOKENS"),
    ("activity", dict(activity_type=["trade", "Deposit"], sort_direction="up"),
     "invalid value 'Deposit', expected one of: TRADE, SPLIT, MERGE, REDEEM, REWARD, "
     "CONVERSION, MAKER_REBATE, REFERRAL_REWARD, TAKER_REBATE"),
    ("activity", dict(activity_type=[""]),
     "invalid value '', expected one of: TRADE, SPLIT, MERGE, REDEEM, REWARD, CONVERSION, "
     "MAKER_REBATE, REFERRAL_REWARD, TAKER_REBATE"),
    ("activity", dict(side="hold", sort_by="size"), "invalid value 'hold', expected one of: BUY, SELL"),
    ("activity", dict(sort_by="size"), "invalid value 'size', expected one of: TIMESTAMP, TOKENS, CASH"),
    ("list_positions", dict(sort_by="TIMESTAMP"),
     "invalid value 'TIMESTAMP', expected one of: CURRENT, INITIAL, TOKENS, CASH_PNL, "
     "PERCENT_PNL, TITLE, RESOLVING, PRICE, AVG_PRICE"),
    ("list_positions", dict(sort_direction="down", sort_by="bad"),
     "invalid value 'bad', expected one of: CURRENT, INITIAL, TOKENS, CASH_PNL, PERCENT_PNL, "
     "TITLE, RESOLVING, PRICE, AVG_PRICE"),
    ("closed_positions", dict(sort_by="CURRENT"),
     "invalid value 'CURRENT', expected one of: REALIZED_PNL, TITLE, PRICE, AVG_PRICE, TIMESTAMP"),
    ("closed_positions", dict(sort_direction="desc "),
     "invalid value 'desc ', expected one of: ASC, DESC"),
]


@pytest.mark.parametrize("kind", ["async", "sync"])
@pytest.mark.parametrize("method, kwargs, message", WALLET_CHOICES)
def test_wallet_enumerations_are_refused_at_the_call(kind, method, kwargs, message, fake):
    # No event loop runs here: the awaitable call raises before looking for one.
    user = _root(kind, fake.url).user(WALLET)
    with pytest.raises(ValueError) as info:
        getattr(user, method)(**kwargs)
    assert type(info.value) is ValueError
    assert str(info.value) == message
    assert fake.requests() == []


@pytest.mark.parametrize("kind", ["async", "sync"])
@pytest.mark.parametrize("method, kwargs, exc, message", [
    ("trades", dict(side="x", limit=-1), OverflowError, None),
    ("trades", dict(side="x", limit="2"), TypeError,
     "argument 'limit': 'str' object cannot be interpreted as an integer"),
    ("list_positions", dict(sort_by="bad", title=1), TypeError,
     "argument 'title': 'int' object is not an instance of 'str'"),
    ("activity", dict(activity_type=["deposit"], end=2 ** 63), OverflowError, None),
])
def test_wallet_type_errors_win_over_enumeration_errors(kind, method, kwargs, exc, message,
                                                        fake):
    user = _root(kind, fake.url).user(WALLET)
    with pytest.raises(exc) as info:
        getattr(user, method)(**kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert fake.requests() == []


# Matched inside the request: (api, method, kwargs, message)
LATE_CHOICES = [
    ("trades", "list", dict(side="hold", filter_type="coins"),
     "invalid value 'hold', expected one of: BUY, SELL"),
    ("trades", "list", dict(filter_type="Coins", user="u", limit=1),
     "invalid value 'Coins', expected one of: CASH, TOKENS"),
    ("leaderboard", "get", dict(category="Games", order_by="size"),
     "invalid value 'Games', expected one of: OVERALL, POLITICS, SPORTS, ESPORTS, CRYPTO, "
     "CULTURE, MENTIONS, WEATHER, ECONOMICS, TECH, FINANCE"),
    ("leaderboard", "get", dict(time_period="daily", limit=3, user="u"),
     "invalid value 'daily', expected one of: DAY, WEEK, MONTH, ALL"),
    ("leaderboard", "get", dict(order_by="ROI"), "invalid value 'ROI', expected one of: PNL, VOL"),
    ("builders", "leaderboard", dict(time_period=" all", limit=1),
     "invalid value ' all', expected one of: DAY, WEEK, MONTH, ALL"),
    ("builders", "volume", dict(time_period=""),
     "invalid value '', expected one of: DAY, WEEK, MONTH, ALL"),
]


@pytest.mark.parametrize("api, method, kwargs, message", LATE_CHOICES)
def test_late_enumerations_are_raised_by_the_blocking_call_with_nothing_sent(
        fake, api, method, kwargs, message):
    bound = getattr(_sub(v.DataApiSync(base_url=fake.url), api), method)
    with pytest.raises(ValueError) as info:
        bound(**kwargs)
    assert type(info.value) is ValueError and str(info.value) == message
    assert fake.requests() == []


@pytest.mark.parametrize("api, method, kwargs, message", LATE_CHOICES)
def test_late_enumerations_are_raised_when_awaited_not_at_the_call(
        fake, api, method, kwargs, message):
    async def run():
        fut = getattr(_sub(v.DataApi(base_url=fake.url), api), method)(**kwargs)
        assert isinstance(fut, asyncio.Future)
        with pytest.raises(ValueError) as info:
            await fut
        return info.value
    error = asyncio.run(run())
    assert type(error) is ValueError and str(error) == message
    assert fake.requests() == []


def test_a_late_enumeration_comes_after_the_type_checks(fake):
    with pytest.raises(OverflowError):
        v.DataApi(base_url=fake.url).builders().leaderboard(time_period="year", limit=-1)
    with pytest.raises(TypeError) as info:
        v.DataApi(base_url=fake.url).trades().list(side=1)
    assert str(info.value) == "argument 'side': 'int' object is not an instance of 'str'"


# ------------------------------------------------------------ argument errors

# (api, method, args, kwargs, exception, exact text or None)
ARGUMENT_ERRORS = [
    ("user", "list_positions", (1,), {}, TypeError,
     "{cls}.list_positions() takes 0 positional arguments but 1 was given"),
    ("user", "positions_value", (), dict(markets=["a"]), TypeError,
     "{cls}.positions_value() got an unexpected keyword argument 'markets'"),
    ("user", "list_positions", (), dict(market="A"), TypeError,
     "argument 'market': Can't extract `str` to `Vec`"),
    ("user", "list_positions", (), dict(event_id={"a"}), TypeError,
     "argument 'event_id': 'set' object is not an instance of 'Sequence'"),
    ("user", "list_positions", (), dict(redeemable=0), TypeError,
     "argument 'redeemable': 'int' object is not an instance of 'bool'"),
    ("user", "list_positions", (), dict(size_threshold="1"), TypeError,
     "argument 'size_threshold': must be real number, not str"),
    ("user", "list_positions", (), dict(limit=2 ** 32), OverflowError,
     "out of range integral type conversion attempted"),
    ("user", "closed_positions", (), dict(offset=-1), OverflowError, None),
    ("user", "trades", (), dict(taker_only=1), TypeError,
     "argument 'taker_only': 'int' object is not an instance of 'bool'"),
    ("user", "trades", (), dict(event_id=[1]), TypeError,
     "argument 'event_id': 'int' object is not an instance of 'str'"),
    ("user", "activity", (), dict(activity_type="TRADE"), TypeError,
     "argument 'activity_type': Can't extract `str` to `Vec`"),
    ("user", "activity", (), dict(start=1.5), TypeError,
     "argument 'start': 'float' object cannot be interpreted as an integer"),
    ("trades", "list", (), dict(user=5), TypeError,
     "argument 'user': 'int' object is not an instance of 'str'"),
    ("trades", "list", (), dict(filter_amount="x"), TypeError,
     "argument 'filter_amount': must be real number, not str"),
    ("holders", "list", (), {}, TypeError,
     "{cls}.list() missing 1 required positional argument: 'markets'"),
    ("holders", "list", (None,), {}, TypeError,
     "argument 'markets': 'None' is not an instance of 'Sequence'"),
    ("holders", "list", ("ab",), {}, TypeError,
     "argument 'markets': Can't extract `str` to `Vec`"),
    ("holders", "list", ([],), dict(min_balance=1.0), TypeError,
     "argument 'min_balance': 'float' object cannot be interpreted as an integer"),
    ("holders", "list", ([], 5), {}, TypeError,
     "{cls}.list() takes 1 positional arguments but 2 were given"),
    ("holders", "list", (["a"],), dict(markets=["b"]), TypeError,
     "{cls}.list() got multiple values for argument 'markets'"),
    ("open_interest", "get", (), dict(market="m"), TypeError,
     "argument 'market': Can't extract `str` to `Vec`"),
    ("live_volume", "get", (), {}, TypeError,
     "{cls}.get() missing 1 required positional argument: 'event_id'"),
    ("live_volume", "get", (None,), {}, TypeError,
     "argument 'event_id': 'NoneType' object cannot be interpreted as an integer"),
    ("live_volume", "get", (-1,), {}, OverflowError, None),
    ("live_volume", "get", (5, 6), {}, TypeError,
     "{cls}.get() takes 1 positional arguments but 2 were given"),
    ("leaderboard", "get", (), dict(category=1), TypeError,
     "argument 'category': 'int' object is not an instance of 'str'"),
    ("builders", "volume", (), dict(limit=1), TypeError,
     "{cls}.volume() got an unexpected keyword argument 'limit'"),
    ("builders", "leaderboard", ("week",), {}, TypeError,
     "{cls}.leaderboard() takes 0 positional arguments but 1 was given"),
]


@pytest.mark.parametrize("kind, suffix", [("async", ""), ("sync", "Sync")])
@pytest.mark.parametrize("api, method, args, kwargs, exc, message", ARGUMENT_ERRORS)
def test_argument_errors_are_raised_at_the_call(kind, suffix, api, method, args, kwargs, exc,
                                                message, fake):
    sub = _sub(_root(kind, fake.url), api)
    with pytest.raises(exc) as info:
        getattr(sub, method)(*args, **kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message.format(cls=type(sub).__name__)
    else:
        assert "argument" not in str(info.value)
    assert fake.requests() == []


@pytest.mark.parametrize("kind, api, method", [
    ("async", "user", "traded"), ("sync", "user", "traded"),
    ("async", "health", "ping"), ("sync", "health", "ping"),
])
def test_methods_without_parameters_refuse_arguments(kind, api, method, fake):
    bound = getattr(_sub(_root(kind, fake.url), api), method)
    with pytest.raises(TypeError):
        bound(1)
    with pytest.raises(TypeError):
        bound(x=1)
    assert fake.requests() == []


def test_a_prefixed_type_error_keeps_the_cause_of_the_error_it_replaces(fake):
    class Index:
        def __index__(self):
            raise TypeError("no index today") from KeyError("inner")

    with pytest.raises(TypeError) as info:
        v.DataApiSync(base_url=fake.url).trades().list(limit=Index())
    assert str(info.value) == "argument 'limit': no index today"
    assert isinstance(info.value.__cause__, KeyError)


def test_awaitable_call_without_running_loop_raises_at_once(fake):
    with pytest.raises(RuntimeError):
        v.DataApi(base_url=fake.url).trades().list()
    assert fake.requests() == []


# ------------------------------------------------------------ service errors

def _body(code, parameter=None, **extra):
    body = {"error": "it went wrong", "code": code, "retryable": extra.pop("retryable", False),
            "trace_id": "tr-9"}
    if parameter is not None:
        body["parameter"] = parameter
    body.update(extra)
    return body


# (reply, class, message, attributes)
SERVICE_ERRORS = [
    (Reply(404, _body("not_found")), v.ApiError,
     "Data API 404 not_found: it went wrong (trace_id tr-9)",
     dict(status=404, code="not_found", retryable=False, trace_id="tr-9", parameter=None,
          retry_after=None)),
    (Reply(400, _body("invalid_request", parameter="limit")), v.ValidationError,
     "Data API 400 invalid_request: it went wrong (trace_id tr-9)",
     dict(status=400, code="invalid_request", retryable=False, trace_id="tr-9",
          parameter="limit", retry_after=None)),
    (Reply(503, _body("rate_limited", retryable=True), headers={"Retry-After": " 2.5 "}),
     v.RateLimitError, "Data API 503 rate_limited: it went wrong (trace_id tr-9)",
     dict(status=503, code="rate_limited", retryable=True, trace_id="tr-9", parameter=None,
          retry_after=2.5)),
    (Reply(504, _body("request_timeout"), headers={"Retry-After": "-1"}), v.TimeoutError,
     "Data API 504 request_timeout: it went wrong (trace_id tr-9)",
     dict(status=504, code="request_timeout", retryable=False, trace_id="tr-9", parameter=None,
          retry_after=None)),
    (Reply(500, _body("NOT_FOUND", parameter=None, extra_key=[1])), v.ApiError,
     "Data API 500 unknown: it went wrong (trace_id tr-9)",
     dict(status=500, code="unknown", retryable=False, trace_id="tr-9", parameter=None,
          retry_after=None)),
    (Reply(502, ["down", "internal", True, "tr-1"]), v.ApiError,
     "Data API 502 internal: down (trace_id tr-1)",
     dict(status=502, code="internal", retryable=True, trace_id="tr-1", parameter=None,
          retry_after=None)),
    (Reply(400, {"error": "bad limit", "code": "invalid_request", "retryable": False}),
     v.ValidationError, "Validation error: bad limit", dict.fromkeys(ATTRS)),
    (Reply(404, "plain text"), v.ApiError, "API error: 404 - plain text", dict.fromkeys(ATTRS)),
    # A body that breaks off counts as the empty body, which is no service
    # error body: the core error of the status, every attribute None.
    (Reply(503, _body("rate_limited", retryable=True), headers={"Retry-After": "2"}, cut=True),
     v.ApiError, "API error: 503 - ", dict.fromkeys(ATTRS)),
    (Reply(400, _body("invalid_request"), cut=True), v.ValidationError, "Validation error: ",
     dict.fromkeys(ATTRS)),
    (Reply(200, {"data": []}), v.ApiError,
     "Serialization error: invalid type: map, expected a sequence at line 1 column 0",
     dict.fromkeys(ATTRS)),
]


@pytest.mark.parametrize("reply, cls, message, attrs", SERVICE_ERRORS)
@pytest.mark.parametrize("api, method, args, path", [
    ("user", "trades", (), "/trades"),
    ("leaderboard", "get", (), "/v1/leaderboard"),
    ("holders", "list", (["a"],), "/holders"),
])
def test_error_answers_become_exceptions_with_their_attributes(twin, fake, api, method, args,
                                                               path, reply, cls, message, attrs):
    fake.script(path, reply)
    with pytest.raises(v.VeltraneError) as info:
        twin.call(api, method, *args)
    assert type(info.value) is cls
    assert str(info.value) == message
    assert {a: getattr(info.value, a) for a in ATTRS} == attrs
    assert len(fake.requests()) == 1


def test_a_network_failure_is_a_network_error(twin, fake):
    fake.script("/oi", Reply(drop=True))
    with pytest.raises(v.NetworkError) as info:
        twin.call("open_interest", "get")
    for attr in ATTRS:
        assert getattr(info.value, attr) is None


def test_a_success_whose_body_breaks_off_is_a_network_error(twin, fake):
    fake.script("/oi", Reply(200, [{"market": "m", "value": 1.5}] * 50, cut=True))
    with pytest.raises(v.NetworkError) as info:
        twin.call("open_interest", "get")
    assert str(info.value) == f"Network error: error reading response body for url ({fake.url}/oi)"
    for attr in ATTRS:
        assert getattr(info.value, attr) is None


# ------------------------------------------------------------ health

def test_ping_measures_the_base_url_and_only_it(twin, fake):
    fake.script("/", Reply(200, "not json at all"))
    seconds = twin.call("health", "ping")
    assert type(seconds) is float and seconds >= 0.0
    assert [(r.path, r.query) for r in fake.requests()] == [("/", [])]


def test_ping_sends_the_base_url_with_its_own_path(fake):
    fake.script("/svc/", Reply(204))
    assert v.DataApiSync(base_url=fake.url + "/svc/").health().ping() >= 0.0
    assert [r.path for r in fake.requests()] == ["/svc/"]


@pytest.mark.parametrize("reply, cls, message", [
    (Reply(404, {"error": "nope"}), v.ApiError, "API error: 404 - nope"),
    (Reply(503, _body("dependency_unavailable")), v.ApiError,
     "Data API 503 dependency_unavailable: it went wrong (trace_id tr-9)"),
    (Reply(429, {"error": "slow down"}), v.RateLimitError, "Rate limit exceeded: slow down"),
    (Reply(503, _body("dependency_unavailable"), cut=True), v.ApiError, "API error: 503 - "),
])
def test_ping_error_answers_raise_and_are_not_retried(twin, fake, reply, cls, message):
    fake.script("/", reply)
    with pytest.raises(v.VeltraneError) as info:
        twin.call("health", "ping")
    assert type(info.value) is cls and str(info.value) == message
    assert len(fake.requests()) == 1


def test_a_ping_429_pauses_no_other_call(fake):
    fake.script("/", Reply(429, {"error": "slow down"}))
    fake.script("/oi", Reply(200, []))
    api = v.DataApiSync(base_url=fake.url)
    with pytest.raises(v.RateLimitError):
        api.health().ping()
    assert api.open_interest().get() == []
    assert [r.path for r in fake.requests()] == ["/", "/oi"]
