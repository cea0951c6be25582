"""Realistic catalogue markets (and events, tags and a search answer built
from them) for the loopback service and the benchmarks.

Deterministic (seeded): the same markets every run, so the demo prints the
same thing and every reader is measured on the same bytes. Each market has
every member the catalogue sends, camelCase keys, and the catalogue's own
kinds: texts where it sends texts ("volume", "liquidity", "outcomes",
"outcomePrices", "clobTokenIds", dates), floats where it sends floats
("volumeNum", "spread", the price changes), integers for the counters.

    python3 tests/python/fakes/gamma_data.py > markets.json   # 500 markets
"""
from __future__ import annotations

import json
import random
import sys
from datetime import datetime, timedelta, timezone
from typing import Any

SUBJECTS = [
    ("the city council", "pass the transit levy", "Politics"),
    ("the spring rainfall", "exceed the ten-year average", "Weather"),
    ("the championship final", "go to extra time", "Sports"),
    ("the new bridge", "open to traffic", "Infrastructure"),
    ("the central bank", "cut its rate at the next meeting", "Economy"),
    ("the harvest festival", "draw more than 50,000 visitors", "Culture"),
    ("the orbital launch", "lift off on schedule", "Science"),
    ("the river ferry", "resume its winter timetable", "Transport"),
    ("the chess olympiad", "end with a tie-break", "Games"),
    ("the museum's new wing", "welcome its millionth visitor", "Culture"),
]
MONTHS = ["January", "February", "March", "April", "May", "June", "July",
          "August", "September", "October", "November", "December"]
TAGS = [("2", "politics", "Politics"), ("21", "weather", "Weather"),
        ("100", "sports", "Sports"), ("144", "economy", "Economy"),
        ("311", "culture", "Culture"), ("402", "science", "Science"),
        ("1013", "games", "Games"), ("1290", "transport", "Transport")]
COLORS = ["#2E5CFF", "#FF6B2C", "#1FAD5B", "#9B51E0", "#F2C94C"]
CDN = "https://cdn.veltrane.invalid/market-images"


def _hex(rng: random.Random, n: int) -> str:
    return "0x" + "".join(rng.choice("0123456789abcdef") for _ in range(n))


def _address(rng: random.Random) -> str:
    return "0x" + "".join(rng.choice("0123456789abcdefABCDEF") for _ in range(40))


def _token_id(rng: random.Random) -> str:
    return str(rng.randrange(10**75, 10**77))


def _stamp(t: datetime, micros: bool = True) -> str:
    """The catalogue's timestamp text: "2025-01-15T12:34:56.789012Z"."""
    if micros:
        return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def _money(rng: random.Random, top: float) -> float:
    # Heavy-tailed like real volumes: most markets small, a few large.
    return round(top * rng.random() ** 3, 6)


def _tag(rng: random.Random, t: datetime) -> dict[str, Any]:
    tid, slug, label = rng.choice(TAGS)
    return {
        "id": tid, "slug": slug, "label": label, "forceShow": rng.random() < 0.2,
        "publishedAt": t.strftime("%Y-%m-%d %H:%M:%S.%f+00"),
        "createdBy": rng.randrange(1, 40), "updatedBy": rng.randrange(1, 40),
        "createdAt": _stamp(t), "updatedAt": _stamp(t + timedelta(days=rng.randrange(400))),
        "forceHide": False, "isCarousel": rng.random() < 0.1,
    }


