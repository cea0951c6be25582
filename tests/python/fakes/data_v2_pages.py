"""Cursor-linked pages of the "/v2/trades" route for the loopback service.

`PageChain` answers each request by the cursor it carries (the first page
answers a request without one), so a walk can be followed page by page and
every request it sent can be checked afterwards. `Gate` holds one answer
back until the test lets it go, to have a request in flight at a known
moment without relying on time.
"""
from __future__ import annotations

import threading
from typing import Callable

from .server import Received, Reply

# Sentinel for "the request had no cursor pair".
FIRST = object()


def trade_row(i: int) -> dict:
    """One trade as the "/v2/trades" route sends it, every field present."""
    return {
        "bio": "", "condition_id": f"0x{i:064x}", "event_slug": f"event-{i // 4}",
        "icon": f"https://img.veltrane.invalid/{i}.png", "name": f"trader-{i}",
        "outcome": "Yes" if i % 2 == 0 else "No", "outcome_index": i % 2,
        "price": round(0.01 * (i % 99 + 1), 2), "profile_image": "",
        "profile_image_optimized": "", "proxy_wallet": f"0x{i:040x}", "pseudonym": f"p{i}",
        "side": "BUY" if i % 3 else "SELL", "size": float(i + 1), "slug": f"market-{i}",
        "timestamp": 1_765_000_000 + i, "title": f"Will outcome {i} happen?",
        "token_id": str(10**20 + i), "transaction_hash": f"0x{i:064x}",
    }


def page_body(rows: list[dict], next_cursor: str | None, *, limit: int = 2, offset: int = 0,
              has_more: bool | None = None) -> dict:
    """A whole page answer; `has_more` defaults to whether a cursor follows."""
    if has_more is None:
        has_more = next_cursor is not None
    return {"data": rows, "pagination": {"limit": limit, "offset": offset,
                                         "has_more": has_more, "next_cursor": next_cursor}}


def cursor_of(rec: Received):
    """The cursor a request carried, or FIRST when it had none."""
    values = [v for k, v in rec.query if k == "cursor"]
    return values[-1] if values else FIRST


class PageChain:
    """A handler for FakeService.script: the page for each cursor sent.

    `pages` maps a cursor (FIRST for the first request) to a Reply. A
    cursor nobody scripted gets a 400 error answer of the service.
    """

    def __init__(self, pages: dict) -> None:
        self.pages = pages

    @classmethod
    def linear(cls, sizes: list[int], *, first=FIRST, prefix: str = "c") -> "PageChain":
        """Pages of `sizes` rows linked by the cursors prefix1, prefix2, ...;
        the last page has no next cursor. Rows are numbered across pages."""
        pages = {}
        key = first
        start = 0
        for n, size in enumerate(sizes, 1):
            nxt = f"{prefix}{n}" if n < len(sizes) else None
            rows = [trade_row(start + i) for i in range(size)]
            pages[key] = Reply(200, page_body(rows, nxt, offset=start))
            start += size
            key = nxt
        return cls(pages)

    def __call__(self, rec: Received) -> Reply:
        reply = self.pages.get(cursor_of(rec))
        if reply is None:
            return Reply(400, {"error": "unknown cursor", "code": "invalid_request",
                               "retryable": False, "trace_id": "t-0", "parameter": "cursor"})
        return reply


class Gate:
    """Wraps a handler: holds the answers to the requests it matches until
    `release()`. `arrived` is set when the first held request is in."""

    def __init__(self, handler: Callable[[Received], Reply],
                 hold: Callable[[Received], bool]) -> None:
        self.handler = handler
        self.hold = hold
        self.arrived = threading.Event()
        self._open = threading.Event()

    def release(self) -> None:
        self._open.set()

    def __call__(self, rec: Received) -> Reply:
        if self.hold(rec) and not self._open.is_set():
            self.arrived.set()
            # Blocks the loopback service's thread; only this test's one
            # request is in flight meanwhile.
            self._open.wait(30)
        return self.handler(rec)
