"""Every order-book method through both twins against the loopback service:
the request each one sends, the record it returns, the side checked inside
the request, and the errors of the service mapped onto exceptions."""
from __future__ import annotations

import asyncio
import json
import socket
import threading
import time

import pytest

import _veltrane as v
from fakes import Reply
from fakes.clob_data import ClobData
from fakes.raw import Listener, read_head

ATTRS = ("status", "code", "retryable", "trace_id", "parameter", "retry_after")

MARKET = {
    "condition_id": "0xc0", "question_id": "0xq0",
    "tokens": [{"token_id": "t1", "outcome": "Yes", "price": 0.5, "winner": False},
               {"outcome": "No", "price": 0.5}],
    "rewards": {"min_size": 50, "rates": None},
    "minimum_order_size": 5, "minimum_tick_size": 0.01,
    "description": "d", "category": "civic", "end_date_iso": "2027-01-15T00:00:00Z",
    "question": "Will it?", "active": True, "closed": False, "archived": False,
    "accepting_orders": True, "neg_risk": False, "neg_risk_market_id": None,
    "enable_order_book": True, "icon": "skipped", "fpmm": {"deep": [1, 2]},
}
MARKET_DICT = {
    "condition_id": "0xc0", "question_id": "0xq0",
    "tokens": [{"token_id": "t1", "outcome": "Yes", "price": 0.5, "winner": False},
               {"token_id": None, "outcome": "No", "price": 0.5, "winner": None}],
    "rewards": {"min_size": 50, "rates": None},
    "minimum_order_size": 5.0, "minimum_tick_size": 0.01,
    "description": "d", "category": "civic", "end_date_iso": "2027-01-15T00:00:00Z",
    "question": "Will it?", "active": True, "closed": False, "archived": False,
    "accepting_orders": True, "neg_risk": False, "neg_risk_market_id": None,
    "enable_order_book": True,
}
BOOK = {"market": "0xc0", "asset_id": "t", "timestamp": "1765630000123", "hash": "0xh",
        "bids": [{"price": "0.48", "size": "100"}, {"price": ".5", "size": "7.50", "x": 1}],
        "asks": [], "tick_size": "0.01", "neg_risk": True, "extra": {"k": [1]}}
BOOK_DICT = {"market": "0xc0", "asset_id": "t", "timestamp": "1765630000123", "hash": "0xh",
             "bids": [{"price": "0.48", "size": "100"}, {"price": "0.5", "size": "7.50"}],
             "asks": [], "min_order_size": None, "tick_size": "0.01", "neg_risk": True,
             "last_trade_price": None}
LIST = {"limit": 500, "count": 1, "next_cursor": "LTE=", "data": [MARKET]}
LIST_DICT = {"data": [MARKET_DICT], "next_cursor": "LTE="}