def make_market(rng: random.Random, i: int) -> dict[str, Any]:
    subject, event, category = rng.choice(SUBJECTS)
    month = rng.choice(MONTHS)
    question = f"Will {subject} {event} by {month} {rng.randrange(1, 29)}?"
    slug = "-".join(w.strip("?,'.").lower() for w in question.split()) + f"-{i}"
    created = datetime(2024, 1, 1, tzinfo=timezone.utc) + timedelta(
        seconds=rng.randrange(0, 500 * 86400), microseconds=rng.randrange(10**6))
    start = created + timedelta(hours=rng.randrange(1, 72))
    end = start + timedelta(days=rng.randrange(7, 240))
    closed = rng.random() < 0.15
    yes = round(rng.uniform(0.01, 0.99), 3)
    prices = [str(yes), str(round(1 - yes, 3))]
    tokens = [_token_id(rng), _token_id(rng)]
    volume = _money(rng, 5_000_000)
    liquidity = _money(rng, 400_000)
    v24, v1wk, v1mo = (round(volume * f, 6) for f in (0.02 * rng.random(), 0.1, 0.4))
    v1yr = volume
    bid = round(max(0.001, yes - 0.005), 3)
    ask = round(min(0.999, yes + 0.005), 3)
    tag_list = [_tag(rng, created) for _ in range(rng.randrange(0, 3))]
    neg_risk = rng.random() < 0.3
    image = f"{CDN}/{slug[:40]}-{rng.randrange(10**6):06d}.png"
    return {
        "id": str(500000 + i),
        "conditionId": _hex(rng, 64),
        "questionID": _hex(rng, 64),
        "slug": slug,
        "tokens": [
            {"tokenId": tokens[0], "outcome": "Yes", "price": prices[0],
             "winner": closed and yes > 0.5},
            {"tokenId": tokens[1], "outcome": "No", "price": prices[1],
             "winner": closed and yes <= 0.5},
        ],
        "rewards": {"rates": [{"asset_address": _address(rng),
                               "rewards_daily_rate": rng.choice([1, 5, 10, 25])}],
                    "min_size": rng.choice([20, 50, 100]), "max_spread": rng.choice([2, 3.5, 4.5])},
        "minimumOrderSize": "5",
        "minimumTickSize": rng.choice(["0.01", "0.001"]),
        "description": (f"This market will resolve to \"Yes\" if {subject} {event} by "
                        f"{month}, 11:59 PM ET. Otherwise it resolves to \"No\".\n\n"
                        "The resolution source is the official announcement."),
        "category": category,
        "endDateIso": end.strftime("%Y-%m-%d"),
        "startDateIso": start.strftime("%Y-%m-%d"),
        "question": question,
        "minIncentiveSize": "50",
        "maxIncentiveSpread": "0.035",
        "submitted_by": _address(rng),
        "volume24hr": v24,
        "volume1wk": v1wk,
        "volume1mo": v1mo,
        "volume1yr": v1yr,
        "liquidity": f"{liquidity:.4f}",
        "tags": tag_list,
        "negRisk": neg_risk,
        "negRiskMarketId": _hex(rng, 64) if neg_risk else "",
        "negRiskRequestId": _hex(rng, 64) if neg_risk else "",
        "commentCount": rng.randrange(0, 900),
        "twitterCardImage": image,
        "resolutionSource": "https://news.veltrane.invalid/announcements",
        "ammType": "",
        "sponsorName": "",
        "sponsorImage": "",
        "xAxisValue": "",
        "yAxisValue": "",
        "denomationToken": "USDC",
        "fee": "20000000000000000",
        "image": image,
        "icon": image,
        "lowerBound": "",
        "upperBound": "",
        "outcomes": "[\"Yes\", \"No\"]",
        "outcomePrices": json.dumps(prices),
        "volume": f"{volume:.6f}",
        "active": True,
        "marketType": "normal",
        "formatType": "",
        "lowerBoundDate": "",
        "upperBoundDate": "",
        "closed": closed,
        "marketMakerAddress": "",
        "createdBy": rng.randrange(1, 60),
        "updatedBy": rng.randrange(1, 60),
        "createdAt": _stamp(created),
        "updatedAt": _stamp(created + timedelta(minutes=rng.randrange(1, 90000))),
        "closedTime": (end.strftime("%Y-%m-%d %H:%M:%S+00") if closed else None),
        "wideFormat": False,
        "new": rng.random() < 0.05,
        "mailchimpTag": "",
        "featured": rng.random() < 0.05,
        "archived": False,
        "resolvedBy": _address(rng),
        "restricted": True,
        "marketGroup": rng.randrange(0, 200),
        "groupItemTitle": month,
        "groupItemThreshold": str(rng.randrange(0, 12)),
        "umaEndDate": _stamp(end, micros=False) if closed else "",
        "umaResolutionStatus": "resolved" if closed else "",
        "umaEndDateIso": end.strftime("%Y-%m-%d") if closed else "",
        "umaResolutionStatuses": "[\"proposed\", \"resolved\"]" if closed else "[]",
        "enableOrderBook": True,
        "orderPriceMinTickSize": 0.01,
        "orderMinSize": 5,
        "curationOrder": rng.randrange(0, 50),
        "volumeNum": volume,
        "liquidityNum": liquidity,
        "hasReviewedDates": True,
        "readyForCron": True,
        "commentsEnabled": rng.random() < 0.9,
        "gameStartTime": end.strftime("%Y-%m-%d %H:%M:%S+00"),
        "secondsDelay": rng.choice([0, 0, 3, 5]),
        "clobTokenIds": json.dumps(tokens),
        "disqusThread": "",
        "shortOutcomes": "",
        "teamAid": "",
        "teamBid": "",
        "umaBond": "500",
        "umaReward": "5",
        "fpmmLive": True,
        "volume24hrAmm": 0,
        "volume1wkAmm": 0,
        "volume1moAmm": 0,
        "volume1yrAmm": 0,
        "volume24hrClob": v24,
        "volume1wkClob": v1wk,
        "volume1moClob": v1mo,
        "volume1yrClob": v1yr,
        "volumeAmm": 0,
        "volumeClob": volume,
        "liquidityAmm": 0,
        "liquidityClob": liquidity,
        "makerBaseFee": 0,
        "takerBaseFee": 0,
        "customLiveness": 0,
        "acceptingOrders": not closed,
        "notificationsEnabled": True,
        "score": 0,
        "creator": "",
        "ready": False,
        "funded": False,
        "pastSlugs": "",
        "readyTimestamp": _stamp(created),
        "fundedTimestamp": _stamp(created),
        "acceptingOrdersTimestamp": _stamp(start, micros=False),
        "competitive": round(rng.random(), 6),
        "rewardsMinSize": 50,
        "rewardsMaxSpread": 3.5,
        "spread": round(ask - bid, 3),
        "automaticallyResolved": closed,
        "automaticallyActive": True,
        "oneDayPriceChange": round(rng.uniform(-0.05, 0.05), 4),
        "oneHourPriceChange": round(rng.uniform(-0.01, 0.01), 4),
        "oneWeekPriceChange": round(rng.uniform(-0.2, 0.2), 4),
        "oneMonthPriceChange": round(rng.uniform(-0.3, 0.3), 4),
        "oneYearPriceChange": round(rng.uniform(-0.5, 0.5), 4),
        "lastTradePrice": yes,
        "bestBid": bid,
        "bestAsk": ask,
        "clearBookOnStart": True,
        "chartColor": rng.choice(COLORS),
        "seriesColor": "",
        "showGmpSeries": False,
        "showGmpOutcome": False,
        "manualActivation": False,
        "negRiskOther": False,
        "gameId": "",
        "groupItemRange": "",
        "sportsMarketType": "",
        "line": rng.choice([0, 1.5, 2.5, 145.5]),
        "pendingDeployment": False,
        "deploying": False,
        "deployingTimestamp": _stamp(created),
        "scheduleDeploymentTimestamp": _stamp(created),
        "rfqEnabled": False,
        "eventStartTime": _stamp(start, micros=False),
        # The catalogue also nests the market's events; no market field
        # holds them, so readers skip this member whole.
        "events": [{"id": str(20000 + i // 3), "slug": slug[:30], "title": question,
                    "active": True, "closed": closed}],
    }


def make_markets(n: int = 500, seed: int = 11) -> list[dict[str, Any]]:
    rng = random.Random(seed)
    return [make_market(rng, i) for i in range(n)]


def markets_body(n: int = 500, seed: int = 11) -> str:
    """The JSON text of a market-list answer of `n` markets."""
    return json.dumps(make_markets(n, seed), ensure_ascii=False, separators=(",", ":"))


def make_tags(rng: random.Random, n: int) -> list[dict[str, Any]]:
    t = datetime(2024, 3, 1, 9, 30, tzinfo=timezone.utc)
    return [_tag(rng, t + timedelta(days=7 * k)) for k in range(n)]


def make_event(rng: random.Random, i: int, n_markets: int = 2) -> dict[str, Any]:
    """One event with its markets and tags, in the catalogue's object form."""
    subject, event, category = rng.choice(SUBJECTS)
    start = datetime(2025, 1, 1, tzinfo=timezone.utc) + timedelta(hours=rng.randrange(8760))
    end = start + timedelta(days=rng.randrange(7, 200))
    closed = rng.random() < 0.2
    slug = f"{subject}-{event}".replace(" ", "-").replace("'", "").replace(",", "")[:48]
    markets = [make_market(rng, i * 10 + k) for k in range(n_markets)]
    return {
        "id": str(20000 + i),
        "ticker": f"{slug}-{i}",
        "slug": f"{slug}-{i}",
        "title": f"Will {subject} {event}?",
        "description": f"Resolves on the official record of whether {subject} will {event}.",
        "startDate": _stamp(start),
        "creationDate": _stamp(start - timedelta(days=3)),
        "endDate": _stamp(end),
        "image": f"{CDN}/event-{i}.png",
        "icon": f"{CDN}/event-{i}-icon.png",
        "active": not closed,
        "closed": closed,
        "archived": False,
        "new": rng.random() < 0.1,
        "featured": rng.random() < 0.1,
        "restricted": True,
        "liquidity": _money(rng, 250_000.0),
        "volume": _money(rng, 5_000_000.0),
        "openInterest": _money(rng, 100_000.0),
        "category": category,
        "commentCount": rng.randrange(0, 400),
        "markets": markets,
        "tags": make_tags(rng, rng.randrange(1, 3)),
        "series": [],
    }


def make_events(n: int = 20, seed: int = 13) -> list[dict[str, Any]]:
    rng = random.Random(seed)
    return [make_event(rng, i) for i in range(n)]


def search_answer(seed: int = 17) -> dict[str, Any]:
    """A public-search answer: two events, two tags and two profiles (one
    null, as the service sends for a profile it hides)."""
    rng = random.Random(seed)
    events = [make_event(rng, 900 + k, n_markets=1) for k in range(2)]
    profiles = [{"id": "71", "name": "harbour-watcher", "displayUsernamePublic": True,
                 "profileImage": f"{CDN}/p71.png", "pseudonym": "Harbour-Watcher",
                 "bio": "", "proxyWallet": _address(rng)}, None]
    return {"events": events, "tags": make_tags(rng, 2), "profiles": profiles}



class GammaData:
    """The answers of one bundled catalogue service.

    A market list, a list of events (each nesting its own markets), the tag
    list and a public search over them, plus the health check. Lists honour
    `limit`, `offset` and `closed`; single records are found by id or slug.
    """

    def __init__(self, markets: int = 12, events: int = 6, tags: int = 12) -> None:
        self.markets = make_markets(markets)
        self.events = make_events(events)
        # Tags are drawn with repeats; the service lists each one once.
        seen: dict[str, dict[str, Any]] = {}
        for t in make_tags(random.Random(19), tags):
            seen.setdefault(t["id"], t)
        self.tags = list(seen.values())
        self.search = search_answer()

    def install(self, service) -> None:
        # Imported here, not at the top: this file also runs as a plain
        # script (`make bench` writes the market list with it), where the
        # server's dependencies are not needed.
        from .server import Received, Reply

        def page(rows: list[dict[str, Any]], rec: Received) -> Reply:
            q = dict(rec.query)
            if "closed" in q:
                closed = q["closed"] == "true"
                rows = [r for r in rows if r.get("closed") == closed]
            start = int(q.get("offset", 0))
            end = start + int(q["limit"]) if "limit" in q else None
            return Reply(200, rows[start:end])

        def search(rec: Received) -> Reply:
            q = dict(rec.query).get("q", "").lower()
            events = self.search["events"] + self.events
            return Reply(200, {
                "events": [e for e in events if q in e["title"].lower()],
                "tags": [t for t in self.tags if q in t["label"].lower() or q in t["slug"]],
                "profiles": [p for p in self.search["profiles"]
                             if p is not None and q in p["name"].lower()],
            })

        service.default("/markets", lambda rec: page(self.markets, rec))
        service.default("/events", lambda rec: page(self.events, rec))
        service.default("/tags", lambda rec: page(self.tags, rec))
        for kind, rows in (("markets", self.markets), ("events", self.events),
                           ("tags", self.tags)):
            for row in rows:
                service.default(f"/{kind}/{row['id']}", Reply(200, row))
                service.default(f"/{kind}/slug/{row['slug']}", Reply(200, row))
        service.default("/public-search", search)
        service.default("/status", Reply(200, b"OK"))


if __name__ == "__main__":
    sys.stdout.write(markets_body())
