"""The order-book record objects as the methods return them: attributes,
to_dict, and the exact text of str and repr."""
from __future__ import annotations

import asyncio
import json
import weakref

import pytest

import _veltrane as v
from fakes import Reply

RECORD_CLASSES = ["ClobMarket", "ClobMarketToken", "ListMarketsResponse", "OrderBook",
                  "OrderLevel", "PriceResponse", "MidpointResponse", "PriceHistoryPoint",
                  "PricesHistoryResponse", "NegRiskResponse", "FeeRateResponse",
                  "TickSizeResponse", "SpreadResponse", "LastTradePriceResponse",
                  "CalculatePriceResponse", "ServerTimeResponse"]


@pytest.fixture
def markets(fake):
    return v.ClobClientSync(base_url=fake.url).markets()


def answer(fake, path, body):
    fake.script(path, Reply(200, body))


# ---------------------------------------------------------------- classes

def test_record_classes_are_registered_in_order():
    names = list(v.__all__)
    start = names.index("ClobMarket")
    assert names[start:start + 16] == RECORD_CLASSES


@pytest.mark.parametrize("name", RECORD_CLASSES)
def test_record_classes_cannot_be_made_or_derived(name):
    cls = getattr(v, name)
    assert cls.__module__ == "builtins" and cls.__qualname__ == name
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"cannot create 'builtins.{name}' instances"
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    assert cls.to_dict.__text_signature__ == "($self)"
    assert cls.to_dict.__doc__ is None


def test_record_objects_are_read_only(markets, fake):
    answer(fake, "/midpoint", {"mid": "0.5"})
    mid = markets.midpoint("t")
    with pytest.raises(AttributeError):
        mid.mid = "1"
    with pytest.raises(AttributeError):
        mid.other = 1
    with pytest.raises(TypeError):
        weakref.ref(mid)
    assert mid.mid == "0.5"


# ---------------------------------------------------------- str and repr

def test_order_book_text(markets, fake):
    answer(fake, "/book", b'{"timestamp":"123","market":"m","asset_id":"a","hash":"h",'
                          b'"bids":[{"size":"100","price":"0.50"}],"asks":[],"z":[1,{"y":2}]}')
    book = markets.order_book("t")
    text = ('{"asks":[],"asset_id":"a","bids":[{"price":"0.50","size":"100"}],"hash":"h",'
            '"last_trade_price":null,"market":"m","min_order_size":null,"neg_risk":null,'
            '"tick_size":null,"timestamp":"123"}')
    assert str(book) == text
    assert repr(book) == "OrderBook(" + text + ")"
    assert list(book.to_dict()) == ["asks", "asset_id", "bids", "hash", "last_trade_price",
                                    "market", "min_order_size", "neg_risk", "tick_size",
                                    "timestamp"]
    assert book.tick_size is None and book.asks == []
    assert book.bids == [{"price": "0.50", "size": "100"}]


def test_string_escapes(markets, fake):
    token = 'q"b\\s/\u00e9\n\t\b\f\r\x00\x1f\x7f\u2028\U0001F600'
    answer(fake, "/spread", {"spread": "1", "token_id": token})
    spread = markets.spread("t")
    assert spread.token_id == token
    escaped = ('"q\\"b\\\\s/\u00e9\\n\\t\\b\\f\\r\\u0000\\u001f\x7f\u2028\U0001F600"')
    assert str(spread) == '{"ask":null,"bid":null,"spread":"1","token_id":' + escaped + "}"
    assert repr(spread) == "SpreadResponse(" + str(spread) + ")"
    assert json.loads(str(spread))["token_id"] == token


@pytest.mark.parametrize("raw, text", [
    ("0.5", "0.5"), ("5", "5.0"), ("100", "100.0"), ("123.45", "123.45"), ("0", "0.0"),
    ("-0.0", "-0.0"), ("-2.5", "-2.5"), ("0.00001", "0.00001"), ("0.000001", "1e-6"),
    ("1.5e-7", "1.5e-7"), ("1e15", "1000000000000000.0"), ("1e16", "1e+16"),
    ("2.5e20", "2.5e+20"), ("0.1", "0.1"), ("1.7976931348623157e308", "1.7976931348623157e+308"),
    ("5e-324", "5e-324"), ("0.30000000000000004", "0.30000000000000004"),
])
def test_float_text(markets, fake, raw, text):
    answer(fake, "/prices-history", ('{"history":[{"t":-7,"p":%s}]}' % raw).encode())
    history = markets.prices_history("t")
    assert str(history) == '{"history":[{"p":%s,"t":-7}]}' % text
    [point] = history.history
    assert type(point["p"]) is float and point["p"] == float(raw)
    assert point["t"] == -7


def test_integer_text(markets, fake):
    answer(fake, "/fee-rate", {"base_fee": 4294967295})
    fee = markets.fee_rate("t")
    assert str(fee) == '{"base_fee":4294967295}'
    assert repr(fee) == "FeeRateResponse({\"base_fee\":4294967295})"
    assert type(fee.base_fee) is int


