"""Held JSON values turned into Python objects: object keys are shared
between calls and between records, values are not."""
from __future__ import annotations

import json
import sys
import threading

import pytest

import _veltrane as v
from fakes import Reply


def plain(fake, answer) -> object:
    """`answer` sent as the body of an answer of no fixed shape, as converted."""
    body = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
    fake.script("/sports/market-types", Reply(200, body))
    return v.GammaSync(base_url=fake.url).sports().market_types()


def test_many_distinct_keys_convert_whole(fake):
    """Far more distinct keys than any record has, short and long, in one
    answer and then in the next: every one comes back with its value."""
    answer = {f"k{i}": i for i in range(30000)}
    answer.update({"x" * n: n for n in range(1, 200)})
    result = plain(fake, answer)
    assert result == answer
    assert list(result) == sorted(answer)
    again = {f"q{i}": [f"k{i}", i] for i in range(30000)}
    assert plain(fake, again) == again
    # The keys seen first still convert.
    assert plain(fake, {"k7": 1, "k29999": 2}) == {"k7": 1, "k29999": 2}


def test_keys_that_differ_little_stay_apart(fake):
    """Keys of one size that differ in a single byte, at every position, and
    keys that are prefixes of each other."""
    base = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    answer = {}
    for n in range(1, len(base) + 1):
        answer[base[:n]] = n
        for i in range(n):
            answer[base[:i] + "_" + base[i + 1:n]] = [n, i]
    answer[""] = "empty"
    for _ in range(2):
        result = plain(fake, answer)
        assert result == answer
        assert all(type(k) is str for k in result)


def test_non_ascii_keys_and_strings(fake):
    keys = ["é", "clé", "ключ", "键", "\U0001F600", "a\u00e9b" * 20, "\u2028", "\x7f",
            "\u00ff\u0100", "e\u0301"]
    answer = {k: {"v": k * 3, "w": ["ascii", k, "mixé", "\U0001F600x"]} for k in keys}
    answer["plain"] = "caf\u00e9 \u2603"
    for _ in range(2):
        result = plain(fake, answer)
        assert result == answer
        for k in keys:
            assert result[k]["v"] == k * 3


def test_equal_keys_in_many_objects_make_equal_dicts(fake):
    """Objects of an array share their keys; dicts made from them are
    independent and compare, hash and look up like any other."""
    answer = [{"price": f"0.{i:03d}", "size": str(i), "é": i} for i in range(500)]
    first = plain(fake, answer)
    second = plain(fake, answer)
    assert first == answer == second
    assert first[0] is not second[0]
    first[0]["price"] = "changed"
    del first[1]["size"]
    assert second[0]["price"] == "0.000" and second[1]["size"] == "1"
    keys = {k for d in second for k in d}
    assert keys == {"price", "size", "é"}
    assert {"price": "0.001", "size": "1", "é": 1} == second[1]
    assert second[2]["price"] == "0.002" and second[2].get("size") == "2"


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="native recursion no longer follows the Python limit")
def test_deep_values_raise_recursion_error(fake):
    """A value nested deeper than the interpreter allows raises
    RecursionError, and converting goes on working afterwards."""
    deep = b"[" * 100 + b"1" + b"]" * 100
    fake.script("/sports/market-types", Reply(200, deep))
    sports = v.GammaSync(base_url=fake.url).sports()

    def at_depth(n):
        return at_depth(n - 1) if n else sports.market_types()

    frame, depth = sys._getframe(), 0
    while frame is not None:
        frame, depth = frame.f_back, depth + 1
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + 40)
    try:
        with pytest.raises(RecursionError):
            at_depth(5)
    finally:
        sys.setrecursionlimit(limit)
    value = sports.market_types()
    for _ in range(99):
        [value] = value
    assert value == [1]


def test_to_dict_and_getters_from_many_threads(fake):
    """One record converted by several threads at once gives every thread
    whole, equal, unshared results."""
    bids = [{"price": f"0.{i % 1000:03d}", "size": f"{i}.5"} for i in range(400)]
    asks = [{"size": f"{i}", "price": f"0.{(999 - i) % 1000:03d}"} for i in range(400)]
    fake.script("/book", Reply(200, json.dumps(
        {"market": "m", "asset_id": "a", "timestamp": "1", "hash": "h", "bids": bids,
         "asks": asks, "tick_size": "0.01", "neg_risk": True}).encode()))
    book = v.ClobClientSync(base_url=fake.url).markets().order_book("t")
    expected = book.to_dict()
    errors: list[BaseException] = []
    start = threading.Barrier(8)

    def worker():
        try:
            start.wait()
            for _ in range(30):
                d = book.to_dict()
                assert d == expected and d is not expected
                assert book.bids == bids and book.asks == asks
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert expected["bids"] == bids and expected["neg_risk"] is True
