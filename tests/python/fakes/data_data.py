"""Made-up trading-data answers for the loopback service: every record in
the service's camelCase object form, all fields present, from a seed."""
from __future__ import annotations

import json
import random

WORDS = ["harbour", "ridge", "lantern", "meadow", "quarry", "tide", "orchard", "summit"]


def _wallet(rng: random.Random) -> str:
    return "0x" + "".join(rng.choice("0123456789abcdef") for _ in range(40))


def _title(rng: random.Random) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(3)).capitalize() + "?"


def _slug(title: str) -> str:
    return title.lower().rstrip("?").replace(" ", "-")


def _market(rng: random.Random, i: int) -> dict:
    title = _title(rng)
    return {"asset": str(10_000 + i), "conditionId": f"0xc{i:04d}", "title": title,
            "slug": _slug(title), "icon": f"https://img.invalid/{i}.png",
            "eventSlug": _slug(title) + "-event", "outcome": rng.choice(["Yes", "No"]),
            "outcomeIndex": rng.randint(0, 1)}


def make_positions(n: int, seed: int = 1) -> list[dict]:
    rng = random.Random(seed)
    out = []
    for i in range(n):
        m = _market(rng, i)
        out.append({"proxyWallet": _wallet(rng), **{k: m[k] for k in ("asset", "conditionId")},
                    "size": round(rng.uniform(1, 500), 2), "avgPrice": 0.42,
                    "initialValue": 21.0, "grossInitialValue": 21.5, "entryFeesUsdc": 0.5,
                    "currentValue": 30.25, "cashPnl": 9.25, "percentPnl": 44.05,
                    "totalBought": 50.0, "realizedPnl": 0.0, "percentRealizedPnl": 0.0,
                    "curPrice": 0.605, "redeemable": False, "mergeable": i % 2 == 1,
                    "title": m["title"], "slug": m["slug"], "icon": m["icon"],
                    "eventSlug": m["eventSlug"], "outcome": m["outcome"],
                    "outcomeIndex": m["outcomeIndex"], "oppositeOutcome": "No",
                    "oppositeAsset": str(20_000 + i), "endDate": "2027-03-01",
                    "negativeRisk": False})
    return out


def make_closed_positions(n: int, seed: int = 2) -> list[dict]:
    rng = random.Random(seed)
    out = []
    for i in range(n):
        m = _market(rng, i)
        out.append({"proxyWallet": _wallet(rng), "asset": m["asset"],
                    "conditionId": m["conditionId"], "avgPrice": 0.3, "totalBought": 12.0,
                    "realizedPnl": 4.5, "curPrice": 1.0, "timestamp": 1_790_000_000 + i,
                    "title": m["title"], "slug": m["slug"], "icon": m["icon"],
                    "eventSlug": m["eventSlug"], "outcome": m["outcome"],
                    "outcomeIndex": m["outcomeIndex"], "oppositeOutcome": "No",
                    "oppositeAsset": str(20_000 + i), "endDate": "2026-12-31"})
    return out


def make_trades(n: int, seed: int = 3) -> list[dict]:
    rng = random.Random(seed)
    out = []
    for i in range(n):
        m = _market(rng, i)
        out.append({"proxyWallet": _wallet(rng), "side": rng.choice(["BUY", "SELL"]),
                    "asset": m["asset"], "conditionId": m["conditionId"],
                    "size": round(rng.uniform(1, 90), 2), "price": 0.55,
                    "timestamp": 1_790_000_100 + i, "title": m["title"], "slug": m["slug"],
                    "icon": m["icon"], "eventSlug": m["eventSlug"], "outcome": m["outcome"],
                    "outcomeIndex": m["outcomeIndex"], "name": rng.choice(WORDS),
                    "pseudonym": rng.choice(WORDS) + "-" + rng.choice(WORDS), "bio": "",
                    "profileImage": "", "profileImageOptimized": "",
                    "transactionHash": f"0xt{i:06d}"})
    return out


def make_activity(n: int, seed: int = 4) -> list[dict]:
    rng = random.Random(seed)
    out = []
    for i in range(n):
        m = _market(rng, i)
        out.append({"proxyWallet": _wallet(rng), "timestamp": 1_790_000_200 + i,
                    "conditionId": m["conditionId"], "type": rng.choice(["TRADE", "REDEEM"]),
                    "size": 10.0, "usdcSize": 5.5, "transactionHash": f"0xa{i:06d}",
                    "price": 0.55, "asset": m["asset"], "side": "BUY",
                    "outcomeIndex": m["outcomeIndex"], "title": m["title"], "slug": m["slug"],
                    "icon": m["icon"], "outcome": m["outcome"], "name": rng.choice(WORDS),
                    "pseudonym": rng.choice(WORDS), "bio": "", "profileImage": "",
                    "profileImageOptimized": ""})
    return out


