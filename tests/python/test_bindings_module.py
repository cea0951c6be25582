"""The module itself: import, registration order, exception classes and the
shape of the record classes."""
import builtins
import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

import _veltrane

EXCEPTIONS = [
    "VeltraneError",
    "ApiError",
    "AuthenticationError",
    "ValidationError",
    "RateLimitError",
    "NetworkError",
    "TimeoutError",
]

# Registration order and attributes of the order-book record classes.
CLOB_RECORDS = {
    "ClobMarket": [
        "condition_id", "question_id", "tokens", "rewards", "minimum_order_size",
        "minimum_tick_size", "description", "category", "end_date_iso", "question",
        "active", "closed", "archived", "neg_risk", "neg_risk_market_id",
        "enable_order_book",
    ],
    "ClobMarketToken": ["token_id", "outcome", "price", "winner"],
    "ListMarketsResponse": ["data", "next_cursor"],
    "OrderBook": [
        "market", "asset_id", "bids", "asks", "timestamp", "hash", "min_order_size",
        "tick_size", "neg_risk", "last_trade_price",
    ],
    "OrderLevel": ["price", "size"],
    "PriceResponse": ["price"],
    "MidpointResponse": ["mid"],
    "PriceHistoryPoint": ["timestamp", "price"],
    "PricesHistoryResponse": ["history"],
    "NegRiskResponse": ["neg_risk"],
    "FeeRateResponse": ["base_fee"],
    "TickSizeResponse": ["minimum_tick_size"],
    "SpreadResponse": ["token_id", "spread", "bid", "ask"],
    "LastTradePriceResponse": ["token_id", "last_trade_price", "timestamp"],
    "CalculatePriceResponse": ["price"],
    "ServerTimeResponse": ["time"],
}


# Registration order and attributes of the catalogue record classes; they
# come right after the exceptions.
CATALOGUE_RECORDS = {
    "Market": [
        "id", "condition_id", "slug", "question", "description", "category", "active",
        "closed", "archived", "question_id", "tokens", "tags", "neg_risk", "volume",
        "liquidity", "volume_num", "liquidity_num", "end_date_iso", "start_date_iso",
        "volume_24hr", "volume_1wk", "volume_1mo", "volume_1yr", "submitted_by",
        "denomination_token", "image", "icon", "outcomes", "outcome_prices",
        "last_trade_price", "best_bid", "best_ask", "spread", "one_day_price_change",
        "one_week_price_change", "created_at", "updated_at", "closed_time",
        "market_maker_address", "clob_token_ids", "enable_order_book", "accepting_orders",
        "comment_count", "featured", "restricted",
    ],
    "MarketToken": ["token_id", "outcome", "price", "winner"],
    "Event": [
        "id", "ticker", "slug", "title", "subtitle", "description", "start_date", "end_date",
        "image", "icon", "active", "closed", "archived", "featured", "restricted", "liquidity",
        "open_interest", "volume_24hr", "volume_1wk", "volume_1mo", "markets", "tags", "series",
        "neg_risk", "neg_risk_market_id", "created_at", "updated_at", "category",
        "comments_enabled", "competitive",
    ],
    "SeriesInfo": [
        "id", "slug", "title", "ticker", "series_type", "recurrence", "image", "icon", "active",
        "closed", "archived", "volume_24hr", "comment_count",
    ],
    "SeriesData": [
        "id", "slug", "title", "description", "image", "icon", "active", "closed", "archived",
        "tags", "volume", "liquidity", "events", "competitive",
    ],
    "Tag": ["id", "slug", "label", "force_show", "force_hide", "is_carousel", "created_at",
            "updated_at"],
    "RelatedTag": ["id", "tag_id", "related_tag_id", "rank"],
    "SportMetadata": ["id", "sport", "image", "resolution", "ordering", "tags", "series"],
    "Team": ["id", "name", "league", "record", "logo", "abbreviation", "alias", "created_at",
             "updated_at"],
    "Comment": [
        "id", "body", "parent_entity_type", "parent_entity_id", "parent_comment_id",
        "user_address", "reply_address", "created_at", "updated_at", "profile", "reactions",
        "report_count", "reaction_count",
    ],
    "CommentProfile": [
        "name", "pseudonym", "display_username_public", "bio", "is_mod", "is_creator",
        "proxy_wallet", "base_address", "profile_image", "profile_image_optimized", "positions",
    ],
    "CommentReaction": ["id", "comment_id", "reaction_type", "icon", "user_address",
                        "created_at", "profile"],
    "CommentPosition": ["token_id", "position_size"],
    "CountResponse": ["count"],
    "Cursor": ["next_cursor"],
    "SearchResponse": ["profiles", "events", "tags"],
    "SearchProfile": ["name", "display_username_public", "profile_image", "pseudonym", "bio",
                      "proxy_wallet"],
    "UserResponse": [
        "proxy", "name", "created_at", "profile_image", "display_username_public", "bio",
        "pseudonym", "x_username", "discord_username", "verified_badge", "taker_tier",
        "taker_tier_name", "weighted_volume", "users",
    ],
    "UserInfo": ["id", "creator", "moderator", "community_mod"],
}