# api, method, args, HTTP method, path, query pairs, answer, class, to_dict()
ROUTES = [
    ("markets", "get", ("0xc0",), "GET", "/markets/0xc0", [], MARKET, "ClobMarket", MARKET_DICT),
    ("markets", "get_by_token_ids", (["a", "b"],), "GET", "/markets",
     [("clob_token_ids", "a"), ("clob_token_ids", "b")], LIST, "ListMarketsResponse", LIST_DICT),
    ("markets", "list", (), "GET", "/markets", [], LIST, "ListMarketsResponse", LIST_DICT),
    ("markets", "order_book", ("t",), "GET", "/book", [("token_id", "t")], BOOK,
     "OrderBook", BOOK_DICT),
    ("markets", "price", ("t", "sell"), "GET", "/price", [("token_id", "t"), ("side", "SELL")],
     {"price": "0.51", "extra": 1}, "PriceResponse", {"price": "0.51"}),
    ("markets", "midpoint", ("t",), "GET", "/midpoint", [("token_id", "t")], {"mid": "0.5"},
     "MidpointResponse", {"mid": "0.5"}),
    ("markets", "prices_history", ("t",), "GET", "/prices-history", [("market", "t")],
     {"history": [{"t": 1765600000, "p": 0.5}, {"p": 1, "t": -3}]}, "PricesHistoryResponse",
     {"history": [{"t": 1765600000, "p": 0.5}, {"t": -3, "p": 1.0}]}),
    ("markets", "neg_risk", ("t",), "GET", "/neg-risk", [("token_id", "t")], {"neg_risk": True},
     "NegRiskResponse", {"neg_risk": True}),
    ("markets", "fee_rate", ("t",), "GET", "/fee-rate", [("token_id", "t")],
     {"base_fee": 4294967295}, "FeeRateResponse", {"base_fee": 4294967295}),
    ("markets", "tick_size", ("t",), "GET", "/tick-size", [("token_id", "t")],
     {"minimum_tick_size": 0.01, "other": "x"}, "TickSizeResponse", {"minimum_tick_size": "0.01"}),
    ("markets", "spread", ("t",), "GET", "/spread", [("token_id", "t")], {"spread": "0.02"},
     "SpreadResponse", {"token_id": None, "spread": "0.02", "bid": None, "ask": None}),
    ("markets", "last_trade_price", ("t",), "GET", "/last-trade-price", [("token_id", "t")],
     {"price": "0.5", "side": "BUY"}, "LastTradePriceResponse",
     {"token_id": None, "price": "0.5", "last_trade_price": None, "side": "BUY",
      "timestamp": None}),
    ("markets", "simplified", (), "GET", "/simplified-markets", [], LIST, "ListMarketsResponse",
     LIST_DICT),
    ("markets", "sampling", (), "GET", "/sampling-markets", [], LIST, "ListMarketsResponse",
     LIST_DICT),
    ("markets", "sampling_simplified", (), "GET", "/sampling-simplified-markets", [], LIST,
     "ListMarketsResponse", LIST_DICT),
    ("markets", "calculate_price", ("t", "buy", "10"), "POST", "/calculate-price", [],
     {"price": "0.52"}, "CalculatePriceResponse", {"price": "0.52"}),
    ("health", "server_time", (), "GET", "/time", [], b" 1765630000\n", "ServerTimeResponse",
     {"time": 1765630000}),
]


class Twin:
    """One root client of either kind; `call` runs a method to its result."""

    def __init__(self, kind: str, url: str, **config) -> None:
        self.kind = kind
        root = v.ClobClient if kind == "async" else v.ClobClientSync
        self.root = root(base_url=url, **config)

    def call(self, api: str, method: str, *args, **kwargs):
        bound = getattr(getattr(self.root, api)(), method)
        if self.kind == "sync":
            return bound(*args, **kwargs)

        async def run():
            fut = bound(*args, **kwargs)
            assert isinstance(fut, asyncio.Future)
            return await fut
        return asyncio.run(run())

    def markets(self, method: str, *args, **kwargs):
        return self.call("markets", method, *args, **kwargs)


@pytest.fixture(params=["async", "sync"])
def twin(request, fake):
    return Twin(request.param, fake.url)


def check_mapped(exc, cls, message):
    assert type(exc) is cls
    assert str(exc) == message
    assert exc.args == (message,)
    for attr in ATTRS:
        assert getattr(exc, attr) is None


# --------------------------------------------------------------- main path

@pytest.mark.parametrize("api, method, args, verb, path, query, answer, cls, as_dict", ROUTES,
                         ids=[r[1] for r in ROUTES])
def test_every_method(twin, fake, api, method, args, verb, path, query, answer, cls, as_dict):
    fake.script(path, Reply(200, answer), method=verb)
    record = twin.call(api, method, *args)
    assert type(record) is getattr(v, cls)
    assert record.to_dict() == as_dict
    [rec] = fake.requests()
    assert (rec.method, rec.path, rec.query) == (verb, path, query)
    if verb == "GET":
        assert rec.body == b""