def make_holders(n_tokens: int, seed: int = 5) -> list[dict]:
    rng = random.Random(seed)
    return [{"token": str(10_000 + t),
             "holders": [{"proxyWallet": _wallet(rng), "bio": "", "asset": str(10_000 + t),
                          "pseudonym": rng.choice(WORDS), "amount": float(rng.randint(1, 900)),
                          "displayUsernamePublic": True, "outcomeIndex": t % 2,
                          "name": rng.choice(WORDS), "profileImage": "",
                          "profileImageOptimized": "", "verified": False}
                         for _ in range(2)]}
            for t in range(n_tokens)]


def make_rankings(n: int, seed: int = 6) -> list[dict]:
    rng = random.Random(seed)
    return [{"rank": str(i + 1), "proxyWallet": _wallet(rng), "userName": rng.choice(WORDS),
             "vol": 1000.0 - i, "pnl": 50.5 - i, "profileImage": "", "xUsername": "",
             "verifiedBadge": i == 0} for i in range(n)]


def make_builder_rankings(n: int) -> list[dict]:
    return [{"rank": str(i + 1), "builder": WORDS[i % len(WORDS)], "volume": 900.5 - i,
             "activeUsers": 40 - i, "verified": i == 0, "builderLogo": None} for i in range(n)]


def make_builder_volumes(n: int) -> list[dict]:
    return [{"dt": f"2026-11-{i + 1:02d}", "builder": WORDS[i % len(WORDS)],
             "builderLogo": "https://img.invalid/b.png", "verified": True, "volume": 12.5 * (i + 1),
             "activeUsers": 3 + i, "rank": str(i + 1)} for i in range(n)]


def make_live_volume() -> list[dict]:
    return [{"total": 300.5, "markets": [{"market": "0xc0001", "value": 200.0},
                                         {"market": "0xc0002", "value": 100.5}]}]


def make_open_interest() -> list[dict]:
    return [{"market": "0xc0001", "value": 1234.5}, {"market": "0xc0002", "value": 0.0}]


def make_user_positions(n: int, user: str, seed: int = 7) -> list[dict]:
    """One user's open positions as the service lists them: the rows of
    `make_positions` under the user's wallet, with amounts that differ from
    row to row."""
    rng = random.Random(seed)
    out = []
    for row in make_positions(n, seed):
        size = row["size"]
        avg = round(rng.uniform(0.01, 0.99), 4)
        cur = round(rng.uniform(0.001, 0.999), 4)
        initial = round(size * avg, 6)
        current = round(size * cur, 6)
        bought = round(size * rng.uniform(1.0, 1.6), 6)
        realized = round(rng.uniform(-20, 40), 6)
        row.update({"proxyWallet": user, "avgPrice": avg, "curPrice": cur,
                    "initialValue": initial, "grossInitialValue": round(initial * 1.01, 6),
                    "entryFeesUsdc": round(initial * 0.01, 6), "currentValue": current,
                    "cashPnl": round(current - initial, 6),
                    "percentPnl": round((current - initial) / initial * 100, 6),
                    "totalBought": bought, "realizedPnl": realized,
                    "percentRealizedPnl": round(realized / bought * 100, 6),
                    "redeemable": cur > 0.99})
        out.append(row)
    return out


def positions_body(n: int = 500, user: str = "0x" + "5a" * 20, seed: int = 7) -> bytes:
    """The JSON text of a positions answer of `n` rows of one user."""
    return json.dumps(make_user_positions(n, user, seed), separators=(",", ":")).encode()


def install(service, user: str, n_positions: int = 12, n_trades: int = 8) -> None:
    """Answers for the routes the demo calls, for one user: positions and
    their value, trades, activity, the leaderboard, open interest and the
    root path the health check pings."""
    from .server import Reply  # the server's dependencies only when serving

    positions = make_user_positions(n_positions, user)
    trades = make_trades(n_trades)
    for t in trades:
        t["proxyWallet"] = user

    def page(rows: list[dict]):
        def answer(rec) -> Reply:
            q = dict(rec.query)
            start = int(q.get("offset", 0))
            end = start + int(q["limit"]) if "limit" in q else None
            return Reply(200, rows[start:end])
        return answer

    value = round(sum(p["currentValue"] for p in positions), 6)
    service.default("/positions", page(positions))
    service.default("/value", Reply(200, [{"user": user, "value": value}]))
    service.default("/trades", page(trades))
    service.default("/activity", page(make_activity(n_trades)))
    service.default("/traded", Reply(200, {"user": user, "traded": len(positions)}))
    service.default("/v1/leaderboard", page(make_rankings(10)))
    service.default("/oi", Reply(200, make_open_interest()))
    service.default("/", Reply(200, {"data": "OK"}))