# Registration order and attributes of the first-generation trading-data
# record classes; they come right after the catalogue's.
DATA_RECORDS = {
    "Position": [
        "proxy_wallet", "asset", "condition_id", "size", "avg_price", "initial_value",
        "gross_initial_value", "entry_fees_usdc", "current_value", "cash_pnl", "percent_pnl",
        "total_bought", "realized_pnl", "percent_realized_pnl", "cur_price", "redeemable",
        "mergeable", "title", "slug", "icon", "event_slug", "outcome", "outcome_index",
        "opposite_outcome", "opposite_asset", "end_date", "negative_risk",
    ],
    "ClosedPosition": [
        "proxy_wallet", "asset", "condition_id", "avg_price", "total_bought", "realized_pnl",
        "cur_price", "timestamp", "title", "slug", "icon", "event_slug", "outcome",
        "outcome_index", "opposite_outcome", "opposite_asset", "end_date",
    ],
    "Trade": [
        "proxy_wallet", "side", "asset", "condition_id", "size", "price", "timestamp", "title",
        "slug", "icon", "event_slug", "outcome", "outcome_index", "name", "pseudonym",
        "transaction_hash",
    ],
    "Activity": [
        "proxy_wallet", "timestamp", "condition_id", "activity_type", "size", "usdc_size",
        "transaction_hash", "price", "asset", "side", "outcome_index", "title", "slug", "icon",
        "outcome",
    ],
    "UserValue": ["user", "value"],
    "OpenInterest": ["market", "value"],
    "UserTraded": ["user", "traded"],
    "MarketHolders": ["token", "holders"],
    "Holder": [
        "proxy_wallet", "bio", "asset", "pseudonym", "amount", "display_username_public",
        "outcome_index", "name", "profile_image", "verified",
    ],
    "TraderRanking": [
        "rank", "proxy_wallet", "user_name", "vol", "pnl", "profile_image", "x_username",
        "verified_badge",
    ],
    "BuilderRanking": ["rank", "builder", "volume", "active_users", "verified", "builder_logo"],
    "BuilderVolume": [
        "dt", "builder", "builder_logo", "verified", "volume", "active_users", "rank",
    ],
    "LiveVolume": ["total", "markets"],
    "MarketVolume": ["market", "value"],
    "HealthResponse": ["data"],
}

RECORDS = {**CATALOGUE_RECORDS, **DATA_RECORDS, **CLOB_RECORDS}