def test_calculate_price_body(twin, fake):
    fake.script("/calculate-price", Reply(200, {"price": "0.5"}), method="POST")
    twin.markets("calculate_price", "", "Sell", "1e3")
    [rec] = fake.requests()
    assert rec.body == b'{"amount":"1e3","side":"SELL","token_id":""}'
    assert rec.headers["Content-Type"] == "application/json"
    assert rec.raw_query == ""


@pytest.mark.parametrize("amount", ["NaN", "-5", "abc", "", "10"])
def test_calculate_price_sends_amount_unchanged(fake, amount):
    fake.script("/calculate-price", Reply(200, {"price": "0.5"}), method="POST")
    Twin("sync", fake.url).markets("calculate_price", "x", "BUY", amount)
    assert fake.requests()[0].json() == {"amount": amount, "side": "BUY", "token_id": "x"}


def test_keyword_arguments(twin, fake):
    fake.script("/price", Reply(200, {"price": "0.4"}))
    fake.script("/calculate-price", Reply(200, {"price": "0.4"}), method="POST")
    fake.script("/markets", Reply(200, {"data": []}))
    assert twin.markets("price", side="buy", token_id="x").price == "0.4"
    twin.markets("calculate_price", amount="1", token_id="x", side="SELL")
    twin.markets("get_by_token_ids", token_ids=("a",))
    reqs = fake.requests()
    assert reqs[0].query == [("token_id", "x"), ("side", "BUY")]
    assert reqs[1].json() == {"amount": "1", "side": "SELL", "token_id": "x"}
    assert reqs[2].query == [("clob_token_ids", "a")]


def test_ping(twin, fake):
    fake.script("/", Reply(204))
    seconds = twin.call("health", "ping")
    assert type(seconds) is float and seconds >= 0.0
    [rec] = fake.requests()
    assert (rec.method, rec.path, rec.raw_query) == ("GET", "/", "")


def test_ping_requests_the_base_url_itself_while_routes_replace_its_path(fake):
    fake.script("/base/x", Reply(200, b"ok"))
    fake.script("/book", Reply(200, BOOK))
    client = v.ClobClientSync(base_url=fake.url + "/base/x?q=1")
    client.health().ping()
    client.markets().order_book("t")
    assert [(r.path, r.raw_query) for r in fake.requests()] == [
        ("/base/x", "q=1"), ("/book", "token_id=t")]


def test_ping_does_not_read_a_large_body(fake):
    fake.script("/", Reply(200, b"x" * (8 << 20)))
    assert v.ClobClientSync(base_url=fake.url).health().ping() >= 0.0


class HeldBodyServer:
    """A raw service on 127.0.0.1 that answers every request with a head
    promising a body and then holds the connection without sending it."""

    def __init__(self, head: bytes) -> None:
        self.head = head
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            conn.recv(65536)
            conn.sendall(self.head)
            self.held.append(conn)

    def close(self) -> None:
        self.listener.close()
        for conn in self.held:
            conn.close()


@pytest.fixture(params=[
    b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
], ids=["head", "after-informational-head"])
def held_body(request):
    server = HeldBodyServer(request.param)
    yield server
    server.close()


def test_ping_returns_when_the_head_arrives(held_body):
    client = v.ClobClientSync(base_url=held_body.url, timeout_ms=2000)
    started = time.monotonic()
    seconds = client.health().ping()
    assert type(seconds) is float
    assert 0.0 <= seconds <= time.monotonic() - started < 1.5


async def test_awaited_ping_returns_when_the_head_arrives(held_body):
    client = v.ClobClient(base_url=held_body.url, timeout_ms=2000)
    started = time.monotonic()
    seconds = await asyncio.wait_for(client.health().ping(), 5.0)
    assert type(seconds) is float
    assert 0.0 <= seconds <= time.monotonic() - started < 1.5


