"""Made-up answers of the trading-data service's /v2/ routes for the loopback
service: every record in the service's snake_case object form, all fields
present, from a seed; pages that follow their cursors; single records in
their {"data": ...} envelope.

`install(service, user)` puts default answers for every /v2/ route on a
running FakeService (they survive `reset`, like the other bundled data);
the service's own log records every request that reaches it.
"""
from __future__ import annotations

import random
from typing import Callable

WORDS = ["harbour", "ridge", "lantern", "meadow", "quarry", "tide", "orchard", "summit"]

USER = "0x" + "7e" * 20


def _hex(rng: random.Random, n: int = 40) -> str:
    return "0x" + "".join(rng.choice("0123456789abcdef") for _ in range(n))


def _title(rng: random.Random) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(3)).capitalize() + "?"


def _slug(text: str) -> str:
    return text.lower().rstrip("?").replace(" ", "-")


def _profile(rng: random.Random) -> dict:
    return {"name": rng.choice(WORDS), "pseudonym": rng.choice(WORDS) + "-" + rng.choice(WORDS),
            "bio": "", "profile_image": "", "profile_image_optimized": ""}


def _market(rng: random.Random, i: int) -> dict:
    title = _title(rng)
    return {"condition_id": f"0xc{i:04d}", "token_id": str(10_000 + i), "title": title,
            "slug": _slug(title), "event_slug": _slug(title) + "-event",
            "icon": f"https://img.invalid/{i}.png", "outcome": rng.choice(["Yes", "No"]),
            "outcome_index": i % 2}


# ---------------------------------------------------------------- rows

def make_trades(n: int, seed: int = 11, user: str | None = None) -> list[dict]:
    rng = random.Random(seed)
    out = []
    for i in range(n):
        out.append({**_market(rng, i), **_profile(rng),
                    "proxy_wallet": user or _hex(rng), "side": rng.choice(["BUY", "SELL"]),
                    "size": round(rng.uniform(1, 90), 2), "price": 0.55,
                    "timestamp": 1_790_000_100 + i, "transaction_hash": f"0xt{i:06d}"})
    return out


def make_activity(n: int, seed: int = 12, user: str = USER) -> list[dict]:
    rng = random.Random(seed)
    out = []
    for i in range(n):
        out.append({**_market(rng, i), **_profile(rng), "proxy_wallet": user,
                    "type": rng.choice(["TRADE", "REDEEM", "YIELD"]), "side": "BUY",
                    "is_combo": False, "size": 10.0, "usdc_size": 5.5, "price": 0.55,
                    "timestamp": 1_790_000_200 + i, "transaction_hash": f"0xa{i:06d}"})
    return out


def make_positions(n: int, seed: int = 13, user: str = USER) -> list[dict]:
    rng = random.Random(seed)
    out = []
    for i in range(n):
        m = _market(rng, i)
        out.append({**{k: m[k] for k in ("condition_id", "token_id", "title", "slug",
                                          "event_slug", "icon", "outcome", "outcome_index")},
                    "proxy_wallet": user, "name": rng.choice(WORDS), "profile_image": "",
                    "verified": False, "archived": False, "status": "OPEN",
                    "avg_price": 0.42, "current_price": 0.605, "current_size": 50.0,
                    "total_size": 50.0, "current_value": 30.25, "entry_cost_usdc": 21.0,
                    "entry_fees_usdc": 0.5, "total_cost_usdc": 21.5, "realized_pnl": 0.0,
                    "unrealized_pnl": 9.25, "total_pnl": 9.25, "percent_pnl": 44.05,
                    "percent_realized_pnl": 0.0, "redeemable": False, "mergeable": i % 2 == 1,
                    "negative_risk": False, "opposite_outcome": "No",
                    "opposite_token_id": str(20_000 + i), "end_date": "2027-03-01",
                    "event_id": str(900 + i), "last_event_at": 1_790_000_400 + i})
    return out


