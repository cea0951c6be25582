"""Time of turning held record values into Python objects, against decoders.

A record keeps the native value of its answer and converts parts of it into
new Python objects on every getter call. This measures that conversion on
the two largest answers the clients meet, next to the cost of decoding the
same bodies from text in Python, all in one run (the rows' rounds take
turns):
  book:      `book.bids` + `book.asks` of a 1,000-level book (about 170 KB),
             against msgspec's typed decode, orjson.loads and json.loads
             of the whole body;
  catalogue: `to_dict()` of every market of a 500-market list, against
             orjson.loads and json.loads of the whole body.
The records are fetched once through the real clients from a loopback
server; only the conversion is timed (best of REPEATS, per call).
"""
from __future__ import annotations

import json
import os
import sys
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import msgspec  # noqa: E402
import orjson  # noqa: E402

import _veltrane  # noqa: E402
from shapes import Book, Level  # noqa: E402,F401
from fakes.clob_data import ClobData  # noqa: E402
from fakes.gamma_data import markets_body  # noqa: E402
from fakes.static import StaticServer  # noqa: E402

REPEATS = int(os.environ.get("BENCH_REPEATS", "15"))


def best_per_call_us(fns: list) -> list[float]:
    """Best per-call time in µs of each of `fns`, over REPEATS rounds of
    about 0.1 s each. The rounds of all of them take turns, so that a
    change in the machine's load falls on every row, not on a few."""
    plans = []
    for fn in fns:
        timer = timeit.Timer(fn)
        number, _ = timer.autorange()
        plans.append((timer, max(1, number // 2)))
    best = [float("inf")] * len(fns)
    for _ in range(REPEATS):
        for i, (timer, number) in enumerate(plans):
            best[i] = min(best[i], timer.timeit(number) / number * 1e6)
    return best


def main() -> None:
    book_body = ClobData().big_book
    catalogue_body = markets_body(500).encode()
    server = StaticServer({"/book": book_body, "/markets": catalogue_body}, processes=1)
    try:
        book = _veltrane.ClobClientSync(base_url=server.url).markets().order_book("big")
        markets = _veltrane.GammaSync(base_url=server.url).markets().list(limit=500)
    finally:
        server.stop()
    assert len(book.bids) == 1000 and len(book.asks) == 1000, "unexpected book"
    assert len(markets) == 500, "unexpected market list"

    book_decoder = msgspec.json.Decoder(Book)
    rows = [
        ("book", "veltrane book.bids + book.asks", lambda: (book.bids, book.asks)),
        ("book", "msgspec typed decode", lambda: book_decoder.decode(book_body)),
        ("book", "orjson.loads", lambda: orjson.loads(book_body)),
        ("book", "json.loads", lambda: json.loads(book_body)),
        ("catalogue", "veltrane to_dict() of every market",
         lambda: [m.to_dict() for m in markets]),
        ("catalogue", "orjson.loads", lambda: orjson.loads(catalogue_body)),
        ("catalogue", "json.loads", lambda: json.loads(catalogue_body)),
    ]
    print(f"book body {len(book_body) / 1024:.0f} KiB, "
          f"catalogue body {len(catalogue_body) / 1024:.0f} KiB, best of {REPEATS}")
    best = best_per_call_us([fn for _, _, fn in rows])
    times = {}
    print(f"{'case':<10} {'what':<38} {'µs/call':>10}")
    for (case, what, _), t in zip(rows, best):
        times[(case, what)] = t
        print(f"{case:<10} {what:<38} {t:>10.1f}")

    book_ratio = (times[("book", "veltrane book.bids + book.asks")]
                  / times[("book", "msgspec typed decode")])
    catalogue_ratio = (times[("catalogue", "veltrane to_dict() of every market")]
                       / times[("catalogue", "orjson.loads")])
    print()
    print(f"bids+asks / msgspec decode of the book:   {book_ratio:.2f} (target <= 1)")
    print(f"to_dict of all markets / orjson.loads:    {catalogue_ratio:.2f} (target <= 1)")


if __name__ == "__main__":
    main()