@pytest.mark.parametrize("api, method, args", [
    ("health", "ping", ()),
    ("markets", "order_book", ("t",)),
])
@pytest.mark.parametrize("head, cls, message, sends", [
    (b"HTTP/1.1 503 Service Unavailable", v.ApiError, "API error: 503 - ", 1),
    (b"HTTP/1.1 404 Not Found", v.ApiError, "API error: 404 - ", 1),
    # Retried as any 429 (ping sends once): each send's body stops in turn.
    (b"HTTP/1.1 429 Too Many Requests", v.RateLimitError, "Rate limit exceeded: ", 4),
], ids=["503", "404", "429"])
def test_an_error_answer_cut_short_by_the_time_out_keeps_its_status(twin, api, method, args, head, cls, message,
                                                                     sends):
    """An error answer is read whole for its message, within the time-out; a
    body that the time-out cuts short counts as the empty body, and the call
    raises what its status raises (the README says so)."""
    server = HeldBodyServer(head + b"\r\nContent-Length: 9\r\n\r\n")
    try:
        client = type(twin)(twin.kind, server.url, timeout_ms=300)
        with pytest.raises(v.VeltraneError) as e:
            client.call(api, method, *args)
        assert len(server.held) == (1 if method == "ping" else sends)
    finally:
        server.close()
    check_mapped(e.value, cls, message)


# --------------------------------------------------------- argument values

@pytest.mark.parametrize("condition_id, raw_path", [
    ("a/b?c", "/markets/a%2Fb%3Fc"),
    ("x y", "/markets/x%20y"),
    ("\u00e9", "/markets/%C3%A9"),
    ("100%", "/markets/100%25"),
    ("Az09-._~", "/markets/Az09-._~"),
    ("...", "/markets/..."),
    ("%2e%2e", "/markets/%252e%252e"),
    ("", "/markets/"),
])
def test_get_escapes_the_condition_id_as_one_segment(fake, condition_id, raw_path):
    fake.script(raw_path, Reply(200, MARKET))
    market = Twin("sync", fake.url).markets("get", condition_id)
    assert market.condition_id == "0xc0"
    [rec] = fake.requests()
    assert (rec.path, rec.raw_query) == (raw_path, "")


@pytest.mark.parametrize("token_ids, pairs", [
    ([], []),
    (["a", "a", ""], [("clob_token_ids", "a"), ("clob_token_ids", "a"), ("clob_token_ids", "")]),
    (("x", "y"), [("clob_token_ids", "x"), ("clob_token_ids", "y")]),
    (range(0), []),
    (b"", []),
])
def test_get_by_token_ids_pairs(fake, token_ids, pairs):
    fake.script("/markets", Reply(200, {"data": [], "next_cursor": None}))
    result = Twin("sync", fake.url).markets("get_by_token_ids", token_ids)
    assert result.to_dict() == {"data": [], "next_cursor": None}
    [rec] = fake.requests()
    assert rec.query == pairs
    if not pairs:
        assert rec.raw_query == ""


@pytest.mark.parametrize("method, path, key", [
    ("order_book", "/book", "token_id"), ("spread", "/spread", "token_id"),
    ("neg_risk", "/neg-risk", "token_id"), ("prices_history", "/prices-history", "market"),
])
@pytest.mark.parametrize("token", ["", "a b&c=d/\u00e9+%#", "x" * 300])
def test_token_text_reaches_the_query_unchanged(fake, method, path, key, token):
    fake.script(path, Reply(500, {"error": "stop"}))
    with pytest.raises(v.ApiError):
        Twin("sync", fake.url).markets(method, token)
    assert fake.requests()[0].query == [(key, token)]


def test_str_subclass_is_accepted(fake):
    class Token(str):
        pass
    fake.script("/midpoint", Reply(200, {"mid": "0.5"}))
    Twin("sync", fake.url).markets("midpoint", Token("tok"))
    assert fake.requests()[0].query == [("token_id", "tok")]


# -------------------------------------------------------------------- side