def _combo_legs(rng: random.Random, n: int) -> list[dict]:
    legs = []
    for k in range(n):
        title = _title(rng)
        legs.append({"leg_condition_id": f"0xl{k:04d}", "leg_current_price": 0.5,
                     "leg_index": k, "leg_outcome_index": k % 2, "leg_outcome_label": "Yes",
                     "leg_position_id": f"lp{k}", "leg_resolved_at": None, "leg_status": "OPEN",
                     "market": {"category": "weather", "end_date": "2027-01-01",
                                "event": {"event_id": str(700 + k), "event_image": "",
                                          "event_slug": _slug(title), "event_title": title},
                                "group_item_title": None, "icon_url": "", "image_url": "",
                                "line": None, "market_id": str(500 + k), "outcome": "Yes",
                                "outcomes": ["Yes", "No"], "question": title,
                                "slug": _slug(title), "sports_market_type": None,
                                "subcategory": "", "tags": ["made-up"], "title": title}})
    return legs


def make_combo_positions(n: int, seed: int = 14, user: str = USER) -> list[dict]:
    rng = random.Random(seed)
    return [{"combo_condition_id": f"0xcc{i:03d}", "combo_position_id": f"cp{i}",
             "proxy_wallet": user, "status": "OPEN", "current_size": 4.0,
             "entry_avg_price_usdc": 0.25, "entry_cost_usdc": 1.0, "entry_fees_usdc": 0.01,
             "gross_entry_cost_usdc": 1.01, "first_entry_at": "2026-10-01T00:00:00Z",
             "first_entry_at_micros": 1_790_000_000_000_000, "legs": _combo_legs(rng, 2),
             "legs_pending": 2, "legs_resolved": 0, "legs_total": 2, "outcome_index": 0,
             "outcome_label": "Yes", "realized_payout_usdc": 0.0, "redeemable": False,
             "resolved_at": None, "updated_at": "2026-11-01T00:00:00Z",
             "updated_at_micros": 1_790_100_000_000_000} for i in range(n)]


def make_combo_activity(n: int, seed: int = 15, user: str = USER) -> list[dict]:
    rng = random.Random(seed)
    return [{"id": f"ca{i}", "type": "OPEN", "proxy_wallet": user,
             "combo_condition_id": f"0xcc{i:03d}", "combo_position_id": f"cp{i}",
             "amount_usdc": 1.0, "payout_usdc": None, "block_number": 60_000_000 + i,
             "timestamp": 1_790_000_300 + i, "transaction_hash": f"0xca{i:05d}",
             "legs": _combo_legs(rng, 1)} for i in range(n)]


def make_meta_holders(n_tokens: int, seed: int = 16) -> list[dict]:
    rng = random.Random(seed)
    return [{"token_id": str(10_000 + t),
             "holders": [{**_profile(rng), "proxy_wallet": _hex(rng), "token_id": str(10_000 + t),
                          "amount": float(rng.randint(1, 900)), "outcome_index": t % 2,
                          "display_username_public": True, "verified": False,
                          "avg_price": None, "current_price": None, "current_value": None,
                          "entry_cost_usdc": None, "realized_pnl": None, "total_pnl": None,
                          "unrealized_pnl": None} for _ in range(2)]}
            for t in range(n_tokens)]


def make_price_points(n: int) -> list[dict]:
    return [{"timestamp": 1_790_000_000 + 3600 * i, "price": round(0.4 + 0.01 * i, 4),
             "resolution_seconds": 3600} for i in range(n)]


def make_leaderboard(n: int, seed: int = 17) -> list[dict]:
    rng = random.Random(seed)
    return [{"rank": i + 1, "user_id": _hex(rng), "user_name": rng.choice(WORDS),
             "pnl": 50.5 - i, "volume": 1000.0 - i, "profile_image": "", "x_username": "",
             "verified": i == 0} for i in range(n)]


