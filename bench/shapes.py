"""The order book as the peers decode it with msgspec: typed structs for
the fields every client reads, shared by the benchmarks so that every
peer row decodes the same shape."""
from __future__ import annotations

import msgspec


class Level(msgspec.Struct):
    price: str
    size: str


class Book(msgspec.Struct):
    market: str
    asset_id: str
    timestamp: str
    hash: str
    bids: list[Level]
    asks: list[Level]
    min_order_size: str | None = None
    tick_size: str | None = None
    neg_risk: bool | None = None
    last_trade_price: str | None = None
