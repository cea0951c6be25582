"""Realistic order-book answers for the loopback service.

Deterministic (seeded), so the demo prints the same thing every run and the
benchmarks compare every client on the same bytes.
"""
from __future__ import annotations

import json
import random
from typing import Any

from .server import FakeService, Received, Reply

QUESTIONS = [
    "Will the city council pass the transit levy before March?",
    "Will the spring rainfall exceed the ten-year average?",
    "Will the championship final go to extra time?",
    "Will the new bridge open to traffic this year?",
    "Will the central bank cut its rate at the next meeting?",
    "Will the harvest festival draw more than 50,000 visitors?",
]


# Every answer about one token comes from its one book: levels one tick
# apart on both sides of the token's price.
TICK = 0.001


def best_bid(mid: float) -> float:
    return round(max(TICK, mid - TICK), 3)


def best_ask(mid: float) -> float:
    return round(min(1 - TICK, mid + TICK), 3)


def _hex(rng: random.Random, n: int) -> str:
    return "0x" + "".join(rng.choice("0123456789abcdef") for _ in range(n))


def _token_id(rng: random.Random) -> str:
    return str(rng.randrange(10**75, 10**76))


def make_markets(n: int = 6, seed: int = 7) -> list[dict[str, Any]]:
    rng = random.Random(seed)
    markets = []
    for i in range(n):
        yes = round(rng.uniform(0.05, 0.95), 3)
        markets.append({
            "condition_id": _hex(rng, 64),
            "question_id": _hex(rng, 64),
            "tokens": [
                {"token_id": _token_id(rng), "outcome": "Yes", "price": yes, "winner": False},
                {"token_id": _token_id(rng), "outcome": "No", "price": round(1 - yes, 3),
                 "winner": False},
            ],
            "rewards": {"rates": None, "min_size": 50, "max_spread": 3.5},
            "minimum_order_size": 5,
            "minimum_tick_size": TICK,
            "description": "Resolves Yes if the event happens by the stated date.",
            "category": rng.choice(["civic", "weather", "sports", "economy"]),
            "end_date_iso": f"2027-0{1 + i % 9}-15T00:00:00Z",
            "question": QUESTIONS[i % len(QUESTIONS)],
            "active": True,
            "closed": False,
            "archived": False,
            "accepting_orders": True,
            "neg_risk": i % 3 == 0,
            "neg_risk_market_id": _hex(rng, 64) if i % 3 == 0 else None,
            "enable_order_book": True,
            "icon": "https://static.veltrane.invalid/icon.png",
        })
    return markets


def make_book(token_id: str, market: str, levels: int, mid: float, seed: int = 11) -> dict[str, Any]:
    rng = random.Random(seed)
    bids, asks = [], []
    for i in range(levels):
        bids.append({"price": f"{max(TICK, mid - TICK * (i + 1)):.3f}",
                     "size": f"{rng.uniform(5, 50000):.4f}"})
        asks.append({"price": f"{min(1 - TICK, mid + TICK * (i + 1)):.3f}",
                     "size": f"{rng.uniform(5, 50000):.4f}"})
    return {
        "market": market,
        "asset_id": token_id,
        "timestamp": "1765630000123",
        "hash": _hex(rng, 40),
        "bids": bids[::-1],  # the service lists bids from the lowest price up
        "asks": asks[::-1],
        "min_order_size": "5",
        "tick_size": f"{TICK:.3f}",
        "neg_risk": False,
        "last_trade_price": f"{mid:.3f}",
    }


def make_history(last: float, points: int = 48, seed: int = 5) -> dict[str, Any]:
    """Hourly prices that end at `last`, the token's price now."""
    rng = random.Random(seed)
    p, prices = last, []
    for _ in range(points):
        prices.append(round(p, 4))
        p = min(0.99, max(0.01, p + rng.uniform(-0.02, 0.02)))
    end = 1765630000 - 1765630000 % 3600
    return {"history": [{"t": end - 3600 * (points - 1 - i), "p": price}
                        for i, price in enumerate(reversed(prices))]}