def make_biggest_winners(n: int, seed: int = 18) -> list[dict]:
    rng = random.Random(seed)
    out = []
    for i in range(n):
        title = _title(rng)
        out.append({"win_rank": i + 1, "user_id": _hex(rng), "user_name": rng.choice(WORDS),
                    "profile_image": "", "condition_id": f"0xc{i:04d}", "event_id": 800 + i,
                    "event_slug": _slug(title), "event_title": title, "kind": "position",
                    "position_id": f"p{i}", "initial_value": 10.0, "final_value": 110.0 - i,
                    "pnl": 100.0 - i, "resolved_at": 1_790_000_500 + i})
    return out


def make_builder_standings(n: int) -> list[dict]:
    return [{"rank": i + 1, "builder_code": f"b{i}", "builder_name": WORDS[i % len(WORDS)],
             "profile_image": "", "volume": 900.5 - i, "active_users": 40 - i,
             "verified": i == 0} for i in range(n)]


# ---------------------------------------------------------------- single records

def make_status() -> dict:
    return {"age_seconds": 4, "computed_at": "2026-12-01T00:00:00Z",
            "ingestion": {"chain_id": 4242, "cursors": 3,
                          "lagging": [{"source": "fills", "block": 60_000_000, "behind_max": 2}],
                          "max_synced_block": 60_000_002, "min_synced_block": 60_000_000,
                          "most_lagged": {"source": "fills", "block": 60_000_000,
                                          "behind_max": 2},
                          "network": "made-up"},
            "serving": {"lag_seconds": 4,
                        "mechanisms": [{"name": "cache", "age_seconds": 4, "blocks_behind": 2}],
                        "worst": "cache"}}


def make_value(user: str = USER) -> dict:
    return {"proxy_wallet": user, "value": 812.25}


def make_approvals(user: str = USER) -> dict:
    return {"address": user, "chain_id": 4242, "checked_at": "2026-12-01T00:00:00Z",
            "contracts": [{"id": "exchange", "feature": "trading", "spender": "0x" + "11" * 20,
                           "standard": "fungible", "token": "0x" + "22" * 20, "approved": True,
                           "amount": "max"}]}


def _pnl_point(i: int) -> dict:
    return {"timestamp": 1_790_000_000 + 86_400 * i, "source_block": 60_000_000 + i,
            "trade_count": 3 + i, "volume": 100.0 * i, "volume_usdc": 55.0 * i,
            "realized_pnl": 1.5 * i, "realized_market_pnl": 1.0 * i, "realized_lp_pnl": 0.0,
            "realized_combo_pnl": 0.5 * i}


def make_user_pnl(user: str = USER, n: int = 3) -> dict:
    return {"proxy_wallet": user, "interval": "1m", "fidelity": "1d", "source_fidelity": "1d",
            "points": [_pnl_point(i) for i in range(n)]}


def make_user_stats(user: str = USER) -> dict:
    return {"proxy_wallet": user, "trades": 42, "views": 7, "biggest_win": 120.5,
            "join_date": 1_700_000_000, "all_time_pnl": _pnl_point(9)}


def make_user_volume() -> dict:
    return {"trade_count": 12, "volume": 340.0, "volume_usdc": 180.25}


def make_leaderboard_user(user: str = USER) -> dict:
    return {"user_id": user, "user_name": "tide", "pnl": 12.5, "volume": 300.0,
            "rank_pnl": 4, "rank_volume": 9, "profile_image": "", "x_username": "",
            "verified": False}


def make_live_volume() -> dict:
    return {"conditions": [{"condition_id": "0xc0001", "taker_volume": 200.0},
                           {"condition_id": "0xc0002", "taker_volume": 100.5}],
            "taker_volume_total": 300.5}


def make_open_interest() -> list[dict]:
    return [{"condition_id": "0xc0001", "value": 1234.5},
            {"condition_id": "0xc0002", "value": 0.0}]


def make_resolutions(n: int = 2) -> list[dict]:
    return [{"condition_id": f"0xc{i:04d}", "question_id": f"0xq{i:04d}", "status": "resolved",
             "extended_review": False, "new_version_q": True, "was_disputed": False,
             "was_arbitrated": None, "last_update_timestamp": "1790000000",
             "log_index": str(i), "transaction_hash": f"0xr{i:05d}", "payouts": [1, 0],
             "price": "1", "proposed_price": "1", "reproposed_price": None,
             "market_type": "binary", "reporter": None, "resolution_source": None,
             "resolved_at": "2026-11-20T00:00:00Z", "resolved_block": 60_000_100 + i}
            for i in range(n)]