@pytest.mark.parametrize("given, sent", [
    ("buy", "BUY"), ("Buy", "BUY"), ("BUY", "BUY"), ("Sell", "SELL"), ("sElL", "SELL"),
    ("\u017fell", "SELL"),  # the long s upper-cases to S
])
def test_side_accepts_any_letter_case(twin, fake, given, sent):
    fake.script("/price", Reply(200, {"price": "0.5"}))
    fake.script("/calculate-price", Reply(200, {"price": "0.5"}), method="POST")
    twin.markets("price", "t", given)
    twin.markets("calculate_price", "t", given, "1")
    price, calc = fake.requests()
    assert price.query == [("token_id", "t"), ("side", sent)]
    assert calc.json()["side"] == sent


@pytest.mark.parametrize("side", ["hold", "", " BUY", "BUY\n", "B", "BUYER", "b\u00fcy"])
@pytest.mark.parametrize("method, extra", [("price", ()), ("calculate_price", ("1",))])
def test_bad_side_is_reported_by_the_request(twin, fake, side, method, extra):
    with pytest.raises(ValueError) as e:
        twin.markets(method, "t", side, *extra)
    assert type(e.value) is ValueError
    assert str(e.value) == f"invalid value '{side}', expected one of: BUY, SELL"
    for attr in ATTRS:
        assert not hasattr(e.value, attr)
    assert fake.requests() == []


async def test_bad_side_does_not_raise_at_the_awaitable_call(fake):
    fut = v.ClobClient(base_url=fake.url).markets().price("t", "hold")
    assert isinstance(fut, asyncio.Future)
    with pytest.raises(ValueError, match="^invalid value 'hold', expected one of: BUY, SELL$"):
        await fut
    assert fake.requests() == []


# ------------------------------------------------------------------ errors

@pytest.mark.parametrize("reply, cls, message", [
    (Reply(404, {"error": "No orderbook exists"}), v.ApiError, "API error: 404 - No orderbook exists"),
    (Reply(404, b"<html>gone</html>"), v.ApiError, "API error: 404 - <html>gone</html>"),
    (Reply(400, {"error": "bad token"}), v.ValidationError, "Validation error: bad token"),
    (Reply(401, {"message": "who"}), v.AuthenticationError, "Authentication failed: who"),
    (Reply(403, {"error": "no", "message": "m"}), v.AuthenticationError, "Authentication failed: no"),
    (Reply(408, {"error": "slow"}), v.TimeoutError, "Request timeout"),
    (Reply(500, b""), v.ApiError, "API error: 500 - "),
    (Reply(503, {"error": {"nested": 1}, "message": "m"}), v.ApiError,
     'API error: 503 - {"error":{"nested":1},"message":"m"}'),
    # The class follows the kind of error, never words inside its text.
    (Reply(500, {"error": "connection reset; Timeout; Rate limit 429"}), v.ApiError,
     "API error: 500 - connection reset; Timeout; Rate limit 429"),
    (Reply(400, {"error": "Network Authentication timeout"}), v.ValidationError,
     "Validation error: Network Authentication timeout"),
    (Reply(502, {"error": "Validation failed upstream"}), v.ApiError,
     "API error: 502 - Validation failed upstream"),
    (Reply(400, {"error": "FAK order: no orders found to match"}), v.ApiError,
     "FAK order killed unmatched: FAK order: no orders found to match"),
    (Reply(400, {"error": "fok order not fully filled"}), v.ApiError,
     "FOK order killed unfilled: fok order not fully filled"),
    (Reply(503, {"error": "down"}), v.ApiError, "API error: 503 - down"),
    # A body that breaks off counts as the empty body: the status still decides.
    (Reply(503, {"error": "down"}, cut=True), v.ApiError, "API error: 503 - "),
    (Reply(401, {"message": "who"}, cut=True), v.AuthenticationError, "Authentication failed: "),
])
def test_service_errors_are_mapped(twin, fake, reply, cls, message):
    fake.script("/book", reply)
    with pytest.raises(v.VeltraneError) as e:
        twin.markets("order_book", "t")
    check_mapped(e.value, cls, message)
    assert len(fake.requests()) == 1  # none of these is retried


