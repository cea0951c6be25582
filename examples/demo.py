"""A tour of the order-book, catalogue and trading-data clients against the
bundled loopback services.

Run with `make demo`. The services are local fakes with realistic answers;
point `base_url` at a real host to use the same code for real.
"""
from __future__ import annotations

import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from services import USER  # noqa: E402
from services import start as start_services  # noqa: E402
from fakes.clob_data import ClobData  # noqa: E402

import _veltrane  # noqa: E402
from _veltrane import (ApiError, ClobClient, ClobClientSync, DataApi, DataApiSync,  # noqa: E402
                       Gamma, GammaSync)


def show_book(book, depth: int = 3) -> None:
    bids = sorted(book.bids, key=lambda lv: float(lv["price"]), reverse=True)[:depth]
    asks = sorted(book.asks, key=lambda lv: float(lv["price"]))[:depth]
    print(f"    {'bid size':>10} {'bid':>7} | {'ask':<7} {'ask size':<10}")
    for b, a in zip(bids, asks):
        print(f"    {b['size']:>10} {b['price']:>7} | {a['price']:<7} {a['size']:<10}")
    print(f"    tick {book.tick_size}, last trade {book.last_trade_price}, "
          f"{len(book.bids)} bids / {len(book.asks)} asks")


async def async_tour(url: str, data: ClobData) -> None:
    print("== asyncio client (ClobClient)")
    clob = ClobClient(base_url=url)
    markets, health = clob.markets(), clob.health()

    print(f"  ping: {await health.ping() * 1000:.2f} ms, server time {(await health.server_time()).time}")
    page = await markets.list()
    print(f"  {len(page.data)} markets, next cursor {page.next_cursor!r}")
    for m in page.data[:3]:
        yes = m["tokens"][0]
        print(f"  - {m['question']}  [{m['category']}] yes at {yes['price']}")

    market = page.data[0]
    token = market["tokens"][0]["token_id"]
    # Many calls at once over one connection pool.
    book, mid, spread, tick, fee, buy, sell = await asyncio.gather(
        markets.order_book(token), markets.midpoint(token), markets.spread(token),
        markets.tick_size(token), markets.fee_rate(token),
        markets.price(token, "BUY"), markets.price(token, "SELL"))
    print(f"\n  order book of {market['question']!r} (Yes):")
    show_book(book)
    print(f"  midpoint {mid.mid}, spread {spread.spread} ({spread.bid} / {spread.ask}), "
          f"tick {tick.minimum_tick_size}, base fee {fee.base_fee}")
    print(f"  best price to buy {buy.price}, to sell {sell.price}")
    quote = await markets.calculate_price(token, "BUY", "100")
    print(f"  quote for buying 100: {quote.price}")

    history = (await markets.prices_history(token)).history
    prices = [pt["p"] for pt in history]
    print(f"  price history: {len(prices)} points, low {min(prices)}, high {max(prices)}")
    print(f"  a record is read-only JSON underneath: {mid!r}")

    try:
        await markets.order_book("no-such-token")
    except ApiError as exc:
        print(f"  an unknown token raises {type(exc).__name__}: {exc}")


def blocking_tour(url: str, data: ClobData) -> None:
    print("\n== blocking client (ClobClientSync), same calls, no event loop")
    clob = ClobClientSync(base_url=url)
    markets = clob.markets()
    token = data.token_ids()[2]
    start = time.perf_counter()
    book = markets.order_book(token)
    mid = markets.midpoint(token)
    last = markets.last_trade_price(token)
    ms = (time.perf_counter() - start) * 1000
    print(f"  book, midpoint and last trade of one token in {ms:.1f} ms:")
    show_book(book, depth=2)
    print(f"  midpoint {mid.mid}, last trade {last.last_trade_price} at {last.timestamp}")
    print(f"  neg risk: {markets.neg_risk(token).neg_risk}")
    found = markets.get_by_token_ids([token])
    print(f"  market of that token: {found.data[0]['question']!r}")
    print(f"  as a dict: {sorted(markets.get(found.data[0]['condition_id']).to_dict())[:6]} ...")


def yes_price(market: dict) -> str:
    # The catalogue sends outcome prices as a JSON text, Yes first.
    return json.loads(market["outcomePrices"])[0]


async def catalogue_tour(url: str) -> None:
    print("\n== catalogue, asyncio client (Gamma)")
    gamma = Gamma(base_url=url)
    # Independent calls at once: open events, a search, the tags, a ping.
    events, found, tags, ping = await asyncio.gather(
        gamma.events().list(limit=3, closed=False),
        gamma.search().public_search("chess"),
        gamma.tags().list(limit=5),
        gamma.health().ping())
    print(f"  ping: {ping * 1000:.2f} ms")
    print(f"  {len(events)} open events and their markets:")
    for event in events:
        print(f"  - {event.title}  (liquidity {event.liquidity:,.0f}, "
              f"open interest {event.open_interest:,.0f})")
        for m in event.markets:
            print(f"      {m['question']}  yes at {yes_price(m)}")
    print(f"  search 'chess': {len(found.events)} events")
    for e in found.events:
        state = "closed" if e["closed"] else "open"
        print(f"      {e['id']} {e['title']}  ({state}, ends {e['endDate'][:10]})")
    print(f"  tags: {', '.join(t.label for t in tags)}")


