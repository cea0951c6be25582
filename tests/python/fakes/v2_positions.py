"""Second-generation position pages of one wallet, for the demo and the
benchmark: rows as the "/v2/positions" route sends them (snake_case keys,
every field present) and the cursor chain that links the pages."""
from __future__ import annotations

import json
import random

STATUSES = ["OPEN", "REDEEMABLE", "MERGEABLE", "CLOSED"]


def make_v2_positions(n: int, user: str, seed: int = 11) -> list[dict]:
    rnd = random.Random(seed)
    rows = []
    for i in range(n):
        size = round(rnd.uniform(1, 5000), 4)
        avg = round(rnd.uniform(0.01, 0.99), 4)
        cur = round(rnd.uniform(0.01, 0.99), 4)
        cost = round(size * avg, 6)
        value = round(size * cur, 6)
        rows.append({
            "archived": False, "avg_price": avg, "condition_id": f"0x{i:064x}",
            "current_price": cur, "current_size": size, "current_value": value,
            "end_date": "2027-06-30", "entry_cost_usdc": cost,
            "entry_fees_usdc": round(cost * 0.001, 6), "event_id": str(9000 + i // 3),
            "event_slug": f"event-{i // 3}", "icon": f"https://img.veltrane.invalid/{i}.png",
            "last_event_at": 1765000000 + i * 60, "mergeable": i % 7 == 0,
            "name": "", "negative_risk": i % 5 == 0, "opposite_outcome": "No",
            "opposite_token_id": str(10**20 + 2 * i + 1), "outcome": "Yes",
            "outcome_index": 0, "percent_pnl": round((cur - avg) / avg * 100, 4),
            "percent_realized_pnl": 0.0, "profile_image": "", "proxy_wallet": user,
            "realized_pnl": 0.0, "redeemable": i % 11 == 0, "slug": f"market-{i}",
            "status": STATUSES[i % len(STATUSES)], "title": f"Will outcome {i} happen?",
            "token_id": str(10**20 + 2 * i), "total_cost_usdc": cost,
            "total_pnl": round(value - cost, 6), "total_size": size,
            "unrealized_pnl": round(value - cost, 6), "verified": i % 2 == 0,
        })
    return rows


def page_cursor(index: int) -> str:
    return f"p{index}"


def position_pages(rows: list[dict], per_page: int) -> dict[str | None, dict]:
    """The answers of a walk over `rows`, keyed by the cursor that asks for
    each (None for the first page); the last page has no next cursor."""
    pages: dict[str | None, dict] = {}
    count = max(1, -(-len(rows) // per_page))
    for i in range(count):
        last = i == count - 1
        pages[None if i == 0 else page_cursor(i)] = {
            "data": rows[i * per_page:(i + 1) * per_page],
            "pagination": {"limit": per_page, "offset": i * per_page, "has_more": not last,
                           "next_cursor": None if last else page_cursor(i + 1)},
        }
    return pages


def position_page_bodies(rows: list[dict], per_page: int) -> dict[str | None, bytes]:
    return {k: json.dumps(v, separators=(",", ":")).encode()
            for k, v in position_pages(rows, per_page).items()}


def install(service, user: str, n: int = 60, seed: int = 11) -> list[dict]:
    """Answers "/v2/positions?user=..." on a FakeService with the wallet's
    `n` positions, `limit` rows a page (20 when not given), linked by
    cursor; returns the rows."""
    from .server import Reply  # the server's dependencies only when serving

    rows = make_v2_positions(n, user, seed)

    def answer(rec) -> Reply:
        q = dict(rec.query)
        if q.get("user") != user:
            return Reply(200, {"data": [], "pagination": {
                "limit": 0, "offset": 0, "has_more": False, "next_cursor": None}})
        per_page = int(q.get("limit", 20))
        pages = position_pages(rows, per_page)
        page = pages.get(q.get("cursor"))
        if page is None:
            return Reply(400, {"error": "invalid_request", "message": "unknown cursor"})
        return Reply(200, page)

    service.default("/v2/positions", answer)
    return rows