# The record classes of the submodule `v2`, in registration order, with
# their attributes in the order each class defines them.
V2_RECORDS = {
    "Approvals": ["address", "chain_id", "checked_at", "contracts"],
    "Position": [
        "archived", "avg_price", "condition_id", "current_price", "current_size",
        "current_value", "end_date", "entry_cost_usdc", "entry_fees_usdc", "event_id",
        "event_slug", "icon", "last_event_at", "mergeable", "name", "negative_risk",
        "opposite_outcome", "opposite_token_id", "outcome", "outcome_index", "percent_pnl",
        "percent_realized_pnl", "profile_image", "proxy_wallet", "realized_pnl", "redeemable",
        "slug", "status", "title", "token_id", "total_cost_usdc", "total_pnl", "total_size",
        "unrealized_pnl", "verified"],
    "ComboPosition": [
        "combo_condition_id", "combo_position_id", "current_size", "entry_avg_price_usdc",
        "entry_cost_usdc", "entry_fees_usdc", "first_entry_at", "first_entry_at_micros",
        "gross_entry_cost_usdc", "legs", "legs_pending", "legs_resolved", "legs_total",
        "outcome_index", "outcome_label", "proxy_wallet", "realized_payout_usdc", "redeemable",
        "resolved_at", "status", "updated_at", "updated_at_micros"],
    "UserPnlSeries": ["fidelity", "interval", "points", "proxy_wallet", "source_fidelity"],
    "UserStats": ["all_time_pnl", "biggest_win", "join_date", "proxy_wallet", "trades", "views"],
    "UserVolume": ["trade_count", "volume", "volume_usdc"],
    "PortfolioValue": ["proxy_wallet", "value"],
    "Activity": [
        "bio", "condition_id", "event_slug", "icon", "is_combo", "name", "outcome",
        "outcome_index", "price", "profile_image", "profile_image_optimized", "proxy_wallet",
        "pseudonym", "side", "size", "slug", "timestamp", "title", "token_id",
        "transaction_hash", "activity_type", "usdc_size"],
    "ComboActivity": [
        "amount_usdc", "block_number", "combo_condition_id", "combo_position_id", "id", "legs",
        "payout_usdc", "proxy_wallet", "timestamp", "transaction_hash", "combo_activity_type"],
    "Trade": [
        "bio", "condition_id", "event_slug", "icon", "name", "outcome", "outcome_index",
        "price", "profile_image", "profile_image_optimized", "proxy_wallet", "pseudonym",
        "side", "size", "slug", "timestamp", "title", "token_id", "transaction_hash"],
    "MetaHolder": ["holders", "token_id"],
    "LiveVolume": ["conditions", "taker_volume_total"],
    "OpenInterest": ["condition_id", "value"],
    "PricePoint": ["price", "resolution_seconds", "timestamp"],
    "Resolution": [
        "condition_id", "extended_review", "last_update_timestamp", "log_index", "market_type",
        "new_version_q", "payouts", "price", "proposed_price", "question_id", "reporter",
        "reproposed_price", "resolution_source", "resolved_at", "resolved_block", "status",
        "transaction_hash", "was_arbitrated", "was_disputed"],
    "BiggestWinner": [
        "condition_id", "event_id", "event_slug", "event_title", "final_value", "initial_value",
        "kind", "pnl", "position_id", "profile_image", "resolved_at", "user_id", "user_name",
        "win_rank"],
    "BuilderStanding": [
        "active_users", "builder_code", "builder_name", "profile_image", "rank", "verified",
        "volume"],
    "BuilderVolumePoint": [
        "active_users", "builder_code", "builder_name", "date", "profile_image", "rank",
        "verified", "volume"],
    "LeaderboardEntry": [
        "pnl", "profile_image", "rank", "user_id", "user_name", "verified", "volume",
        "x_username"],
    "LeaderboardUserEntry": [
        "pnl", "profile_image", "rank_pnl", "rank_volume", "user_id", "user_name", "verified",
        "volume", "x_username"],
    "ServiceStatus": ["age_seconds", "computed_at", "ingestion", "serving"],
    "Pagination": ["has_more", "limit", "next_cursor", "offset"],
}

# The rest of `v2`, after its record classes.
V2_CLASSES = ["DataV2", "DataV2Sync", "Page", "PageIterator", "PageIteratorSync"]

# Registration order of the client classes: the catalogue's (after the
# order-book records: the two roots, the nine awaitable sub-APIs, then their
# nine blocking twins in the same order), the trading-data service's (each
# class followed by its twin), then the order-book's.
CATALOGUE_SUB_APIS = ["GammaMarkets", "GammaEvents", "GammaSeries", "GammaTags", "GammaComments",
                      "GammaSports", "GammaSearch", "GammaUser", "GammaHealth"]