# The answer's text arrives in pieces split inside a character, or with an
# invalid byte in some piece (also among the last three): the text read is
# the same as from one piece, invalid sequences replaced by U+FFFD.
@pytest.mark.parametrize("raw, cut_inside", [
    ("caf\u00e9 \U0001F600 \u20ac".encode(), [4, 7, 9, 12, 13]),
    (b"ab\xffcd", [3, 4]),
    (b"\xf0\x9f\x98 end", [1, 3]),
    (b"0.5\xe2\x82", [4, 5]),
    (b"0.5\xff", [3]),
])
def test_text_split_across_pieces(twin, fake, raw, cut_inside):
    head = b'{"mid":"'
    body = head + raw + b'"}'
    for cuts in ([], [len(head) + c for c in cut_inside]):
        fake.script("/midpoint", Reply(200, body, pieces=tuple(cuts)))
        assert twin.markets("midpoint", "t").mid == raw.decode("utf-8", "replace")


@pytest.mark.parametrize("method, args, path, body, fragment", [
    ("order_book", ("t",), "/book", {"market": "m", "asset_id": "a", "bids": [], "asks": [],
                                      "timestamp": "1"}, "missing field `hash`"),
    ("order_book", ("t",), "/book", {"market": "m", "asset_id": "a", "bids": [{"price": 0.5,
     "size": "1"}], "asks": [], "timestamp": "1", "hash": "h"}, "Decimal"),
    ("midpoint", ("t",), "/midpoint", {"mid": 0.5}, "expected a string"),
    ("price", ("t", "BUY"), "/price", {"price": None}, "null"),
    ("price", ("t", "BUY"), "/price", b'{"price":"1","price":"2"}', "duplicate field `price`"),
    ("tick_size", ("t",), "/tick-size", {"minimum_tick_size": None},
     "expected string or number for tick size"),
    ("fee_rate", ("t",), "/fee-rate", {"base_fee": -1}, "-1"),
    ("fee_rate", ("t",), "/fee-rate", {"base_fee": 1.5}, "1.5"),
    ("neg_risk", ("t",), "/neg-risk", {"neg_risk": 1}, "expected a boolean"),
    ("list", (), "/markets", {"next_cursor": None}, "missing field `data`"),
    ("sampling", (), "/sampling-markets", {"data": [{"condition_id": 5}]}, "expected a string"),
    ("prices_history", ("t",), "/prices-history", b"", "EOF while parsing a value"),
    ("spread", ("t",), "/spread", b'{"spread":"1"} x', "trailing characters"),
])
def test_undecodable_answers_raise_serialization_errors(twin, fake, method, args, path, body,
                                                        fragment):
    fake.script(path, Reply(200, body))
    with pytest.raises(v.ApiError) as e:
        twin.markets(method, *args)
    assert type(e.value) is v.ApiError
    assert str(e.value).startswith("Serialization error: ")
    assert fragment in str(e.value)
    assert " at line " in str(e.value)
    for attr in ATTRS:
        assert getattr(e.value, attr) is None


def test_serialization_error_quoting_429_is_still_an_api_error(fake):
    fake.script("/fee-rate", Reply(200, {"base_fee": 4294967296}))
    with pytest.raises(v.VeltraneError) as e:
        Twin("sync", fake.url).markets("fee_rate", "t")
    assert type(e.value) is v.ApiError
    assert "4294967296" in str(e.value)


@pytest.mark.parametrize("body, time", [(b"42", 42), (b" \t42\r\n", 42), (b"-5", -5),
                                        (b"9223372036854775807", 9223372036854775807)])
def test_server_time_bodies(fake, body, time):
    fake.script("/time", Reply(200, body))
    assert Twin("sync", fake.url).call("health", "server_time").time == time


@pytest.mark.parametrize("body", [b'{"time":1}', b'"42"', b"1.5", b"1e9", b"", b"null",
                                  b"9223372036854775808", b"42 x"])