@pytest.mark.parametrize("method, args, path, body, cls, text", [
    ("midpoint", ("t",), "/midpoint", {"mid": "0.5"}, "MidpointResponse", '{"mid":"0.5"}'),
    ("neg_risk", ("t",), "/neg-risk", {"neg_risk": False}, "NegRiskResponse",
     '{"neg_risk":false}'),
    ("tick_size", ("t",), "/tick-size", {"minimum_tick_size": 0.001}, "TickSizeResponse",
     '{"minimum_tick_size":"0.001"}'),
    ("price", ("t", "buy"), "/price", ["0.4"], "PriceResponse", '{"price":"0.4"}'),
    ("list", (), "/markets", {"data": []}, "ListMarketsResponse",
     '{"data":[],"next_cursor":null}'),
])
def test_one_line_texts(markets, fake, method, args, path, body, cls, text):
    answer(fake, path, body)
    record = getattr(markets, method)(*args)
    assert str(record) == text
    assert repr(record) == f"{cls}({text})"


def test_server_time_record(fake):
    answer(fake, "/time", b"-42")
    record = v.ClobClientSync(base_url=fake.url).health().server_time()
    assert record.time == -42 and record.to_dict() == {"time": -42}
    assert repr(record) == 'ServerTimeResponse({"time":-42})'


# -------------------------------------------------------------- getters

def test_last_trade_price_has_no_price_or_side_attribute(markets, fake):
    answer(fake, "/last-trade-price", {"token_id": "t", "price": "0.5", "side": "SELL",
                                       "last_trade_price": "0.49", "timestamp": "9"})
    last = markets.last_trade_price("t")
    assert (last.token_id, last.last_trade_price, last.timestamp) == ("t", "0.49", "9")
    for missing in ("price", "side"):
        with pytest.raises(AttributeError):
            getattr(last, missing)
    assert last.to_dict() == {"token_id": "t", "price": "0.5", "side": "SELL",
                              "last_trade_price": "0.49", "timestamp": "9"}


def test_market_getters(markets, fake):
    market = {"condition_id": "c", "tokens": [{"outcome": "Yes", "price": 1}],
              "rewards": [1, "x", None], "minimum_order_size": 5, "active": True,
              "closed": False, "archived": True, "accepting_orders": False}
    answer(fake, "/markets/c", market)
    m = markets.get("c")
    assert m.condition_id == "c" and m.question_id is None
    assert m.tokens == [{"outcome": "Yes", "price": 1.0, "token_id": None, "winner": None}]
    assert type(m.tokens[0]["price"]) is float
    assert m.rewards == [1, "x", None]
    assert type(m.minimum_order_size) is float and m.minimum_order_size == 5.0
    assert m.minimum_tick_size is None
    assert (m.active, m.closed, m.archived, m.neg_risk) == (True, False, True, None)
    with pytest.raises(AttributeError):
        m.accepting_orders
    d = m.to_dict()
    assert d["accepting_orders"] is False and len(d) == 17


def test_nested_values_are_fresh_plain_objects(markets, fake):
    answer(fake, "/markets", {"data": [{"condition_id": "c", "tokens": [], "active": True,
                                        "closed": True, "archived": False}],
                              "next_cursor": "LTE="})
    page = markets.list()
    first, second = page.data, page.data
    assert first == second and first is not second
    assert type(first[0]) is dict and not isinstance(first[0], v.ClobMarket)
    first[0]["condition_id"] = "changed"
    d1 = page.to_dict()
    d1["data"].clear()
    assert page.to_dict()["data"][0]["condition_id"] == "c"
    assert page.next_cursor == "LTE="


# ------------------------------------------------------------ large answers

BIG_BOOK_KEYS = ["asks", "asset_id", "bids", "hash", "last_trade_price", "market",
                 "min_order_size", "neg_risk", "tick_size", "timestamp"]


def indented_book(levels: int) -> tuple[bytes, dict]:
    bids = [{"price": f"0.{i % 1000:03d}", "size": f"{1000 + i}.{i % 10000:04d}"}
            for i in range(levels)]
    asks = [{"size": f"{i}.5", "price": f"0.{(999 - i) % 1000:03d}"} for i in range(levels)]
    book = {"market": "0xm", "asset_id": "a", "timestamp": "1", "hash": "0xh", "bids": bids,
            "asks": asks, "min_order_size": "5", "tick_size": "0.001", "neg_risk": False,
            "last_trade_price": "0.500"}
    expected = {k: book.get(k) for k in BIG_BOOK_KEYS}
    return json.dumps(book, indent=4).encode(), expected


def test_large_indented_book_through_both_twins(fake):
    """An indented book of thousands of levels comes back whole, call after
    call, from the blocking and the awaitable twins, also while earlier
    answers are dropped."""
    body, expected = indented_book(3000)
    fake.script("/book", Reply(200, body))
    sync_markets = v.ClobClientSync(base_url=fake.url).markets()
    for _ in range(3):
        book = sync_markets.order_book("t")
        assert book.to_dict() == expected
        assert book.bids[2999] == {"price": "0.999", "size": "3999.2999"}
        del book

    async def run():
        markets = v.ClobClient(base_url=fake.url).markets()
        books = await asyncio.gather(*(markets.order_book("t") for _ in range(6)))
        for book in books:
            assert book.to_dict() == expected
        del books
        again = await markets.order_book("t")
        assert str(again) == json.dumps(expected, separators=(",", ":"), sort_keys=True)
    asyncio.run(run())