CLIENT_CLASSES = [
    "Gamma", "GammaSync", *CATALOGUE_SUB_APIS, *(name + "Sync" for name in CATALOGUE_SUB_APIS),
    "DataApi", "DataApiSync", "DataApiUser", "DataApiUserSync", "DataApiTrades",
    "DataApiTradesSync", "DataApiHolders", "DataApiHoldersSync", "DataApiOpenInterest",
    "DataApiOpenInterestSync", "DataApiLiveVolume", "DataApiLiveVolumeSync",
    "DataApiLeaderboard", "DataApiLeaderboardSync", "DataApiBuilders", "DataApiBuildersSync",
    "DataApiHealth", "DataApiHealthSync",
    "ClobClient", "ClobClientSync", "ClobMarkets", "ClobMarketsSync", "ClobHealth",
    "ClobHealthSync",
]


def run_python(code: str) -> str:
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


# ---- module -------------------------------------------------------------------

def test_module_documentation_is_empty_text():
    assert _veltrane.__doc__ == ""


def test_all_begins_with_the_exceptions_and_ends_with_v2():
    names = _veltrane.__all__
    assert isinstance(names, list)
    assert names[:7] == EXCEPTIONS
    assert names[-1] == "v2"
    assert len(names) == len(set(names))
    assert names == EXCEPTIONS + list(RECORDS) + CLIENT_CLASSES + ["v2"]
    for name in names:
        assert hasattr(_veltrane, name)


def test_order_book_records_are_registered_together_in_order():
    names = _veltrane.__all__
    start = names.index("ClobMarket")
    assert names[start:start + len(CLOB_RECORDS)] == list(CLOB_RECORDS)


def test_client_classes_follow_the_order_book_records_in_order():
    names = _veltrane.__all__
    last_record = names.index(list(CLOB_RECORDS)[-1])
    assert names[last_record + 1:last_record + 1 + len(CLIENT_CLASSES)] == CLIENT_CLASSES
    assert names[last_record + 1 + len(CLIENT_CLASSES)] == "v2"


def test_catalogue_records_follow_the_exceptions_in_order():
    names = _veltrane.__all__
    assert names[7:7 + len(CATALOGUE_RECORDS)] == list(CATALOGUE_RECORDS)


def test_record_classes_are_registered_in_order_after_the_exceptions():
    # exceptions, catalogue records, trading-data records, order-book records
    names = _veltrane.__all__
    assert names[:len(EXCEPTIONS) + len(RECORDS)] == EXCEPTIONS + list(RECORDS)


def test_v2_registers_its_records_then_its_clients_and_pages():
    assert _veltrane.v2.__all__ == list(V2_RECORDS) + V2_CLASSES
    assert len(_veltrane.__all__) == 102
    for name in V2_RECORDS:
        assert getattr(_veltrane.v2, name).__name__ == name


@pytest.mark.parametrize("name", ["Trade", "Activity", "Position", "LiveVolume", "OpenInterest"])
def test_v2_records_sharing_a_name_are_other_classes(name):
    first, second = getattr(_veltrane, name), getattr(_veltrane.v2, name)
    assert first is not second
    assert (first.__name__, first.__qualname__, first.__module__) == (
        second.__name__, second.__qualname__, second.__module__)
    assert not issubclass(first, second) and not issubclass(second, first)


def test_v2_is_an_attribute_not_an_importable_module():
    from _veltrane import v2

    assert v2 is _veltrane.v2
    assert v2.__name__ == "v2"
    assert "v2" not in sys.modules and "_veltrane.v2" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("_veltrane.v2")


def test_second_module_object_shares_the_classes():
    spec = importlib.util.find_spec("_veltrane")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other is not _veltrane
    assert other.__all__ == _veltrane.__all__
    assert other.__all__ is not _veltrane.__all__
    assert other.v2 is not _veltrane.v2
    for name in EXCEPTIONS + list(RECORDS) + CLIENT_CLASSES:
        assert getattr(other, name) is getattr(_veltrane, name)


def test_import_starts_no_thread():
    out = run_python("""
        import os
        before = len(os.listdir("/proc/self/task"))
        import _veltrane
        after = len(os.listdir("/proc/self/task"))
        print(before, after)
    """)
    before, after = out.split()
    assert before == after