def test_server_time_refuses_other_bodies(fake, body):
    fake.script("/time", Reply(200, body))
    with pytest.raises(v.ApiError) as e:
        Twin("sync", fake.url).call("health", "server_time")
    assert str(e.value).startswith("Serialization error: ")


@pytest.mark.parametrize("raw, text", [
    (b'"0.010"', "0.010"), (b"0.01", "0.01"), (b"0.010", "0.01"), (b"1e-2", "0.01"),
    (b"1", "1"), (b"1.0", "1.0"), (b"0.0001", "0.0001"), (b"1e-6", "1e-6"),
    (b"1.5e-7", "1.5e-7"), (b"1e16", "1e+16"), (b"-0", "-0.0"), (b"-3", "-3"),
])
def test_tick_size_text(fake, raw, text):
    fake.script("/tick-size", Reply(200, b'{"minimum_tick_size":' + raw + b"}"))
    assert Twin("sync", fake.url).markets("tick_size", "t").minimum_tick_size == text


# ------------------------------------------------------- transport errors

def test_dropped_connection_is_a_network_error(twin, fake):
    fake.script("/spread", Reply(drop=True))
    with pytest.raises(v.NetworkError) as e:
        twin.markets("spread", "t")
    assert str(e.value).startswith("Network error: ")
    for attr in ATTRS:
        assert getattr(e.value, attr) is None


def test_refused_connection_is_a_network_error(twin):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    client = type(twin)(twin.kind, f"http://127.0.0.1:{port}")
    with pytest.raises(v.NetworkError):
        client.markets("midpoint", "t")
    with pytest.raises(v.NetworkError):
        client.call("health", "ping")