def catalogue_blocking_tour(url: str) -> None:
    print("\n== catalogue, blocking client (GammaSync)")
    gamma = GammaSync(base_url=url)
    markets = gamma.markets()
    top = markets.list(limit=3)
    for m in top:
        print(f"  - {m.question}  volume {float(m.volume):,.0f}")
    again = markets.get_by_slug(top[0].slug)
    print(f"  by slug: id {again.id}, condition {again.condition_id[:12]}..., "
          f"ends {again.end_date_iso}")
    print(f"  tag 'sports' has id {gamma.tags().get_by_slug('sports').id}")


async def trading_tour(url: str) -> None:
    print("\n== trading data, asyncio client (DataApi)")
    user = DataApi(base_url=url).user(USER)
    positions, trades, traded = await asyncio.gather(
        user.list_positions(limit=4), user.trades(limit=3), user.traded())
    print(f"  {USER[:10]}... traded in {traded.traded} markets; open positions:")
    for p in positions:
        print(f"  - {p.title} {p.outcome}: {p.size:,.2f} shares, worth {p.current_value:,.2f}"
              f" (pnl {p.cash_pnl:+,.2f})")
    print("  recent trades:")
    for t in trades:
        print(f"      {t.side:<4} {t.size:>6.2f} at {t.price} in {t.title!r}")


def trading_blocking_tour(url: str) -> None:
    print("\n== trading data, blocking client (DataApiSync)")
    data = DataApiSync(base_url=url)
    [value] = data.user(USER).positions_value()
    print(f"  value of the positions: {value.value:,.2f}")
    top = data.leaderboard().get(limit=3)
    print("  leaderboard: " + ", ".join(f"{r.rank}. {r.user_name} (pnl {r.pnl:,.1f})"
                                        for r in top))
    print(f"  ping: {data.health().ping() * 1000:.2f} ms")


async def v2_tour(url: str) -> None:
    print("\n== trading data, second generation (DataApi().v2())")
    v2 = DataApi(base_url=url).v2()
    pages = rows = 0
    worth = 0.0
    # Every page of the wallet's positions, following the cursors.
    async for page in v2.iter_positions(user=USER, limit=20):
        pages += 1
        rows += len(page.data)
        worth += sum(p.current_value for p in page.data)
    print(f"  walked {pages} pages: {rows} positions worth {worth:,.2f}")
    status, value, first = await asyncio.gather(
        v2.status(), v2.value(USER), v2.positions(user=USER, limit=3))
    print(f"  portfolio value {value.value:,.2f}; data {status.age_seconds} s old")
    for p in first.data:
        print(f"  - {p.title} {p.outcome}: {p.current_size:,.2f} shares, pnl {p.total_pnl:+,.2f}")
    print(f"  first page: {first.pagination!r}")


def v2_blocking_tour(url: str) -> None:
    print("\n== trading data, second generation, blocking (DataApiSync().v2())")
    v2 = DataApiSync(base_url=url).v2()
    trades = [t for page in v2.iter_trades(user=USER) for t in page.data]
    print(f"  {len(trades)} trades of the wallet, newest first:")
    for t in trades[:3]:
        print(f"      {t.side:<4} {t.size:>6.2f} at {t.price} in {t.title!r}")
    stats = v2.user_stats(USER)
    print(f"  user stats: {stats.trades} trades" if stats else "  user stats: unknown wallet")


def main() -> None:
    services = start_services()
    service, data = services.clob, services.clob_data
    catalogue, trading = services.gamma, services.data
    print(f"bundled order-book service on {service.url}, catalogue on {catalogue.url},"
          f" trading data on {trading.url}\n")
    try:
        asyncio.run(async_tour(service.url, data))
        blocking_tour(service.url, data)
        asyncio.run(catalogue_tour(catalogue.url))
        catalogue_blocking_tour(catalogue.url)
        asyncio.run(trading_tour(trading.url))
        trading_blocking_tour(trading.url)
        asyncio.run(v2_tour(trading.url))
        v2_blocking_tour(trading.url)
        print(f"\nthe services saw {len(service.requests())}, "
              f"{len(catalogue.requests())} and {len(trading.requests())} requests; "
              f"module exports {len(_veltrane.__all__)} names")
    finally:
        services.stop()


if __name__ == "__main__":
    main()