# ---- exception classes ------------------------------------------------------------

@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_class_names(name):
    cls = getattr(_veltrane, name)
    assert cls.__module__ == "veltrane"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__doc__ is None


def test_exception_hierarchy():
    base = _veltrane.VeltraneError
    assert base.__bases__ == (Exception,)
    subclasses = [getattr(_veltrane, n) for n in EXCEPTIONS[1:]]
    for cls in subclasses:
        assert cls.__bases__ == (base,)
        for other in subclasses:
            assert (cls is other) == issubclass(cls, other)


def test_timeout_error_is_not_the_builtin_one():
    ours = _veltrane.TimeoutError
    assert ours is not builtins.TimeoutError
    assert not issubclass(ours, builtins.TimeoutError)
    with pytest.raises(ours):
        try:
            raise ours("Request timeout")
        except builtins.TimeoutError:  # pragma: no cover - must not catch it
            pytest.fail("the built-in handler caught the module's TimeoutError")


# ---- record classes -------------------------------------------------------------

@pytest.mark.parametrize("module,name,attrs",
                         [(_veltrane, n, a) for n, a in RECORDS.items()]
                         + [(_veltrane.v2, n, a) for n, a in V2_RECORDS.items()],
                         ids=lambda x: getattr(x, "__name__", None) if not isinstance(x, list) else "")
def test_record_class_shape(module, name, attrs):
    cls = getattr(module, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__doc__ is None
    assert cls.__bases__ == (object,)
    # in the order the class defines them
    own = [k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
    assert own == attrs
    for attr in attrs:
        assert vars(cls)[attr].__doc__ == ""
    assert cls.to_dict.__text_signature__ == "($self)"
    assert cls.to_dict.__doc__ is None
    assert "__repr__" in vars(cls) and "__str__" in vars(cls)


@pytest.mark.parametrize("call", [
    lambda c: c(),
    lambda c: c(1, 2),
    lambda c: c(key="value"),
    lambda c: c.__new__(c),
], ids=["no-args", "positional", "keyword", "__new__"])
@pytest.mark.parametrize("module,name", [(_veltrane, n) for n in RECORDS]
                         + [(_veltrane.v2, n) for n in V2_RECORDS],
                         ids=lambda x: getattr(x, "__name__", x))
def test_record_class_cannot_be_instantiated(module, name, call):
    cls = getattr(module, name)
    with pytest.raises(TypeError) as err:
        call(cls)
    assert str(err.value) == f"cannot create 'builtins.{name}' instances"


def test_instantiation_message_follows_the_class_module():
    cls = _veltrane.OrderBook
    cls.__module__ = "elsewhere"
    try:
        with pytest.raises(TypeError, match=r"^cannot create 'elsewhere\.OrderBook' instances$"):
            cls()
    finally:
        cls.__module__ = "builtins"
    assert cls.__module__ == "builtins"


def test_record_class_cannot_be_subclassed():
    with pytest.raises(TypeError):
        class Derived(_veltrane.OrderBook):  # noqa: F841
            pass


def test_threads_do_not_grow_with_client_objects(fake):
    """Clients share a fixed set of exchange threads: 256 client objects of
    each kind, every one with a request done, start no thread of their own."""
    from fakes import Reply

    fake.script("/midpoint", Reply(200, {"mid": "0.5"}))
    out = run_python(f"""
        import asyncio, os
        import _veltrane as v

        url = "{fake.url}"
        def threads():
            return len(os.listdir("/proc/self/task"))

        v.ClobClientSync(base_url=url).markets().midpoint("t")
        before = threads()
        clients = [v.ClobClientSync(base_url=url) for _ in range(256)]
        for c in clients:
            c.markets().midpoint("t")

        async def main():
            roots = [v.ClobClient(base_url=url) for _ in range(256)]
            await asyncio.gather(*(r.markets().midpoint("t") for r in roots))
            return threads()

        during = asyncio.run(main())
        print(before, during, threads())
    """)
    before, during, after = map(int, out.split())
    assert during == before and after == before