def make_builder_volume(n: int = 2) -> list[dict]:
    return [{"date": f"2026-11-{i + 1:02d}", "builder_code": f"b{i}",
             "builder_name": WORDS[i % len(WORDS)], "profile_image": "", "volume": 12.5 * (i + 1),
             "active_users": 3 + i, "rank": i + 1, "verified": True} for i in range(n)]


# ---------------------------------------------------------------- answers

def envelope(data) -> dict:
    return {"data": data}


def page_body(rows: list[dict], next_cursor: str | None = None, limit: int | None = None,
              offset: int = 0) -> dict:
    """One page as the service sends it."""
    return {"data": rows,
            "pagination": {"limit": len(rows) if limit is None else limit, "offset": offset,
                           "has_more": next_cursor is not None, "next_cursor": next_cursor}}


def pager(rows: list[dict], size: int = 2) -> Callable:
    """Answers a paged route from `rows`: pages of `limit` rows (`size`
    without one); the cursor is the offset of the page as text ("" or none
    for the first), and the last page names no next cursor."""
    from .server import Reply  # the server's dependencies only when serving

    def answer(rec) -> Reply:
        q = dict(rec.query)
        per = int(q["limit"]) if q.get("limit", "").isdigit() and int(q["limit"]) > 0 else size
        start = int(q["cursor"]) if q.get("cursor", "").isdigit() else 0
        chunk = rows[start:start + per]
        end = start + len(chunk)
        return Reply(200, page_body(chunk, str(end) if end < len(rows) else None, per, start))
    return answer


# Route -> (one-page rows, single-record answer), what `install` serves.
def answers(user: str = USER) -> dict[str, object]:
    return {
        "/v2/trades": make_trades(5, user=user),
        "/v2/activity": make_activity(5, user=user),
        "/v2/positions": make_positions(5, user=user),
        "/v2/positions/combos": make_combo_positions(3, user=user),
        "/v2/activity/combos": make_combo_activity(3, user=user),
        "/v2/holders": make_meta_holders(3),
        "/v2/prices-history": make_price_points(5),
        "/v2/biggest-winners": make_biggest_winners(3),
        "/v2/builders/leaderboard": make_builder_standings(3),
        "/v2/status": make_status(),
        "/v2/value": make_value(user),
        "/v2/approvals": make_approvals(user),
        "/v2/user-pnl": make_user_pnl(user),
        "/v2/user-stats": make_user_stats(user),
        "/v2/user-volume": make_user_volume(),
        "/v2/live-volume": make_live_volume(),
        "/v2/oi": make_open_interest(),
        "/v2/resolutions": make_resolutions(),
        "/v2/builders/volume": make_builder_volume(),
    }


PAGED = ("/v2/trades", "/v2/activity", "/v2/positions", "/v2/positions/combos",
         "/v2/activity/combos", "/v2/holders", "/v2/prices-history", "/v2/biggest-winners",
         "/v2/builders/leaderboard")


def install(service, user: str = USER, page_size: int = 2) -> None:
    """Default answers for every /v2/ route on `service`. Paged routes follow
    their cursors (pages of `page_size` rows without a `limit`); the trader
    board answers one wallet's standing when asked with a `user` pair and
    its pages otherwise."""
    from .server import Reply

    data = answers(user)
    for path in PAGED:
        service.default(path, pager(data[path], page_size))
    for path, record in data.items():
        if path not in PAGED:
            service.default(path, Reply(200, envelope(record)))
    board = pager(make_leaderboard(5), page_size)
    standing = make_leaderboard_user(user)

    def leaderboard(rec) -> Reply:
        if any(k == "user" for k, _ in rec.query):
            return Reply(200, envelope(standing))
        return board(rec)
    service.default("/v2/leaderboard", leaderboard)