class ClobData:
    """The answers of one bundled order-book service."""

    def __init__(self, markets: int = 6, levels: int = 40, big_levels: int = 1000) -> None:
        self.markets = make_markets(markets)
        self.by_token: dict[str, tuple[dict, dict]] = {}
        for m in self.markets:
            for t in m["tokens"]:
                self.by_token[t["token_id"]] = (m, t)
        self.levels = levels
        first = self.markets[0]["tokens"][0]["token_id"]
        self.big_token = first
        # One pre-rendered ~200 KB book (indented, as some gateways send it)
        # for the benchmarks; ask for it with the token id "big".
        self.big_book = json.dumps(
            make_book(first, self.markets[0]["condition_id"], big_levels, 0.5),
            indent=4).encode()

    def token_ids(self) -> list[str]:
        return list(self.by_token)

    def _token(self, rec: Received) -> tuple[dict, dict] | None:
        q = dict(rec.query)
        return self.by_token.get(q.get("token_id", q.get("market", "")))

    def install(self, fake: FakeService) -> None:
        unknown = Reply(404, {"error": "No orderbook exists for the requested token id"})

        def per_token(build):
            def handler(rec: Received) -> Reply:
                found = self._token(rec)
                if found is None:
                    return unknown
                return Reply(200, build(rec, *found))
            return handler

        def book(rec, m, t):
            return make_book(t["token_id"], m["condition_id"], self.levels, t["price"])

        def price(rec, m, t):
            # What a buyer pays is the best ask; what a seller gets, the best bid.
            side = dict(rec.query).get("side", "BUY")
            p = best_ask(t["price"]) if side == "BUY" else best_bid(t["price"])
            return {"price": f"{p:.3f}"}

        fake.default("/book", lambda rec: Reply(200, self.big_book)
                     if dict(rec.query).get("token_id") == "big"
                     else per_token(book)(rec))
        fake.default("/price", per_token(price))
        fake.default("/midpoint", per_token(lambda r, m, t: {"mid": f"{t['price']:.3f}"}))
        fake.default("/spread", per_token(lambda r, m, t: {
            "token_id": t["token_id"],
            "spread": f"{best_ask(t['price']) - best_bid(t['price']):.3f}",
            "bid": f"{best_bid(t['price']):.3f}", "ask": f"{best_ask(t['price']):.3f}"}))
        fake.default("/last-trade-price", per_token(lambda r, m, t: {
            "token_id": t["token_id"], "price": f"{t['price']:.3f}", "side": "BUY",
            "last_trade_price": f"{t['price']:.3f}", "timestamp": "1765629990412"}))
        fake.default("/fee-rate", per_token(lambda r, m, t: {"base_fee": 0}))
        fake.default("/neg-risk", per_token(lambda r, m, t: {"neg_risk": m["neg_risk"]}))
        fake.default("/tick-size", per_token(lambda r, m, t: {"minimum_tick_size": TICK}))
        fake.default("/prices-history", per_token(lambda r, m, t: make_history(t["price"])))
        fake.default("/time", Reply(200, b"1765630000"))
        fake.default("/", Reply(200, b'"OK"'))

        def markets(rec: Received) -> Reply:
            ids = [v for k, v in rec.query if k == "clob_token_ids"]
            data = self.markets
            if ids:
                data = [m for m in data if any(t["token_id"] in ids for t in m["tokens"])]
            return Reply(200, {"limit": 500, "count": len(data), "next_cursor": "LTE=",
                               "data": data})

        for path in ("/markets", "/simplified-markets", "/sampling-markets",
                     "/sampling-simplified-markets"):
            fake.default(path, markets)
        for m in self.markets:
            fake.default("/markets/" + m["condition_id"], Reply(200, m))

        def calculate(rec: Received) -> Reply:
            body = rec.json()
            found = self.by_token.get(body.get("token_id", ""))
            if found is None:
                return unknown
            mid = found[1]["price"]
            p = best_ask(mid) if body.get("side", "BUY") == "BUY" else best_bid(mid)
            return Reply(200, {"price": f"{p:.3f}"})

        fake.default("/calculate-price", calculate, method="POST")
