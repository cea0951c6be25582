"""Made-up trading-data answers for the loopback service: every record in
the service's camelCase object form, all fields present, from a seed."""
from __future__ import annotations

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