def test_an_answer_that_is_not_http_is_a_sending_failure(twin):
    """A request that was built and sent but met garbage is no builder error."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def answer():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.recv(65536)
                conn.sendall(b"HELLO THERE\r\n\r\n")

    threading.Thread(target=answer, daemon=True).start()
    client = type(twin)(twin.kind, f"http://127.0.0.1:{listener.getsockname()[1]}")
    try:
        with pytest.raises(v.NetworkError) as e:
            client.markets("midpoint", "t")
    finally:
        listener.close()
    assert str(e.value).startswith("Network error: error sending request for url (http://127.0.0.1:")


def test_whole_request_timeout_is_a_network_error(fake):
    fake.script("/midpoint", Reply(200, {"mid": "1"}, delay=2.0))
    client = Twin("sync", fake.url, timeout_ms=200)
    with pytest.raises(v.NetworkError) as e:
        client.markets("midpoint", "t")
    assert str(e.value).startswith("Network error: ")
    assert len(fake.requests()) == 1  # a transport failure is not retried


ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          b"Content-Length: 13\r\n\r\n{\"mid\":\"0.5\"}")


class DropsSome(Listener):
    """Answers the requests whose numbers (in order of arrival, from 1) are
    in `answered`; on the others sends the first `sent` bytes of the answer
    and closes the connection. Counts the requests and the connections."""

    def __init__(self, answered: set[int], sent: int = 0) -> None:
        self.answered, self.sent = answered, sent
        self.requests = self.connections = 0
        self._lock = threading.Lock()
        super().__init__()

    def _serve(self, conn: socket.socket) -> None:
        with self._lock:
            self.connections += 1
        rest = b""
        with conn:
            while (got := read_head(conn, rest)) is not None:
                rest = got[1]
                with self._lock:
                    self.requests += 1
                    n = self.requests
                if n not in self.answered:
                    conn.sendall(ANSWER[:self.sent])
                    return
                conn.sendall(ANSWER)


# A kept connection that closes before the answer's status line has come
# whole is sent the request again once, on a new connection (libcurl's way
# with a stale connection); a request on a connection of its own is sent
# once, and so is one whose status line came.
# config, requests answered, bytes sent before closing, the calls' outcomes,
# requests, connections
STALE = [
    ({}, {1, 3}, 0, ["0.5", "0.5"], 3, 2),
    ({}, {1}, 0, ["0.5", v.NetworkError], 3, 2),
    ({}, {1, 3}, len(b"HTTP/1.1 200 OK"), ["0.5", "0.5"], 3, 2),
    ({}, {1, 3}, len(b"HTTP/1.1 200 OK\r\n"), ["0.5", v.VeltraneError], 2, 1),
    ({"pool_size": 0}, {1, 3}, 0, ["0.5", v.NetworkError], 2, 2),
    ({}, set(), 0, [v.NetworkError], 1, 1),
]


@pytest.mark.parametrize("kind", ["async", "sync"])
@pytest.mark.parametrize("config, answered, sent, outcomes, requests, connections", STALE,
                         ids=["kept-then-answered", "kept-then-dropped", "cut-in-status-line",
                              "cut-after-status-line", "pool-0", "new-client"])
def test_a_dropped_kept_connection_is_sent_again_once(kind, config, answered, sent, outcomes,
                                                       requests, connections):
    server = DropsSome(answered, sent)
    client = Twin(kind, server.url, **config)
    seen = []
    try:
        for expected in outcomes:
            try:
                seen.append(client.markets("midpoint", "t").mid)
            except v.VeltraneError as e:
                assert isinstance(expected, type) and isinstance(e, expected), e
                seen.append(expected)
    finally:
        server.stop()
    assert seen == outcomes
    assert (server.requests, server.connections) == (requests, connections)


# ------------------------------------------------------------ retries, 429

def test_429_and_425_are_retried(twin, fake):
    fake.script("/midpoint", Reply(429, {"error": "slow"}), Reply(425, {"error": "early"}),
                Reply(200, {"mid": "0.5"}))
    assert twin.markets("midpoint", "t").mid == "0.5"
    assert len(fake.requests("/midpoint")) == 3


def test_429_is_raised_once_the_retries_are_spent(fake):
    fake.script("/spread", Reply(429, {"error": "slow down", "message": "m"}))
    with pytest.raises(v.RateLimitError) as e:
        Twin("sync", fake.url).markets("spread", "t")
    check_mapped(e.value, v.RateLimitError, "Rate limit exceeded: slow down")
    assert len(fake.requests("/spread")) == 4


async def test_429_is_raised_by_the_awaitable_once_the_retries_are_spent(fake):
    fake.script("/spread", Reply(429, b"plain"))
    with pytest.raises(v.RateLimitError) as e:
        await v.ClobClient(base_url=fake.url).markets().spread("t")
    check_mapped(e.value, v.RateLimitError, "Rate limit exceeded: plain")
    assert len(fake.requests("/spread")) == 4


def test_ping_is_never_retried(twin, fake):
    fake.script("/", Reply(429, {"error": "busy"}))
    with pytest.raises(v.RateLimitError) as e:
        twin.call("health", "ping")
    check_mapped(e.value, v.RateLimitError, "Rate limit exceeded: busy")
    assert len(fake.requests()) == 1


def test_ping_reports_an_error_answer(twin, fake):
    fake.script("/", Reply(404, b"gone"))
    with pytest.raises(v.ApiError) as e:
        twin.call("health", "ping")
    check_mapped(e.value, v.ApiError, "API error: 404 - gone")


def test_clob_data_answers(fake):
    """The bundled demo answers decode through both twins."""
    data = ClobData()
    data.install(fake)
    token = data.token_ids()[0]
    for kind in ("async", "sync"):
        t = Twin(kind, fake.url)
        book = t.markets("order_book", token)
        assert book.asset_id == token and len(book.bids) == data.levels
        assert t.markets("order_book", "big").asset_id == data.big_token
        markets = t.markets("list")
        assert [m["condition_id"] for m in markets.data] == [
            m["condition_id"] for m in data.markets]
        assert t.markets("get", data.markets[1]["condition_id"]).question == data.markets[1][
            "question"]
        assert json.loads(str(t.markets("prices_history", token)))["history"]
